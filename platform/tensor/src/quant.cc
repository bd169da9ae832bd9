// Quantisation and dequantisation of the GGUF block types (the products
// of quantised weights with activations are in quant_dot.cc).
#include "qiro/tensor/quant.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "internal.h"
#include "quant_internal.h"

namespace qiro::tensor {
namespace {

// Block scales and offsets are stored as f16 in every type here except Q8_K, which keeps its scale
// as a float, so a decoded value carries the rounding of its scale as well as that of its integer
// code.
inline float h2f(uint16_t h) { return f16_to_f32(h); }
inline uint16_t f2h(float f) { return f32_to_f16(f); }
using detail::scale_min_k4;
// Rounds in the current floating-point mode, by default ties to even, so 2.5 gives 2 and 3.5 gives
// 4. The argument must be finite and fit an int, since the cast is undefined otherwise.
inline int nearest(float x) { return int(std::nearbyint(x)); }

// ---- 32-value types ---------------------------------------------------------

// The value of largest magnitude, with its sign.
float signed_absmax(const float* x, int n) {
  // Zero start values make an all-zero input return 0, which the callers turn into a zero scale.
  // The strict comparison below keeps the first of two values of equal magnitude, so -4 followed
  // by 4 returns -4.
  float amax = 0, max = 0;
  for (int i = 0; i < n; ++i) {
    if (std::fabs(x[i]) > amax) {
      amax = std::fabs(x[i]);
      max = x[i];
    }
  }
  return max;
}

// The step takes the opposite sign of the extreme value, so that value lands on -8, the end of the
// 4-bit range that has no positive partner. With an extreme of 4, d is -0.5, 4 becomes code 0, and
// decoding gives (0 - 8) * -0.5 = 4.
void quantize_q4_0(const float* x, BlockQ4_0* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b, x += kQK) {
    float d = signed_absmax(x, kQK) / -8;
    // An all-zero block has d equal to zero. Setting id to 0 avoids the division and gives every
    // value code 8, which decodes to 0.
    float id = d ? 1.0f / d : 0.0f;
    y[b].d = f2h(d);
    for (int j = 0; j < 16; ++j) {
      // Adding 8.5 shifts -8..8 to positive numbers, so the truncating cast rounds to nearest. A
      // value as large as the extreme but of opposite sign reaches 16 and is cut to 15, coming
      // back as 7 steps instead of 8.
      int q0 = std::min(15, int(x[j] * id + 8.5f));
      int q1 = std::min(15, int(x[j + 16] * id + 8.5f));
      // Byte j pairs element j in the low nibble with element j + 16 in the high one, not with its
      // neighbour. The decoder and the other nibble-packed 32-value types follow the same pairing.
      y[b].qs[j] = uint8_t(q0 | q1 << 4);
    }
  }
}

void dequantize_q4_0(const BlockQ4_0* x, float* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b, y += kQK) {
    float d = h2f(x[b].d);
    for (int j = 0; j < 16; ++j) {
      y[j] = float((x[b].qs[j] & 0xf) - 8) * d;
      y[j + 16] = float((x[b].qs[j] >> 4) - 8) * d;
    }
  }
}

// Affine variant: the minimum maps to code 0 and the maximum to 15. For a block spanning -1 to 2,
// d is 0.2, so 0.4 becomes int(1.4 * 5 + 0.5) = 7 and decodes to 7 * 0.2 - 1 = 0.4.
void quantize_q4_1(const float* x, BlockQ4_1* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b, x += kQK) {
    float lo = *std::min_element(x, x + kQK), hi = *std::max_element(x, x + kQK);
    float d = (hi - lo) / 15;
    // In a block of equal values d is zero, all codes become 0 and the decoder returns the stored
    // minimum for each of them.
    float id = d ? 1.0f / d : 0.0f;
    y[b].d = f2h(d);
    y[b].m = f2h(lo);
    for (int j = 0; j < 16; ++j) {
      int q0 = std::min(15, int((x[j] - lo) * id + 0.5f));
      int q1 = std::min(15, int((x[j + 16] - lo) * id + 0.5f));
      y[b].qs[j] = uint8_t(q0 | q1 << 4);
    }
  }
}

void dequantize_q4_1(const BlockQ4_1* x, float* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b, y += kQK) {
    float d = h2f(x[b].d), m = h2f(x[b].m);
    for (int j = 0; j < 16; ++j) {
      y[j] = float(x[b].qs[j] & 0xf) * d + m;
      y[j + 16] = float(x[b].qs[j] >> 4) * d + m;
    }
  }
}

