// 3×3 stride-1 convolution by Winograd's minimal filtering F(4×4, 3×3):
// each 4×4 block of output pixels comes from a 6×6 block of input through
// 36 products per channel pair instead of 144. The products of all tiles
// form 36 independent matrix products (one per position of the 6×6
// transformed block). The transforms write their results straight into the
// panel layouts a 16×6 register kernel reads, so nothing is packed twice.
//
// Work is cut by shape only (blocks of tiles, channels, the 36 products),
// so the result does not depend on the number of threads.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "gemm.h"
#include "internal.h"
#include "thread_buffer.h"

namespace qiro::tensor::detail {
namespace {

// Eight lanes of floats: the tiles (or weights) a transform works on at once.
struct Vec8 {
  __m256 v;
  static Vec8 load(const float* p) { return {_mm256_loadu_ps(p)}; }
  void store(float* p) const { _mm256_storeu_ps(p, v); }
  void store6(float* p) const {
    _mm_storeu_ps(p, _mm256_castps256_ps128(v));
    _mm_storel_pi(reinterpret_cast<__m64*>(p + 4), _mm256_extractf128_ps(v, 1));
  }
  friend Vec8 operator+(Vec8 a, Vec8 b) { return {_mm256_add_ps(a.v, b.v)}; }
  friend Vec8 operator-(Vec8 a, Vec8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
  friend Vec8 operator*(Vec8 a, float s) { return {_mm256_mul_ps(a.v, _mm256_set1_ps(s))}; }
};

// The same eight lanes one at a time: the scalar reference of the vector
// transforms, with the same operations in the same order.
struct Lanes8 {
  float v[8];
  static Lanes8 load(const float* p) {
    Lanes8 r;
    std::copy(p, p + 8, r.v);
    return r;
  }
  void store(float* p) const { std::copy(v, v + 8, p); }
  void store6(float* p) const { std::copy(v, v + 6, p); }
  friend Lanes8 operator+(Lanes8 a, const Lanes8& b) {
    for (int i = 0; i < 8; ++i) a.v[i] += b.v[i];
    return a;
  }
  friend Lanes8 operator-(Lanes8 a, const Lanes8& b) {
    for (int i = 0; i < 8; ++i) a.v[i] -= b.v[i];
    return a;
  }
  friend Lanes8 operator*(Lanes8 a, float s) {
    for (float& x : a.v) x *= s;
    return a;
  }
};

// In-register transpose of eight rows of eight floats.
inline void transpose8(__m256 r[8]) {
  __m256 t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 2; ++i) {
    u[4 * i + 0] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
    u[4 * i + 1] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
    u[4 * i + 2] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
    u[4 * i + 3] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
  }
}

// Input transform along one axis: r = Bᵀ·d for six values.
template <class V>
inline void input_1d(const V d[6], V r[6]) {
  V t1 = d[3] + d[4], t2 = d[1] + d[2];
  V t3 = d[4] - d[3], t4 = d[1] - d[2];
  V t5 = d[4] - d[2], t6 = d[3] - d[1];
  r[0] = d[0] * 4.0f - d[2] * 5.0f + d[4];
  r[1] = t1 - t2 * 4.0f;
  r[2] = t3 + t4 * 4.0f;
  r[3] = t5 + t6 * 2.0f;
  r[4] = t5 - t6 * 2.0f;
  r[5] = d[1] * 4.0f - d[3] * 5.0f + d[5];
}

// Output transform along one axis: y = Aᵀ·m, four values from six.
template <class V>
inline void output_1d(const V m[6], V y[4]) {
  V s12 = m[1] + m[2], d12 = m[1] - m[2];
  V s34 = m[3] + m[4], d34 = m[3] - m[4];
  y[0] = m[0] + s12 + s34;
  y[1] = d12 + d34 * 2.0f;
  y[2] = s12 + s34 * 4.0f;
  y[3] = d12 + d34 * 8.0f + m[5];
}

// Filter transform along one axis: u = G·g, six values from three.
template <class V>
inline void filter_1d(const V g[3], V u[6]) {
  V s02 = g[0] + g[2];
  u[0] = g[0] * 0.25f;
  u[1] = (s02 + g[1]) * (-1.0f / 6);
  u[2] = (s02 - g[1]) * (-1.0f / 6);
  V a = g[0] * (1.0f / 24) + g[2] * (1.0f / 6), b = g[1] * (1.0f / 12);
  u[3] = a + b;
  u[4] = a - b;
  u[5] = g[2];
}

// A 1-D transform f (n values → k values) applied along both axes of an
// n×n block of lane vectors: element (i, j) is read at src + (i·n + j)·stride
// and result (i, j) of the k×k block goes to put(i·k + j, value).
template <int n, int k, class V, class F, class Put>
inline void transform_2d(const float* src, int64_t stride, F f, Put put) {
  V rows[k][n];
  for (int j = 0; j < n; ++j) {
    V col[n], r[k];
    for (int i = 0; i < n; ++i) col[i] = V::load(src + (i * n + j) * stride);
    f(col, r);
    for (int i = 0; i < k; ++i) rows[i][j] = r[i];
  }
  for (int i = 0; i < k; ++i) {
    V r[k];
    f(rows[i], r);
    for (int j = 0; j < k; ++j) put(i * k + j, r[j]);
  }
}

// d: 36 rows of 8 lanes (row-major 6×6 block per lane) → the first six
// lanes of out[ξ] rows.
template <class V>
void input_tile(const float* d, float* out, int64_t out_stride) {
  transform_2d<6, 6, V>(
      d, 8, [](const V* a, V* r) { input_1d(a, r); },
      [&](int xi, V v) { v.store6(out + xi * out_stride); });
}

// m: 36 rows of 8 lanes at stride m_stride → y: 16 rows of 8 lanes.
template <class V>
void output_tile(const float* m, int64_t m_stride, float* y) {
  transform_2d<6, 4, V>(
      m, m_stride, [](const V* a, V* r) { output_1d(a, r); },
      [&](int i, V v) { v.store(y + i * 8); });
}

// g: 9 rows of 8 lanes (3×3 filters) → out[ξ] rows.
template <class V>
void filter_tile(const float* g, float* out, int64_t out_stride) {
  transform_2d<3, 6, V>(
      g, 8, [](const V* a, V* r) { filter_1d(a, r); },
      [&](int xi, V v) { v.store(out + xi * out_stride); });
}

constexpr int kXi = 36;
// Register block of the products: 16 output channels (two vectors) by six
// tiles; the filters are packed in panels of 16 channels, the inputs in
// panels of six tiles, both with the input channel outermost.
constexpr int64_t kMr = 16, kNr = 6;
// Transformed filters of one chunk of output channels, and the size beyond
// which they are written past the caches (the streamed form).
constexpr int64_t kFilterBytes = int64_t(64) << 20;
constexpr int64_t kCachedFilterBytes = int64_t(16) << 20;
// Input channels whose filters are transformed at a time for two panels of
// output channels: 36 × 64 × 32 floats (288 KiB), which stay in L2 while
// they are multiplied.
constexpr int64_t kCb = 64;
// Transformed input (and products) of one block of tiles.
constexpr int64_t kBlockBytes = int64_t(8) << 20;

// m[t][o] = Σ_c u[c][o]·v[c][t] for a 16×6 block: u is a panel of 16
// output channels, v a panel of six tiles, both K long; m has row stride ldm.
// With `more` the chains go on from the partial sums already in m (the
// previous block of input channels), the same bits as one longer chain.
void panel_product(const float* u, const float* v, int64_t K, float* m, int64_t ldm, bool more) {
  __m256 a00 = _mm256_setzero_ps(), a01 = a00, a10 = a00, a11 = a00, a20 = a00, a21 = a00;
  __m256 a30 = a00, a31 = a00, a40 = a00, a41 = a00, a50 = a00, a51 = a00;
  if (more) {
    a00 = _mm256_load_ps(m + 0 * ldm), a01 = _mm256_load_ps(m + 0 * ldm + 8);
    a10 = _mm256_load_ps(m + 1 * ldm), a11 = _mm256_load_ps(m + 1 * ldm + 8);
    a20 = _mm256_load_ps(m + 2 * ldm), a21 = _mm256_load_ps(m + 2 * ldm + 8);
    a30 = _mm256_load_ps(m + 3 * ldm), a31 = _mm256_load_ps(m + 3 * ldm + 8);
    a40 = _mm256_load_ps(m + 4 * ldm), a41 = _mm256_load_ps(m + 4 * ldm + 8);
    a50 = _mm256_load_ps(m + 5 * ldm), a51 = _mm256_load_ps(m + 5 * ldm + 8);
  }
  // Unrolled, so that the loop's own increments and branch leave the
  // multiply-adds the core's dispatch; the chains keep their order.
#pragma GCC unroll 8
  for (int64_t k = 0; k < K; ++k) {
    __m256 u0 = _mm256_load_ps(u + k * kMr), u1 = _mm256_load_ps(u + k * kMr + 8);
    const float* vk = v + k * kNr;
    __m256 b = _mm256_broadcast_ss(vk + 0);
    a00 = _mm256_fmadd_ps(u0, b, a00);
    a01 = _mm256_fmadd_ps(u1, b, a01);
    b = _mm256_broadcast_ss(vk + 1);
    a10 = _mm256_fmadd_ps(u0, b, a10);
    a11 = _mm256_fmadd_ps(u1, b, a11);
    b = _mm256_broadcast_ss(vk + 2);
    a20 = _mm256_fmadd_ps(u0, b, a20);
    a21 = _mm256_fmadd_ps(u1, b, a21);
    b = _mm256_broadcast_ss(vk + 3);
    a30 = _mm256_fmadd_ps(u0, b, a30);
    a31 = _mm256_fmadd_ps(u1, b, a31);
    b = _mm256_broadcast_ss(vk + 4);
    a40 = _mm256_fmadd_ps(u0, b, a40);
    a41 = _mm256_fmadd_ps(u1, b, a41);
    b = _mm256_broadcast_ss(vk + 5);
    a50 = _mm256_fmadd_ps(u0, b, a50);
    a51 = _mm256_fmadd_ps(u1, b, a51);
  }
  _mm256_store_ps(m + 0 * ldm, a00);
  _mm256_store_ps(m + 0 * ldm + 8, a01);
  _mm256_store_ps(m + 1 * ldm, a10);
  _mm256_store_ps(m + 1 * ldm + 8, a11);
  _mm256_store_ps(m + 2 * ldm, a20);
  _mm256_store_ps(m + 2 * ldm + 8, a21);
  _mm256_store_ps(m + 3 * ldm, a30);
  _mm256_store_ps(m + 3 * ldm + 8, a31);
  _mm256_store_ps(m + 4 * ldm, a40);
  _mm256_store_ps(m + 4 * ldm + 8, a41);
  _mm256_store_ps(m + 5 * ldm, a50);
  _mm256_store_ps(m + 5 * ldm + 8, a51);
}

// Two neighbouring panels of 16 output channels (u0, u1) at once in 16-lane
// registers: twelve accumulator chains, each the chain panel_product keeps
// for its lanes, so the results are the same bits.
__attribute__((target("avx512f"))) void panel_product_pair(const float* u0, const float* u1,
                                                           const float* v, int64_t K, float* m,
                                                           int64_t ldm, bool more) {
  __m512 acc[kNr][2];
#pragma GCC unroll 6
  for (int t = 0; t < kNr; ++t) {
    acc[t][0] = more ? _mm512_loadu_ps(m + t * ldm) : _mm512_setzero_ps();
    acc[t][1] = more ? _mm512_loadu_ps(m + t * ldm + kMr) : _mm512_setzero_ps();
  }
  for (int64_t k = 0; k < K; ++k) {
    const __m512 a0 = _mm512_load_ps(u0 + k * kMr), a1 = _mm512_load_ps(u1 + k * kMr);
    const float* vk = v + k * kNr;
#pragma GCC unroll 6
    for (int t = 0; t < kNr; ++t) {
      const __m512 b = _mm512_set1_ps(vk[t]);
      acc[t][0] = _mm512_fmadd_ps(a0, b, acc[t][0]);
      acc[t][1] = _mm512_fmadd_ps(a1, b, acc[t][1]);
    }
  }
#pragma GCC unroll 6
  for (int t = 0; t < kNr; ++t) {
    _mm512_storeu_ps(m + t * ldm, acc[t][0]);
    _mm512_storeu_ps(m + t * ldm + kMr, acc[t][1]);
  }
}

// The scalar reference of panel_product: the same sums in the same order.
void panel_product_scalar(const float* u, const float* v, int64_t K, float* m, int64_t ldm,
                          bool more) {
  float acc[kNr][kMr] = {};
  if (more) {
    for (int64_t t = 0; t < kNr; ++t) std::copy(m + t * ldm, m + t * ldm + kMr, acc[t]);
  }
  for (int64_t k = 0; k < K; ++k) {
    for (int64_t t = 0; t < kNr; ++t) {
      for (int64_t o = 0; o < kMr; ++o) acc[t][o] = std::fma(u[k * kMr + o], v[k * kNr + t], acc[t][o]);
    }
  }
  for (int64_t t = 0; t < kNr; ++t) std::copy(acc[t], acc[t] + kMr, m + t * ldm);
}

// Adds the bias to a transformed 4×4 block of eight output channels
// (out: 16 pixels of 8 lanes) and stores it, channel k at dst + k·plane,
// rows row_stride apart: each row of four pixels transposed out of the lanes.
void store_block(const float* out, const float* bias, float* dst, int64_t plane,
                 int64_t row_stride) {
  __m256 b = bias ? _mm256_loadu_ps(bias) : _mm256_setzero_ps();
  for (int a = 0; a < 4; ++a) {
    __m256 r0 = _mm256_add_ps(_mm256_load_ps(out + (a * 4 + 0) * 8), b);
    __m256 r1 = _mm256_add_ps(_mm256_load_ps(out + (a * 4 + 1) * 8), b);
    __m256 r2 = _mm256_add_ps(_mm256_load_ps(out + (a * 4 + 2) * 8), b);
    __m256 r3 = _mm256_add_ps(_mm256_load_ps(out + (a * 4 + 3) * 8), b);
    __m256 lo01 = _mm256_unpacklo_ps(r0, r1), hi01 = _mm256_unpackhi_ps(r0, r1);
    __m256 lo23 = _mm256_unpacklo_ps(r2, r3), hi23 = _mm256_unpackhi_ps(r2, r3);
    // Channels (0, 4), (1, 5), (2, 6), (3, 7) in the low and high halves.
    __m256 c04 = _mm256_shuffle_ps(lo01, lo23, 0x44), c15 = _mm256_shuffle_ps(lo01, lo23, 0xEE);
    __m256 c26 = _mm256_shuffle_ps(hi01, hi23, 0x44), c37 = _mm256_shuffle_ps(hi01, hi23, 0xEE);
    float* row = dst + a * row_stride;
    _mm_storeu_ps(row + 0 * plane, _mm256_castps256_ps128(c04));
    _mm_storeu_ps(row + 4 * plane, _mm256_extractf128_ps(c04, 1));
    _mm_storeu_ps(row + 1 * plane, _mm256_castps256_ps128(c15));
    _mm_storeu_ps(row + 5 * plane, _mm256_extractf128_ps(c15, 1));
    _mm_storeu_ps(row + 2 * plane, _mm256_castps256_ps128(c26));
    _mm_storeu_ps(row + 6 * plane, _mm256_extractf128_ps(c26, 1));
    _mm_storeu_ps(row + 3 * plane, _mm256_castps256_ps128(c37));
    _mm_storeu_ps(row + 7 * plane, _mm256_extractf128_ps(c37, 1));
  }
}

// Image and top-left output pixel of one tile.
struct Tile {
  int64_t n, y, x;
};

// Tiles t0 … t0+nb-1 of the whole convolution (tw tiles across, per_image
// per image), in order.
void place_tiles(Tile* tiles, int64_t t0, int64_t nb, int64_t per_image, int64_t tw) {
  for (int64_t t = 0; t < nb; ++t) {
    const int64_t tg = t0 + t, n = tg / per_image, r = tg % per_image;
    tiles[t] = {n, (r / tw) * 4, (r % tw) * 4};
  }
}

// V[ξ][panel][c][6] for the nb tiles of a block (t_panels panels of six,
// the last padded with zero tiles): six tiles of one input channel at a
// time, on the pool.
void transform_inputs(const float* x, int64_t C, int64_t H, int64_t W, int64_t pad, const Tile* tiles,
                      int64_t nb, int64_t t_panels, bool vec, float* V) {
  const int64_t v_xi = t_panels * kNr * C;
  parallel_for(C * t_panels, grain_for(C * t_panels, 64, 1), [&](int64_t i0, int64_t i1) {
    float d[kXi * 8] __attribute__((aligned(32))) = {};
    // 6×8 patches of the tiles that reach past the input's edges.
    float edge[kNr][6 * 8];
    int64_t c = i0 / t_panels, tp = i0 % t_panels;
    for (int64_t i = i0; i < i1; ++i) {
      // Each tile's six rows as (pointer, row stride), at least eight
      // readable floats per row.
      const float* rows[8];
      int64_t stride[8];
      for (int k = 0; k < kNr; ++k) {
        int64_t t = tp * kNr + k;
        const float* src = nullptr;
        int64_t iy0 = 0, ix0 = 0;
        if (t < nb) {
          const Tile& at = tiles[t];
          iy0 = at.y - pad, ix0 = at.x - pad;
          src = x + (at.n * C + c) * H * W;
        }
        if (src && iy0 >= 0 && iy0 + 6 <= H && ix0 >= 0 && ix0 + 8 <= W) {
          rows[k] = src + iy0 * W + ix0;
          stride[k] = W;
          continue;
        }
        for (int a = 0; a < 6; ++a) {
          int64_t iy = iy0 + a;
          for (int b = 0; b < 8; ++b) {
            int64_t ix = ix0 + b;
            bool in = src && b < 6 && iy >= 0 && iy < H && ix >= 0 && ix < W;
            edge[k][a * 8 + b] = in ? src[iy * W + ix] : 0.0f;
          }
        }
        rows[k] = edge[k];
        stride[k] = 8;
      }
      rows[6] = rows[7] = rows[0];
      stride[6] = stride[7] = stride[0];
      if (vec) {
        // Row a of the eight patches, transposed: lane k of d[a·6 + b]
        // is element (a, b) of tile k.
        for (int a = 0; a < 6; ++a) {
          __m256 r[8];
          for (int k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(rows[k] + a * stride[k]);
          transpose8(r);
          for (int b = 0; b < 6; ++b) _mm256_store_ps(d + (a * 6 + b) * 8, r[b]);
        }
      } else {
        for (int k = 0; k < kNr; ++k) {
          for (int a = 0; a < 6; ++a) {
            for (int b = 0; b < 6; ++b) d[(a * 6 + b) * 8 + k] = rows[k][a * stride[k] + b];
          }
        }
      }
      float* out = V + tp * kNr * C + c * kNr;
      if (vec) {
        input_tile<Vec8>(d, out, v_xi);
      } else {
        input_tile<Lanes8>(d, out, v_xi);
      }
      if (++tp == t_panels) {
        tp = 0;
        ++c;
      }
    }
  });
}

// The products of np (1 or 2) neighbouring panels of 16 output channels,
// panel p at u + p·u_panel, with one panel of six tiles v, K input
// channels long, into m (row stride ldm); with `more` the chains go on
// from the sums already in m. Two panels share 16-lane registers where
// `pairs` allows: the same chains, so the same bits.
void multiply_panels(const float* u, int64_t u_panel, int64_t np, const float* v, int64_t K,
                     float* m, int64_t ldm, bool more, bool vec, bool pairs) {
  if (pairs && np == 2) {
    panel_product_pair(u, u + u_panel, v, K, m, ldm, more);
    return;
  }
  for (int64_t p = 0; p < np; ++p) {
    if (vec) {
      panel_product(u + p * u_panel, v, K, m + p * kMr, ldm, more);
    } else {
      panel_product_scalar(u + p * u_panel, v, K, m + p * kMr, ldm, more);
    }
  }
}

// Output channels o_first … o_first+o_real-1 of the block's nb tiles from
// their products M[ξ][t][o] (row stride ldm, ξ stride m_xi; column 0 is
// channel o_first): eight output channels of one tile at a time, on the
// pool. A task takes eight channels across its run of tiles before the
// next eight, so its stores go down 32 rows of the output in order; tile
// by tile they would jump between every plane of the output, a page
// apart each on a large map.
void transform_outputs(const float* M, int64_t ldm, int64_t m_xi, const Tile* tiles, int64_t nb,
                       int64_t o_first, int64_t o_real, int64_t O, int64_t OH, int64_t OW,
                       const float* bias, bool vec, float* y) {
  const int64_t o_groups = (o_real + 7) / 8;
  parallel_for(nb, grain_for(nb, 64, 1), [&](int64_t ta, int64_t tz) {
    float out[16 * 8] __attribute__((aligned(32)));
    for (int64_t og = 0; og < o_groups; ++og) {
      for (int64_t t = ta; t < tz; ++t) {
        const Tile& at = tiles[t];
        int64_t hy = std::min<int64_t>(4, OH - at.y), hx = std::min<int64_t>(4, OW - at.x);
        int64_t o0 = og * 8;
        if (vec) {
          output_tile<Vec8>(M + t * ldm + o0, m_xi, out);
        } else {
          output_tile<Lanes8>(M + t * ldm + o0, m_xi, out);
        }
        int64_t lanes = std::min<int64_t>(8, o_real - o0);
        float* dst0 = y + ((at.n * O + o_first + o0) * OH + at.y) * OW + at.x;
        if (vec && lanes == 8 && hy == 4 && hx == 4) {
          store_block(out, bias ? bias + o_first + o0 : nullptr, dst0, OH * OW, OW);
          continue;
        }
        for (int64_t k = 0; k < lanes; ++k) {
          int64_t o = o_first + o0 + k;
          float b = bias ? bias[o] : 0.0f;
          float* dst = y + ((at.n * O + o) * OH + at.y) * OW + at.x;
          for (int a = 0; a < hy; ++a) {
            for (int e = 0; e < hx; ++e) dst[a * OW + e] = out[(a * 4 + e) * 8 + k] + b;
          }
        }
      }
    }
  });
}

// Up to this many tiles the products use each transformed filter too few
// times to pay for a trip through memory: the fused form transforms the
// filters beside the products instead.
constexpr int64_t kFusedTiles = 64;

// The filters of np (1 or 2) panels of output channels from panel op on,
// input channels c0 … c0+cn-1 (cn ≤ kCb), transformed: put(p, c, t) takes
// each panel p's input channel c0 + c as t[ξ·16 + lane] (36 × 16 floats).
// The filters are first widened row by row into f[r][c·9 + e] (2·16 rows
// of kCb·9 floats, F16C for f16), then gathered eight output channels at
// a time, one element of the 3×3 filter per vector.
template <class Put>
void transform_filter_panels(FilterSource w, int64_t O, int64_t C, int64_t op, int64_t np, int64_t c0,
                             int64_t cn, bool vec, float* f, Put put) {
  constexpr int64_t kRow = kCb * 9;
  const int64_t count = cn * 9;
  for (int64_t r = 0; r < np * kMr; ++r) {
    float* dst = f + r * kRow;
    const int64_t o = op * kMr + r;
    if (o >= O) {
      std::fill(dst, dst + count, 0.0f);
      continue;
    }
    const int64_t at = (o * C + c0) * 9;
    int64_t i = 0;
    if (w.f32) {
      std::copy(w.f32 + at, w.f32 + at + count, dst);
      continue;
    }
    if (vec && !w.bf16) {
      for (; i + 8 <= count; i += 8) {
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w.half + at + i))));
      }
    }
    for (; i < count; ++i) dst[i] = w.at(at + i);
  }
  float g[9 * 8] __attribute__((aligned(32)));
  float t[kXi * kMr] __attribute__((aligned(64)));
  for (int64_t p = 0; p < np; ++p) {
    for (int64_t c = 0; c < cn; ++c) {
      for (int64_t half = 0; half < 2; ++half) {
        const float* rows = f + (p * kMr + half * 8) * kRow + c * 9;
        if (vec) {
          __m256 r[8];
          for (int k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(rows + k * kRow);
          transpose8(r);
          for (int e = 0; e < 8; ++e) _mm256_store_ps(g + e * 8, r[e]);
          for (int k = 0; k < 8; ++k) g[64 + k] = rows[k * kRow + 8];
          filter_tile<Vec8>(g, t + half * 8, kMr);
        } else {
          for (int k = 0; k < 8; ++k) {
            for (int e = 0; e < 9; ++e) g[e * 8 + k] = rows[k * kRow + e];
          }
          filter_tile<Lanes8>(g, t + half * 8, kMr);
        }
      }
      put(p, c, t);
    }
  }
}

