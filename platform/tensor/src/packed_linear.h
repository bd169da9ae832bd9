// Linear layers over 16-bit weights kept in the panel order the product
// kernels read: w (n × k) as panels of 32 output columns, [panel][k][32],
// the last panel padded with zeros. A weight is rearranged once (when a
// model is built, or per call for a plain weight tensor) and stays 16-bit;
// the kernels widen each panel's current k block into a small buffer that
// stays in L1 while every row of the tile passes it.
//
// Every element of the product is one fused multiply-add chain over k in
// order from 0, with the bias added once the chain is done: the same bits
// on every instruction set below, at every thread count, and as
// sgemm_chain_reference_half.
#pragma once

#include <cstdint>
#include <optional>

#include "qiro/tensor/tensor.h"

namespace qiro::tensor::detail {

inline constexpr int64_t kPanelCols = 32;  // output columns per weight panel
inline constexpr int64_t kPanelRows = 12;  // activation rows per register tile

// 16-bit weight panels as pack_half_panels writes them.
struct HalfPanels {
  const uint16_t* data = nullptr;
  int64_t n = 0;  // output columns (rows of w)
  int64_t k = 0;  // input width
  bool bf16 = false;
};

// Elements the panels of an n × k weight take (n rounded up to a panel).
int64_t half_panel_elements(int64_t n, int64_t k);
// Rearranges w (n × k, row stride ldw) into panels at dst, on the pool.
void pack_half_panels(const uint16_t* w, int64_t ldw, int64_t n, int64_t k, uint16_t* dst);
// The inverse: row-major w (n × k) from the panels.
void unpack_half_panels(const HalfPanels& p, uint16_t* w);

// The product kernels, best first. Tests force each one in turn.
enum class GemmIsa : uint8_t { kScalar, kAvx2, kAvx512 };
// The kernels in use: forced, else the best this processor runs (scalar
// when the vector kernels are switched off).
GemmIsa packed_gemm_isa();
bool gemm_isa_supported(GemmIsa isa);
// Forces the kernels (nullopt: back to the processor's). For tests only;
// not thread-safe against running products.
void force_packed_gemm_isa(std::optional<GemmIsa> isa);

// C (mm × nn, row stride ldc) = rows of x (mm × k, row stride ldx, read
// where they lie) times columns j0 … of the weight panels (j0 a multiple
// of 32), plus bias[0 … nn-1] when not null. On the calling thread.
void half_panel_tile(GemmIsa isa, int64_t mm, int64_t nn, const float* x, int64_t ldx,
                     const HalfPanels& w, int64_t j0, const float* bias, float* c, int64_t ldc);
void half_panel_tile_avx512(int64_t mm, int64_t nn, const float* x, int64_t ldx,
                            const HalfPanels& w, int64_t j0, const float* bias, float* c,
                            int64_t ldc);
void half_panel_tile_avx2(int64_t mm, int64_t nn, const float* x, int64_t ldx,
                          const HalfPanels& w, int64_t j0, const float* bias, float* c,
                          int64_t ldc);

// x (m × k) f32 times a plain 16-bit w (n × k), both contiguous, plus bias
// (n values, may be null), packing w for this call only; and the GeGLU of
// such a product (w of 2n rows, n whole panels).
Tensor linear_half(const Tensor& x, const Tensor& w, const float* bias);
Tensor linear_geglu_half(const Tensor& x, const Tensor& w, const float* bias);

}  // namespace qiro::tensor::detail
