// Products of quantised weight rows with activations.
//
// The activations are quantised once per row to signed bytes; the weights
// stay in their blocks. Each block's integer dot product is exact, so the
// only rounding beyond the activations' is the float sum of the scaled
// block results. Every row's result depends only on that row and the
// activations, whatever rows share its chunk of work. The scalar functions
// are the references of the AVX2 kernels.
// GCC 12 takes the undefined lanes of its own AVX-512 intrinsics for
// uninitialised variables (fixed in GCC 13).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gemm.h"
#include "internal.h"
#include "qiro/base/try.h"
#include "qiro/tensor/half.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/parallel.h"
#include "qiro/tensor/quant.h"
#include "qiro/tensor/row_kernels.h"
#include "quant_internal.h"
#include "vec_math.h"

namespace qiro::tensor::detail {
namespace {

inline float h2f(uint16_t h) { return f16_to_f32(h); }
// The F16C conversion (same result as h2f).
inline float fast_h2f(uint16_t h) { return _cvtsh_ss(h); }

// Length of the blocks that share one activation scale.
int64_t activation_block(DType t) { return block_elements(t); }

// ---- scalar references -----------------------------------------------------------

float dot_q4_0_ref(const BlockQ4_0* w, const QuantizedActivations& x) {
  float sum = 0;
  for (int64_t b = 0; b < x.n / kQK; ++b) {
    const int8_t* y = x.q.data() + b * kQK;
    int s = 0;
    for (int j = 0; j < 16; ++j) {
      s += ((w[b].qs[j] & 0xf) - 8) * y[j];
      s += ((w[b].qs[j] >> 4) - 8) * y[j + 16];
    }
    sum += float(s) * (h2f(w[b].d) * x.d[size_t(b)]);
  }
  return sum;
}

float dot_q8_0_ref(const BlockQ8_0* w, const QuantizedActivations& x) {
  float sum = 0;
  for (int64_t b = 0; b < x.n / kQK; ++b) {
    const int8_t* y = x.q.data() + b * kQK;
    int s = 0;
    for (int j = 0; j < kQK; ++j) s += w[b].qs[j] * y[j];
    sum += float(s) * (h2f(w[b].d) * x.d[size_t(b)]);
  }
  return sum;
}

// x ≈ d·(q − 16) with q the 5-bit value: its low four bits are nibbles of
// qs (values 0..15 low, 16..31 high), its top bit a bit of qh.
float dot_q5_0_ref(const BlockQ5_0* w, const QuantizedActivations& x) {
  float sum = 0;
  for (int64_t b = 0; b < x.n / kQK; ++b) {
    const int8_t* y = x.q.data() + b * kQK;
    uint32_t qh;
    std::memcpy(&qh, w[b].qh, 4);
    int s = 0;
    for (int j = 0; j < 16; ++j) {
      const int lo = (w[b].qs[j] & 0xf) | int((qh >> j) & 1) << 4;
      const int hi = (w[b].qs[j] >> 4) | int((qh >> (j + 16)) & 1) << 4;
      s += (lo - 16) * y[j] + (hi - 16) * y[j + 16];
    }
    sum += float(s) * (h2f(w[b].d) * x.d[size_t(b)]);
  }
  return sum;
}

// x ≈ d·sc·q − dmin·m per sub-block of 32, so the product is
// d·Σ sc·(q·y) − dmin·Σ m·(Σ y), both sums in integers.
float dot_q4_k_ref(const BlockQ4_K* w, const QuantizedActivations& x) {
  float sum = 0;
  for (int64_t b = 0; b < x.n / kQKK; ++b) {
    const int8_t* y = x.q.data() + b * kQKK;
    const int16_t* ysum = x.sums.data() + b * 8;
    int sumi = 0, summ = 0;
    for (int c = 0; c < 4; ++c) {
      uint8_t sc0, m0, sc1, m1;
      scale_min_k4(2 * c, w[b].scales, &sc0, &m0);
      scale_min_k4(2 * c + 1, w[b].scales, &sc1, &m1);
      int s0 = 0, s1 = 0;
      for (int l = 0; l < 32; ++l) {
        s0 += (w[b].qs[c * 32 + l] & 0xf) * y[c * 64 + l];
        s1 += (w[b].qs[c * 32 + l] >> 4) * y[c * 64 + 32 + l];
      }
      sumi += sc0 * s0 + sc1 * s1;
      summ += m0 * ysum[2 * c] + m1 * ysum[2 * c + 1];
    }
    float dx = x.d[size_t(b)];
    sum += h2f(w[b].d) * dx * float(sumi) - h2f(w[b].dmin) * dx * float(summ);
  }
  return sum;
}

// x ≈ d·sc·(q − 32) per sub-block of 16.
float dot_q6_k_ref(const BlockQ6_K* w, const QuantizedActivations& x) {
  float sum = 0;
  for (int64_t b = 0; b < x.n / kQKK; ++b) {
    const int8_t* y = x.q.data() + b * kQKK;
    int sumi = 0;
    for (int h = 0; h < 2; ++h) {
      const uint8_t* ql = w[b].ql + 64 * h;
      const uint8_t* qh = w[b].qh + 32 * h;
      for (int l = 0; l < 32; ++l) {
        const int q[4] = {(ql[l] & 0xf) | ((qh[l] >> 0) & 3) << 4, (ql[l + 32] & 0xf) | ((qh[l] >> 2) & 3) << 4,
                          (ql[l] >> 4) | ((qh[l] >> 4) & 3) << 4, (ql[l + 32] >> 4) | ((qh[l] >> 6) & 3) << 4};
        for (int i = 0; i < 4; ++i) {
          int e = 128 * h + 32 * i + l;
          sumi += w[b].scales[e / 16] * (q[i] - 32) * y[e];
        }
      }
    }
    sum += h2f(w[b].d) * x.d[size_t(b)] * float(sumi);
  }
  return sum;
}

// ---- AVX2 kernels ------------------------------------------------------------------
// A decoding step streams every weight once, so the kernels ask for the
// bytes this far ahead of the ones they read: the hardware prefetchers stop
// at each 4 KiB page, and a thread that reads one long stream would wait
// for memory at each. Prefetches change no result.
constexpr int64_t kPrefetchAhead = 2048;
inline void prefetch_ahead(const void* p, int64_t bytes) {
  const char* c = static_cast<const char*>(p) + kPrefetchAhead;
  for (int64_t i = 0; i < bytes; i += 64) _mm_prefetch(c + i, _MM_HINT_T0);
}

// One row at a time, so the weights stream through memory in order. Blocks
// go in groups whose f16 scales convert together and whose products need
// few conversions to float.

// The f16 scales of blocks b..b+3 (`stride` bytes apart) times the
// activation scales of the same blocks.
inline __m128 scales4(const std::byte* first, int64_t stride, const float* dx) {
  uint16_t h[4];
  for (int i = 0; i < 4; ++i) std::memcpy(&h[i], first + i * stride, 2);
  uint64_t packed = uint64_t(h[0]) | uint64_t(h[1]) << 16 | uint64_t(h[2]) << 32 | uint64_t(h[3]) << 48;
  return _mm_mul_ps(_mm_cvtph_ps(_mm_cvtsi64_si128(int64_t(packed))), _mm_loadu_ps(dx));
}

// Lane i (< 4) of s in every lane.
inline __m256 lane(__m128 s, int i) {
  return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(s), _mm256_set1_epi32(i));
}

// Q4_0, two blocks per vector: the nibbles of b and b+1 as unsigned bytes
// against the paired activations (maddubs). Lanes 0..3 hold parts of block
// b's sum, 4..7 of block b+1's; the offset of 8 is not yet taken off.
inline __m256i q4_0_pair(const BlockQ4_0* w, const int8_t* y) {
  const __m256i low = _mm256_set1_epi8(0xf);
  __m256i packed = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w[0].qs))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[1].qs)), 1);
  __m256i lo = _mm256_and_si256(packed, low);
  __m256i hi = _mm256_and_si256(_mm256_srli_epi16(packed, 4), low);
  __m256i p = _mm256_add_epi16(
      _mm256_maddubs_epi16(lo, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y))),
      _mm256_maddubs_epi16(hi, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 32))));
  return _mm256_madd_epi16(p, _mm256_set1_epi16(1));
}

