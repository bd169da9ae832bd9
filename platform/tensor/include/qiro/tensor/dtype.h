// Element types of tensors and weight files, with their storage sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qiro::tensor {

// Every failure of the tensor library: a message that names what failed
// (the operation, the key, the file).
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> make_error(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// Plain element types first, then the quantised block types of GGUF files.
// A quantised type stores blocks of `block_elements(t)` values in
// `block_bytes(t)` bytes each (the standard GGML block layouts).
enum class DType : uint8_t {
  kU8,
  kU32,
  kI64,
  kF16,
  kBF16,
  kF32,
  kF64,
  kQ4_0,
  kQ4_1,
  kQ5_0,
  kQ5_1,
  kQ8_0,
  kQ8_1,
  kQ2_K,
  kQ3_K,
  kQ4_K,
  kQ5_K,
  kQ6_K,
  kQ8_K,
};

inline constexpr int kDTypeCount = 19;

// Elements per storage block: 1 for plain types, 32 or 256 for quantised.
constexpr int64_t block_elements(DType t) {
  switch (t) {
    case DType::kQ4_0: case DType::kQ4_1: case DType::kQ5_0: case DType::kQ5_1:
    case DType::kQ8_0: case DType::kQ8_1:
      return 32;
    case DType::kQ2_K: case DType::kQ3_K: case DType::kQ4_K: case DType::kQ5_K:
    case DType::kQ6_K: case DType::kQ8_K:
      return 256;
    default:
      return 1;
  }
}

// Bytes per storage block (for plain types: bytes per element).
constexpr int64_t block_bytes(DType t) {
  switch (t) {
    case DType::kU8: return 1;
    case DType::kU32: return 4;
    case DType::kI64: return 8;
    case DType::kF16: return 2;
    case DType::kBF16: return 2;
    case DType::kF32: return 4;
    case DType::kF64: return 8;
    case DType::kQ4_0: return 18;
    case DType::kQ4_1: return 20;
    case DType::kQ5_0: return 22;
    case DType::kQ5_1: return 24;
    case DType::kQ8_0: return 34;
    case DType::kQ8_1: return 36;
    case DType::kQ2_K: return 84;
    case DType::kQ3_K: return 110;
    case DType::kQ4_K: return 144;
    case DType::kQ5_K: return 176;
    case DType::kQ6_K: return 210;
    case DType::kQ8_K: return 292;
  }
  return 0;
}

constexpr bool is_quantized(DType t) { return block_elements(t) > 1; }
constexpr bool is_float(DType t) {
  return t == DType::kF16 || t == DType::kBF16 || t == DType::kF32 || t == DType::kF64;
}
constexpr bool is_integer(DType t) {
  return t == DType::kU8 || t == DType::kU32 || t == DType::kI64;
}

// Bytes needed for `elements` values of type `t`; the element count of a
// quantised type must be a multiple of its block size (not checked here).
constexpr int64_t storage_bytes(DType t, int64_t elements) {
  return elements / block_elements(t) * block_bytes(t);
}

// Lower-case names: "u8", "u32", "i64", "f16", "bf16", "f32", "f64",
// "q4_0", …, "q8k" style names follow GGML ("q4_k").
std::string_view dtype_name(DType t);
std::optional<DType> dtype_from_name(std::string_view name);

}  // namespace qiro::tensor
