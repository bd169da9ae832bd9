/*
 * Parses a JSON text once and then copies single keys into variables that the caller has already
 * filled with defaults. Each reader looks its key up through `find`, checks kind and range, and
 * assigns only after the check has passed, so a failed read leaves the variable as it was. Errors
 * are worded by `bad`, which puts the source name given to `parse` in front. The readers change
 * nothing in the object, so they can be called in any order.
 */
#pragma once
// Reading the configuration files of the Z-Image models: a JSON object
// whose known keys replace defaults. Each reader leaves the value alone
// when the key is absent (or null) and names the key when it is of the
// wrong kind or out of range.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/json/reader.h"
#include "qiro/json/value.h"
#include "qiro/tensor/dtype.h"

namespace qiro::models::z_image_json {

using tensor::Result;

// Keys that no reader asks for are not reported; an unknown or misspelt key simply has no effect.
class ConfigObject {
 public:
  static Result<ConfigObject> parse(std::string_view text, std::string_view what) {
    auto v = json::parse(text);
    if (!v) return tensor::make_error(fmt::format("{}: {}", what, v.error().to_string()));
    if (!v->is_object()) return tensor::make_error(fmt::format("{}: the configuration is not a JSON object", what));
    ConfigObject o;
    o.value_ = std::move(*v);
    o.what_ = std::string(what);
    return o;
  }

  Result<void> integer(std::string_view key, int64_t& out, int64_t lo, int64_t hi) const {
    const json::Value* v = find(key);
    if (!v) return {};
    auto i = v->as_i64();
    // Both bounds are inclusive. The test for a missing value must come first, because the
    // comparisons dereference it.
    if (!i || *i < lo || *i > hi) return bad(key, fmt::format("an integer from {} to {}", lo, hi));
    out = *i;
    return {};
  }
  Result<void> number(std::string_view key, double& out, double lo, double hi) const {
    const json::Value* v = find(key);
    if (!v) return {};
    auto f = v->as_f64();
    // NaN compares false with both bounds and would pass the range test, hence the separate finite
    // check.
    if (!f || !std::isfinite(*f) || *f < lo || *f > hi) return bad(key, fmt::format("a number from {} to {}", lo, hi));
    out = *f;
    return {};
  }
  Result<void> boolean(std::string_view key, bool& out) const {
    const json::Value* v = find(key);
    if (!v) return {};
    if (!v->as_bool()) return bad(key, "true or false");
    out = *v->as_bool();
    return {};
  }
  Result<void> text(std::string_view key, std::string& out) const {
    const json::Value* v = find(key);
    if (!v) return {};
    if (!v->as_string()) return bad(key, "a text");
    out = std::string(*v->as_string());
    return {};
  }
  Result<void> integers(std::string_view key, std::vector<int64_t>& out, int64_t lo, int64_t hi) const {
    const json::Value* v = find(key);
    if (!v) return {};
    const json::Array* a = v->as_array();
    // An empty list is accepted and replaces the default, so a caller that needs entries must
    // check for them itself.
    if (!a || a->size() > 64) return bad(key, "a list of at most 64 integers");
    // Values are gathered aside so that a bad element late in the list leaves `out` untouched.
    std::vector<int64_t> got;
    for (const json::Value& e : *a) {
      auto i = e.as_i64();
      if (!i || *i < lo || *i > hi) return bad(key, fmt::format("a list of integers from {} to {}", lo, hi));
      got.push_back(*i);
    }
    out = std::move(got);
    return {};
  }

 private:
  const json::Value* find(std::string_view key) const {
    const json::Value* v = value_.find(key);
    return v && !v->is_null() ? v : nullptr;
  }
  std::unexpected<tensor::Error> bad(std::string_view key, std::string_view expected) const {
    return tensor::make_error(fmt::format("{}: \"{}\" must be {}", what_, key, expected));
  }

  json::Value value_;
  std::string what_;
};

}  // namespace qiro::models::z_image_json
