#include "qiro/image/ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include <immintrin.h>

#include <fmt/format.h>

#include "resample.h"

namespace qiro::image {

namespace {

uint8_t clamp_truncate(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

// Eight sums, clamped to 0..255 and truncated, stored as eight bytes.
void store8(uint8_t* dst, __m256 sum) {
  const __m256 clamped = _mm256_min_ps(_mm256_max_ps(sum, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  const __m256i v = _mm256_cvttps_epi32(clamped);
  const __m128i w16 = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(w16, w16));
}

// Eight sums clamped to 0..255 and truncated, kept as floats.
__m256 truncated(__m256 sum) {
  const __m256 clamped = _mm256_min_ps(_mm256_max_ps(sum, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  return _mm256_cvtepi32_ps(_mm256_cvttps_epi32(clamped));
}

// The separable blur: along rows, then along columns; out[x] = sum over
// taps k[i] * in[clamp(x + i - r)], added in tap order from zero, and each
// pass clamped and truncated. Eight samples at a time (four such sums at
// once, to keep the adder busy), the rest one by one in the same order, so
// every sample gets the same float sums. The row pass fills a ring of as
// many rows as there are taps, which the column pass reads: the one image
// allocated is the result.
class Blur {
 public:
  Blur(const Image& in, const std::vector<float>& k)
      : in_(in), k_(k), r_(static_cast<int>(k.size() / 2)), c_(in.channels), row_len_(size_t{in.width} * in.channels),
        padded_((in.width + 2 * r_) * c_), ring_(k.size() * row_len_), rows_(k.size()) {}

  Image run() {
    const int h = static_cast<int>(in_.height);
    Image out{in_.width, in_.height, in_.channels, PixelBytes(in_.pixels.size())};
    for (int y = -r_; y < r_; ++y) row_pass(y);
    const int taps = static_cast<int>(k_.size());
    for (int y = 0; y < h; ++y) {
      row_pass(y + r_);
      for (int i = 0; i < taps; ++i) rows_[i] = slot(y - r_ + i);
      column_pass(out.pixels.data() + size_t(y) * row_len_);
    }
    return out;
  }

 private:
  float* slot(int y) { return ring_.data() + size_t((y + r_) % static_cast<int>(k_.size())) * row_len_; }

  // Row clamp(y) of the input, blurred along, into its ring slot.
  void row_pass(int y) {
    const int w = static_cast<int>(in_.width), h = static_cast<int>(in_.height);
    const uint8_t* src = in_.pixels.data() + size_t(std::clamp(y, 0, h - 1)) * row_len_;
    for (int x = -r_; x < w + r_; ++x) {
      const size_t sx = static_cast<size_t>(std::clamp(x, 0, w - 1));
      for (size_t ch = 0; ch < c_; ++ch) padded_[(x + r_) * c_ + ch] = src[sx * c_ + ch];
    }
    float* dst = slot(y);
    const size_t taps = k_.size();
    size_t j = 0;
    for (; j + 32 <= row_len_; j += 32) {
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      const float* p = padded_.data() + j;
      for (size_t i = 0; i < taps; ++i, p += c_) {
        const __m256 ki = _mm256_set1_ps(k_[i]);
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(ki, _mm256_loadu_ps(p)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(ki, _mm256_loadu_ps(p + 8)));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(ki, _mm256_loadu_ps(p + 16)));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(ki, _mm256_loadu_ps(p + 24)));
      }
      _mm256_storeu_ps(dst + j, truncated(a0));
      _mm256_storeu_ps(dst + j + 8, truncated(a1));
      _mm256_storeu_ps(dst + j + 16, truncated(a2));
      _mm256_storeu_ps(dst + j + 24, truncated(a3));
    }
    for (; j < row_len_; ++j) {
      float acc = 0.0f;
      for (size_t i = 0; i < taps; ++i) acc += k_[i] * padded_[j + i * c_];
      dst[j] = clamp_truncate(acc);
    }
  }

  void column_pass(uint8_t* dst) {
    const size_t taps = k_.size();
    size_t j = 0;
    for (; j + 32 <= row_len_; j += 32) {
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      for (size_t i = 0; i < taps; ++i) {
        const __m256 ki = _mm256_set1_ps(k_[i]);
        const float* p = rows_[i] + j;
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(ki, _mm256_loadu_ps(p)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(ki, _mm256_loadu_ps(p + 8)));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(ki, _mm256_loadu_ps(p + 16)));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(ki, _mm256_loadu_ps(p + 24)));
      }
      store8(dst + j, a0);
      store8(dst + j + 8, a1);
      store8(dst + j + 16, a2);
      store8(dst + j + 24, a3);
    }
    for (; j < row_len_; ++j) {
      float acc = 0.0f;
      for (size_t i = 0; i < taps; ++i) acc += k_[i] * rows_[i][j];
      dst[j] = clamp_truncate(acc);
    }
  }

  const Image& in_;
  const std::vector<float>& k_;
  const int r_;
  const size_t c_, row_len_;
  std::vector<float> padded_, ring_;
  std::vector<const float*> rows_;
};

Image blur_with(const Image& image, const std::vector<float>& k) { return Blur(image, k).run(); }

// xoshiro256**: fast, and good enough in every bit for noise.
class Xoshiro {
 public:
  explicit Xoshiro(uint64_t seed) {
    // SplitMix64 spreads one seed over the four words.
    for (auto& w : s_) {
      seed += 0x9e3779b97f4a7c15ull;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      w = z ^ (z >> 31);
    }
  }
  uint64_t next() {
    const uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
  }
  // Uniform in (0, 1).
  double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }

