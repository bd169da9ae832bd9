// The 16-bit-weight linear tile for processors without AVX-512 (the
// x86-64-v3 baseline: AVX2, FMA, F16C). It reads the same weight panels as
// the AVX-512 kernel, as 6 × 16 register tiles (12 accumulators of 8
// lanes) over one half of the widened panel, which stays in L1 while the
// rows of the tile pass it. The same register tile serves the products of
// operands packed beforehand (sgemm_avx2_panels, which attention runs on).
#include <immintrin.h>

#include <algorithm>

#include "kernel_checks.h"
#include "packed_linear.h"
#include "thread_buffer.h"

namespace qiro::tensor::detail {
namespace {

constexpr int64_t kKc = 256;  // k block: one widened 32-column panel is 32 KiB
constexpr int64_t kHalfCols = 16;  // columns of one register tile

// The widened k block of one panel, as its two 16-column halves one after
// the other ([half][kc][16]): each half the register tiles read is 16 KiB
// of consecutive lines, spread over every set of L1, where the rows of the
// activations and of C find room beside it. (Kept interleaved as the panel
// is, a half would fill every way of half of L1's sets, and each line of
// the activations landing there would evict one of the weights.)
float* wide_buffer() {
  alignas(64) thread_local float wide[kKc * kPanelCols];
  return wide;
}

// Rows of the activations' current k block, copied next to each other:
// row r at r·kRowsLd, so the six rows a register tile reads lie a little
// over 1 KiB apart whatever the layer's width.
constexpr int64_t kRowsLd = kKc + 16;

// Widens kc rows of a 32-column panel (src, [kc][32]) into its halves at
// dst and dst + kc·16.
void widen_panel(const uint16_t* src, int64_t kc, bool bf16, float* dst) {
  auto widen8 = [bf16](const uint16_t* s) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    return bf16 ? _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16)) : _mm256_cvtph_ps(h);
  };
  float* lo = dst;
  float* hi = dst + kc * kHalfCols;
  for (int64_t k = 0; k < kc; ++k, src += kPanelCols, lo += kHalfCols, hi += kHalfCols) {
    _mm256_store_ps(lo, widen8(src));
    _mm256_store_ps(lo + 8, widen8(src + 8));
    _mm256_store_ps(hi, widen8(src + 16));
    _mm256_store_ps(hi + 8, widen8(src + 24));
  }
}

