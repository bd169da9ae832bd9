// f32 GEMM of our own for processors with AVX2 and FMA but no AVX-512: a
// 6×16 register kernel (12 accumulators of 8 lanes) over operands packed
// once per k block and shared by every thread of the pool.
//
// The product is cut into macro blocks of at most kMacroRows rows and
// kMacroCols columns, each taken in k blocks of at most kKcMaxManyRows. One pool
// job per k block computes the block before it from packed buffers while
// it packs the next one's A rows and B columns into the other pair of
// buffers, so the threads never pack the same panel twice and a job's
// compute and packing overlap. Products of few rows (text encoders, a chat
// prompt) take two jobs instead (few_rows below). Every element of C is one fused
// multiply-add chain over k in order, started from beta·C (or 0 when beta
// is 0) with A's values scaled by alpha while packing, as
// sgemm_chain_reference: where the cuts fall (and so the thread count)
// never changes a bit.
#include <immintrin.h>

#include <algorithm>

#include "gemm.h"
#include "internal.h"
#include "kernel_checks.h"
#include "packed_linear.h"
#include "qiro/tensor/parallel.h"
#include "thread_buffer.h"

namespace qiro::tensor::detail {
namespace {

constexpr int64_t kMr = 6, kNr = 16;
constexpr int64_t kKcMax = 256;       // k block: a 16-column B panel of it is 16 KiB, kept in L1
// The k block of products of many rows: 24 KiB B panels, which mostly stay
// in L1 while the A panels stream past, and a third fewer passes over C,
// which streams from memory once per k block.
constexpr int64_t kKcMaxManyRows = 384;
constexpr int64_t kRowGroup = 144;    // rows a thread takes at once (their A block, 216 KiB at most, stays in L2)
// Rows and columns packed per k block (at most 12 MiB of A, 3 MiB of B).
// Up to 8192 rows share one macro block: B's k block is packed once for all
// of them and each k block gives the threads dozens of chunks to share.
// That is faster than keeping a smaller block's C in L3 at the price of
// packing B again for every block and waiting for the slowest thread at
// each of their k blocks; C streams from memory once per k block instead
// (a few GB/s on 8 threads, fetched a tile ahead).
constexpr int64_t kMacroRows = 8192;
constexpr int64_t kMacroCols = 2048;
constexpr int64_t kMinGroupCols = 32;

int64_t div_up(int64_t a, int64_t b) { return (a + b - 1) / b; }
int64_t round_up(int64_t a, int64_t b) { return div_up(a, b) * b; }

enum class Start : uint8_t { kZero, kScaled, kLoad };

// C (6 × 16 at c, row stride ldc) from a packed 6-row A panel ([k][6]) and
// a packed 16-column B panel ([k][16], 32-byte aligned), both kc long.
// next_c is the tile the next call reads (or null): fetched while this one
// runs.
__attribute__((noinline)) QIRO_REGION_CHECKED void kernel_6x16(int64_t kc, const float* pa, const float* pb,
                                                               float* c, int64_t ldc, Start start, float beta,
                                                               const float* next_c) {
  check_region(pa, size_t(kc) * kMr * sizeof(float));
  check_region(pb, size_t(kc) * kNr * sizeof(float));
  check_rows(c, ldc, 6, kNr * sizeof(float));
  if (start != Start::kZero && next_c != nullptr) {
#pragma GCC unroll 6
    for (int r = 0; r < 6; ++r) {
      _mm_prefetch(reinterpret_cast<const char*>(next_c + r * ldc), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(next_c + r * ldc + 15), _MM_HINT_T0);
    }
  }
  __m256 acc[6][2];
  if (start == Start::kZero) {
#pragma GCC unroll 6
    for (int r = 0; r < 6; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
  } else {
    const __m256 vb = _mm256_set1_ps(beta);
#pragma GCC unroll 6
    for (int r = 0; r < 6; ++r) {
      acc[r][0] = _mm256_loadu_ps(c + r * ldc);
      acc[r][1] = _mm256_loadu_ps(c + r * ldc + 8);
      if (start == Start::kScaled) {
        acc[r][0] = _mm256_mul_ps(acc[r][0], vb);
        acc[r][1] = _mm256_mul_ps(acc[r][1], vb);
      }
    }
  }
#pragma GCC unroll 4
  for (int64_t k = 0; k < kc; ++k, pa += kMr, pb += kNr) {
    const __m256 b0 = _mm256_load_ps(pb), b1 = _mm256_load_ps(pb + 8);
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

// The same for an mr × nr corner of C (mr ≤ 6, nr ≤ 16; the packed panels
// are padded with zeros), through a full tile of its own.
void kernel_part(int64_t kc, const float* pa, const float* pb, float* c, int64_t ldc, int64_t mr,
                 int64_t nr, Start start, float beta) {
  alignas(32) float tile[kMr * kNr] = {};
  if (start != Start::kZero) {
    for (int64_t r = 0; r < mr; ++r) std::copy_n(c + r * ldc, nr, tile + r * kNr);
  }
  kernel_6x16(kc, pa, pb, tile, kNr, start, beta, nullptr);
  for (int64_t r = 0; r < mr; ++r) std::copy_n(tile + r * kNr, nr, c + r * ldc);
}

// In-register transpose of eight rows of eight floats.
inline void transpose8(__m256 r[8]) {
  __m256 t[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  __m256 u[8];
  for (int q = 0; q < 2; ++q) {
    const __m256 a = t[4 * q], b = t[4 * q + 1], c = t[4 * q + 2], d = t[4 * q + 3];
    u[4 * q + 0] = _mm256_shuffle_ps(a, c, 0x44);
    u[4 * q + 1] = _mm256_shuffle_ps(a, c, 0xEE);
    u[4 * q + 2] = _mm256_shuffle_ps(b, d, 0x44);
    u[4 * q + 3] = _mm256_shuffle_ps(b, d, 0xEE);
  }
  // u[4q + e] holds, in 128-bit lane L, column 4L + e of rows 4q … 4q+3.
  for (int e = 0; e < 4; ++e) {
    r[e] = _mm256_permute2f128_ps(u[e], u[4 + e], 0x20);
    r[4 + e] = _mm256_permute2f128_ps(u[e], u[4 + e], 0x31);
  }
}

// Packs columns j0 … j0+nc-1, rows k0 … k0+kc-1 of op(B) into 16-column
// panels [panel][kc][16], a short last panel padded with zeros.
void pack_b(const float* b, bool tb, int64_t ldb, int64_t k0, int64_t kc, int64_t j0, int64_t nc,
            float* dst) {
  for (int64_t jp = 0; jp < nc; jp += kNr, dst += kc * kNr) {
    const int64_t nr = std::min(kNr, nc - jp), j = j0 + jp;
    if (!tb) {
      const float* src = b + k0 * ldb + j;
      if (nr == kNr) {
        for (int64_t kk = 0; kk < kc; ++kk, src += ldb) {
          _mm256_store_ps(dst + kk * kNr, _mm256_loadu_ps(src));
          _mm256_store_ps(dst + kk * kNr + 8, _mm256_loadu_ps(src + 8));
        }
      } else {
        for (int64_t kk = 0; kk < kc; ++kk, src += ldb) {
          for (int64_t q = 0; q < kNr; ++q) dst[kk * kNr + q] = q < nr ? src[q] : 0.0f;
        }
      }
      continue;
    }
    // op(B)(k, j) = b[j·ldb + k]: eight rows of b at a time, transposed.
    int64_t kk = 0;
    if (nr == kNr) {
      for (; kk + 8 <= kc; kk += 8) {
        for (int h = 0; h < 2; ++h) {
          __m256 r[8];
          for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(b + (j + h * 8 + i) * ldb + k0 + kk);
          transpose8(r);
          for (int i = 0; i < 8; ++i) _mm256_store_ps(dst + (kk + i) * kNr + h * 8, r[i]);
        }
      }
    }
    for (; kk < kc; ++kk) {
      for (int64_t q = 0; q < kNr; ++q) dst[kk * kNr + q] = q < nr ? b[(j + q) * ldb + k0 + kk] : 0.0f;
    }
  }
}

// Eight 16-bit values at s widened to f32 (exactly).
inline __m256 widen8(const uint16_t* s, bool bf16) {
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  return bf16 ? _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16)) : _mm256_cvtph_ps(h);
}

// pack_b for a B of f16 or bf16 bits, each value widened as it is packed:
// the panels hold exactly the floats an f32 copy of B would give.
void pack_b_half(const uint16_t* b, bool bf16, bool tb, int64_t ldb, int64_t k0, int64_t kc, int64_t j0,
                 int64_t nc, float* dst) {
  // A short row of 16 through a copy padded with zero bits, so that every
  // value goes through the same conversion.
  auto widen16 = [bf16](const uint16_t* s, float* d) {
    _mm256_store_ps(d, widen8(s, bf16));
    _mm256_store_ps(d + 8, widen8(s + 8, bf16));
  };
  for (int64_t jp = 0; jp < nc; jp += kNr, dst += kc * kNr) {
    const int64_t nr = std::min(kNr, nc - jp), j = j0 + jp;
    int64_t kk = 0;
    if (!tb) {
      const uint16_t* src = b + k0 * ldb + j;
      if (nr == kNr) {
        for (; kk < kc; ++kk, src += ldb) {
          _mm256_store_ps(dst + kk * kNr, widen8(src, bf16));
          _mm256_store_ps(dst + kk * kNr + 8, widen8(src + 8, bf16));
        }
      }
      for (; kk < kc; ++kk, src += ldb) {
        uint16_t row[kNr] = {};
        std::copy_n(src, nr, row);
        widen16(row, dst + kk * kNr);
      }
      continue;
    }
    // A linear layer's weight (n × k, row-major): eight of its rows at a
    // time, widened and transposed.
    if (nr == kNr) {
      for (; kk + 8 <= kc; kk += 8) {
        for (int h = 0; h < 2; ++h) {
          __m256 r[8];
          for (int i = 0; i < 8; ++i) r[i] = widen8(b + (j + h * 8 + i) * ldb + k0 + kk, bf16);
          transpose8(r);
          for (int i = 0; i < 8; ++i) _mm256_store_ps(dst + (kk + i) * kNr + h * 8, r[i]);
        }
      }
    }
    for (; kk < kc; ++kk) {
      uint16_t row[kNr] = {};
      for (int64_t q = 0; q < nr; ++q) row[q] = b[(j + q) * ldb + k0 + kk];
      widen16(row, dst + kk * kNr);
    }
  }
}

// Where op(B) comes from: f32, or 16-bit bits widened while packing.
struct BSource {
  const float* f32 = nullptr;
  const uint16_t* half = nullptr;
  bool bf16 = false;
  bool tb = false;
  int64_t ldb = 0;
  void pack(int64_t k0, int64_t kc, int64_t j0, int64_t nc, float* dst) const {
    if (half) {
      pack_b_half(half, bf16, tb, ldb, k0, kc, j0, nc, dst);
    } else {
      pack_b(f32, tb, ldb, k0, kc, j0, nc, dst);
    }
  }
};

// Packs rows i0 … i0+mc-1, columns k0 … k0+kc-1 of alpha·op(A) into 6-row
// panels [panel][kc][6], a short last panel padded with zeros.
void pack_a(const float* a, bool ta, int64_t lda, float alpha, int64_t i0, int64_t mc, int64_t k0,
            int64_t kc, float* dst) {
  const __m256 va = _mm256_set1_ps(alpha);
  for (int64_t ip = 0; ip < mc; ip += kMr, dst += kc * kMr) {
    const int64_t mr = std::min(kMr, mc - ip), i = i0 + ip;
    if (ta) {
      const float* src = a + k0 * lda + i;
      for (int64_t kk = 0; kk < kc; ++kk, src += lda) {
        for (int64_t r = 0; r < kMr; ++r) dst[kk * kMr + r] = r < mr ? alpha * src[r] : 0.0f;
      }
      continue;
    }
    int64_t kk = 0;
    if (mr == kMr) {
      // Six rows (and two of zeros) of eight k at a time, transposed; each
      // k's six values are written as the first six lanes of eight, the
      // other two overwritten by the next k (the last k by hand).
      for (; kk + 8 <= kc; kk += 8) {
        __m256 r[8];
        for (int q = 0; q < 8; ++q) {
          r[q] = q < kMr ? _mm256_mul_ps(_mm256_loadu_ps(a + (i + q) * lda + k0 + kk), va) : _mm256_setzero_ps();
        }
        transpose8(r);
        const bool last_block = kk + 8 == kc;
        for (int q = 0; q < 8; ++q) {
          float* d = dst + (kk + q) * kMr;
          if (last_block && q == 7) {
            alignas(32) float t[8];
            _mm256_store_ps(t, r[q]);
            std::copy_n(t, kMr, d);
          } else {
            _mm256_storeu_ps(d, r[q]);
          }
        }
      }
    }
    for (int64_t r = 0; r < kMr; ++r) {
      const float* src = a + (i + r) * lda + k0;
      for (int64_t q = kk; q < kc; ++q) dst[q * kMr + r] = r < mr ? alpha * src[q] : 0.0f;
    }
  }
}

// One k block of one macro block: where its operands lie and how its chains
// start.
struct Step {
  int64_t i0, rows;  // macro block rows
  int64_t j0, cols;  // macro block columns
  int64_t k0, kc;
  Start start;
};

// How the product is cut: the same at every thread count apart from the
// column groups of the compute chunks, which never change a bit.
struct Plan {
  int64_t macro_rows, macro_cols, kc;
  int64_t macros_down, macros_across, kblocks;
  int64_t steps() const { return macros_down * macros_across * kblocks; }
};

Plan plan_for(int64_t m, int64_t n, int64_t k, int64_t kc_max) {
  Plan p;
  p.kblocks = div_up(k, kc_max);
  p.kc = round_up(div_up(k, p.kblocks), 8);
  p.kblocks = div_up(k, p.kc);
  p.macros_down = div_up(m, kMacroRows);
  p.macro_rows = round_up(div_up(m, p.macros_down), kMr);
  p.macros_down = div_up(m, p.macro_rows);
  p.macros_across = div_up(n, kMacroCols);
  p.macro_cols = round_up(div_up(n, p.macros_across), kNr);
  p.macros_across = div_up(n, p.macro_cols);
  return p;
}

Step step_at(const Plan& p, int64_t s, int64_t m, int64_t n, int64_t k, float beta) {
  const int64_t kb = s % p.kblocks, macro = s / p.kblocks;
  const int64_t mi = macro / p.macros_across, mj = macro % p.macros_across;
  Step st;
  st.i0 = mi * p.macro_rows;
  st.rows = std::min(p.macro_rows, m - st.i0);
  st.j0 = mj * p.macro_cols;
  st.cols = std::min(p.macro_cols, n - st.j0);
  st.k0 = kb * p.kc;
  st.kc = std::min(p.kc, k - st.k0);
  st.start = kb > 0 ? Start::kLoad : beta == 0.0f ? Start::kZero : Start::kScaled;
  return st;
}

// The compute chunks of one step: row groups of at most kRowGroup rows
// times column groups, enough of them to keep `threads` threads busy.
struct Chunks {
  int64_t row_groups, group_rows, col_groups, group_cols;
  int64_t count() const { return row_groups * col_groups; }
};

Chunks chunks_for(const Step& st, int threads) {
  Chunks ch;
  ch.row_groups = div_up(st.rows, kRowGroup);
  ch.group_rows = round_up(div_up(st.rows, ch.row_groups), kMr);
  ch.row_groups = div_up(st.rows, ch.group_rows);
  const int64_t panels = div_up(st.cols, kNr);
  ch.col_groups = 1;
  ch.group_cols = panels * kNr;
  if (threads <= 1) return ch;
  // The column groups that finish soonest: rounds of chunks on the
  // threads, each chunk its share of the work plus reading its rows of A
  // and a fixed cost, and half a chunk more for the last one landing on a
  // core that runs at half speed (other work shares the machine).
  const int64_t most = std::max<int64_t>(1, st.cols / kMinGroupCols);
  double best = 0;
  for (int64_t g = 1; g <= most; ++g) {
    const int64_t width = div_up(panels, g) * kNr, groups = div_up(st.cols, width);
    if (groups != g) continue;
    const int64_t rounds = div_up(ch.row_groups * groups, threads);
    const double chunk = double(ch.group_rows) * double(width + 8) + 2000.0;
    const double time = (double(rounds) + 0.5) * chunk;
    if (g == 1 || time < best) {
      best = time;
      ch.col_groups = groups;
      ch.group_cols = width;
    }
  }
  return ch;
}

// Packing chunks: A in groups of 4 panels (24 rows), B in groups of 4
// panels (64 columns).
constexpr int64_t kPackPanels = 4;
int64_t pack_a_chunks(const Step& st) { return div_up(div_up(st.rows, kMr), kPackPanels); }
int64_t pack_b_chunks(const Step& st) { return div_up(div_up(st.cols, kNr), kPackPanels); }

// Products of at most kFewRows rows: every thread needs all of A, which
// is packed once (whole k), and no column of B is used by two threads, so
// each takes groups of columns whole in k, packing their B panels for
// itself block by block: two pool jobs, where the k blocks would need one
// each.
constexpr int64_t kFewRows = 256;
constexpr int64_t kFewGroupColsMax = 512;

void few_rows(bool ta, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
              const BSource& b, float beta, float* c, int64_t ldc, int64_t kc, int threads) {
  const int64_t kblocks = div_up(k, kc);
  const int64_t a_panels = div_up(m, kMr);
  // A as [k block][panel][kc][6]: block q starts at q·kc·(panels·6).
  float* pa = thread_buffer<float>(ThreadBuffer::kGemmShared, a_panels * kMr * kblocks * kc);
  auto block_a = [&](int64_t q) { return pa + q * kc * a_panels * kMr; };
  const int64_t a_chunks = div_up(a_panels, kPackPanels);
  parallel_for(a_chunks * kblocks, 1, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t q = t / a_chunks, r0 = (t % a_chunks) * kPackPanels * kMr;
      const int64_t k0 = q * kc, kcq = std::min(kc, k - k0);
      pack_a(a, ta, lda, alpha, r0, std::min(kPackPanels * kMr, m - r0), k0, kcq,
             block_a(q) + (r0 / kMr) * kcq * kMr);
    }
  });
  // Column groups: about three a thread, at most kFewGroupColsMax wide.
  const int64_t panels = div_up(n, kNr);
  int64_t groups = std::max(div_up(n, kFewGroupColsMax), threads <= 1 ? int64_t(1) : 3 * int64_t(threads));
  groups = std::min(groups, std::max<int64_t>(1, n / kMinGroupCols));
  const int64_t width = div_up(panels, groups) * kNr;
  groups = div_up(n, width);
  parallel_for(groups, 1, [&](int64_t g0, int64_t g1) {
    float* pb = thread_buffer<float>(ThreadBuffer::kGemmB, width * kc);
    for (int64_t g = g0; g < g1; ++g) {
      const int64_t j0 = g * width, nc = std::min(width, n - j0);
      for (int64_t q = 0; q < kblocks; ++q) {
        const int64_t k0 = q * kc, kcq = std::min(kc, k - k0);
        const Start start = q > 0 ? Start::kLoad : beta == 0.0f ? Start::kZero : Start::kScaled;
        b.pack(k0, kcq, j0, nc, pb);
        const float* ap0 = block_a(q);
        for (int64_t jr = 0; jr < nc; jr += kNr) {
          const float* bp = pb + (jr / kNr) * kcq * kNr;
          const int64_t nr = std::min(kNr, nc - jr);
          for (int64_t ir = 0; ir < m; ir += kMr) {
            const float* ap = ap0 + (ir / kMr) * kcq * kMr;
            const int64_t mr = std::min(kMr, m - ir);
            float* cp = c + ir * ldc + j0 + jr;
            if (mr == kMr && nr == kNr) {
              kernel_6x16(kcq, ap, bp, cp, ldc, start, beta, ir + 2 * kMr <= m ? cp + kMr * ldc : nullptr);
            } else {
              kernel_part(kcq, ap, bp, cp, ldc, mr, nr, start, beta);
            }
          }
        }
      }
    }
  });
}

}  // namespace

bool gemm_avx2_enabled() {
  static const bool has = gemm_isa_supported(GemmIsa::kAvx2) && !gemm_isa_supported(GemmIsa::kAvx512);
  return has && vector_kernels_enabled();
}

namespace {

void sgemm_pool(bool ta, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
                const BSource& b, float beta, float* c, int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  if (k <= 0) {
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0.0f ? 0.0f : beta * c[i * ldc + j];
    }
    return;
  }
  const Plan plan = plan_for(m, n, k, m <= kFewRows ? kKcMax : kKcMaxManyRows);
  const int threads = num_threads();
  if (m <= kFewRows) {
    few_rows(ta, m, n, k, alpha, a, lda, b, beta, c, ldc, plan.kc, threads);
    return;
  }
  // Two pairs of packed buffers, the current step's and the next one's.
  const int64_t a_floats = round_up(plan.macro_rows, kMr) * plan.kc;
  const int64_t b_floats = round_up(plan.macro_cols, kNr) * plan.kc;
  float* buffers = thread_buffer<float>(ThreadBuffer::kGemmShared, 2 * (a_floats + b_floats));
  auto packed_a = [&](int64_t s) { return buffers + (s % 2) * (a_floats + b_floats); };
  auto packed_b = [&](int64_t s) { return packed_a(s) + a_floats; };

