#include "resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include <immintrin.h>

namespace qiro::image::detail {

namespace {

// Resampling kernels within their published definitions.
double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double a = x * std::numbers::pi;
  return std::sin(a) / a;
}

double kernel(ResizeFilter f, double x) {
  const double ax = std::abs(x);
  switch (f) {
    case ResizeFilter::kTriangle:
      return ax < 1.0 ? 1.0 - ax : 0.0;
    case ResizeFilter::kCatmullRom:
      // The cubic with B = 0, C = 0.5.
      if (ax < 1.0) return (9.0 * ax * ax * ax - 15.0 * ax * ax + 6.0) / 6.0;
      if (ax < 2.0) return (-3.0 * ax * ax * ax + 15.0 * ax * ax - 24.0 * ax + 12.0) / 6.0;
      return 0.0;
    case ResizeFilter::kGaussian:
      // Standard deviation 0.5.
      return std::exp(-2.0 * x * x) / std::sqrt(std::numbers::pi / 2.0);
    case ResizeFilter::kLanczos3:
      return ax < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
    case ResizeFilter::kNearest:
      break;
  }
  return 0.0;
}

double support(ResizeFilter f) {
  switch (f) {
    case ResizeFilter::kTriangle:
      return 1.0;
    case ResizeFilter::kCatmullRom:
      return 2.0;
    case ResizeFilter::kGaussian:
    case ResizeFilter::kLanczos3:
      return 3.0;
    case ResizeFilter::kNearest:
      break;
  }
  return 0.5;
}

// The taps of one axis: for output index o, `count[o]` weights starting at
// source index `first[o]`, in `weights` at o * stride. Both `first[o]` and
// `first[o] + count[o]` never decrease with o.
struct Taps {
  std::vector<uint32_t> first, count;
  std::vector<float> weights;
  size_t stride = 0;
};

// The most source samples one output sample reads.
size_t taps_stride(uint32_t n, uint32_t m, ResizeFilter f) {
  const double reach = support(f) * std::max(static_cast<double>(n) / m, 1.0);
  return static_cast<size_t>(std::ceil(2 * reach)) + 2;
}

// Output o samples the source around (o + 0.5) * n / m; when shrinking the
// kernel widens by the ratio so every source sample contributes.
Taps make_taps(uint32_t n, uint32_t m, ResizeFilter f) {
  const double ratio = static_cast<double>(n) / m;
  const double scale = std::max(ratio, 1.0);
  const double reach = support(f) * scale;
  Taps t;
  t.stride = taps_stride(n, m, f);
  t.first.resize(m);
  t.count.resize(m);
  t.weights.assign(size_t{m} * t.stride, 0.0f);
  std::vector<double> w(t.stride);
  for (uint32_t o = 0; o < m; ++o) {
    const double centre = (o + 0.5) * ratio;
    int64_t left = static_cast<int64_t>(std::floor(centre - reach));
    int64_t right = static_cast<int64_t>(std::ceil(centre + reach));
    left = std::clamp<int64_t>(left, 0, n - 1);
    right = std::clamp<int64_t>(right, left + 1, n);
    double sum = 0;
    size_t k = 0;
    for (int64_t i = left; i < right && k < t.stride; ++i, ++k) {
      w[k] = kernel(f, (i + 0.5 - centre) / scale);
      sum += w[k];
    }
    t.first[o] = static_cast<uint32_t>(left);
    t.count[o] = static_cast<uint32_t>(k);
    for (size_t j = 0; j < k; ++j) {
      t.weights[o * t.stride + j] = static_cast<float>(sum != 0.0 ? w[j] / sum : (j == 0 ? 1.0 : 0.0));
    }
  }
  return t;
}

uint8_t round_clamp(float v) { return static_cast<uint8_t>(std::clamp(std::nearbyint(v), 0.0f, 255.0f)); }

// The arithmetic every kernel follows: each intermediate sample is
// w[0] x[0] + w[1] x[1] + ... summed in tap order in float (products and
// sums rounded one by one, never fused), each output sample likewise down
// the intermediate's column, then rounded to nearest (ties to even) and
// clamped. These loops are that arithmetic as plainly as it can be written.
Image resample_plain(const Image& in, uint32_t width, uint32_t height, const Taps& tx, const Taps& ty) {
  const size_t c = in.channels, row_out = size_t{width} * c;
  // Intermediate row s in slot s % window: one output row's rows never
  // share a slot.
  const size_t window = std::min<size_t>(ty.stride, in.height);
  std::vector<float> ring(window * row_out);
  std::vector<int64_t> held(window, -1);
  auto row = [&](uint32_t s) -> const float* {
    float* mid = ring.data() + (s % window) * row_out;
    if (held[s % window] == s) return mid;
    held[s % window] = s;
    const uint8_t* src = in.pixels.data() + size_t{s} * in.width * c;
    for (size_t o = 0; o < width; ++o) {
      const float* w = tx.weights.data() + o * tx.stride;
      for (size_t ch = 0; ch < c; ++ch) {
        float acc = w[0] * static_cast<float>(src[tx.first[o] * c + ch]);
        for (size_t t = 1; t < tx.count[o]; ++t) acc += w[t] * static_cast<float>(src[(tx.first[o] + t) * c + ch]);
        mid[o * c + ch] = acc;
      }
    }
    return mid;
  };
  Image out{width, height, in.channels, PixelBytes(row_out * height)};
  std::vector<const float*> rows(ty.stride);
  for (size_t y = 0; y < height; ++y) {
    const float* w = ty.weights.data() + y * ty.stride;
    for (size_t t = 0; t < ty.count[y]; ++t) rows[t] = row(ty.first[y] + t);
    for (size_t j = 0; j < row_out; ++j) {
      float acc = w[0] * rows[0][j];
      for (size_t t = 1; t < ty.count[y]; ++t) acc += w[t] * rows[t][j];
      out.pixels[y * row_out + j] = round_clamp(acc);
    }
  }
  return out;
}

// The vector kernels. Across, a block of kRows consecutive source rows is
// resampled at once with one row in each vector lane: the block's samples
// are turned so that a source sample's kRows values lie side by side, each
// output sample is then its taps' weights (one broadcast each) times whole
// vectors, and the results are turned back into rows. No lane is idle and
// no sample is gathered, whatever the filter and the ratio. Down, a row of
// the output is a sum of whole intermediate rows.

using V8 = float __attribute__((vector_size(32)));

template <class V>
inline V load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
inline void store(float* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// Samples [from, from + n) of eight rows, each sample's eight values as
// floats at dst + (j - from) * 8 (row i in lane i). The bytes `ahead`
// further on in each row (0: none) are fetched into the cache meanwhile.
void turn_in8(const uint8_t* const* rows, size_t from, size_t n, float* dst, size_t ahead) {
  constexpr size_t stride = 8;
  size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    __m128i a[8], b[8], c[8];
    for (int i = 0; i < 8; ++i) {
      if (ahead != 0 && j % 64 == 0) {
        _mm_prefetch(reinterpret_cast<const char*>(rows[i] + from + j + ahead), _MM_HINT_T0);
      }
      a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i] + from + j));
    }
    // Bytes to pairs of rows, to quads, to all eight: after the last step
    // each vector holds two samples, eight bytes each.
    for (int i = 0; i < 4; ++i) {
      b[i] = _mm_unpacklo_epi8(a[2 * i], a[2 * i + 1]);
      b[i + 4] = _mm_unpackhi_epi8(a[2 * i], a[2 * i + 1]);
    }
    for (int g = 0; g < 2; ++g) {
      for (int h = 0; h < 2; ++h) {
        c[4 * g + 2 * 0 + h] = _mm_unpacklo_epi16(b[4 * g + 2 * h], b[4 * g + 2 * h + 1]);
        c[4 * g + 2 * 1 + h] = _mm_unpackhi_epi16(b[4 * g + 2 * h], b[4 * g + 2 * h + 1]);
      }
    }
    // c[4g + 2q + h]: samples 8g + 4q .. 8g + 4q + 3, rows 4h .. 4h + 3.
    for (int g = 0; g < 4; ++g) {
      const __m128i lo = _mm_unpacklo_epi32(c[2 * g], c[2 * g + 1]);
      const __m128i hi = _mm_unpackhi_epi32(c[2 * g], c[2 * g + 1]);
      const __m128i pairs[2] = {lo, hi};
      for (int k = 0; k < 2; ++k) {
        float* d = dst + (j + 4 * g + 2 * k) * stride;
        _mm256_storeu_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(pairs[k])));
        _mm256_storeu_ps(d + stride, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_unpackhi_epi64(pairs[k], pairs[k]))));
      }
    }
  }
  for (; j < n; ++j) {
    for (int i = 0; i < 8; ++i) dst[j * stride + i] = rows[i][from + j];
  }
}