// Groups of eight blocks: the four pair sums fold into one vector of eight
// block sums (blocks b, b+2, b+4, b+6, b+1, b+3, b+5, b+7, the order the
// activations' offsets are stored in), so each group needs one conversion
// and one multiply-add.
float dot_q4_0_avx2(const BlockQ4_0* w, const QuantizedActivations& x) {
  const int64_t nb = x.n / kQK;
  const int8_t* y = x.paired.data();
  const int32_t* off = x.offsets.data();
  const float* dx = x.d.data();
  const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  int64_t b = 0;
  for (; b + 8 <= nb; b += 8) {
    const auto* first = reinterpret_cast<const std::byte*>(&w[b].d);
    __m256 s = _mm256_setr_m128(scales4(first, sizeof(BlockQ4_0), dx + b),
                                scales4(first + 4 * sizeof(BlockQ4_0), sizeof(BlockQ4_0), dx + b + 4));
    __m256i h = _mm256_hadd_epi32(
        _mm256_hadd_epi32(q4_0_pair(w + b, y + b * kQK), q4_0_pair(w + b + 2, y + (b + 2) * kQK)),
        _mm256_hadd_epi32(q4_0_pair(w + b + 4, y + (b + 4) * kQK), q4_0_pair(w + b + 6, y + (b + 6) * kQK)));
    h = _mm256_sub_epi32(h, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(off + b)));
    acc0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(h), _mm256_permutevar8x32_ps(s, order), acc0);
  }
  for (; b + 2 <= nb; b += 2) {
    __m256 s = _mm256_setr_m128(_mm_set1_ps(fast_h2f(w[b].d) * dx[b]),
                                _mm_set1_ps(fast_h2f(w[b + 1].d) * dx[b + 1]));
    __m256i o = _mm256_setr_epi32(8 * x.sums[size_t(b)], 0, 0, 0, 8 * x.sums[size_t(b + 1)], 0, 0, 0);
    __m256i p = _mm256_sub_epi32(q4_0_pair(w + b, y + b * kQK), o);
    acc1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(p), s, acc1);
  }
  if (b < nb) {
    // A lone last block: its activations in their plain order.
    __m256i packed = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w[b].qs)));
    __m256i q = _mm256_and_si256(_mm256_srlv_epi64(packed, _mm256_setr_epi64x(0, 0, 4, 4)),
                                 _mm256_set1_epi8(0xf));
    __m256i p = _mm256_madd_epi16(
        _mm256_maddubs_epi16(q, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + b * kQK))),
        _mm256_set1_epi16(1));
    p = _mm256_sub_epi32(p, _mm256_setr_epi32(8 * x.sums[size_t(b)], 0, 0, 0, 0, 0, 0, 0));
    acc1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(p), _mm256_set1_ps(fast_h2f(w[b].d) * dx[b]), acc1);
  }
  return hsum(_mm256_add_ps(acc0, acc1));
}

// Q5_0: the 32 unsigned 5-bit values of a block (bit i of qh spread to
// byte i) against the activations; the offset of 16 comes off lane 0 as
// 16·Σy, read with the lanes of the block's offsets.
inline __m256 q5_0_block(const BlockQ5_0& w, const int8_t* y, const int32_t* off) {
  // The 16 bytes in both halves, the high half shifted down to its nibbles.
  const __m256i packed = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w.qs)));
  __m256i q = _mm256_and_si256(_mm256_srlv_epi64(packed, _mm256_setr_epi64x(0, 0, 4, 4)), _mm256_set1_epi8(0xf));
  uint32_t qh;
  std::memcpy(&qh, w.qh, 4);
  // Byte i takes byte i/8 of qh, then keeps bit i%8 of it.
  __m256i bits = _mm256_shuffle_epi8(_mm256_set1_epi32(int(qh)),
                                     _mm256_setr_epi64x(0, 0x0101010101010101, 0x0202020202020202,
                                                        0x0303030303030303));
  bits = _mm256_cmpeq_epi8(_mm256_and_si256(bits, _mm256_set1_epi64x(int64_t(0x8040201008040201))),
                           _mm256_set1_epi64x(int64_t(0x8040201008040201)));
  q = _mm256_or_si256(q, _mm256_and_si256(bits, _mm256_set1_epi8(0x10)));
  __m256i p = _mm256_madd_epi16(
      _mm256_maddubs_epi16(q, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y))), _mm256_set1_epi16(1));
  p = _mm256_sub_epi32(p, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(off)));
  return _mm256_cvtepi32_ps(p);
}

float dot_q5_0_avx2(const BlockQ5_0* w, const QuantizedActivations& x) {
  const int64_t nb = x.n / kQK;
  const int8_t* y = x.q.data();
  const int32_t* off = x.offsets.data();
  const float* dx = x.d.data();
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  int64_t b = 0;
  // Four blocks at a time, their scales converted together and each
  // broadcast from memory (a load, where a lane shuffle would take a
  // vector port the unpacking needs); even blocks still go to acc0 and odd
  // ones to acc1, in order.
  alignas(16) float sc[4];
  for (; b + 4 <= nb; b += 4) {
    prefetch_ahead(w + b, 4 * sizeof(BlockQ5_0));
    _mm_store_ps(sc, scales4(reinterpret_cast<const std::byte*>(&w[b].d), sizeof(BlockQ5_0), dx + b));
    acc0 = _mm256_fmadd_ps(q5_0_block(w[b], y + b * kQK, off + b * 8), _mm256_broadcast_ss(sc), acc0);
    acc1 = _mm256_fmadd_ps(q5_0_block(w[b + 1], y + (b + 1) * kQK, off + (b + 1) * 8), _mm256_broadcast_ss(sc + 1), acc1);
    acc0 = _mm256_fmadd_ps(q5_0_block(w[b + 2], y + (b + 2) * kQK, off + (b + 2) * 8), _mm256_broadcast_ss(sc + 2), acc0);
    acc1 = _mm256_fmadd_ps(q5_0_block(w[b + 3], y + (b + 3) * kQK, off + (b + 3) * 8), _mm256_broadcast_ss(sc + 3), acc1);
  }
  for (; b + 2 <= nb; b += 2) {
    acc0 = _mm256_fmadd_ps(q5_0_block(w[b], y + b * kQK, off + b * 8),
                           _mm256_set1_ps(fast_h2f(w[b].d) * dx[b]), acc0);
    acc1 = _mm256_fmadd_ps(q5_0_block(w[b + 1], y + (b + 1) * kQK, off + (b + 1) * 8),
                           _mm256_set1_ps(fast_h2f(w[b + 1].d) * dx[b + 1]), acc1);
  }
  if (b < nb) {
    acc0 = _mm256_fmadd_ps(q5_0_block(w[b], y + b * kQK, off + b * 8),
                           _mm256_set1_ps(fast_h2f(w[b].d) * dx[b]), acc0);
  }
  return hsum(_mm256_add_ps(acc0, acc1));
}