// Same scheme as quantize_q4_0 with 32 levels: the extreme value maps to -16 and codes are stored
// with an offset of 16.
void quantize_q5_0(const float* x, BlockQ5_0* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b, x += kQK) {
    float d = signed_absmax(x, kQK) / -16;
    float id = d ? 1.0f / d : 0.0f;
    y[b].d = f2h(d);
    uint32_t qh = 0;
    for (int j = 0; j < 16; ++j) {
      int q0 = std::min(31, int(x[j] * id + 16.5f));
      int q1 = std::min(31, int(x[j + 16] * id + 16.5f));
      y[b].qs[j] = uint8_t((q0 & 0xf) | (q1 & 0xf) << 4);
      // The fifth bit of each code does not fit the nibble and goes to a 32-bit mask, where the
      // bit number is the element number. Code 19 at element 18 puts 3 in the high nibble of qs[2]
      // and sets bit 18 of qh.
      qh |= uint32_t((q0 >> 4) & 1) << j;
      qh |= uint32_t((q1 >> 4) & 1) << (j + 16);
    }
    std::memcpy(y[b].qh, &qh, 4);
  }
}

void dequantize_q5_0(const BlockQ5_0* x, float* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b, y += kQK) {
    float d = h2f(x[b].d);
    uint32_t qh;
    // Copied with memcpy because qh is a byte array in the block, which need not be aligned for a
    // 32-bit read. The encoder writes it the same way, so both sides agree on the byte order.
    std::memcpy(&qh, x[b].qh, 4);
    for (int j = 0; j < 16; ++j) {
      // Moves the mask bit back to position 4, where it can be ORed onto the nibble before the
      // offset of 16 is taken off.
      int h0 = int((qh >> j) & 1) << 4, h1 = int((qh >> (j + 16)) & 1) << 4;
      y[j] = float(((x[b].qs[j] & 0xf) | h0) - 16) * d;
      y[j + 16] = float(((x[b].qs[j] >> 4) | h1) - 16) * d;
    }
  }
}

// Uses the minimum and step of quantize_q4_1, but with 31 steps, and the split into nibbles and
// mask bits of quantize_q5_0.
void quantize_q5_1(const float* x, BlockQ5_1* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b, x += kQK) {
    float lo = *std::min_element(x, x + kQK), hi = *std::max_element(x, x + kQK);
    float d = (hi - lo) / 31;
    float id = d ? 1.0f / d : 0.0f;
    y[b].d = f2h(d);
    y[b].m = f2h(lo);
    uint32_t qh = 0;
    for (int j = 0; j < 16; ++j) {
      int q0 = std::min(31, int((x[j] - lo) * id + 0.5f));
      int q1 = std::min(31, int((x[j + 16] - lo) * id + 0.5f));
      y[b].qs[j] = uint8_t((q0 & 0xf) | (q1 & 0xf) << 4);
      qh |= uint32_t((q0 >> 4) & 1) << j;
      qh |= uint32_t((q1 >> 4) & 1) << (j + 16);
    }
    std::memcpy(y[b].qh, &qh, 4);
  }
}

void dequantize_q5_1(const BlockQ5_1* x, float* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b, y += kQK) {
    float d = h2f(x[b].d), m = h2f(x[b].m);
    uint32_t qh;
    std::memcpy(&qh, x[b].qh, 4);
    for (int j = 0; j < 16; ++j) {
      int h0 = int((qh >> j) & 1) << 4, h1 = int((qh >> (j + 16)) & 1) << 4;
      y[j] = float((x[b].qs[j] & 0xf) | h0) * d + m;
      y[j + 16] = float((x[b].qs[j] >> 4) | h1) * d + m;
    }
  }
}

// 32 values to signed bytes with scale amax/127; returns the scale.
float quantize_32_to_i8(const float* x, int8_t* q) {
  // Here the scale is never negative and the codes are symmetric, so -128 is left unused. With
  // amax 2.54 the step is 0.02 and 1.0 becomes 50.
  float amax = 0;
  for (int j = 0; j < kQK; ++j) amax = std::max(amax, std::fabs(x[j]));
  float d = amax / 127;
  float id = d ? 1.0f / d : 0.0f;
  for (int j = 0; j < kQK; ++j) q[j] = int8_t(nearest(x[j] * id));
  return d;
}

void quantize_q8_0(const float* x, BlockQ8_0* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b, x += kQK) y[b].d = f2h(quantize_32_to_i8(x, y[b].qs));
}

void dequantize_q8_0(const BlockQ8_0* x, float* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b, y += kQK) {
    float d = h2f(x[b].d);
    for (int j = 0; j < kQK; ++j) y[j] = float(x[b].qs[j]) * d;
  }
}

// Besides the codes, the block keeps s, the sum of its decoded values. In a dot product with an
// affine block, sum((d*q + m) * x) splits into d * sum(q*x) + m * sum(x), and s supplies that last
// sum without another pass.
void quantize_q8_1(const float* x, BlockQ8_1* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b, x += kQK) {
    float d = quantize_32_to_i8(x, y[b].qs);
    int sum = 0;
    for (int j = 0; j < kQK; ++j) sum += y[b].qs[j];
    y[b].d = f2h(d);
    // The sum is scaled by the full-precision step, before its rounding to f16, so s is rounded
    // once. Anyone who changes qs must recompute s.
    y[b].s = f2h(float(sum) * d);
  }
}

