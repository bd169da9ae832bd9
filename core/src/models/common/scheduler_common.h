#pragma once
// Helpers shared by the scheduler implementations.

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/models/scheduler.h"
#include "qiro/noise/device_random.h"
#include "qiro/core/tensor/latent_stats.h"
#include "qiro/tensor/ops.h"

namespace qiro::models::detail {

inline Result<Tensor> scale(const Tensor& t, double v) { return tensor::mul_scalar(t, v); }

// t / v as a true division (not a product with 1 / v).
inline Result<Tensor> divide(const Tensor& t, double v) { return tensor::div(t, core::scalar_like(t, v)); }

// Checks a build's step count against the training timesteps.
Result<std::vector<uint64_t>> timesteps_for(TimestepSpacing spacing, uint64_t train_timesteps,
                                            uint64_t steps, uint64_t steps_offset);

// The Euler family's shared state and operations (the Euler ancestral
// scheduler and the program's own sampler).
class EulerState {
 public:
  static Result<EulerState> build(const EulerFields& config, uint64_t steps);

  std::span<const uint64_t> timesteps() const { return timesteps_; }
  double init_noise_sigma() const { return euler_init_noise_sigma(max_sigma_, config_.timestep_spacing); }
  const EulerFields& config() const { return config_; }

  // First position of `t` in the timesteps.
  std::optional<size_t> index_of(uint64_t t) const;
  Result<Tensor> add_noise(const Tensor& latents, const Tensor& noise, uint64_t t) const;
  Result<Tensor> scale_model_input(Tensor sample, uint64_t t) const;

  // The deterministic part of an ancestral step: prints the sigma lines and
  // returns (prev, x0, sigma_from, sigma_to, sigma_up).
  struct Core {
    Tensor prev;
    Tensor x0;
    double sigma_from, sigma_to, sigma_up;
  };
  Result<Core> step_core(const Tensor& model_output, uint64_t t, const Tensor& sample,
                         bool print_x0) const;

 private:
  EulerFields config_;
  std::vector<uint64_t> timesteps_;
  std::vector<double> sigmas_;
  double max_sigma_ = 0;
};

// A scheduler of the Euler family: everything but its step answered by its
// state.
class EulerScheduler : public Scheduler {
 public:
  explicit EulerScheduler(EulerState state) : state_(std::move(state)) {}

  std::span<const uint64_t> timesteps() const override { return state_.timesteps(); }
  double init_noise_sigma() const override { return state_.init_noise_sigma(); }
  Result<Tensor> scale_model_input(Tensor sample, uint64_t t) const override {
    return state_.scale_model_input(std::move(sample), t);
  }
  Result<Tensor> add_noise(const Tensor& latents, const Tensor& noise, uint64_t t) const override {
    return state_.add_noise(latents, noise, t);
  }

 protected:
  EulerState state_;
};

}  // namespace qiro::models::detail