// Q8_0: signed times signed through |w| and y·sign(w).
inline __m256 q8_0_block(const BlockQ8_0& w, const int8_t* y) {
  __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.qs));
  __m256i yv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
  __m256i p = _mm256_maddubs_epi16(_mm256_sign_epi8(q, q), _mm256_sign_epi8(yv, q));
  return _mm256_cvtepi32_ps(_mm256_madd_epi16(p, _mm256_set1_epi16(1)));
}

float dot_q8_0_avx2(const BlockQ8_0* w, const QuantizedActivations& x) {
  const int64_t nb = x.n / kQK;
  const int8_t* y = x.q.data();
  const float* dx = x.d.data();
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
  int64_t b = 0;
  for (; b + 4 <= nb; b += 4) {
    prefetch_ahead(w + b, 4 * sizeof(BlockQ8_0));
    __m128 s = scales4(reinterpret_cast<const std::byte*>(&w[b].d), sizeof(BlockQ8_0), dx + b);
    acc0 = _mm256_fmadd_ps(q8_0_block(w[b], y + b * kQK), lane(s, 0), acc0);
    acc1 = _mm256_fmadd_ps(q8_0_block(w[b + 1], y + (b + 1) * kQK), lane(s, 1), acc1);
    acc2 = _mm256_fmadd_ps(q8_0_block(w[b + 2], y + (b + 2) * kQK), lane(s, 2), acc2);
    acc3 = _mm256_fmadd_ps(q8_0_block(w[b + 3], y + (b + 3) * kQK), lane(s, 3), acc3);
  }
  for (; b < nb; ++b) {
    acc0 = _mm256_fmadd_ps(q8_0_block(w[b], y + b * kQK), _mm256_set1_ps(fast_h2f(w[b].d) * dx[b]), acc0);
  }
  return hsum(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)));
}

// From 16-bit scales s (the same 8 in both halves): s[2c] in every lane of
// the low half, s[2c+1] in every lane of the high half.
inline __m256i scale_pair(__m256i s, int c) {
  const char a = char(4 * c), b = char(4 * c + 2);
  return _mm256_shuffle_epi8(s, _mm256_setr_epi8(a, char(a + 1), a, char(a + 1), a, char(a + 1), a, char(a + 1),
                                                 a, char(a + 1), a, char(a + 1), a, char(a + 1), a, char(a + 1),
                                                 b, char(b + 1), b, char(b + 1), b, char(b + 1), b, char(b + 1),
                                                 b, char(b + 1), b, char(b + 1), b, char(b + 1), b, char(b + 1)));
}

// Q4_K: per pair of sub-blocks (the 32 bytes holding sub-blocks 2c and
// 2c+1 as low and high nibbles), each 16 bytes give the nibbles of both
// sub-blocks in the two halves of one vector, against the paired
// activations; the two maddubs add up in 16 bits (at most 2·2·15·127) and
// one madd applies both scales. The mins meet the activations' sums of 32
// in one madd.
float dot_q4_k_avx2(const BlockQ4_K* w, const QuantizedActivations& x) {
  __m256 acc = _mm256_setzero_ps();
  __m128 accm = _mm_setzero_ps();
  const __m256i low = _mm256_set1_epi8(0xf);
  const __m256i shift = _mm256_setr_epi64x(0, 0, 4, 4);
  const int64_t nb = x.n / kQKK;
  for (int64_t b = 0; b < nb; ++b) {
    prefetch_ahead(w + b, sizeof(BlockQ4_K));
    const int8_t* yq = x.paired.data() + b * kQKK;
    const __m128i ysum = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x.sums.data() + b * 8));
    const float dx = x.d[size_t(b)];
    uint32_t s[3];
    std::memcpy(s, w[b].scales, 12);
    uint32_t sc_lo = s[0] & 0x3f3f3f3f, mn_lo = s[1] & 0x3f3f3f3f;
    uint32_t sc_hi = (s[2] & 0x0f0f0f0f) | ((s[0] >> 2) & 0x30303030);
    uint32_t mn_hi = ((s[2] >> 4) & 0x0f0f0f0f) | ((s[1] >> 2) & 0x30303030);
    __m128i mins = _mm_cvtepu8_epi16(_mm_setr_epi32(int(mn_lo), int(mn_hi), 0, 0));
    __m256i scales =
        _mm256_broadcastsi128_si256(_mm_cvtepu8_epi16(_mm_setr_epi32(int(sc_lo), int(sc_hi), 0, 0)));
    __m256i sumi = _mm256_setzero_si256();
    for (int c = 0; c < 4; ++c) {
      const uint8_t* q = w[b].qs + c * 32;
      __m256i q0 = _mm256_and_si256(
          _mm256_srlv_epi64(_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))), shift),
          low);
      __m256i q1 = _mm256_and_si256(
          _mm256_srlv_epi64(_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16))), shift),
          low);
      __m256i p = _mm256_add_epi16(
          _mm256_maddubs_epi16(q0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(yq + c * 64))),
          _mm256_maddubs_epi16(q1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(yq + c * 64 + 32))));
      sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(p, scale_pair(scales, c)));
    }
    __m128i summ = _mm_madd_epi16(mins, ysum);
    acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(fast_h2f(w[b].d) * dx), acc);
    accm = _mm_fmadd_ps(_mm_cvtepi32_ps(summ), _mm_set1_ps(fast_h2f(w[b].dmin) * dx), accm);
  }
  __m128 m = _mm_add_ps(accm, _mm_movehl_ps(accm, accm));
  m = _mm_add_ss(m, _mm_movehdup_ps(m));
  return hsum(acc) - _mm_cvtss_f32(m);
}

