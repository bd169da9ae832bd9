/*
 * Runs an Euler ancestral denoising step with two additions: a blend with earlier model outputs
 * and an optional extra noise term scaled by eta. The shared Euler state does the deterministic
 * part, and noise and blending are layered on its result. History travels through the caller's
 * StepMemory, so successive steps must run in order on the same memory.
 */
#include <cmath>

#include <fmt/format.h>

#include "scheduler_common.h"

namespace qiro::models {
namespace {

using detail::scale;

class QiroSamplerScheduler final : public detail::EulerScheduler {
 public:
  using EulerScheduler::EulerScheduler;

  Result<Tensor> step(const Tensor& model_output, uint64_t t, const Tensor& sample,
                      StepMemory memory) const override {
    core::say(fmt::format("QIRO Step {} {} {}", t, core::tensor_text(model_output), core::tensor_text(sample)));
    if (!memory.prev_latents) return tensor::make_error("no prev latents");
    if (!memory.prev_sigma) return tensor::make_error("no prev sigmas");
    if (!memory.step_blend_factor) return tensor::make_error("no step blend factor");
    if (!memory.step_blend_count) return tensor::make_error("ni step blend count");

    QIRO_TRY(core, state_.step_core(model_output, t, sample, true));
    QIRO_TRY(noise, noise::randn_like(core.prev, 0.0, 1.0));
    QIRO_TRY(up, scale(noise, core.sigma_up));
    QIRO_TRY(x0, tensor::add(core.prev, up));
    Tensor x = x0;
    core::say(fmt::format("noise sample {}", core::tensor_text(x)));

    // Sees outputs of earlier steps only, because the current one is appended further down; an
    // empty history gives no blend.
    QIRO_TRY(blend, blend_previous_latents(core.sigma_from, core.sigma_to, *memory.step_blend_factor,
                                           *memory.step_blend_count, *memory.prev_latents, model_output,
                                           *memory.prev_sigma));
    if (blend) {
      QIRO_TRY(blended, core::normalize_latent(x, *blend));
      x = blended;
    }
    const double eta = state_.config().eta;
    if (eta != 0.0) {
      const double d = core.sigma_from - core.sigma_to;
      const double v = d * d;
      core::say(fmt::format("euler-a variance squared: {} ", plain_number(v)));
      // Sigmas 3 and 1 give v = 4, so eta 0.5 scales the extra noise by 2. With eta 0 no second
      // draw is made.
      const double s = eta * v;
      core::say(fmt::format("euler-a extra eta: {} = scaled: {} ", plain_number(eta), plain_number(s)));
      QIRO_TRY(extra, noise::randn_like(model_output, 0.0, 1.0));
      QIRO_TRY(term, scale(extra, s));
      QIRO_TRY(noised, core::normalize_latent(x, term));
      x = noised;
    }
    // Written last, so a step that fails leaves the memory as it was. The next step reads
    // sigma_from back as its prev_sigma.
    memory.prev_latents->push_back(model_output);
    *memory.prev_sigma = core.sigma_from;
    return x;
  }
};

}  // namespace

Result<std::unique_ptr<Scheduler>> QiroSamplerSchedulerConfig::build(uint64_t inference_steps) const {
  QIRO_TRY(state, detail::EulerState::build(*this, inference_steps));
  return std::make_unique<QiroSamplerScheduler>(std::move(state));
}

}  // namespace qiro::models