// Floats of the widening buffer transform_filter_panels takes.
constexpr int64_t kFilterRows = 2 * kMr * kCb * 9;

void winograd_streamed(const float* x, int64_t N, int64_t C, int64_t H, int64_t W,
                       FilterSource w, int64_t O, const float* bias, int64_t pad, float* y) {
  const bool vec = vector_kernels_enabled();
  // Pairs of output panels in 16-lane registers where the processor has them.
  const bool pairs = vec && gemm_avx512_enabled();
  const int64_t OH = H + 2 * pad - 2, OW = W + 2 * pad - 2;
  const int64_t th = (OH + 3) / 4, tw = (OW + 3) / 4, per_image = th * tw, T = N * per_image;

  // Output channels per chunk: as many as keep the chunk's transformed
  // filters within kFilterBytes, in whole panels.
  const int64_t o_pad = (O + kMr - 1) / kMr * kMr;
  const int64_t ob_max = std::min(o_pad, std::max<int64_t>(kMr, kFilterBytes / (kXi * 4 * C) / kMr * kMr));
  // Tiles per block: 24 to 240, in whole panels.
  const int64_t wide = std::max(C, ob_max);
  int64_t tb = std::clamp<int64_t>(kBlockBytes / (kXi * 4 * wide) / 24 * 24, 24, 240);
  tb = std::min(tb, (T + kNr - 1) / kNr * kNr);

  float* U = thread_buffer<float>(ThreadBuffer::kWinogradBlocks, kXi * (ob_max * C + C * tb + tb * ob_max));
  float* V = U + kXi * ob_max * C;
  float* M = V + kXi * C * tb;
  std::vector<Tile> tiles(static_cast<size_t>(tb));

  for (int64_t o_first = 0; o_first < O; o_first += ob_max) {
    const int64_t ob = std::min(ob_max, o_pad - o_first), o_panels = ob / kMr;
    const int64_t o_real = std::min(ob, O - o_first);
    // U[ξ][panel][c][16]: two panels by 64 input channels at a time,
    // widened row by row and gathered as the fused form does, written as
    // whole cache lines. Filters larger than the caches skip them on the
    // way out.
    const int64_t u_xi = ob * C;
    const bool stream = vec && kXi * 4 * u_xi > kCachedFilterBytes;
    // This chunk's filters: output channels o_first … on.
    FilterSource wc = w;
    if (wc.f32) {
      wc.f32 += o_first * C * 9;
    } else {
      wc.half += o_first * C * 9;
    }
    parallel_for((o_panels + 1) / 2, 1, [&](int64_t p0, int64_t p1) {
      float* f = thread_buffer<float>(ThreadBuffer::kWinogradFilters, kFilterRows);
      for (int64_t pair = p0; pair < p1; ++pair) {
        const int64_t op = pair * 2, np = std::min<int64_t>(2, o_panels - op);
        for (int64_t c0 = 0; c0 < C; c0 += kCb) {
          transform_filter_panels(wc, o_real, C, op, np, c0, std::min(kCb, C - c0), vec, f,
                                  [&](int64_t p, int64_t c, const float* t) {
            float* dst = U + (op + p) * C * kMr + (c0 + c) * kMr;
            for (int xi = 0; xi < kXi; ++xi) {
              const float* from = t + xi * kMr;
              float* to = dst + xi * u_xi;
              if (stream) {
                _mm256_stream_ps(to, _mm256_load_ps(from));
                _mm256_stream_ps(to + 8, _mm256_load_ps(from + 8));
              } else {
                std::copy(from, from + kMr, to);
              }
            }
          });
        }
      }
      // The streamed lines reach memory before the pool reports this chunk done.
      if (stream) _mm_sfence();
    });

    for (int64_t t0 = 0; t0 < T; t0 += tb) {
      const int64_t nb = std::min(tb, T - t0), t_panels = (nb + kNr - 1) / kNr;
      const int64_t v_xi = t_panels * kNr * C, ldm = ob, m_xi = t_panels * kNr * ldm;
      place_tiles(tiles.data(), t0, nb, per_image, tw);
      transform_inputs(x, C, H, W, pad, tiles.data(), nb, t_panels, vec, V);

      // M[ξ][t][o]: tasks of one product matrix and up to eight output panels.
      const int64_t op_groups = (o_panels + 7) / 8;
      parallel_for(kXi * op_groups, 1, [&](int64_t j0, int64_t j1) {
        for (int64_t j = j0; j < j1; ++j) {
          int64_t xi = j / op_groups, p0 = (j % op_groups) * 8, p1 = std::min(o_panels, p0 + 8);
          for (int64_t op = p0; op < p1; op += 2) {
            const int64_t np = std::min<int64_t>(2, p1 - op);
            const float* u = U + xi * u_xi + op * C * kMr;
            for (int64_t tp = 0; tp < t_panels; ++tp) {
              multiply_panels(u, C * kMr, np, V + xi * v_xi + tp * kNr * C, C,
                              M + xi * m_xi + tp * kNr * ldm + op * kMr, ldm, false, vec, pairs);
            }
          }
        }
      });

      transform_outputs(M, ldm, m_xi, tiles.data(), nb, o_first, o_real, O, OH, OW, bias, vec, y);
    }
  }
}

