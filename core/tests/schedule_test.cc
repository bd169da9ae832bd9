/*
 * These tests pin the numbers behind the samplers' noise schedules. Timesteps are chosen by a
 * spacing rule, betas are turned into cumulative alphas, and the two together give the sigma table
 * and the initial noise level. The interpolator, the SD3 sigma schedule and the two ways of
 * printing a number are tested on their own. Exact comparisons are used where a value must be hit
 * precisely, and small tolerances where rounding is expected.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "qiro/core/models/schedule.h"

namespace qiro::models {
namespace {

// An error is recorded as a test failure and gives an empty list, so callers assert the size
// before they index into the result.
std::vector<uint64_t> timesteps(TimestepSpacing s, uint64_t T, uint64_t steps, uint64_t offset) {
  auto r = make_timesteps(s, T, steps, offset);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : std::vector<uint64_t>{};
}

TEST(Timesteps, EachSpacingMatchesItsExamples) {
  // The stride is 1000 / 50 = 20, so the multiples run from 0 to 980. Adding the offset 1 and
  // reversing gives 981, 961 and so on down to 1.
  auto lead = timesteps(TimestepSpacing::kLeading, 1000, 50, 1);
  ASSERT_EQ(lead.size(), 50u);
  EXPECT_EQ(lead.front(), 981u);
  EXPECT_EQ(lead[1], 961u);
  EXPECT_EQ(lead.back(), 1u);

  // Four even points from 0 to 999 lie 333 apart; the offset is not added here.
  EXPECT_EQ(timesteps(TimestepSpacing::kLinspace, 1000, 4, 1),
            (std::vector<uint64_t>{999, 666, 333, 0}));

  // Counts down from 999 by the stride of 20, ending at 999 - 49 * 20 = 19. The offset has no part
  // in it.
  auto t50 = timesteps(TimestepSpacing::kTrailing, 1000, 50, 1);
  ASSERT_EQ(t50.size(), 50u);
  EXPECT_EQ(t50.front(), 999u);
  EXPECT_EQ(t50[1], 979u);
  EXPECT_EQ(t50[48], 39u);
  EXPECT_EQ(t50.back(), 19u);

  // The stride is cut to a whole number, 1000 / 30 = 33, which leaves room for one extra entry:
  // 999 - 30 * 33 = 9 is the 31st. Callers must therefore not assume that the list is as long as
  // the step count.
  auto t30 = timesteps(TimestepSpacing::kTrailing, 1000, 30, 1);
  ASSERT_EQ(t30.size(), 31u);
  EXPECT_EQ(t30[1], 966u);
  EXPECT_EQ(t30[29], 42u);
  EXPECT_EQ(t30.back(), 9u);

  // The same effect with a stride of 31: 999 - 32 * 31 = 7 makes 33 entries.
  auto t32 = timesteps(TimestepSpacing::kTrailing, 1000, 32, 1);
  ASSERT_EQ(t32.size(), 33u);
  EXPECT_EQ(t32[0], 999u);
  EXPECT_EQ(t32[1], 968u);
  EXPECT_EQ(t32[31], 38u);
  EXPECT_EQ(t32.back(), 7u);

  // Every spacing descends strictly and stays inside the training range.
  for (auto s : {TimestepSpacing::kLeading, TimestepSpacing::kLinspace, TimestepSpacing::kTrailing}) {
    for (uint64_t steps : {1u, 2u, 7u, 999u, 1000u}) {
      // The offset is 0 because leading spacing with 1000 steps already reaches 999, and adding 1
      // would leave the training range.
      auto t = timesteps(s, 1000, steps, 0);
      for (size_t i = 0; i < t.size(); ++i) {
        EXPECT_LT(t[i], 1000u);
        if (i) {
          EXPECT_LT(t[i], t[i - 1]) << name(s) << " " << steps;
        }
      }
    }
  }
}

TEST(Timesteps, ZeroOrTooManyStepsAreErrors) {
  for (auto s : {TimestepSpacing::kLeading, TimestepSpacing::kLinspace, TimestepSpacing::kTrailing}) {
    auto zero = make_timesteps(s, 1000, 0, 1);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), (core::Error{core::ErrorKind::kInvalid, "inference steps must be at least 1"}));
    // One step per training timestep is the limit: 1000 is accepted in the test above, 1001 is
    // not.
    auto many = make_timesteps(s, 1000, 1001, 1);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().message, "1001 inference steps exceed the 1000 training timesteps");
  }
}

TEST(ScheduleMath, LinspaceAndBetas) {
  // A count of zero gives nothing and a count of one gives just the start, where the usual
  // division by count - 1 would fail. From two on, both ends are included.
  EXPECT_TRUE(linspace_values(1, 2, 0).empty());
  EXPECT_EQ(linspace_values(1.5, 9, 1), std::vector<double>{1.5});
  EXPECT_EQ(linspace_values(0, 1, 5), (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));

  auto cos = betas_for_alpha_bar_values(1000, 0.999);
  ASSERT_EQ(cos.size(), 1000u);
  EXPECT_NEAR(cos[0], 4.128e-5, 0.0005e-5);
  // Near the end the cosine product falls roughly with the square of the distance left, so going
  // from two steps left to one gives 1 - 1/4 = 0.75. The last step would reach a beta of 1 and is
  // capped at 0.999.
  EXPECT_NEAR(cos[998], 0.75, 0.01);
  EXPECT_EQ(cos[999], 0.999);
  // The two zeros are the start and end betas, which this schedule does not use.
  EXPECT_EQ(make_betas(BetaSchedule::kSquaredcosCapV2, 0, 0, 1000), cos);

  auto lin = make_betas(BetaSchedule::kLinear, 0.001, 0.02, 1000);
  EXPECT_EQ(lin.front(), 0.001);
  EXPECT_DOUBLE_EQ(lin.back(), 0.02);
  auto scaled = make_betas(BetaSchedule::kScaledLinear, 0.00085, 0.012, 1000);
  // This schedule is linear in the square roots of the betas, so squaring may round the ends
  // slightly; hence the comparison within a few units of precision.
  EXPECT_DOUBLE_EQ(scaled.front(), 0.00085);
  EXPECT_DOUBLE_EQ(scaled.back(), 0.012);
}

// Reference values computed in 60-digit decimal arithmetic.
TEST(ScheduleMath, SigmaTablesMatchHighPrecisionReference) {
  struct Case {
    double beta_start, beta_end;
    // The numbers in the names are timesteps. Each sigma is sqrt((1 - ac) / ac): an ac of 0.00466
    // at timestep 999 gives about 14.61.
    double ac999, sig999, sig968, sig7, sig981, leading_init;
  };
  const Case cases[] = {
      {0.00085, 0.012, 0.00466009851307724, 14.614641229333635, 12.157912420181008,
       0.0834230075489833, 13.120410742553979, 13.158464122127851},
      {0.0006185, 0.0172, 0.0008541268183543335, 34.20213920896355, 26.301312296117334,
       0.07150102869180937, 29.316447253051237, 29.333497567472847},
  };
  for (const Case& c : cases) {
    auto ac = cumulative_alphas(make_betas(BetaSchedule::kScaledLinear, c.beta_start, c.beta_end, 1000));
    // The tolerance scales with the value, which is below 0.001 in the second case.
    EXPECT_NEAR(ac[999], c.ac999, 1e-13 * c.ac999);
    EXPECT_EQ(ac[0], 1.0 - c.beta_start);

    auto trailing = timesteps(TimestepSpacing::kTrailing, 1000, 32, 1);
    SigmaTable table = euler_sigma_table(ac, trailing);
    // The 33 trailing timesteps each get a sigma, and a closing 0 makes 34. Indexes 0, 1 and 32
    // therefore belong to timesteps 999, 968 and 7.
    ASSERT_EQ(table.sigmas.size(), 34u);
    EXPECT_NEAR(table.sigmas[0], c.sig999, 1e-11);
    EXPECT_NEAR(table.sigmas[1], c.sig968, 1e-11);
    EXPECT_NEAR(table.sigmas[32], c.sig7, 1e-13);
    EXPECT_EQ(table.sigmas.back(), 0.0);
    EXPECT_EQ(table.max_sigma, table.sigmas[0]);
    EXPECT_EQ(euler_init_noise_sigma(table.max_sigma, TimestepSpacing::kTrailing), table.sigmas[0]);

    auto leading = timesteps(TimestepSpacing::kLeading, 1000, 50, 1);
    SigmaTable lt = euler_sigma_table(ac, leading);
    EXPECT_NEAR(lt.sigmas[0], c.sig981, 1e-11);
    // Leading spacing starts from sqrt(max_sigma^2 + 1), so 13.120 becomes 13.158, while trailing
    // spacing above uses max_sigma unchanged.
    EXPECT_NEAR(euler_init_noise_sigma(lt.max_sigma, TimestepSpacing::kLeading), c.leading_init, 1e-11);
  }
}

TEST(ScheduleMath, InterpolatorEdgesAndCache) {
  Interpolator interp({0, 1, 2, 4}, {10, 20, 40, 0});
  // Outside the known points the answer is NaN rather than an extrapolated value.
  EXPECT_TRUE(std::isnan(interp(-0.5)));
  EXPECT_TRUE(std::isnan(interp(4.5)));
  EXPECT_EQ(interp(4), 0.0);
  // The right edge belongs to the last interval, from 2 to 4, which has index 2. The cache follows
  // the latest lookup, so the order of these checks matters.
  EXPECT_EQ(interp.cached_index(), 2u);
  EXPECT_EQ(interp(3), 20.0);
  EXPECT_EQ(interp(0.5), 15.0);  // moves the cache back down
  EXPECT_EQ(interp.cached_index(), 0u);
  EXPECT_EQ(interp(1.5), 30.0);
  EXPECT_EQ(interp(0), 10.0);
  Interpolator one({1}, {5});
  // A single point forms no interval, so even its own position gives NaN.
  EXPECT_TRUE(std::isnan(one(1)));
  Interpolator none({}, {});
  EXPECT_TRUE(std::isnan(none(0)));
}

TEST(ScheduleMath, Sd3SigmaSchedule) {
  // n steps give n + 1 values from exactly 1 to exactly 0; with no steps only the starting 1 is
  // left.
  EXPECT_EQ(sd3_sigma_schedule(0, 3.0), std::vector<double>{1.0});
  EXPECT_EQ(sd3_sigma_schedule(4, 3.0),
            (std::vector<double>{1.0, 0.8116825580202585, 0.6219190349387523, 0.3549502367541055, 0.0}));
  for (uint64_t n : {1u, 2u, 28u, 50u}) {
    auto s = sd3_sigma_schedule(n, 1.5);
    ASSERT_EQ(s.size(), n + 1);
    EXPECT_EQ(s.front(), 1.0);
    EXPECT_EQ(s.back(), 0.0);
  }
}

TEST(Numbers, PlainAndDebugForms) {
  struct Case { double v; const char* plain; const char* debug; };
  // The plain form writes out all digits without an exponent. The debug form keeps a decimal point
  // on whole numbers and uses exponents for extreme sizes: 1e-4 is still written out, while 4.1e-5
  // and 1e16 are not.
  const Case cases[] = {
      {1.0, "1", "1.0"},
      {0.0, "0", "0.0"},
      {-2.5, "-2.5", "-2.5"},
      {0.1, "0.1", "0.1"},
      {4.1e-5, "0.000041", "4.1e-5"},
      {1e-4, "0.0001", "0.0001"},
      {1e16, "10000000000000000", "1e16"},
      {1.5e20, "150000000000000000000", "1.5e20"},
      {0.029150244206595566, "0.029150244206595566", "0.029150244206595566"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain_number(c.v), c.plain);
    EXPECT_EQ(debug_number(c.v), c.debug);
  }
}

}  // namespace
}  // namespace qiro::models
