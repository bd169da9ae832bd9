/*
 * Averages how far recent model outputs lie from the current one, scaled by the last sigma change
 * and a blend factor, and returns that tensor, or an empty optional when there is nothing to
 * blend.
 */
#include <fmt/format.h>

#include "scheduler_common.h"

namespace qiro::models {

using detail::scale;

Result<std::optional<Tensor>> blend_previous_latents(double sigma_from, double sigma_to,
                                                     double step_blend_factor,
                                                     uint64_t step_blend_count,
                                                     const std::vector<Tensor>& prev_latents,
                                                     const Tensor& model_output, double prev_sigma) {
  if (!(sigma_from != 0.0 && step_blend_factor != 0.0 && sigma_to > 0.0)) return std::optional<Tensor>{};
  if (prev_latents.empty()) return std::optional<Tensor>{};
  core::say(fmt::format("loops {}", step_blend_count));
  const uint64_t count = prev_latents.size();
  // Negative while sigmas fall: 2 after a previous 3 gives -1, so with factor 0.5 each term is
  // half of the current output minus the older one.
  const double dt_prev = sigma_from - prev_sigma;
  // Only positions that exist are visited, so a huge count cannot spin.
  const uint64_t visits = std::min(step_blend_count, count);
  std::optional<Tensor> sum;
  uint64_t n = 0;
  for (uint64_t k = 0; k < visits; ++k) {
    // Walks back from the newest entry: 5 stored outputs and a blend count of 2 visit 4, then 3.
    const uint64_t d = count - 1 - k;
    core::say(fmt::format("index {}", d));
    core::say(fmt::format("mom dt_prev = {:.3f}, step_blend_factor {}", dt_prev, plain_number(step_blend_factor)));
    QIRO_TRY(diff, tensor::sub(prev_latents[d], model_output));
    QIRO_TRY(by_dt, scale(diff, dt_prev));
    QIRO_TRY(term, scale(by_dt, step_blend_factor));
    if (sum) {
      QIRO_TRY(s, tensor::add(*sum, term));
      sum = s;
    } else {
      sum = term;
    }
    ++n;
  }
  core::say(fmt::format("actual loops {} ", n));
  // A step_blend_count of 0 ends here, before the division by n.
  if (n == 0) return std::optional<Tensor>{};
  QIRO_TRY(mean, detail::divide(*sum, static_cast<double>(n)));
  return std::optional<Tensor>{mean};
}

}  // namespace qiro::models