// Q6_K: per half of 128 values, the four vectors of 6-bit values (nibbles
// of ql with two bits of qh each) against the activations; each vector
// spans two sub-blocks of 16, whose scales one madd applies. The offset of
// 32 comes off as 32·Σ scale·(Σ of 16 activations).
float dot_q6_k_avx2(const BlockQ6_K* w, const QuantizedActivations& x) {
  __m256 acc = _mm256_setzero_ps();
  const __m256i low = _mm256_set1_epi8(0xf);
  const __m256i top = _mm256_set1_epi8(0x30);
  const int64_t nb = x.n / kQKK;
  for (int64_t b = 0; b < nb; ++b) {
    prefetch_ahead(w + b, sizeof(BlockQ6_K));
    const int8_t* yq = x.q.data() + b * kQKK;
    __m256i sc = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w[b].scales)));
    __m256i offset = _mm256_madd_epi16(sc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.sums16.data() + b * 16)));
    __m256i sumi = _mm256_setzero_si256();
    for (int h = 0; h < 2; ++h) {
      const uint8_t* ql = w[b].ql + 64 * h;
      __m256i l0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql));
      __m256i l1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql + 32));
      __m256i hb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[b].qh + 32 * h));
      const __m256i q[4] = {
          _mm256_or_si256(_mm256_and_si256(l0, low), _mm256_and_si256(_mm256_slli_epi16(hb, 4), top)),
          _mm256_or_si256(_mm256_and_si256(l1, low), _mm256_and_si256(_mm256_slli_epi16(hb, 2), top)),
          _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l0, 4), low), _mm256_and_si256(hb, top)),
          _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l1, 4), low),
                          _mm256_and_si256(_mm256_srli_epi16(hb, 2), top))};
      // This half's eight scales in both halves of a vector.
      __m256i half = h == 0 ? _mm256_permute2x128_si256(sc, sc, 0x00) : _mm256_permute2x128_si256(sc, sc, 0x11);
      for (int i = 0; i < 4; ++i) {
        __m256i p = _mm256_maddubs_epi16(q[i], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(yq + 128 * h + 32 * i)));
        sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(p, scale_pair(half, i)));
      }
    }
    sumi = _mm256_sub_epi32(sumi, _mm256_slli_epi32(offset, 5));
    acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(fast_h2f(w[b].d) * x.d[size_t(b)]), acc);
  }
  return hsum(acc);
}

// ---- AVX-512 kernels -------------------------------------------------------------------
// Two blocks per 512-bit vector; vpdpbusd adds four byte products per lane
// with no 16-bit step between.

#define QIRO_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))

// Q8_0, blocks b and b+1: signed times signed as |w| against y with w's
// sign (negated where w < 0). Lanes 0..7 hold block b's sum, 8..15 b+1's.
QIRO_AVX512 inline __m512 q8_0_pair512(const BlockQ8_0* w, const int8_t* y) {
  const __m512i wv = _mm512_inserti64x4(
      _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[0].qs))),
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[1].qs)), 1);
  const __m512i yv = _mm512_loadu_si512(y);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i ys = _mm512_mask_sub_epi8(yv, _mm512_movepi8_mask(wv), zero, yv);
  return _mm512_cvtepi32_ps(_mm512_dpbusd_epi32(zero, _mm512_abs_epi8(wv), ys));
}

QIRO_AVX512 float dot_q8_0_avx512(const BlockQ8_0* w, const QuantizedActivations& x) {
  const int64_t nb = x.n / kQK;
  const int8_t* y = x.q.data();
  const float* dx = x.d.data();
  // Scales of blocks b..b+3 spread over the lanes of two pairs.
  const __m512i first = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  const __m512i second = _mm512_setr_epi32(2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
  int64_t b = 0;
  for (; b + 4 <= nb; b += 4) {
    const __m512 s = _mm512_zextps128_ps512(scales4(reinterpret_cast<const std::byte*>(&w[b].d), sizeof(BlockQ8_0), dx + b));
    acc0 = _mm512_fmadd_ps(q8_0_pair512(w + b, y + b * kQK), _mm512_permutexvar_ps(first, s), acc0);
    acc1 = _mm512_fmadd_ps(q8_0_pair512(w + b + 2, y + (b + 2) * kQK), _mm512_permutexvar_ps(second, s), acc1);
  }
  __m256 tail = _mm256_setzero_ps();
  for (; b < nb; ++b) tail = _mm256_fmadd_ps(q8_0_block(w[b], y + b * kQK), _mm256_set1_ps(fast_h2f(w[b].d) * dx[b]), tail);
  return _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1)) + hsum(tail);
}

// Q5_0, blocks b and b+1 in one vector in the activations' order: the low
// and high nibbles of each block's 16 bytes (the 128-bit halves taken
// twice, every second one shifted by 4), then the top bits straight from
// qh as a byte mask.
QIRO_AVX512 inline __m512i q5_0_pair512(const BlockQ5_0* w) {
  const __m256i both = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w[0].qs))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[1].qs)), 1);
  const __m512i z = _mm512_zextsi256_si512(both);
  __m512i q = _mm512_and_si512(_mm512_srlv_epi64(_mm512_shuffle_i64x2(z, z, 0x50), _mm512_setr_epi64(0, 0, 4, 4, 0, 0, 4, 4)),
                               _mm512_set1_epi8(0xf));
  uint32_t h0, h1;
  std::memcpy(&h0, w[0].qh, 4);
  std::memcpy(&h1, w[1].qh, 4);
  return _mm512_mask_add_epi8(q, __mmask64(h0) | __mmask64(h1) << 32, q, _mm512_set1_epi8(0x10));
}

// Groups of four blocks: unsigned 5-bit values against the activations,
// each block's product scaled in floats; the offset of 16 comes off at the
// end as 16·Σ scale·Σy, four blocks per multiply-add.
QIRO_AVX512 float dot_q5_0_avx512(const BlockQ5_0* w, const QuantizedActivations& x) {
  const int64_t nb = x.n / kQK;
  const int8_t* y = x.q.data();
  const float* dx = x.d.data();
  const __m512i first = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  const __m512i second = _mm512_setr_epi32(2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m512i zero = _mm512_setzero_si512();
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
  __m128 offset = _mm_setzero_ps();
  int64_t b = 0;
  for (; b + 4 <= nb; b += 4) {
    const __m128 s4 = scales4(reinterpret_cast<const std::byte*>(&w[b].d), sizeof(BlockQ5_0), dx + b);
    const __m512 s = _mm512_zextps128_ps512(s4);
    const __m512i p0 = _mm512_dpbusd_epi32(zero, q5_0_pair512(w + b), _mm512_loadu_si512(y + b * kQK));
    const __m512i p1 = _mm512_dpbusd_epi32(zero, q5_0_pair512(w + b + 2), _mm512_loadu_si512(y + (b + 2) * kQK));
    acc0 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(p0), _mm512_permutexvar_ps(first, s), acc0);
    acc1 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(p1), _mm512_permutexvar_ps(second, s), acc1);
    const __m128i sums = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x.sums.data() + b)));
    offset = _mm_fmadd_ps(s4, _mm_cvtepi32_ps(sums), offset);
  }
  __m256 tail = _mm256_setzero_ps();
  for (; b < nb; ++b) {
    tail = _mm256_fmadd_ps(q5_0_block(w[b], y + b * kQK, x.offsets.data() + b * 8), _mm256_set1_ps(fast_h2f(w[b].d) * dx[b]), tail);
  }
  __m128 o = _mm_add_ps(offset, _mm_movehl_ps(offset, offset));
  o = _mm_add_ss(o, _mm_movehdup_ps(o));
  return _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1)) - 16 * _mm_cvtss_f32(o) + hsum(tail);
}

