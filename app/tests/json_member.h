#pragma once
// One member of a JSON object's text, as the network tests read the bodies
// and records the fake web service keeps.

#include <optional>
#include <string>
#include <string_view>

#include "qiro/json/reader.h"
#include "qiro/json/writer.h"

namespace qiro::app::testing {

// The member `key` of the object in `json_text`: a string as its value,
// anything else as its JSON text; none when the text is no JSON or the
// member is absent.
inline std::optional<std::string> json_member(std::string_view json_text, std::string_view key) {
  auto v = json::parse(json_text);
  const json::Value* m = v ? v->find(key) : nullptr;
  if (m == nullptr) return std::nullopt;
  if (auto s = m->as_string()) return std::string(*s);
  return json::to_text(*m);
}

}  // namespace qiro::app::testing
