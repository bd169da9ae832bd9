// Helpers shared by the kernels: axis checks, row walking over strided
// tensors, element loads and stores with conversion.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "qiro/tensor/half.h"
#include "qiro/tensor/op_timing.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/parallel.h"
#include "qiro/tensor/tensor.h"

namespace qiro::tensor::detail {

struct F16 {
  uint16_t bits;
};
struct BF16 {
  uint16_t bits;
};

// Axis `d` of a rank-`rank` tensor, negative counting from the end.
inline Result<int> axis(const char* op, int d, int rank) {
  int r = d < 0 ? d + rank : d;
  if (r < 0 || r >= rank) {
    return make_error(fmt::format("{}: axis {} out of range for rank {}", op, d, rank));
  }
  return r;
}

inline std::unexpected<Error> type_error(const char* op, DType t) {
  return make_error(fmt::format("{}: unsupported type {}", op, dtype_name(t)));
}

template <class T>
inline float to_f32(T v) {
  if constexpr (std::is_same_v<T, F16>) return f16_to_f32(v.bits);
  else if constexpr (std::is_same_v<T, BF16>) return bf16_to_f32(v.bits);
  else return float(v);
}

template <class T>
inline double to_f64(T v) {
  if constexpr (std::is_same_v<T, F16>) return f16_to_f32(v.bits);
  else if constexpr (std::is_same_v<T, BF16>) return bf16_to_f32(v.bits);
  else return double(v);
}

// Converts a value to T: floats round to nearest even, integers truncate
// toward zero and saturate (NaN becomes 0).
template <class T, class V>
inline T from_value(V v) {
  if constexpr (std::is_same_v<T, F16>) return F16{f32_to_f16(float(v))};
  else if constexpr (std::is_same_v<T, BF16>) return BF16{f32_to_bf16(float(v))};
  else if constexpr (std::is_floating_point_v<T>) return T(v);
  else {
    if constexpr (std::is_floating_point_v<V>) {
      if (std::isnan(v)) return T(0);
      double d = std::trunc(double(v));
      if (d <= double(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
      if (d >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
      return T(d);
    } else {
      using W = long double;
      W w = W(v);
      if (w <= W(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
      if (w >= W(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
      return T(v);
    }
  }
}

// Calls f(T{}) with the C++ type of a plain dtype; returns false for
// quantised types.
template <class F>
inline bool visit_plain(DType t, F&& f) {
  switch (t) {
    case DType::kU8: f(uint8_t{}); return true;
    case DType::kU32: f(uint32_t{}); return true;
    case DType::kI64: f(int64_t{}); return true;
    case DType::kF16: f(F16{}); return true;
    case DType::kBF16: f(BF16{}); return true;
    case DType::kF32: f(float{}); return true;
    case DType::kF64: f(double{}); return true;
    default: return false;
  }
}

// Offset (in elements) of the first element of row `row`, where rows are
// the positions of every axis but the last.
inline int64_t row_offset(const Dims& shape, const Dims& strides, int64_t row) {
  int64_t off = 0;
  for (int d = int(shape.size()) - 2; d >= 0; --d) {
    int64_t n = shape[d];
    off += (row % n) * strides[d];
    row /= n;
  }
  return off;
}

// Removes axes of length 1 and merges neighbours that are contiguous with
// each other in every operand, so the kernels see as few axes as possible.
// shape and each strides vector are changed in place; at least one axis
// remains.
void coalesce(Dims& shape, std::vector<Dims*> strides);

inline int64_t rows_of(const Dims& shape) {
  if (shape.empty()) return 1;
  int64_t r = 1;
  for (size_t i = 0; i + 1 < shape.size(); ++i) r *= shape[i];
  return r;
}

// A grain of rows so that each chunk holds about `elements` values.
inline int64_t row_grain(int64_t row_len, int64_t elements = 16384) {
  return std::max<int64_t>(1, elements / std::max<int64_t>(row_len, 1));
}

Tensor make_contiguous_view(const Tensor& t, Dims shape);

// Calls fn(row, begin, end) for every row of `rows` rows of `inner` values,
// cut into pieces of at most kPiece values (a multiple of 8, so vector
// kernels see whole lane groups but at a row's end). The pieces depend only
// on the shape; short rows are grouped so each task holds about kPiece values.
inline constexpr int64_t kPiece = 16384;
// What the row norms (layer_norm with `remove_mean`, rms_norm without)
// apply to a row a of D values: ((a[i] − mf) − mres) · inv. Computed in
// one place so fused kernels give their bits.
struct RowNormTerms {
  float mf, mres, inv;
};
RowNormTerms row_norm_terms(const float* a, int64_t D, bool remove_mean, double eps);
// layer_norm(x, weight, nullptr, eps) with `remove_mean`, else rms_norm
// (weight may be null: no scale).
Result<Tensor> row_norm_op(const Tensor& x, const Tensor* weight, bool remove_mean, double eps);

// n values from f32 to f16 and back, with F16C where the vector kernels
// are on; the bits are those of f32_to_f16 and f16_to_f32 in every case.
void f32_to_f16_run(const float* s, F16* d, int64_t n);
void f16_to_f32_run(const F16* s, float* d, int64_t n);

template <class Fn>
void for_row_pieces(int64_t rows, int64_t inner, Fn&& fn) {
  int64_t segs = (inner + kPiece - 1) / kPiece;
  if (segs <= 1) {
    parallel_for(rows, row_grain(inner, kPiece), [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r) fn(r, int64_t(0), inner);
    });
    return;
  }
  parallel_for(rows * segs, 1, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      int64_t r = t / segs, s = t % segs;
      fn(r, s * kPiece, std::min(inner, (s + 1) * kPiece));
    }
  });
}

}  // namespace qiro::tensor::detail

#include <filesystem>

namespace qiro::tensor {
// Writes bytes to a temporary file beside `path`, syncs it and renames it
// into place.
Result<void> write_bytes_atomically(const std::filesystem::path& path,
                                    std::span<const std::byte> bytes);
}  // namespace qiro::tensor

namespace qiro::tensor::detail {

}  // namespace qiro::tensor::detail