// The way back: n samples, each eight values at src + j * 8, as samples
// [0, n) of eight rows.
void turn_out8(const float* src, size_t n, float* const* rows) {
  constexpr size_t stride = 8;
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    __m256 q[8], t[8], s[8];
    for (int k = 0; k < 8; ++k) q[k] = _mm256_loadu_ps(src + (j + k) * stride);
    for (int k = 0; k < 8; k += 2) {
      t[k] = _mm256_unpacklo_ps(q[k], q[k + 1]);
      t[k + 1] = _mm256_unpackhi_ps(q[k], q[k + 1]);
    }
    for (int k = 0; k < 8; k += 4) {
      s[k] = _mm256_shuffle_ps(t[k], t[k + 2], 0x44);
      s[k + 1] = _mm256_shuffle_ps(t[k], t[k + 2], 0xEE);
      s[k + 2] = _mm256_shuffle_ps(t[k + 1], t[k + 3], 0x44);
      s[k + 3] = _mm256_shuffle_ps(t[k + 1], t[k + 3], 0xEE);
    }
    for (int k = 0; k < 4; ++k) {
      _mm256_storeu_ps(rows[k] + j, _mm256_permute2f128_ps(s[k], s[k + 4], 0x20));
      _mm256_storeu_ps(rows[k + 4] + j, _mm256_permute2f128_ps(s[k], s[k + 4], 0x31));
    }
  }
  for (; j < n; ++j) {
    for (int i = 0; i < 8; ++i) rows[i][j] = src[j * stride + i];
  }
}

