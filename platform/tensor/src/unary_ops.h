// The element-wise operations: one scalar function each (the reference),
// and for the costly ones an AVX2 counterpart over 8 lanes. The driver in
// elementwise.cc applies either across a tensor.
#pragma once

#include <cmath>

#include "qiro/tensor/ops.h"
#include "vec_math.h"

namespace qiro::tensor::detail {

inline float op_neg(float x) { return -x; }
inline float op_abs(float x) { return std::fabs(x); }
inline float op_sqr(float x) { return x * x; }
inline float op_sqrt(float x) { return std::sqrt(x); }
inline float op_recip(float x) { return 1.0f / x; }
inline float op_exp(float x) { return std::exp(x); }
inline float op_log(float x) { return std::log(x); }
inline float op_sin(float x) { return std::sin(x); }
inline float op_cos(float x) { return std::cos(x); }
inline float op_tanh(float x) { return std::tanh(x); }
inline float op_sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
inline float op_silu(float x) { return x / (1.0f + std::exp(-x)); }
inline float op_gelu_erf(float x) { return 0.5f * x * std::erfc(-x * 0.70710678118654752f); }
inline float op_gelu_tanh(float x) {
  return 0.5f * x * (1.0f + std::tanh(0.79788456080286536f * (x + 0.044715f * x * x * x)));
}
inline float op_quick_gelu(float x) { return x / (1.0f + std::exp(-1.702f * x)); }
// NaN passes through, as in the other activations.
inline float op_relu(float x) { return x < 0.0f ? 0.0f : x; }
inline float op_floor(float x) { return std::floor(x); }
inline float op_ceil(float x) { return std::ceil(x); }
inline float op_round(float x) { return std::nearbyint(x); }

inline __m256 vop_exp(__m256 x) { return v_exp(x); }
inline __m256 vop_sigmoid(__m256 x) { return v_sigmoid(x); }
inline __m256 vop_silu(__m256 x) { return _mm256_mul_ps(x, v_sigmoid(x)); }
inline __m256 vop_tanh(__m256 x) { return v_tanh(x); }
inline __m256 vop_quick_gelu(__m256 x) {
  return _mm256_mul_ps(x, v_sigmoid(_mm256_mul_ps(x, _mm256_set1_ps(1.702f))));
}
inline __m256 vop_gelu_tanh(__m256 x) {
  __m256 x3 = _mm256_mul_ps(_mm256_mul_ps(x, x), x);
  __m256 inner = _mm256_mul_ps(_mm256_set1_ps(0.79788456080286536f),
                               _mm256_fmadd_ps(_mm256_set1_ps(0.044715f), x3, x));
  __m256 t = v_tanh(inner);
  return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), x),
                       _mm256_add_ps(_mm256_set1_ps(1.0f), t));
}
// x·Φ(x) with Φ(x) = 1 − Φ(−x) on the positive side and the tail Φ(x) =
// Φ(−|x|) directly on the negative side, so the negative side keeps its
// relative accuracy (no 1 + erf cancellation; below 5e-6 down to x = -13,
// where the result leaves the normal floats).
inline __m256 vop_gelu_erf(__m256 x) {
  const __m256 sign_mask = _mm256_set1_ps(-0.0f);
  __m256 tail = v_normal_tail(_mm256_andnot_ps(sign_mask, x));
  __m256 neg = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
  __m256 phi = _mm256_blendv_ps(_mm256_sub_ps(_mm256_set1_ps(1.0f), tail), tail, neg);
  return _mm256_mul_ps(x, phi);
}

using ScalarFn = float (*)(float);
using VectorFn = __m256 (*)(__m256);

struct UnaryKernel {
  ScalarFn scalar;
  VectorFn vector;  // null: the scalar loop (which the compiler vectorises)
};

inline UnaryKernel unary_kernel(UnaryOp op) {
  switch (op) {
    case UnaryOp::kNeg: return {op_neg, nullptr};
    case UnaryOp::kAbs: return {op_abs, nullptr};
    case UnaryOp::kSqr: return {op_sqr, nullptr};
    case UnaryOp::kSqrt: return {op_sqrt, nullptr};
    case UnaryOp::kRecip: return {op_recip, nullptr};
    case UnaryOp::kExp: return {op_exp, vop_exp};
    case UnaryOp::kLog: return {op_log, nullptr};
    case UnaryOp::kSin: return {op_sin, nullptr};
    case UnaryOp::kCos: return {op_cos, nullptr};
    case UnaryOp::kTanh: return {op_tanh, vop_tanh};
    case UnaryOp::kSigmoid: return {op_sigmoid, vop_sigmoid};
    case UnaryOp::kSilu: return {op_silu, vop_silu};
    case UnaryOp::kGeluErf: return {op_gelu_erf, vop_gelu_erf};
    case UnaryOp::kGeluTanh: return {op_gelu_tanh, vop_gelu_tanh};
    case UnaryOp::kQuickGelu: return {op_quick_gelu, vop_quick_gelu};
    case UnaryOp::kRelu: return {op_relu, nullptr};
    case UnaryOp::kFloor: return {op_floor, nullptr};
    case UnaryOp::kCeil: return {op_ceil, nullptr};
    case UnaryOp::kRound: return {op_round, nullptr};
  }
  return {op_neg, nullptr};
}

// y[i] = f(x[i]) for n values; x and y may be the same buffer. The vector
// path pads the tail into a full lane group, so every value of a row takes
// the same path.
inline void apply_unary(UnaryKernel k, bool vector, const float* x, float* y, int64_t n) {
  if (vector && k.vector) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, k.vector(_mm256_loadu_ps(x + i)));
    if (i < n) {
      alignas(32) float buf[8] = {};
      for (int64_t j = i; j < n; ++j) buf[j - i] = x[j];
      _mm256_store_ps(buf, k.vector(_mm256_load_ps(buf)));
      for (int64_t j = i; j < n; ++j) y[j] = buf[j - i];
    }
    return;
  }
  for (int64_t i = 0; i < n; ++i) y[i] = k.scalar(x[i]);
}

}  // namespace qiro::tensor::detail
