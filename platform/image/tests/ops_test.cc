// The pixel operations where the commands' tests do not reach: the noise's
// distribution and the limits of resize and blur.
#include <algorithm>
#include <array>
#include <cmath>

#include <gtest/gtest.h>

#include "qiro/image/ops.h"

namespace qiro::image {
namespace {

TEST(ImageOps, NoiseIsNormalWithTheAskedSpread) {
  // Mid-grey, far from the clamps: the noise shows as it is drawn, less
  // the truncation toward zero of v + n.
  Image grey{256, 256, 3, std::vector<uint8_t>(256 * 256 * 3, 128)};
  const Image a = add_gaussian_noise(grey, 10.0f, 1);
  EXPECT_EQ(a.pixels, add_gaussian_noise(grey, 10.0f, 1).pixels);
  EXPECT_NE(a.pixels, add_gaussian_noise(grey, 10.0f, 2).pixels);
  double sum = 0, sq = 0;
  size_t within_one = 0, beyond_three = 0;
  for (uint8_t v : a.pixels) {
    // Truncation maps n in [k, k + 1) to k: the sample stands for n + 0.5.
    const double n = v - 128 + 0.5;
    sum += n;
    sq += n * n;
    within_one += std::abs(n) <= 10.0;
    beyond_three += std::abs(n) > 30.0;
  }
  const double count = static_cast<double>(a.pixels.size());
  EXPECT_NEAR(sum / count, 0.0, 0.15);
  EXPECT_NEAR(std::sqrt(sq / count - (sum / count) * (sum / count)), 10.0, 0.15);
  // 68.3 % within one deviation; 0.27 % beyond three (sampled at whole
  // steps, so the band edges move by up to half a step).
  EXPECT_NEAR(within_one / count, 0.683, 0.03);
  EXPECT_NEAR(beyond_three / count, 0.0027, 0.0015);
}

// The vector paths of luma and blur against a plain per-pixel computation,
// on a width that leaves a tail for the scalar path.
TEST(ImageOps, VectorPathsMatchPlainArithmetic) {
  Image rgb{37, 5, 3, {}};
  uint32_t state = 12345;
  for (size_t i = 0; i < 37 * 5 * 3; ++i) {
    state = state * 1664525u + 1013904223u;
    rgb.pixels.push_back(static_cast<uint8_t>(state >> 24));
  }
  const Image l = luma(rgb);
  for (size_t i = 0; i < 37 * 5; ++i) {
    const uint8_t* p = rgb.pixels.data() + i * 3;
    const double exact = 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    EXPECT_LE(std::abs(l.pixels[i] - exact), 0.5 + 1e-3) << i;
    // The 15-bit weights every path shares, rounded half up.
    EXPECT_EQ(l.pixels[i], (6966u * p[0] + 23436u * p[1] + 2366u * p[2] + 16384u) >> 15) << i;
  }
  // A blur along rows of a one-row image, summed tap by tap in float.
  Image row{37, 1, 3, std::vector<uint8_t>(rgb.pixels.begin(), rgb.pixels.begin() + 37 * 3)};
  const auto k = gaussian_kernel(1.5f);
  const int r = static_cast<int>(k.size() / 2);
  const Image b = *gaussian_blur(row, 1.5f);
  for (int x = 0; x < 37; ++x) {
    for (int c = 0; c < 3; ++c) {
      float acc = 0.0f;
      for (int i = -r; i <= r; ++i) acc += k[i + r] * row.pixels[std::clamp(x + i, 0, 36) * 3 + c];
      // One row: the column pass multiplies each value by weights summing
      // to one, which may move it across a whole step by rounding.
      const float once = std::clamp(acc, 0.0f, 255.0f);
      EXPECT_NEAR(b.pixels[x * 3 + c], std::floor(once), 1.0) << x;
    }
  }
}

Image noise_image(uint32_t w, uint32_t h, uint32_t seed, uint32_t channels = 3) {
  Image img{w, h, channels, {}};
  for (size_t i = 0; i < size_t{w} * h * channels; ++i) {
    seed = seed * 1664525u + 1013904223u;
    img.pixels.push_back(static_cast<uint8_t>(seed >> 24));
  }
  return img;
}

// Rotation and nearest resampling move whole pixels: each output pixel
// must be the one source pixel the definitions name. Sizes cover whole
// 8 x 8 blocks with ragged edges, less than one block, and one pixel; the
// resizes shrink, grow (repeating the last column) and keep one side.
TEST(ImageOps, PixelMovesMatchTheirDefinitions) {
  const std::pair<uint32_t, uint32_t> sizes[] = {{37, 21}, {64, 72}, {7, 5}, {1, 1}, {130, 9}};
  for (auto [w, h] : sizes) {
    const Image in = noise_image(w, h, w * 31 + h);
    const Image r = rotate_clockwise(in);
    ASSERT_EQ(r.width, h);
    ASSERT_EQ(r.height, w);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          ASSERT_EQ(r.pixels[(size_t{x} * h + (h - 1 - y)) * 3 + c], in.pixels[(size_t{y} * w + x) * 3 + c])
              << w << "x" << h << " at " << x << "," << y;
        }
      }
    }
    const std::pair<uint32_t, uint32_t> targets[] = {{w / 2 + 1, h / 2 + 1}, {w * 3 + 5, h * 2 + 1}, {w + 17, h}};
    for (auto [tw, th] : targets) {
      const Image n = *resize(in, tw, th, ResizeFilter::kNearest);
      for (uint32_t y = 0; y < th; ++y) {
        // The source cell holding the centre of output cell y.
        const uint32_t sy = std::min<uint32_t>(static_cast<uint32_t>((y + 0.5) * h / th), h - 1);
        for (uint32_t x = 0; x < tw; ++x) {
          const uint32_t sx = std::min<uint32_t>(static_cast<uint32_t>((x + 0.5) * w / tw), w - 1);
          for (int c = 0; c < 3; ++c) {
            ASSERT_EQ(n.pixels[(size_t{y} * tw + x) * 3 + c], in.pixels[(size_t{sy} * w + sx) * 3 + c])
                << w << "x" << h << " to " << tw << "x" << th << " at " << x << "," << y;
          }
        }
      }
    }
  }
}

