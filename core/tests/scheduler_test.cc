/*
 * Checks the noise schedulers by building them from render scheduler names and running single
 * steps on constant latents, where the expected mean and spread can be worked out by hand. The
 * test prepares latents with `filled`, gets a scheduler from `build`, runs a step inside `printed`
 * to capture the lines it writes, and reduces the result with `moments` to a mean and a standard
 * deviation. Since the inputs are constant, a spread above zero in a result comes from added
 * noise. The QIRO_V1 tests also pass a `StepMemory` pointing at variables the test owns, so there
 * the order of the steps matters; the other schedulers take an empty one.
 */
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiro/core/models/scheduler.h"
#include "qiro/noise/device_random.h"
#include "qiro/tensor/ops.h"
#include "qiro/testing/output.h"
#include "qiro/testing/stats.h"

namespace qiro::models {
namespace {

using tensor::DType;
using test::moments;
using testing::HasSubstr;

// The f64 default matters: most means below are compared to about 1e-12, which f32 latents could
// not hold.
Tensor filled(double v, tensor::Dims shape = {1, 4, 8, 8}, DType dtype = DType::kF64) {
  return tensor::full(std::move(shape), v, dtype);
}

// Meant for step counts that should be accepted. A refusal is recorded as a test failure with the
// builder's message, and the caller then gets a null pointer. Tests that expect a refusal call
// `c.build` directly.
std::unique_ptr<Scheduler> build(const SchedulerConfig& c, uint64_t steps) {
  auto s = c.build(steps);
  EXPECT_TRUE(s) << s.error().message;
  return s ? std::move(*s) : nullptr;
}

using test::printed;

TEST(SchedulerConfigs, RenderSchedulerNamesPickTheirConfigurations) {
  auto none = sd_scheduler_config(std::nullopt, std::nullopt);
  EXPECT_EQ(none->debug_text(),
            "DDIMSchedulerConfig { beta_start: 0.00085, beta_end: 0.012, beta_schedule: ScaledLinear, eta: 0.0, "
            "steps_offset: 1, prediction_type: Epsilon, train_timesteps: 1000, timestep_spacing: Leading }");
  // Matching is case-sensitive and falls back to DDIM, so lower-case "ddpm" gives DDIM too. Giving
  // any name also moves the spacing to Trailing; only the absent name above keeps Leading.
  for (const char* name : {"ddim", "DDIM", "ddpm", "whatever"}) {
    EXPECT_THAT(sd_scheduler_config(std::string(name), 0.5)->debug_text(),
                AllOf(HasSubstr("DDIMSchedulerConfig"), HasSubstr("eta: 0.5"), HasSubstr("Trailing")))
        << name;
  }
  // The DDPM text has no spacing or offset field, and an absent eta reads as 0.0.
  EXPECT_EQ(sd_scheduler_config(std::string("DDPM"), std::nullopt)->debug_text(),
            "DDPMSchedulerConfig { beta_start: 0.00085, beta_end: 0.012, beta_schedule: ScaledLinear, eta: 0.0, "
            "clip_sample: false, variance_type: FixedSmall, prediction_type: Epsilon, train_timesteps: 1000 }");
  // This sampler has its own beta range, 0.0006185 to 0.0172, instead of the 0.00085 to 0.012 used
  // by DDIM and DDPM.
  EXPECT_EQ(sd_scheduler_config(std::string("QIRO_V1"), 2.0)->debug_text(),
            "QiroSamplerSchedulerConfig { beta_start: 0.0006185, beta_end: 0.0172, beta_schedule: ScaledLinear, "
            "steps_offset: 1, prediction_type: Epsilon, train_timesteps: 1000, timestep_spacing: Trailing, "
            "eta: 2.0 }");
  EXPECT_THAT(sd_scheduler_config(std::string("EULER_ANCESTRAL"), std::nullopt)->debug_text(),
              HasSubstr("EulerAncestralDiscreteSchedulerConfig { beta_start: 0.0006185"));
}

TEST(SchedulerConfigs, StepCountLimits) {
  // These three refuse a count of 0 or one above the 1000 training timesteps, while exactly 1000
  // is still accepted.
  for (const char* name : {"DDIM", "QIRO_V1", "EULER_ANCESTRAL"}) {
    auto c = sd_scheduler_config(std::string(name), std::nullopt);
    auto zero = c->build(0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message, "inference steps must be at least 1");
    EXPECT_FALSE(c->build(1001));
    auto all = c->build(1000);
    ASSERT_TRUE(all);
    EXPECT_EQ((*all)->timesteps().size(), 1000u);
  }
  auto ddpm = sd_scheduler_config(std::string("DDPM"), std::nullopt);
  EXPECT_FALSE(ddpm->build(0));
  // DDPM spaces its steps by 1000 / 50 = 20 with no offset: 49 * 20 = 980, then 960, down to 0.
  auto fifty = build(*ddpm, 50);
  ASSERT_EQ(fifty->timesteps().size(), 50u);
  EXPECT_EQ(fifty->timesteps().front(), 980u);
  EXPECT_EQ(fifty->timesteps()[1], 960u);
  EXPECT_EQ(fifty->timesteps().back(), 0u);
  // Unlike the three above, DDPM lowers a count that is too large to 1000 instead of refusing it,
  // so the timesteps run from 999.
  auto clamped = build(*ddpm, 2000);
  ASSERT_EQ(clamped->timesteps().size(), 1000u);
  EXPECT_EQ(clamped->timesteps().front(), 999u);
  // An absent or negative blend count becomes 0, so the signed setting can't wrap to a huge
  // unsigned count.
  EXPECT_EQ(step_blend_count_from(std::nullopt), 0u);
  EXPECT_EQ(step_blend_count_from(-3), 0u);
  EXPECT_EQ(step_blend_count_from(4), 4u);
}

// Reference values from 60-digit decimal arithmetic.
TEST(DDIM, DeterministicStepsWithEtaZero) {
  // No name means Leading spacing with an offset of 1, so 50 steps run from 49 * 20 + 1 = 981 down
  // to 1. Both ends are stepped below.
  auto s = build(*sd_scheduler_config(std::nullopt, 0.0), 50);
  EXPECT_EQ(s->init_noise_sigma(), 1.0);
  Tensor sample = filled(1.25), out = filled(0.5);
  std::string lines;
  Result<Tensor> first;
  lines = printed([&] { first = s->step(out, 981, sample, {}); });
  ASSERT_TRUE(first);
  double beta_root = 0, alpha_inv = 0, variance = 0;
  // Reading the numbers back checks the scheduler's intermediate values as well as its result.
  // sscanf returns the count of values it converted, so a changed line layout fails here before
  // the stale zeros are compared.
  ASSERT_EQ(std::sscanf(lines.c_str(),
                        "doing epsilon beta_prod_t.sqrt() %lf 1. / alpha_prod_t.sqrt() %lf\nddim variance: %lf\n",
                        &beta_root, &alpha_inv, &variance), 3) << lines;
  EXPECT_NEAR(beta_root, 0.9971080682957612, 1e-14);
  EXPECT_NEAR(alpha_inv, 13.158464122127851, 1e-12);
  // The printed variance doesn't include eta, so it is above zero even here; eta 0 then brings
  // `std_dev_t` to 0 and no noise is added.
  EXPECT_NEAR(variance, 0.20653686597287724, 1e-13);
  EXPECT_THAT(lines, testing::EndsWith("\nddim std_dev_t: 0\n"));
  auto [m, sd] = moments(*first);
  EXPECT_NEAR(m, 1.3419386230604038, 1e-12);
  EXPECT_NEAR(sd, 0.0, 1e-12);
  // The last Leading timestep steps to alphas_cumprod[0], not to 1.0.
  Result<Tensor> last;
  lines = printed([&] { last = s->step(out, 1, sample, {}); });
  ASSERT_TRUE(last);
  // By hand: the predicted sample is (1.25 - 0.041279 * 0.5) * 1.000853 = 1.230409. With
  // alphas_cumprod[0] = 1 - 0.00085 = 0.99915 the step gives 0.999575 * 1.230409 + 0.029155 * 0.5
  // = 1.244463. Stepping to 1.0 would have stopped at 1.230409.
  EXPECT_NEAR(moments(*last).first, 1.244463484247837, 1e-12);
  ASSERT_EQ(std::sscanf(lines.c_str(), "doing epsilon beta_prod_t.sqrt() %lf 1. / alpha_prod_t.sqrt() %lf",
                        &beta_root, &alpha_inv), 2);
  EXPECT_NEAR(beta_root, 0.04127919768537891, 1e-15);
  EXPECT_NEAR(alpha_inv, 1.0008530764496055, 1e-15);
  // Whole numbers keep ".0" and tiny ones an exponent in that line.
  EXPECT_EQ(debug_number(1.0), "1.0");
  // Same inputs, same output.
  Result<Tensor> again;
  printed([&] { again = s->step(out, 981, sample, {}); });
  EXPECT_EQ(again->to_vector<double>(), first->to_vector<double>());
  // t = T is treated as T - 1; beyond is an error.
  EXPECT_TRUE(s->add_noise(sample, out, 1000));
  EXPECT_FALSE(s->add_noise(sample, out, 1001));
  Tensor in = filled(3.0);
  auto same = s->scale_model_input(in, 981);
  // DDIM needs no input scaling, so the same storage comes back without a copy.
  EXPECT_EQ(same->storage(), in.storage());
}

TEST(DDIM, EtaDrawsNoiseOfTheStatedSpread) {
  auto s = build(*sd_scheduler_config(std::string("DDIM"), 1.0), 30);
  // With a zero sample and a zero prediction only the noise is left, so the spread of the result
  // must equal the printed `std_dev_t`. The 64 by 64 size gives 16384 values, enough for the 3%
  // tolerance.
  Tensor zero = filled(0.0, {1, 4, 64, 64});
  Result<Tensor> r;
  std::string lines = printed([&] { r = s->step(zero, 999, zero, {}); });
  ASSERT_TRUE(r);
  // 11 is the length of "std_dev_t: ", so parsing starts at the number itself.
  double std_dev = std::stod(lines.substr(lines.find("std_dev_t: ") + 11));
  EXPECT_GT(std_dev, 0.1);
  EXPECT_NEAR(moments(*r).second, std_dev, 0.03 * std_dev);
  // f32 latents stay f32.
  Tensor z32 = filled(0.0, {1, 4, 8, 8}, DType::kF32);
  printed([&] { r = s->step(z32, 999, z32, {}); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dtype(), DType::kF32);
}

TEST(DDPM, StepsAtZeroAndAboveZero) {
  auto s = build(*sd_scheduler_config(std::string("DDPM"), 0.0), 50);
  Tensor sample = filled(1.25), out = filled(0.5);
  Result<Tensor> r;
  std::string lines = printed([&] { r = s->step(out, 0, sample, {}); });
  ASSERT_TRUE(r);
  EXPECT_THAT(lines, HasSubstr("alpha_prod_t 0.99915"));
  // At t = 0 no variance noise is added. The result is then the predicted sample alone: (1.25 -
  // 0.029155 * 0.5) / 0.999575 = 1.235948.
  EXPECT_THAT(lines, Not(HasSubstr("ddpm stddev")));
  auto [m, sd] = moments(*r);
  EXPECT_NEAR(m, 1.235948009836086, 1e-12);
  EXPECT_NEAR(sd, 0.0, 1e-12);

  Tensor zero = filled(0.0, {1, 4, 64, 64});
  // Zero inputs again leave only noise. An eta of 0 keeps the full DDPM variance noise, shown as a
  // factor of 1, unlike DDIM where eta 0 removes the noise.
  lines = printed([&] { r = s->step(zero, 980, zero, {}); });
  EXPECT_THAT(lines, HasSubstr("ddpm stddev 1\n"));
  EXPECT_NEAR(moments(*r).second, 0.4541552001893834, 0.015);
  // A negative eta narrows the variance noise and adds no extra term.
  auto half = build(*sd_scheduler_config(std::string("DDPM"), -0.5), 50);
  lines = printed([&] { r = half->step(zero, 980, zero, {}); });
  EXPECT_THAT(lines, HasSubstr("ddpm stddev 0.5\n"));
  EXPECT_THAT(lines, Not(HasSubstr("extra")));
  EXPECT_NEAR(moments(*r).second, 0.5 * 0.4541552001893834, 0.01);
  // A positive eta adds the extra term, also at t = 0.
  auto extra = build(*sd_scheduler_config(std::string("DDPM"), 2.0), 50);
  // The extra term is eta times the variance, here 2 times the tiny value that is printed at t =
  // 0. It has its own line, apart from the "ddpm stddev" one.
  lines = printed([&] { r = extra->step(zero, 0, zero, {}); });
  EXPECT_THAT(lines, HasSubstr("ddpm variance? 0.00000000000000000001\n"));
  EXPECT_THAT(lines, HasSubstr("ddpm extra stddev: 0.00000000000000000002 - eta: 2\n"));
  // DDPM's last valid timestep is 999. It has no counterpart to DDIM's treatment of 1000 as 999.
  EXPECT_FALSE(s->step(zero, 1000, zero, {}));
  EXPECT_FALSE(s->add_noise(zero, zero, 1000));
}

TEST(EulerAncestral, LastStepIsThePredictionAndNoiseFollowsEta) {
  auto s = build(*sd_scheduler_config(std::string("EULER_ANCESTRAL"), 0.0), 32);
  ASSERT_EQ(s->timesteps().back(), 7u);
  EXPECT_NEAR(s->init_noise_sigma(), 34.20213920896355, 1e-11);
  Tensor sample = filled(1.25), out = filled(0.5);
  Result<Tensor> r;
  std::string lines = printed([&] { r = s->step(out, 7, sample, {}); });
  ASSERT_TRUE(r);
  // The last step goes to sigma 0, so there is neither noise to add nor any left to keep. The
  // result is the prediction 1.25 - 0.071501 * 0.5 = 1.214249.
  EXPECT_THAT(lines, HasSubstr("sigma up 0\nsigma down 0\n"));
  auto [m, sd] = moments(*r);
  EXPECT_NEAR(m, 1.2142494856540953, 1e-12);
  EXPECT_NEAR(sd, 0.0, 1e-12);

  auto scaled = s->scale_model_input(filled(2.0), 7);
  // Euler latents grow with sigma, so the model input is divided by sqrt(sigma^2 + 1), using the
  // sigma that belongs to timestep 7.
  EXPECT_NEAR(moments(*scaled).first, 2.0 / std::sqrt(0.07150102869180937 * 0.07150102869180937 + 1), 1e-14);
  // Noise is added as sample + noise * sigma, and the sigma at 999 is the same 34.2 that
  // `init_noise_sigma` reports.
  auto noised = s->add_noise(filled(1.0), filled(2.0), 999);
  EXPECT_NEAR(moments(*noised).first, 1.0 + 2.0 * 34.20213920896355, 1e-10);

  Tensor zero = filled(0.0, {1, 4, 64, 64});
  const double sigma_up = 16.81320455063376;
  // The noise factor behaves as 1 + eta held between 0 and 2: eta 0 leaves `sigma_up` as it is, 10
  // stops at double and -10 stops at no noise. The tolerance is a share of `sigma_up`, not of the
  // expected value, because that value is 0 in the last case.
  for (auto [eta, factor] : {std::pair{0.0, 1.0}, {10.0, 2.0}, {-10.0, 0.0}}) {
    auto e = build(*sd_scheduler_config(std::string("EULER_ANCESTRAL"), eta), 32);
    printed([&] { r = e->step(zero, 999, zero, {}); });
    EXPECT_NEAR(moments(*r).second, sigma_up * factor, 0.02 * sigma_up) << eta;
  }

  // Sigmas are found by exact timestep, and 500 isn't one of this schedule's 32-step values. Only
  // the scaling error carries the number.
  auto bad = s->scale_model_input(sample, 500);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "timestep out of this schedulers bounds: 500");
  EXPECT_EQ(s->step(out, 500, sample, {}).error().message, "timestep out of this schedulers bounds");
  EXPECT_EQ(s->add_noise(out, sample, 500).error().message, "timestep out of this schedulers bounds");

  EulerAncestralDiscreteSchedulerConfig sample_cfg;
  // Assigning through the base reference replaces only the fields in `EulerFields`. The config is
  // filled by hand because it needs a sample prediction and Leading spacing, which the named
  // configs above don't combine.
  static_cast<EulerFields&>(sample_cfg) = EulerFields{0.00085, 0.012, BetaSchedule::kScaledLinear, 1,
                                                      PredictionType::kSample, 1000, TimestepSpacing::kLeading, 0};
  auto sp = build(sample_cfg, 10);
  // The sigma line comes out before the prediction type is refused, so an unsupported type shows
  // up at the first step and not when the scheduler is built.
  EXPECT_EQ(printed([&] { r = sp->step(out, sp->timesteps()[0], sample, {}); }).substr(0, 11), "sigma from ");
  EXPECT_EQ(r.error().message, "prediction_type not implemented yet: sample");
  // Scaling uses sigma alone and so works for a prediction type that `step` refuses.
  EXPECT_TRUE(sp->scale_model_input(sample, sp->timesteps()[0]));
  // Leading spacing adds one to the largest sigma under the root.
  EXPECT_GT(sp->init_noise_sigma(), 1.0);
}

TEST(QiroSampler, MissingMemoryIsReportedInOrder) {
  auto s = build(*sd_scheduler_config(std::string("QIRO_V1"), 0.0), 32);
  Tensor x = filled(0.5);
  std::vector<Tensor> prev;
  double sigma = 1.0;
  struct Case { StepMemory m; const char* error; };
  // Each row leaves out one field of the step memory and keeps the other three valid. A factor of
  // 0.0 or a count of 0 counts as present. The messages are compared in full, so they must match
  // the sampler's text letter for letter.
  const Case cases[] = {
      {{nullptr, &sigma, 0.0, 0}, "no prev latents"},
      {{&prev, nullptr, 0.0, 0}, "no prev sigmas"},
      {{&prev, &sigma, std::nullopt, 0}, "no step blend factor"},
      {{&prev, &sigma, 0.0, std::nullopt}, "ni step blend count"},
  };
  for (const Case& c : cases) {
    Result<Tensor> r;
    std::string lines = printed([&] { r = s->step(x, 999, x, c.m); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    // The heading line is printed before the memory is checked, and the missing "sigma from" line
    // shows that the step stopped before working with its sigmas.
    EXPECT_EQ(lines.rfind("QIRO Step 999 ", 0), 0u);
    EXPECT_THAT(lines, Not(HasSubstr("sigma from")));
  }
}

TEST(QiroSampler, BlendTermAndPrintedLines) {
  std::vector<Tensor> prev = {filled(1.0, {1, 2, 2, 2}), filled(3.0, {1, 2, 2, 2})};
  Tensor now = filled(2.0, {1, 2, 2, 2});
  Result<std::optional<Tensor>> b;
  // The term is (0.6 - 0.8) * 0.5 = -0.1 times the mean difference between the earlier outputs and
  // the current one. Earlier outputs are visited newest first, hence index 1 before index 0.
  std::string lines = printed([&] { b = blend_previous_latents(0.8, 0.6, 0.5, 2, prev, now, 1.0); });
  // Two layers are checked: the result can be an error, and a successful result can still be empty
  // when there is nothing to blend.
  ASSERT_TRUE(b && *b);
  // -0.1 * ((1 - 2) + (3 - 2)) / 2 = 0, so use uneven outputs below too.
  EXPECT_NEAR(moments(**b).first, 0.0, 1e-15);
  EXPECT_EQ(lines,
            "loops 2\nindex 1\nmom dt_prev = -0.200, step_blend_factor 0.5\n"
            "index 0\nmom dt_prev = -0.200, step_blend_factor 0.5\nactual loops 2 \n");
  prev = {filled(1.0, {1, 2, 2, 2}), filled(5.0, {1, 2, 2, 2})};
  printed([&] { b = blend_previous_latents(0.8, 0.6, 0.5, 2, prev, now, 1.0); });
  // Uneven differences give a value that isn't zero: -0.1 * (-1 + 3) / 2 = -0.1.
  EXPECT_NEAR(moments(**b).first, -0.1 * ((1 - 2) + (5 - 2)) / 2.0, 1e-15);
  // A count beyond the earlier steps uses what exists.
  lines = printed([&] { b = blend_previous_latents(0.8, 0.6, 0.5, 1000000000000ull, prev, now, 1.0); });
  EXPECT_THAT(lines, HasSubstr("actual loops 2 \n"));
  // Nothing to blend.
  EXPECT_FALSE(*blend_previous_latents(0.8, 0.6, 0.0, 2, prev, now, 1.0));
  // A zero in either of the first two arguments turns blending off, as does a zero factor or an
  // empty list. These are successes without a tensor, not errors.
  EXPECT_FALSE(*blend_previous_latents(0.8, 0.0, 0.5, 2, prev, now, 1.0));
  EXPECT_FALSE(*blend_previous_latents(0.0, 0.6, 0.5, 2, prev, now, 1.0));
  EXPECT_FALSE(*blend_previous_latents(0.8, 0.6, 0.5, 2, {}, now, 1.0));
  // A zero count still prints both loop lines before it returns empty.
  lines = printed([&] { b = blend_previous_latents(0.8, 0.6, 0.5, 0, prev, now, 1.0); });
  EXPECT_FALSE(*b);
  EXPECT_EQ(lines, "loops 0\nactual loops 0 \n");
}

TEST(QiroSampler, StepsKeepMemoryAndEndOnThePrediction) {
  auto s = build(*sd_scheduler_config(std::string("QIRO_V1"), 0.0), 32);
  std::vector<Tensor> prev;
  double sigma = 1.0;
  // The memory holds pointers, so each successful step below changes `prev` and `sigma` for the
  // next one.
  StepMemory m{&prev, &sigma, 0.3, 3};
  Tensor sample = filled(1.25), out = filled(0.5);
  Result<Tensor> r;
  std::string lines = printed([&] { r = s->step(out, 999, sample, m); });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_THAT(lines, HasSubstr("pred_original_sample "));
  EXPECT_THAT(lines, HasSubstr("noise sample "));
  EXPECT_THAT(lines, Not(HasSubstr("loops")));  // nothing earlier to blend
  ASSERT_EQ(prev.size(), 1u);
  // What is remembered is the model output, sharing storage with `out` and not copied. The
  // remembered sigma is the one this step started from.
  EXPECT_EQ(prev[0].storage(), out.storage());
  EXPECT_NEAR(sigma, 34.20213920896355, 1e-11);

  lines = printed([&] { r = s->step(out, 968, sample, m); });
  ASSERT_TRUE(r);
  // Three earlier outputs are asked for but only one exists, so the loop visits index 0 alone.
  EXPECT_THAT(lines, HasSubstr("loops 3\nindex 0\n"));
  EXPECT_THAT(lines, HasSubstr("normalize latent image"));
  EXPECT_EQ(prev.size(), 2u);

  // Last step without eta: the prediction itself.
  lines = printed([&] { r = s->step(out, 7, sample, m); });
  ASSERT_TRUE(r);
  EXPECT_NEAR(moments(*r).first, 1.2142494856540953, 1e-12);
  EXPECT_THAT(lines, Not(HasSubstr("euler-a")));

  // A failing blend leaves the memory as it was.
  Tensor wrong = filled(0.5, {1, 4, 4, 4});
  size_t before = prev.size();
  double sigma_before = sigma;
  // The remembered outputs are 8 by 8 and this one is 4 by 4, so blending fails. Memory must be
  // updated only once a step has succeeded, or a failed step would spoil the next blend.
  printed([&] { r = s->step(wrong, 968, filled(1.25, {1, 4, 4, 4}), m); });
  EXPECT_FALSE(r);
  EXPECT_EQ(prev.size(), before);
  EXPECT_EQ(sigma, sigma_before);
}

TEST(QiroSampler, EtaAddsExtraNoiseEvenOnTheLastStep) {
  auto s = build(*sd_scheduler_config(std::string("QIRO_V1"), -0.5), 32);
  std::vector<Tensor> prev;
  double sigma = 1.0;
  Result<Tensor> r;
  // All four memory fields are present but blending is off, so the spread checked below comes from
  // eta alone. With eta 0 this same timestep adds no noise.
  std::string lines = printed([&] { r = s->step(filled(0.5), 7, filled(1.25), {&prev, &sigma, 0.0, 0}); });
  ASSERT_TRUE(r);
  const double v = 0.07150102869180937 * 0.07150102869180937;
  EXPECT_THAT(lines, HasSubstr("euler-a variance squared: "));
  EXPECT_THAT(lines, HasSubstr("euler-a extra eta: -0.5 = scaled: "));
  // The latent is constant, so normalize_latent rescales back to its peak.
  auto [m, sd] = moments(*r);
  EXPECT_GT(sd, 0.0);
  EXPECT_LE(std::fabs(m), 1.2142494856540953 + 1e-12);
  (void)v;
}

}  // namespace
}  // namespace qiro::models
