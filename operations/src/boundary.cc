#include "qiro/operations/boundary.h"

#include <cmath>
#include <vector>

namespace qiro::operations {

namespace {

bool safe_number(const json::Number& n) {
  switch (n.kind) {
    case json::NumberKind::kUnsigned: return n.u <= kMaxSafeInteger;
    case json::NumberKind::kNegative: return n.i >= -static_cast<int64_t>(kMaxSafeInteger);
    case json::NumberKind::kFloat:
      // A fraction cannot be an integer that lost precision; a whole number
      // beyond the bound may be one.
      return !(std::trunc(n.f) == n.f && std::fabs(n.f) > static_cast<double>(kMaxSafeInteger));
  }
  return false;
}

}  // namespace

std::expected<void, ApiError> json_safe_integer(const json::Value& value) {
  // An explicit stack: outside records may nest deeply.
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (auto n = v->as_number(); n && !safe_number(*n)) return std::unexpected(ApiError::boundary(kUnsafeIntegerMessage));
    if (const auto* items = v->as_array()) {
      for (auto it = items->rbegin(); it != items->rend(); ++it) pending.push_back(&*it);
    } else if (const auto* object = v->as_object()) {
      for (const auto& [key, member] : *object) pending.push_back(&member);
    }
  }
  return {};
}

std::expected<json::Value, ApiError> serialize_api_result(std::expected<json::Value, std::string> converted) {
  if (!converted) return std::unexpected(ApiError::boundary(kUnserializableMessage));
  if (auto safe = json_safe_integer(*converted); !safe) return std::unexpected(safe.error());
  return std::move(*converted);
}

}  // namespace qiro::operations
