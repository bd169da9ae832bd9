#pragma once
// The SD3.5 render: one render record routed to "SD3…" in, one PNG at its
// `filename` out. The run picks the model kind and the checkpoint, encodes
// both prompts with CLIP-L, bigG and T5, draws the starting noise, builds
// the schedule, prepares an img2img source in the Classic, Guide or
// Unsampling mode, samples with the MMDiT (sampling.h), decodes with the
// autoencoder of the same checkpoint and embeds the metadata record.
// Status, steps, cancel, reports and previews go through the render-run
// module: LOADING while the models load, RENDERING from the first step, a
// cancel stops sampling and the latent reached is decoded and saved.
//
// Everything runs on the calling thread; the large models live one after
// another. Errors are values whose text becomes the render's note.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qiro/core/enums.h"
#include "qiro/core/models/common/hub_files.h"
#include "qiro/core/models/mmdit/mmdit.h"
#include "qiro/core/models/stable_diffusion_3/sd3_models.h"
#include "qiro/core/models/stable_diffusion_3/text_encoders.h"
#include "qiro/core/render_model.h"
#include "qiro/core/render_run/render_run.h"
#include "vask/database.h"

namespace qiro::models::sd3 {

// The render's parameters, filled by the router from the stored record.
struct Sd3RenderArgs {
  std::optional<uint64_t> steps;
  std::optional<double> time_shift;
  std::optional<uint64_t> seed;
  std::optional<double> img2img2strength;
  std::optional<double> mean;
  std::optional<double> stdev;
  std::optional<double> step_blend_factor;
  std::optional<int64_t> step_blend_count;
  std::optional<uint64_t> implicit_steps;
  std::optional<int64_t> noise_divergence;
  std::string pos;
  std::string neg;
  std::string filename;
  std::optional<std::string> img2img;
  std::optional<std::string> img2img2;
  std::optional<std::string> scheduler;
  std::optional<std::string> pipeline;
  std::optional<std::string> reponame;
  std::optional<std::vector<std::string>> repofiles;
  uint64_t height = 1024;
  uint64_t width = 1024;
  double guidance = 4.0;
  double img2imgstrength = 1.0;
  double eta = 0.0;
  bool use_flash_attention = true;
  std::optional<core::Img2ImgModeV1> img2img_mode;
  std::optional<core::Img2ImgModeV1> img2img2_mode;
  std::optional<core::NoiseTypeV1> step_noise;
  std::optional<core::NoiseTypeV1> start_noise;
};
// The router's filling: width and height 1024, guidance 4.0, eta 0.0 and
// empty prompts when absent; the file name must be present (the router
// checks it).
Sd3RenderArgs sd3_render_args(const core::RenderModelV3& r, bool use_flash_attention);

// The checkpoint of a render: `reponame` or kSd3DefaultRepository, and
// `repofiles` or the repository's checkpoint file (sd3_checkpoint_file); the
// first file is the one loaded (an empty list is refused by the run).
struct Sd3ModelChoice {
  std::string repository;
  std::vector<std::string> files;
};
Sd3ModelChoice sd3_model_choice(const Sd3RenderArgs& args);

// What a host gives the render besides its arguments: its bookkeeping
// (RunHost), the record's id and the files.
struct Sd3RunContext : core::RunHost {
  HubFileSource source;
  Sd3Sizes sizes;
  // The record written (with a queue database).
  std::optional<std::string> render_id;
};

// The metadata record of a render (defaults applied, sizes rounded up to a
// multiple of 8, status RENDERING; the final image's copy says RENDERED).
core::RenderModelV3 sd3_metadata_record(const Sd3RenderArgs& args);

// Renders. The stored record is not given FINISHED or ERROR here: the
// caller stores the outcome.
core::RunResult<> sd3_generate(const Sd3RenderArgs& args, const Sd3RunContext& context);

}  // namespace qiro::models::sd3