  const int64_t steps = plan.steps();
  for (int64_t job = 0; job <= steps; ++job) {
    // Computes step job-1 and packs step job.
    const bool computes = job > 0, packs = job < steps;
    Step cur{}, next{};
    Chunks ch{};
    int64_t compute = 0, pack_a_count = 0, pack_b_count = 0;
    if (computes) {
      cur = step_at(plan, job - 1, m, n, k, beta);
      ch = chunks_for(cur, threads);
      compute = ch.count();
    }
    if (packs) {
      next = step_at(plan, job, m, n, k, beta);
      pack_a_count = pack_a_chunks(next);
      pack_b_count = pack_b_chunks(next);
    }
    const float* pa_cur = computes ? packed_a(job - 1) : nullptr;
    const float* pb_cur = computes ? packed_b(job - 1) : nullptr;
    float* pa_next = packs ? packed_a(job) : nullptr;
    float* pb_next = packs ? packed_b(job) : nullptr;
    parallel_for(compute + pack_b_count + pack_a_count, 1, [&](int64_t t0, int64_t t1) {
      for (int64_t t = t0; t < t1; ++t) {
        if (t < compute) {
          const int64_t gi = t / ch.col_groups, gj = t % ch.col_groups;
          const int64_t r0 = gi * ch.group_rows, r1 = std::min(cur.rows, r0 + ch.group_rows);
          const int64_t c0 = gj * ch.group_cols, c1 = std::min(cur.cols, c0 + ch.group_cols);
          // Each 16-column B panel stays in L1 while the group's rows pass it.
          for (int64_t jr = c0; jr < c1; jr += kNr) {
            const float* bp = pb_cur + (jr / kNr) * cur.kc * kNr;
            const int64_t nr = std::min(kNr, c1 - jr);
            for (int64_t ir = r0; ir < r1; ir += kMr) {
              const float* ap = pa_cur + (ir / kMr) * cur.kc * kMr;
              const int64_t mr = std::min(kMr, r1 - ir);
              float* cp = c + (cur.i0 + ir) * ldc + cur.j0 + jr;
              if (mr == kMr && nr == kNr) {
                // The next tile: the one below, else the group's first of
                // the next column panel.
                const float* next = ir + kMr < r1 ? cp + kMr * ldc
                                    : jr + kNr < c1 ? c + (cur.i0 + r0) * ldc + cur.j0 + jr + kNr
                                                    : nullptr;
                kernel_6x16(cur.kc, ap, bp, cp, ldc, cur.start, beta, next);
              } else {
                kernel_part(cur.kc, ap, bp, cp, ldc, mr, nr, cur.start, beta);
              }
            }
          }
        } else if (t < compute + pack_b_count) {
          const int64_t q = t - compute;
          const int64_t c0 = q * kPackPanels * kNr, nc = std::min(kPackPanels * kNr, next.cols - c0);
          b.pack(next.k0, next.kc, next.j0 + c0, nc, pb_next + (c0 / kNr) * next.kc * kNr);
        } else {
          const int64_t q = t - compute - pack_b_count;
          const int64_t r0 = q * kPackPanels * kMr, mc = std::min(kPackPanels * kMr, next.rows - r0);
          pack_a(a, ta, lda, alpha, next.i0 + r0, mc, next.k0, next.kc, pa_next + (r0 / kMr) * next.kc * kMr);
        }
      }
    });
  }
}

}  // namespace

void sgemm_avx2(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
                int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  sgemm_pool(ta, m, n, k, alpha, a, lda, BSource{.f32 = b, .tb = tb, .ldb = ldb}, beta, c, ldc);
}

void sgemm_avx2_half(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
                     int64_t lda, const uint16_t* b, bool bf16, int64_t ldb, float beta, float* c,
                     int64_t ldc) {
  sgemm_pool(ta, m, n, k, alpha, a, lda, BSource{.half = b, .bf16 = bf16, .tb = tb, .ldb = ldb}, beta, c,
             ldc);
}

}  // namespace qiro::tensor::detail
