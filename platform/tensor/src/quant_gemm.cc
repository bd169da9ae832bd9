// Products of quantised weights with many rows of activations (a prompt).
//
// The one-row kernels of quant_dot.cc read each weight block once per
// activation row; with hundreds of rows the weights are better unpacked
// once into panels of 16 rows whose bytes sit 4 values of each row side by
// side: one vector then holds 4 consecutive values of 16 weight rows, and
// a multiply-add of unsigned by signed bytes (vpdpbusd, or maddubs and madd
// on AVX2) against 4 activation bytes broadcast adds 16 rows' partial sums
// at once, with no horizontal sums. Q8_0 on AVX2 takes 16-bit panels
// instead (tile_avx2_q8). A tile of rows × two panels keeps its
// sums in registers over a whole block of values.
//
// The weights become unsigned: the stored value plus the type's offset
// (8 for Q4_0, 16 for Q5_0, 128 for Q8_0, 32 for Q6_K; Q4_K is unsigned
// already), and each group of values starts its integer sum at −offset·Σx
// of the activations, so the integer sum is that of the signed values,
// exactly. Each output is then one chain in floats:
//   for each activation block b:  t = 0
//     for each group g of b:      t = fma(float(s_g), scale_g, t)
//                                 (Q4_K: t = fma(−dmin·m_g, Σx_g, t))
//     acc = fma(t, dx_b, acc)
// which the scalar reference and both vector kernels follow in the same
// order, so they agree bit for bit.
// GCC 12 takes the undefined lanes of its own AVX-512 intrinsics for
// uninitialised variables (fixed in GCC 13).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>
#include <vector>

#include "internal.h"
#include "qiro/tensor/device.h"
#include "qiro/tensor/half.h"
#include "qiro/tensor/parallel.h"
#include "qiro/tensor/quant.h"
#include "quant_internal.h"