void dequantize_q8_1(const BlockQ8_1* x, float* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b, y += kQK) {
    float d = h2f(x[b].d);
    for (int j = 0; j < kQK; ++j) y[j] = float(x[b].qs[j]) * d;
  }
}

// ---- K types -----------------------------------------------------------------

inline void pack_scale_min_k4(const uint8_t* sc, const uint8_t* mn, uint8_t* q) {
  // Eight 6-bit scales and eight 6-bit minimums fill the 12 bytes exactly. The buffer is cleared
  // first because the steps below OR their bits in.
  std::memset(q, 0, 12);
  for (int j = 0; j < 8; ++j) {
    if (j < 4) {
      // Entries 0 to 3 keep their six bits whole in bytes 0 to 3 for scales and 4 to 7 for
      // minimums, which leaves the top two bits of those bytes free.
      q[j] |= sc[j] & 63;
      q[j + 4] |= mn[j] & 63;
    } else {
      // Entries 4 to 7 are split: low nibbles share bytes 8 to 11, and the top two bits go to the
      // free bits above. Scale 45 at j = 5 puts 13 in the low nibble of byte 9 and 2 in bits 6 and
      // 7 of byte 1.
      q[j + 4] = uint8_t((sc[j] & 0xf) | (mn[j] & 0xf) << 4);
      q[j - 4] |= uint8_t((sc[j] >> 4) << 6);
      q[j] |= uint8_t((mn[j] >> 4) << 6);
    }
  }
}

// Affine sub-block quantisation shared by Q2_K, Q4_K and Q5_K: x ≈ d·sc·q − dmin·m
// with q in 0..qmax, sc and m in 0..smax. Fills q (n values), sc and mn per
// sub-block of `sub` values, and returns d and dmin.
void quantize_affine(const float* x, int n, int sub, int qmax, int smax, uint8_t* q, uint8_t* sc,
                     uint8_t* mn, float* d_out, float* dmin_out) {
  // Works in two passes, because the shared steps d and dmin depend on the largest scale and
  // minimum over all sub-blocks. The first pass measures each sub-block and the second fits codes
  // to the rounded scales. n must be a multiple of sub.
  int nsub = n / sub;
  std::vector<float> scale(static_cast<size_t>(nsub)), minv(static_cast<size_t>(nsub));
  float max_scale = 0, max_min = 0;
  for (int s = 0; s < nsub; ++s) {
    const float* xs = x + s * sub;
    // The lower bound is held at or below zero since minimums are stored negated in unsigned
    // fields. A sub-block running from 1 to 3 is therefore coded over 0 to 3.
    float lo = std::min(0.0f, *std::min_element(xs, xs + sub));
    float hi = *std::max_element(xs, xs + sub);
    scale[size_t(s)] = (hi - lo) / float(qmax);
    minv[size_t(s)] = -lo;
    max_scale = std::max(max_scale, scale[size_t(s)]);
    max_min = std::max(max_min, minv[size_t(s)]);
  }
  float d = max_scale / float(smax), dmin = max_min / float(smax);
  // The stored f16 values are what dequantisation uses.
  d = h2f(f2h(d));
  // Rounding d and dmin before the codes are chosen lets the codes make up for part of the
  // rounding. It also means that the callers' later conversion to f16 loses nothing more.
  dmin = h2f(f2h(dmin));
  for (int s = 0; s < nsub; ++s) {
    int si = d ? std::clamp(nearest(scale[size_t(s)] / d), 0, smax) : 0;
    int mi = dmin ? std::clamp(nearest(minv[size_t(s)] / dmin), 0, smax) : 0;
    sc[s] = uint8_t(si);
    mn[s] = uint8_t(mi);
    // From here on the sub-block uses its scale as the decoder will rebuild it, not the measured
    // one. If the measured scale is below half of d, si is 0, ds is 0, and the whole sub-block
    // decodes to -m.
    float ds = d * float(si), m = dmin * float(mi);
    for (int i = 0; i < sub; ++i) {
      int v = ds ? nearest((x[s * sub + i] + m) / ds) : 0;
      q[s * sub + i] = uint8_t(std::clamp(v, 0, qmax));
    }
  }
  *d_out = d;
  *dmin_out = dmin;
}

