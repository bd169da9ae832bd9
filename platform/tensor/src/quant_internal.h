// The quantised block types as the rest of the library sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

// Scale and min of sub-block j (0..7) from the 12 packed bytes of Q4_K and
// Q5_K: sub-blocks 0..3 in the low 6 bits of bytes 0..3 (scales) and 4..7
// (mins); 4..7 as the nibbles of bytes 8..11 with their top two bits in the
// high bits of bytes 0..7.
inline void scale_min_k4(int j, const uint8_t* q, uint8_t* d, uint8_t* m) {
  if (j < 4) {
    *d = q[j] & 63;
    *m = q[j + 4] & 63;
  } else {
    *d = uint8_t((q[j + 4] & 0xf) | ((q[j - 4] >> 6) << 4));
    *m = uint8_t((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
  }
}

// One row of activations in the form the products with weights of one
// type take. Weight types with an integer kernel (Q4_0, Q5_0, Q8_0, Q4_K, Q6_K)
// get the values as signed bytes, symmetric per block of the weight type
// (32 values, or 256), a scale per block and the sum of every 32 bytes (and
// of every 16 for Q6_K); the others keep f32.
struct QuantizedActivations {
  DType weight = DType::kF32;
  int64_t n = 0;
  std::vector<int8_t> q;       // n values in −127..127
  std::vector<float> d;        // value ≈ d[block]·q
  std::vector<int16_t> sums;   // Σ of each 32 consecutive q
  std::vector<int16_t> sums16; // Q6_K: Σ of each 16 consecutive q
  std::vector<float> f;        // the f32 values, for the other types
  // For the vector kernels: q regrouped by pairs of 32-value blocks
  // (b, b+1), b even, as b[0..15] b+1[0..15] b[16..31] b+1[16..31] (a last
  // lone block as it is); for Q4_0 also 8·Σq of each block, by groups of
  // eight blocks in the order b, b+2, b+4, b+6, b+1, b+3, b+5, b+7 (blocks
  // past the last whole group have none).
  std::vector<int8_t> paired;
  std::vector<int32_t> offsets;
};

// Whether weights of type t multiply 8-bit activations in integers.
bool has_integer_kernel(DType t);
// x (n values, a multiple of t's block) prepared for weights of type t.
QuantizedActivations prepare_activations(DType t, const float* x, int64_t n);

// y[r] = Σ_k w_r[k]·x[k] for `rows` rows of weights of type x.weight, each
// x.n values long and row_bytes apart. `vec` picks the AVX2 kernels, else
// the scalar references. Each y[r] depends only on its own row and x, in a
// fixed order of operations (the same whatever rows surround it).
void quantized_rows_dot(const std::byte* w, int64_t row_bytes, int64_t rows,
                        const QuantizedActivations& x, float* y, bool vec);

}  // namespace qiro::tensor::detail