namespace qiro::tensor::detail {
namespace {

constexpr int64_t kPanel = 16;   // weight rows per panel
constexpr int64_t kTileRows = 64;  // activation rows per tile of work
constexpr int kQ8Rows = 6;         // activation rows per tile of the AVX2 Q8_0 kernel

// How a weight type maps onto the panels.
struct Format {
  int group;      // values sharing one weight scale
  int act_block;  // values sharing one activation scale
  int offset;     // added to the stored value to make it unsigned
  bool mins;      // a per-group subtracted minimum (Q4_K)
};

Format format_of(DType t) {
  switch (t) {
    case DType::kQ4_0: return {32, 32, 8, false};
    case DType::kQ5_0: return {32, 32, 16, false};
    case DType::kQ8_0: return {32, 32, 128, false};
    case DType::kQ4_K: return {32, 256, 0, true};
    default: return {16, 256, 32, false};  // Q6_K
  }
}

// One weight row as unsigned values (u, K of them), a scale per group (sc)
// and, for Q4_K, the negated minimum per group of 32 (mn).
void unpack_row(DType t, const std::byte* row, int64_t K, uint8_t* u, float* sc, float* mn) {
  switch (t) {
    case DType::kQ4_0: {
      const auto* w = reinterpret_cast<const BlockQ4_0*>(row);
      for (int64_t b = 0; b < K / kQK; ++b) {
        for (int j = 0; j < 16; ++j) {
          u[b * 32 + j] = w[b].qs[j] & 0xf;
          u[b * 32 + j + 16] = w[b].qs[j] >> 4;
        }
        sc[b] = f16_to_f32(w[b].d);
      }
      break;
    }
    case DType::kQ5_0: {
      const auto* w = reinterpret_cast<const BlockQ5_0*>(row);
      for (int64_t b = 0; b < K / kQK; ++b) {
        uint32_t qh;
        std::memcpy(&qh, w[b].qh, 4);
        for (int j = 0; j < 16; ++j) {
          u[b * 32 + j] = uint8_t((w[b].qs[j] & 0xf) | ((qh >> j) & 1) << 4);
          u[b * 32 + j + 16] = uint8_t((w[b].qs[j] >> 4) | ((qh >> (j + 16)) & 1) << 4);
        }
        sc[b] = f16_to_f32(w[b].d);
      }
      break;
    }
    case DType::kQ8_0: {
      const auto* w = reinterpret_cast<const BlockQ8_0*>(row);
      for (int64_t b = 0; b < K / kQK; ++b) {
        for (int j = 0; j < 32; ++j) u[b * 32 + j] = uint8_t(w[b].qs[j] + 128);
        sc[b] = f16_to_f32(w[b].d);
      }
      break;
    }
    case DType::kQ4_K: {
      const auto* w = reinterpret_cast<const BlockQ4_K*>(row);
      for (int64_t b = 0; b < K / kQKK; ++b) {
        const float d = f16_to_f32(w[b].d), dmin = f16_to_f32(w[b].dmin);
        for (int c = 0; c < 4; ++c) {
          for (int l = 0; l < 32; ++l) {
            u[b * 256 + c * 64 + l] = w[b].qs[c * 32 + l] & 0xf;
            u[b * 256 + c * 64 + 32 + l] = w[b].qs[c * 32 + l] >> 4;
          }
        }
        for (int j = 0; j < 8; ++j) {
          uint8_t s, m;
          scale_min_k4(j, w[b].scales, &s, &m);
          sc[b * 8 + j] = d * float(s);
          mn[b * 8 + j] = -(dmin * float(m));
        }
      }
      break;
    }
    default: {  // Q6_K
      const auto* w = reinterpret_cast<const BlockQ6_K*>(row);
      for (int64_t b = 0; b < K / kQKK; ++b) {
        uint8_t* o = u + b * 256;
        for (int h = 0; h < 2; ++h) {
          const uint8_t* ql = w[b].ql + 64 * h;
          const uint8_t* qh = w[b].qh + 32 * h;
          for (int l = 0; l < 32; ++l) {
            o[128 * h + l] = uint8_t((ql[l] & 0xf) | ((qh[l] >> 0) & 3) << 4);
            o[128 * h + 32 + l] = uint8_t((ql[l + 32] & 0xf) | ((qh[l] >> 2) & 3) << 4);
            o[128 * h + 64 + l] = uint8_t((ql[l] >> 4) | ((qh[l] >> 4) & 3) << 4);
            o[128 * h + 96 + l] = uint8_t((ql[l + 32] >> 4) | ((qh[l] >> 6) & 3) << 4);
          }
        }
        const float d = f16_to_f32(w[b].d);
        for (int i = 0; i < 16; ++i) sc[b * 16 + i] = d * float(w[b].scales[i]);
      }
      break;
    }
  }
}

// Where the parts of a panel lie: K·16 bytes of values, then the scales
// (16 floats per group), then for Q4_K the minima (16 floats per 32).
struct PanelLayout {
  int64_t k, scales_at, mins_at, bytes;
};

PanelLayout panel_layout(const Format& f, int64_t K, bool wide) {
  PanelLayout l;
  l.k = K;
  l.scales_at = K * kPanel * (wide ? 2 : 1);
  l.mins_at = l.scales_at + K / f.group * kPanel * 4;
  l.bytes = l.mins_at + (f.mins ? K / 32 * kPanel * 4 : 0);
  return l;
}

// Bytes b of 16 rows (each `stride` apart, K of them) into the panel's
// order: byte k of row c at (k/4)·64 + c·4 + k%4, i.e. a transpose of the
// rows' 4-byte groups. Eight rows of eight groups at a time in registers.
void interleave_avx2(const uint8_t* u, int64_t stride, int64_t K, uint8_t* dst) {
  for (int64_t k = 0; k < K; k += 32) {
    for (int half = 0; half < 2; ++half) {
      __m256i r[8];
      for (int c = 0; c < 8; ++c) {
        r[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + (half * 8 + c) * stride + k));
      }
      __m256i t[8], s[8];
      for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
      }
      for (int i = 0; i < 2; ++i) {
        s[4 * i] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
        s[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
        s[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
        s[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
      }
      // s[j] (rows 0..3) and s[4 + j] (rows 4..7) hold groups j and j+4.
      for (int j = 0; j < 4; ++j) {
        uint8_t* o = dst + (k / 4 + j) * 64 + half * 32;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute2x128_si256(s[j], s[4 + j], 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 4 * 64), _mm256_permute2x128_si256(s[j], s[4 + j], 0x31));
      }
    }
  }
}

void interleave_scalar(const uint8_t* u, int64_t stride, int64_t K, uint8_t* dst) {
  for (int64_t c = 0; c < kPanel; ++c) {
    for (int64_t k = 0; k < K; ++k) dst[(k / 4) * 64 + c * 4 + k % 4] = u[c * stride + k];
  }
}

// Rows 16p … 16p+15 of w (those below N; the rest as zeros) into panel p.
// The vector kernels get a vector transpose; the values are the same.
void pack_panel(DType t, const Format& f, const PanelLayout& l, const std::byte* w, int64_t row_bytes,
                int64_t N, int64_t p, uint8_t* dst, bool vector) {
  const int64_t K = l.k, ng = K / f.group, nm = K / 32;
  thread_local std::vector<uint8_t> u;
  thread_local std::vector<float> sc, mn;
  u.resize(size_t(kPanel * K));
  sc.resize(size_t(kPanel * ng));
  mn.resize(size_t(kPanel * nm));
  for (int64_t c = 0; c < kPanel; ++c) {
    const int64_t n = p * kPanel + c;
    uint8_t* uc = u.data() + c * K;
    float* scc = sc.data() + c * ng;
    float* mnc = mn.data() + c * nm;
    if (n < N) {
      unpack_row(t, w + n * row_bytes, K, uc, scc, mnc);
    } else {
      std::fill(uc, uc + K, uint8_t(0));
      std::fill(scc, scc + ng, 0.0f);
      std::fill(mnc, mnc + nm, 0.0f);
    }
  }
  if (vector) interleave_avx2(u.data(), K, K, dst);
  else interleave_scalar(u.data(), K, K, dst);
  auto* scales = reinterpret_cast<float*>(dst + l.scales_at);
  for (int64_t g = 0; g < ng; ++g) {
    for (int64_t c = 0; c < kPanel; ++c) scales[g * kPanel + c] = sc[size_t(c * ng + g)];
  }
  if (f.mins) {
    auto* mins = reinterpret_cast<float*>(dst + l.mins_at);
    for (int64_t j = 0; j < nm; ++j) {
      for (int64_t c = 0; c < kPanel; ++c) mins[j * kPanel + c] = mn[size_t(c * nm + j)];
    }
  }
}

// Q8_0 for the AVX2 kernel: rows 16p … 16p+15 of w as 16-bit values, the
// pair (k, k+1) of row c at 32-bit word (k/2)·16 + c, then the scales as
// pack_panel lays them out.
void pack_panel_q8_wide(const PanelLayout& l, const std::byte* w, int64_t row_bytes, int64_t N, int64_t p,
                        uint8_t* dst) {
  const int64_t K = l.k, nb = K / kQK;
  auto* pairs = reinterpret_cast<uint32_t*>(dst);
  auto* scales = reinterpret_cast<float*>(dst + l.scales_at);
  for (int64_t c = 0; c < kPanel; ++c) {
    const int64_t n = p * kPanel + c;
    if (n >= N) {
      for (int64_t k2 = 0; k2 < K / 2; ++k2) pairs[k2 * kPanel + c] = 0;
      for (int64_t b = 0; b < nb; ++b) scales[b * kPanel + c] = 0.0f;
      continue;
    }
    const auto* blocks = reinterpret_cast<const BlockQ8_0*>(w + n * row_bytes);
    for (int64_t b = 0; b < nb; ++b) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[b].qs));
      alignas(32) uint32_t words[16];
      _mm256_store_si256(reinterpret_cast<__m256i*>(words), _mm256_cvtepi8_epi16(_mm256_castsi256_si128(v)));
      _mm256_store_si256(reinterpret_cast<__m256i*>(words + 8), _mm256_cvtepi8_epi16(_mm256_extracti128_si256(v, 1)));
      uint32_t* o = pairs + b * 16 * kPanel + c;
      for (int j = 0; j < 16; ++j) o[j * kPanel] = words[j];
      scales[b * kPanel + c] = f16_to_f32(blocks[b].d);
    }
  }
}