void quantize_q2_k(const float* x, BlockQ2_K* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b, x += kQKK) {
    // The literal sizes must stay in step with kQKK, by which x advances: 256 values in 16
    // sub-blocks of 16.
    uint8_t q[256], sc[16], mn[16];
    float d, dmin;
    quantize_affine(x, 256, 16, 3, 15, q, sc, mn, &d, &dmin);
    y[b].d = f2h(d);
    y[b].dmin = f2h(dmin);
    // Scale and minimum both lie in 0..15 and share a byte, scale in the low nibble.
    for (int s = 0; s < 16; ++s) y[b].scales[s] = uint8_t(sc[s] | mn[s] << 4);
    std::memset(y[b].qs, 0, 64);
    // Element n·128 + j·32 + l sits in byte n·32 + l at bit 2j.
    for (int e = 0; e < 256; ++e) {
      int n = e / 128, j = (e % 128) / 32, l = e % 32;
      // Four elements spaced 32 apart share one byte. Element 165 has n = 1, j = 1 and l = 5, so
      // it lands in byte 37 at bits 2 and 3. The OR relies on the memset above.
      y[b].qs[n * 32 + l] |= uint8_t(q[e] << (2 * j));
    }
  }
}

void dequantize_q2_k(const BlockQ2_K* x, float* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b) {
    float d = h2f(x[b].d), dmin = h2f(x[b].dmin);
    const uint8_t* q = x[b].qs;
    int is = 0;
    // Each half of the block occupies 32 bytes, read four times with the shift going through 0, 2,
    // 4 and 6. Each reading yields 32 values, which span two sub-blocks, hence two scale bytes per
    // turn. The writes themselves advance y.
    for (int n = 0; n < 256; n += 128) {
      int shift = 0;
      for (int j = 0; j < 4; ++j) {
        uint8_t sc = x[b].scales[is++];
        float dl = d * float(sc & 0xf), ml = dmin * float(sc >> 4);
        for (int l = 0; l < 16; ++l) *y++ = dl * float((q[l] >> shift) & 3) - ml;
        sc = x[b].scales[is++];
        dl = d * float(sc & 0xf);
        ml = dmin * float(sc >> 4);
        for (int l = 0; l < 16; ++l) *y++ = dl * float((q[l + 16] >> shift) & 3) - ml;
        shift += 2;
      }
      q += 32;
    }
  }
}

// Symmetric sub-block quantisation shared by Q3_K and Q6_K: x ≈ d·sc·q with q
// in −qhalf..qhalf−1 and sc in −smax..smax.
void quantize_symmetric(const float* x, int n, int sub, int qhalf, int smax, int8_t* q,
                        int8_t* sc, float* d_out) {
  int nsub = n / sub;
  std::vector<float> scale(static_cast<size_t>(nsub));
  float max_abs_scale = 0, max_scale = 0;
  for (int s = 0; s < nsub; ++s) {
    // Dividing by -qhalf gives the sub-block's extreme value the code -qhalf, the longer side of
    // the signed range. For qhalf 32 and an extreme of 3.2 the scale is -0.1.
    scale[size_t(s)] = signed_absmax(x + s * sub, sub) / float(-qhalf);
    if (std::fabs(scale[size_t(s)]) > max_abs_scale) {
      max_abs_scale = std::fabs(scale[size_t(s)]);
      max_scale = scale[size_t(s)];
    }
  }
  // The same trick one level up: the sub-block with the largest scale gets the code -smax, and d
  // may be negative. Rounding to f16 happens here so that the codes below are fitted to the step
  // the decoder reads.
  float d = h2f(f2h(max_scale / float(-smax)));
  float id = d ? 1.0f / d : 0.0f;
  for (int s = 0; s < nsub; ++s) {
    // With smax 32 the scale is stored in six bits with an offset of 32, so its range is -32..31
    // and the upper limit drops by one. With 127 both ends fit a signed byte.
    int si = std::clamp(nearest(scale[size_t(s)] * id), -smax, smax - (smax == 32 ? 1 : 0));
    sc[s] = int8_t(si);
    float ds = d * float(si);
    for (int i = 0; i < sub; ++i) {
      // A sub-block whose scale rounds to zero gets zero codes and decodes to zeros.
      int v = ds ? nearest(x[s * sub + i] / ds) : 0;
      q[s * sub + i] = int8_t(std::clamp(v, -qhalf, qhalf - 1));
    }
  }
  *d_out = d;
}

