// Built with -ffp-contract=off: the scalar loops must round every product
// and sum on their own, so that the vector rotation reproduces them bit for
// bit and model outputs do not move with the compiler's choices.
#include "qiro/tensor/row_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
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
    s = detail::hsum(_mm256_add_ps(acc0, acc1));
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

// dot_avx2(q, k + j·d, d) for four rows j at once: each row's sums are
// those of dot_avx2, in its order.
void dot4_avx2(const float* q, const float* k, int64_t d, float* out) {
  const float* r[4] = {k, k + d, k + 2 * d, k + 3 * d};
  float s[4] = {0, 0, 0, 0};
  int64_t i = 0;
  if (d >= 16) {
    __m256 a0[4], a1[4];
    for (int j = 0; j < 4; ++j) a0[j] = a1[j] = _mm256_setzero_ps();
    for (; i + 16 <= d; i += 16) {
      const __m256 q0 = _mm256_loadu_ps(q + i), q1 = _mm256_loadu_ps(q + i + 8);
      for (int j = 0; j < 4; ++j) {
        a0[j] = _mm256_fmadd_ps(q0, _mm256_loadu_ps(r[j] + i), a0[j]);
        a1[j] = _mm256_fmadd_ps(q1, _mm256_loadu_ps(r[j] + i + 8), a1[j]);
      }
    }
    for (int j = 0; j < 4; ++j) s[j] = detail::hsum(_mm256_add_ps(a0[j], a1[j]));
  }
  for (int j = 0; j < 4; ++j) {
    for (int64_t t = i; t < d; ++t) s[j] += q[t] * r[j][t];
    out[j] = s[j];
  }
}

// out = Σ_j w[j]·v_j over rows 0..n-1, as axpy_avx2 called for each row in
// turn on a zeroed out: 64 columns at a time in registers, so that each
// row is read in one run and eight sums are under way at once.
void weighted_rows_avx2(const float* w, const float* v, int64_t d, int64_t n, float* out) {
  int64_t c = 0;
  for (; c + 64 <= d; c += 64) {
    __m256 o[8];
    for (auto& x : o) x = _mm256_setzero_ps();
    for (int64_t j = 0; j < n; ++j) {
      const __m256 a = _mm256_set1_ps(w[j]);
      const float* r = v + j * d + c;
      for (int i = 0; i < 8; ++i) o[i] = _mm256_fmadd_ps(a, _mm256_loadu_ps(r + 8 * i), o[i]);
    }
    for (int i = 0; i < 8; ++i) _mm256_storeu_ps(out + c + 8 * i, o[i]);
  }
  for (; c + 8 <= d; c += 8) {
    __m256 o = _mm256_setzero_ps();
    for (int64_t j = 0; j < n; ++j) o = _mm256_fmadd_ps(_mm256_set1_ps(w[j]), _mm256_loadu_ps(v + j * d + c), o);
    _mm256_storeu_ps(out + c, o);
  }
  for (; c < d; ++c) {
    float o = 0;
    for (int64_t j = 0; j < n; ++j) o += w[j] * v[j * d + c];
    out[c] = o;
  }
}

// The softmax of scores[0, n) in place (their maximum m as the loop keeps
// it, so a NaN score takes over); returns Σ e^(s - m) in order.
float softmax_weights(float* scores, int64_t n) {
  float mx = -std::numeric_limits<float>::infinity();
  for (int64_t j = 0; j < n; ++j) mx = scores[j] > mx || scores[j] != scores[j] ? scores[j] : mx;
  float sum = 0;
  for (int64_t j = 0; j < n; ++j) {
    scores[j] = std::exp(scores[j] - mx);
    sum += scores[j];
  }
  return sum;
}

constexpr int64_t kAttendAhead = 2048;

void attend_avx2(const float* q, const float* k, const float* v, int64_t d, int64_t first, int64_t last,
                 float scale, float* scores, float* out) {
  const int64_t n = last - first + 1;
  const float* k0 = k + first * d;
  const float* v0 = v + first * d;
  // The cache rows come from memory (a token's weights pass through the
  // caches between two layers' attention): the keys are asked for ahead of
  // their products.
  const int64_t row_bytes = d * int64_t(sizeof(float));
  for (int64_t b = 0; b < std::min<int64_t>(kAttendAhead, n * row_bytes); b += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(k0) + b, _MM_HINT_T0);
  }
  int64_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const char* kp = reinterpret_cast<const char*>(k0 + j * d);
    for (int64_t b = 0; b < 4 * row_bytes; b += 64) _mm_prefetch(kp + kAttendAhead + b, _MM_HINT_T0);
    dot4_avx2(q, k0 + j * d, d, scores + j);
    for (int t = 0; t < 4; ++t) scores[j + t] *= scale;
  }
  for (; j < n; ++j) scores[j] = dot_avx2(q, k0 + j * d, d) * scale;
  const float sum = softmax_weights(scores, n);
  weighted_rows_avx2(scores, v0, d, n, out);
  const float inv = 1.0f / sum;
  for (int64_t i = 0; i < d; ++i) out[i] *= inv;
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

// The cosines and sines of one position's angles, for the frequencies
// they were taken with.
struct AngleTable {
  int64_t pos = -1;
  std::vector<float> freq, c, s;
};