 private:
  std::array<uint64_t, 4> s_;
};

// Marsaglia and Tsang's ziggurat for the standard normal, 128 layers.
struct Ziggurat {
  static constexpr double kR = 3.442619855899;
  std::array<uint32_t, 128> kn;
  std::array<double, 128> wn, fn;

  Ziggurat() {
    constexpr double m1 = 2147483648.0, vn = 9.91256303526217e-3;
    double dn = kR, tn = dn;
    const double q = vn / std::exp(-0.5 * dn * dn);
    kn[0] = static_cast<uint32_t>((dn / q) * m1);
    kn[1] = 0;
    wn[0] = q / m1;
    wn[127] = dn / m1;
    fn[0] = 1.0;
    fn[127] = std::exp(-0.5 * dn * dn);
    for (int i = 126; i >= 1; --i) {
      dn = std::sqrt(-2.0 * std::log(vn / dn + std::exp(-0.5 * dn * dn)));
      kn[i + 1] = static_cast<uint32_t>((dn / tn) * m1);
      tn = dn;
      fn[i] = std::exp(-0.5 * dn * dn);
      wn[i] = dn / m1;
    }
  }

  double draw(Xoshiro& rng) const {
    for (;;) {
      const uint64_t bits = rng.next();
      const int32_t hz = static_cast<int32_t>(bits >> 32);
      const size_t iz = bits & 127;
      const uint32_t mag = hz < 0 ? 0u - static_cast<uint32_t>(hz) : static_cast<uint32_t>(hz);
      const double x = hz * wn[iz];
      if (mag < kn[iz]) return x;
      if (iz == 0) {
        // The tail beyond kR.
        double tx, ty;
        do {
          tx = -std::log(rng.uniform()) / kR;
          ty = -std::log(rng.uniform());
        } while (ty + ty < tx * tx);
        return hz > 0 ? kR + tx : -kR - tx;
      }
      if (fn[iz] + rng.uniform() * (fn[iz - 1] - fn[iz]) < std::exp(-0.5 * x * x)) return x;
    }
  }
};

const Ziggurat& ziggurat() {
  static const Ziggurat z;
  return z;
}

// Eight 4-byte lanes, each holding one RGB pixel in its low three bytes,
// stored as 24 contiguous bytes.
void store8_rgb(uint8_t* dst, __m256i px) {
  const __m256i drop = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(px, drop), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(packed));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), _mm256_extracti128_si256(packed, 1));
}

// Eight RGB pixels (24 bytes at `src`) as eight 4-byte lanes, the fourth
// byte zero. Reads exactly the 24 bytes.
__m256i load8_rgb(const uint8_t* src) {
  const __m256i both = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8)), 1);
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                          4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  return _mm256_shuffle_epi8(both, spread);
}