// The activation rows, quantised once for the whole product.
struct Batch {
  std::vector<int8_t> q;       // M×K values
  std::vector<float> d;        // M × K/act_block scales
  std::vector<int32_t> corr;   // M × K/group: −offset·Σq of each group
  std::vector<float> sum32;    // Q4_K: M × K/32, Σq of each 32
  std::vector<int16_t> q16;    // Q8_0 on AVX2: q as 16-bit values
};

void prepare_batch(const Format& f, const float* x, int64_t M, int64_t K, bool wide, Batch& a) {
  const int64_t nd = K / f.act_block, ng = K / f.group, ns = K / 32;
  a.q.resize(size_t(M * K));
  a.q16.resize(wide ? size_t(M * K) : 0);
  a.d.resize(size_t(M * nd));
  a.corr.resize(size_t(M * ng));
  a.sum32.resize(f.mins ? size_t(M * ns) : 0);
  parallel_for(M, 8, [&](int64_t m0, int64_t m1) {
    for (int64_t m = m0; m < m1; ++m) {
      int8_t* q = a.q.data() + m * K;
      for (int64_t b = 0; b < nd; ++b) {
        a.d[size_t(m * nd + b)] = quantize_activation_block(x + m * K + b * f.act_block, f.act_block, q + b * f.act_block);
      }
      if (wide) {  // signed weights: no offsets to correct
        std::copy(q, q + K, a.q16.data() + m * K);
        continue;
      }
      for (int64_t g = 0; g < ng; ++g) {
        int32_t s = 0;
        for (int64_t j = 0; j < f.group; ++j) s += q[g * f.group + j];
        a.corr[size_t(m * ng + g)] = -f.offset * s;
      }
      if (f.mins) {
        for (int64_t j = 0; j < ns; ++j) {
          int32_t s = 0;
          for (int64_t i = 0; i < 32; ++i) s += q[j * 32 + i];
          a.sum32[size_t(m * ns + j)] = float(s);
        }
      }
    }
  });
}

// What a tile kernel reads and writes: rows m0 … m0+RM−1 of the batch
// against panels p, p+1, … (panel_bytes apart), into y (columns from the
// first panel's first row; `cols` of them are real).
struct Tile {
  const int8_t* q;
  const float* d;
  const int32_t* corr;
  const float* sum32;
  int64_t k, nd, ng, ns;  // per-row strides of the four
  const uint8_t* panel;
  int64_t panel_bytes, scales_at, mins_at;
  float* y;
  int64_t ldy, cols;
};

// ---- scalar reference ---------------------------------------------------------------

