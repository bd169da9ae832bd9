// Packed f32 GEMM for processors with AVX-512: a 12×32 register kernel
// (24 accumulators of 16 lanes) over panels packed per cache block, in the
// classic layering: the B block of the current kc rows is packed once and
// kept in the outer caches, a 32-column panel of it stays in L1 while the
// packed rows of A stream past it. B may hold 16-bit floats: they are
// widened while packing, so 16-bit weights never exist as f32 in memory.
//
// Every element of C is one fused multiply-add chain over k in order,
// started from beta·C (or 0 when beta is 0) with A's values scaled by alpha
// while packing; the scalar reference below follows the same chain, so the
// two agree bit for bit.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "gemm.h"
#include "internal.h"
#include "packed_linear.h"
#include "thread_buffer.h"

namespace qiro::tensor::detail {
namespace {

constexpr int64_t kMr = 12, kNr = 32;
constexpr int64_t kKc = 256;   // rows of B per block: one 32-wide panel is 32 KiB
constexpr int64_t kMc = 192;   // rows of A per block (16 panels, 192 KiB)
constexpr int64_t kNc = 2048;  // columns of B per block (2 MiB packed)

// How B's elements are read: f32 as they are, f16 and bf16 widened exactly.
struct F32Src {
  using T = float;
  static float one(const float* p) { return *p; }
  __attribute__((target("avx512f"))) static __m512 sixteen(const float* p) { return _mm512_loadu_ps(p); }
};
struct F16Src {
  using T = uint16_t;
  static float one(const uint16_t* p) { return f16_to_f32(*p); }
  __attribute__((target("avx512f"))) static __m512 sixteen(const uint16_t* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
};
struct BF16Src {
  using T = uint16_t;
  static float one(const uint16_t* p) { return bf16_to_f32(*p); }
  __attribute__((target("avx512f"))) static __m512 sixteen(const uint16_t* p) {
    __m512i w = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    return _mm512_castsi512_ps(_mm512_slli_epi32(w, 16));
  }
};

// In-register transpose of sixteen rows of sixteen floats.
__attribute__((target("avx512f"))) inline void transpose16(__m512 r[16]) {
  __m512 t[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  // Within each 128-bit lane: rows 4q … 4q+3 now hold four columns each.
  for (int q = 0; q < 4; ++q) {
    __m512 a = t[4 * q], b = t[4 * q + 1], c = t[4 * q + 2], d = t[4 * q + 3];
    r[4 * q + 0] = _mm512_shuffle_ps(a, c, 0x44);
    r[4 * q + 1] = _mm512_shuffle_ps(a, c, 0xEE);
    r[4 * q + 2] = _mm512_shuffle_ps(b, d, 0x44);
    r[4 * q + 3] = _mm512_shuffle_ps(b, d, 0xEE);
  }
  // r[4q + e] holds, in 128-bit lane L, column 4L + e of rows 4q … 4q+3.
  // Gather lane L of the four groups into output row 4L + e.
  for (int e = 0; e < 4; ++e) {
    __m512 g0 = r[e], g1 = r[4 + e], g2 = r[8 + e], g3 = r[12 + e];
    __m512 lo01 = _mm512_shuffle_f32x4(g0, g1, 0x44);  // lanes 0,1 of g0, then of g1
    __m512 hi01 = _mm512_shuffle_f32x4(g0, g1, 0xEE);  // lanes 2,3 of g0, then of g1
    __m512 lo23 = _mm512_shuffle_f32x4(g2, g3, 0x44);
    __m512 hi23 = _mm512_shuffle_f32x4(g2, g3, 0xEE);
    t[0 + e] = _mm512_shuffle_f32x4(lo01, lo23, 0x88);   // lane 0 of g0 g1 g2 g3
    t[4 + e] = _mm512_shuffle_f32x4(lo01, lo23, 0xDD);   // lane 1
    t[8 + e] = _mm512_shuffle_f32x4(hi01, hi23, 0x88);   // lane 2
    t[12 + e] = _mm512_shuffle_f32x4(hi01, hi23, 0xDD);  // lane 3
  }
  for (int i = 0; i < 16; ++i) r[i] = t[i];
}

// Packs columns j0 … j0+nc-1, rows k0 … k0+kc-1 of op(B) into panels of
// 32 columns, [panel][k][32], short panels padded with zeros.
template <class S>
__attribute__((target("avx512f"))) void pack_b(const typename S::T* b, bool tb, int64_t ldb,
                                               int64_t k0, int64_t kc, int64_t j0, int64_t nc,
                                               float* dst) {
  for (int64_t jp = 0; jp < nc; jp += kNr, dst += kc * kNr) {
    const int64_t nr = std::min(kNr, nc - jp), j = j0 + jp;
    if (!tb) {
      for (int64_t kk = 0; kk < kc; ++kk) {
        const typename S::T* src = b + (k0 + kk) * ldb + j;
        float* d = dst + kk * kNr;
        if (nr == kNr) {
          _mm512_store_ps(d, S::sixteen(src));
          _mm512_store_ps(d + 16, S::sixteen(src + 16));
        } else {
          for (int64_t c = 0; c < kNr; ++c) d[c] = c < nr ? S::one(src + c) : 0.0f;
        }
      }
      continue;
    }
    // op(B)(k, j) = b[j·ldb + k]: sixteen rows of b at a time, transposed.
    int64_t kk = 0;
    if (nr == kNr) {
      for (; kk + 16 <= kc; kk += 16) {
        for (int h = 0; h < 2; ++h) {
          __m512 r[16];
          for (int i = 0; i < 16; ++i) r[i] = S::sixteen(b + (j + h * 16 + i) * ldb + k0 + kk);
          transpose16(r);
          for (int i = 0; i < 16; ++i) _mm512_store_ps(dst + (kk + i) * kNr + h * 16, r[i]);
        }
      }
    }
    for (; kk < kc; ++kk) {
      float* d = dst + kk * kNr;
      for (int64_t c = 0; c < kNr; ++c) d[c] = c < nr ? S::one(b + (j + c) * ldb + k0 + kk) : 0.0f;
    }
  }
}

// Packs rows i0 … i0+mc-1, columns k0 … k0+kc-1 of alpha·op(A) into panels
// of 12 rows, [panel][k][12], short panels padded with zeros.
__attribute__((target("avx512f"))) void pack_a(const float* a, bool ta, int64_t lda, float alpha, int64_t i0, int64_t mc,
            int64_t k0, int64_t kc, float* dst) {
  for (int64_t ip = 0; ip < mc; ip += kMr, dst += kc * kMr) {
    const int64_t mr = std::min(kMr, mc - ip), i = i0 + ip;
    if (ta) {
      for (int64_t kk = 0; kk < kc; ++kk) {
        const float* src = a + (k0 + kk) * lda + i;
        float* d = dst + kk * kMr;
        for (int64_t r = 0; r < kMr; ++r) d[r] = r < mr ? alpha * src[r] : 0.0f;
      }
    } else {
      // Twelve rows (and four of zeros) of sixteen k at a time, transposed.
      int64_t kk = 0;
      if (mr == kMr) {
        const __m512 va = _mm512_set1_ps(alpha);
        for (; kk + 16 <= kc; kk += 16) {
          __m512 r[16];
          for (int q = 0; q < 16; ++q) {
            r[q] = q < kMr ? _mm512_loadu_ps(a + (i + q) * lda + k0 + kk) : _mm512_setzero_ps();
          }
          transpose16(r);
          for (int q = 0; q < 16; ++q) {
            _mm512_mask_storeu_ps(dst + (kk + q) * kMr, __mmask16(0x0FFF), _mm512_mul_ps(r[q], va));
          }
        }
      }
      for (int64_t r = 0; r < kMr; ++r) {
        const float* src = a + (i + r) * lda + k0;
        float* d = dst + r;
        if (r < mr) {
          for (int64_t q = kk; q < kc; ++q) d[q * kMr] = alpha * src[q];
        } else {
          for (int64_t q = kk; q < kc; ++q) d[q * kMr] = 0.0f;
        }
      }
    }
  }
}

// How a block's accumulators start: from zero, from beta·C, or from C
// (the partial sums of the previous k block).
enum class Start : uint8_t { kZero, kScaled, kLoad };

// C (mr × nr at c, row stride ldc) from 12 rows of A and a 32-column panel
// of B, both kc long. A is a packed panel ([k][12], lda unused) or, with
// kRows, twelve whole rows of a row-major matrix of row stride lda, read
// where they lie (all twelve must exist).
// A non-null bias (nr values) is added to each row once the chain is done,
// as a separate addition would.
template <bool kRows>
__attribute__((target("avx512f"))) void kernel_12x32_on(int64_t kc, const float* pa, int64_t lda,
                                                        const float* pb, float* c, int64_t ldc,
                                                        int64_t mr, int64_t nr, Start start,
                                                        float beta, const float* bias) {
  const __mmask16 m0 = nr >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << nr) - 1);
  const __mmask16 m1 = nr >= 32 ? __mmask16(0xFFFF) : nr <= 16 ? __mmask16(0) : __mmask16((1u << (nr - 16)) - 1);
  __m512 acc[kMr][2];
#pragma GCC unroll 12
  for (int r = 0; r < kMr; ++r) {
    acc[r][0] = _mm512_setzero_ps();
    acc[r][1] = _mm512_setzero_ps();
  }
  if (start != Start::kZero) {
    const __m512 vb = _mm512_set1_ps(beta);
    for (int r = 0; r < mr; ++r) {
      __m512 x0 = _mm512_maskz_loadu_ps(m0, c + r * ldc);
      __m512 x1 = _mm512_maskz_loadu_ps(m1, c + r * ldc + 16);
      if (start == Start::kScaled) {
        x0 = _mm512_mul_ps(x0, vb);
        x1 = _mm512_mul_ps(x1, vb);
      }
      // Rows are filled one at a time so the accumulators stay in registers.
      switch (r) {
#define QIRO_ROW(n) case n: acc[n][0] = x0; acc[n][1] = x1; break;
        QIRO_ROW(0) QIRO_ROW(1) QIRO_ROW(2) QIRO_ROW(3) QIRO_ROW(4) QIRO_ROW(5)
        QIRO_ROW(6) QIRO_ROW(7) QIRO_ROW(8) QIRO_ROW(9) QIRO_ROW(10) QIRO_ROW(11)
#undef QIRO_ROW
      }
    }
  }
  if constexpr (kRows) {
    // Four row pointers and two strides address the twelve rows, so the
    // loop needs no more registers than the machine has.
    const float* a0 = pa;
    const float* a1 = pa + 3 * lda;
    const float* a2 = pa + 6 * lda;
    const float* a3 = pa + 9 * lda;
    const int64_t s1 = lda, s2 = 2 * lda;
    for (int64_t k = 0; k < kc; ++k, ++a0, ++a1, ++a2, ++a3, pb += kNr) {
      const __m512 b0 = _mm512_load_ps(pb), b1 = _mm512_load_ps(pb + 16);
      const float* rows[4] = {a0, a1, a2, a3};
#pragma GCC unroll 12
      for (int r = 0; r < kMr; ++r) {
        const float* p = rows[r / 3];
        const __m512 av = _mm512_set1_ps(r % 3 == 0 ? p[0] : r % 3 == 1 ? p[s1] : p[s2]);
        acc[r][0] = _mm512_fmadd_ps(av, b0, acc[r][0]);
        acc[r][1] = _mm512_fmadd_ps(av, b1, acc[r][1]);
      }
    }
  } else {
    for (int64_t k = 0; k < kc; ++k, pa += kMr, pb += kNr) {
      const __m512 b0 = _mm512_load_ps(pb), b1 = _mm512_load_ps(pb + 16);
#pragma GCC unroll 12
      for (int r = 0; r < kMr; ++r) {
        const __m512 av = _mm512_set1_ps(pa[r]);
        acc[r][0] = _mm512_fmadd_ps(av, b0, acc[r][0]);
        acc[r][1] = _mm512_fmadd_ps(av, b1, acc[r][1]);
      }
    }
  }
  if (bias) {
    const __m512 b0 = _mm512_maskz_loadu_ps(m0, bias), b1 = _mm512_maskz_loadu_ps(m1, bias + 16);
#pragma GCC unroll 12
    for (int r = 0; r < kMr; ++r) {
      acc[r][0] = _mm512_add_ps(acc[r][0], b0);
      acc[r][1] = _mm512_add_ps(acc[r][1], b1);
    }
  }
#pragma GCC unroll 12
  for (int r = 0; r < kMr; ++r) {
    if (r < mr) {
      _mm512_mask_storeu_ps(c + r * ldc, m0, acc[r][0]);
      _mm512_mask_storeu_ps(c + r * ldc + 16, m1, acc[r][1]);
    }
  }
}

inline void kernel_12x32(int64_t kc, const float* pa, const float* pb, float* c, int64_t ldc,
                         int64_t mr, int64_t nr, Start start, float beta,
                         const float* bias = nullptr) {
  kernel_12x32_on<false>(kc, pa, 0, pb, c, ldc, mr, nr, start, beta, bias);
}

template <class S>
void gemm_packed(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
                 int64_t lda, const typename S::T* b, int64_t ldb, float beta, float* c,
                 int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  if (k <= 0) {
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0.0f ? 0.0f : beta * c[i * ldc + j];
    }
    return;
  }
  float* pb = thread_buffer<float>(ThreadBuffer::kGemmB, kKc * ((std::min(n, kNc) + kNr - 1) / kNr * kNr));
  float* pa = thread_buffer<float>(ThreadBuffer::kGemmA, kKc * ((std::min(m, kMc) + kMr - 1) / kMr * kMr));
  for (int64_t jc = 0; jc < n; jc += kNc) {
    const int64_t nc = std::min(kNc, n - jc);
    for (int64_t pc = 0; pc < k; pc += kKc) {
      const int64_t kc = std::min(kKc, k - pc);
      const Start start = pc > 0 ? Start::kLoad : beta == 0.0f ? Start::kZero : Start::kScaled;
      pack_b<S>(b, tb, ldb, pc, kc, jc, nc, pb);
      for (int64_t ic = 0; ic < m; ic += kMc) {
        const int64_t mc = std::min(kMc, m - ic);
        pack_a(a, ta, lda, alpha, ic, mc, pc, kc, pa);
        for (int64_t jr = 0; jr < nc; jr += kNr) {
          const float* bp = pb + (jr / kNr) * kc * kNr;
          for (int64_t ir = 0; ir < mc; ir += kMr) {
            kernel_12x32(kc, pa + (ir / kMr) * kc * kMr, bp, c + (ic + ir) * ldc + jc + jr, ldc,
                         std::min(kMr, mc - ir), std::min(kNr, nc - jr), start, beta);
          }
        }
      }
    }
  }
}

template <class S>
void gemm_reference(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha,
                    const float* a, int64_t lda, const typename S::T* b, int64_t ldb, float beta,
                    float* c, int64_t ldc) {
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      float acc = beta == 0.0f ? 0.0f : beta * c[i * ldc + j];
      for (int64_t p = 0; p < k; ++p) {
        const float av = alpha * (ta ? a[p * lda + i] : a[i * lda + p]);
        const float bv = S::one(tb ? b + j * ldb + p : b + p * ldb + j);
        acc = std::fma(av, bv, acc);
      }
      c[i * ldc + j] = acc;
    }
  }
}

