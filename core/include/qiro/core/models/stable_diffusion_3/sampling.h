#pragma once
// The SD3 sampler: Euler steps of the rectified-flow ODE over a list of
// sigmas with classifier-free guidance, and the program's own options
// around them: implicit refinement of a step, blending of earlier
// velocities, orthogonalised step noise, the img2img Guide mode that pulls
// every step towards the source latent, and unsampling (the list walked
// backwards, from an image towards noise, without guidance). At every step
// it does the render's bookkeeping through the render-run module: the stop
// and cancel check and the stored step in one transaction, the network
// report, and a preview after every step but the last two.
//
// Runs on the calling thread; the latent state is 64-bit, the transformer
// sees 16-bit inputs. Errors are values (the render-run module's RunError).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qiro/core/enums.h"
#include "qiro/core/render_model.h"
#include "qiro/core/render_run/render_run.h"
#include "qiro/noise/render_generator.h"
#include "qiro/tensor/tensor.h"

namespace qiro::models::sd3 {

using tensor::Tensor;

// One model evaluation: x (N, 16, h, w) f16, t (N) f32, y (N, pooled),
// context (N, L, width) → a prediction shaped like x.
using Sd3Denoiser =
    std::function<tensor::Result<Tensor>(const Tensor& x, const Tensor& t, const Tensor& y, const Tensor& context)>;

struct Sd3SampleInputs {
  Sd3Denoiser model;
  // Two rows each, the positive prompt first. Unsampling uses row 0 alone
  // (its latent has one row).
  Tensor y;
  Tensor context;
  double guidance = 4.0;
  // Amount of step noise; 0 or less: none.
  double eta = 0.0;
  // (1, 16, h, w), 64-bit floats.
  Tensor latent;
  // Absolute index of the first step in the render's schedule.
  uint64_t t_start = 0;
  // The schedule from t_start on, high to low.
  std::vector<double> sigmas;
  double step_blend_factor = 0.0;
  int64_t step_blend_count = 0;
  // Model evaluations per step; below 2 means one.
  uint64_t implicit_steps = 1;
  bool unsampling = false;
  core::NoiseTypeV1 step_noise = core::NoiseTypeV1::kGaussian;
  int64_t noise_divergence = 0;
  // The encoded img2img source, when there is one.
  std::optional<Tensor> guide_latent;
  double img2imgstrength = 1.0;
  std::optional<core::Img2ImgModeV1> img2img_mode;
  // Previews are written only with a file name.
  std::optional<std::string> filename;
  // The render's size in pixels, rounded up to a multiple of 8.
  uint64_t height = 0;
  uint64_t width = 0;
  // Embedded in every preview.
  std::optional<core::RenderModelV3> record;
  // The checkpoint, named when a step leaves a NaN or an infinity in the
  // latent (which ends the run).
  std::string model_file;
};

struct Sd3SampleResult {
  Tensor latent;
  // The stored record asked for a cancel (it holds CANCELED now): `latent`
  // is the one reached, and nothing more is to be sampled.
  bool cancelled = false;
};
// The final latent, or the latent reached at a cancel, or the first error.
// An empty sigma list is refused.
core::RunResult<Sd3SampleResult> sd3_sample(const Sd3SampleInputs& in, core::RenderRun& run, noise::RenderGenerator& rng);

}  // namespace qiro::models::sd3
