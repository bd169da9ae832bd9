/*
 * Moves a latent through a list of sigmas, one step per neighbouring pair, using the model's
 * prediction as the direction. Each step is either a single Euler update or a refined one that
 * re-evaluates the model at intermediate points. The result may then be pulled towards a guide
 * latent, corrected with predictions from earlier steps and given fresh noise, in that order. It
 * is checked for finite values before any preview is made or the next step begins. Cancelling
 * returns the latent reached so far, with the flag set to true.
 */
#include "qiro/core/models/stable_diffusion_3/sampling.h"

#include <algorithm>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/models/common/flow_sampling.h"
#include "qiro/core/models/step_noise.h"
#include "qiro/core/tensor/latent_stats.h"
#include "qiro/tensor/ops.h"

namespace qiro::models::sd3 {
namespace {

using core::RunError;
using core::RunResult;
using tensor::DType;
using tensor::Result;

// The SD3 family of the latent previews.
constexpr int kPreviewFamily = 2;

Result<double> mean_value(const Tensor& t) {
  QIRO_TRY(m, tensor::mean_all(t));
  return m.item();
}

// "{label} mean {} stdev {} " with the mean and the RMS distance from it.
Result<void> say_spread(std::string_view label, const Tensor& t) {
  QIRO_TRY(mean, mean_value(t));
  QIRO_TRY(spread, rms_distance_to_value(t, mean));
  core::say(fmt::format("{} mean {:.3f} stdev {} ", label, mean, spread.debug_string()));
  return {};
}

Result<Tensor> scaled(const Tensor& t, double s) { return tensor::mul_scalar(t, s); }

// x + g · s.
Result<Tensor> step_by(const Tensor& x, const Tensor& g, double s) {
  QIRO_TRY(d, scaled(g, s));
  return tensor::add(x, d);
}

// Holds the conditioning and noise source for one run. prepare() has to succeed before evaluate(),
// which reads the `y_` and `context_` set there. The inputs are held by reference and must outlive
// the object.
class Sampler {
 public:
  Sampler(const Sd3SampleInputs& in, noise::RenderGenerator& rng) : in_(in), draw_(step_noise_draws(rng)) {}

  Result<void> prepare() {
    if (in_.unsampling) {
      // The unsampling pass sees one latent row: the conditional row alone.
      QIRO_TRY(y, tensor::narrow(in_.y, 0, 0, 1));
      QIRO_TRY(c, tensor::narrow(in_.context, 0, 0, 1));
      y_ = y;
      context_ = c;
    } else {
      // Both rows are kept here, matching the latent that evaluate() doubles along dimension 0.
      y_ = in_.y;
      context_ = in_.context;
    }
    return {};
  }

  // The guidance of latent v at model time t.
  Result<Tensor> evaluate(const Tensor& v, double t) const {
    // The model is fed F16, while its prediction is widened to F64 before the guidance arithmetic.
    QIRO_TRY(half, tensor::to_dtype(v, DType::kF16));
    Tensor input = half;
    if (!in_.unsampling) {
      QIRO_TRY(doubled, tensor::cat({half, half}, 0));
      input = doubled;
    }
    // One timestep per batch row. The callers multiply sigma by 1000 first, so sigma 0.75 arrives
    // as 750.
    const Tensor timesteps = tensor::full({input.dim(0)}, static_cast<float>(t), DType::kF32);
    QIRO_TRY(prediction, in_.model(input, timesteps, y_, context_));
    QIRO_TRY(wide, tensor::to_dtype(prediction, DType::kF64));
    // With a single conditional row there is no second prediction to combine.
    if (in_.unsampling) return wide;
    return cfg_combine(in_.guidance, wide);
  }

  // An empty result means no noise for this step, so callers must test it before use.
  Result<std::optional<Tensor>> step_noise(const Tensor& at, double s_curr, double s_next, uint64_t i, size_t n,
                                           const Tensor& g, const Tensor& entry) const {
    return tiled_orthogonal_noise(draw_, at, s_curr, s_next, in_.eta, i, n,
                                  in_.step_noise != core::NoiseTypeV1::kGaussian, g, in_.noise_divergence, entry,
                                  in_.height, in_.width);
  }