void quantize_q3_k(const float* x, BlockQ3_K* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b, x += kQKK) {
    int8_t q[256], sc[16];
    float d;
    quantize_symmetric(x, 256, 16, 4, 32, q, sc, &d);
    y[b].d = f2h(d);
    std::memset(y[b].scales, 0, 12);
    for (int i = 0; i < 16; ++i) {
      // The offset makes the scale an unsigned 6-bit number. For i = 9 and a scale of -10, v is
      // 22: its low nibble 6 goes to the high nibble of scales[1], and its top bits, 1, go to bits
      // 4 and 5 of scales[9].
      int v = sc[i] + 32;
      int low = v & 0xf, high = v >> 4;
      if (i < 8) y[b].scales[i] |= uint8_t(low);
      else y[b].scales[i - 8] |= uint8_t(low << 4);
      y[b].scales[8 + i % 4] |= uint8_t(high << (2 * (i / 4)));
    }
    std::memset(y[b].qs, 0, 64);
    std::memset(y[b].hmask, 0, 32);
    // Element n·128 + j·32 + l: low bits in qs[n·32 + l] at 2j, the high bit
    // in hmask[l] at bit 4n + j (set means no −4 offset).
    for (int e = 0; e < 256; ++e) {
      int n = e / 128, j = (e % 128) / 32, l = e % 32;
      // The offset of 4 makes the code 0..7. A code of 2 becomes 6, stored as low bits 2 with the
      // mask bit set, and -3 becomes 1 with the bit clear, which the decoder reads as 1 - 4.
      int v = q[e] + 4;
      y[b].qs[n * 32 + l] |= uint8_t((v & 3) << (2 * j));
      if (v & 4) y[b].hmask[l] |= uint8_t(1 << (4 * n + j));
    }
  }
}

void dequantize_q3_k(const BlockQ3_K* x, float* y, int64_t nb) {
  const uint32_t kmask1 = 0x03030303, kmask2 = 0x0f0f0f0f;
  for (int64_t b = 0; b < nb; ++b) {
    float d_all = h2f(x[b].d);
    const uint8_t* q = x[b].qs;
    const uint8_t* hm = x[b].hmask;
    // Selects the mask bit for the current run of 32 values. It moves once per run and is not
    // reset between the two halves, so the eight runs use the eight bits of the same 32 mask
    // bytes.
    uint8_t m = 1;
    uint32_t aux[4];
    std::memcpy(aux, x[b].scales, 12);
    // Unpacks all sixteen 6-bit scales four bytes at a time. The word with the top bits is saved
    // first because aux[2] is overwritten, and aux[2] and aux[3] must be built before aux[0] and
    // aux[1] lose their high nibbles.
    uint32_t tmp = aux[2];
    aux[2] = ((aux[0] >> 4) & kmask2) | (((tmp >> 4) & kmask1) << 4);
    aux[3] = ((aux[1] >> 4) & kmask2) | (((tmp >> 6) & kmask1) << 4);
    aux[0] = (aux[0] & kmask2) | (((tmp >> 0) & kmask1) << 4);
    aux[1] = (aux[1] & kmask2) | (((tmp >> 2) & kmask1) << 4);
    int8_t scales[16];
    std::memcpy(scales, aux, 16);
    int is = 0;
    for (int n = 0; n < 256; n += 128) {
      int shift = 0;
      for (int j = 0; j < 4; ++j) {
        // Removes the offset of 32 added by the encoder, giving back the signed scale.
        float dl = d_all * float(scales[is++] - 32);
        for (int l = 0; l < 16; ++l) {
          *y++ = dl * float(int((q[l] >> shift) & 3) - ((hm[l] & m) ? 0 : 4));
        }
        dl = d_all * float(scales[is++] - 32);
        for (int l = 0; l < 16; ++l) {
          *y++ = dl * float(int((q[l + 16] >> shift) & 3) - ((hm[l + 16] & m) ? 0 : 4));
        }
        shift += 2;
        m = uint8_t(m << 1);
      }
      q += 32;
    }
  }
}

void quantize_q4_k(const float* x, BlockQ4_K* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b, x += kQKK) {
    uint8_t q[256], sc[8], mn[8];
    float d, dmin;
    // Eight sub-blocks of 32 values, with 4-bit codes and 6-bit scales and minimums, the widths
    // that pack_scale_min_k4 expects.
    quantize_affine(x, 256, 32, 15, 63, q, sc, mn, &d, &dmin);
    y[b].d = f2h(d);
    y[b].dmin = f2h(dmin);
    pack_scale_min_k4(sc, mn, y[b].scales);
    for (int c = 0; c < 4; ++c) {
      for (int l = 0; l < 32; ++l) {
        // Each group of 64 values takes 32 bytes, its first sub-block in the low nibbles and its
        // second in the high ones. Element 100 is in group 1 at offset 36, so it goes to the high
        // nibble of qs[36].
        y[b].qs[c * 32 + l] = uint8_t(q[c * 64 + l] | q[c * 64 + 32 + l] << 4);
      }
    }
  }
}

void dequantize_q4_k(const BlockQ4_K* x, float* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b) {
    float d = h2f(x[b].d), dmin = h2f(x[b].dmin);
    const uint8_t* q = x[b].qs;
    int is = 0;
    for (int j = 0; j < 256; j += 64) {
      uint8_t sc, m;
      // Reads back the 6-bit pair for one sub-block, so its bit layout and that of
      // pack_scale_min_k4 must change together. The minimum was stored negated, which is why it is
      // subtracted below.
      scale_min_k4(is, x[b].scales, &sc, &m);
      float d1 = d * sc, m1 = dmin * m;
      scale_min_k4(is + 1, x[b].scales, &sc, &m);
      float d2 = d * sc, m2 = dmin * m;
      for (int l = 0; l < 32; ++l) *y++ = d1 * float(q[l] & 0xf) - m1;
      for (int l = 0; l < 32; ++l) *y++ = d2 * float(q[l] >> 4) - m2;
      q += 32;
      is += 2;
    }
  }
}