// Output pixels [oa, ob) of the turned block: `in` holds source pixels
// from `sa` on, C samples a pixel; the result goes to `out`, pixel oa
// first.
template <class V, size_t C>
inline void across(const Taps& tx, const float* in, uint32_t sa, uint32_t oa, uint32_t ob, float* out) {
  constexpr size_t R = sizeof(V) / sizeof(float);
  for (uint32_t o = oa; o < ob; ++o) {
    const float* w = tx.weights.data() + size_t{o} * tx.stride;
    const float* p = in + size_t{tx.first[o] - sa} * C * R;
    V acc[C];
    const V w0 = V{} + w[0];
    for (size_t ch = 0; ch < C; ++ch) acc[ch] = w0 * load<V>(p + ch * R);
    const uint32_t taps = tx.count[o];
    for (uint32_t t = 1; t < taps; ++t) {
      p += C * R;
      const V wt = V{} + w[t];
      for (size_t ch = 0; ch < C; ++ch) acc[ch] = acc[ch] + wt * load<V>(p + ch * R);
    }
    float* d = out + size_t{o - oa} * C * R;
    for (size_t ch = 0; ch < C; ++ch) store(d + ch * R, acc[ch]);
  }
}

template <class V>
inline void across_any(size_t c, const Taps& tx, const float* in, uint32_t sa, uint32_t oa, uint32_t ob, float* out) {
  switch (c) {
    case 1:
      return across<V, 1>(tx, in, sa, oa, ob, out);
    case 2:
      return across<V, 2>(tx, in, sa, oa, ob, out);
    case 3:
      return across<V, 3>(tx, in, sa, oa, ob, out);
    default:
      return across<V, 4>(tx, in, sa, oa, ob, out);
  }
}

