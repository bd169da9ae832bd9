// The quantised block types as the rest of the library sees them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qiro/tensor/tensor.h"

namespace qiro::tensor::detail {

// n values (a multiple of the block size) of type t into f32.
void dequantize_row(DType t, const std::byte* src, float* dst, int64_t n);
// Contiguous quantised tensor → f32 of the same shape.
Result<Tensor> dequantize_to_f32(const Tensor& t);
// Contiguous f32 tensor → type t (last axis a multiple of the block size).
Result<Tensor> quantize_from_f32(const Tensor& t, DType type);
// x (M, K) contiguous f32 times wᵀ with w (N, K) quantised → (M, N) f32.
Result<Tensor> quantized_matmul(const Tensor& x, const Tensor& w);

}  // namespace qiro::tensor::detail