// An RGB image resamples each channel with the same weights in the same
// order as a grey image of that channel alone, which takes the plain
// one-sample path: the two must agree exactly, for shrinking and growing,
// odd and even widths, and pairs of pixels at the edges whose taps differ.
TEST(ImageOps, RgbResamplingMatchesEachChannelAlone) {
  const std::pair<uint32_t, uint32_t> sizes[][2] = {{{37, 21}, {18, 10}}, {{37, 21}, {91, 40}},
                                                     {{64, 8}, {31, 3}},  {{5, 3}, {2, 2}},
                                                     {{3, 2}, {9, 1}},    {{130, 9}, {65, 9}}};
  for (ResizeFilter f : {ResizeFilter::kTriangle, ResizeFilter::kLanczos3, ResizeFilter::kCatmullRom}) {
    for (const auto& sz : sizes) {
      const auto [w, h] = sz[0];
      const auto [tw, th] = sz[1];
      const Image rgb = noise_image(w, h, w + 7 * h);
      const Image out = *resize(rgb, tw, th, f);
      for (int c = 0; c < 3; ++c) {
        Image grey{w, h, 1, {}};
        for (size_t i = 0; i < size_t{w} * h; ++i) grey.pixels.push_back(rgb.pixels[i * 3 + c]);
        const Image g = *resize(grey, tw, th, f);
        for (size_t i = 0; i < size_t{tw} * th; ++i) {
          ASSERT_EQ(out.pixels[i * 3 + c], g.pixels[i])
              << static_cast<int>(f) << " " << w << "x" << h << " to " << tw << "x" << th << " at " << i;
        }
      }
    }
  }
}