// Eight sums rounded to nearest, clamped to 0..255, stored as eight bytes.
inline void store_bytes(uint8_t* dst, const V8& sum) {
  const __m256 r = _mm256_round_ps(reinterpret_cast<const __m256&>(sum), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256 clamped = _mm256_min_ps(_mm256_max_ps(r, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  const __m256i v = _mm256_cvttps_epi32(clamped);
  const __m128i w16 = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(w16, w16));
}

// One output row from the intermediate rows `rows` (one a tap) and their
// weights `w`.
template <class V>
inline void down(const float* const* rows, const float* w, uint32_t taps, size_t n, uint8_t* dst) {
  constexpr size_t L = sizeof(V) / sizeof(float);
  size_t j = 0;
  // Four sums at once, to keep the adders busy.
  for (; j + 4 * L <= n; j += 4 * L) {
    V a[4];
    const V w0 = V{} + w[0];
    for (int k = 0; k < 4; ++k) a[k] = w0 * load<V>(rows[0] + j + k * L);
    for (uint32_t t = 1; t < taps; ++t) {
      const V wt = V{} + w[t];
      for (int k = 0; k < 4; ++k) a[k] = a[k] + wt * load<V>(rows[t] + j + k * L);
    }
    for (int k = 0; k < 4; ++k) store_bytes(dst + j + k * L, a[k]);
  }
  for (; j + L <= n; j += L) {
    V a = (V{} + w[0]) * load<V>(rows[0] + j);
    for (uint32_t t = 1; t < taps; ++t) a = a + (V{} + w[t]) * load<V>(rows[t] + j);
    store_bytes(dst + j, a);
  }
  for (; j < n; ++j) {
    float acc = w[0] * rows[0][j];
    for (uint32_t t = 1; t < taps; ++t) acc += w[t] * rows[t][j];
    dst[j] = round_clamp(acc);
  }
}

// The most source pixels the vector kernels read for one strip of output
// pixels; a filter that reads more for one pixel (shrinking by more than
// about 60 times) goes through the plain loops.
constexpr uint32_t kStripSource = 384;

// The vector resampler; V holds one value of each of a block's rows. The
// source is read a block of rows at a time from top to bottom, each row
// from left to right, so that the reads stream.
template <class V>
class Resampler {
 public:
  static constexpr size_t kRows = sizeof(V) / sizeof(float);
  // Output pixels resampled across together: with the source pixels they
  // read, turned, they stay within the first-level cache when shrinking by
  // up to about two.
  static constexpr uint32_t kStripOut = 1024 / kRows;

  Resampler(const Image& in, uint32_t width, uint32_t height, const Taps& tx, const Taps& ty)
      : in_(in),
        width_(width),
        height_(height),
        tx_(tx),
        ty_(ty),
        c_(in.channels),
        in_row_(size_t{in.width} * in.channels),
        row_out_(size_t{width} * in.channels),
        // One output row reads at most ceil((taps - 1) / kRows) + 1
        // consecutive blocks; block b goes to place b % places, so those
        // never share a place. A source with fewer blocks keeps them all.
        places_(std::min((ty.stride - 1 + kRows - 1) / kRows + 1, (size_t{in.height} + kRows - 1) / kRows)),
        ring_(places_ * kRows * row_out_),
        held_(places_, -1),
        turned_(size_t{kStripSource} * c_ * kRows),
        across_(size_t{kStripOut} * c_ * kRows),
        spare_(row_out_) {}

  inline Image run() {
    Image out{width_, height_, in_.channels, PixelBytes(row_out_ * height_)};
    std::vector<const float*> rows(ty_.stride);
    for (uint32_t y = 0; y < height_; ++y) {
      const uint32_t taps = ty_.count[y];
      for (uint32_t t = 0; t < taps; ++t) rows[t] = row(ty_.first[y] + t);
      down<V>(rows.data(), ty_.weights.data() + size_t{y} * ty_.stride, taps, row_out_,
              out.pixels.data() + size_t{y} * row_out_);
    }
    return out;
  }

 private:
  // Intermediate row s, resampling its block first when the ring lacks it.
  inline const float* row(uint32_t s) {
    const size_t block = s / kRows, place = block % places_;
    if (held_[place] != static_cast<int64_t>(block)) {
      resample_block(block, place);
      held_[place] = static_cast<int64_t>(block);
    }
    return ring_.data() + (place * kRows + s % kRows) * row_out_;
  }

  inline void resample_block(size_t block, size_t place) {
    const uint8_t* src[kRows];
    float* dst[kRows];
    for (size_t i = 0; i < kRows; ++i) {
      const size_t y = block * kRows + i;
      // Rows past the end repeat the last; their results are dropped.
      src[i] = in_.pixels.data() + std::min<size_t>(y, in_.height - 1) * in_row_;
      dst[i] = y < in_.height ? ring_.data() + (place * kRows + i) * row_out_ : spare_.data();
    }
    for (uint32_t oa = 0; oa < width_;) {
      const uint32_t sa = tx_.first[oa];
      uint32_t ob = oa + 1, sb = sa + tx_.count[oa];
      while (ob < width_ && ob - oa < kStripOut && tx_.first[ob] + tx_.count[ob] - sa <= kStripSource) {
        sb = std::max(sb, tx_.first[ob] + tx_.count[ob]);
        ++ob;
      }
      // The same columns of the next block are fetched while these are
      // turned: eight rows read side by side are more streams than the
      // hardware prefetcher follows, and the next block's reads then
      // overlap this block's arithmetic.
      const size_t ahead = (block + 2) * kRows <= in_.height ? kRows * in_row_ : 0;
      turn_in8(src, sa * c_, (sb - sa) * c_, turned_.data(), ahead);
      across_any<V>(c_, tx_, turned_.data(), sa, oa, ob, across_.data());
      float* out_rows[kRows];
      for (size_t i = 0; i < kRows; ++i) out_rows[i] = dst[i] + size_t{oa} * c_;
      turn_out8(across_.data(), size_t{ob - oa} * c_, out_rows);
      oa = ob;
    }
  }

  const Image& in_;
  const uint32_t width_, height_;
  const Taps &tx_, &ty_;
  const size_t c_, in_row_, row_out_;
  // The ring of intermediate rows: block b of kRows rows in place
  // b % places_, which held_ names (-1 when empty).
  const size_t places_;
  std::vector<float> ring_;
  std::vector<int64_t> held_;
  std::vector<float> turned_, across_, spare_;
};

Image resample_vector(const Image& in, uint32_t width, uint32_t height, const Taps& tx, const Taps& ty) {
  return Resampler<V8>(in, width, height, tx, ty).run();
}


// The fixed-point kernels, rows down first, then across. Weights are
// integers with kWeightBits fraction bits, each output's set summing to
// exactly 1 << kWeightBits. Down, the source bytes of one output row's
// taps are summed in 32 bits and kept with kMidBits fraction bits as
// 16-bit intermediate samples (Catmull-Rom's and Lanczos' overshoot
// included, that stays below 2^15); across, those are summed in 32 bits
// again and rounded once to a byte. Weights and intermediate together
// round by far less than one level, so a result is the float one or its
// neighbour. One intermediate row is made and used at a time: it stays in
// the cache. Products come in pairs of taps (_mm256_madd_epi16).
constexpr int kWeightBits = 14;
constexpr int kMidBits = 6;
constexpr int kDownShift = kWeightBits - kMidBits;
constexpr int kAcrossShift = kWeightBits + kMidBits;
// The most taps a side the fixed-point kernels take: the weights' rounding
// errors (at most 2^-15 each, summing to 0) then move a result by at most
// a quarter of a level.
constexpr size_t kFixedTaps = 64;

// The `count` float weights at `w` as integers summing exactly to
// 1 << kWeightBits: each rounded, what rounding lost or gained put on the
// largest.
void quantise(const float* w, uint32_t count, int16_t* out) {
  int32_t sum = 0;
  uint32_t largest = 0;
  for (uint32_t t = 0; t < count; ++t) {
    out[t] = static_cast<int16_t>(std::lrint(w[t] * static_cast<float>(1 << kWeightBits)));
    sum += out[t];
    if (std::abs(w[t]) > std::abs(w[largest])) largest = t;
  }
  out[largest] = static_cast<int16_t>(out[largest] + ((1 << kWeightBits) - sum));
}

// Two weights as one 32-bit lane for _mm256_madd_epi16: the first in the
// low half.
int32_t weight_pair(int16_t a, int16_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(a)) |
                              (static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16));
}

