#pragma once
// Rules for values that cross the operations layer's borders.

#include <expected>
#include <string>

#include "qiro/json/value.h"
#include "qiro/operations/error.h"

namespace qiro::operations {

// The largest integer a JavaScript number holds exactly: 2^53 - 1.
inline constexpr uint64_t kMaxSafeInteger = 9007199254740991ull;

inline constexpr const char* kUnsafeIntegerMessage = "API integer exceeds JavaScript's safe number range";
inline constexpr const char* kUnserializableMessage = "Could not serialize API result";

// Passes when every number in `value`, at any depth of arrays and object
// member values, is exact in JavaScript: integers within ±(2^53 - 1), and
// floating-point numbers unless they are whole and larger in magnitude.
// Otherwise the boundary error with kUnsafeIntegerMessage. Member names are
// not examined; the walk stops at the first failure.
std::expected<void, ApiError> json_safe_integer(const json::Value& value);

// The JSON value of a web-service record for the front end: `converted` is
// the record's own conversion. A failed conversion becomes the boundary
// error kUnserializableMessage (its own error dropped); a value that fails
// json_safe_integer, that rule's error.
std::expected<json::Value, ApiError> serialize_api_result(std::expected<json::Value, std::string> converted);

}  // namespace qiro::operations
