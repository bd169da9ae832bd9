/*
 * Samples the previous, less noisy image by the DDPM rule: a weighted mean of the predicted clean
 * image and the current sample, plus random noise. step first turns the model output into a
 * clean-image estimate, clips it if asked, forms the mean, then adds noise sized by get_variance.
 * Noise levels come from a table of cumulative alphas through alpha, which checks the range, and
 * alpha_before, which relies on that check having been made. The config's build spaces the
 * timesteps evenly and passes the same spacing on as step_ratio_, so that one step lands on the
 * noise level of the next listed timestep.
 */
#include <cmath>

#include <fmt/format.h>

#include "scheduler_common.h"

namespace qiro::models {
namespace {

using detail::divide;
using detail::scale;

class DDPMScheduler final : public Scheduler {
 public:
  DDPMScheduler(std::vector<double> alphas_cumprod, std::vector<uint64_t> timesteps,
                const DDPMSchedulerConfig& config, uint64_t step_ratio)
      : alphas_cumprod_(std::move(alphas_cumprod)), timesteps_(std::move(timesteps)),
        eta_(config.eta), clip_sample_(config.clip_sample), variance_type_(config.variance_type),
        prediction_type_(config.prediction_type), step_ratio_(step_ratio) {}

  std::span<const uint64_t> timesteps() const override { return timesteps_; }
  double init_noise_sigma() const override { return 1.0; }
  Result<Tensor> scale_model_input(Tensor sample, uint64_t) const override { return sample; }

  Result<Tensor> add_noise(const Tensor& latents, const Tensor& noise, uint64_t t) const override {
    QIRO_TRY(a, alpha(t));
    QIRO_TRY(x, scale(latents, std::sqrt(a)));
    QIRO_TRY(n, scale(noise, std::sqrt(1.0 - a)));
    return tensor::add(x, n);
  }

  // Gives the size of the noise for the step that leaves t. The unit of the result depends on
  // variance_type_, so a caller has to look at the type before using it as a variance or a
  // deviation.
  Result<double> get_variance(uint64_t t) const {
    QIRO_TRY(alpha_t, alpha(t));
    const double alpha_prev = alpha_before(t);
    const double current_beta = 1.0 - alpha_t / alpha_prev;
    const double variance = (1.0 - alpha_prev) / (1.0 - alpha_t) * current_beta;
    switch (variance_type_) {
      case VarianceType::kFixedSmall: return std::max(variance, 1e-20);
      // exp(0.5 * log(v)) is the square root of v, so this case already returns a standard
      // deviation. The floor of 1e-20 keeps the logarithm finite when the variance is 0, as it is
      // when alpha_before returns 1.
      case VarianceType::kFixedSmallLog: return std::exp(0.5 * std::log(std::max(variance, 1e-20)));
      case VarianceType::kFixedLarge: return current_beta;
      case VarianceType::kFixedLargeLog: return std::log(current_beta);
      case VarianceType::kLearned: return variance;
    }
    return variance;
  }

