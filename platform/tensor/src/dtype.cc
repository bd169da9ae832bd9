/*
 * Maps element types to names and back through one table indexed by the enum's value, so the
 * table's order must follow DType's; names match exactly, and an unknown one gives nullopt.
 */
#include "qiro/tensor/dtype.h"

#include <array>

namespace qiro::tensor {
namespace {
constexpr std::array<std::string_view, kDTypeCount> kNames = {
    "u8",   "u32",  "i64",  "f16",  "bf16", "f32",  "f64",  "q4_0", "q4_1", "q5_0",
    "q5_1", "q8_0", "q8_1", "q2_k", "q3_k", "q4_k", "q5_k", "q6_k", "q8_k"};
}  // namespace

std::string_view dtype_name(DType t) { return kNames[size_t(t)]; }

std::optional<DType> dtype_from_name(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return DType(i);
  }
  return std::nullopt;
}

}  // namespace qiro::tensor
