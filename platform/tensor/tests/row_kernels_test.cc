// The vector row kernels against their scalar references, on lengths that
// cover the empty row, the tails past the vector width and long rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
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
    if (n < 16) {
      EXPECT_EQ(vec, ref) << "below one vector step both sum in order, n = " << n;
    }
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
      if (i >= n / 8 * 8) {
        EXPECT_EQ(vec[size_t(i)], ref[size_t(i)]) << n << " at " << i;
      }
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
        if (i >= n / 8 * 8) {
          EXPECT_EQ(vec[size_t(i)], ref[size_t(i)]) << n << " at " << i;
        }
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

// A single row (a decoding step) reuses the angles of its position and
// frequencies across calls: interleaved calls with two frequency tables and
// moving positions give the bits of the second row of a two-row call, whose
// angles are taken afresh.
TEST_F(VectorKernels, RopeOfOneRowReusesOnlyItsOwnAngles) {
  const int64_t d = 64, heads = 3;
  std::vector<float> global(size_t(d / 2)), local(size_t(d / 2));
  for (int64_t i = 0; i < d / 2; ++i) {
    global[size_t(i)] = float(std::pow(1e6, -double(2 * i) / double(d)));
    local[size_t(i)] = float(std::pow(1e4, -double(2 * i) / double(d)));
  }
  const auto x0 = values(size_t(2 * heads * d), 9);
  for (bool vec : {true, false}) {
    set_vector_kernels_enabled(vec);
    for (auto [pos, freq] : {std::pair{40, &global}, {40, &local}, {40, &global}, {41, &global}, {41, &local},
                             {41, &local}, {7, &global}}) {
      auto one = std::vector<float>(x0.begin() + heads * d, x0.end());
      rope_halves_rows(one.data(), 1, heads, d, pos, *freq);
      auto two = x0;
      rope_halves_rows(two.data(), 2, heads, d, pos - 1, *freq);
      ASSERT_EQ(0, std::memcmp(one.data(), two.data() + heads * d, one.size() * sizeof(float)))
          << "vec " << vec << " pos " << pos << (freq == &global ? " global" : " local");
    }
  }
}

// A decoding step's attention as the loop of dot_f32 and axpy_f32 calls
// it replaces, bit for bit in both forms: head sizes below, at and past a
// vector step and a register block, runs of keys below and past four and
// not starting at the cache's first row; a NaN in the query reaches every
// output as that loop's maximum takes it.
TEST_F(VectorKernels, AttendGivesTheBitsOfItsLoop) {
  struct Case {
    int64_t d, first, last;
  };
  const Case cases[] = {{2, 0, 0},   {14, 0, 2},   {16, 3, 7},    {24, 0, 4},   {64, 0, 130},
                        {64, 60, 191}, {72, 1, 9}, {128, 5, 40}, {256, 0, 192}, {256, 100, 611}};
  for (bool vec : {true, false}) {
    for (const Case& c : cases) {
      for (bool nan : {false, true}) {
        const auto k = values(size_t((c.last + 1) * c.d), 11), v = values(size_t((c.last + 1) * c.d), 12);
        auto q = values(size_t(c.d), 13);
        if (nan) q[size_t(c.d / 2)] = std::numeric_limits<float>::quiet_NaN();
        const int64_t n = c.last - c.first + 1;
        const float scale = 0.125f;
        set_vector_kernels_enabled(vec);
        // The loop, as a model would write it with the row kernels.
        std::vector<float> want(static_cast<size_t>(c.d), 0.0f), ws(static_cast<size_t>(n));
        float mx = -std::numeric_limits<float>::infinity();
        for (int64_t j = 0; j < n; ++j) {
          const float sc = dot_f32(q.data(), k.data() + (c.first + j) * c.d, c.d) * scale;
          ws[size_t(j)] = sc;
          mx = sc > mx || sc != sc ? sc : mx;
        }
        float sum = 0;
        for (float& sc : ws) {
          sc = std::exp(sc - mx);
          sum += sc;
        }
        for (int64_t j = 0; j < n; ++j) axpy_f32(ws[size_t(j)], v.data() + (c.first + j) * c.d, want.data(), c.d);
        for (float& o : want) o *= 1.0f / sum;
        std::vector<float> got(static_cast<size_t>(c.d) + 1, 7.0f), scores(static_cast<size_t>(n));
        attend_row_f32(q.data(), k.data(), v.data(), c.d, c.first, c.last, scale, scores.data(), got.data());
        ASSERT_EQ(0, std::memcmp(got.data(), want.data(), size_t(c.d) * sizeof(float)))
            << "vec " << vec << " d " << c.d << " keys " << c.first << ".." << c.last << " nan " << nan;
        EXPECT_EQ(got[size_t(c.d)], 7.0f) << "past the row";
        if (nan) {
          EXPECT_TRUE(std::isnan(got[0]));
        }
      }
    }
  }
  set_vector_kernels_enabled(false);
  const auto k = values(64 * 10, 1), v = values(64 * 10, 2), q = values(64, 3);
  std::vector<float> a(64), b(64), s(10);
  attend_row_f32(q.data(), k.data(), v.data(), 64, 0, 9, 0.5f, s.data(), a.data());
  attend_row_f32_reference(q.data(), k.data(), v.data(), 64, 0, 9, 0.5f, s.data(), b.data());
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * 64)) << "the reference is the scalar form";
}