void winograd_fused(const float* x, int64_t N, int64_t C, int64_t H, int64_t W,
                    FilterSource w, int64_t O, const float* bias, int64_t pad, float* y) {
  const bool vec = vector_kernels_enabled();
  // Pairs of output panels in 16-lane registers where the processor has them.
  const bool pairs = vec && gemm_avx512_enabled();
  const int64_t OH = H + 2 * pad - 2, OW = W + 2 * pad - 2;
  const int64_t th = (OH + 3) / 4, tw = (OW + 3) / 4, per_image = th * tw, T = N * per_image;

  const int64_t o_pad = (O + kMr - 1) / kMr * kMr, o_panels = o_pad / kMr;
  const int64_t o_pairs = (o_panels + 1) / 2;
  // One block of every tile (at most kFusedTiles).
  const int64_t tb = (T + kNr - 1) / kNr * kNr;

  float* V = thread_buffer<float>(ThreadBuffer::kWinogradBlocks, kXi * (C * tb + tb * o_pad));
  float* M = V + kXi * C * tb;
  std::vector<Tile> tiles(static_cast<size_t>(tb));

  for (int64_t t0 = 0; t0 < T; t0 += tb) {
    const int64_t nb = std::min(tb, T - t0), t_panels = (nb + kNr - 1) / kNr;
    const int64_t v_xi = t_panels * kNr * C, ldm = o_pad, m_xi = t_panels * kNr * ldm;

    place_tiles(tiles.data(), t0, nb, per_image, tw);
    transform_inputs(x, C, H, W, pad, tiles.data(), nb, t_panels, vec, V);

    // M[ξ][t][o]: each task takes two panels of output channels and a
    // group of tile panels. It transforms its filters kCb input channels
    // at a time into a buffer that stays in L2 and multiplies them at
    // once: the transformed filters (four times the f32 filters) never
    // pass through memory. The chains over the input channels go on
    // across the blocks through M, so they are those of one pass; the
    // groups only spread the work (one per pair is enough when the pairs
    // alone keep the pool busy), they change no sum.
    const int64_t groups = std::clamp<int64_t>((4 * num_threads() + o_pairs - 1) / o_pairs, 1, t_panels);
    const int64_t per_group = (t_panels + groups - 1) / groups;
    parallel_for(o_pairs * groups, 1, [&](int64_t j0, int64_t j1) {
      float* u = thread_buffer<float>(ThreadBuffer::kWinogradFilters, kXi * 2 * kCb * kMr + kFilterRows);
      float* f = u + kXi * 2 * kCb * kMr;
      for (int64_t j = j0; j < j1; ++j) {
        const int64_t op = (j / groups) * 2, np = std::min<int64_t>(2, o_panels - op);
        const int64_t tp0 = (j % groups) * per_group, tp1 = std::min(t_panels, tp0 + per_group);
        for (int64_t c0 = 0; c0 < C; c0 += kCb) {
          const int64_t cn = std::min(kCb, C - c0);
          transform_filter_panels(w, O, C, op, np, c0, cn, vec, f, [&](int64_t p, int64_t c, const float* t) {
            for (int xi = 0; xi < kXi; ++xi) {
              std::copy(t + xi * kMr, t + (xi + 1) * kMr, u + (xi * 2 + p) * kCb * kMr + c * kMr);
            }
          });
          const bool more = c0 > 0;
          for (int xi = 0; xi < kXi; ++xi) {
            const float* ux = u + xi * 2 * kCb * kMr;
            for (int64_t tp = tp0; tp < tp1; ++tp) {
              const float* v = V + xi * v_xi + tp * kNr * C + c0 * kNr;
              float* m = M + xi * m_xi + tp * kNr * ldm + op * kMr;
              multiply_panels(ux, kCb * kMr, np, v, cn, m, ldm, more, vec, pairs);
            }
          }
        }
      }
    });

    transform_outputs(M, ldm, m_xi, tiles.data(), nb, 0, O, O, OH, OW, bias, vec, y);
  }
}

}  // namespace

float FilterSource::at(int64_t i) const {
  if (f32) return f32[i];
  return bf16 ? bf16_to_f32(half[i]) : f16_to_f32(half[i]);
}

void conv3x3_winograd(const float* x, int64_t N, int64_t C, int64_t H, int64_t W,
                      FilterSource w, int64_t O, const float* bias, int64_t pad, float* y) {
  const int64_t tiles = N * ((H + 2 * pad - 2 + 3) / 4) * ((W + 2 * pad - 2 + 3) / 4);
  if (tiles <= kFusedTiles) {
    winograd_fused(x, N, C, H, W, w, O, bias, pad, y);
  } else {
    winograd_streamed(x, N, C, H, W, w, O, bias, pad, y);
  }
}

}  // namespace qiro::tensor::detail