template <int G, int AB, bool MINS>
void tile_scalar(const Tile& t, int rows, int panels) {
  for (int r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < std::min<int64_t>(t.cols, int64_t(panels) * kPanel); ++c) {
      const uint8_t* panel = t.panel + (c / kPanel) * t.panel_bytes;
      const int64_t col = c % kPanel;
      const auto* scales = reinterpret_cast<const float*>(panel + t.scales_at);
      const auto* mins = reinterpret_cast<const float*>(panel + t.mins_at);
      const int8_t* x = t.q + r * t.k;
      float acc = 0;
      for (int64_t b = 0; b < t.k / AB; ++b) {
        float part = 0;
        for (int g = 0; g < AB / G; ++g) {
          const int64_t gi = b * (AB / G) + g;
          int32_t s = t.corr[r * t.ng + gi];
          for (int64_t k = gi * G; k < (gi + 1) * G; ++k) s += int32_t(panel[(k / 4) * 64 + col * 4 + k % 4]) * x[k];
          part = std::fma(float(s), scales[gi * kPanel + col], part);
          if constexpr (MINS) part = std::fma(mins[gi * kPanel + col], t.sum32[r * t.ns + gi], part);
        }
        acc = std::fma(part, t.d[r * t.nd + b], acc);
      }
      t.y[r * t.ldy + c] = acc;
    }
  }
}

// ---- AVX-512 VNNI ------------------------------------------------------------------
// RM rows × NP panels, each a vector of 16 columns.

#define QIRO_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))

template <int RM, int NP, int G, int AB, bool MINS>
QIRO_VNNI void tile_vnni(const Tile& t) {
  __m512 acc[RM][NP];
  for (int r = 0; r < RM; ++r) {
    for (int p = 0; p < NP; ++p) acc[r][p] = _mm512_setzero_ps();
  }
  const int64_t blocks = t.k / AB;
  for (int64_t b = 0; b < blocks; ++b) {
    __m512 part[RM][NP];
    for (int r = 0; r < RM; ++r) {
      for (int p = 0; p < NP; ++p) part[r][p] = _mm512_setzero_ps();
    }
    for (int g = 0; g < AB / G; ++g) {
      const int64_t gi = b * (AB / G) + g;
      __m512i s[RM][NP];
      for (int r = 0; r < RM; ++r) {
        const __m512i c = _mm512_set1_epi32(t.corr[r * t.ng + gi]);
        for (int p = 0; p < NP; ++p) s[r][p] = c;
      }
      const uint8_t* wq = t.panel + gi * G * kPanel;
      const int8_t* xq = t.q + gi * G;
      for (int st = 0; st < G / 4; ++st) {
        __m512i w[NP];
        for (int p = 0; p < NP; ++p) w[p] = _mm512_loadu_si512(wq + p * t.panel_bytes + st * 64);
        for (int r = 0; r < RM; ++r) {
          int32_t four;
          std::memcpy(&four, xq + r * t.k + st * 4, 4);
          const __m512i xb = _mm512_set1_epi32(four);
          for (int p = 0; p < NP; ++p) s[r][p] = _mm512_dpbusd_epi32(s[r][p], w[p], xb);
        }
      }
      __m512 sc[NP];
      for (int p = 0; p < NP; ++p) {
        sc[p] = _mm512_loadu_ps(reinterpret_cast<const float*>(t.panel + p * t.panel_bytes + t.scales_at) + gi * kPanel);
      }
      for (int r = 0; r < RM; ++r) {
        for (int p = 0; p < NP; ++p) part[r][p] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(s[r][p]), sc[p], part[r][p]);
      }
      if constexpr (MINS) {
        __m512 mn[NP];
        for (int p = 0; p < NP; ++p) {
          mn[p] = _mm512_loadu_ps(reinterpret_cast<const float*>(t.panel + p * t.panel_bytes + t.mins_at) + gi * kPanel);
        }
        for (int r = 0; r < RM; ++r) {
          const __m512 xs = _mm512_set1_ps(t.sum32[r * t.ns + gi]);
          for (int p = 0; p < NP; ++p) part[r][p] = _mm512_fmadd_ps(mn[p], xs, part[r][p]);
        }
      }
    }
    for (int r = 0; r < RM; ++r) {
      const __m512 dx = _mm512_set1_ps(t.d[r * t.nd + b]);
      for (int p = 0; p < NP; ++p) acc[r][p] = _mm512_fmadd_ps(part[r][p], dx, acc[r][p]);
    }
  }
  for (int r = 0; r < RM; ++r) {
    for (int p = 0; p < NP; ++p) {
      const int64_t left = t.cols - p * kPanel;
      if (left <= 0) break;
      const __mmask16 mask = left >= kPanel ? __mmask16(0xffff) : __mmask16((1u << left) - 1);
      _mm512_mask_storeu_ps(t.y + r * t.ldy + p * kPanel, mask, acc[r][p]);
    }
  }
}

// ---- AVX2 ------------------------------------------------------------------------
// RM rows × one panel as two vectors of 8 columns. maddubs adds pairs of
// products in 16 bits, which the unsigned values of these types (up to 63)
// keep below 32767. Q8_0 (up to 255) has a kernel of its own below.

