// The quantised block types as the rest of the library sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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
  // past the last whole group have none). For Q5_0, offsets holds eight
  // lanes per block: 16·Σq of the block, then seven zeros.
  std::vector<int8_t> paired;
  std::vector<int32_t> offsets;
  // Q4_K: q with the 32-value sub-blocks of each block in the order 0, 2,
  // 1, 3, 4, 6, 5, 7 (the AVX-512 kernel's order of nibbles).
  std::vector<int8_t> quad;
};

// Whether weights of type t multiply 8-bit activations in integers.
bool has_integer_kernel(DType t);
// x (n values, a multiple of t's block) prepared for weights of type t.
QuantizedActivations prepare_activations(DType t, const float* x, int64_t n);
// The same into a, reusing its buffers; every field t's kernels read is
// written (a's fields for other types keep what they held).
void prepare_activations_into(QuantizedActivations& a, DType t, const float* x, int64_t n);

// The kernels of the quantised products: the scalar references, AVX2, and
// AVX-512 (F, BW, VL and VNNI), chosen at run time.
enum class QuantKernel { kScalar, kAvx2, kAvx512 };
// The fastest kernel this processor runs (kScalar when the vector kernels
// are switched off).
QuantKernel best_quant_kernel();

// y[r] = Σ_k w_r[k]·x[k] for `rows` rows of weights of type x.weight, each
// x.n values long and row_bytes apart, on `kernel` (which must run on this
// processor). Each y[r] depends only on its own row and x, in a fixed order
// of operations (the same whatever rows surround it).
void quantized_rows_dot(const std::byte* w, int64_t row_bytes, int64_t rows,
                        const QuantizedActivations& x, float* y, QuantKernel kernel);

// n activations to signed bytes in −127..127 with one scale, which it
// returns (value ≈ scale·q). NaN or inf reaches the scale (see
// prepare_activations). Both the one-row and the batch forms use it, so a
// row quantises the same way in either.
float quantize_activation_block(const float* x, int64_t n, int8_t* q);

// ---- products with many rows of activations ----------------------------------
// The weights are unpacked into panels of 16 rows holding unsigned bytes
// (the stored value plus the type's offset), interleaved by 4 values per row
// so that one vector holds 4 consecutive values of 16 rows (Q8_0 on AVX2:
// the signed values in 16 bits, by 2 values per row); the activation rows
// are quantised once as for the one-row kernels. Every output is one
// chain over the blocks in a fixed order, the same in the scalar reference
// and the vector kernels, so all three give the same bits, whatever the
// tiles or the number of threads.

// Whether weights of type t have the batch kernels (Q4_0, Q5_0, Q8_0, Q4_K,
// Q6_K: those of has_integer_kernel).
bool has_gemm_kernel(DType t);
// y (M rows, row stride ldy) = x (M×K f32, contiguous) · wᵀ for w of N rows
// of type t (has_gemm_kernel), each storage_bytes(t, K) long, K a multiple
// of t's block. Runs on the thread pool; `kernel` must run on this
// processor.
void quantized_gemm(const float* x, int64_t M, int64_t K, DType t, const std::byte* w, int64_t N,
                    float* y, int64_t ldy, QuantKernel kernel);

// One product of quantized_gemm_many: y (M rows, stride ldy) = x · wᵀ
// (+ bias, n values) for w of n rows of type t.
struct QuantProduct {
  DType t;
  const std::byte* w;
  int64_t n;
  float* y;
  int64_t ldy;
  const float* bias;
};
// Several products on the same activations in one job on the thread pool
// (each y as quantized_gemm gives it, plus its bias); the activations are
// quantised once per weight type.
void quantized_gemm_many(const float* x, int64_t M, int64_t K, std::span<const QuantProduct> products,
                         QuantKernel kernel);

}  // namespace qiro::tensor::detail