int16_t saturate16(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767)); }

// One intermediate row: n samples of the source rows `rows` (one per
// weight, two per entry of `pairs`) summed with the pairs' weights.
void down_fixed(const uint8_t* const* rows, const int32_t* pairs, uint32_t npairs, size_t n, int16_t* dst) {
  size_t j = 0;
  const __m256i half = _mm256_set1_epi32(1 << (kDownShift - 1));
  for (; j + 16 <= n; j += 16) {
    __m256i lo = half, hi = half;
    for (uint32_t p = 0; p < npairs; ++p) {
      const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * p] + j)));
      const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * p + 1] + j)));
      const __m256i w = _mm256_set1_epi32(pairs[p]);
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w));
    }
    // Unpacking and packing both work within 128-bit halves: the samples
    // come back in order.
    const __m256i v = _mm256_packs_epi32(_mm256_srai_epi32(lo, kDownShift), _mm256_srai_epi32(hi, kDownShift));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + j), v);
  }
  for (; j < n; ++j) {
    int32_t acc = 1 << (kDownShift - 1);
    for (uint32_t p = 0; p < npairs; ++p) {
      const int32_t w = pairs[p];
      acc += static_cast<int16_t>(w & 0xffff) * rows[2 * p][j] + static_cast<int16_t>(w >> 16) * rows[2 * p + 1][j];
    }
    dst[j] = saturate16(acc >> kDownShift);
  }
}