// Q4_K, two 64-byte halves of the 128 bytes of nibbles per block: the low
// nibbles of a half are sub-blocks 2c and 2c+2, the high ones 2c+1 and
// 2c+3, against the activations in that order (x.quad). vpdpbusd sums each
// four byte products, a multiply applies the lane's sub-block scale. The
// mins as in the AVX2 kernel.
QIRO_AVX512 float dot_q4_k_avx512(const BlockQ4_K* w, const QuantizedActivations& x) {
  const __m512i low = _mm512_set1_epi8(0xf), zero = _mm512_setzero_si512();
  // The sub-block of each lane, for the four vectors of a block.
  const __m512i pick[4] = {_mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 2, 2),
                           _mm512_setr_epi32(1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 3),
                           _mm512_setr_epi32(4, 4, 4, 4, 4, 4, 4, 4, 6, 6, 6, 6, 6, 6, 6, 6),
                           _mm512_setr_epi32(5, 5, 5, 5, 5, 5, 5, 5, 7, 7, 7, 7, 7, 7, 7, 7)};
  __m512 acc = _mm512_setzero_ps();
  __m128 accm = _mm_setzero_ps();
  const int64_t nb = x.n / kQKK;
  for (int64_t b = 0; b < nb; ++b) {
    const int8_t* yq = x.quad.data() + b * kQKK;
    const __m128i ysum = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x.sums.data() + b * 8));
    const float dx = x.d[size_t(b)];
    uint32_t s[3];
    std::memcpy(s, w[b].scales, 12);
    const uint32_t sc_lo = s[0] & 0x3f3f3f3f, mn_lo = s[1] & 0x3f3f3f3f;
    const uint32_t sc_hi = (s[2] & 0x0f0f0f0f) | ((s[0] >> 2) & 0x30303030);
    const uint32_t mn_hi = ((s[2] >> 4) & 0x0f0f0f0f) | ((s[1] >> 2) & 0x30303030);
    const __m128i mins = _mm_cvtepu8_epi16(_mm_setr_epi32(int(mn_lo), int(mn_hi), 0, 0));
    const __m512i scales = _mm512_zextsi256_si512(_mm256_cvtepu8_epi32(_mm_setr_epi32(int(sc_lo), int(sc_hi), 0, 0)));
    const __m512i h0 = _mm512_loadu_si512(w[b].qs), h1 = _mm512_loadu_si512(w[b].qs + 64);
    const __m512i q[4] = {_mm512_and_si512(h0, low), _mm512_and_si512(_mm512_srli_epi16(h0, 4), low),
                          _mm512_and_si512(h1, low), _mm512_and_si512(_mm512_srli_epi16(h1, 4), low)};
    __m512i sumi = zero;
    for (int i = 0; i < 4; ++i) {
      const __m512i p = _mm512_dpbusd_epi32(zero, q[i], _mm512_loadu_si512(yq + 64 * i));
      sumi = _mm512_add_epi32(sumi, _mm512_mullo_epi32(p, _mm512_permutexvar_epi32(pick[i], scales)));
    }
    const __m128i summ = _mm_madd_epi16(mins, ysum);
    acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sumi), _mm512_set1_ps(fast_h2f(w[b].d) * dx), acc);
    accm = _mm_fmadd_ps(_mm_cvtepi32_ps(summ), _mm_set1_ps(fast_h2f(w[b].dmin) * dx), accm);
  }
  __m128 m = _mm_add_ps(accm, _mm_movehl_ps(accm, accm));
  m = _mm_add_ss(m, _mm_movehdup_ps(m));
  return _mm512_reduce_add_ps(acc) - _mm_cvtss_f32(m);
}

// Q6_K, per half of 128 values: the 64 bytes of low bits in one load, the
// 32 bytes of top bits taken twice, give values 0..63 and 64..127 of the
// half as two vectors (each 64-bit lane shifted as its half needs, then
// masked to the byte's own bits). vpdpbusd sums each four byte products,
// a multiply applies the lane's 16-value scale; the offset of 32 comes
// off as 32·Σ scale·(Σ of 16 activations).
QIRO_AVX512 float dot_q6_k_avx512(const BlockQ6_K* w, const QuantizedActivations& x) {
  const __m512i low = _mm512_set1_epi8(0xf), top = _mm512_set1_epi8(0x30), zero = _mm512_setzero_si512();
  const __m512i up_first = _mm512_setr_epi64(4, 4, 4, 4, 2, 2, 2, 2);
  const __m512i down_second = _mm512_setr_epi64(0, 0, 0, 0, 2, 2, 2, 2);
  // The 16-value sub-block of each lane for the four vectors of a block.
  __m512i pick[4];
  for (int v = 0; v < 4; ++v) {
    alignas(64) int32_t idx[16];
    for (int i = 0; i < 16; ++i) idx[i] = 4 * v + i / 4;
    pick[v] = _mm512_load_si512(idx);
  }
  __m512 acc = _mm512_setzero_ps();
  const int64_t nb = x.n / kQKK;
  for (int64_t b = 0; b < nb; ++b) {
    const int8_t* yq = x.q.data() + b * kQKK;
    const __m128i sc8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[b].scales));
    const __m512i sc = _mm512_cvtepi8_epi32(sc8);
    const __m256i offset = _mm256_madd_epi16(_mm256_cvtepi8_epi16(sc8),
                                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.sums16.data() + b * 16)));
    __m512i sumi = _mm512_sub_epi32(zero, _mm512_slli_epi32(_mm512_zextsi256_si512(offset), 5));
    for (int h = 0; h < 2; ++h) {
      const __m512i l = _mm512_loadu_si512(w[b].ql + 64 * h);
      const __m512i hb = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[b].qh + 32 * h)));
      const __m512i q0 = _mm512_or_si512(_mm512_and_si512(l, low), _mm512_and_si512(_mm512_sllv_epi64(hb, up_first), top));
      const __m512i q1 = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi16(l, 4), low),
                                         _mm512_and_si512(_mm512_srlv_epi64(hb, down_second), top));
      const __m512i p0 = _mm512_dpbusd_epi32(zero, q0, _mm512_loadu_si512(yq + 128 * h));
      const __m512i p1 = _mm512_dpbusd_epi32(zero, q1, _mm512_loadu_si512(yq + 128 * h + 64));
      sumi = _mm512_add_epi32(sumi, _mm512_mullo_epi32(p0, _mm512_permutexvar_epi32(pick[2 * h], sc)));
      sumi = _mm512_add_epi32(sumi, _mm512_mullo_epi32(p1, _mm512_permutexvar_epi32(pick[2 * h + 1], sc)));
    }
    acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sumi), _mm512_set1_ps(fast_h2f(w[b].d) * x.d[size_t(b)]), acc);
  }
  return _mm512_reduce_add_ps(acc);
}

// Weight types without an integer kernel: the row dequantised, then an f32
// dot product.
void dot_rows_f32(const std::byte* w, int64_t row_bytes, int64_t rows, const QuantizedActivations& x,
                  float* y, bool vec) {
  std::vector<float> row(static_cast<size_t>(x.n));
  const float* xf = x.f.data();
  for (int64_t r = 0; r < rows; ++r) {
    tensor::dequantize_row(x.weight, w + r * row_bytes, row.data(), x.n);
    float s = 0;
    int64_t i = 0;
    if (vec) {
      __m256 acc = _mm256_setzero_ps();
      for (; i + 8 <= x.n; i += 8) {
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(row.data() + i), _mm256_loadu_ps(xf + i), acc);
      }
      s = hsum(acc);
    }
    for (; i < x.n; ++i) s += row[size_t(i)] * xf[i];
    y[r] = s;
  }
}

}  // namespace

