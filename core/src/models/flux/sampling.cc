/*
 * Prepares the inputs of a sampling run and computes the terms that adjust a prediction between
 * steps. build_sampling_state turns a latent and the prompt encodings into the tensors the
 * transformer takes, all with the latent's batch size. apply_guidance merges the conditional and
 * unconditional predictions. momentum_term and step_blend_correction both weigh the gap between
 * earlier predictions and the current one, and return an empty optional when there is nothing to
 * apply, which is not an error.
 */
#include "qiro/core/models/flux/sampling.h"

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/models/common/flow_sampling.h"
#include "qiro/core/tensor/latent_stats.h"
#include "qiro/tensor/ops.h"

namespace qiro::models {
namespace {

using tensor::DType;

// Both conditions under which neither earlier-prediction term applies.
bool no_blend(double t_curr, double t_prev, double factor) {
  // The negated comparison also catches a NaN t_prev, besides zero and negative values.
  return t_curr == 0.0 || factor == 0.0 || !(t_prev > 0.0);
}

Result<Tensor> scaled_difference(const Tensor& earlier, const Tensor& pred, double d, double factor) {
  QIRO_TRY(diff, tensor::sub(earlier, pred));
  QIRO_TRY(by_dt, tensor::mul_scalar(diff, d));
  return tensor::mul_scalar(by_dt, factor);
}

}  // namespace

std::string flux_state_text(const FluxState& s) {
  return fmt::format("State {{ img: {}, img_ids: {}, txt: {}, txt_ids: {}, vec: {} }}", s.img.debug_string(),
                     s.img_ids.debug_string(), s.txt.debug_string(), s.txt_ids.debug_string(),
                     s.vec.debug_string());
}

// t5 and pooled should arrive with a batch of one, because repeat multiplies their first axis by
// the latent's batch size.
Result<FluxState> build_sampling_state(const Tensor& t5, const Tensor& pooled, const Tensor& latent) {
  if (latent.rank() != 4) {
    return tensor::make_error(fmt::format("sampling state: the latent {} is not (b, c, h, w)",
                                          tensor::dims_text(latent.shape())));
  }
  const int64_t b = latent.dim(0), h = latent.dim(2), w = latent.dim(3);
  QIRO_TRY(img, pack_latents(latent));
  std::vector<double> ids;
  ids.reserve(static_cast<size_t>((h / 2) * (w / 2) * 3));
  // One (0, row, column) triple is made for each 2 by 2 patch, row by row, and this order has to
  // match the tokens from pack_latents. A latent of 4 by 6 gives 2 * 3 = 6 triples, the last being
  // (0, 1, 2).
  for (int64_t r = 0; r < h / 2; ++r) {
    for (int64_t c = 0; c < w / 2; ++c) {
      ids.insert(ids.end(), {0.0, static_cast<double>(r), static_cast<double>(c)});
    }
  }
  QIRO_TRY(one, tensor::from_vector<double>(std::span<const double>(ids), {1, (h / 2) * (w / 2), 3}));
  QIRO_TRY(typed, tensor::to_dtype(one, latent.dtype()));
  const int64_t reps3[] = {b, 1, 1};
  QIRO_TRY(img_ids, tensor::repeat(typed, reps3));
  QIRO_TRY(txt, tensor::repeat(t5, reps3));
  // Text tokens have no place in the image grid, so all of them share position zero.
  const Tensor txt_ids = tensor::zeros({b, txt.dim(1), 3}, latent.dtype(), latent.device());
  const int64_t reps2[] = {b, 1};
  QIRO_TRY(vec, tensor::repeat(pooled, reps2));
  core::say("vec " + vec.debug_string());
  return FluxState{.img = std::move(img), .img_ids = std::move(img_ids), .txt = std::move(txt),
                   .txt_ids = txt_ids, .vec = std::move(vec)};
}

Result<Tensor> apply_guidance(double scale, const Tensor& cond, const Tensor& uncond) {
  core::say("noise pred " + cond.debug_string());
  // The conditional half goes first along the batch axis; swapping the two would reverse their
  // roles in cfg_combine.
  QIRO_TRY(both, tensor::cat({cond, uncond}, 0));
  return cfg_combine(scale, both);
}

// Uses only the latest prediction. With t_curr = 0.75, p = 1 and factor = 0.5, d is -0.25, so a
// previous value of 2 against a current 1 gives -0.125.
Result<std::optional<Tensor>> momentum_term(double t_curr, double t_prev, double factor, double p,
                                            const std::optional<Tensor>& previous, const Tensor& pred) {
  if (no_blend(t_curr, t_prev, factor) || !previous) return std::optional<Tensor>();
  const double d = t_curr - p;
  core::say(fmt::format("mom dt_prev scaled = {:.3}, ", factor * d));
  QIRO_TRY(term, scaled_difference(*previous, pred, d, factor));
  return std::optional<Tensor>(std::move(term));
}

// Averages the scaled differences over the newest entries of history. With count = 3 and two
// entries it visits indexes 1 and 0 and divides by 2, the number really used.
Result<std::optional<Tensor>> step_blend_correction(double t_curr, double t_prev, double factor, double p,
                                                    uint64_t count, const std::vector<Tensor>& history,
                                                    const Tensor& pred) {
  if (no_blend(t_curr, t_prev, factor) || history.empty()) return std::optional<Tensor>();
  core::say(fmt::format("loops {}", count));
  // One d serves all entries, so an older prediction weighs as much as a newer one.
  const double d = t_curr - p;
  std::optional<Tensor> sum;
  uint64_t counted = 0;
  // Newest first; a count beyond the history stops at its oldest entry.
  for (uint64_t k = 0; k < count && k < history.size(); ++k) {
    const size_t idx = history.size() - 1 - k;
    core::say(fmt::format("index {}", idx));
    core::say(fmt::format("mom dt_prev = {:.3}, step_blend_factor {}", d, factor));
    QIRO_TRY(term, scaled_difference(history[idx], pred, d, factor));
    if (sum) {
      QIRO_TRY(added, tensor::add(*sum, term));
      sum = std::move(added);
    } else {
      sum = std::move(term);
    }
    ++counted;
  }
  core::say(fmt::format("actual loops {} ", counted));
  // history is not empty at this point, so sum is missing only when count is zero.
  if (!sum) return std::optional<Tensor>();
  // The mean and spread go only into the message below and leave the result alone, yet a failure
  // in computing them still ends the call.
  QIRO_TRY(mean_t, tensor::mean_all(*sum));
  QIRO_TRY(mean, mean_t.item());
  QIRO_TRY(spread, rms_distance_to_value(*sum, mean));
  core::say(fmt::format("correction term mean {:.6} stedex: {}", mean, spread.debug_string()));
  // A scalar in the type and on the device of sum, so the division needs no conversion.
  const Tensor divisor = tensor::full({}, static_cast<double>(counted), sum->dtype(), sum->device());
  QIRO_TRY(avg, tensor::div(*sum, divisor));
  return std::optional<Tensor>(std::move(avg));
}

}  // namespace qiro::models