class FixedResampler {
 public:
  FixedResampler(const Image& in, uint32_t width, uint32_t height, const Taps& tx, const Taps& ty)
      : in_(in), width_(width), height_(height), tx_(tx), ty_(ty), c_(in.channels) {
    std::vector<int16_t> q(std::max(tx.stride, ty.stride) + 4, 0);
    // Down: the weights of output row y in pairs, at y * pairs_stride_.
    pairs_stride_ = (ty.stride + 1) / 2;
    down_pairs_.assign(size_t{height} * pairs_stride_, 0);
    for (uint32_t y = 0; y < height; ++y) {
      std::fill(q.begin(), q.end(), 0);
      quantise(ty.weights.data() + size_t{y} * ty.stride, ty.count[y], q.data());
      for (size_t p = 0; p < (ty.count[y] + 1) / 2; ++p) {
        down_pairs_[y * pairs_stride_ + p] = weight_pair(q[2 * p], q[2 * p + 1]);
      }
    }
    // Across: output pixels two at a time, o in the low half of a vector
    // and o + 1 in the high half; vector k of the two holds each one's taps
    // 2k and 2k + 1 as a pair, repeated for the four channels. The pair
    // reads as many taps as the wider of its two.
    pairs_across_ = (tx.stride + 1) / 2;
    across_pairs_.assign(size_t{(width + 1) / 2} * pairs_across_, Quad{});
    for (uint32_t o = 0; o < width; ++o) {
      std::fill(q.begin(), q.end(), 0);
      quantise(tx.weights.data() + size_t{o} * tx.stride, tx.count[o], q.data());
      for (size_t k = 0; k < pairs_across_; ++k) {
        int32_t* lanes = across_pairs_[size_t{o / 2} * pairs_across_ + k].lanes + 4 * (o % 2);
        std::fill(lanes, lanes + 4, weight_pair(q[2 * k], q[2 * k + 1]));
      }
    }
    // Two pixels' samples (16-bit) to the pairs (first pixel's channel ch,
    // second pixel's channel ch) the weights multiply; absent channels 0.
    alignas(16) uint8_t m[16];
    for (size_t ch = 0; ch < 4; ++ch) {
      for (size_t b = 0; b < 2; ++b) {
        m[4 * ch + b] = ch < c_ ? static_cast<uint8_t>(2 * ch + b) : 0x80;
        m[4 * ch + 2 + b] = ch < c_ ? static_cast<uint8_t>(2 * (c_ + ch) + b) : 0x80;
      }
    }
    const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(m));
    pick_ = _mm256_setr_m128i(mask, mask);
  }

  Image run() {
    const size_t in_row = size_t{in_.width} * c_, row_out = size_t{width_} * c_;
    Image out{width_, height_, in_.channels, PixelBytes(row_out * height_)};
    // Past its end the intermediate row has room for the widest read of
    // the last pixel's taps (their weights there are 0).
    std::vector<int16_t> mid(in_row + (2 * pairs_across_ + 4) * c_ + 16, 0);
    std::vector<uint8_t> line(row_out + 4);
    std::vector<const uint8_t*> rows(2 * pairs_stride_);
    for (uint32_t y = 0; y < height_; ++y) {
      const uint32_t taps = ty_.count[y];
      for (uint32_t t = 0; t < taps; ++t) rows[t] = in_.pixels.data() + size_t{ty_.first[y] + t} * in_row;
      if (taps % 2 != 0) rows[taps] = rows[taps - 1];
      down_fixed(rows.data(), down_pairs_.data() + size_t{y} * pairs_stride_, (taps + 1) / 2, in_row, mid.data());
      // What a row's last pixel writes past its end (up to 3 bytes) lands
      // in the rows after it, written later; where the image ends first the
      // row goes through `line`.
      if (size_t{y + 1} * row_out + 4 <= out.pixels.size()) {
        across(mid.data(), out.pixels.data() + size_t{y} * row_out);
      } else {
        across(mid.data(), line.data());
        std::memcpy(out.pixels.data() + size_t{y} * row_out, line.data(), row_out);
      }
    }
    return out;
  }

 private:
  // One output row from one intermediate row; each pixel's four bytes are
  // written whole, so `dst` has room for one more pixel's worth.
  void across(const int16_t* mid, uint8_t* dst) const {
    const __m256i half = _mm256_set1_epi32(1 << (kAcrossShift - 1));
    for (uint32_t o = 0; o < width_; o += 2) {
      // A last odd pixel is paired with itself; its twin is not stored.
      const uint32_t o1 = std::min(o + 1, width_ - 1);
      const int16_t* p0 = mid + size_t{tx_.first[o]} * c_;
      const int16_t* p1 = mid + size_t{tx_.first[o1]} * c_;
      const Quad* w = across_pairs_.data() + size_t{o / 2} * pairs_across_;
      const uint32_t pairs = (std::max(tx_.count[o], tx_.count[o1]) + 1) / 2;
      __m256i acc = half;
      for (uint32_t k = 0; k < pairs; ++k) {
        const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p1 + 2 * k * c_),
                                              reinterpret_cast<const __m128i*>(p0 + 2 * k * c_));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(v, pick_), w[k].load()));
      }
      acc = _mm256_srai_epi32(acc, kAcrossShift);
      acc = _mm256_packus_epi16(_mm256_packs_epi32(acc, acc), acc);
      const uint32_t b0 = static_cast<uint32_t>(_mm256_cvtsi256_si32(acc));
      const uint32_t b1 = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(acc, 1)));
      std::memcpy(dst + size_t{o} * c_, &b0, 4);
      if (o + 1 < width_) std::memcpy(dst + size_t{o + 1} * c_, &b1, 4);
    }
  }

  const Image& in_;
  const uint32_t width_, height_;
  const Taps &tx_, &ty_;
  const size_t c_;
  size_t pairs_stride_ = 0, pairs_across_ = 0;
  std::vector<int32_t> down_pairs_;
  // Weights as _mm256_madd_epi16 takes them.
  struct alignas(32) Quad {
    int32_t lanes[8];
    __m256i load() const { return _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes)); }
  };
  std::vector<Quad> across_pairs_;
  __m256i pick_;
};

Image resample_fixed(const Image& in, uint32_t width, uint32_t height, const Taps& tx, const Taps& ty) {
  return FixedResampler(in, width, height, tx, ty).run();
}