// The vector kernels against the plain loops. The sizes reach the edges
// of the vector kernels: widths with and without a tail past whole
// vectors, sources shorter than one block of rows and just past it, tall
// sources whose rows pass through the ring more than once, strips of
// output pixels that end mid-image, shrinking far enough to fall back to
// the plain loops, and every channel count. The plain loops are the float
// reference: the float vector kernels follow their arithmetic and must give
// the same bytes; the fixed-point kernels round their weights and their
// intermediate samples, so a result may land on the neighbouring level
// where the float sum sits next to a half, and no further.
TEST(ImageOps, VectorResamplingMatchesThePlainLoops) {
  struct Case {
    uint32_t w, h, tw, th;
  };
  const Case cases[] = {
      {37, 21, 18, 10},  {37, 21, 91, 40}, {1, 1, 3, 5},     {5, 3, 2, 2},      {3, 2, 9, 1},
      {16, 16, 8, 8},    {17, 17, 9, 33},  {7, 100, 5, 37},  {300, 97, 131, 250}, {601, 40, 300, 20},
      {260, 9, 259, 18}, {1000, 3, 7, 2},  {40, 1000, 3, 7}, {129, 130, 128, 129},
  };
  struct Kernels {
    ResampleKernels kernels;
    int tolerance;
  };
  const Kernels kernels[] = {
      {ResampleKernels::kFloatVector, 0}, {ResampleKernels::kFixedPoint, 1}, {ResampleKernels::kBest, 1}};
  for (ResizeFilter f : {ResizeFilter::kTriangle, ResizeFilter::kCatmullRom, ResizeFilter::kGaussian,
                         ResizeFilter::kLanczos3}) {
    for (const Case& c : cases) {
      for (uint32_t channels = 1; channels <= 4; ++channels) {
        const Image in = noise_image(c.w, c.h, c.w * 7 + c.h + channels, channels);
        const Image plain = *resize(in, c.tw, c.th, f, kDefaultMaxDecodedBytes, ResampleKernels::kScalar);
        ASSERT_EQ(plain.pixels.size(), size_t{c.tw} * c.th * channels);
        for (const Kernels& k : kernels) {
          const Image fast = *resize(in, c.tw, c.th, f, kDefaultMaxDecodedBytes, k.kernels);
          ASSERT_EQ(fast.width, c.tw);
          ASSERT_EQ(fast.height, c.th);
          ASSERT_EQ(fast.channels, channels);
          const auto far = std::find_if(fast.pixels.begin(), fast.pixels.end(), [&](const uint8_t& v) {
            return std::abs(int{v} - int{plain.pixels[&v - fast.pixels.data()]}) > k.tolerance;
          });
          ASSERT_TRUE(far == fast.pixels.end())
              << "kernels " << static_cast<int>(k.kernels) << " filter " << static_cast<int>(f) << " " << c.w << "x"
              << c.h << "x" << channels << " to " << c.tw << "x" << c.th << ": sample " << far - fast.pixels.begin()
              << " is " << int{*far} << ", the plain loops give " << int{plain.pixels[far - fast.pixels.begin()]};
        }
      }
    }
  }
}

// Hard black-and-white stripes make the cubic and Lanczos kernels
// overshoot most, both ways, in both passes: the fixed-point intermediate
// must hold the overshoot and the result clamp it as the float loops do.
TEST(ImageOps, FixedPointResamplingHoldsTheOvershoot) {
  for (ResizeFilter f : {ResizeFilter::kCatmullRom, ResizeFilter::kLanczos3}) {
    for (auto [w, h, tw, th] : {std::array<uint32_t, 4>{40, 40, 97, 89}, {40, 40, 27, 23}, {64, 64, 64, 200}}) {
      Image in{w, h, 3, {}};
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) in.pixels.insert(in.pixels.end(), 3, ((x / 2 + y / 3) % 2) ? 255 : 0);
      }
      const Image plain = *resize(in, tw, th, f, kDefaultMaxDecodedBytes, ResampleKernels::kScalar);
      const Image fast = *resize(in, tw, th, f, kDefaultMaxDecodedBytes, ResampleKernels::kFixedPoint);
      for (size_t i = 0; i < plain.pixels.size(); ++i) {
        ASSERT_LE(std::abs(int{fast.pixels[i]} - int{plain.pixels[i]}), 1)
            << static_cast<int>(f) << " " << tw << "x" << th << " at " << i;
      }
    }
  }
}

