/*
 * Walks the latent down the list of timesteps, one Euler step per neighbouring pair. Each step
 * gets a prediction from the model, may refine it in substeps, moves the latent, and then mixes in
 * a blend correction and fresh noise. Earlier predictions are carried from step to step for the
 * momentum and blend terms, so the updates at the end of the loop must follow their last use.
 */
#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/models/common/flow_sampling.h"
#include "qiro/core/models/flux/generate.h"
#include "qiro/core/models/step_noise.h"
#include "qiro/core/tensor/latent_stats.h"
#include "qiro/tensor/ops.h"

namespace qiro::models {
namespace {

using core::RunError;
using core::RunResult;
using tensor::DType;

constexpr DType kModelType = DType::kF32;
constexpr DType kWorkType = DType::kF64;
// The latent-preview family of Flux latents.
constexpr int kFluxPreviewFamily = 3;

// latent + pred · dt.
Result<Tensor> euler(const Tensor& latent, const Tensor& pred, double dt) {
  // Timesteps fall, so dt is negative and the step goes against the prediction.
  QIRO_TRY(step, tensor::mul_scalar(pred, dt));
  return tensor::add(latent, step);
}

// Keeps the batch axis at size 1, as the model expects batched input.
Result<Tensor> row(const Tensor& t, int64_t i) { return tensor::narrow(t, 0, i, 1); }

// Serves the log only, so a failure gives a question mark instead of ending the render.
std::string stats_text(const Tensor& t) {
  auto ms = mean_std_normalize(t);
  auto mx = tensor::max_all(t);
  if (!ms || !mx) return "?";
  return fmt::format("m: {:.4} s: {:.4} max: {}", ms->first, ms->second, mx->debug_string());
}

// The model's prediction for `x` (f64) at t, guided when the guidance is not
// exactly 1 (NaN included).
struct Predictor {
  // Held by reference: the model must outlive the predictor. Of the text tensors, row 0 is the
  // positive prompt and row 1 the negative.
  const FluxTransformer& model;
  Tensor ids_m, txt_m, txt_ids_m, vec;
  double guidance = 1.0;

  Result<Tensor> call(const Tensor& x_m, const Tensor& t_vec, int64_t r) const {
    QIRO_TRY(txt_r, row(txt_m, r));
    QIRO_TRY(txt_ids_r, row(txt_ids_m, r));
    QIRO_TRY(vec_r, row(vec, r));
    QIRO_TRY(out, flux_model_forward(model, x_m, ids_m, txt_r, txt_ids_r, t_vec, vec_r));
    return tensor::to_dtype(out, kWorkType);
  }