// Exact halving with the triangle filter. Away from the image's edges an
// output sample reads 4 x 4 source samples with weights 1 3 3 1 (over 8)
// a side: integers, so the sum is exact in 16 bits, and rounded half to
// even it is the byte the plain loops' float sum (exact there too) gives.
// Across first, on bytes: _mm256_maddubs_epi16 multiplies pairs of source
// bytes by the pairs (1, 3) and (3, 1). Each source row is done once; the
// four 16-bit rows one output row reads stay in a ring, in the cache, and
// down adds them. The outermost output rows and columns read three taps of
// other weights: they follow the plain loops' arithmetic sample by sample.
class Halver {
 public:
  // Whether the interior taps of `t` (n = 2m source samples to m) are the
  // ones this kernel has built in.
  static bool fits(const Taps& t, uint32_t m) {
    if (m < 3) return false;
    for (uint32_t o = 1; o + 1 < m; ++o) {
      const float* w = t.weights.data() + size_t{o} * t.stride;
      if (t.first[o] != 2 * o - 1 || t.count[o] != 4 || w[0] != 0.125f || w[1] != 0.375f || w[2] != 0.375f ||
          w[3] != 0.125f) {
        return false;
      }
    }
    return true;
  }

  Halver(const Image& in, const Taps& tx, const Taps& ty)
      : in_(in),
        width_(in.width / 2),
        height_(in.height / 2),
        tx_(tx),
        ty_(ty),
        c_(in.channels),
        in_row_(size_t{in.width} * in.channels),
        row_out_(size_t{width_} * in.channels),
        // A row's interior samples, and room for the last vector store.
        ring_stride_((size_t{width_} - 2) * in.channels + 16),
        ring_(4 * ring_stride_) {}

  Image run() {
    Image out{width_, height_, in_.channels, PixelBytes(row_out_ * height_)};
    uint32_t next = 1;  // the next source row to resample across
    for (uint32_t y = 1; y + 1 < height_; ++y) {
      for (; next <= 2 * y + 2; ++next) across_row(next);
      uint8_t* dst = out.pixels.data() + size_t{y} * row_out_;
      down(slot(2 * y - 1), slot(2 * y), slot(2 * y + 1), slot(2 * y + 2), (size_t{width_} - 2) * c_, dst + c_);
      plain_pixel(0, y, dst);
      plain_pixel(width_ - 1, y, dst + size_t{width_ - 1} * c_);
    }
    for (uint32_t y : {0u, height_ - 1}) {
      uint8_t* dst = out.pixels.data() + size_t{y} * row_out_;
      for (uint32_t o = 0; o < width_; ++o) plain_pixel(o, y, dst + size_t{o} * c_);
    }
    return out;
  }

 private:
  int16_t* slot(uint32_t s) { return ring_.data() + (s % 4) * ring_stride_; }

  // Source row s resampled across for the interior output pixels, eight
  // times the plain loops' sums, in its slot.
  void across_row(uint32_t s) {
    const uint8_t* src = in_.pixels.data() + size_t{s} * in_row_;
    switch (c_) {
      case 1:
        return across<1>(src, slot(s));
      case 2:
        return across<2>(src, slot(s));
      case 3:
        return across<3>(src, slot(s));
      default:
        return across<4>(src, slot(s));
    }
  }