 private:
  const Sd3SampleInputs& in_;
  StepNoiseDraw draw_;
  Tensor y_, context_;
};

}  // namespace

RunResult<Sd3SampleResult> sd3_sample(const Sd3SampleInputs& in, core::RenderRun& run, noise::RenderGenerator& rng) {
  std::vector<double> sigmas = in.sigmas;
  // Must come before `front()` and `n - 1`, neither of which is valid for an empty list.
  if (sigmas.empty()) return std::unexpected(RunError("The SD3 sampler was given no sigma values"));
  if (in.unsampling) {
    core::say("unsampling");
    // Reverses the local copy, so the caller's schedule is untouched. Sigmas 1.0, 0.5, 0.0 become
    // 0.0, 0.5, 1.0, and dt turns positive.
    std::reverse(sigmas.begin(), sigmas.end());
  }
  const size_t n = sigmas.size();
  core::say(fmt::format("SD35 {} steps", n - 1));
  Sampler sampler(in, rng);
  QIRO_TRY_VOID(sampler.prepare());
  // Keeps the starting latent, which the step noise needs throughout while x changes.
  const Tensor entry = in.latent;
  Tensor x = in.latent;
  double s_prev = sigmas.front();
  std::vector<Tensor> history;
  const bool guide_mode = in.img2img_mode == core::Img2ImgModeV1::kGuide;
  const bool blending = in.step_blend_factor != 0.0;

  // n sigmas make n - 1 steps; a single sigma returns the input latent unchanged.
  for (size_t k = 0; k + 1 < n; ++k) {
    // `k` indexes the sigmas, whereas `i` is the step number offset by `t_start` and is what the
    // run, the noise and the messages see.
    const uint64_t i = in.t_start + k;
    const double s_curr = sigmas[k], s_next = sigmas[k + 1];
    QIRO_TRY(verdict, run.step(i));
    if (verdict == core::StepVerdict::kCancelled) return Sd3SampleResult{x, true};

    const double dt = s_next - s_curr;
    // For sigmas 1.0 and 0.75, dt is -0.25 and the midpoint time is 875.
    const double t_mid = ((s_curr + s_next) * 0.5) * 1000.0;
    core::say(fmt::format("dt: {:.3f}, ", dt));
    core::say(fmt::format("\n** Sampler Step {:>4}/{}, s_curr: {:.3f}, s_next: {:.3f},  ", i + 1, n - 1, s_curr,
                          s_next));
    QIRO_TRY(g0, sampler.evaluate(x, s_curr * 1000.0));
    Tensor g = g0;

    if (in.implicit_steps < 2 || s_next == 0.0) {
      // In guide mode the model's direction gets only the `img2imgstrength` share of this Euler
      // step; the remaining share is applied along the guide direction further down.
      const double guide_scale_eps = (i < n && in.guide_latent && guide_mode) ? in.img2imgstrength : 1.0;
      core::say(fmt::format("guide_scale_eps: {}", guide_scale_eps));
      QIRO_TRY(next, step_by(x, g, guide_scale_eps * dt));
      x = next;
    } else {
      // Each pass sets b to inv * (b + g * dt) + (1 - inv) * x0, then evaluates the model there at
      // the midpoint time. With two implicit steps there is one pass and b = x0 + 0.5 * dt * g,
      // the midpoint of the step. Counting the first call, the model is evaluated `implicit_steps`
      // times.
      const Tensor x0 = x;
      Tensor b = x0;
      std::optional<Tensor> previous;
      const double inv = 1.0 / static_cast<double>(in.implicit_steps);
      for (uint64_t r = 0; r + 1 < in.implicit_steps; ++r) {
        core::say(fmt::format("i_step: {}/{}, ", r + 2, in.implicit_steps));
        QIRO_TRY(euler, step_by(b, g, dt));
        QIRO_TRY(pulled, scaled(euler, inv));
        QIRO_TRY(start_part, scaled(x0, 1.0 - inv));
        QIRO_TRY(blend, tensor::add(pulled, start_part));
        b = blend;
        QIRO_TRY(gi, sampler.evaluate(b, t_mid));
        g = gi;
        QIRO_TRY_VOID(say_spread("noise_pred", g));
        // `previous` is empty on the first pass, so this correction needs at least three implicit
        // steps.
        if (s_curr != 0.0 && blending && s_next > 0.0 && previous) {
          QIRO_TRY(diff, tensor::sub(*previous, g));
          QIRO_TRY(term, scaled(diff, (s_curr - s_prev) * in.step_blend_factor));
          QIRO_TRY(normalized, core::normalize_latent(g, term));
          g = normalized;
        }
        if (s_curr != 0.0) {
          QIRO_TRY(noise, sampler.step_noise(b, s_curr, s_next, i, n, g, entry));
          if (noise) {
            QIRO_TRY(normalized, core::normalize_latent(g, *noise));
            g = normalized;
          }
        }
        previous = g;
      }
      QIRO_TRY_VOID(say_spread("Latent Image", x));
      QIRO_TRY_VOID(say_spread("cfg_noise_pred", g));
      core::say("guide_scale_eps: 1");
      // The full step starts from x, which the passes left alone; b only supplied points at which
      // to evaluate g.
      QIRO_TRY(next, step_by(x, g, dt));
      x = next;
    }

    if (i < n && in.guide_latent) {
      core::say(fmt::format("sigma_curr {:.5f}", s_curr));
      if (guide_mode) {
        QIRO_TRY(offset, tensor::sub(x, *in.guide_latent));
        // Dividing by sigma turns the offset from the guide into a direction comparable to a
        // prediction. With sigma 1.0, dt -0.25 and strength 0.75, the scale is -0.0625, moving x
        // 6.25% of the way to the guide.
        QIRO_TRY(guide_eps, scaled(offset, 1.0 / s_curr));
        QIRO_TRY_VOID(say_spread("Latent guide_eps", guide_eps));
        const double scale_eps = dt * (1.0 - in.img2imgstrength);
        core::say(fmt::format("img2img_strength: {}, dt {} scale_eps: {}", 1.0 - in.img2imgstrength, dt, scale_eps));
        QIRO_TRY(next, step_by(x, guide_eps, scale_eps));
        x = next;
      }
    }

    // Skips the first step, which has no history, and a step that ends at sigma zero.
    if (s_curr != 0.0 && blending && s_next > 0.0 && !history.empty()) {
      core::say(fmt::format("loops {}", in.step_blend_count));
      const double dt_prev = s_curr - s_prev;
      const uint64_t h = history.size();
      std::optional<Tensor> sum;
      uint64_t terms = 0;
      for (int64_t j = 0; j < in.step_blend_count; ++j) {
        const uint64_t uj = static_cast<uint64_t>(j);
        core::say(fmt::format("index {}", h - 1 - uj));
        // Early steps have fewer stored predictions than `step_blend_count`; this keeps the index
        // from wrapping below zero.
        if (uj >= h) continue;
        core::say(fmt::format("mom dt_prev = {:.3f}, step_blend_factor {}", dt_prev, in.step_blend_factor));
        // `g` is not in the history yet, so j = 0 compares it with the preceding step's
        // prediction.
        QIRO_TRY(diff, tensor::sub(history[h - 1 - uj], g));
        QIRO_TRY(term, scaled(diff, dt_prev * in.step_blend_factor));
        if (sum) {
          QIRO_TRY(added, tensor::add(*sum, term));
          sum = added;
        } else {
          sum = term;
        }
        ++terms;
      }
      core::say(fmt::format("actual loops {} ", terms));
      if (sum) {
        QIRO_TRY(mean, mean_value(*sum));
        QIRO_TRY(spread, rms_difference(*sum, tensor::full(sum->shape(), mean, sum->dtype())));
        core::say(fmt::format("correction term mean {:.6f} stedex: {}", mean, spread.debug_string()));
        // Averages over the terms really added: a blend count of 4 with two stored predictions
        // divides by 2.
        QIRO_TRY(correction, scaled(*sum, 1.0 / static_cast<double>(terms)));
        QIRO_TRY(normalized, core::normalize_latent(x, correction));
        x = normalized;
      }
    }

    if (s_curr != 0.0) {
      QIRO_TRY(noise, sampler.step_noise(x, s_curr, s_next, i, n, g, entry));
      if (noise) {
        QIRO_TRY(normalized, core::normalize_latent(x, *noise));
        x = normalized;
      }
    }

    QIRO_TRY_VOID(core::check_finite(x, fmt::format("at step {}", i), in.model_file));
    // Leaves out the final step: with five sigmas and `t_start` 0, previews follow steps 0 to 2
    // but not step 3.
    if (in.filename && i + 2 < n) {
      core::say("clone latent to cpu for preview");
      core::say("generate latent2rgb preview");
      QIRO_TRY_VOID(run.preview(x, kPreviewFamily, *in.filename, in.record.value_or(core::RenderModelV3{})));
      core::say("convert latent to image file");
    }

    history.push_back(g);
    core::say("");
    // Updated last, because the blending above needs the previous step's sigma.
    s_prev = s_curr;
  }
  return Sd3SampleResult{x, false};
}

}  // namespace qiro::models::sd3
