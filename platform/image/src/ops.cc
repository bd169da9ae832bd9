#include "qiro/image/ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include <fmt/format.h>

namespace qiro::image {

namespace {

uint8_t clamp_truncate(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

// One pass of a separable filter along rows (x) of an interleaved raster:
// out[x] = sum over taps k[i] * in[clamp(x + i - r)], added in tap order.
void blur_rows(const Image& in, Image& out, const std::vector<float>& k) {
  const int r = static_cast<int>(k.size() / 2);
  const size_t c = in.channels, w = in.width, row_len = w * c;
  std::vector<float> padded((w + 2 * r) * c), acc(row_len);
  for (uint32_t y = 0; y < in.height; ++y) {
    const uint8_t* src = in.pixels.data() + y * row_len;
    for (int x = -r; x < static_cast<int>(w) + r; ++x) {
      const size_t sx = static_cast<size_t>(std::clamp(x, 0, static_cast<int>(w) - 1));
      for (size_t ch = 0; ch < c; ++ch) padded[(x + r) * c + ch] = src[sx * c + ch];
    }
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (size_t i = 0; i < k.size(); ++i) {
      const float ki = k[i];
      const float* p = padded.data() + i * c;
      for (size_t j = 0; j < row_len; ++j) acc[j] += ki * p[j];
    }
    uint8_t* dst = out.pixels.data() + y * row_len;
    for (size_t j = 0; j < row_len; ++j) dst[j] = clamp_truncate(acc[j]);
  }
}

// The same along columns: whole rows at a time.
void blur_columns(const Image& in, Image& out, const std::vector<float>& k) {
  const int r = static_cast<int>(k.size() / 2);
  const int h = static_cast<int>(in.height);
  const size_t row_len = size_t{in.width} * in.channels;
  std::vector<float> acc(row_len);
  for (int y = 0; y < h; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int i = -r; i <= r; ++i) {
      const float ki = k[i + r];
      const uint8_t* src = in.pixels.data() + size_t(std::clamp(y + i, 0, h - 1)) * row_len;
      for (size_t j = 0; j < row_len; ++j) acc[j] += ki * static_cast<float>(src[j]);
    }
    uint8_t* dst = out.pixels.data() + size_t(y) * row_len;
    for (size_t j = 0; j < row_len; ++j) dst[j] = clamp_truncate(acc[j]);
  }
}

Image blur_with(const Image& image, const std::vector<float>& k) {
  Image rows{image.width, image.height, image.channels, std::vector<uint8_t>(image.pixels.size())};
  blur_rows(image, rows, k);
  Image out{image.width, image.height, image.channels, std::vector<uint8_t>(image.pixels.size())};
  blur_columns(rows, out, k);
  return out;
}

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
// source index `first[o]`, in `weights` at o * stride.
struct Taps {
  std::vector<uint32_t> first, count;
  std::vector<float> weights;
  size_t stride = 0;
};

// Output o samples the source around (o + 0.5) * n / m; when shrinking the
// kernel widens by the ratio so every source sample contributes.
Taps make_taps(uint32_t n, uint32_t m, ResizeFilter f) {
  const double ratio = static_cast<double>(n) / m;
  const double scale = std::max(ratio, 1.0);
  const double reach = support(f) * scale;
  Taps t;
  t.stride = static_cast<size_t>(std::ceil(2 * reach)) + 2;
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

Image resize_nearest(const Image& in, uint32_t width, uint32_t height) {
  const size_t c = in.channels;
  Image out{width, height, in.channels, std::vector<uint8_t>(size_t{width} * height * c)};
  std::vector<size_t> xs(width);
  for (uint32_t x = 0; x < width; ++x) {
    // The source sample whose cell holds the centre (x + 0.5) * W / w.
    xs[x] = std::min<uint64_t>((uint64_t{2} * x + 1) * in.width / (2ull * width), in.width - 1);
  }
  for (uint32_t y = 0; y < height; ++y) {
    const size_t sy = std::min<uint64_t>((uint64_t{2} * y + 1) * in.height / (2ull * height), in.height - 1);
    const uint8_t* src = in.pixels.data() + sy * in.width * c;
    uint8_t* dst = out.pixels.data() + size_t{y} * width * c;
    for (uint32_t x = 0; x < width; ++x) {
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

Image luma(const Image& rgb) {
  const size_t n = size_t{rgb.width} * rgb.height;
  Image out{rgb.width, rgb.height, 1, std::vector<uint8_t>(n)};
  const uint8_t* p = rgb.pixels.data();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = 6966u * p[3 * i] + 23436u * p[3 * i + 1] + 2366u * p[3 * i + 2];
    out.pixels[i] = static_cast<uint8_t>((v + 16384u) >> 15);
  }
  return out;
}

Image invert_to_rgb(const Image& image) {
  Image inverted = image;
  const bool alpha = image.channels == 2 || image.channels == 4;
  for (size_t i = 0; i < inverted.pixels.size(); ++i) {
    if (alpha && i % image.channels == image.channels - 1) continue;
    inverted.pixels[i] = static_cast<uint8_t>(255 - inverted.pixels[i]);
  }
  return to_rgb(inverted);
}

Image rotate_clockwise(const Image& src) {
  Image out{src.height, src.width, 3, std::vector<uint8_t>(src.pixels.size())};
  for (uint32_t y = 0; y < src.height; ++y) {
    const uint8_t* p = src.pixels.data() + size_t{y} * src.width * 3;
    uint8_t* q = out.pixels.data() + size_t{src.height - 1 - y} * 3;
    const size_t step = size_t{out.width} * 3;
    for (uint32_t x = 0; x < src.width; ++x, p += 3, q += step) q[0] = p[0], q[1] = p[1], q[2] = p[2];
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
                                         uint64_t max_bytes) {
  if (width == 0 || height == 0) {
    return std::unexpected(fmt::format("cannot resize to {} x {}: both sides must be at least 1", width, height));
  }
  const uint64_t c = image.channels;
  // The intermediate holds one float a sample at the new width and the old
  // height; both it and the result stay within the buffer limit.
  const uint64_t result_bytes = uint64_t{width} * height * c;
  const uint64_t middle_bytes = uint64_t{width} * image.height * c * sizeof(float);
  if (result_bytes > max_bytes || middle_bytes > 4 * max_bytes) {
    return std::unexpected(fmt::format("resize target too large: {} x {}", width, height));
  }
  if (width == image.width && height == image.height) return image;
  if (filter == ResizeFilter::kNearest) return resize_nearest(image, width, height);

  const Taps tx = make_taps(image.width, width, filter);
  const Taps ty = make_taps(image.height, height, filter);
  const size_t row_out = size_t{width} * c;
  std::vector<float> middle(size_t{image.height} * row_out);
  std::vector<float> src_row(size_t{image.width} * c);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* src = image.pixels.data() + size_t{y} * image.width * c;
    for (size_t j = 0; j < src_row.size(); ++j) src_row[j] = src[j];
    float* dst = middle.data() + size_t{y} * row_out;
    for (uint32_t x = 0; x < width; ++x) {
      const float* w = tx.weights.data() + x * tx.stride;
      const float* s = src_row.data() + size_t{tx.first[x]} * c;
      float acc[4] = {0, 0, 0, 0};
      for (uint32_t t = 0; t < tx.count[x]; ++t) {
        for (size_t ch = 0; ch < c; ++ch) acc[ch] += w[t] * s[t * c + ch];
      }
      for (size_t ch = 0; ch < c; ++ch) dst[x * c + ch] = acc[ch];
    }
  }
  Image out{width, height, image.channels, std::vector<uint8_t>(result_bytes)};
  std::vector<float> acc(row_out);
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = ty.weights.data() + y * ty.stride;
    for (uint32_t t = 0; t < ty.count[y]; ++t) {
      const float wt = w[t];
      const float* s = middle.data() + (size_t{ty.first[y]} + t) * row_out;
      for (size_t j = 0; j < row_out; ++j) acc[j] += wt * s[j];
    }
    uint8_t* dst = out.pixels.data() + size_t{y} * row_out;
    for (size_t j = 0; j < row_out; ++j) dst[j] = round_clamp(acc[j]);
  }
  return out;
}

Image canny_edges(const Image& luma_in, float sigma, float low, float high) {
  const Image smooth = blur_with(luma_in, gaussian_kernel(sigma));
  const int w = static_cast<int>(smooth.width), h = static_cast<int>(smooth.height);
  const size_t n = size_t(w) * h;
  auto px = [&](int x, int y) {
    return static_cast<int32_t>(smooth.pixels[size_t(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)]);
  };
  // Squared magnitudes with the gradient's direction class:
  // 0 horizontal, 1 vertical, 2 along x = y, 3 along x = -y.
  std::vector<int64_t> mag(n);
  std::vector<uint8_t> dir(n);
  // tan(22.5 degrees) in 15-bit fixed point.
  constexpr int64_t kTan22 = 13573;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int32_t gx = px(x + 1, y - 1) + 2 * px(x + 1, y) + px(x + 1, y + 1) - px(x - 1, y - 1) -
                         2 * px(x - 1, y) - px(x - 1, y + 1);
      const int32_t gy = px(x - 1, y + 1) + 2 * px(x, y + 1) + px(x + 1, y + 1) - px(x - 1, y - 1) -
                         2 * px(x, y - 1) - px(x + 1, y - 1);
      const size_t i = size_t(y) * w + x;
      mag[i] = int64_t{gx} * gx + int64_t{gy} * gy;
      const int64_t ax = std::abs(gx), ay = std::abs(gy);
      const int64_t tan22x = ax * kTan22, tan67x = tan22x + (ax << 16);
      if ((ay << 15) < tan22x) {
        dir[i] = 0;
      } else if ((ay << 15) > tan67x) {
        dir[i] = 1;
      } else {
        dir[i] = (gx < 0) == (gy < 0) ? 2 : 3;
      }
    }
  }
  auto at = [&](int x, int y) -> int64_t {
    return x < 0 || y < 0 || x >= w || y >= h ? 0 : mag[size_t(y) * w + x];
  };
  static constexpr int kBehind[4][2] = {{-1, 0}, {0, -1}, {-1, -1}, {1, -1}};
  const double low2 = static_cast<double>(low) * low, high2 = static_cast<double>(high) * high;
  // 0 none, 1 weak, 2 edge.
  std::vector<uint8_t> mark(n, 0);
  std::vector<size_t> stack;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      const int64_t m = mag[i];
      if (static_cast<double>(m) < low2) continue;
      const int dx = kBehind[dir[i]][0], dy = kBehind[dir[i]][1];
      if (!(m > at(x + dx, y + dy) && m >= at(x - dx, y - dy))) continue;
      if (static_cast<double>(m) >= high2) {
        mark[i] = 2;
        stack.push_back(i);
      } else {
        mark[i] = 1;
      }
    }
  }
  while (!stack.empty()) {
    const size_t i = stack.back();
    stack.pop_back();
    const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const int nx = x + dx, ny = y + dy;
        if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
        const size_t j = size_t(ny) * w + nx;
        if (mark[j] == 1) {
          mark[j] = 2;
          stack.push_back(j);
        }
      }
    }
  }
  Image out{smooth.width, smooth.height, 1, std::vector<uint8_t>(n)};
  for (size_t i = 0; i < n; ++i) out.pixels[i] = mark[i] == 2 ? 255 : 0;
  return out;
}

}  // namespace qiro::image