template <int RM, int G, int AB, bool MINS>
void tile_avx2(const Tile& t) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 acc[RM][2];
  for (int r = 0; r < RM; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
  const int64_t blocks = t.k / AB;
  for (int64_t b = 0; b < blocks; ++b) {
    __m256 part[RM][2];
    for (int r = 0; r < RM; ++r) part[r][0] = part[r][1] = _mm256_setzero_ps();
    for (int g = 0; g < AB / G; ++g) {
      const int64_t gi = b * (AB / G) + g;
      __m256i s[RM][2];
      for (int r = 0; r < RM; ++r) {
        const __m256i c = _mm256_set1_epi32(t.corr[r * t.ng + gi]);
        s[r][0] = s[r][1] = c;
      }
      const uint8_t* wq = t.panel + gi * G * kPanel;
      const int8_t* xq = t.q + gi * G;
      for (int st = 0; st < G / 4; ++st) {
        __m256i w[2];
        for (int h = 0; h < 2; ++h) w[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wq + st * 64 + h * 32));
        for (int r = 0; r < RM; ++r) {
          int32_t four;
          std::memcpy(&four, xq + r * t.k + st * 4, 4);
          const __m256i xb = _mm256_set1_epi32(four);
          for (int h = 0; h < 2; ++h) {
            const __m256i p = _mm256_maddubs_epi16(w[h], xb);
            s[r][h] = _mm256_add_epi32(s[r][h], _mm256_madd_epi16(p, ones));
          }
        }
      }
      const auto* scales = reinterpret_cast<const float*>(t.panel + t.scales_at) + gi * kPanel;
      const __m256 sc[2] = {_mm256_loadu_ps(scales), _mm256_loadu_ps(scales + 8)};
      for (int r = 0; r < RM; ++r) {
        for (int h = 0; h < 2; ++h) part[r][h] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(s[r][h]), sc[h], part[r][h]);
      }
      if constexpr (MINS) {
        const auto* mins = reinterpret_cast<const float*>(t.panel + t.mins_at) + gi * kPanel;
        const __m256 mn[2] = {_mm256_loadu_ps(mins), _mm256_loadu_ps(mins + 8)};
        for (int r = 0; r < RM; ++r) {
          const __m256 xs = _mm256_set1_ps(t.sum32[r * t.ns + gi]);
          for (int h = 0; h < 2; ++h) part[r][h] = _mm256_fmadd_ps(mn[h], xs, part[r][h]);
        }
      }
    }
    for (int r = 0; r < RM; ++r) {
      const __m256 dx = _mm256_set1_ps(t.d[r * t.nd + b]);
      for (int h = 0; h < 2; ++h) acc[r][h] = _mm256_fmadd_ps(part[r][h], dx, acc[r][h]);
    }
  }
  for (int r = 0; r < RM; ++r) {
    float out[kPanel];
    _mm256_storeu_ps(out, acc[r][0]);
    _mm256_storeu_ps(out + 8, acc[r][1]);
    std::memcpy(t.y + r * t.ldy, out, size_t(std::min<int64_t>(t.cols, kPanel)) * sizeof(float));
  }
}

// ---- AVX2, Q8_0 ------------------------------------------------------------------
// Q8_0's weights are signed already: as 16-bit values beside 16-bit
// activations, one madd multiplies a pair of values of 8 rows and adds the
// two products into 32 bits, exactly (|w·x| ≤ 128·127), so a pair of
// values costs one multiply and one add per 8 columns, with no sign trick
// and no widening of 16-bit sums. RM rows × one panel; each block's sums
// stay in registers while the row sums wait in `acc`, whose RM × 16 floats
// a block updates once.

// One block (32 values) of 6 rows × 16 columns: the exact sums of rows
// r = 0..5, columns 0..7 and 8..15, into sums[2r] and sums[2r+1]. The
// twelve sums, the two weight vectors of a pair of values and the
// broadcast pair fill the sixteen registers (the second product of each
// row lands in the broadcast's own), which the compiler would not keep
// across the steps: the whole block is one piece of assembly. Six rows
// read each weight vector once per 192 products instead of 128, so the
// loads do not crowd the multiply-adds. w: the block's 16 pairs of
// 64 bytes; x: the first row's 32 values, rows row_bytes apart.
#define QIRO_Q8_ROW(at, lo, hi)               \
  "vpbroadcastd " at ", %%ymm14\n\t"          \
  "vpmaddwd %%ymm12, %%ymm14, %%ymm15\n\t"    \
  "vpaddd %%ymm15, %%ymm" lo ", %%ymm" lo "\n\t" \
  "vpmaddwd %%ymm13, %%ymm14, %%ymm14\n\t"    \
  "vpaddd %%ymm14, %%ymm" hi ", %%ymm" hi "\n\t"