// A decoding step turns the queries and keys of every layer by the same
// angles, so a thread keeps the tables of its last two uses (Gemma's local
// and global frequencies alternate) instead of taking 2·(d/2) cosines and
// sines in double again for each.
const AngleTable& angles(int64_t pos, std::span<const float> inv_freq) {
  thread_local AngleTable kept[2];
  thread_local int last = 0;
  const size_t bytes = inv_freq.size() * sizeof(float);
  for (int i : {last, 1 - last}) {
    AngleTable& t = kept[i];
    if (t.pos == pos && t.freq.size() == inv_freq.size() && std::memcmp(t.freq.data(), inv_freq.data(), bytes) == 0) {
      last = i;
      return t;
    }
  }
  last = 1 - last;
  AngleTable& t = kept[last];
  t.pos = pos;
  t.freq.assign(inv_freq.begin(), inv_freq.end());
  t.c.resize(inv_freq.size());
  t.s.resize(inv_freq.size());
  for (size_t i = 0; i < inv_freq.size(); ++i) {
    const double a = double(pos) * double(inv_freq[i]);
    t.c[i] = float(std::cos(a));
    t.s[i] = float(std::sin(a));
  }
  return t;
}

void rope_rows(float* x, int64_t rows, int64_t heads, int64_t d, int64_t pos, std::span<const float> inv_freq,
               bool vec) {
  const int64_t half = d / 2;
  if (rows == 1 && int64_t(inv_freq.size()) == half) {
    const AngleTable& t = angles(pos, inv_freq);
    for (int64_t h = 0; h < heads; ++h) {
      if (vec) {
        rotate_avx2(x + h * d, t.c.data(), t.s.data(), half);
      } else {
        rotate_scalar(x + h * d, t.c.data(), t.s.data(), half, 0);
      }
    }
    return;
  }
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

// The largest of v[0, n) that is not NaN, or -inf.
float max_avx2(const float* v, int64_t n) {
  // MAXPS gives its second operand when either is NaN, so a NaN value
  // leaves the running maximum as it was.
  __m256 m0 = _mm256_set1_ps(-INFINITY), m1 = m0, m2 = m0, m3 = m0;
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    m0 = _mm256_max_ps(_mm256_loadu_ps(v + i), m0);
    m1 = _mm256_max_ps(_mm256_loadu_ps(v + i + 8), m1);
    m2 = _mm256_max_ps(_mm256_loadu_ps(v + i + 16), m2);
    m3 = _mm256_max_ps(_mm256_loadu_ps(v + i + 24), m3);
  }
  for (; i + 8 <= n; i += 8) m0 = _mm256_max_ps(_mm256_loadu_ps(v + i), m0);
  const __m256 m = _mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3));
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  h = _mm_max_ss(h, _mm_movehdup_ps(h));
  float best = _mm_cvtss_f32(h);
  for (; i < n; ++i) best = v[i] > best ? v[i] : best;
  return best;
}

std::optional<int64_t> argmax_avx2(std::span<const float> v) {
  // The maximum of each span of 1024 values; the first span whose maximum
  // beats every earlier one holds the first largest value.
  constexpr int64_t kSpan = 1024;
  const int64_t n = int64_t(v.size());
  float best = -INFINITY;
  int64_t at = -1;
  for (int64_t b = 0; b < n; b += kSpan) {
    const float m = max_avx2(v.data() + b, std::min(kSpan, n - b));
    if (m > best) {
      best = m;
      at = b;
    }
  }
  if (at < 0) {
    // Every value is -inf or NaN: the first -inf, if any.
    for (int64_t i = 0; i < n; ++i) {
      if (v[size_t(i)] == -INFINITY) return i;
    }
    return std::nullopt;
  }
  for (int64_t i = at;; ++i) {
    if (v[size_t(i)] == best) return i;
  }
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

std::optional<int64_t> argmax_f32(std::span<const float> v) {
  return vector_kernels_enabled() ? argmax_avx2(v) : argmax_f32_reference(v);
}

std::optional<int64_t> argmax_f32_reference(std::span<const float> v) {
  std::optional<int64_t> best;
  for (size_t i = 0; i < v.size(); ++i) {
    if (std::isnan(v[i])) continue;
    if (!best || v[i] > v[size_t(*best)]) best = int64_t(i);
  }
  return best;
}

void attend_row_f32(const float* q, const float* k, const float* v, int64_t d, int64_t first, int64_t last,
                    float scale, float* scores, float* out) {
  if (vector_kernels_enabled()) {
    attend_avx2(q, k, v, d, first, last, scale, scores, out);
  } else {
    attend_row_f32_reference(q, k, v, d, first, last, scale, scores, out);
  }
}

void attend_row_f32_reference(const float* q, const float* k, const float* v, int64_t d, int64_t first,
                              int64_t last, float scale, float* scores, float* out) {
  const int64_t n = last - first + 1;
  for (int64_t j = 0; j < n; ++j) scores[j] = dot_f32_reference(q, k + (first + j) * d, d) * scale;
  const float sum = softmax_weights(scores, n);
  std::fill(out, out + d, 0.0f);
  for (int64_t j = 0; j < n; ++j) axpy_f32_reference(scores[j], v + (first + j) * d, out, d);
  const float inv = 1.0f / sum;
  for (int64_t i = 0; i < d; ++i) out[i] *= inv;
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