// Each case states the index a greedy step must pick: the first largest
// value, NaN never, zeros of both signs equal; placed in the first, a
// middle and the last lanes, the scalar tail and the later spans of long
// rows (the lengths of both vocabularies among them).
TEST_F(VectorKernels, ArgMaxIsTheFirstLargestValueNotNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    size_t n;
    float fill;
    std::vector<std::pair<size_t, float>> set;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"empty", 0, -1.0f, {}, std::nullopt},
      {"one", 1, -1.0f, {}, 0},
      {"all NaN", 37, nan, {}, std::nullopt},
      {"a row of equal values", 100, 0.25f, {}, 0},
      {"NaN before the largest", 40, -1.0f, {{3, nan}, {9, 2.0f}, {20, nan}}, 9},
      {"two largest, the first wins", 4099, -1.0f, {{17, 5.0f}, {3000, 5.0f}}, 17},
      {"largest in the scalar tail", 4099, -1.0f, {{4098, 3.0f}}, 4098},
      {"largest in a later span, ties after it", 151936, -1.0f, {{151935, 9.0f}, {70000, 9.5f}, {150000, 9.5f}}, 70000},
      {"an equal value in a later span", 262144, -1.0f, {{2048, 1.5f}, {1030, 1.5f}}, 1030},
      {"negative zero before zero", 50, -1.0f, {{0, -0.0f}, {1, 0.0f}}, 0},
      {"zero before negative zero, far apart", 3000, -1.0f, {{1500, 0.0f}, {2900, -0.0f}}, 1500},
      {"every value -inf or NaN", 20, nan, {{2, -inf}, {7, -inf}}, 2},
      {"+inf beats all", 1000, -1.0f, {{999, 8.0f}, {512, inf}}, 512},
  };
  for (const Case& c : cases) {
    std::vector<float> v(c.n, c.fill);
    for (auto [i, x] : c.set) v[i] = x;
    set_vector_kernels_enabled(true);
    EXPECT_EQ(argmax_f32(v), c.want) << c.what;
    EXPECT_EQ(argmax_f32_reference(v), c.want) << c.what;
  }
  // Random rows: both forms agree wherever the largest value falls.
  for (int64_t n : kLengths) {
    const auto v = values(size_t(n), uint32_t(n));
    set_vector_kernels_enabled(true);
    EXPECT_EQ(argmax_f32(v), argmax_f32_reference(v)) << n;
  }
}

}  // namespace
}  // namespace qiro::tensor