// Halving with the triangle filter has a kernel of its own, in integers:
// it must give the plain loops' bytes exactly, every channel count, with
// widths that end inside and past whole vectors, the smallest images that
// have an interior, and samples at the extremes (the largest sums) and at
// exact halves (the rounding to even). Away from the edges a sample is
// (sum of w_i w_j s_ij over the 4 x 4 taps, w = 1 3 3 1) / 64, which the
// test computes on its own.
TEST(ImageOps, TriangleHalvingIsExact) {
  const std::array<uint32_t, 2> sizes[] = {{6, 6}, {8, 10}, {34, 6}, {66, 14}, {74, 20}, {260, 12}, {2002, 8}};
  for (const auto [w, h] : sizes) {
    for (uint32_t channels = 1; channels <= 4; ++channels) {
      Image noise = noise_image(w, h, w * 31 + h + channels, channels);
      // Stripes of 0 and 255, and a ramp whose sums land on halves.
      Image stripes{w, h, channels, {}}, ramp{w, h, channels, {}};
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w * channels; ++x) {
          stripes.pixels.push_back(((x / channels + y) % 3) ? 255 : 0);
          ramp.pixels.push_back(static_cast<uint8_t>((x * 8 + y * 24) % 256));
        }
      }
      for (const Image* in : {&noise, &stripes, &ramp}) {
        const Image plain = *resize(*in, w / 2, h / 2, ResizeFilter::kTriangle, kDefaultMaxDecodedBytes,
                                    ResampleKernels::kScalar);
        const Image fast = *resize(*in, w / 2, h / 2, ResizeFilter::kTriangle);
        ASSERT_EQ(fast.pixels, plain.pixels) << w << "x" << h << "x" << channels;
        const int wt[4] = {1, 3, 3, 1};
        for (uint32_t y = 1; y + 1 < h / 2; ++y) {
          for (uint32_t x = 1; x + 1 < w / 2; ++x) {
            for (uint32_t c = 0; c < channels; ++c) {
              int sum = 0;
              for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 4; ++j) {
                  sum += wt[i] * wt[j] * in->pixels[((2 * y - 1 + i) * w + 2 * x - 1 + j) * channels + c];
                }
              }
              const int q = sum / 64, r = sum % 64;
              const int want = r > 32 || (r == 32 && q % 2 == 1) ? q + 1 : q;
              ASSERT_EQ(fast.pixels[(size_t{y} * (w / 2) + x) * channels + c], want)
                  << w << "x" << h << "x" << channels << " at " << x << "," << y;
            }
          }
        }
      }
    }
  }
}

TEST(ImageOps, LimitsAreErrorsNotAllocations) {
  Image px{2, 2, 3, std::vector<uint8_t>(12, 1)};
  EXPECT_EQ(gaussian_blur(px, 0.0f).error(), "sigma must be > 0.0");
  EXPECT_EQ(gaussian_blur(px, -1.0f).error(), "sigma must be > 0.0");
  EXPECT_FALSE(gaussian_blur(px, NAN));
  EXPECT_FALSE(gaussian_blur(px, 1e30f));
  EXPECT_TRUE(gaussian_blur(px, kMaxBlurSigma));
  EXPECT_FALSE(resize(px, 0, 1, ResizeFilter::kTriangle));
  EXPECT_FALSE(resize(px, 100000, 100000, ResizeFilter::kTriangle));
  EXPECT_FALSE(resize(px, 100, 100, ResizeFilter::kTriangle, 100 * 100 * 3 - 1));
  EXPECT_TRUE(resize(px, 100, 100, ResizeFilter::kTriangle, 100 * 100 * 3 * 4));
}

}  // namespace
}  // namespace qiro::image
