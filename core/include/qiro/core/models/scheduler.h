#pragma once
// The diffusion schedulers behind one interface. A scheduler is built for a
// number of inference steps and never changes afterwards; memory that must
// last from one step to the next (the program's own sampler) belongs to the
// caller and is handed to every step. Schedule arithmetic is in 64-bit
// floats; tensors keep their element type and device. Steps print
// diagnostic lines on standard output.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qiro/core/models/schedule.h"
#include "qiro/tensor/tensor.h"

namespace qiro::models {

using tensor::Result;
using tensor::Tensor;

// The four optional step arguments. Only the program's own sampler reads
// them; the render run always passes all four.
struct StepMemory {
  // Model outputs of the earlier steps, oldest first; each step appends its
  // own (a shared reference, not a copy).
  std::vector<Tensor>* prev_latents = nullptr;
  // sigma_from of the previous step; the render run starts it at 1.0.
  double* prev_sigma = nullptr;
  std::optional<double> step_blend_factor;
  std::optional<uint64_t> step_blend_count;
};

// A render's step_blend_count as the sampler takes it: absent is 0, and a
// negative count counts as 0 rather than wrapping to a huge one.
uint64_t step_blend_count_from(std::optional<int64_t> count);

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual std::span<const uint64_t> timesteps() const = 0;
  // latents noised to `timestep` (image-to-image start).
  virtual Result<Tensor> add_noise(const Tensor& latents, const Tensor& noise,
                                   uint64_t timestep) const = 0;
  // The factor of unit-variance starting noise (text-to-image start).
  virtual double init_noise_sigma() const = 0;
  virtual Result<Tensor> scale_model_input(Tensor sample, uint64_t timestep) const = 0;
  // The next latent from the model's prediction at `timestep`.
  virtual Result<Tensor> step(const Tensor& model_output, uint64_t timestep, const Tensor& sample,
                              StepMemory memory) const = 0;
};

class SchedulerConfig {
 public:
  virtual ~SchedulerConfig() = default;
  // The record's type name and its fields in declaration order.
  virtual std::string debug_text() const = 0;
  // The matching scheduler for `inference_steps` steps; 0 steps, or more
  // steps than training timesteps, is an error.
  virtual Result<std::unique_ptr<Scheduler>> build(uint64_t inference_steps) const = 0;
};

struct DDIMSchedulerConfig final : SchedulerConfig {
  double beta_start = 0;
  double beta_end = 0;
  BetaSchedule beta_schedule = BetaSchedule::kLinear;
  double eta = 0;
  uint64_t steps_offset = 0;
  PredictionType prediction_type = PredictionType::kEpsilon;
  uint64_t train_timesteps = 0;
  TimestepSpacing timestep_spacing = TimestepSpacing::kLeading;

  std::string debug_text() const override;
  Result<std::unique_ptr<Scheduler>> build(uint64_t inference_steps) const override;
};

struct DDPMSchedulerConfig final : SchedulerConfig {
  double beta_start = 0;
  double beta_end = 0;
  BetaSchedule beta_schedule = BetaSchedule::kLinear;
  double eta = 0;
  bool clip_sample = false;
  VarianceType variance_type = VarianceType::kFixedSmall;
  PredictionType prediction_type = PredictionType::kEpsilon;
  uint64_t train_timesteps = 0;

  std::string debug_text() const override;
  Result<std::unique_ptr<Scheduler>> build(uint64_t inference_steps) const override;
};

// The fields of both Euler-family records.
struct EulerFields {
  double beta_start = 0;
  double beta_end = 0;
  BetaSchedule beta_schedule = BetaSchedule::kLinear;
  uint64_t steps_offset = 0;
  PredictionType prediction_type = PredictionType::kEpsilon;
  uint64_t train_timesteps = 0;
  TimestepSpacing timestep_spacing = TimestepSpacing::kLeading;
  double eta = 0;
};

struct EulerAncestralDiscreteSchedulerConfig final : SchedulerConfig, EulerFields {
  std::string debug_text() const override;
  Result<std::unique_ptr<Scheduler>> build(uint64_t inference_steps) const override;
};

struct QiroSamplerSchedulerConfig final : SchedulerConfig, EulerFields {
  std::string debug_text() const override;
  Result<std::unique_ptr<Scheduler>> build(uint64_t inference_steps) const override;
};

// The Stable Diffusion configuration for a render's `scheduler` name (exact,
// case-sensitive) and `eta`: none gives DDIM with Leading spacing, "DDPM",
// "QIRO_V1" and "EULER_ANCESTRAL" their schedulers, any other name DDIM with
// Trailing spacing.
std::shared_ptr<SchedulerConfig> sd_scheduler_config(const std::optional<std::string>& scheduler,
                                                     std::optional<double> eta);

// The blend term of the program's sampler: step_blend_factor x (sigma_from -
// prev_sigma) x the mean, over the newest min(count, earlier outputs) model
// outputs, of (earlier output - model_output). None when there is nothing to
// blend (sigma_from 0, factor 0, sigma_to not above 0, no earlier outputs,
// count 0).
Result<std::optional<Tensor>> blend_previous_latents(double sigma_from, double sigma_to,
                                                     double step_blend_factor,
                                                     uint64_t step_blend_count,
                                                     const std::vector<Tensor>& prev_latents,
                                                     const Tensor& model_output, double prev_sigma);

}  // namespace qiro::models
