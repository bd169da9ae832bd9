#pragma once
// The Flux render: its sampling loop and, around it, the render entry that
// turns one render record into a PNG (model files, encoders, starting
// latent, schedule, sampling, decode, metadata). Record writes, steps,
// cancel, reports and previews go through the render-run module
// (render_run.h); one generator per render gives every draw.
//
// Everything runs on the calling thread (kernels spread over the tensor
// pool). Errors are values whose message becomes the render's note.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qiro/core/enums.h"
#include "qiro/core/models/common/hub_files.h"
#include "qiro/core/models/flux/model.h"
#include "qiro/core/models/flux/model_shapes.h"
#include "qiro/core/models/flux/sampling.h"
#include "qiro/core/render_model.h"
#include "qiro/core/render_run/render_run.h"
#include "qiro/noise/render_generator.h"

namespace qiro::models {

// The settings of the loop (the render's values, defaults filled in).
struct FluxSampleOptions {
  double guidance = 1.0;
  double eta = 0.0;
  double step_blend_factor = 0.0;
  uint64_t step_blend_count = 0;
  uint64_t implicit_steps = 1;
  core::NoiseTypeV1 step_noise = core::NoiseTypeV1::kGaussian;
  int64_t noise_divergence = 0;
  // Previews are written over it (and uploaded) when present.
  std::optional<std::string> output_path;
  uint64_t height = 0;
  uint64_t width = 0;
  // The transformer's files, named when a step leaves a NaN or an infinity
  // in the latent (which ends the run).
  std::string model_file;
};

// Denoises `img` (b, n, 64), f64, along `timesteps` (t_0 > … > t_N): per
// step the run's step write (a cancel stops the loop with the latent
// reached, a success), one model call or, when guidance is not exactly 1,
// a second one on row 1 of txt, txt_ids and vec, the Euler update (or
// implicit sub-steps), the momentum and blend corrections, step noise from
// `rng`, and a preview after every step but the last. Returns the final
// latent, f64.
core::RunResult<Tensor> flux_sample(const FluxTransformer& model, const Tensor& img, const Tensor& img_ids,
                                    const Tensor& txt, const Tensor& txt_ids, const Tensor& vec,
                                    const std::vector<double>& timesteps, const FluxSampleOptions& options,
                                    core::RenderRun& run, noise::RenderGenerator& rng,
                                    const core::RenderModelV3& metadata);

// What a host gives the render besides the record: its bookkeeping
// (RunHost; the record's id is the record's own) and files.
struct FluxRunContext : core::RunHost {
  HubFileSource source;
  // flux_model_shapes() for the real models.
  FluxModelShapes shapes;
};

// Renders `record` (its `pipeline` chooses the kind) into its `filename`:
// LOADING, the autoencoder, both prompts through T5 then CLIP, RENDERING,
// the starting latent (mixed with the encoded img2img source), the
// schedule, the transformer, sampling, decoding, the PNG with the record
// (status RENDERED) embedded. Refused before anything loads: sides outside
// 64 to 4096 after rounding up to 16, steps outside 1 to 1000, and an
// img2img strength outside [0, 1] or NaN (checked with or without a source,
// as every record carries one). A cancel ends sampling at a
// step and the latent reached is decoded and saved (success). The run
// writes neither FINISHED nor ERROR: its caller does.
std::expected<void, std::string> flux_generate(const FluxRunContext& context, core::RenderModelV3 record);

}  // namespace qiro::models