// Widens a run of 16-bit weights (a multiple of 32) into f32.
__attribute__((target("avx512f"))) void widen_panel(const uint16_t* src, int64_t count, bool bf16,
                                                    float* dst) {
  if (bf16) {
    for (int64_t i = 0; i < count; i += 16) _mm512_store_ps(dst + i, BF16Src::sixteen(src + i));
  } else {
    for (int64_t i = 0; i < count; i += 16) _mm512_store_ps(dst + i, F16Src::sixteen(src + i));
  }
}

}  // namespace

int64_t packed_b_floats(int64_t k, int64_t n) { return (n + kNr - 1) / kNr * kNr * k; }

int64_t packed_a_floats(int64_t m, int64_t k) { return (m + kMr - 1) / kMr * kMr * k; }

void half_panel_tile_avx512(int64_t mm, int64_t nn, const float* x, int64_t ldx,
                            const HalfPanels& w, int64_t j0, const float* bias, float* c,
                            int64_t ldc) {
  const int64_t k = w.k;
  if (mm <= 0 || nn <= 0 || k <= 0) return;
  const uint16_t* pb0 = w.data + (j0 / kNr) * k * kNr;
  float* wide = thread_buffer<float>(ThreadBuffer::kWidePanel, kKc * kNr);
  // Whole 12-row panels read the activations where they lie; a last,
  // shorter one is packed with rows of zeros (per k block) so that no row
  // past the matrix is read.
  const int64_t whole = mm / kMr * kMr;
  float* tail = whole < mm ? thread_buffer<float>(ThreadBuffer::kTileTail, kKc * kMr) : nullptr;
  for (int64_t pc = 0; pc < k; pc += kKc) {
    const int64_t kc = std::min(kKc, k - pc);
    const Start start = pc > 0 ? Start::kLoad : Start::kZero;
    const bool last = pc + kc >= k;
    if (tail) pack_a(x, false, ldx, 1.0f, whole, mm - whole, pc, kc, tail);
    // This k block of one 32-column panel, widened once, stays in L1
    // while every row panel of the tile (in L2) passes it.
    for (int64_t jr = 0; jr < nn; jr += kNr) {
      widen_panel(pb0 + (jr / kNr) * k * kNr + pc * kNr, kc * kNr, w.bf16, wide);
      const float* b = last && bias ? bias + jr : nullptr;
      const int64_t nr = std::min(kNr, nn - jr);
      for (int64_t ir = 0; ir < whole; ir += kMr) {
        kernel_12x32_on<true>(kc, x + ir * ldx + pc, ldx, wide, c + ir * ldc + jr, ldc, kMr, nr, start,
                              0.0f, b);
      }
      if (tail) kernel_12x32(kc, tail, wide, c + whole * ldc + jr, ldc, mm - whole, nr, start, 0.0f, b);
    }
  }
}

