/*
 * Moves a sample one step towards the clean image by the DDIM rule, reading noise levels from a
 * table of cumulative alphas indexed by training timestep. The config's build makes the timestep
 * list and the table and hands both to the scheduler, whose methods are const and keep no state
 * between steps. step recovers an estimate of the clean image and of the noise from whichever
 * quantity the model predicts, then mixes the two again at the noise level step_ratio_ timesteps
 * earlier. Both add_noise and step pass their timestep through clamp before they index the table.
 */
#include <cmath>

#include <fmt/format.h>

#include "scheduler_common.h"

namespace qiro::models {
namespace {

using detail::divide;
using detail::scale;

class DDIMScheduler final : public Scheduler {
 public:
  DDIMScheduler(std::vector<uint64_t> timesteps, std::vector<double> alphas_cumprod,
                const DDIMSchedulerConfig& config, uint64_t step_ratio)
      : timesteps_(std::move(timesteps)), alphas_cumprod_(std::move(alphas_cumprod)),
        eta_(config.eta), prediction_type_(config.prediction_type), step_ratio_(step_ratio) {}

  std::span<const uint64_t> timesteps() const override { return timesteps_; }
  double init_noise_sigma() const override { return 1.0; }
  Result<Tensor> scale_model_input(Tensor sample, uint64_t) const override { return sample; }

  // The squares of the two weights sum to 1, so unit-variance latents mixed with independent
  // unit-variance noise keep unit variance. At a = 0.25 the latents weigh 0.5 and the noise about
  // 0.866.
  Result<Tensor> add_noise(const Tensor& latents, const Tensor& noise, uint64_t t) const override {
    QIRO_TRY(ct, clamp(t));
    const double a = alphas_cumprod_[ct];
    QIRO_TRY(x, scale(latents, std::sqrt(a)));
    QIRO_TRY(n, scale(noise, std::sqrt(1.0 - a)));
    return tensor::add(x, n);
  }

  Result<Tensor> step(const Tensor& model_output, uint64_t timestep, const Tensor& sample,
                      StepMemory) const override {
    QIRO_TRY(t, clamp(timestep));
    // Timesteps are unsigned, so the subtraction runs only where it cannot wrap. With a ratio of
    // 50, t = 981 gives 931 and t = 1 gives 0.
    const uint64_t prev = t >= step_ratio_ ? t - step_ratio_ : 0;
    const double alpha_t = alphas_cumprod_[t];
    const double alpha_prev = alphas_cumprod_[prev];
    const double beta_t = 1.0 - alpha_t;
    Tensor x0, eps;
    switch (prediction_type_) {
      case PredictionType::kEpsilon: {
        core::say(fmt::format("doing epsilon beta_prod_t.sqrt() {} 1. / alpha_prod_t.sqrt() {}",
                              debug_number(std::sqrt(beta_t)), debug_number(1.0 / std::sqrt(alpha_t))));
        QIRO_TRY(a, scale(model_output, std::sqrt(beta_t)));
        QIRO_TRY(b, tensor::sub(sample, a));
        QIRO_TRY(c, scale(b, 1.0 / std::sqrt(alpha_t)));
        x0 = c;
        eps = model_output;
        break;
      }
      // With sample = sqrt(alpha) * x0 + sqrt(beta) * eps and v = sqrt(alpha) * eps - sqrt(beta) *
      // x0, the cross terms cancel in both sums below, and alpha + beta = 1 leaves exactly x0 and
      // eps.
      case PredictionType::kVPrediction: {
        QIRO_TRY(a, scale(sample, std::sqrt(alpha_t)));
        QIRO_TRY(b, scale(model_output, std::sqrt(beta_t)));
        QIRO_TRY(c, tensor::sub(a, b));
        QIRO_TRY(d, scale(model_output, std::sqrt(alpha_t)));
        QIRO_TRY(e, scale(sample, std::sqrt(beta_t)));
        QIRO_TRY(f, tensor::add(d, e));
        x0 = c;
        eps = f;
        break;
      }
      // The model gives x0 itself, so the noise is what remains of the sample once x0's share is
      // removed, rescaled to unit size.
      case PredictionType::kSample: {
        QIRO_TRY(a, scale(model_output, std::sqrt(alpha_t)));
        QIRO_TRY(b, tensor::sub(sample, a));
        QIRO_TRY(c, scale(b, 1.0 / std::sqrt(beta_t)));
        x0 = model_output;
        eps = c;
        break;
      }
    }
    // For alpha_t = 0.5 and alpha_prev = 0.8 this is 0.4 * 0.375 = 0.15. When prev equals t the
    // second factor is 0, so that step adds no noise.
    const double variance = ((1.0 - alpha_prev) / beta_t) * (1.0 - alpha_t / alpha_prev);
    core::say(fmt::format("ddim variance: {}", plain_number(variance)));
    const double std_dev_t = std::sqrt(variance) * eta_;
    core::say(fmt::format("ddim std_dev_t: {}", plain_number(std_dev_t)));
    QIRO_TRY(p1, scale(x0, std::sqrt(alpha_prev)));
    // The fresh noise added below brings std_dev_t squared of variance, so that much is taken from
    // eps and the total stays 1 - alpha_prev. With eta_ = 0 the predicted noise keeps the whole
    // share and the fresh draw has a deviation of 0.
    QIRO_TRY(p2, scale(eps, std::sqrt(1.0 - alpha_prev - std_dev_t * std_dev_t)));
    QIRO_TRY(prev_sample, tensor::add(p1, p2));
    // The CPU generator, which the render's seed does not reach.
    QIRO_TRY(noise, noise::randn_cpu_unseeded(prev_sample.shape(), 0.0, std_dev_t));
    QIRO_TRY(typed, tensor::to_dtype(noise, sample.dtype()));
    QIRO_TRY(placed, tensor::to_device(typed, prev_sample.device()));
    return tensor::add(prev_sample, placed);
  }

 private:
  // Accepts a timestep equal to the table size as its last entry: with 1000 entries, 1000 becomes
  // 999, while 1001 is still out of range and gives an error. An empty table fails for every t.
  Result<uint64_t> clamp(uint64_t t) const {
    const uint64_t n = alphas_cumprod_.size();
    if (t >= n && t > 0) --t;
    if (t >= n) return tensor::make_error(fmt::format("timestep {} is outside the {} training timesteps", t, n));
    return t;
  }

  std::vector<uint64_t> timesteps_;
  std::vector<double> alphas_cumprod_;
  double eta_;
  PredictionType prediction_type_;
  uint64_t step_ratio_;
};

}  // namespace

Result<std::unique_ptr<Scheduler>> DDIMSchedulerConfig::build(uint64_t inference_steps) const {
  QIRO_TRY(timesteps, detail::timesteps_for(timestep_spacing, train_timesteps, inference_steps, steps_offset));
  auto ac = cumulative_alphas(make_betas(beta_schedule, beta_start, beta_end, train_timesteps));
  return std::make_unique<DDIMScheduler>(std::move(timesteps), std::move(ac), *this,
                                         train_timesteps / inference_steps);
}

}  // namespace qiro::models