#define QIRO_Q8_STEP(wo, xo)                                          \
  "vmovdqu " wo "(%[w]), %%ymm12\n\t"                                 \
  "vmovdqu " wo "+32(%[w]), %%ymm13\n\t"                              \
  QIRO_Q8_ROW(xo "(%[x])", "0", "1") QIRO_Q8_ROW(xo "(%[x],%[ld],1)", "2", "3") \
  QIRO_Q8_ROW(xo "(%[x],%[ld],2)", "4", "5") QIRO_Q8_ROW(xo "(%[x3])", "6", "7") \
  QIRO_Q8_ROW(xo "(%[x3],%[ld],1)", "8", "9") QIRO_Q8_ROW(xo "(%[x3],%[ld],2)", "10", "11")

inline void block6_avx2_q8(const uint8_t* w, const int16_t* x, int64_t row_bytes, __m256i (&sums)[12]) {
  const char* x3 = reinterpret_cast<const char*>(x) + 3 * row_bytes;
  int64_t n = kQK / 4;
  asm volatile(
      "vpxor %%xmm0, %%xmm0, %%xmm0\n\t"
      "vpxor %%xmm1, %%xmm1, %%xmm1\n\t"
      "vpxor %%xmm2, %%xmm2, %%xmm2\n\t"
      "vpxor %%xmm3, %%xmm3, %%xmm3\n\t"
      "vpxor %%xmm4, %%xmm4, %%xmm4\n\t"
      "vpxor %%xmm5, %%xmm5, %%xmm5\n\t"
      "vpxor %%xmm6, %%xmm6, %%xmm6\n\t"
      "vpxor %%xmm7, %%xmm7, %%xmm7\n\t"
      "vpxor %%xmm8, %%xmm8, %%xmm8\n\t"
      "vpxor %%xmm9, %%xmm9, %%xmm9\n\t"
      "vpxor %%xmm10, %%xmm10, %%xmm10\n\t"
      "vpxor %%xmm11, %%xmm11, %%xmm11\n\t"
      "1:\n\t"
      QIRO_Q8_STEP("0", "0")
      QIRO_Q8_STEP("64", "4")
      "add $128, %[w]\n\t"
      "add $8, %[x]\n\t"
      "add $8, %[x3]\n\t"
      "dec %[n]\n\t"
      "jnz 1b\n\t"
      "vmovdqu %%ymm0, (%[out])\n\t"
      "vmovdqu %%ymm1, 32(%[out])\n\t"
      "vmovdqu %%ymm2, 64(%[out])\n\t"
      "vmovdqu %%ymm3, 96(%[out])\n\t"
      "vmovdqu %%ymm4, 128(%[out])\n\t"
      "vmovdqu %%ymm5, 160(%[out])\n\t"
      "vmovdqu %%ymm6, 192(%[out])\n\t"
      "vmovdqu %%ymm7, 224(%[out])\n\t"
      "vmovdqu %%ymm8, 256(%[out])\n\t"
      "vmovdqu %%ymm9, 288(%[out])\n\t"
      "vmovdqu %%ymm10, 320(%[out])\n\t"
      "vmovdqu %%ymm11, 352(%[out])\n\t"
      : [w] "+r"(w), [x] "+r"(x), [x3] "+r"(x3), [n] "+r"(n)
      : [ld] "r"(row_bytes), [out] "r"(sums)
      : "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
        "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}
#undef QIRO_Q8_STEP
#undef QIRO_Q8_ROW

template <int RM>
void tile_avx2_q8(const Tile& t, const int16_t* x) {
  alignas(32) float acc[RM][kPanel] = {};
  const int64_t blocks = t.k / kQK;
  const auto* scales = reinterpret_cast<const float*>(t.panel + t.scales_at);
  for (int64_t b = 0; b < blocks; ++b) {
    __m256i s[RM][2];
    for (int r = 0; r < RM; ++r) s[r][0] = s[r][1] = _mm256_setzero_si256();
    const uint8_t* wq = t.panel + b * (kQK * kPanel * 2);
    const int16_t* xq = x + b * kQK;
    if constexpr (RM == 6) {
      __m256i s12[12];
      block6_avx2_q8(wq, xq, t.k * 2, s12);
      for (int r = 0; r < 6; ++r) {
        s[r][0] = s12[2 * r];
        s[r][1] = s12[2 * r + 1];
      }
    } else {
      for (int st = 0; st < kQK / 2; ++st) {
        const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wq + st * 64));
        const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wq + st * 64 + 32));
        for (int r = 0; r < RM; ++r) {
          int32_t two;
          std::memcpy(&two, xq + r * t.k + st * 2, 4);
          const __m256i xb = _mm256_set1_epi32(two);
          s[r][0] = _mm256_add_epi32(s[r][0], _mm256_madd_epi16(xb, w0));
          s[r][1] = _mm256_add_epi32(s[r][1], _mm256_madd_epi16(xb, w1));
        }
      }
    }
    const __m256 sc[2] = {_mm256_loadu_ps(scales + b * kPanel), _mm256_loadu_ps(scales + b * kPanel + 8)};
    for (int r = 0; r < RM; ++r) {
      const __m256 dx = _mm256_set1_ps(t.d[r * t.nd + b]);
      for (int h = 0; h < 2; ++h) {
        const __m256 part = _mm256_fmadd_ps(_mm256_cvtepi32_ps(s[r][h]), sc[h], _mm256_setzero_ps());
        _mm256_store_ps(acc[r] + 8 * h, _mm256_fmadd_ps(part, dx, _mm256_load_ps(acc[r] + 8 * h)));
      }
    }
  }
  for (int r = 0; r < RM; ++r) {
    std::memcpy(t.y + r * t.ldy, acc[r], size_t(std::min<int64_t>(t.cols, kPanel)) * sizeof(float));
  }
}