// C (6 × 16 at c, row stride ldc) from six rows of the activations (pa,
// row stride lda) and one widened 16-column half (pb, [kc][16]), both kc
// long: from zero, or continuing from C with `load`, plus bias (16
// values) once the chains are done. Not inlined: folded into a caller
// whose C is a buffer of its own, the compiler kept the accumulators in
// that buffer, a store per multiply-add.
__attribute__((noinline)) QIRO_REGION_CHECKED void kernel_6x16(int64_t kc, const float* pa, int64_t lda,
                                                               const float* pb, float* c, int64_t ldc, bool load,
                                                               const float* bias) {
  check_rows(pa, lda, 6, size_t(kc) * sizeof(float));
  check_region(pb, size_t(kc) * kHalfCols * sizeof(float));
  check_rows(c, ldc, 6, 16 * sizeof(float));
  if (bias) check_region(bias, 16 * sizeof(float));
  __m256 acc[6][2];
#pragma GCC unroll 6
  for (int r = 0; r < 6; ++r) {
    acc[r][0] = load ? _mm256_loadu_ps(c + r * ldc) : _mm256_setzero_ps();
    acc[r][1] = load ? _mm256_loadu_ps(c + r * ldc + 8) : _mm256_setzero_ps();
  }
  // Two row pointers and two strides address the six rows.
  const float* a0 = pa;
  const float* a1 = pa + 3 * lda;
  const int64_t s1 = lda, s2 = 2 * lda;
  // Unrolled: one step a loop leaves the increments and the branch beside
  // twelve multiply-adds, and they held the core's dispatch to ~80% of its
  // multiply-add rate. The chains keep their order.
#pragma GCC unroll 8
  for (int64_t k = 0; k < kc; ++k, ++a0, ++a1, pb += kHalfCols) {
    const __m256 b0 = _mm256_load_ps(pb), b1 = _mm256_load_ps(pb + 8);
    const float* rows[2] = {a0, a1};
#pragma GCC unroll 6
    for (int r = 0; r < 6; ++r) {
      const float* p = rows[r / 3];
      const __m256 av = _mm256_broadcast_ss(r % 3 == 0 ? p : r % 3 == 1 ? p + s1 : p + s2);
      acc[r][0] = _mm256_fmadd_ps(av, b0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(av, b1, acc[r][1]);
    }
  }
  if (bias) {
    const __m256 v0 = _mm256_loadu_ps(bias), v1 = _mm256_loadu_ps(bias + 8);
#pragma GCC unroll 6
    for (int r = 0; r < 6; ++r) {
      acc[r][0] = _mm256_add_ps(acc[r][0], v0);
      acc[r][1] = _mm256_add_ps(acc[r][1], v1);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < 6; ++r) {
    _mm256_storeu_ps(c + r * ldc, acc[r][0]);
    _mm256_storeu_ps(c + r * ldc + 8, acc[r][1]);
  }
}

// The same for an mr × nr corner (mr ≤ 6, nr ≤ 16), through copies of its
// rows and of its part of C padded to a full tile.
void kernel_6x16_part(int64_t kc, const float* pa, int64_t lda, const float* pb, float* c,
                      int64_t ldc, int64_t mr, int64_t nr, bool load, const float* bias) {
  alignas(32) float rows[6 * kKc] = {};
  alignas(32) float tile[6 * 16] = {};
  alignas(32) float b16[16] = {};
  for (int64_t r = 0; r < mr; ++r) std::copy_n(pa + r * lda, kc, rows + r * kc);
  if (load) {
    for (int64_t r = 0; r < mr; ++r) std::copy_n(c + r * ldc, nr, tile + r * 16);
  }
  if (bias) std::copy_n(bias, nr, b16);
  kernel_6x16(kc, rows, kc, pb, tile, 16, load, bias ? b16 : nullptr);
  for (int64_t r = 0; r < mr; ++r) std::copy_n(tile + r * 16, nr, c + r * ldc);
}

// C (6 × 16 at c, row stride ldc) from packed operands: six rows of a
// 12-row A panel (pa at its first row) and sixteen columns of a 32-column
// B panel (pb at its first column), both kc long; from zero, or
// continuing from C with `load`.
QIRO_REGION_CHECKED void kernel_6x16_panels(int64_t kc, const float* pa, const float* pb, float* c, int64_t ldc,
                                            bool load) {
  if (kc > 0) {
    check_region(pa, size_t((kc - 1) * kPanelRows + 6) * sizeof(float));
    check_region(pb, size_t((kc - 1) * kPanelCols + 16) * sizeof(float));
  }
  check_rows(c, ldc, 6, 16 * sizeof(float));
  __m256 acc[6][2];
#pragma GCC unroll 6
  for (int r = 0; r < 6; ++r) {
    acc[r][0] = load ? _mm256_loadu_ps(c + r * ldc) : _mm256_setzero_ps();
    acc[r][1] = load ? _mm256_loadu_ps(c + r * ldc + 8) : _mm256_setzero_ps();
  }
#pragma GCC unroll 8
  for (int64_t k = 0; k < kc; ++k, pa += kPanelRows, pb += kPanelCols) {
    const __m256 b0 = _mm256_loadu_ps(pb), b1 = _mm256_loadu_ps(pb + 8);
#pragma GCC unroll 6
    for (int r = 0; r < 6; ++r) {
      const __m256 av = _mm256_broadcast_ss(pa + r);
      acc[r][0] = _mm256_fmadd_ps(av, b0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(av, b1, acc[r][1]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < 6; ++r) {
    _mm256_storeu_ps(c + r * ldc, acc[r][0]);
    _mm256_storeu_ps(c + r * ldc + 8, acc[r][1]);
  }
}

}  // namespace

void half_panel_tile_avx2(int64_t mm, int64_t nn, const float* x, int64_t ldx,
                          const HalfPanels& w, int64_t j0, const float* bias, float* c,
                          int64_t ldc) {
  const int64_t k = w.k;
  if (mm <= 0 || nn <= 0 || k <= 0) return;
  const uint16_t* pb0 = w.data + (j0 / kPanelCols) * k * kPanelCols;
  float* wide = wide_buffer();
  float* rows = thread_buffer<float>(ThreadBuffer::kTileRows, mm * kRowsLd);
  for (int64_t pc = 0; pc < k; pc += kKc) {
    const int64_t kc = std::min(kKc, k - pc);
    const bool load = pc > 0, last = pc + kc >= k;
    for (int64_t r = 0; r < mm; ++r) std::copy_n(x + r * ldx + pc, kc, rows + r * kRowsLd);
    for (int64_t jr = 0; jr < nn; jr += kPanelCols) {
      widen_panel(pb0 + (jr / kPanelCols) * k * kPanelCols + pc * kPanelCols, kc, w.bf16, wide);
      for (int64_t h = 0; h < kPanelCols && jr + h < nn; h += kHalfCols) {
        const float* half = wide + (h / kHalfCols) * kc * kHalfCols;
        const int64_t nr = std::min<int64_t>(16, nn - jr - h);
        const float* b = last && bias ? bias + jr + h : nullptr;
        for (int64_t ir = 0; ir < mm; ir += 6) {
          const int64_t mr = std::min<int64_t>(6, mm - ir);
          const float* pa = rows + ir * kRowsLd;
          float* cp = c + ir * ldc + jr + h;
          if (mr == 6 && nr == 16) {
            kernel_6x16(kc, pa, kRowsLd, half, cp, ldc, load, b);
          } else {
            kernel_6x16_part(kc, pa, kRowsLd, half, cp, ldc, mr, nr, load, b);
          }
        }
      }
    }
  }
}

void sgemm_avx2_panels(int64_t m, int64_t n, int64_t k, const float* packed_a, int64_t ka,
                       const float* packed_b, int64_t kb, int64_t kb0, bool accumulate, float* c,
                       int64_t ldc) {
  if (m <= 0 || n <= 0 || k <= 0) return;
  alignas(32) float tile[6 * 16] = {};
  for (int64_t pc = 0; pc < k; pc += kKc) {
    const int64_t kc = std::min(kKc, k - pc);
    const bool load = pc > 0 || accumulate;
    for (int64_t jr = 0; jr < n; jr += 16) {
      // Half of a 32-column panel; panels are padded, so whole tiles read
      // only packed floats.
      const float* pb = packed_b + (jr / kPanelCols) * kb * kPanelCols + (kb0 + pc) * kPanelCols + jr % kPanelCols;
      const int64_t nr = std::min<int64_t>(16, n - jr);
      for (int64_t ir = 0; ir < m; ir += 6) {
        const float* pa = packed_a + (ir / kPanelRows) * ka * kPanelRows + pc * kPanelRows + ir % kPanelRows;
        const int64_t mr = std::min<int64_t>(6, m - ir);
        float* cp = c + ir * ldc + jr;
        if (mr == 6 && nr == 16) {
          kernel_6x16_panels(kc, pa, pb, cp, ldc, load);
          continue;
        }
        if (load) {
          for (int64_t r = 0; r < mr; ++r) std::copy_n(cp + r * ldc, nr, tile + r * 16);
        }
        kernel_6x16_panels(kc, pa, pb, tile, 16, load);
        for (int64_t r = 0; r < mr; ++r) std::copy_n(tile + r * 16, nr, cp + r * ldc);
      }
    }
  }
}

}  // namespace qiro::tensor::detail
