/*
 * Maps a scheduler name to preset settings, and turns Euler settings into sigmas and the
 * arithmetic of a step. Building derives the timesteps first, then betas, cumulative alphas and
 * the sigma table, and keeps position i of the timesteps paired with position i of the sigmas.
 * Later calls look a timestep up to find its sigma and fail when it is not in the list. The
 * settings can also be printed as text.
 */
#include <cmath>

#include <fmt/format.h>

#include "scheduler_common.h"

namespace qiro::models {

// A missing or negative count means no blending; casting -1 directly would wrap to a huge number.
uint64_t step_blend_count_from(std::optional<int64_t> count) {
  if (!count || *count < 0) return 0;
  return static_cast<uint64_t>(*count);
}

std::shared_ptr<SchedulerConfig> sd_scheduler_config(const std::optional<std::string>& scheduler,
                                                     std::optional<double> eta) {
  const double e = eta.value_or(0.0);
  // Both Euler presets go through this one function, so they differ only in type.
  auto euler = [&](EulerFields& f) {
    f.beta_start = 0.0006185;
    f.beta_end = 0.0172;
    f.beta_schedule = BetaSchedule::kScaledLinear;
    f.steps_offset = 1;
    f.prediction_type = PredictionType::kEpsilon;
    f.train_timesteps = 1000;
    f.timestep_spacing = TimestepSpacing::kTrailing;
    f.eta = e;
  };
  if (scheduler && *scheduler == "DDPM") {
    auto c = std::make_shared<DDPMSchedulerConfig>();
    c->beta_start = 0.00085;
    c->beta_end = 0.012;
    c->beta_schedule = BetaSchedule::kScaledLinear;
    c->eta = e;
    c->clip_sample = false;
    c->variance_type = VarianceType::kFixedSmall;
    c->prediction_type = PredictionType::kEpsilon;
    c->train_timesteps = 1000;
    return c;
  }
  if (scheduler && *scheduler == "QIRO_V1") {
    auto c = std::make_shared<QiroSamplerSchedulerConfig>();
    euler(*c);
    return c;
  }
  if (scheduler && *scheduler == "EULER_ANCESTRAL") {
    auto c = std::make_shared<EulerAncestralDiscreteSchedulerConfig>();
    euler(*c);
    return c;
  }
  // Serves as the default, for no name and for names not matched above.
  auto c = std::make_shared<DDIMSchedulerConfig>();
  c->beta_start = 0.00085;
  c->beta_end = 0.012;
  c->beta_schedule = BetaSchedule::kScaledLinear;
  c->eta = e;
  c->steps_offset = 1;
  c->prediction_type = PredictionType::kEpsilon;
  c->train_timesteps = 1000;
  // Only whether a name was given matters here, not what it says. In make_timesteps, trailing
  // spacing starts at the last training step, 999, while leading spacing starts lower, at 751 for
  // 4 steps.
  c->timestep_spacing = scheduler ? TimestepSpacing::kTrailing : TimestepSpacing::kLeading;
  return c;
}

namespace detail {

Result<std::vector<uint64_t>> timesteps_for(TimestepSpacing spacing, uint64_t train_timesteps,
                                            uint64_t steps, uint64_t steps_offset) {
  auto t = make_timesteps(spacing, train_timesteps, steps, steps_offset);
  if (!t) return tensor::make_error(t.error().message);
  return std::move(*t);
}

Result<EulerState> EulerState::build(const EulerFields& config, uint64_t steps) {
  QIRO_TRY(timesteps, timesteps_for(config.timestep_spacing, config.train_timesteps, steps,
                                    config.steps_offset));
  auto ac = cumulative_alphas(make_betas(config.beta_schedule, config.beta_start, config.beta_end,
                                         config.train_timesteps));
  // Four trailing steps over 1000 give timesteps 999, 749, 499, 249 and five sigmas, the fifth
  // being 0.
  SigmaTable table = euler_sigma_table(ac, timesteps);
  EulerState s;
  s.config_ = config;
  s.timesteps_ = std::move(timesteps);
  s.sigmas_ = std::move(table.sigmas);
  s.max_sigma_ = table.max_sigma;
  return s;
}

std::optional<size_t> EulerState::index_of(uint64_t t) const {
  for (size_t i = 0; i < timesteps_.size(); ++i) {
    if (timesteps_[i] == t) return i;
  }
  return std::nullopt;
}

Result<Tensor> EulerState::add_noise(const Tensor& latents, const Tensor& noise, uint64_t t) const {
  auto i = index_of(t);
  if (!i) return tensor::make_error("timestep out of this schedulers bounds");
  if (*i >= sigmas_.size()) return tensor::make_error("step_index out of sigma bounds - this shouldn't happen");
  // Noise is scaled by the sigma at t, and the latents are left at full strength.
  QIRO_TRY(scaled, scale(noise, sigmas_[*i]));
  return tensor::add(latents, scaled);
}

Result<Tensor> EulerState::scale_model_input(Tensor sample, uint64_t t) const {
  auto i = index_of(t);
  if (!i) return tensor::make_error(fmt::format("timestep out of this schedulers bounds: {}", t));
  if (*i >= sigmas_.size()) return tensor::make_error("step_index out of sigma bounds - this shouldn't happen");
  double sigma = sigmas_[*i];
  // Offsets the growth in magnitude that added noise brings: sigma 2.4 divides by 2.6.
  return divide(sample, std::sqrt(sigma * sigma + 1.0));
}

// Removes noise down to sigma_down and leaves the random part to the caller, who adds noise scaled
// by the returned sigma_up to prev.
Result<EulerState::Core> EulerState::step_core(const Tensor& model_output, uint64_t t,
                                               const Tensor& sample, bool print_x0) const {
  auto i = index_of(t);
  if (!i) return tensor::make_error("timestep out of this schedulers bounds");
  // A step reads two neighbouring sigmas, so i + 1 must exist; the closing 0 supplies it for the
  // last timestep.
  if (*i + 1 >= sigmas_.size()) {
    return tensor::make_error("step_index out of sigma bounds - this shouldn't happen");
  }
  const double sf = sigmas_[*i];
  const double st = sigmas_[*i + 1];
  core::say(fmt::format("sigma from {} to {}", plain_number(sf), plain_number(st)));
  Tensor x0;
  switch (config_.prediction_type) {
    case PredictionType::kEpsilon: {
      // The output is taken as the noise itself, so x0 is the sample minus sf times it.
      QIRO_TRY(scaled, scale(model_output, sf));
      QIRO_TRY(v, tensor::sub(sample, scaled));
      x0 = v;
      break;
    }
    case PredictionType::kVPrediction: {
      // With sf = 1, x0 is half the sample minus about 0.707 of the output.
      QIRO_TRY(a, scale(model_output, -sf / std::sqrt(sf * sf + 1.0)));
      QIRO_TRY(b, divide(sample, sf * sf + 1.0));
      QIRO_TRY(v, tensor::add(a, b));
      x0 = v;
      break;
    }
    case PredictionType::kSample:
      return tensor::make_error("prediction_type not implemented yet: sample");
  }
  if (print_x0) core::say(fmt::format("pred_original_sample {}", core::tensor_text(x0)));
  // Splits st so that sigma_up squared plus sigma_down squared equals st squared. For sf 2 and st
  // 1, up is sqrt(0.75), about 0.866, and down is 0.5. At st 0 both are 0, so no noise comes back.
  const double sigma_up = std::sqrt((sf * sf - st * st) * (st * st) / (sf * sf));
  core::say(fmt::format("sigma up {}", plain_number(sigma_up)));
  const double sigma_down = std::sqrt(st * st - sigma_up * sigma_up);
  core::say(fmt::format("sigma down {}", plain_number(sigma_down)));
  QIRO_TRY(diff, tensor::sub(sample, x0));
  QIRO_TRY(derivative, divide(diff, sf));
  // With falling sigmas sigma_down is below sf, so the move is towards x0; at sigma_down 0 prev
  // equals x0 apart from rounding.
  QIRO_TRY(delta, scale(derivative, sigma_down - sf));
  QIRO_TRY(prev, tensor::add(sample, delta));
  return Core{prev, x0, sf, st, sigma_up};
}

}  // namespace detail

std::string DDIMSchedulerConfig::debug_text() const {
  return fmt::format(
      "DDIMSchedulerConfig {{ beta_start: {}, beta_end: {}, beta_schedule: {}, eta: {}, steps_offset: {}, "
      "prediction_type: {}, train_timesteps: {}, timestep_spacing: {} }}",
      debug_number(beta_start), debug_number(beta_end), name(beta_schedule), debug_number(eta), steps_offset,
      name(prediction_type), train_timesteps, name(timestep_spacing));
}

std::string DDPMSchedulerConfig::debug_text() const {
  return fmt::format(
      "DDPMSchedulerConfig {{ beta_start: {}, beta_end: {}, beta_schedule: {}, eta: {}, clip_sample: {}, "
      "variance_type: {}, prediction_type: {}, train_timesteps: {} }}",
      debug_number(beta_start), debug_number(beta_end), name(beta_schedule), debug_number(eta), clip_sample,
      name(variance_type), name(prediction_type), train_timesteps);
}

namespace {

// Shared by both Euler configs, whose text differs only in the type name. debug_number keeps a
// decimal point on whole values, and doubled braces print as single ones.
std::string euler_text(std::string_view type, const EulerFields& f) {
  return fmt::format(
      "{} {{ beta_start: {}, beta_end: {}, beta_schedule: {}, steps_offset: {}, prediction_type: {}, "
      "train_timesteps: {}, timestep_spacing: {}, eta: {} }}",
      type, debug_number(f.beta_start), debug_number(f.beta_end), name(f.beta_schedule), f.steps_offset,
      name(f.prediction_type), f.train_timesteps, name(f.timestep_spacing), debug_number(f.eta));
}

}  // namespace

std::string EulerAncestralDiscreteSchedulerConfig::debug_text() const {
  return euler_text("EulerAncestralDiscreteSchedulerConfig", *this);
}

std::string QiroSamplerSchedulerConfig::debug_text() const {
  return euler_text("QiroSamplerSchedulerConfig", *this);
}

}  // namespace qiro::models