Image resize_nearest(const Image& in, uint32_t width, uint32_t height) {
  const size_t c = in.channels;
  Image out{width, height, in.channels, PixelBytes(size_t{width} * height * c)};
  std::vector<uint32_t> xs(width);
  for (uint32_t x = 0; x < width; ++x) {
    // The source sample whose cell holds the centre (x + 0.5) * W / w.
    xs[x] = static_cast<uint32_t>(std::min<uint64_t>((uint64_t{2} * x + 1) * in.width / (2ull * width), in.width - 1));
  }
  // RGB rows gather eight pixels at a time as 4-byte words, while the word
  // read stays inside the source row (the source's last pixel has no byte
  // after it), and a row's byte offsets fit the gather's 32-bit indices.
  uint32_t gathered = 0;
  std::vector<int32_t> offsets;
  if (c == 3 && size_t{in.width} * 3 < (size_t{1} << 31)) {
    while (gathered < width && xs[gathered] + 1 < in.width) ++gathered;
    gathered -= gathered % 8;
    offsets.resize(gathered);
    for (uint32_t x = 0; x < gathered; ++x) offsets[x] = static_cast<int32_t>(xs[x] * 3);
  }
  for (uint32_t y = 0; y < height; ++y) {
    const size_t sy = std::min<uint64_t>((uint64_t{2} * y + 1) * in.height / (2ull * height), in.height - 1);
    const uint8_t* src = in.pixels.data() + sy * in.width * c;
    uint8_t* dst = out.pixels.data() + size_t{y} * width * c;
    uint32_t x = 0;
    for (; x < gathered; x += 8) {
      const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets.data() + x));
      store8_rgb(dst + size_t{x} * 3, _mm256_i32gather_epi32(reinterpret_cast<const int*>(src), idx, 1));
    }
    for (; x < width; ++x) {
      for (size_t ch = 0; ch < c; ++ch) dst[x * c + ch] = src[xs[x] * c + ch];
    }
  }
  return out;
}

}  // namespace

ResizeFilter resize_filter_from_name(std::string_view name) {
  if (name == "Nearest") return ResizeFilter::kNearest;
  if (name == "Triangle") return ResizeFilter::kTriangle;
  if (name == "CatmullRom") return ResizeFilter::kCatmullRom;
  if (name == "Gaussian") return ResizeFilter::kGaussian;
  return ResizeFilter::kLanczos3;
}

namespace {

// (R * 6966 + G * 23436 + B * 2366 + 16384) >> 15 of one pixel.
uint8_t luma_of(const uint8_t* p) {
  const uint32_t v = 6966u * p[0] + 23436u * p[1] + 2366u * p[2];
  return static_cast<uint8_t>((v + 16384u) >> 15);
}

// The same sums for four pixels in each 128-bit half, from the 16-bit R, G
// and B values of pixels 0..3 of that half (the low words of each 32-bit
// lane pair are used).
__m256i luma4x2(__m256i rg, __m256i b1) {
  const __m256i wrg = _mm256_setr_epi16(6966, 23436, 6966, 23436, 6966, 23436, 6966, 23436,  //
                                        6966, 23436, 6966, 23436, 6966, 23436, 6966, 23436);
  const __m256i wb = _mm256_setr_epi16(2366, 16384, 2366, 16384, 2366, 16384, 2366, 16384,  //
                                       2366, 16384, 2366, 16384, 2366, 16384, 2366, 16384);
  return _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(rg, wrg), _mm256_madd_epi16(b1, wb)), 15);
}

__m256i load2x16(const uint8_t* lo, const uint8_t* hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

}  // namespace