float quantize_activation_block(const float* xb, int64_t n, int8_t* qb) {
  // NaN or inf in a block must reach the products, as it would through
  // a float dot product: the scale becomes NaN (with zero values) or inf
  // (with ±127 where the infinities are), instead of NaN being dropped
  // by the maximum and converted to an integer.
  float amax = 0;
  int64_t i = 0;
  {
    // The maximum eight lanes at a time; NaN is looked for beside it (max_ps
    // would drop it) and then left to the scalar loop.
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 m = _mm256_setzero_ps(), nan = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) {
      const __m256 v = _mm256_and_ps(_mm256_loadu_ps(xb + i), abs_mask);
      m = _mm256_max_ps(m, v);
      nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    }
    if (_mm256_movemask_ps(nan) != 0) {
      i = 0;  // the loop below finds it
    } else {
      __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
      h = _mm_max_ps(h, _mm_movehl_ps(h, h));
      h = _mm_max_ss(h, _mm_movehdup_ps(h));
      amax = _mm_cvtss_f32(h);
    }
  }
  for (; i < n; ++i) {
    float v = std::fabs(xb[i]);
    amax = v > amax || v != v ? v : amax;
  }
  const float d = amax / 127;
  if (!std::isfinite(d)) {
    for (int64_t j = 0; j < n; ++j) {
      qb[j] = std::isinf(d) && std::isinf(xb[j]) ? (xb[j] > 0 ? 127 : -127) : 0;
    }
    return d;
  }
  const float id = d ? 1.0f / d : 0.0f;
  int64_t j = 0;
  // Eight at a time: the same product, rounded to nearest even as
  // nearbyint does, clamped and narrowed to bytes.
  const __m256 vid = _mm256_set1_ps(id), hi = _mm256_set1_ps(127.0f), lo = _mm256_set1_ps(-127.0f);
  for (; j + 8 <= n; j += 8) {
    __m256 v = _mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(xb + j), vid), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256i i32 = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(v, lo), hi));
    const __m128i i16 = _mm_packs_epi32(_mm256_castsi256_si128(i32), _mm256_extracti128_si256(i32, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(qb + j), _mm_packs_epi16(i16, i16));
  }
  for (; j < n; ++j) qb[j] = int8_t(std::clamp(int(std::nearbyint(xb[j] * id)), -127, 127));
  return d;
}

bool has_integer_kernel(DType t) {
  return t == DType::kQ4_0 || t == DType::kQ5_0 || t == DType::kQ8_0 || t == DType::kQ4_K || t == DType::kQ6_K;
}

QuantizedActivations prepare_activations(DType t, const float* x, int64_t n) {
  QuantizedActivations a;
  prepare_activations_into(a, t, x, n);
  return a;
}

namespace {

// Σ of each run of `len` (16 or 32) signed bytes of q[0, n), in integers.
void byte_sums(const int8_t* q, int64_t n, int len, int16_t* out) {
  const __m256i ones8 = _mm256_set1_epi8(1);
  const __m256i ones16 = _mm256_set1_epi16(1);
  for (int64_t s = 0; s < n / len; ++s) {
    __m128i w;
    if (len == 32) {
      // Unsigned ones against signed bytes: pairs summed in 16 bits, then
      // fours in 32.
      const __m256i p = _mm256_madd_epi16(
          _mm256_maddubs_epi16(ones8, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + s * 32))), ones16);
      w = _mm_add_epi32(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
    } else {
      w = _mm_madd_epi16(_mm_maddubs_epi16(_mm256_castsi256_si128(ones8),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + s * 16))),
                         _mm256_castsi256_si128(ones16));
    }
    w = _mm_add_epi32(w, _mm_shuffle_epi32(w, 0x4e));
    w = _mm_add_epi32(w, _mm_shuffle_epi32(w, 0xb1));
    out[s] = int16_t(_mm_cvtsi128_si32(w));
  }
}

}  // namespace

void prepare_activations_into(QuantizedActivations& a, DType t, const float* x, int64_t n) {
  a.weight = t;
  a.n = n;
  if (!has_integer_kernel(t)) {
    a.f.assign(x, x + n);
    return;
  }
  const int64_t block = activation_block(t);
  a.q.resize(size_t(n));
  a.d.resize(size_t(n / block));
  a.sums.resize(size_t(n / kQK));
  for (int64_t b = 0; b < n / block; ++b) {
    a.d[size_t(b)] = quantize_activation_block(x + b * block, block, a.q.data() + b * block);
  }
  byte_sums(a.q.data(), n, kQK, a.sums.data());
  const int64_t nb = n / kQK;
  if (t == DType::kQ6_K) {
    a.sums16.resize(size_t(n / 16));
    byte_sums(a.q.data(), n, 16, a.sums16.data());
  }
  if (t == DType::kQ4_K) {
    // Sub-blocks 0, 2, 1, 3, 4, 6, 5, 7 of each block.
    a.quad.resize(size_t(n));
    constexpr int kOrder[8] = {0, 2, 1, 3, 4, 6, 5, 7};
    for (int64_t b = 0; b < n / kQKK; ++b) {
      for (int j = 0; j < 8; ++j) std::memcpy(a.quad.data() + b * kQKK + j * 32, a.q.data() + b * kQKK + kOrder[j] * 32, 32);
    }
  }
  if (t == DType::kQ5_0) {
    a.offsets.assign(size_t(nb * 8), 0);
    for (int64_t b = 0; b < nb; ++b) a.offsets[size_t(b * 8)] = 16 * a.sums[size_t(b)];
  }
  if (t == DType::kQ8_0 || t == DType::kQ6_K || t == DType::kQ5_0) return;
  a.paired = a.q;
  for (int64_t b = 0; b + 2 <= nb; b += 2) {
    int8_t* p = a.paired.data() + b * kQK;
    const int8_t* q = a.q.data() + b * kQK;
    std::memcpy(p, q, 16);
    std::memcpy(p + 16, q + 32, 16);
    std::memcpy(p + 32, q + 16, 16);
    std::memcpy(p + 48, q + 48, 16);
  }
  if (t == DType::kQ4_0) {
    a.offsets.assign(size_t(nb / 8 * 8), 0);
    for (int64_t b = 0; b < nb / 8 * 8; ++b) {
      a.offsets[size_t(b / 8 * 8 + b % 2 * 4 + b % 8 / 2)] = 8 * a.sums[size_t(b)];
    }
  }
}

QuantKernel best_quant_kernel() {
  static const bool avx512 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
  }();
  if (!vector_kernels_enabled()) return QuantKernel::kScalar;
  return avx512 ? QuantKernel::kAvx512 : QuantKernel::kAvx2;
}

