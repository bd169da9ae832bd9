// AVX2/FMA versions of the transcendental functions the kernels use. Each
// has a scalar counterpart (std::exp, std::tanh, std::erfc) that the tests
// compare it with; accuracy is a few units in the last place. NaN in gives
// NaN out in every lane, as the scalar functions do.
#pragma once

#include <immintrin.h>

namespace qiro::tensor::detail {

// Lane-wise max and min that return NaN when either operand is NaN.
// (_mm256_max_ps alone returns its second operand then, so NaN would vanish
// or not depending on the order of the operands.)
inline __m256 v_max_nan(__m256 a, __m256 b) {
  __m256 m = _mm256_max_ps(a, b);
  return _mm256_blendv_ps(m, a, _mm256_cmp_ps(a, a, _CMP_UNORD_Q));
}

// e^x for x in float range; inputs below -87.3 flush to 0, above 88.7 give
// inf, NaN stays NaN.
inline __m256 v_exp(__m256 x) {
  const __m256 hi = _mm256_set1_ps(88.7228391f);
  const __m256 lo = _mm256_set1_ps(-87.3365447f);
  const __m256 in = x;
  __m256 over = _mm256_cmp_ps(x, hi, _CMP_GT_OQ);
  __m256 under = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);
  __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
  x = _mm256_min_ps(_mm256_max_ps(x, lo), hi);
  // x = n·ln2 + r, |r| ≤ ln2/2
  __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                             _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  // Minimax polynomial for e^r on [-ln2/2, ln2/2].
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  __m256 r2 = _mm256_mul_ps(r, r);
  p = _mm256_fmadd_ps(p, r2, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  // Scale by 2^n in two steps so n = 128 (x near 88.7) does not overflow
  // the exponent field.
  __m256i ni = _mm256_cvtps_epi32(n);
  __m256i half = _mm256_srai_epi32(ni, 1);
  __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(half, _mm256_set1_epi32(127)), 23));
  __m256 s2 = _mm256_castsi256_ps(
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(ni, half), _mm256_set1_epi32(127)), 23));
  __m256 y = _mm256_mul_ps(_mm256_mul_ps(p, s1), s2);
  y = _mm256_blendv_ps(y, _mm256_set1_ps(__builtin_inff()), over);
  y = _mm256_andnot_ps(under, y);
  return _mm256_blendv_ps(y, in, nan);
}

inline __m256 v_sigmoid(__m256 x) {
  // 1 / (1 + e^-x)
  __m256 e = v_exp(_mm256_sub_ps(_mm256_setzero_ps(), x));
  return _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}

inline __m256 v_tanh(__m256 x) {
  // tanh x = sign(x) · (1 − e^(−2|x|)) / (1 + e^(−2|x|)); small |x| by its
  // series, where the subtraction would cancel.
  const __m256 sign_mask = _mm256_set1_ps(-0.0f);
  __m256 ax = _mm256_andnot_ps(sign_mask, x);
  __m256 e = v_exp(_mm256_mul_ps(ax, _mm256_set1_ps(-2.0f)));
  __m256 one = _mm256_set1_ps(1.0f);
  __m256 t = _mm256_div_ps(_mm256_sub_ps(one, e), _mm256_add_ps(one, e));
  __m256 x2 = _mm256_mul_ps(ax, ax);
  // ax·(1 − x²/3 + 2x⁴/15 − 17x⁶/315)
  __m256 s = _mm256_set1_ps(-17.0f / 315.0f);
  s = _mm256_fmadd_ps(s, x2, _mm256_set1_ps(2.0f / 15.0f));
  s = _mm256_fmadd_ps(s, x2, _mm256_set1_ps(-1.0f / 3.0f));
  s = _mm256_fmadd_ps(s, x2, one);
  s = _mm256_mul_ps(s, ax);
  __m256 small = _mm256_cmp_ps(ax, _mm256_set1_ps(0.0625f), _CMP_LT_OQ);
  t = _mm256_blendv_ps(t, s, small);
  return _mm256_or_ps(t, _mm256_and_ps(x, sign_mask));
}

