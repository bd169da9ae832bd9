// The pixel operations where the commands' tests do not reach: the noise's
// distribution and the limits of resize and blur.
#include <algorithm>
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