void quantized_rows_dot(const std::byte* w, int64_t row_bytes, int64_t rows,
                        const QuantizedActivations& x, float* y, QuantKernel kernel) {
  const bool vec = kernel != QuantKernel::kScalar;
  if (!has_integer_kernel(x.weight)) {
    dot_rows_f32(w, row_bytes, rows, x, y, vec);
    return;
  }
  if (kernel == QuantKernel::kAvx512 && x.weight != DType::kQ4_0) {
    for (int64_t r = 0; r < rows; ++r) {
      const std::byte* row = w + r * row_bytes;
      switch (x.weight) {
        case DType::kQ8_0: y[r] = dot_q8_0_avx512(reinterpret_cast<const BlockQ8_0*>(row), x); break;
        case DType::kQ5_0: y[r] = dot_q5_0_avx512(reinterpret_cast<const BlockQ5_0*>(row), x); break;
        case DType::kQ6_K: y[r] = dot_q6_k_avx512(reinterpret_cast<const BlockQ6_K*>(row), x); break;
        default: y[r] = dot_q4_k_avx512(reinterpret_cast<const BlockQ4_K*>(row), x); break;
      }
    }
    return;
  }
  for (int64_t r = 0; r < rows; ++r) {
    const std::byte* row = w + r * row_bytes;
    const auto* q4_0 = reinterpret_cast<const BlockQ4_0*>(row);
    const auto* q5_0 = reinterpret_cast<const BlockQ5_0*>(row);
    const auto* q8_0 = reinterpret_cast<const BlockQ8_0*>(row);
    const auto* q4_k = reinterpret_cast<const BlockQ4_K*>(row);
    const auto* q6_k = reinterpret_cast<const BlockQ6_K*>(row);
    switch (x.weight) {
      case DType::kQ4_0: y[r] = vec ? dot_q4_0_avx2(q4_0, x) : dot_q4_0_ref(q4_0, x); break;
      case DType::kQ5_0: y[r] = vec ? dot_q5_0_avx2(q5_0, x) : dot_q5_0_ref(q5_0, x); break;
      case DType::kQ8_0: y[r] = vec ? dot_q8_0_avx2(q8_0, x) : dot_q8_0_ref(q8_0, x); break;
      case DType::kQ4_K: y[r] = vec ? dot_q4_k_avx2(q4_k, x) : dot_q4_k_ref(q4_k, x); break;
      default: y[r] = vec ? dot_q6_k_avx2(q6_k, x) : dot_q6_k_ref(q6_k, x); break;
    }
  }
}

Result<Tensor> quantized_matmul(const Tensor& x, const Tensor& w) {
  int64_t M = x.dim(0), K = x.dim(1), N = w.dim(0);
  DType t = w.dtype();
  if (K % block_elements(t) != 0) {
    return make_error(fmt::format("linear: {} inputs are not whole {} blocks", K, dtype_name(t)));
  }
  Tensor out = empty({M, N}, DType::kF32);
  if (M == 0 || N == 0) return out;
  const float* xp = x.data<float>();
  float* yp = out.data<float>();
  const std::byte* wp = w.raw();
  int64_t row_bytes = storage_bytes(t, K);
  if (M >= 32 && has_gemm_kernel(t)) {
    // Enough rows to repay unpacking the weights once into panels.
    quantized_gemm(xp, M, K, t, wp, N, yp, N, best_quant_kernel());
    return out;
  }
  if (M >= 32) {
    // Enough rows to repay dequantising: f32 tiles of w through GEMM.
    constexpr int64_t kTile = 64;
    parallel_for(N, kTile, [&](int64_t n0, int64_t n1) {
      std::vector<float> tile(static_cast<size_t>((n1 - n0) * K));
      for (int64_t n = n0; n < n1; ++n) {
        tensor::dequantize_row(t, wp + n * row_bytes, tile.data() + (n - n0) * K, K);
      }
      sgemm_serial(false, true, M, n1 - n0, K, 1.0f, xp, K, tile.data(), K, 0.0f, yp + n0, N);
    });
    return out;
  }
  std::vector<QuantizedActivations> xq;
  for (int64_t m = 0; m < M; ++m) xq.push_back(prepare_activations(t, xp + m * K, K));
  const QuantKernel kernel = best_quant_kernel();
  // Chunks of rows holding about 32 KiB of weights per activation row:
  // small enough that a decoding step's smaller matrices still give every
  // one of 8 threads a few; the bounds depend only on the shapes.
  int64_t grain = std::max<int64_t>(1, (int64_t(32) << 10) / std::max<int64_t>(row_bytes * M, 1));
  parallel_for(N, grain, [&](int64_t n0, int64_t n1) {
    for (int64_t m = 0; m < M; ++m) {
      quantized_rows_dot(wp + n0 * row_bytes, row_bytes, n1 - n0, xq[size_t(m)], yp + m * N + n0, kernel);
    }
  });
  return out;
}

}  // namespace qiro::tensor::detail