  Result<Tensor> step(const Tensor& model_output, uint64_t t, const Tensor& sample,
                      StepMemory) const override {
    QIRO_TRY(alpha_t, alpha(t));
    core::say(fmt::format("alpha_prod_t {}", plain_number(alpha_t)));
    // Must follow the alpha(t) call above, which has rejected a t beyond the table.
    const double alpha_prev = alpha_before(t);
    const double beta_t = 1.0 - alpha_t;
    Tensor x0;
    switch (prediction_type_) {
      case PredictionType::kEpsilon: {
        QIRO_TRY(a, scale(model_output, std::sqrt(beta_t)));
        QIRO_TRY(b, tensor::sub(sample, a));
        QIRO_TRY(c, divide(b, std::sqrt(alpha_t)));
        x0 = c;
        break;
      }
      // alpha_t + beta_t = 1, so this combination cancels the noise part of the sample and leaves
      // the clean image.
      case PredictionType::kVPrediction: {
        QIRO_TRY(a, scale(sample, std::sqrt(alpha_t)));
        QIRO_TRY(b, scale(model_output, std::sqrt(beta_t)));
        QIRO_TRY(c, tensor::sub(a, b));
        x0 = c;
        break;
      }
      case PredictionType::kSample:
        x0 = model_output;
        break;
    }
    // Clipping has to come before the mean is formed, because x0 is one of its two terms.
    if (clip_sample_) {
      QIRO_TRY(c, tensor::clamp(x0, -1.0, 1.0));
      x0 = c;
    }
    const double current_beta = 1.0 - alpha_t / alpha_prev;
    // Weights of the mean of the previous sample given x0 and the current one. Where alpha_prev is
    // 1, current_beta equals beta_t, so x0 weighs 1 and the sample 0: the last step returns the
    // clean estimate as its mean.
    QIRO_TRY(p1, scale(x0, std::sqrt(alpha_prev) * current_beta / beta_t));
    QIRO_TRY(p2, scale(sample, std::sqrt(alpha_t / alpha_prev) * (1.0 - alpha_prev) / beta_t));
    QIRO_TRY(pred_prev, tensor::add(p1, p2));
    Tensor prev = pred_prev;
    if (t > 0) {
      // An eta_ of 0 or more leaves the deviation at 1, and a negative one shrinks it: -0.25 gives
      // 0.75. Positive values act in the separate block further down instead.
      const double sd = std::min(eta_ + 1.0, 1.0);
      core::say(fmt::format("ddpm stddev {}", plain_number(sd)));
      QIRO_TRY(noise, noise::randn_like(model_output, 0.0, sd));
      QIRO_TRY(v, get_variance(t));
      // get_variance has already taken the root for kFixedSmallLog, so a second root here would
      // make the noise too strong.
      QIRO_TRY(term, scale(noise, variance_type_ == VarianceType::kFixedSmallLog ? v : std::sqrt(v)));
      QIRO_TRY(sum, tensor::add(pred_prev, term));
      prev = sum;
    }
    if (eta_ > 0) {
      QIRO_TRY(v, get_variance(t));
      core::say(fmt::format("ddpm variance? {}", plain_number(v)));
      const double extra = std::max(eta_, 0.0) * v;
      core::say(fmt::format("ddpm extra stddev: {} - eta: {}", plain_number(extra), plain_number(eta_)));
      QIRO_TRY(noise, noise::randn_like(model_output, 0.0, extra));
      QIRO_TRY(sum, tensor::add(prev, noise));
      prev = sum;
    }
    return prev;
  }

 private:
  Result<double> alpha(uint64_t t) const {
    if (t >= alphas_cumprod_.size()) {
      return tensor::make_error(
          fmt::format("timestep {} is outside the {} training timesteps", t, alphas_cumprod_.size()));
    }
    return alphas_cumprod_[t];
  }
  // Before the first table entry there is no noise, hence an alpha of 1. The comparison also keeps
  // the unsigned subtraction from wrapping. The index is not checked here, so t must have passed
  // alpha first.
  double alpha_before(uint64_t t) const { return t < step_ratio_ ? 1.0 : alphas_cumprod_[t - step_ratio_]; }

  std::vector<double> alphas_cumprod_;
  std::vector<uint64_t> timesteps_;
  double eta_;
  bool clip_sample_;
  VarianceType variance_type_;
  PredictionType prediction_type_;
  uint64_t step_ratio_;
};

}  // namespace

Result<std::unique_ptr<Scheduler>> DDPMSchedulerConfig::build(uint64_t inference_steps) const {
  if (inference_steps == 0) return tensor::make_error("inference steps must be at least 1");
  if (train_timesteps == 0) return tensor::make_error("the schedule has no training timesteps");
  auto ac = cumulative_alphas(make_betas(beta_schedule, beta_start, beta_end, train_timesteps));
  // More steps than training timesteps would make the ratio 0 and repeat timestep 0, so the count
  // is capped and the ratio is at least 1.
  const uint64_t n = std::min(train_timesteps, inference_steps);
  const uint64_t ratio = train_timesteps / n;
  std::vector<uint64_t> timesteps;
  timesteps.reserve(n);
  // Runs from the noisiest timestep down to 0. For 1000 training timesteps and 30 steps the ratio
  // is 33 and the list goes 957, 924, ... 33, 0. Testing k before the decrement lets the unsigned
  // counter stop at 0.
  for (uint64_t k = n; k-- > 0;) timesteps.push_back(k * ratio);
  return std::make_unique<DDPMScheduler>(std::move(ac), std::move(timesteps), *this, ratio);
}

}  // namespace qiro::models
