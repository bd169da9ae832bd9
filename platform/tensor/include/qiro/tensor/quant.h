// The GGUF block types: their byte layouts, quantisation and dequantisation
// of rows, and the dot products of quantised weights with activations.
//
// Layouts are the standard GGML ones (little-endian, packed): a block of 32
// (or 256 for the K types) values holds f16 scales and packed integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qiro/tensor/dtype.h"
#include "qiro/tensor/row_kernels.h"
#include "qiro/tensor/tensor.h"

namespace qiro::tensor {

inline constexpr int kQK = 32;    // values per block of the 32-value types
inline constexpr int kQKK = 256;  // values per block of the K types

#pragma pack(push, 1)
struct BlockQ4_0 { uint16_t d; uint8_t qs[16]; };
struct BlockQ4_1 { uint16_t d; uint16_t m; uint8_t qs[16]; };
struct BlockQ5_0 { uint16_t d; uint8_t qh[4]; uint8_t qs[16]; };
struct BlockQ5_1 { uint16_t d; uint16_t m; uint8_t qh[4]; uint8_t qs[16]; };
struct BlockQ8_0 { uint16_t d; int8_t qs[32]; };
struct BlockQ8_1 { uint16_t d; uint16_t s; int8_t qs[32]; };
struct BlockQ2_K { uint8_t scales[16]; uint8_t qs[64]; uint16_t d; uint16_t dmin; };
struct BlockQ3_K { uint8_t hmask[32]; uint8_t qs[64]; uint8_t scales[12]; uint16_t d; };
struct BlockQ4_K { uint16_t d; uint16_t dmin; uint8_t scales[12]; uint8_t qs[128]; };
struct BlockQ5_K { uint16_t d; uint16_t dmin; uint8_t scales[12]; uint8_t qh[32]; uint8_t qs[128]; };
struct BlockQ6_K { uint8_t ql[128]; uint8_t qh[64]; int8_t scales[16]; uint16_t d; };
struct BlockQ8_K { float d; int8_t qs[256]; int16_t bsums[16]; };
#pragma pack(pop)

static_assert(sizeof(BlockQ4_0) == block_bytes(DType::kQ4_0));
static_assert(sizeof(BlockQ4_1) == block_bytes(DType::kQ4_1));
static_assert(sizeof(BlockQ5_0) == block_bytes(DType::kQ5_0));
static_assert(sizeof(BlockQ5_1) == block_bytes(DType::kQ5_1));
static_assert(sizeof(BlockQ8_0) == block_bytes(DType::kQ8_0));
static_assert(sizeof(BlockQ8_1) == block_bytes(DType::kQ8_1));
static_assert(sizeof(BlockQ2_K) == block_bytes(DType::kQ2_K));
static_assert(sizeof(BlockQ3_K) == block_bytes(DType::kQ3_K));
static_assert(sizeof(BlockQ4_K) == block_bytes(DType::kQ4_K));
static_assert(sizeof(BlockQ5_K) == block_bytes(DType::kQ5_K));
static_assert(sizeof(BlockQ6_K) == block_bytes(DType::kQ6_K));
static_assert(sizeof(BlockQ8_K) == block_bytes(DType::kQ8_K));

// n values (a multiple of block_elements(t)) between f32 and blocks of t.
// `dst` of quantize_row holds storage_bytes(t, n) bytes; the values must
// be finite (the blocks have no NaN or infinity to give back).
void quantize_row(DType t, const float* src, std::byte* dst, int64_t n);
void dequantize_row(DType t, const std::byte* src, float* dst, int64_t n);

// Σ w[i]·x[i] over n values of a quantised row w and f32 values x. For
// Q4_0, Q5_0, Q8_0, Q4_K and Q6_K weights, x is first quantised to signed bytes
// with an f32 scale per block (32 values, 256 for the K types) and each block's product
// is taken in integers; other types dequantise w and multiply in f32.
// quantized_dot uses the AVX2 kernels where the processor has them,
// quantized_dot_reference the scalar loops they are tested against.
float quantized_dot(DType t, const std::byte* w, const float* x, int64_t n);
float quantized_dot_reference(DType t, const std::byte* w, const float* x, int64_t n);

// One product of a batch that shares its activations: y (M rows of N
// values, in the caller's memory) = x · wᵀ (+ bias, N values) for a 2-D
// weight w (N, K) of any type `linear` takes.
struct LinearInto {
  const Tensor* w = nullptr;
  const float* bias = nullptr;
  float* y = nullptr;
};

// Runs every product of `outs` on the activations x (M rows of K f32
// values, contiguous). Quantised weights with few rows of activations share
// one job on the thread pool (the activations are quantised once per weight
// type), so a decoding step pays one start of the threads for several
// matrices; other cases go through `linear` one by one. Each y holds what
// `linear` gives for the same inputs. A weight that does not fit is an
// error naming its shape; nothing is written then.
Result<void> linear_batch(const float* x, int64_t M, int64_t K, std::span<const LinearInto> outs);

// The gated pair of a feed-forward layer on the activations x (M rows of K
// f32 values): g = x·gateᵀ and u = x·upᵀ (M rows of N values each, in the
// caller's memory), then g[i] = act(g[i])·u[i] as gate_rows gives it.
// Quantised weights with few rows of activations run both products and
// the gate in one job; the values are those of linear_batch on the pair
// followed by gate_rows, whatever the thread count. Weights that do not
// fit x or each other are an error naming their shapes.
Result<void> linear_gated(const float* x, int64_t M, int64_t K, const Tensor& gate, const Tensor& up,
                          GateActivation act, float* g, float* u);

// The f32 tensor t (last axis a multiple of the block) as blocks of type q.
// NaN or an infinity in t is an error naming the element.
Result<Tensor> quantize(const Tensor& t, DType q);

}  // namespace qiro::tensor
