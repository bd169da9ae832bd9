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
  U8,
  U32,
  I64,
  F16,
  BF16,
  F32,
  F64,
  Q4_0,
  Q4_1,
  Q5_0,
  Q5_1,
  Q8_0,
  Q8_1,
  Q2_K,
  Q3_K,
  Q4_K,
  Q5_K,
  Q6_K,
  Q8_K,
};

inline constexpr int kDTypeCount = 19;

// Elements per storage block: 1 for plain types, 32 or 256 for quantised.
constexpr int64_t block_elements(DType t) {
  switch (t) {
    case DType::Q4_0: case DType::Q4_1: case DType::Q5_0: case DType::Q5_1:
    case DType::Q8_0: case DType::Q8_1:
      return 32;
    case DType::Q2_K: case DType::Q3_K: case DType::Q4_K: case DType::Q5_K:
    case DType::Q6_K: case DType::Q8_K:
      return 256;
    default:
      return 1;
  }
}

// Bytes per storage block (for plain types: bytes per element).
constexpr int64_t block_bytes(DType t) {
  switch (t) {
    case DType::U8: return 1;
    case DType::U32: return 4;
    case DType::I64: return 8;
    case DType::F16: return 2;
    case DType::BF16: return 2;
    case DType::F32: return 4;
    case DType::F64: return 8;
    case DType::Q4_0: return 18;
    case DType::Q4_1: return 20;
    case DType::Q5_0: return 22;
    case DType::Q5_1: return 24;
    case DType::Q8_0: return 34;
    case DType::Q8_1: return 36;
    case DType::Q2_K: return 84;
    case DType::Q3_K: return 110;
    case DType::Q4_K: return 144;
    case DType::Q5_K: return 176;
    case DType::Q6_K: return 210;
    case DType::Q8_K: return 292;
  }
  return 0;
}

constexpr bool is_quantized(DType t) { return block_elements(t) > 1; }
constexpr bool is_float(DType t) {
  return t == DType::F16 || t == DType::BF16 || t == DType::F32 || t == DType::F64;
}
constexpr bool is_integer(DType t) {
  return t == DType::U8 || t == DType::U32 || t == DType::I64;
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