void quantize_q5_k(const float* x, BlockQ5_K* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b, x += kQKK) {
    uint8_t q[256], sc[8], mn[8];
    float d, dmin;
    quantize_affine(x, 256, 32, 31, 63, q, sc, mn, &d, &dmin);
    y[b].d = f2h(d);
    y[b].dmin = f2h(dmin);
    pack_scale_min_k4(sc, mn, y[b].scales);
    std::memset(y[b].qh, 0, 32);
    for (int c = 0; c < 4; ++c) {
      for (int l = 0; l < 32; ++l) {
        int lo = q[c * 64 + l], hi = q[c * 64 + 32 + l];
        y[b].qs[c * 32 + l] = uint8_t((lo & 0xf) | (hi & 0xf) << 4);
        // The nibbles lie as in Q4_K, and the fifth bits of all eight sub-blocks share 32 bytes,
        // one bit per sub-block. Element 100, in the second sub-block of group 1 at l = 4, uses
        // bit 3 of qh[4].
        if (lo & 16) y[b].qh[l] |= uint8_t(1 << (2 * c));
        if (hi & 16) y[b].qh[l] |= uint8_t(1 << (2 * c + 1));
      }
    }
  }
}

void dequantize_q5_k(const BlockQ5_K* x, float* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b) {
    float d = h2f(x[b].d), dmin = h2f(x[b].dmin);
    const uint8_t* ql = x[b].qs;
    const uint8_t* qh = x[b].qh;
    int is = 0;
    // Masks for the fifth bit of the low-nibble and high-nibble sub-blocks. Both move up two bits
    // per group, matching the 2c and 2c + 1 positions of the encoder, while qh stays in place.
    uint8_t u1 = 1, u2 = 2;
    for (int j = 0; j < 256; j += 64) {
      uint8_t sc, m;
      scale_min_k4(is, x[b].scales, &sc, &m);
      float d1 = d * sc, m1 = dmin * m;
      scale_min_k4(is + 1, x[b].scales, &sc, &m);
      float d2 = d * sc, m2 = dmin * m;
      for (int l = 0; l < 32; ++l) *y++ = d1 * float((ql[l] & 0xf) + (qh[l] & u1 ? 16 : 0)) - m1;
      for (int l = 0; l < 32; ++l) *y++ = d2 * float((ql[l] >> 4) + (qh[l] & u2 ? 16 : 0)) - m2;
      ql += 32;
      is += 2;
      u1 = uint8_t(u1 << 2);
      u2 = uint8_t(u2 << 2);
    }
  }
}

void quantize_q6_k(const float* x, BlockQ6_K* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b, x += kQKK) {
    int8_t q[256], sc[16];
    float d;
    // Sixteen sub-blocks of 16 values with signed 8-bit scales, which are copied into the block
    // unpacked.
    quantize_symmetric(x, 256, 16, 32, 127, q, sc, &d);
    y[b].d = f2h(d);
    std::memcpy(y[b].scales, sc, 16);
    std::memset(y[b].ql, 0, 128);
    std::memset(y[b].qh, 0, 64);
    for (int half = 0; half < 2; ++half) {
      uint8_t* ql = y[b].ql + half * 64;
      uint8_t* qh = y[b].qh + half * 32;
      const int8_t* qq = q + half * 128;
      for (int l = 0; l < 32; ++l) {
        // The offset of 32 makes the codes 0..63. Four values spaced 32 apart are handled
        // together, since their top two bits fill one qh byte. A code of -5 becomes 27, stored as
        // nibble 11 and top bits 1.
        int v1 = qq[l] + 32, v2 = qq[l + 32] + 32, v3 = qq[l + 64] + 32, v4 = qq[l + 96] + 32;
        ql[l] = uint8_t((v1 & 0xf) | (v3 & 0xf) << 4);
        ql[l + 32] = uint8_t((v2 & 0xf) | (v4 & 0xf) << 4);
        qh[l] = uint8_t((v1 >> 4) | (v2 >> 4) << 2 | (v3 >> 4) << 4 | (v4 >> 4) << 6);
      }
    }
  }
}

