// The sixteen-lane AVX-512 forms of the vector functions against their
// eight-lane forms (bit for bit: the same operations in the same order)
// and against the scalar functions they stand for.
// GCC 12 takes the undefined lanes of its own AVX-512 intrinsics for
// uninitialised variables (fixed in GCC 13).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "vec_math.h"

namespace qiro::tensor::detail {
namespace {

bool has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}

__attribute__((target("avx512f"))) void exp16(const float* x, float* y) {
  _mm512_storeu_ps(y, v_exp16(_mm512_loadu_ps(x)));
}

__attribute__((target("avx512f"))) void max16(const float* a, const float* b, float* y) {
  _mm512_storeu_ps(y, v_max_nan16(_mm512_loadu_ps(a), _mm512_loadu_ps(b)));
}

std::vector<float> inputs() {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // The clamps' edges, the range's ends, zeros, NaN and a spread between.
  std::vector<float> x = {0.0f, -0.0f, 1.0f, -1.0f, 88.7228391f, 88.8f, -87.3365447f, -87.4f, -103.0f,
                          inf, -inf, nan, 1e-8f, -1e-8f, 0.3465736f, -0.3465736f};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-100.0f, 100.0f);
  while (x.size() < 16 * 64) x.push_back(d(rng));
  return x;
}

TEST(VecMath, SixteenLaneExpHasTheBitsOfTheEightLaneForm) {
  if (!has_avx512()) GTEST_SKIP() << "no AVX-512 on this processor";
  const auto x = inputs();
  std::vector<float> wide(x.size()), narrow(x.size());
  for (size_t i = 0; i < x.size(); i += 16) exp16(x.data() + i, wide.data() + i);
  for (size_t i = 0; i < x.size(); i += 8) _mm256_storeu_ps(narrow.data() + i, v_exp(_mm256_loadu_ps(x.data() + i)));
  for (size_t i = 0; i < x.size(); ++i) {
    ASSERT_EQ(0, std::memcmp(&wide[i], &narrow[i], sizeof(float))) << "x = " << x[i];
    const float want = std::exp(x[i]);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(wide[i])) << x[i];
    } else if (std::isinf(want)) {
      EXPECT_EQ(wide[i], want) << x[i];
    } else if (want < 1e-37f) {
      EXPECT_NEAR(wide[i], want, 1e-37f) << x[i];
    } else {
      EXPECT_NEAR(wide[i] / want, 1.0f, 4e-7f) << x[i];
    }
  }
}

TEST(VecMath, SixteenLaneMaxKeepsNaNFromEitherSide) {
  if (!has_avx512()) GTEST_SKIP() << "no AVX-512 on this processor";
  const auto a = inputs();
  std::vector<float> b(a.rbegin(), a.rend()), wide(a.size()), narrow(a.size());
  for (size_t i = 0; i < a.size(); i += 16) max16(a.data() + i, b.data() + i, wide.data() + i);
  for (size_t i = 0; i < a.size(); i += 8) {
    _mm256_storeu_ps(narrow.data() + i, v_max_nan(_mm256_loadu_ps(a.data() + i), _mm256_loadu_ps(b.data() + i)));
  }
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(0, std::memcmp(&wide[i], &narrow[i], sizeof(float))) << a[i] << " " << b[i];
    if (std::isnan(a[i]) || std::isnan(b[i])) {
      EXPECT_TRUE(std::isnan(wide[i]));
    } else {
      EXPECT_EQ(wide[i], std::max(a[i], b[i]));
    }
  }
}

}  // namespace
}  // namespace qiro::tensor::detail