  template <size_t C>
  void across(const uint8_t* src, int16_t* dst) const {
    // P output pixels in each 128-bit half: their two pairs of taps span
    // at most 16 bytes.
    constexpr uint32_t P = C == 3 ? 2 : 8 / C;
    alignas(16) uint8_t m[16];
    for (uint32_t j = 0; j < 8; ++j) {
      const uint32_t k = j / C, ch = j % C;
      m[2 * j] = j < P * C ? static_cast<uint8_t>(2 * k * C + ch) : 0x80;
      m[2 * j + 1] = j < P * C ? static_cast<uint8_t>((2 * k + 1) * C + ch) : 0x80;
    }
    const __m256i pick = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(m)));
    // maddubs: the low byte of each pair times the low weight.
    const __m256i w13 = _mm256_set1_epi16(0x0301), w31 = _mm256_set1_epi16(0x0103);
    const __m256i close_up = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    uint32_t o = 1;
    // Pixels o .. o + 2P - 1, all interior; the last load ends in the row.
    for (; o + 2 * P < width_ && (2 * (o + P) + 1) * C + 16 <= in_row_; o += 2 * P) {
      const uint8_t* p0 = src + (2 * o - 1) * C;
      const uint8_t* p1 = p0 + 2 * P * C;
      const __m256i lead =
          _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p1), reinterpret_cast<const __m128i*>(p0));
      const __m256i trail =
          _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p1 + 2 * C), reinterpret_cast<const __m128i*>(p0 + 2 * C));
      __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(lead, pick), w13),
                                     _mm256_maddubs_epi16(_mm256_shuffle_epi8(trail, pick), w31));
      if constexpr (C == 3) sum = _mm256_permutevar8x32_epi32(sum, close_up);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + size_t{o - 1} * C), sum);
    }
    for (; o + 1 < width_; ++o) {
      const uint8_t* p = src + (2 * o - 1) * C;
      for (size_t ch = 0; ch < C; ++ch) {
        dst[(o - 1) * C + ch] = static_cast<int16_t>(p[ch] + 3 * (p[C + ch] + p[2 * C + ch]) + p[3 * C + ch]);
      }
    }
  }

  // n output samples from the four across rows one output row reads:
  // (a + 3 b + 3 c + d) / 64, rounded half to even.
  static void down(const int16_t* a, const int16_t* b, const int16_t* c, const int16_t* d, size_t n, uint8_t* dst) {
    const __m256i k31 = _mm256_set1_epi16(31), one = _mm256_set1_epi16(1);
    auto sum = [&](size_t j) {
      auto at = [j](const int16_t* r) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + j)); };
      const __m256i inner = _mm256_add_epi16(at(b), at(c));
      const __m256i s = _mm256_add_epi16(_mm256_add_epi16(at(a), at(d)), _mm256_add_epi16(inner, _mm256_add_epi16(inner, inner)));
      const __m256i odd = _mm256_and_si256(_mm256_srli_epi16(s, 6), one);
      return _mm256_srli_epi16(_mm256_add_epi16(s, _mm256_add_epi16(k31, odd)), 6);
    };
    size_t j = 0;
    for (; j + 32 <= n; j += 32) {
      const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(sum(j), sum(j + 16)), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + j), bytes);
    }
    for (; j < n; ++j) {
      const int s = a[j] + 3 * (b[j] + c[j]) + d[j];
      dst[j] = static_cast<uint8_t>((s + 31 + ((s >> 6) & 1)) >> 6);
    }
  }

  // Output pixel (o, y) as the plain loops compute it: each source row's
  // float sum across, then their float sum down, in tap order.
  void plain_pixel(uint32_t o, uint32_t y, uint8_t* dst) const {
    const float* wx = tx_.weights.data() + size_t{o} * tx_.stride;
    const float* wy = ty_.weights.data() + size_t{y} * ty_.stride;
    for (size_t ch = 0; ch < c_; ++ch) {
      float acc = 0.0f;
      for (uint32_t r = 0; r < ty_.count[y]; ++r) {
        const uint8_t* src = in_.pixels.data() + size_t{ty_.first[y] + r} * in_row_ + size_t{tx_.first[o]} * c_ + ch;
        float mid = wx[0] * static_cast<float>(src[0]);
        for (uint32_t t = 1; t < tx_.count[o]; ++t) mid += wx[t] * static_cast<float>(src[t * c_]);
        acc = r == 0 ? wy[0] * mid : acc + wy[r] * mid;
      }
      dst[ch] = round_clamp(acc);
    }
  }

  const Image& in_;
  const uint32_t width_, height_;
  const Taps &tx_, &ty_;
  const size_t c_, in_row_, row_out_;
  // Source row s resampled across in slot s % 4.
  const size_t ring_stride_;
  std::vector<int16_t> ring_;
};

}  // namespace

size_t resample_window_rows(uint32_t n, uint32_t m, ResizeFilter filter) {
  return std::min<size_t>(taps_stride(n, m, filter), n);
}

Image resample(const Image& in, uint32_t width, uint32_t height, ResizeFilter filter, ResampleKernels kernels) {
  const Taps tx = make_taps(in.width, width, filter);
  const Taps ty = make_taps(in.height, height, filter);
  // The vector kernels keep at most four samples a pixel.
  if (kernels == ResampleKernels::kScalar || in.channels > 4 || tx.stride > kStripSource) {
    return resample_plain(in, width, height, tx, ty);
  }
  // The fixed-point kernels are the faster for the triangle filter (at
  // any ratio) but not for the wider ones, where they trade the float
  // kernels' shared intermediate rows for more work a row. With many taps
  // their weights' rounding adds up: beyond kFixedTaps the float kernels
  // serve.
  if (kernels == ResampleKernels::kBest && filter == ResizeFilter::kTriangle && in.width == 2 * width &&
      in.height == 2 * height && Halver::fits(tx, width) && Halver::fits(ty, height)) {
    return Halver(in, tx, ty).run();
  }
  const bool fixed = kernels == ResampleKernels::kFixedPoint ||
                     (kernels == ResampleKernels::kBest && filter == ResizeFilter::kTriangle);
  if (fixed && tx.stride <= kFixedTaps && ty.stride <= kFixedTaps) return resample_fixed(in, width, height, tx, ty);
  return resample_vector(in, width, height, tx, ty);
}

}  // namespace qiro::image::detail