void pack_b_f32(const float* b, bool trans, int64_t ldb, int64_t k, int64_t n, float* dst) {
  if (!gemm_avx512_enabled()) {
    // The same panels element by element, for the AVX2 kernels.
    for (int64_t p = 0; p * kNr < n; ++p, dst += k * kNr) {
      for (int64_t kk = 0; kk < k; ++kk) {
        for (int64_t c = 0; c < kNr; ++c) {
          const int64_t j = p * kNr + c;
          dst[kk * kNr + c] = j < n ? (trans ? b[j * ldb + kk] : b[kk * ldb + j]) : 0.0f;
        }
      }
    }
    return;
  }
  for (int64_t p = 0; p * kNr < n; ++p) {
    pack_b<F32Src>(b, trans, ldb, 0, k, p * kNr, std::min(kNr, n - p * kNr), dst + p * k * kNr);
  }
}

void pack_a_f32(const float* a, int64_t lda, float alpha, int64_t m, int64_t k, float* dst) {
  for (int64_t p = 0; p * kMr < m; ++p) {
    pack_a(a, false, lda, alpha, p * kMr, std::min(kMr, m - p * kMr), 0, k, dst + p * k * kMr);
  }
}

void sgemm_avx512_panels(int64_t m, int64_t n, int64_t k, const float* packed_a, int64_t ka,
                         const float* packed_b, int64_t kb, int64_t kb0, bool accumulate, float* c,
                         int64_t ldc) {
  if (m <= 0 || n <= 0 || k <= 0) return;
  for (int64_t pc = 0; pc < k; pc += kKc) {
    const int64_t kc = std::min(kKc, k - pc);
    const Start start = pc > 0 || accumulate ? Start::kLoad : Start::kZero;
    for (int64_t jr = 0; jr < n; jr += kNr) {
      const float* bp = packed_b + (jr / kNr) * kb * kNr + (kb0 + pc) * kNr;
      for (int64_t ir = 0; ir < m; ir += kMr) {
        kernel_12x32(kc, packed_a + (ir / kMr) * ka * kMr + pc * kMr, bp, c + ir * ldc + jr, ldc,
                     std::min(kMr, m - ir), std::min(kNr, n - jr), start, 0.0f);
      }
    }
  }
}

bool gemm_avx512_enabled() {
  static const bool has = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
#else
    return false;
#endif
  }();
  return has && vector_kernels_enabled();
}

void sgemm_avx512(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
                  int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  gemm_packed<F32Src>(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void sgemm_avx512_half(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha,
                       const float* a, int64_t lda, const uint16_t* b, bool bf16, int64_t ldb,
                       float beta, float* c, int64_t ldc) {
  if (bf16) {
    gemm_packed<BF16Src>(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  } else {
    gemm_packed<F16Src>(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  }
}

void sgemm_chain_reference(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha,
                           const float* a, int64_t lda, const float* b, int64_t ldb, float beta,
                           float* c, int64_t ldc) {
  gemm_reference<F32Src>(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void sgemm_chain_reference_half(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha,
                                const float* a, int64_t lda, const uint16_t* b, bool bf16,
                                int64_t ldb, float beta, float* c, int64_t ldc) {
  if (bf16) {
    gemm_reference<BF16Src>(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  } else {
    gemm_reference<F16Src>(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  }
}

}  // namespace qiro::tensor::detail
