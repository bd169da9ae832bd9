/*
 * Renders one SDXL image from a record, starting from noise or from a source image. sdxl_generate
 * passes the record to run_sdxl, which settles the defaults, checks sizes and steps, encodes the
 * prompts, prepares the starting latents, runs the UNet over the scheduler's timesteps and decodes
 * the result with the VAE. Latents are held in F64 between steps and cast to the model's type for
 * the networks. One RunGenerator supplies the noise, so the order of its draws is part of what a
 * seed means.
 */
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/image/image_tensor.h"
#include "qiro/core/models/stable_diffusion/generate.h"
#include "qiro/core/preview/latent_preview.h"
#include "qiro/core/render_run/render_run.h"
#include "qiro/noise/chacha.h"
#include "qiro/noise/device_random.h"
#include "qiro/noise/noise.h"
#include "qiro/tensor/ops.h"

namespace qiro::models {
namespace {

using Clock = std::chrono::steady_clock;
using core::RenderModelV3;
using core::RenderStatus;
using core::RunError;
using core::RunResult;
using core::StepVerdict;
using tensor::DType;

constexpr size_t kMaxNegativeBytes = 308;

// One trailing blank, then one trailing comma, each only when present.
std::string clean_prompt(std::string pos) {
  // The blank has to go first: "cat, " becomes "cat," and then "cat". Only one of each is removed,
  // so "cat,," still ends in a comma.
  if (!pos.empty() && pos.back() == ' ') pos.pop_back();
  if (!pos.empty() && pos.back() == ',') pos.pop_back();
  return pos;
}

// At most kMaxNegativeBytes bytes, cut at a character boundary.
std::string cut_negative(std::string neg) {
  if (neg.size() <= kMaxNegativeBytes) return neg;
  // neg[end] is the first byte to be dropped. While it is a UTF-8 continuation byte, the cut would
  // split a character, so end moves back to that character's lead byte. A three-byte character at
  // 307 to 309 moves the cut from 308 to 307 and is dropped whole.
  size_t end = kMaxNegativeBytes;
  while (end > 0 && (static_cast<unsigned char>(neg[end]) & 0xC0) == 0x80) --end;
  neg.resize(end);
  return neg;
}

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

// Checked before anything is loaded: a record from elsewhere must not ask
// for a huge allocation or a scheduler it cannot build.
RunResult<> check_bounds(const SdPipelineConfig& config, uint64_t steps) {
  for (auto [name, side] : {std::pair{"width", config.width}, std::pair{"height", config.height}}) {
    if (auto e = render_side_error(name, side)) return std::unexpected(RunError(*e));
  }
  if (auto e = render_steps_error(steps)) return std::unexpected(RunError(*e));
  return {};
}

Result<Tensor> guided(const Tensor& prediction, double guidance) {
  QIRO_TRY(halves, tensor::chunk(prediction, 2, 0));
  QIRO_TRY(diff, tensor::sub(halves[1], halves[0]));
  QIRO_TRY(scaled, tensor::mul_scalar(diff, guidance));
  return tensor::add(halves[0], scaled);
}


// The run as its steps: every step's error ends it (RunError).
RunResult<> run_sdxl(const SdxlRunContext& context, const RenderModelV3& record) {
  core::say(" qiro-core run-sdxl generate");
  const bool use_f16 = sd_use_f16(record.bitdepth);
  const DType model_dtype = use_f16 ? DType::kF16 : DType::kF32;
  const DType latent_dtype = DType::kF64;
  const std::string pos = clean_prompt(record.pos.value_or(""));
  const std::string neg = cut_negative(record.neg.value_or(""));
  const double blend_factor = record.step_blend_factor.value_or(0.0);
  const int64_t blend_count = record.step_blend_count.value_or(0);
  // Refused before start_native_run, so a record without an output name never starts a run.
  if (!record.filename) return std::unexpected(RunError("The render has no output file name"));
  const std::string filename = *record.filename;
  core::say("are you using flash attn? true");
  if (!context.models) return std::unexpected(RunError("No Stable Diffusion models are available"));

  // A cancel found by these writes is acted on at the first step.
  QIRO_TRY(run, core::start_native_run(context, record.id));
  const double strength = record.img2imgstrength;
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well. The
  // check applies to text-to-image records too, although only image-to-image uses the value.
  if (!(strength >= 0.0 && strength <= 1.0)) return std::unexpected(RunError(img2img_strength_error(strength)));

  const double guidance = record.guidance.value_or(7.5);
  const uint64_t steps = record.steps.value_or(32);
  core::say("device cpu");
  core::say(" qiro-core run-sdxl generate F64 pipeline");
  SdPipelineConfig config =
      sd_pipeline_config(std::nullopt, record.height, record.width, record.eta, record.scheduler, context.configs);
  QIRO_TRY_VOID(check_bounds(config, steps));
  QIRO_TRY(scheduler, config.scheduler->build(steps));
  RunGenerator generator(record.seed.value_or(noise::kDefaultDeviceSeed));

  // At a guidance of exactly 1 the formula in guided() reduces to the conditional prediction, so
  // the doubled batch would cost time and change nothing. This flag must reach both the text
  // encoding and the sampling loop, or their batch sizes would differ.
  const bool use_guidance = guidance > 1.0;
  // Carries the values really used, with defaults filled in and prompts trimmed, into the previews
  // and the saved image.
  RenderModelV3 metadata = core::run_metadata_record(record, {.steps = steps,
                                                              .guidance = guidance,
                                                              .step_blend_factor = blend_factor,
                                                              .step_blend_count = blend_count,
                                                              .pos = pos,
                                                              .neg = neg});
  QIRO_TRY_VOID(run.set_status(RenderStatus::kLoading));

  // Text conditioning: the second encoder joins when its file is there. The
  // look is quiet: the file is named again when it is loaded.
  std::vector<bool> encoders{true};
  {
    const SdFileTable files = sd_file_table(
        context.source.repositories, {.reponame = record.reponame, .use_f16 = use_f16, .version = SdVersion::kXl});
    // The pushed false is the `first` argument for the second encoder. The order of this list is
    // also the order in which the encoders' states are joined later.
    if (sd_model_file(context.source, sd_file_of(files, SdModelFile::kClip2))) encoders.push_back(false);
  }
  std::vector<SdTextConditioning> conditioning;
  for (bool first : encoders) {
    QIRO_TRY(e, sd_text_embeddings(context, pos, neg, config, use_f16, model_dtype, use_guidance, first,
                                   record.reponame));
    core::say(" text embeddings " + e.context.debug_string());
    {
      // The encoders' files are looked up as the embeddings did.
      const SdFileTable files =
          sd_file_table(context.source.repositories, {.reponame = record.reponame, .version = SdVersion::kXl});
      auto file = sd_model_file(context.source, sd_file_of(files, first ? SdModelFile::kClip : SdModelFile::kClip2));
      const std::string named = file ? *file : std::string();
      for (const Tensor* t : {&e.context, &e.penultimate, &e.pooled}) {
        QIRO_TRY_VOID(core::check_finite(*t, "in the text conditioning", named));
      }
    }
    conditioning.push_back(std::move(e));
  }

  // Image-to-image: the source image's latent distribution.
  std::optional<LatentDistribution> source_latents;
  // Index of the first timestep that is really sampled; it stays 0 for text-to-image, so no step
  // is skipped there.
  uint64_t t_start = 0;
  if (record.img2img) {
    core::say(fmt::format("Img2img {} Building the autoencoder.", *record.img2img));
    QIRO_TRY(vae_file, sd_model_files(context.source, SdModelFile::kVae, std::nullopt, SdVersion::kXl,
                                      record.reponame, use_f16, std::nullopt));
    core::say("got vae weights.");
    QIRO_TRY(vae, context.models->vae(config.vae, vae_file, model_dtype));
    QIRO_TRY(image, core::load_image_tensor_resized(*record.img2img, model_dtype));
    // The source image keeps its own size, which check_bounds has not seen, so it is held to the
    // same side limits before it is encoded.
    const int64_t ih = image.dim(2), iw = image.dim(3);
    if (ih < int64_t(kRenderMinSide) || iw < int64_t(kRenderMinSide) || ih > int64_t(kRenderMaxSide) ||
        iw > int64_t(kRenderMaxSide)) {
      return std::unexpected(RunError(fmt::format("The source image of {}x{} pixels is outside {} to {} a side", iw,
                                                  ih, kRenderMinSide, kRenderMaxSide)));
    }
    QIRO_TRY(dist, vae->encode(image));
    QIRO_TRY_VOID(core::check_finite(dist.mean, "in the source image's latents", vae_file));
    QIRO_TRY_VOID(core::check_finite(dist.std, "in the source image's latents", vae_file));
    source_latents = dist;
    // Strength is the share of the steps that run: 32 steps at 0.8 give floor(25.6) = 25, so
    // t_start is 7. Strength 1 gives 0 and strength 0 gives 32. The earlier range check keeps kept
    // from exceeding steps, which would wrap the unsigned subtraction.
    const double kept = std::floor(static_cast<double>(steps) * strength);
    t_start = steps - static_cast<uint64_t>(kept);
  }

  QIRO_TRY_VOID(run.set_status(RenderStatus::kRendering));
  core::say("doing sample 1/1");
  const std::span<const uint64_t> timesteps = scheduler->timesteps();

  Tensor latents;
  {
    Tensor start;
    if (source_latents) {
      // The first draw picks a sample from the source's latent distribution, the second below is
      // the noise to be removed. Swapping them would change the image for a given seed.
      QIRO_TRY(eps, generator.randn(source_latents->mean.shape(), source_latents->mean.dtype(),
                                    source_latents->mean.dtype()));
      QIRO_TRY(sample, latent_distribution_sample(*source_latents, eps));
      QIRO_TRY(scaled, tensor::affine(sample, kSdxlVaeScale, 0.0));
      start = scaled;
      // With t_start past the last timestep there is nothing to index and no step will run, so the
      // source latents stay free of noise and go on to be decoded.
      if (t_start < timesteps.size()) {
        QIRO_TRY(noise, generator.randn(scaled.shape(), scaled.dtype(), scaled.dtype()));
        QIRO_TRY(noised, scheduler->add_noise(scaled, noise, timesteps[t_start]));
        start = noised;
      }
    } else {
      // One latent cell covers 8 by 8 pixels, so 1024 by 1024 gives {1, 4, 128, 128}. The division
      // is exact because the config has raised both sides to multiples of 8.
      const tensor::Dims shape{1, 4, static_cast<int64_t>(config.height / 8), static_cast<int64_t>(config.width / 8)};
      // Drawn as F32 even when the model runs in F16, so that the same seed starts from the same
      // noise at either bit depth.
      QIRO_TRY(noise, generator.randn(shape, DType::kF32, DType::kF32));
      QIRO_TRY(scaled, tensor::affine(noise, scheduler->init_noise_sigma(), 0.0));
      start = scaled;
    }
    QIRO_TRY(wide, tensor::to_dtype(start, latent_dtype));
    latents = wide;
  }
  source_latents.reset();

  core::say(fmt::format("Get unet file {} / {}", record.reponame ? *record.reponame : "None",
                        record.repofiles && !record.repofiles->empty() ? record.repofiles->front() : "None"));
  QIRO_TRY(unet_file, sd_model_files(context.source, SdModelFile::kUnet, std::nullopt, SdVersion::kXl,
                                     record.reponame, use_f16, record.repofiles));
  core::say("Loading unet weights to GPU");
  QIRO_TRY(unet, context.models->unet(config.unet, unet_file, model_dtype));

  // The UNet's file decides the form of its conditioning. The size is the
  // image's that is rendered (an image-to-image source keeps its own).
  const bool wants_added = unet->wants_added_conditions();
  QIRO_TRY(joined, sd_unet_conditioning(conditioning, wants_added, static_cast<uint64_t>(latents.dim(2)) * 8,
                                        static_cast<uint64_t>(latents.dim(3)) * 8));
  conditioning.clear();
  const Tensor text = joined.context;
  std::optional<UnetAddedConditions> added = std::move(joined.added);
  core::say(wants_added ? " text conditioning: penultimate states, pooled text and sizes " + text.debug_string()
                        : " text conditioning: final states " + text.debug_string());

  core::say("starting sampling ");
  core::say(latents.debug_string());
  const auto sampling_start = Clock::now();
  // History the scheduler keeps from one step to the next, passed by pointer in StepMemory. It has
  // to outlive the loop body, or each step would start without its predecessors.
  std::vector<Tensor> prev_latents;
  double prev_sigma = 1.0;

  for (size_t i = 0; i < timesteps.size(); ++i) {
    const uint64_t t = timesteps[i];
    QIRO_TRY(verdict, run.step(i));
    // A cancel leaves the loop, not the function: the code below still decodes and saves the
    // latents as they stand.
    if (verdict == StepVerdict::kCancelled) break;
    // Tested after run.step, so that skipped steps are still counted and can still notice a
    // cancel.
    if (i < t_start) continue;

    const auto step_start = Clock::now();
    QIRO_TRY(model_input, tensor::to_dtype(latents, model_dtype));
    if (use_guidance) {
      // Both halves hold the same latents; they differ only in the text they meet in the UNet.
      QIRO_TRY(doubled, tensor::cat({model_input, model_input}, 0));
      model_input = doubled;
    }
    QIRO_TRY(scaled, scheduler->scale_model_input(model_input, t));
    core::say("latent_model_input scaled " + scaled.debug_string());
    core::say("starting modal calls");
    auto prediction = unet->forward(scaled, static_cast<double>(t), text, added ? &*added : nullptr);
    if (!prediction) {
      core::say("fail on modal call");
      return std::unexpected(RunError(prediction.error()));
    }
    // Widened before guidance, so that the difference of the halves and the scheduler's step are
    // computed in F64 and not in the model's type.
    QIRO_TRY(pred, tensor::to_dtype(*prediction, latent_dtype));
    if (use_guidance) {
      core::say("using guide scale");
      QIRO_TRY(g, guided(pred, guidance));
      pred = g;
    }
    // The step works on the unscaled F64 latents; the scaled copy was made for the UNet alone.
    QIRO_TRY(next, scheduler->step(pred, t, latents,
                                   StepMemory{.prev_latents = &prev_latents,
                                              .prev_sigma = &prev_sigma,
                                              .step_blend_factor = blend_factor,
                                              .step_blend_count = step_blend_count_from(blend_count)}));
    latents = next;
    // Checked after every step, so a NaN or infinity ends the run where it first appears, with the
    // step and the UNet file at hand for the message.
    QIRO_TRY_VOID(core::check_finite(latents, fmt::format("at step {}", i), unet_file));
    core::say(fmt::format("step {}/{} done, {:f}s", i + 1, steps, static_cast<float>(seconds_since(step_start))));

    // No preview follows the last two steps, as the final image is close: with 32 steps the last
    // one comes at i = 29.
    if (i + 2 < steps) {
      QIRO_TRY_VOID(run.preview(latents, 1, filename, metadata));
    }
  }

  core::say(fmt::format("Generating the final image for sample 1/1, {:f}s",
                        static_cast<float>(seconds_since(sampling_start))));
  // The history, this run's hold on the UNet and the added conditions are given up before the VAE
  // is loaded, so they need not share memory with it.
  prev_latents.clear();
  unet.reset();
  added.reset();
  metadata.status = "RENDERED";

  core::say("Building the autoencoder.");
  QIRO_TRY(vae_file, sd_model_files(context.source, SdModelFile::kVae, std::nullopt, SdVersion::kXl,
                                    record.reponame, use_f16, std::nullopt));
  core::say("got vae weights.");
  QIRO_TRY(vae, context.models->vae(config.vae, vae_file, model_dtype));
  QIRO_TRY(final_latents, tensor::to_dtype(latents, model_dtype));
  QIRO_TRY(decoded, sd_vae_decode(*vae, final_latents));
  // Stops the run before saving, so an image with NaN or infinite values is not written out.
  QIRO_TRY_VOID(core::check_finite(decoded, "in the decoded image", vae_file));
  QIRO_TRY_VOID(sd_save_decoded(decoded, filename, metadata));
  return {};
}

}  // namespace

std::expected<void, std::string> sdxl_generate(const SdxlRunContext& context, RenderModelV3 record) {
  return core::run_outcome_text(run_sdxl(context, record));
}

}  // namespace qiro::models