Image luma(const Image& rgb) {
  const size_t n = size_t{rgb.width} * rgb.height;
  Image out{rgb.width, rgb.height, 1, PixelBytes(n)};
  const uint8_t* p = rgb.pixels.data();
  uint8_t* q = out.pixels.data();
  // Thirty-two pixels at a time, sixteen in each 128-bit half: their 48
  // bytes split into R, G and B bytes, widened, weighted and summed
  // exactly as luma_of does.
  auto twice = [](__m128i m) { return _mm256_broadcastsi128_si256(m); };
  const __m256i r0 = twice(_mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
  const __m256i r1 = twice(_mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1));
  const __m256i r2 = twice(_mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13));
  const __m256i g0 = twice(_mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
  const __m256i g1 = twice(_mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1));
  const __m256i g2 = twice(_mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14));
  const __m256i b0 = twice(_mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
  const __m256i b1 = twice(_mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1));
  const __m256i b2 = twice(_mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15));
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi16(1);
  size_t i = 0;
  for (; i + 32 <= n; i += 32, p += 96) {
    const __m256i a = load2x16(p, p + 48), b = load2x16(p + 16, p + 64), c = load2x16(p + 32, p + 80);
    const __m256i R = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, r0), _mm256_shuffle_epi8(b, r1)),
                                      _mm256_shuffle_epi8(c, r2));
    const __m256i G = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, g0), _mm256_shuffle_epi8(b, g1)),
                                      _mm256_shuffle_epi8(c, g2));
    const __m256i B = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, b0), _mm256_shuffle_epi8(b, b1)),
                                      _mm256_shuffle_epi8(c, b2));
    const __m256i rl = _mm256_unpacklo_epi8(R, zero), rh = _mm256_unpackhi_epi8(R, zero);
    const __m256i gl = _mm256_unpacklo_epi8(G, zero), gh = _mm256_unpackhi_epi8(G, zero);
    const __m256i bl = _mm256_unpacklo_epi8(B, zero), bh = _mm256_unpackhi_epi8(B, zero);
    const __m256i l0 = luma4x2(_mm256_unpacklo_epi16(rl, gl), _mm256_unpacklo_epi16(bl, one));
    const __m256i l1 = luma4x2(_mm256_unpackhi_epi16(rl, gl), _mm256_unpackhi_epi16(bl, one));
    const __m256i l2 = luma4x2(_mm256_unpacklo_epi16(rh, gh), _mm256_unpacklo_epi16(bh, one));
    const __m256i l3 = luma4x2(_mm256_unpackhi_epi16(rh, gh), _mm256_unpackhi_epi16(bh, one));
    const __m256i w = _mm256_packus_epi16(_mm256_packs_epi32(l0, l1), _mm256_packs_epi32(l2, l3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + i), w);
  }
  for (; i < n; ++i, p += 3) q[i] = luma_of(p);
  return out;
}

Image invert_to_rgb(const Image& image) {
  const size_t n = size_t{image.width} * image.height, c = image.channels;
  Image out{image.width, image.height, 3, PixelBytes(n * 3)};
  const uint8_t* p = image.pixels.data();
  uint8_t* q = out.pixels.data();
  if (c == 3) {
    for (size_t i = 0; i < n * 3; ++i) q[i] = static_cast<uint8_t>(255 - p[i]);
    return out;
  }
  // Grey (with or without alpha) spreads to three channels; alpha goes.
  const bool grey = c < 3;
  for (size_t i = 0; i < n; ++i, p += c, q += 3) {
    q[0] = static_cast<uint8_t>(255 - p[0]);
    q[1] = static_cast<uint8_t>(255 - p[grey ? 0 : 1]);
    q[2] = static_cast<uint8_t>(255 - p[grey ? 0 : 2]);
  }
  return out;
}