// Φ(−a) = erfc(a/√2)/2 for a ≥ 0 (the normal distribution's lower tail),
// with relative error below 5e-6 over the whole range where the result is a
// normal float (a up to about 13), and 0 beyond; NaN stays NaN.
// erfc(z) = t·exp(−z² + P(t)), t = 1/(1 + z/2), with the Chebyshev fit P of
// Numerical Recipes' erfcc (fractional error 1.2e-7). The exponent takes z²
// as a²/2 split exactly into a rounded product and its FMA remainder, so
// the rounding of z does not enter it: in the tail the exponent reaches
// -85, where an error of one unit in z² alone would cost 1e-5.
inline __m256 v_normal_tail(__m256 a) {
  const __m256 one = _mm256_set1_ps(1.0f);
  // Past a = 14 the result is below the smallest float (and a² would
  // turn inf into NaN); the operand order keeps NaN.
  a = _mm256_min_ps(_mm256_set1_ps(14.0f), a);
  __m256 z = _mm256_mul_ps(a, _mm256_set1_ps(0.70710678118654752f));
  __m256 d = _mm256_fmadd_ps(_mm256_set1_ps(0.5f), z, one);
  // t = 1/d by the reciprocal estimate and one Newton step (relative
  // error about 1e-7), quicker than the division.
  __m256 r = _mm256_rcp_ps(d);
  __m256 t = _mm256_mul_ps(r, _mm256_fnmadd_ps(d, r, _mm256_set1_ps(2.0f)));
  __m256 a2 = _mm256_mul_ps(a, a);
  __m256 a2_rest = _mm256_fmsub_ps(a, a, a2);
  // P by Estrin's scheme: pairs of terms, then t² and t⁴, so the chain of
  // dependent FMAs after t is four long instead of nine. Its constant
  // term takes ln 2 off for the halving and −a2_rest/2 from the square.
  auto pair = [t](__m256 lo, float hi) { return _mm256_fmadd_ps(_mm256_set1_ps(hi), t, lo); };
  __m256 c0 = _mm256_fnmadd_ps(a2_rest, _mm256_set1_ps(0.5f),
                               _mm256_set1_ps(-1.26551223f - 0.69314718f));
  __m256 p01 = pair(c0, 1.00002368f);
  __m256 p23 = pair(_mm256_set1_ps(0.37409196f), 0.09678418f);
  __m256 p45 = pair(_mm256_set1_ps(-0.18628806f), 0.27886807f);
  __m256 p67 = pair(_mm256_set1_ps(-1.13520398f), 1.48851587f);
  __m256 p89 = pair(_mm256_set1_ps(-0.82215223f), 0.17087277f);
  __m256 t2 = _mm256_mul_ps(t, t);
  __m256 t4 = _mm256_mul_ps(t2, t2);
  __m256 q0 = _mm256_fmadd_ps(p23, t2, p01);
  __m256 q1 = _mm256_fmadd_ps(p67, t2, p45);
  __m256 p = _mm256_fmadd_ps(_mm256_fmadd_ps(p89, t4, q1), t4, q0);
  return _mm256_mul_ps(t, v_exp(_mm256_fnmadd_ps(a2, _mm256_set1_ps(0.5f), p)));
}

// Sixteen-lane forms for AVX-512 kernels: the same operations in the same
// order as v_max_nan and v_exp, so each lane has the bits of the eight-lane
// form. Callers must run them only where the processor has AVX-512F.
__attribute__((target("avx512f"))) inline __m512 v_max_nan16(__m512 a, __m512 b) {
  return _mm512_mask_mov_ps(_mm512_max_ps(a, b), _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q), a);
}

__attribute__((target("avx512f"))) inline __m512 v_exp16(__m512 x) {
  const __m512 hi = _mm512_set1_ps(88.7228391f);
  const __m512 lo = _mm512_set1_ps(-87.3365447f);
  const __m512 in = x;
  const __mmask16 over = _mm512_cmp_ps_mask(x, hi, _CMP_GT_OQ);
  const __mmask16 under = _mm512_cmp_ps_mask(x, lo, _CMP_LT_OQ);
  const __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
  x = _mm512_min_ps(_mm512_max_ps(x, lo), hi);
  __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                  _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  __m512 r2 = _mm512_mul_ps(r, r);
  p = _mm512_fmadd_ps(p, r2, _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  __m512i ni = _mm512_cvtps_epi32(n);
  __m512i half = _mm512_srai_epi32(ni, 1);
  __m512 s1 = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(half, _mm512_set1_epi32(127)), 23));
  __m512 s2 = _mm512_castsi512_ps(
      _mm512_slli_epi32(_mm512_add_epi32(_mm512_sub_epi32(ni, half), _mm512_set1_epi32(127)), 23));
  __m512 y = _mm512_mul_ps(_mm512_mul_ps(p, s1), s2);
  y = _mm512_mask_mov_ps(y, over, _mm512_set1_ps(__builtin_inff()));
  y = _mm512_maskz_mov_ps(__mmask16(~under), y);
  return _mm512_mask_mov_ps(y, nan, in);
}

inline float hsum(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v);
  __m128 hi = _mm256_extractf128_ps(v, 1);
  lo = _mm_add_ps(lo, hi);
  lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
  lo = _mm_add_ss(lo, _mm_movehdup_ps(lo));
  return _mm_cvtss_f32(lo);
}

// The largest of the eight lanes, or NaN when any lane is NaN.
inline float hmax(__m256 v) {
  v = v_max_nan(v, _mm256_permute2f128_ps(v, v, 1));
  v = v_max_nan(v, _mm256_permute_ps(v, 0x4e));
  v = v_max_nan(v, _mm256_permute_ps(v, 0xb1));
  return _mm256_cvtss_f32(v);
}

}  // namespace qiro::tensor::detail
