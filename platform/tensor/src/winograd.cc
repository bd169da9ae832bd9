// 3×3 stride-1 convolution by Winograd's minimal filtering F(4×4, 3×3):
// each 4×4 block of output pixels comes from a 6×6 block of input through
// 36 products per channel pair instead of 144. The products of all tiles
// form 36 independent matrix products (one per position of the 6×6
// transformed block), done by sgemm_serial; the transforms are ours.
//
// Work is cut by shape only (blocks of tiles, channels, the 36 products),
// so the result does not depend on the number of threads.
#include <immintrin.h>

#include <algorithm>
#include <new>

#include "gemm.h"
#include "internal.h"

namespace qiro::tensor::detail {
namespace {

// Eight lanes of floats: the tiles (or weights) a transform works on at once.
struct Vec8 {
  __m256 v;
  static Vec8 load(const float* p) { return {_mm256_loadu_ps(p)}; }
  void store(float* p) const { _mm256_storeu_ps(p, v); }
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

// d: 36 rows of 8 lanes (row-major 6×6 block per lane) → out[ξ] rows.
template <class V>
void input_tile(const float* d, float* out, int64_t out_stride) {
  V rows[6][6];
  for (int j = 0; j < 6; ++j) {
    V col[6], r[6];
    for (int i = 0; i < 6; ++i) col[i] = V::load(d + (i * 6 + j) * 8);
    input_1d(col, r);
    for (int i = 0; i < 6; ++i) rows[i][j] = r[i];
  }
  for (int i = 0; i < 6; ++i) {
    V r[6];
    input_1d(rows[i], r);
    for (int j = 0; j < 6; ++j) r[j].store(out + (i * 6 + j) * out_stride);
  }
}

// m: 36 rows of 8 lanes at stride m_stride → y: 16 rows of 8 lanes.
template <class V>
void output_tile(const float* m, int64_t m_stride, float* y) {
  V cols[4][6];
  for (int j = 0; j < 6; ++j) {
    V col[6], r[4];
    for (int i = 0; i < 6; ++i) col[i] = V::load(m + (i * 6 + j) * m_stride);
    output_1d(col, r);
    for (int i = 0; i < 4; ++i) cols[i][j] = r[i];
  }
  for (int i = 0; i < 4; ++i) {
    V r[4];
    output_1d(cols[i], r);
    for (int j = 0; j < 4; ++j) r[j].store(y + (i * 4 + j) * 8);
  }
}

// g: 9 rows of 8 lanes (3×3 filters) → out[ξ] rows.
template <class V>
void filter_tile(const float* g, float* out, int64_t out_stride) {
  V rows[6][3];
  for (int j = 0; j < 3; ++j) {
    V col[3], u[6];
    for (int i = 0; i < 3; ++i) col[i] = V::load(g + (i * 3 + j) * 8);
    filter_1d(col, u);
    for (int i = 0; i < 6; ++i) rows[i][j] = u[i];
  }
  for (int i = 0; i < 6; ++i) {
    V u[6];
    filter_1d(rows[i], u);
    for (int j = 0; j < 6; ++j) u[j].store(out + (i * 6 + j) * out_stride);
  }
}

// Scratch memory of the calling thread, kept between calls: fresh pages for
// every convolution would cost more than the transforms themselves. At most
// kScratchBytes plus two tile blocks stay allocated per thread.
float* scratch(size_t floats) {
  struct Buffer {
    float* p = nullptr;
    size_t n = 0;
    ~Buffer() { ::operator delete[](p, std::align_val_t(64)); }
  };
  thread_local Buffer buf;
  if (buf.n < floats) {
    ::operator delete[](buf.p, std::align_val_t(64));
    buf.p = static_cast<float*>(::operator new[](floats * sizeof(float), std::align_val_t(64)));
    buf.n = floats;
  }
  return buf.p;
}

constexpr int kXi = 36;
// Transformed filters of one chunk of output channels.
constexpr int64_t kFilterBytes = int64_t(32) << 20;
// Transformed input (and products) of one block of tiles.
constexpr int64_t kBlockBytes = int64_t(8) << 20;

}  // namespace

void conv3x3_winograd(const float* x, int64_t N, int64_t C, int64_t H, int64_t W, const float* w,
                      int64_t O, const float* bias, int64_t pad, float* y) {
  const bool vec = vector_kernels_enabled();
  const int64_t OH = H + 2 * pad - 2, OW = W + 2 * pad - 2;
  const int64_t th = (OH + 3) / 4, tw = (OW + 3) / 4, per_image = th * tw, T = N * per_image;

  // Output channels per chunk: as many as keep the chunk's transformed
  // filters within kFilterBytes (a multiple of eight, or all of them).
  int64_t ob_max = std::max<int64_t>(8, kFilterBytes / (kXi * 4 * C) / 8 * 8);
  if (ob_max >= O) ob_max = O;
  // Tiles per block: 16 to 256, a multiple of eight.
  int64_t wide = std::max(C, ob_max);
  int64_t tb = std::clamp<int64_t>(kBlockBytes / (kXi * 4 * wide) / 8 * 8, 16, 256);
  tb = std::min(tb, (T + 7) / 8 * 8);
  const int64_t ld = tb;

  float* U = scratch(size_t(kXi * (ob_max * C + C * ld + ob_max * ld)));
  float* V = U + kXi * ob_max * C;
  float* M = V + kXi * C * ld;

  for (int64_t o_first = 0; o_first < O; o_first += ob_max) {
    const int64_t ob = std::min(ob_max, O - o_first);
    const int64_t OC = ob * C, OC8 = (OC + 7) / 8;

    // Transformed filters U[ξ][o][c], eight (o, c) pairs at a time.
    const float* wc = w + o_first * C * 9;
    parallel_for(OC8, grain_for(OC8, 64, 1), [&](int64_t q0, int64_t q1) {
      float g[9 * 8] __attribute__((aligned(32)));
      float u[kXi * 8] __attribute__((aligned(32)));
      for (int64_t q = q0; q < q1; ++q) {
        int64_t base = q * 8, lanes = std::min<int64_t>(8, OC - base);
        for (int k = 0; k < 8; ++k) {
          for (int e = 0; e < 9; ++e) g[e * 8 + k] = k < lanes ? wc[(base + k) * 9 + e] : 0.0f;
        }
        bool whole = lanes == 8;
        float* dst = whole ? U + base : u;
        int64_t stride = whole ? OC : 8;
        if (vec) {
          filter_tile<Vec8>(g, dst, stride);
        } else {
          filter_tile<Lanes8>(g, dst, stride);
        }
        if (!whole) {
          for (int xi = 0; xi < kXi; ++xi) {
            for (int64_t k = 0; k < lanes; ++k) U[xi * OC + base + k] = u[xi * 8 + k];
          }
        }
      }
    });

    // Product tasks: each of the 36 matrices, in row halves when tall.
    const int64_t o_parts = ob >= 128 ? 2 : 1;
    const int64_t o_rows = (ob + o_parts - 1) / o_parts;

    for (int64_t t0 = 0; t0 < T; t0 += tb) {
      const int64_t nb = std::min(tb, T - t0), groups = (nb + 7) / 8;

      parallel_for(C * groups, grain_for(C * groups, 64, 1), [&](int64_t i0, int64_t i1) {
        float d[kXi * 8] __attribute__((aligned(32)));
        for (int64_t i = i0; i < i1; ++i) {
          int64_t c = i / groups, grp = i % groups;
          for (int k = 0; k < 8; ++k) {
            int64_t t = grp * 8 + k;
            if (t >= nb) {
              for (int e = 0; e < kXi; ++e) d[e * 8 + k] = 0.0f;
              continue;
            }
            int64_t tg = t0 + t, n = tg / per_image, r = tg % per_image;
            int64_t iy0 = (r / tw) * 4 - pad, ix0 = (r % tw) * 4 - pad;
            const float* src = x + (n * C + c) * H * W;
            if (iy0 >= 0 && iy0 + 6 <= H && ix0 >= 0 && ix0 + 6 <= W) {
              const float* p = src + iy0 * W + ix0;
              for (int a = 0; a < 6; ++a) {
                for (int b = 0; b < 6; ++b) d[(a * 6 + b) * 8 + k] = p[a * W + b];
              }
            } else {
              for (int a = 0; a < 6; ++a) {
                int64_t iy = iy0 + a;
                for (int b = 0; b < 6; ++b) {
                  int64_t ix = ix0 + b;
                  bool in = iy >= 0 && iy < H && ix >= 0 && ix < W;
                  d[(a * 6 + b) * 8 + k] = in ? src[iy * W + ix] : 0.0f;
                }
              }
            }
          }
          float* out = V + c * ld + grp * 8;
          if (vec) {
            input_tile<Vec8>(d, out, C * ld);
          } else {
            input_tile<Lanes8>(d, out, C * ld);
          }
        }
      });

      parallel_for(kXi * o_parts, 1, [&](int64_t j0, int64_t j1) {
        for (int64_t j = j0; j < j1; ++j) {
          int64_t xi = j / o_parts, o0 = (j % o_parts) * o_rows, rows = std::min(o_rows, ob - o0);
          sgemm_serial(false, false, rows, groups * 8, C, 1.0f, U + xi * OC + o0 * C, C,
                       V + xi * C * ld, ld, 0.0f, M + (xi * ob + o0) * ld, ld);
        }
      });

      parallel_for(ob * groups, grain_for(ob * groups, 64, 1), [&](int64_t i0, int64_t i1) {
        float out[16 * 8] __attribute__((aligned(32)));
        for (int64_t i = i0; i < i1; ++i) {
          int64_t o = i / groups, grp = i % groups;
          const float* m = M + o * ld + grp * 8;
          if (vec) {
            output_tile<Vec8>(m, ob * ld, out);
          } else {
            output_tile<Lanes8>(m, ob * ld, out);
          }
          float b = bias ? bias[o_first + o] : 0.0f;
          for (int k = 0; k < 8; ++k) {
            int64_t t = grp * 8 + k;
            if (t >= nb) break;
            int64_t tg = t0 + t, n = tg / per_image, r = tg % per_image;
            int64_t oy0 = (r / tw) * 4, ox0 = (r % tw) * 4;
            float* dst = y + ((n * O + o_first + o) * OH + oy0) * OW + ox0;
            int64_t hy = std::min<int64_t>(4, OH - oy0), hx = std::min<int64_t>(4, OW - ox0);
            for (int a = 0; a < hy; ++a) {
              for (int e = 0; e < hx; ++e) dst[a * OW + e] = out[(a * 4 + e) * 8 + k] + b;
            }
          }
        }
      });
    }
  }
}

}  // namespace qiro::tensor::detail