namespace {

// Transposes eight rows of eight 4-byte lanes: lane j of result i is lane
// i of row j.
void transpose8(__m256i r[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

}  // namespace

Image rotate_clockwise(const Image& src) {
  Image out{src.height, src.width, 3, PixelBytes(size_t{src.width} * src.height * 3)};
  // In tiles, so that the columns written stay in the cache; inside a tile
  // blocks of 8 x 8 pixels are turned in registers, the edges pixel by pixel.
  constexpr uint32_t kTileY = 64, kTileX = 64;
  const size_t in_row = size_t{src.width} * 3, out_row = size_t{out.width} * 3;
  const uint32_t full_y = src.height - src.height % 8, full_x = src.width - src.width % 8;
  auto one = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = src.pixels.data() + size_t{y} * in_row + size_t{x} * 3;
    uint8_t* q = out.pixels.data() + size_t{x} * out_row + size_t{src.height - 1 - y} * 3;
    q[0] = p[0], q[1] = p[1], q[2] = p[2];
  };
  for (uint32_t y0 = 0; y0 < full_y; y0 += kTileY) {
    const uint32_t y1 = std::min(full_y, y0 + kTileY);
    for (uint32_t x0 = 0; x0 < full_x; x0 += kTileX) {
      const uint32_t x1 = std::min(full_x, x0 + kTileX);
      for (uint32_t y = y0; y < y1; y += 8) {
        for (uint32_t x = x0; x < x1; x += 8) {
          // Rows y+7 down to y, so that each turned column runs the way
          // the output row does.
          __m256i r[8];
          for (int i = 0; i < 8; ++i) r[i] = load8_rgb(src.pixels.data() + size_t{y + 7 - i} * in_row + size_t{x} * 3);
          transpose8(r);
          uint8_t* q = out.pixels.data() + size_t{x} * out_row + size_t{src.height - 8 - y} * 3;
          for (int i = 0; i < 8; ++i) store8_rgb(q + i * out_row, r[i]);
        }
      }
    }
  }
  for (uint32_t y = 0; y < full_y; ++y) {
    for (uint32_t x = full_x; x < src.width; ++x) one(x, y);
  }
  for (uint32_t y = full_y; y < src.height; ++y) {
    for (uint32_t x = 0; x < src.width; ++x) one(x, y);
  }
  return out;
}

std::vector<float> gaussian_kernel(float sigma) {
  const int r = static_cast<int>(std::ceil(2.0 * static_cast<double>(sigma)));
  const double s = sigma;
  std::vector<double> w(2 * r + 1);
  double sum = 0;
  for (int i = -r; i <= r; ++i) sum += w[i + r] = std::exp(-static_cast<double>(i * i) / (2.0 * s * s));
  std::vector<float> k(w.size());
  for (size_t i = 0; i < w.size(); ++i) k[i] = static_cast<float>(w[i] / sum);
  return k;
}

std::expected<Image, std::string> gaussian_blur(const Image& image, float sigma) {
  if (!(sigma > 0.0f)) return std::unexpected("sigma must be > 0.0");
  if (!(sigma <= kMaxBlurSigma)) return std::unexpected(fmt::format("sigma must be at most {}", kMaxBlurSigma));
  return blur_with(image, gaussian_kernel(sigma));
}

Image add_gaussian_noise(const Image& image, float stddev, uint64_t seed) {
  Image out = image;
  Xoshiro rng(seed);
  const Ziggurat& z = ziggurat();
  for (auto& v : out.pixels) v = clamp_truncate(static_cast<float>(v + z.draw(rng) * stddev));
  return out;
}

std::expected<Image, std::string> resize(const Image& image, uint32_t width, uint32_t height, ResizeFilter filter,
                                         uint64_t max_bytes, ResampleKernels kernels) {
  if (width == 0 || height == 0) {
    return std::unexpected(fmt::format("cannot resize to {} x {}: both sides must be at least 1", width, height));
  }
  const uint64_t c = image.channels;
  // The rows resampled across but not yet down are kept for as many source
  // rows as one output row reads: a float a sample at the new width. Both
  // they and the result stay within the buffer limit.
  const uint64_t result_bytes = uint64_t{width} * height * c;
  const uint64_t window_rows = detail::resample_window_rows(image.height, height, filter);
  if (result_bytes > max_bytes || uint64_t{width} * c * sizeof(float) * window_rows > 4 * max_bytes) {
    return std::unexpected(fmt::format("resize target too large: {} x {}", width, height));
  }
  if (width == image.width && height == image.height) return image;
  if (filter == ResizeFilter::kNearest) return resize_nearest(image, width, height);
  return detail::resample(image, width, height, filter, kernels);
}

Image canny_edges(const Image& luma_in, float sigma, float low, float high) {
  const Image smooth = blur_with(luma_in, gaussian_kernel(sigma));
  const size_t w = smooth.width, h = smooth.height, pw = w + 2;
  // tan(22.5 degrees) in 15-bit fixed point.
  constexpr int64_t kTan22 = 13573;
  // Three rows of squared magnitudes (at most 2 * 1020^2, within 32 bits)
  // and gradient direction classes (0 horizontal, 1 vertical, 2 along
  // x = y, 3 along x = -y), each with a border of zeros: row y is in slot
  // (y + 1) % 3, rows -1 and h are zeros.
  std::vector<int32_t> mag(3 * pw, 0);
  std::vector<uint8_t> dir(3 * pw, 0);
  // Three smoothed rows with the border repeated one pixel out.
  std::vector<int32_t> sp(3 * pw);
  auto gradients = [&](size_t y) {
    for (int i = 0; i < 3; ++i) {
      const size_t sy = std::clamp<int64_t>(int64_t(y) - 1 + i, 0, int64_t(h) - 1);
      const uint8_t* src = smooth.pixels.data() + sy * w;
      int32_t* row = sp.data() + i * pw;
      for (size_t x = 0; x < w; ++x) row[x + 1] = src[x];
      row[0] = src[0];
      row[w + 1] = src[w - 1];
    }
    const int32_t* up = sp.data() + 1;
    const int32_t* mid = up + pw;
    const int32_t* down = mid + pw;
    int32_t* m = mag.data() + ((y + 1) % 3) * pw + 1;
    uint8_t* d = dir.data() + ((y + 1) % 3) * pw + 1;
    for (size_t x = 0; x < w; ++x) {
      const int32_t gx = up[x + 1] + 2 * mid[x + 1] + down[x + 1] - up[x - 1] - 2 * mid[x - 1] - down[x - 1];
      const int32_t gy = down[x - 1] + 2 * down[x] + down[x + 1] - up[x - 1] - 2 * up[x] - up[x + 1];
      m[x] = gx * gx + gy * gy;
      const int64_t ax = std::abs(gx), ay = std::abs(gy);
      const int64_t tan22x = ax * kTan22, tan67x = tan22x + (ax << 16);
      d[x] = (ay << 15) < tan22x ? 0 : (ay << 15) > tan67x ? 1 : (gx < 0) == (gy < 0) ? 2 : 3;
    }
  };
  const double low2 = static_cast<double>(low) * low, high2 = static_cast<double>(high) * high;
  // 0 none, 1 weak, 2 edge; padded by one pixel that is never marked.
  std::vector<uint8_t> mark(pw * (h + 2), 0);
  std::vector<size_t> stack;
  gradients(0);
  for (size_t y = 0; y < h; ++y) {
    if (y + 1 < h) {
      gradients(y + 1);
    } else {
      std::fill_n(mag.data() + ((y + 2) % 3) * pw, pw, 0);
    }
    const int32_t* above = mag.data() + (y % 3) * pw + 1;
    const int32_t* here = mag.data() + ((y + 1) % 3) * pw + 1;
    const int32_t* below = mag.data() + ((y + 2) % 3) * pw + 1;
    const uint8_t* d = dir.data() + ((y + 1) % 3) * pw + 1;
    uint8_t* mk = mark.data() + (y + 1) * pw + 1;
    for (size_t x = 0; x < w; ++x) {
      const int32_t m = here[x];
      if (static_cast<double>(m) < low2) continue;
      int32_t behind, ahead;
      switch (d[x]) {
        case 0:
          behind = here[x - 1], ahead = here[x + 1];
          break;
        case 1:
          behind = above[x], ahead = below[x];
          break;
        case 2:
          behind = above[x - 1], ahead = below[x + 1];
          break;
        default:
          behind = above[x + 1], ahead = below[x - 1];
          break;
      }
      if (!(m > behind && m >= ahead)) continue;
      if (static_cast<double>(m) >= high2) {
        mk[x] = 2;
        stack.push_back((y + 1) * pw + x + 1);
      } else {
        mk[x] = 1;
      }
    }
  }
  const std::ptrdiff_t around[8] = {-static_cast<std::ptrdiff_t>(pw) - 1, -static_cast<std::ptrdiff_t>(pw),
                                    -static_cast<std::ptrdiff_t>(pw) + 1, -1, 1, static_cast<std::ptrdiff_t>(pw) - 1,
                                    static_cast<std::ptrdiff_t>(pw), static_cast<std::ptrdiff_t>(pw) + 1};
  while (!stack.empty()) {
    const size_t i = stack.back();
    stack.pop_back();
    for (std::ptrdiff_t off : around) {
      uint8_t& n = mark[i + off];
      if (n == 1) {
        n = 2;
        stack.push_back(i + off);
      }
    }
  }
  Image out{smooth.width, smooth.height, 1, PixelBytes(w * h)};
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* src = mark.data() + (y + 1) * pw + 1;
    uint8_t* dst = out.pixels.data() + y * w;
    for (size_t x = 0; x < w; ++x) dst[x] = src[x] == 2 ? 255 : 0;
  }
  return out;
}

}  // namespace qiro::image