namespace qiro::tensor {

float quantized_dot(DType t, const std::byte* w, const float* x, int64_t n) {
  auto xq = detail::prepare_activations(t, x, n);
  float y = 0;
  detail::quantized_rows_dot(w, storage_bytes(t, n), 1, xq, &y, detail::best_quant_kernel());
  return y;
}

namespace {

// linear_batch, and with `act` the gated pair of linear_gated: outs[0] the
// gate, outs[1] the up product, each chunk of rows gated as soon as both
// of its products are in.
Result<void> linear_rows(const float* x, int64_t M, int64_t K, std::span<const LinearInto> outs,
                         const GateActivation* act) {
  bool fused = M > 0 && M < 32;
  for (const LinearInto& o : outs) {
    if (!o.w || !o.y || !o.w->defined() || o.w->rank() != 2 || o.w->dim(1) != K) {
      return make_error(fmt::format("linear: input [{}, {}] does not fit weight {}", M, K,
                                    o.w && o.w->defined() ? dims_text(o.w->shape()) : std::string("(none)")));
    }
    const DType t = o.w->dtype();
    fused = fused && is_quantized(t) && K % block_elements(t) == 0 && o.w->is_contiguous() &&
            o.w->device().kind == DeviceKind::kCpu;
  }
  if (M == 0 || outs.empty()) return {};
  bool batch = M >= 32;
  for (const LinearInto& o : outs) {
    batch = batch && detail::has_gemm_kernel(o.w->dtype()) && K % block_elements(o.w->dtype()) == 0 &&
            o.w->is_contiguous() && o.w->device().kind == DeviceKind::kCpu;
  }
  if (act) batch = false;  // the gated pair goes through linear_gated's own fallback
  if (batch) {
    // Straight into the caller's rows, as linear would compute them, all
    // products in one job.
    std::vector<detail::QuantProduct> products;
    for (const LinearInto& o : outs) {
      products.push_back({o.w->dtype(), o.w->raw(), o.w->dim(0), o.y, o.w->dim(0), o.bias});
    }
    detail::quantized_gemm_many(x, M, K, products, detail::best_quant_kernel());
    return {};
  }
  if (!fused && act) return make_error("linear: the gated pair has no fused form here");
  if (!fused) {
    QIRO_TRY(xt, from_vector<float>(std::span<const float>(x, size_t(M * K)), {M, K}));
    for (const LinearInto& o : outs) {
      const int64_t N = o.w->dim(0);
      Tensor b;
      if (o.bias) {
        QIRO_TRY(bt, from_vector<float>(std::span<const float>(o.bias, size_t(N)), {N}));
        b = bt;
      }
      QIRO_TRY(y, linear(xt, *o.w, o.bias ? &b : nullptr));
      std::memcpy(o.y, contiguous(y).data<float>(), size_t(M * N) * sizeof(float));
    }
    return {};
  }
  // The activations once per weight type; then the rows of every weight,
  // one after the other, in one job. The buffers stay with the thread for
  // its next call (a decoding step makes a hundred), unless this call runs
  // inside another one's.
  struct Buffers {
    std::vector<std::pair<DType, std::vector<detail::QuantizedActivations>>> prepared;
    std::vector<size_t> prepared_of;
    std::vector<int64_t> first_row;
    bool busy = false;
  };
  thread_local Buffers kept;
  Buffers fresh;
  Buffers& buffers = kept.busy ? fresh : kept;
  buffers.busy = true;
  struct Release {
    Buffers& b;
    ~Release() { b.busy = false; }
  } release{buffers};
  auto& prepared = buffers.prepared;
  auto& prepared_of = buffers.prepared_of;
  auto& first_row = buffers.first_row;
  prepared_of.assign(outs.size(), 0);
  first_row.assign(outs.size() + 1, 0);
  size_t used = 0;  // the types of this call: prepared[0, used)
  int64_t widest = 0;
  for (size_t j = 0; j < outs.size(); ++j) {
    const DType t = outs[j].w->dtype();
    size_t p = 0;
    while (p < used && prepared[p].first != t) ++p;
    if (p == used) {
      if (used == prepared.size()) prepared.emplace_back();
      prepared[used].first = t;
      auto& xq = prepared[used].second;
      xq.resize(size_t(M));
      for (int64_t m = 0; m < M; ++m) detail::prepare_activations_into(xq[size_t(m)], t, x + m * K, K);
      ++used;
    }
    prepared_of[j] = p;
    first_row[j + 1] = first_row[j] + outs[j].w->dim(0);
    widest = std::max(widest, storage_bytes(t, K) * M);
  }
  // Each row's result depends on that row alone, so the threads take
  // shares of the rows left, large at first and smaller toward the end:
  // each share streams its weights in one run, and the threads finish
  // together. The smallest share holds about 16 KiB of weights.
  const detail::QuantKernel kernel = detail::best_quant_kernel();
  if (act) {
    // Both products of a chunk of rows, then their gate: chunks hold about
    // 16 KiB of weights of the two together and end on multiples of eight
    // rows, so every value takes the same (vector or scalar) form of the
    // gate whatever the thread count.
    const int64_t N = outs[0].w->dim(0);
    const int64_t row_bytes0 = storage_bytes(outs[0].w->dtype(), K), row_bytes1 = storage_bytes(outs[1].w->dtype(), K);
    int64_t pair_grain = std::max<int64_t>(1, (int64_t(16) << 10) / std::max<int64_t>((row_bytes0 + row_bytes1) * M, 1));
    pair_grain = (pair_grain + 7) / 8 * 8;
    const auto& xq0 = prepared[prepared_of[0]].second;
    const auto& xq1 = prepared[prepared_of[1]].second;
    float* g = outs[0].y;
    float* u = outs[1].y;
    parallel_for_shares(N, pair_grain, [&](int64_t n0, int64_t n1) {
      for (int64_t m = 0; m < M; ++m) {
        float* gm = g + m * N + n0;
        float* um = u + m * N + n0;
        detail::quantized_rows_dot(outs[0].w->raw() + n0 * row_bytes0, row_bytes0, n1 - n0, xq0[size_t(m)], gm, kernel);
        detail::quantized_rows_dot(outs[1].w->raw() + n0 * row_bytes1, row_bytes1, n1 - n0, xq1[size_t(m)], um, kernel);
        gate_rows(*act, gm, um, n1 - n0);
      }
    });
    return {};
  }
  const int64_t grain = std::max<int64_t>(1, (int64_t(16) << 10) / std::max<int64_t>(widest, 1));
  parallel_for_shares(first_row.back(), grain, [&](int64_t r0, int64_t r1) {
    size_t j = size_t(std::upper_bound(first_row.begin(), first_row.end(), r0) - first_row.begin()) - 1;
    for (; r0 < r1; ++j) {
      const LinearInto& o = outs[j];
      const int64_t n0 = r0 - first_row[j], n1 = std::min(r1, first_row[j + 1]) - first_row[j];
      r0 = first_row[j] + n1;
      if (n0 >= n1) continue;
      const auto& xq = prepared[prepared_of[j]].second;
      const int64_t N = o.w->dim(0), row_bytes = storage_bytes(o.w->dtype(), K);
      for (int64_t m = 0; m < M; ++m) {
        float* y = o.y + m * N + n0;
        detail::quantized_rows_dot(o.w->raw() + n0 * row_bytes, row_bytes, n1 - n0, xq[size_t(m)], y, kernel);
        if (o.bias) {
          for (int64_t n = n0; n < n1; ++n) y[n - n0] += o.bias[n];
        }
      }
    }
  });
  return {};
}

}  // namespace

Result<void> linear_batch(const float* x, int64_t M, int64_t K, std::span<const LinearInto> outs) {
  return linear_rows(x, M, K, outs, nullptr);
}

Result<void> linear_gated(const float* x, int64_t M, int64_t K, const Tensor& gate, const Tensor& up,
                          GateActivation act, float* g, float* u) {
  const LinearInto pair[] = {{&gate, nullptr, g}, {&up, nullptr, u}};
  if (gate.defined() && up.defined() && gate.rank() == 2 && up.rank() == 2 && gate.dim(0) != up.dim(0)) {
    return make_error(fmt::format("linear: gate {} and up {} differ in rows", dims_text(gate.shape()),
                                  dims_text(up.shape())));
  }
  bool fused = M > 0 && M < 32;
  for (const Tensor* w : {&gate, &up}) {
    fused = fused && w->defined() && is_quantized(w->dtype()) && K % block_elements(w->dtype()) == 0 &&
            w->is_contiguous() && w->device().kind == DeviceKind::kCpu;
  }
  if (fused) return linear_rows(x, M, K, pair, &act);
  QIRO_TRY_VOID(linear_rows(x, M, K, pair, nullptr));
  if (M == 0) return {};
  const int64_t N = gate.dim(0);
  if (N % 8 == 0) {
    // Cuts on multiples of eight give every value the vector form, so the
    // pool may take even a single row of 5-7K values.
    parallel_for(M * N, 1024, [&](int64_t i0, int64_t i1) { gate_rows(act, g + i0, u + i0, i1 - i0); });
  } else {
    parallel_for(M, std::max<int64_t>(1, 16384 / N), [&](int64_t r0, int64_t r1) {
      gate_rows(act, g + r0 * N, u + r0 * N, (r1 - r0) * N);
    });
  }
  return {};
}

float quantized_dot_reference(DType t, const std::byte* w, const float* x, int64_t n) {
  auto xq = detail::prepare_activations(t, x, n);
  float y = 0;
  detail::quantized_rows_dot(w, storage_bytes(t, n), 1, xq, &y, detail::QuantKernel::kScalar);
  return y;
}

}  // namespace qiro::tensor
