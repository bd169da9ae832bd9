#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/image/image_tensor.h"
#include "qiro/core/models/stable_diffusion/generate.h"
#include "qiro/core/preview/latent_preview.h"
#include "qiro/core/queue_db.h"
#include "qiro/noise/chacha.h"
#include "qiro/noise/device_random.h"
#include "qiro/noise/noise.h"
#include "qiro/tensor/ops.h"

namespace qiro::models {
namespace {

using Clock = std::chrono::steady_clock;
using core::RenderModelV3;
using tensor::DType;
using Outcome = std::expected<void, std::string>;

constexpr size_t kMaxNegativeBytes = 308;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::unexpected<std::string> fail(const tensor::Error& e) { return std::unexpected(e.message); }

// One trailing blank, then one trailing comma, each only when present.
std::string clean_prompt(std::string pos) {
  if (!pos.empty() && pos.back() == ' ') pos.pop_back();
  if (!pos.empty() && pos.back() == ',') pos.pop_back();
  return pos;
}

// At most kMaxNegativeBytes bytes, cut at a character boundary.
std::string cut_negative(std::string neg) {
  if (neg.size() <= kMaxNegativeBytes) return neg;
  size_t end = kMaxNegativeBytes;
  while (end > 0 && (static_cast<unsigned char>(neg[end]) & 0xC0) == 0x80) --end;
  neg.resize(end);
  return neg;
}

bool is_cancel(std::string_view status) { return status == "CANCEL" || status == "CANCELED"; }

std::string not_found(const std::string& id) { return "Get Render Not Found " + id; }

// The run's own normal draws: a render never shares its stream with
// another one running at the same time.
class RunGenerator {
 public:
  explicit RunGenerator(uint64_t seed) : rng_(seed) {}
  // Standard normal draws of `shape`, rounded through `draw_type` and
  // returned as `dtype`.
  Result<Tensor> randn(const tensor::Dims& shape, DType draw_type, DType dtype) {
    const int64_t n = tensor::element_count(shape);
    std::vector<double> values(static_cast<size_t>(n));
    for (double& v : values) v = noise::standard_normal(rng_);
    QIRO_TRY(t, tensor::from_vector<double>(std::span<const double>(values), shape));
    QIRO_TRY(drawn, tensor::to_dtype(t, draw_type));
    return tensor::to_dtype(drawn, dtype);
  }

 private:
  noise::ChaChaStream rng_;
};

// Status writes that never replace a stored CANCEL or CANCELED and never
// store a deleted record again.
class RenderStatus {
 public:
  RenderStatus(std::shared_ptr<vask::Database> db, std::optional<std::string> id)
      : db_(std::move(db)), id_(std::move(id)) {}

  Outcome set(const std::string& status) {
    if (!db_) return {};
    if (!id_) {
      core::say("no id found");
      return {};
    }
    auto r = core::queue_table_update_if(*db_, *id_, [&](RenderModelV3& record) {
      if (is_cancel(record.status)) return false;
      record.status = status;
      return true;
    });
    if (!r) return std::unexpected(r.error().message);
    if (r->outcome == core::UpdateOutcome::kMissing) return std::unexpected(not_found(*id_));
    return {};
  }

  // Stores the step; true when sampling must stop for a cancel.
  std::expected<bool, std::string> step(uint64_t i) {
    if (!db_) return false;
    if (!id_) {
      core::say("no id found");
      return false;
    }
    auto progress = core::queue_render_progress(*db_, *id_, i);
    if (!progress) return std::unexpected(progress.error().message);
    if (*progress == core::Progress::kGone) return std::unexpected(not_found(*id_));
    if (*progress == core::Progress::kContinue) return false;
    auto r = core::queue_table_update_if(*db_, *id_, [](RenderModelV3& record) {
      if (record.status != "CANCEL") return false;
      record.status = "CANCELED";
      return true;
    });
    if (!r) return std::unexpected(r.error().message);
    if (r->outcome == core::UpdateOutcome::kMissing) return std::unexpected(not_found(*id_));
    return true;
  }