  Result<Tensor> predict(const Tensor& x, const Tensor& t_vec, const char* second_line) const {
    // Narrowed once and shared by both passes, while call widens each result back to f64.
    QIRO_TRY(x_m, tensor::to_dtype(x, kModelType));
    QIRO_TRY(pred, call(x_m, t_vec, 0));
    core::say("model call done");
    // Row 1 is not touched when the guidance is 1, which is why the caller may then pass a single
    // row.
    if (guidance == 1.0) return pred;
    QIRO_TRY(uncond, call(x_m, t_vec, 1));
    core::say(second_line);
    return apply_guidance(guidance, pred, uncond);
  }
};

}  // namespace

RunResult<Tensor> flux_sample(const FluxTransformer& model, const Tensor& img, const Tensor& img_ids,
                              const Tensor& txt, const Tensor& txt_ids, const Tensor& vec,
                              const std::vector<double>& timesteps, const FluxSampleOptions& o, core::RenderRun& run,
                              noise::RenderGenerator& rng, const core::RenderModelV3& metadata) {
  if (img.rank() < 1) return std::unexpected(RunError("flux_sample: the latent has no axes"));
  if (timesteps.empty()) return std::unexpected(RunError("flux_sample: no timesteps"));
  const int64_t b = img.dim(0);
  core::say("img in sampler " + img.debug_string());
  core::say("img ids in sampler " + img_ids.debug_string());
  core::say(fmt::format("txt: {}, tx_ids {}", txt.debug_string(), txt_ids.debug_string()));
  QIRO_TRY(txt_m, tensor::to_dtype(txt, kModelType));
  QIRO_TRY(txt_ids_m, tensor::to_dtype(txt_ids, kModelType));
  QIRO_TRY(ids_m, tensor::to_dtype(img_ids, kModelType));
  QIRO_TRY(vec_m, tensor::to_dtype(vec, kModelType));
  const Predictor predictor{model, ids_m, txt_m, txt_ids_m, vec_m, o.guidance};
  const StepNoiseDraw draw = step_noise_draws(rng);
  const bool student = o.step_noise != core::NoiseTypeV1::kGaussian;
  const uint64_t n = timesteps.size();

  Tensor latent = img;
  // latent is reassigned during the steps but img is not, so this stays the start latent for the
  // noise function.
  const Tensor& initial = img;
  // Holds the timestep of the step before. In the first step there is none, so it equals t_curr.
  double p = timesteps.front();
  std::optional<Tensor> previous;
  std::vector<Tensor> history;

  auto step_noise = [&](const Tensor& x, double t_curr, double t_prev, uint64_t i,
                        const Tensor& pred) -> Result<std::optional<Tensor>> {
    return tiled_orthogonal_noise(draw, x, t_curr, t_prev, o.eta, i, n, student, pred, o.noise_divergence, initial,
                                  o.height, o.width);
  };

  // n timesteps make n − 1 steps. A single timestep takes none and returns img as it came.
  for (uint64_t i = 0; i + 1 < n; ++i) {
    const double t_curr = timesteps[i], t_prev = timesteps[i + 1];
    QIRO_TRY(verdict, run.step(i));
    // A cancel returns the latent reached so far as an ordinary result, not as an error.
    if (verdict == core::StepVerdict::kCancelled) return latent;

    // Rounded through f32 first, so the value is exactly what the f32 model sees.
    const Tensor t_vec = tensor::full({b}, static_cast<double>(static_cast<float>(t_curr)), kModelType);
    core::say(fmt::format("\n**** Step {:4}/{:4} {:.4},{:.4}  ", i, n, t_curr, t_prev));
    QIRO_TRY(pred0, predictor.predict(latent, t_vec, "2nd cfg model call done"));
    Tensor pred = pred0;
    core::say("pred noise " + pred.debug_string());
    const double dt = t_prev - t_curr;
    core::say(fmt::format("dt: {:.3}, ", dt));

    const uint64_t k = o.implicit_steps;
    // Refinement needs at least two evaluations. A step that ends at 0 is always a plain Euler
    // step.
    if (k < 2 || t_prev == 0.0) {
      QIRO_TRY(next, euler(latent, pred, dt));
      latent = next;
    } else {
      const double inv = 1.0 / static_cast<double>(k);
      // A local copy, so that substeps can chain their momentum while previous keeps the last full
      // step's prediction.
      std::optional<Tensor> before = previous;
      // Every substep starts again from the unchanged latent. With k = 3 there are two of them,
      // each asking the model at a point one third of the way along the step: for dt = −0.3 that
      // is latent − 0.1 · pred. Together with the first prediction this costs three evaluations.
      for (uint64_t j = 0; j + 1 < k; ++j) {
        core::say(fmt::format("i_step: {}/{}, ", j + 1, k - 1));
        QIRO_TRY(x_j, euler(latent, pred, dt));
        QIRO_TRY(part_x, tensor::mul_scalar(x_j, inv));
        QIRO_TRY(part_l, tensor::mul_scalar(latent, 1.0 - inv));
        QIRO_TRY(c, tensor::add(part_x, part_l));
        QIRO_TRY(sub_pred, predictor.predict(c, t_vec, "2nd substep cfg model call done"));
        pred = sub_pred;
        QIRO_TRY(m, momentum_term(t_curr, t_prev, o.step_blend_factor, p, before, pred));
        if (m) {
          QIRO_TRY(with_m, core::normalize_latent(pred, *m));
          pred = with_m;
        }
        if (t_curr != 0.0) {
          QIRO_TRY(s, step_noise(x_j, t_curr, t_prev, i, pred));
          if (s) {
            QIRO_TRY(with_s, core::normalize_latent(pred, *s));
            pred = with_s;
          }
        }
        before = pred;
      }
      // The full step is taken from the original latent with the last refined prediction. The
      // points visited by the substeps are discarded.
      QIRO_TRY(next, euler(latent, pred, dt));
      latent = next;
    }

    // history does not yet contain this step's prediction, which is passed separately.
    QIRO_TRY(correction, step_blend_correction(t_curr, t_prev, o.step_blend_factor, p, o.step_blend_count, history,
                                               pred));
    if (correction) {
      QIRO_TRY(corrected, core::normalize_latent(latent, *correction));
      latent = corrected;
    }
    if (t_curr != 0.0) {
      QIRO_TRY(s, step_noise(latent, t_curr, t_prev, i, pred));
      if (s) {
        core::say("image " + stats_text(latent));
        core::say("noise " + stats_text(*s));
        QIRO_TRY(noised, core::normalize_latent(latent, *s));
        latent = noised;
        core::say("normalized channel add " + stats_text(latent));
      }
    }

    // Stops at the first bad step and names it, before the values reach a preview or the next
    // prediction.
    QIRO_TRY_VOID(core::check_finite(latent, fmt::format("at step {}", i), o.model_file));
    // The last step has no preview, as the finished image follows. With 5 timesteps, steps 0 to 2
    // are shown and step 3 is not.
    if (i + 2 < n) {
      core::say(fmt::format("uploading image {}/{}", i, n));
      if (o.output_path) {
        QIRO_TRY(x, unpack_latents(latent, o.height, o.width));
        QIRO_TRY_VOID(run.preview(x, kFluxPreviewFamily, *o.output_path, metadata));
      }
    }
    previous = pred;
    history.push_back(pred);
    core::say("");
    p = t_curr;
  }
  return latent;
}

}  // namespace qiro::models
