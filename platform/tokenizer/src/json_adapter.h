// The JSON tree the tokenizer.json reader walks, from the project's JSON
// module, and its parse with the error as text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qiro/json/reader.h"
#include "qiro/json/value.h"

namespace qiro::tokenizer::detail::json {

using qiro::json::Array;
using qiro::json::Object;
using qiro::json::Value;

// Parses one JSON document (nesting bounded by the JSON module's limit).
inline std::expected<Value, std::string> parse(std::string_view text) {
  auto v = qiro::json::parse(text);
  if (!v) return std::unexpected(v.error().to_string());
  return std::move(*v);
}

}  // namespace qiro::tokenizer::detail::json