 private:
  std::shared_ptr<vask::Database> db_;
  std::optional<std::string> id_;
};

// Checked before anything is loaded: a record from elsewhere must not ask
// for a huge allocation or a scheduler it cannot build.
Outcome check_bounds(const SdPipelineConfig& config, uint64_t steps) {
  for (auto [name, side] : {std::pair{"width", config.width}, std::pair{"height", config.height}}) {
    if (side < kSdMinSide || side > kSdMaxSide) {
      return std::unexpected(fmt::format("The render's {} of {} pixels is outside {} to {}", name, side, kSdMinSide,
                                         kSdMaxSide));
    }
  }
  if (steps < 1 || steps > kSdMaxSteps) {
    return std::unexpected(fmt::format("The render's {} steps are outside 1 to {}", steps, kSdMaxSteps));
  }
  return {};
}

Result<Tensor> guided(const Tensor& prediction, double guidance) {
  QIRO_TRY(halves, tensor::chunk(prediction, 2, 0));
  QIRO_TRY(diff, tensor::sub(halves[1], halves[0]));
  QIRO_TRY(scaled, tensor::mul_scalar(diff, guidance));
  return tensor::add(halves[0], scaled);
}

RenderModelV3 metadata_record(const RenderModelV3& r, uint64_t steps, double guidance, double blend_factor,
                              int64_t blend_count, const std::string& pos, const std::string& neg) {
  RenderModelV3 m;
  m.seed = r.seed;
  m.width = r.width;
  m.height = r.height;
  m.eta = r.eta;
  m.steps = steps;
  m.guidance = guidance;
  m.step_blend_factor = blend_factor;
  m.step_blend_count = blend_count;
  m.status = "RENDERING";
  m.pos = pos;
  m.neg = neg;
  m.img2img = r.img2img;
  m.reponame = r.reponame;
  m.repofiles = r.repofiles;
  m.pipeline = r.pipeline;
  m.scheduler = r.scheduler;
  m.img2imgstrength = r.img2imgstrength;
  m.bitdepth = r.bitdepth;
  m.img2img_mode = core::Img2ImgModeV1::kClassic;
  return m;
}

}  // namespace

std::expected<void, std::string> sdxl_generate(const SdxlRunContext& context, RenderModelV3 record) {
  core::say(" qiro-core run-sdxl generate");
  const bool use_f16 = !(record.bitdepth && (*record.bitdepth == 32 || *record.bitdepth == 64));
  const DType model_dtype = use_f16 ? DType::kF16 : DType::kF32;
  const DType latent_dtype = DType::kF64;
  const std::string pos = clean_prompt(record.pos.value_or(""));
  const std::string neg = cut_negative(record.neg.value_or(""));
  const double blend_factor = record.step_blend_factor.value_or(0.0);
  const int64_t blend_count = record.step_blend_count.value_or(0);
  if (!record.filename) return std::unexpected(std::string("The render has no output file name"));
  const std::string filename = *record.filename;
  core::say("are you using flash attn? true");
  if (!context.models) return std::unexpected(std::string("No Stable Diffusion models are available"));

  RenderStatus status(context.queue_db, record.id);
  QIRO_TRY_VOID(status.set("LOADING"));
  const double strength = record.img2imgstrength;
  if (!(strength >= 0.0 && strength <= 1.0)) return std::unexpected(img2img_strength_error(strength));

  const double guidance = record.guidance.value_or(7.5);
  const uint64_t steps = record.steps.value_or(32);
  core::say("device cpu");
  core::say(" qiro-core run-sdxl generate F64 pipeline");
  SdPipelineConfig config =
      sd_pipeline_config(std::nullopt, record.height, record.width, record.eta, record.scheduler, context.configs);
  QIRO_TRY_VOID(check_bounds(config, steps));
  auto scheduler_built = config.scheduler->build(steps);
  if (!scheduler_built) return fail(scheduler_built.error());
  const std::unique_ptr<Scheduler> scheduler = std::move(*scheduler_built);
  RunGenerator generator(record.seed.value_or(noise::kDefaultDeviceSeed));

  const bool use_guidance = guidance > 1.0;
  RenderModelV3 metadata = metadata_record(record, steps, guidance, blend_factor, blend_count, pos, neg);
  QIRO_TRY_VOID(status.set("LOADING"));

  // Text conditioning: the second encoder joins when its file is there.
  std::vector<bool> encoders{true};
  {
    auto probe = sd_model_files(context.source, SdModelFile::kClip2, std::nullopt, SdVersion::kXl, record.reponame,
                                use_f16, std::nullopt);
    if (probe) encoders.push_back(false);
  }
  std::vector<SdTextConditioning> conditioning;
  for (bool first : encoders) {
    auto e = sd_text_embeddings(context, pos, neg, config, use_f16, model_dtype, use_guidance, first, record.reponame);
    if (!e) return fail(e.error());
    core::say(" text embeddings " + e->context.debug_string());
    conditioning.push_back(std::move(*e));
  }

  // Image-to-image: the source image's latent distribution.
  std::optional<LatentDistribution> source_latents;
  uint64_t t_start = 0;
  if (record.img2img) {
    core::say(fmt::format("Img2img {} Building the autoencoder.", *record.img2img));
    auto vae_file =
        sd_model_files(context.source, SdModelFile::kVae, std::nullopt, SdVersion::kXl, record.reponame, use_f16,
                       std::nullopt);
    if (!vae_file) return fail(vae_file.error());
    core::say("got vae weights.");
    auto vae = context.models->vae(config.vae, *vae_file, model_dtype);
    if (!vae) return fail(vae.error());
    auto image = core::load_image_tensor_resized(*record.img2img, model_dtype);
    if (!image) return fail(image.error());
    const int64_t ih = image->dim(2), iw = image->dim(3);
    if (ih < int64_t(kSdMinSide) || iw < int64_t(kSdMinSide) || ih > int64_t(kSdMaxSide) ||
        iw > int64_t(kSdMaxSide)) {
      return std::unexpected(fmt::format("The source image of {}x{} pixels is outside {} to {} a side", iw, ih,
                                         kSdMinSide, kSdMaxSide));
    }
    auto dist = (*vae)->encode(*image);
    if (!dist) return fail(dist.error());
    source_latents = *dist;
    const double kept = std::floor(static_cast<double>(steps) * strength);
    t_start = steps - static_cast<uint64_t>(kept);
  }

  QIRO_TRY_VOID(status.set("RENDERING"));
  core::say("doing sample 1/1");
  const std::span<const uint64_t> timesteps = scheduler->timesteps();

  Tensor latents;
  {
    Result<Tensor> start;
    if (source_latents) {
      auto eps = generator.randn(source_latents->mean.shape(), source_latents->mean.dtype(),
                                 source_latents->mean.dtype());
      if (!eps) return fail(eps.error());
      auto sample = latent_distribution_sample(*source_latents, *eps);
      if (!sample) return fail(sample.error());
      auto scaled = tensor::affine(*sample, kSdxlVaeScale, 0.0);
      if (!scaled) return fail(scaled.error());
      start = scaled;
      if (t_start < timesteps.size()) {
        auto noise = generator.randn(scaled->shape(), scaled->dtype(), scaled->dtype());
        if (!noise) return fail(noise.error());
        start = scheduler->add_noise(*scaled, *noise, timesteps[t_start]);
      }
    } else {
      const tensor::Dims shape{1, 4, static_cast<int64_t>(config.height / 8), static_cast<int64_t>(config.width / 8)};
      auto noise = generator.randn(shape, DType::kF32, DType::kF32);
      if (!noise) return fail(noise.error());
      start = tensor::affine(*noise, scheduler->init_noise_sigma(), 0.0);
    }
    if (!start) return fail(start.error());
    auto wide = tensor::to_dtype(*start, latent_dtype);
    if (!wide) return fail(wide.error());
    latents = *wide;
  }
  source_latents.reset();

  core::say(fmt::format("Get unet file {} / {}", record.reponame ? *record.reponame : "None",
                        record.repofiles && !record.repofiles->empty() ? record.repofiles->front() : "None"));
  auto unet_file = sd_model_files(context.source, SdModelFile::kUnet, std::nullopt, SdVersion::kXl, record.reponame,
                                  use_f16, record.repofiles);
  if (!unet_file) return fail(unet_file.error());
  core::say("Loading unet weights to GPU");
  auto unet_built = context.models->unet(config.unet, *unet_file, model_dtype);
  if (!unet_built) return fail(unet_built.error());
  std::unique_ptr<SdDenoiser> unet = std::move(*unet_built);

  // The UNet's file decides the form of its conditioning. The size is the
  // image's that is rendered (an image-to-image source keeps its own).
  const bool wants_added = unet->wants_added_conditions();
  auto joined = sd_unet_conditioning(conditioning, wants_added, static_cast<uint64_t>(latents.dim(2)) * 8,
                                     static_cast<uint64_t>(latents.dim(3)) * 8);
  if (!joined) return fail(joined.error());
  conditioning.clear();
  const Tensor text = joined->context;
  std::optional<UnetAddedConditions> added = std::move(joined->added);
  core::say(wants_added ? " text conditioning: penultimate states, pooled text and sizes " + text.debug_string()
                        : " text conditioning: final states " + text.debug_string());

  core::say("starting sampling ");
  core::say(latents.debug_string());
  const auto sampling_start = Clock::now();
  std::vector<Tensor> prev_latents;
  double prev_sigma = 1.0;
  const bool network = context.network_render_id && context.reporter;

  for (size_t i = 0; i < timesteps.size(); ++i) {
    const uint64_t t = timesteps[i];
    if (context.stop_requested && context.stop_requested()) return std::unexpected(std::string(kSdStoppedText));
    auto cancelled = status.step(i);
    if (!cancelled) return std::unexpected(cancelled.error());
    if (*cancelled) break;
    if (network) {
      auto reported = context.reporter->report_step(*context.network_render_id, i);
      core::say(std::string("res update nr ") + (reported ? "Ok(())" : "Err(" + reported.error() + ")"));
    }
    if (i < t_start) continue;

    const auto step_start = Clock::now();
    auto input = tensor::to_dtype(latents, model_dtype);
    if (!input) return fail(input.error());
    Tensor model_input = *input;
    if (use_guidance) {
      auto doubled = tensor::cat({model_input, model_input}, 0);
      if (!doubled) return fail(doubled.error());
      model_input = *doubled;
    }
    auto scaled = scheduler->scale_model_input(model_input, t);
    if (!scaled) return fail(scaled.error());
    core::say("latent_model_input scaled " + scaled->debug_string());
    core::say("starting modal calls");
    auto prediction = unet->forward(*scaled, static_cast<double>(t), text, added ? &*added : nullptr);
    if (!prediction) {
      core::say("fail on modal call");
      return fail(prediction.error());
    }
    auto noise_pred = tensor::to_dtype(*prediction, latent_dtype);
    if (!noise_pred) return fail(noise_pred.error());
    Tensor pred = *noise_pred;
    if (use_guidance) {
      core::say("using guide scale");
      auto g = guided(pred, guidance);
      if (!g) return fail(g.error());
      pred = *g;
    }
    auto next = scheduler->step(pred, t, latents,
                                StepMemory{.prev_latents = &prev_latents,
                                           .prev_sigma = &prev_sigma,
                                           .step_blend_factor = blend_factor,
                                           .step_blend_count = step_blend_count_from(blend_count)});
    if (!next) return fail(next.error());
    latents = *next;
    core::say(fmt::format("step {}/{} done, {:f}s", i + 1, steps, static_cast<float>(seconds_since(step_start))));

    if (i + 2 < steps) {
      auto preview = core::latent_preview_rgb(latents, 1);
      if (!preview) return fail(preview.error());
      auto written = core::save_latent_preview(*preview, filename, std::nullopt, metadata);
      if (!written) return fail(written.error());
      if (network) {
        auto uploaded = context.reporter->upload_preview(*context.network_render_id, *written);
        if (!uploaded) core::say_error("Render preview upload failed: " + uploaded.error());
      }
    }
  }

  core::say(fmt::format("Generating the final image for sample 1/1, {:f}s",
                        static_cast<float>(seconds_since(sampling_start))));
  prev_latents.clear();
  unet.reset();
  added.reset();
  metadata.status = "RENDERED";

  core::say("Building the autoencoder.");
  auto vae_file = sd_model_files(context.source, SdModelFile::kVae, std::nullopt, SdVersion::kXl, record.reponame,
                                 use_f16, std::nullopt);
  if (!vae_file) return fail(vae_file.error());
  core::say("got vae weights.");
  auto vae = context.models->vae(config.vae, *vae_file, model_dtype);
  if (!vae) return fail(vae.error());
  auto final_latents = tensor::to_dtype(latents, model_dtype);
  if (!final_latents) return fail(final_latents.error());
  auto saved = sd_vae_decode_and_save(**vae, *final_latents, filename, metadata);
  if (!saved) return fail(saved.error());
  return {};
}

}  // namespace qiro::models
