// Built with -ffp-contract=off: the scalar loops must round every product
// and sum on their own, so that the vector rotation reproduces them bit for
// bit and model outputs do not move with the compiler's choices.
#include "qiro/tensor/row_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "qiro/tensor/device.h"
#include "qiro/tensor/parallel.h"
#include "vec_math.h"

namespace qiro::tensor {

namespace {

float dot_avx2(const float* a, const float* b, int64_t n) {
  int64_t i = 0;
  float s = 0;
  if (n >= 16) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    for (; i + 16 <= n; i += 16) {
      acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
      acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    }
    __m256 acc = _mm256_add_ps(acc0, acc1);
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    s = _mm_cvtss_f32(h);
  }
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

void axpy_avx2(float a, const float* x, float* y, int64_t n) {
  int64_t i = 0;
  const __m256 va = _mm256_set1_ps(a);
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] += a * x[i];
}

// One head's halves r[0, half) and r[half, 2·half) turned by the angles
// whose cosines and sines are c and s.
void rotate_scalar(float* r, const float* c, const float* s, int64_t half, int64_t from) {
  for (int64_t i = from; i < half; ++i) {
    const float x0 = r[i], x1 = r[i + half];
    r[i] = x0 * c[i] - x1 * s[i];
    r[i + half] = x0 * s[i] + x1 * c[i];
  }
}

void rotate_avx2(float* r, const float* c, const float* s, int64_t half) {
  int64_t i = 0;
  for (; i + 8 <= half; i += 8) {
    const __m256 x0 = _mm256_loadu_ps(r + i), x1 = _mm256_loadu_ps(r + i + half);
    const __m256 vc = _mm256_loadu_ps(c + i), vs = _mm256_loadu_ps(s + i);
    _mm256_storeu_ps(r + i, _mm256_sub_ps(_mm256_mul_ps(x0, vc), _mm256_mul_ps(x1, vs)));
    _mm256_storeu_ps(r + i + half, _mm256_add_ps(_mm256_mul_ps(x0, vs), _mm256_mul_ps(x1, vc)));
  }
  rotate_scalar(r, c, s, half, i);
}

void rope_rows(float* x, int64_t rows, int64_t heads, int64_t d, int64_t pos, std::span<const float> inv_freq,
               bool vec) {
  const int64_t half = d / 2;
  // A single row (a decoding step) stays on the calling thread.
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(heads * d, 1));
  parallel_for(rows, grain, [&](int64_t t0, int64_t t1) {
    std::vector<float> c(static_cast<size_t>(half)), sn(static_cast<size_t>(half));
    for (int64_t t = t0; t < t1; ++t) {
      for (int64_t i = 0; i < half; ++i) {
        const double a = double(pos + t) * double(inv_freq[size_t(i)]);
        c[size_t(i)] = float(std::cos(a));
        sn[size_t(i)] = float(std::sin(a));
      }
      for (int64_t h = 0; h < heads; ++h) {
        float* r = x + (t * heads + h) * d;
        if (vec) {
          rotate_avx2(r, c.data(), sn.data(), half);
        } else {
          rotate_scalar(r, c.data(), sn.data(), half, 0);
        }
      }
    }
  });
}

}  // namespace

float dot_f32(const float* a, const float* b, int64_t n) {
  return vector_kernels_enabled() ? dot_avx2(a, b, n) : dot_f32_reference(a, b, n);
}

float dot_f32_reference(const float* a, const float* b, int64_t n) {
  float s = 0;
  for (int64_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

void axpy_f32(float a, const float* x, float* y, int64_t n) {
  if (vector_kernels_enabled()) {
    axpy_avx2(a, x, y, n);
  } else {
    axpy_f32_reference(a, x, y, n);
  }
}

void axpy_f32_reference(float a, const float* x, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] += a * x[i];
}

void rope_halves_rows(float* x, int64_t rows, int64_t heads, int64_t d, int64_t pos,
                      std::span<const float> inv_freq) {
  rope_rows(x, rows, heads, d, pos, inv_freq, vector_kernels_enabled());
}

void rope_halves_rows_reference(float* x, int64_t rows, int64_t heads, int64_t d, int64_t pos,
                                std::span<const float> inv_freq) {
  rope_rows(x, rows, heads, d, pos, inv_freq, false);
}

void gate_rows_reference(GateActivation act, float* g, const float* u, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const float a = g[i];
    const float y = act == GateActivation::kGeluTanh
                        ? 0.5f * a * (1.0f + std::tanh(0.79788456080286536f * (a + 0.044715f * a * a * a)))
                        : a / (1.0f + std::exp(-a));
    g[i] = y * u[i];
  }
}

void gate_rows(GateActivation act, float* g, const float* u, int64_t n) {
  if (!vector_kernels_enabled()) {
    gate_rows_reference(act, g, u, n);
    return;
  }
  const __m256 one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
  const __m256 c = _mm256_set1_ps(0.79788456080286536f), k = _mm256_set1_ps(0.044715f);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 a = _mm256_loadu_ps(g + i);
    __m256 y;
    if (act == GateActivation::kGeluTanh) {
      const __m256 inner = _mm256_mul_ps(c, _mm256_add_ps(a, _mm256_mul_ps(_mm256_mul_ps(k, a), _mm256_mul_ps(a, a))));
      y = _mm256_mul_ps(_mm256_mul_ps(half, a), _mm256_add_ps(one, detail::v_tanh(inner)));
    } else {
      y = _mm256_div_ps(a, _mm256_add_ps(one, detail::v_exp(_mm256_sub_ps(_mm256_setzero_ps(), a))));
    }
    _mm256_storeu_ps(g + i, _mm256_mul_ps(y, _mm256_loadu_ps(u + i)));
  }
  gate_rows_reference(act, g + i, u + i, n - i);
}

}  // namespace qiro::tensor
