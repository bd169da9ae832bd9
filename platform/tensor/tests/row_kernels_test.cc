// The vector row kernels against their scalar references, on lengths that
// cover the empty row, the tails past the vector width and long rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "qiro/tensor/device.h"
#include "qiro/tensor/row_kernels.h"

namespace qiro::tensor {
namespace {

std::vector<float> values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

class VectorKernels : public ::testing::Test {
 protected:
  void TearDown() override { set_vector_kernels_enabled(saved_); }
  bool saved_ = vector_kernels_enabled();
};

const int64_t kLengths[] = {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 64, 100, 128, 4099};

TEST_F(VectorKernels, DotMatchesTheSumInDoubleWithinRounding) {
  for (int64_t n : kLengths) {
    const auto a = values(size_t(n), 1), b = values(size_t(n), 2);
    double exact = 0, magnitude = 0;
    for (int64_t i = 0; i < n; ++i) {
      exact += double(a[size_t(i)]) * double(b[size_t(i)]);
      magnitude += std::fabs(double(a[size_t(i)]) * double(b[size_t(i)]));
    }
    // Both orders of summation stay within n roundings of the exact sum.
    const double bound = double(n + 1) * 6e-8 * magnitude + 1e-30;
    set_vector_kernels_enabled(true);
    const float vec = dot_f32(a.data(), b.data(), n);
    set_vector_kernels_enabled(false);
    const float ref = dot_f32(a.data(), b.data(), n);
    EXPECT_EQ(ref, dot_f32_reference(a.data(), b.data(), n)) << n;
    EXPECT_NEAR(vec, exact, bound) << n;
    EXPECT_NEAR(ref, exact, bound) << n;
    if (n < 16) EXPECT_EQ(vec, ref) << "below one vector step both sum in order, n = " << n;
  }
}

TEST_F(VectorKernels, AxpyMatchesTheReferenceWithinOneRounding) {
  for (int64_t n : kLengths) {
    const auto x = values(size_t(n), 3);
    const auto y0 = values(size_t(n) + 1, 4);
    const float a = -0.7f;
    auto vec = y0, ref = y0;
    set_vector_kernels_enabled(true);
    axpy_f32(a, x.data(), vec.data(), n);
    axpy_f32_reference(a, x.data(), ref.data(), n);
    for (int64_t i = 0; i < n; ++i) {
      const double exact = double(y0[size_t(i)]) + double(a) * double(x[size_t(i)]);
      const double ulp = 1.2e-7 * (std::fabs(exact) + std::fabs(double(a) * double(x[size_t(i)])));
      EXPECT_NEAR(vec[size_t(i)], exact, ulp) << n << " at " << i;
      EXPECT_NEAR(ref[size_t(i)], exact, ulp) << n << " at " << i;
      // The tail past the last eight values is the scalar loop itself.
      if (i >= n / 8 * 8) EXPECT_EQ(vec[size_t(i)], ref[size_t(i)]) << n << " at " << i;
    }
    EXPECT_EQ(vec[size_t(n)], y0[size_t(n)]) << "the value past the row is untouched";
  }
}

// Against the activations in double: the vector form within a few units
// in the last place, as the reference, also for large |a| where exp and
// tanh saturate; the tail past the last eight values is the reference's.
TEST_F(VectorKernels, GatesMatchTheActivationsInDouble) {
  for (GateActivation act : {GateActivation::kSilu, GateActivation::kGeluTanh}) {
    for (int64_t n : kLengths) {
      auto g0 = values(size_t(n), 7);
      for (size_t i = 0; i < g0.size(); i += 5) g0[i] *= 30.0f;
      const auto u = values(size_t(n), 8);
      auto vec = g0, ref = g0;
      set_vector_kernels_enabled(true);
      gate_rows(act, vec.data(), u.data(), n);
      gate_rows_reference(act, ref.data(), u.data(), n);
      for (int64_t i = 0; i < n; ++i) {
        const double a = g0[size_t(i)];
        const double f = act == GateActivation::kSilu
                             ? a / (1 + std::exp(-a))
                             : 0.5 * a * (1 + std::tanh(0.79788456080286536 * (a + 0.044715 * a * a * a)));
        const double exact = f * u[size_t(i)];
        // GELU's 1 + tanh cancels for large negative a: one rounding of
        // that sum, scaled, on top of the relative error.
        const double tol = 1e-6 * std::fabs(exact) + 1.5e-7 * std::fabs(a * u[size_t(i)]);
        EXPECT_NEAR(vec[size_t(i)], exact, tol) << int(act) << " " << n << " at " << i << " a=" << a;
        EXPECT_NEAR(ref[size_t(i)], exact, tol) << int(act) << " " << n << " at " << i << " a=" << a;
        if (i >= n / 8 * 8) EXPECT_EQ(vec[size_t(i)], ref[size_t(i)]) << n << " at " << i;
      }
    }
  }
}

TEST_F(VectorKernels, RopeHasTheReferenceBitsAndTurnsByTheAngle) {
  struct Case {
    int64_t rows, heads, d, pos;
  };
  // Head sizes below, at and past eight lanes of each half; a long run that
  // splits over threads; positions far along the context.
  const Case cases[] = {{1, 1, 2, 0}, {3, 2, 14, 5}, {2, 4, 16, 1}, {5, 3, 34, 1000}, {40, 8, 64, 7}, {1, 2, 128, 32767}};
  for (const Case& c : cases) {
    const size_t n = size_t(c.rows * c.heads * c.d);
    std::vector<float> inv(size_t(c.d / 2));
    for (int64_t i = 0; i < c.d / 2; ++i) inv[size_t(i)] = float(std::pow(10000.0, -double(2 * i) / double(c.d)));
    const auto x0 = values(n, 5);
    auto vec = x0, ref = x0;
    set_vector_kernels_enabled(true);
    rope_halves_rows(vec.data(), c.rows, c.heads, c.d, c.pos, inv);
    rope_halves_rows_reference(ref.data(), c.rows, c.heads, c.d, c.pos, inv);
    ASSERT_EQ(0, std::memcmp(vec.data(), ref.data(), n * sizeof(float))) << "d = " << c.d;
    // Each pair (i, i + d/2) turned by its angle, computed here in double.
    const int64_t half = c.d / 2;
    for (int64_t t = 0; t < c.rows; ++t) {
      for (int64_t h = 0; h < c.heads; ++h) {
        for (int64_t i = 0; i < half; ++i) {
          const size_t at = size_t((t * c.heads + h) * c.d + i);
          const double a = double(c.pos + t) * double(inv[size_t(i)]);
          const double u = x0[at], v = x0[at + size_t(half)];
          EXPECT_NEAR(ref[at], u * std::cos(a) - v * std::sin(a), 1e-5);
          EXPECT_NEAR(ref[at + size_t(half)], u * std::sin(a) + v * std::cos(a), 1e-5);
        }
      }
    }
  }
}

}  // namespace
}  // namespace qiro::tensor