// Rows outside panels: a tile's rows are read from memory once and stay in
// cache for the chunk's second panel.
void run_avx2_q8(const Tile& t, const int16_t* x, int rows, int panels) {
  for (int r = 0; r < rows;) {
    const int n = std::min(rows - r, kQ8Rows);
    for (int p = 0; p < panels; ++p) {
      Tile part = t;
      part.panel = t.panel + p * t.panel_bytes;
      part.y = t.y + r * t.ldy + p * kPanel;
      part.cols = t.cols - p * kPanel;
      part.d += r * t.nd;
      const int16_t* xr = x + r * t.k;
      switch (n) {
        case 1: tile_avx2_q8<1>(part, xr); break;
        case 2: tile_avx2_q8<2>(part, xr); break;
        case 3: tile_avx2_q8<3>(part, xr); break;
        case 4: tile_avx2_q8<4>(part, xr); break;
        case 5: tile_avx2_q8<5>(part, xr); break;
        default: tile_avx2_q8<kQ8Rows>(part, xr); break;
      }
    }
    r += n;
  }
}

// ---- dispatch ----------------------------------------------------------------------

template <int G, int AB, bool MINS>
void run_vnni(const Tile& t, int rows, int panels) {
  // One or two panels, up to four rows: the compiler keeps all 2·4·3
  // vectors of sums in registers.
  const auto pick = [&]<int NP>() {
    switch (rows) {
      case 1: tile_vnni<1, NP, G, AB, MINS>(t); break;
      case 2: tile_vnni<2, NP, G, AB, MINS>(t); break;
      case 3: tile_vnni<3, NP, G, AB, MINS>(t); break;
      default: tile_vnni<4, NP, G, AB, MINS>(t); break;
    }
  };
  if (panels == 2) pick.template operator()<2>();
  else pick.template operator()<1>();
}

template <int G, int AB, bool MINS>
void run_avx2(Tile t, int rows, int panels) {
  for (int p = 0; p < panels; ++p) {
    Tile one = t;
    one.panel = t.panel + p * t.panel_bytes;
    one.y = t.y + p * kPanel;
    one.cols = t.cols - p * kPanel;
    for (int r = 0; r < rows; r += 2) {
      Tile part = one;
      part.q += r * t.k;
      part.d += r * t.nd;
      part.corr += r * t.ng;
      if (part.sum32) part.sum32 += r * t.ns;
      part.y += r * t.ldy;
      if (rows - r >= 2) tile_avx2<2, G, AB, MINS>(part);
      else tile_avx2<1, G, AB, MINS>(part);
    }
  }
}

template <int G, int AB, bool MINS>
void run_tile(QuantKernel kernel, const Tile& t, int rows, int panels) {
  switch (kernel) {
    case QuantKernel::kAvx512: run_vnni<G, AB, MINS>(t, rows, panels); break;
    case QuantKernel::kAvx2: run_avx2<G, AB, MINS>(t, rows, panels); break;
    default: tile_scalar<G, AB, MINS>(t, rows, panels); break;
  }
}

}  // namespace

bool has_gemm_kernel(DType t) { return has_integer_kernel(t); }

void quantized_gemm(const float* x, int64_t M, int64_t K, DType t, const std::byte* w, int64_t N,
                    float* y, int64_t ldy, QuantKernel kernel) {
  const QuantProduct one{t, w, N, y, ldy, nullptr};
  quantized_gemm_many(x, M, K, std::span(&one, 1), kernel);
}