void dequantize_q6_k(const BlockQ6_K* x, float* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b) {
    float d = h2f(x[b].d);
    const uint8_t* ql = x[b].ql;
    const uint8_t* qh = x[b].qh;
    const int8_t* sc = x[b].scales;
    for (int n = 0; n < 256; n += 128) {
      for (int l = 0; l < 32; ++l) {
        // Each run of 32 values spans two sub-blocks, so l / 16 picks one of a pair and the later
        // runs add 2, 4 and 6. A half uses eight scales, which is the step of sc below.
        int is = l / 16;
        int q1 = int((ql[l] & 0xf) | ((qh[l] >> 0) & 3) << 4) - 32;
        int q2 = int((ql[l + 32] & 0xf) | ((qh[l] >> 2) & 3) << 4) - 32;
        int q3 = int((ql[l] >> 4) | ((qh[l] >> 4) & 3) << 4) - 32;
        int q4 = int((ql[l + 32] >> 4) | ((qh[l] >> 6) & 3) << 4) - 32;
        y[l] = d * float(sc[is]) * float(q1);
        y[l + 32] = d * float(sc[is + 2]) * float(q2);
        y[l + 64] = d * float(sc[is + 4]) * float(q3);
        y[l + 96] = d * float(sc[is + 6]) * float(q4);
      }
      y += 128;
      ql += 64;
      qh += 32;
      sc += 8;
    }
  }
}

void quantize_q8_k(const float* x, BlockQ8_K* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b, x += kQKK) {
    float amax = 0;
    for (int j = 0; j < kQKK; ++j) amax = std::max(amax, std::fabs(x[j]));
    float d = amax / 127;
    float id = d ? 1.0f / d : 0.0f;
    // The scale is stored as a float, without the f16 rounding of the other types.
    y[b].d = d;
    for (int j = 0; j < kQKK; ++j) y[b].qs[j] = int8_t(std::clamp(nearest(x[j] * id), -127, 127));
    for (int j = 0; j < 16; ++j) {
      int s = 0;
      for (int i = 0; i < 16; ++i) s += y[b].qs[j * 16 + i];
      // Sums of the codes in groups of 16, which let a dot product apply per-sub-block minimums
      // without reading the codes again. The magnitude is at most 16 * 127 = 2032, well within
      // int16_t.
      y[b].bsums[j] = int16_t(s);
    }
  }
}

void dequantize_q8_k(const BlockQ8_K* x, float* y, int64_t nb) {
  for (int64_t b = 0; b < nb; ++b, y += kQKK) {
    for (int j = 0; j < kQKK; ++j) y[j] = x[b].d * float(x[b].qs[j]);
  }
}

}  // namespace

// Encodes n consecutive values as blocks laid end to end in y. The division drops a partial block
// at the end, so n has to be a multiple of the type's block size; quantize_from_f32 checks this
// beforehand.
void quantize_row(DType t, const float* x, std::byte* y, int64_t n) {
  int64_t nb = n / block_elements(t);
  switch (t) {
    case DType::kQ4_0: quantize_q4_0(x, reinterpret_cast<BlockQ4_0*>(y), nb); break;
    case DType::kQ4_1: quantize_q4_1(x, reinterpret_cast<BlockQ4_1*>(y), nb); break;
    case DType::kQ5_0: quantize_q5_0(x, reinterpret_cast<BlockQ5_0*>(y), nb); break;
    case DType::kQ5_1: quantize_q5_1(x, reinterpret_cast<BlockQ5_1*>(y), nb); break;
    case DType::kQ8_0: quantize_q8_0(x, reinterpret_cast<BlockQ8_0*>(y), nb); break;
    case DType::kQ8_1: quantize_q8_1(x, reinterpret_cast<BlockQ8_1*>(y), nb); break;
    case DType::kQ2_K: quantize_q2_k(x, reinterpret_cast<BlockQ2_K*>(y), nb); break;
    case DType::kQ3_K: quantize_q3_k(x, reinterpret_cast<BlockQ3_K*>(y), nb); break;
    case DType::kQ4_K: quantize_q4_k(x, reinterpret_cast<BlockQ4_K*>(y), nb); break;
    case DType::kQ5_K: quantize_q5_k(x, reinterpret_cast<BlockQ5_K*>(y), nb); break;
    case DType::kQ6_K: quantize_q6_k(x, reinterpret_cast<BlockQ6_K*>(y), nb); break;
    case DType::kQ8_K: quantize_q8_k(x, reinterpret_cast<BlockQ8_K*>(y), nb); break;
    // Types without a block format leave the output unwritten, and no error is reported. The
    // public quantize rejects them earlier.
    default: break;
  }
}

