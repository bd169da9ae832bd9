/*
 * Takes one Euler step through the shared state's step_core, then adds fresh unit noise scaled by
 * that step's sigma_up, so a sigma_up of 0 returns core.prev unchanged in value.
 */
#include <fmt/format.h>

#include "scheduler_common.h"

namespace qiro::models {
namespace {

using detail::scale;

class EulerAncestralDiscreteScheduler final : public detail::EulerScheduler {
 public:
  using EulerScheduler::EulerScheduler;

  Result<Tensor> step(const Tensor& model_output, uint64_t t, const Tensor& sample,
                      StepMemory) const override {
    QIRO_TRY(core, state_.step_core(model_output, t, sample, false));
    QIRO_TRY(noise, noise::randn_like(core.prev, 0.0, 1.0));
    // An eta of 0 leaves the noise at full strength, and each unit adds a tenth: 1 gives 1.1.
    QIRO_TRY(scaled, scale(noise, state_.config().eta * 0.1 + 1.0));
    QIRO_TRY(up, scale(scaled, core.sigma_up));
    return tensor::add(core.prev, up);
  }
};

}  // namespace

Result<std::unique_ptr<Scheduler>> EulerAncestralDiscreteSchedulerConfig::build(uint64_t inference_steps) const {
  QIRO_TRY(state, detail::EulerState::build(*this, inference_steps));
  return std::make_unique<EulerAncestralDiscreteScheduler>(std::move(state));
}

}  // namespace qiro::models