void quantized_gemm_many(const float* x, int64_t M, int64_t K, std::span<const QuantProduct> products,
                         QuantKernel kernel) {
  if (M <= 0) return;
  // The activations once per weight type, kept by the calling thread
  // between calls: a prompt runs hundreds of products with the same few
  // shapes.
  constexpr DType kGemmTypes[] = {DType::kQ4_0, DType::kQ5_0, DType::kQ8_0, DType::kQ4_K, DType::kQ6_K};
  thread_local Batch batches[std::size(kGemmTypes)];
  auto slot = [&](DType t) { return size_t(std::find(std::begin(kGemmTypes), std::end(kGemmTypes), t) - kGemmTypes); };
  bool prepared[std::size(kGemmTypes)] = {};
  // Q8_0 on AVX2 takes 16-bit panels and activations (tile_avx2_q8).
  const auto wide = [&](DType t) { return kernel == QuantKernel::kAvx2 && t == DType::kQ8_0; };
  for (const QuantProduct& p : products) {
    const size_t i = slot(p.t);
    if (!prepared[i]) prepare_batch(format_of(p.t), x, M, K, wide(p.t), batches[i]);
    prepared[i] = true;
  }
  // Work comes in chunks of two panels (32 weight rows) by a block of
  // activation rows: a chunk unpacks its panels into memory of its own
  // thread, where they stay in cache while every row of its block passes
  // over them, so the weights are read from memory once per block of rows.
  // Rows are cut into blocks only as far as needed for about 64 chunks, so
  // that eight threads stay busy on narrow products; the bounds depend on
  // the shapes alone.
  int64_t col_tiles = 0;
  for (const QuantProduct& p : products) col_tiles += (p.n + 2 * kPanel - 1) / (2 * kPanel);
  if (col_tiles == 0) return;
  const int64_t row_blocks = std::clamp<int64_t>((64 + col_tiles - 1) / col_tiles, 1, std::max<int64_t>(1, M / 32));
  // Blocks of whole tiles: a multiple of 4 rows (the other kernels) and of 6
  // (the Q8_0 AVX2 kernel).
  const int64_t block_rows = ((M + row_blocks - 1) / row_blocks + 11) / 12 * 12;
  struct Chunk {
    size_t product;
    int64_t panel, m0;
  };
  std::vector<Chunk> chunks;
  chunks.reserve(size_t(col_tiles * row_blocks));
  for (size_t j = 0; j < products.size(); ++j) {
    const int64_t panels = (products[j].n + kPanel - 1) / kPanel;
    for (int64_t p = 0; p < panels; p += 2) {
      for (int64_t m0 = 0; m0 < M; m0 += block_rows) chunks.push_back(Chunk{j, p, m0});
    }
  }
  const bool vector = kernel != QuantKernel::kScalar;
  const Batch* batch = batches;  // the caller's, not each worker's own
  parallel_for(int64_t(chunks.size()), 1, [&](int64_t c0, int64_t c1) {
    thread_local std::vector<uint8_t> packed;
    for (int64_t c = c0; c < c1; ++c) {
      const Chunk& ch = chunks[size_t(c)];
      const QuantProduct& pr = products[ch.product];
      const Format f = format_of(pr.t);
      const bool wd = wide(pr.t);
      const PanelLayout l = panel_layout(f, K, wd);
      const Batch& ab = batch[slot(pr.t)];
      const int64_t row_bytes = storage_bytes(pr.t, K), panels = (pr.n + kPanel - 1) / kPanel;
      const int np = int(std::min<int64_t>(2, panels - ch.panel));
      packed.resize(size_t(2 * l.bytes));
      for (int i = 0; i < np; ++i) {
        if (wd) pack_panel_q8_wide(l, pr.w, row_bytes, pr.n, ch.panel + i, packed.data() + i * l.bytes);
        else pack_panel(pr.t, f, l, pr.w, row_bytes, pr.n, ch.panel + i, packed.data() + i * l.bytes, vector);
      }
      const int64_t m1 = std::min(M, ch.m0 + block_rows), n0 = ch.panel * kPanel;
      const int64_t cols = std::min<int64_t>(pr.n - n0, np * kPanel);
      // The Q8_0 AVX2 kernel takes the whole block of rows in tiles of its own.
      const int64_t step = wd ? m1 - ch.m0 : 4;
      for (int64_t m = ch.m0; m < m1; m += step) {
        const int rows = int(std::min<int64_t>(step, m1 - m));
        Tile tl;
        tl.k = K;
        tl.nd = K / f.act_block;
        tl.ng = K / f.group;
        tl.ns = K / 32;
        tl.q = ab.q.data() + m * K;
        tl.d = ab.d.data() + m * tl.nd;
        tl.corr = ab.corr.data() + m * tl.ng;
        tl.sum32 = f.mins ? ab.sum32.data() + m * tl.ns : nullptr;
        tl.panel = packed.data();
        tl.panel_bytes = l.bytes;
        tl.scales_at = l.scales_at;
        tl.mins_at = l.mins_at;
        tl.y = pr.y + m * pr.ldy + n0;
        tl.ldy = pr.ldy;
        tl.cols = cols;
        if (wd) run_avx2_q8(tl, ab.q16.data() + m * K, rows, np);
        else if (f.group == 16) run_tile<16, 256, false>(kernel, tl, rows, np);
        else if (f.mins) run_tile<32, 256, true>(kernel, tl, rows, np);
        else run_tile<32, 32, false>(kernel, tl, rows, np);
      }
      if (pr.bias) {
        for (int64_t m = ch.m0; m < m1; ++m) {
          for (int64_t n = n0; n < n0 + cols; ++n) pr.y[m * pr.ldy + n] += pr.bias[n];
        }
      }
    }
    // A rare huge product leaves no huge buffer behind.
    if (packed.capacity() > (size_t(16) << 20)) packed = {};
  });
  for (size_t i = 0; i < std::size(kGemmTypes); ++i) {
    if (batches[i].q.capacity() > (size_t(64) << 20)) batches[i] = Batch{};
  }
}

}  // namespace qiro::tensor::detail