// Takes n in values, not bytes, with the same whole-block condition as quantize_row, and casts x
// to the block type that row was written with.
void dequantize_row(DType t, const std::byte* x, float* y, int64_t n) {
  int64_t nb = n / block_elements(t);
  switch (t) {
    case DType::kQ4_0: dequantize_q4_0(reinterpret_cast<const BlockQ4_0*>(x), y, nb); break;
    case DType::kQ4_1: dequantize_q4_1(reinterpret_cast<const BlockQ4_1*>(x), y, nb); break;
    case DType::kQ5_0: dequantize_q5_0(reinterpret_cast<const BlockQ5_0*>(x), y, nb); break;
    case DType::kQ5_1: dequantize_q5_1(reinterpret_cast<const BlockQ5_1*>(x), y, nb); break;
    case DType::kQ8_0: dequantize_q8_0(reinterpret_cast<const BlockQ8_0*>(x), y, nb); break;
    case DType::kQ8_1: dequantize_q8_1(reinterpret_cast<const BlockQ8_1*>(x), y, nb); break;
    case DType::kQ2_K: dequantize_q2_k(reinterpret_cast<const BlockQ2_K*>(x), y, nb); break;
    case DType::kQ3_K: dequantize_q3_k(reinterpret_cast<const BlockQ3_K*>(x), y, nb); break;
    case DType::kQ4_K: dequantize_q4_k(reinterpret_cast<const BlockQ4_K*>(x), y, nb); break;
    case DType::kQ5_K: dequantize_q5_k(reinterpret_cast<const BlockQ5_K*>(x), y, nb); break;
    case DType::kQ6_K: dequantize_q6_k(reinterpret_cast<const BlockQ6_K*>(x), y, nb); break;
    case DType::kQ8_K: dequantize_q8_k(reinterpret_cast<const BlockQ8_K*>(x), y, nb); break;
    default: break;
  }
}

Result<Tensor> quantize(const Tensor& t, DType q) {
  if (!is_quantized(q)) return detail::type_error("quantize", q);
  // Every source goes through f32, the one input form of the encoders. A failed conversion is
  // returned as it is.
  auto f = to_dtype(t, DType::kF32);
  if (!f) return f;
  // The tensor is made contiguous because quantize_from_f32 walks the data as one flat array and
  // ignores strides.
  return detail::quantize_from_f32(contiguous(*f), q);
}

namespace detail {

void dequantize_row(DType t, const std::byte* src, float* dst, int64_t n) {
  // The namespace has to be spelled out: an unqualified call would find this function itself and
  // recurse without end.
  tensor::dequantize_row(t, src, dst, n);
}

Result<Tensor> dequantize_to_f32(const Tensor& t) {
  Tensor out = empty(t.shape(), DType::kF32, t.device());
  int64_t row = t.rank() ? t.dim(-1) : 0;
  // Leaves before the division by row below, which would fail on an empty last axis.
  if (t.numel() == 0 || row == 0) return out;
  int64_t rows = t.numel() / row;
  // Blocks do not cross rows, so each row starts at a fixed byte distance from the previous one.
  // This lets the parallel ranges decode rows independently into separate parts of dst.
  int64_t row_bytes = storage_bytes(t.dtype(), row);
  const std::byte* src = t.raw();
  float* dst = out.data<float>();
  parallel_for(rows, row_grain(row), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) tensor::dequantize_row(t.dtype(), src + r * row_bytes, dst + r * row, row);
  });
  return out;
}

Result<Tensor> quantize_from_f32(const Tensor& t, DType type) {
  int64_t be = block_elements(type);
  // The rank test comes first so that the last axis is not queried on a scalar. Each row must be a
  // whole number of blocks: with a block of 256, a last axis of 512 passes and 300 is refused.
  if (t.rank() == 0 || t.dim(-1) % be != 0) {
    return make_error(fmt::format("quantize: last axis of {} is not a multiple of the {} block of {}",
                                  dims_text(t.shape()), be, dtype_name(type)));
  }
  Tensor out = empty(t.shape(), type, t.device());
  int64_t row = t.dim(-1);
  // A zero-length axis passes the block check, since 0 is a multiple of any block, so it has to be
  // caught before the division by row.
  if (t.numel() == 0) return out;
  int64_t rows = t.numel() / row;
  int64_t row_bytes = storage_bytes(type, row);
  const float* src = t.data<float>();
  // A block cannot hold NaN or inf: its scale would become NaN or inf and
  // the conversion of NaN to an integer step is undefined, so such weights
  // would come back as arbitrary numbers.
  for (int64_t i = 0; i < t.numel(); ++i) {
    // The scan runs before the parallel part, where a worker could not return the error from this
    // function. The index reported is the flat position of the first bad element.
    if (!std::isfinite(src[i])) {
      return make_error(fmt::format("quantize: element {} of {} is {}; {} holds finite values only",
                                    i, dims_text(t.shape()), src[i], dtype_name(type)));
    }
  }
  std::byte* dst = out.raw();
  // Workers share no output bytes, since each row has its own row_bytes range in dst.
  parallel_for(rows, row_grain(row, 4096), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) quantize_row(type, src + r * row, dst + r * row_bytes, row);
  });
  return out;
}

}  // namespace detail
}  // namespace qiro::tensor
