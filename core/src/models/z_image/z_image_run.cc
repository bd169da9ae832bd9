/*
 * Runs one Z-Image render on the CPU, from a stored record to an image file on disk. The record is
 * first resolved into plain values with defaults, and these are checked before a model file is
 * asked for. The text encoder, transformer and autoencoder then load in that order, the encoder
 * being released before the transformer is built. Captions, starting noise and an optional source
 * image feed the denoising loop, and its final latent is decoded and saved together with a
 * metadata record. A cancel ends only the loop: decoding and saving still run on the latent
 * reached so far.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/image/image_tensor.h"
#include "qiro/core/models/common/flow_sampling.h"
#include "qiro/core/models/common/nn.h"
#include "qiro/core/models/common/native_run.h"
#include "qiro/core/models/z_image/generate.h"
#include "qiro/core/models/z_image/transformer.h"
#include "qiro/core/render_run/render_status.h"
#include "qiro/noise/noise.h"
#include "qiro/noise/render_generator.h"
#include "qiro/os/debug_text.h"
#include "qiro/tensor/ops.h"
#include "qiro/tokenizer/tokenizer.h"

namespace qiro::models {
namespace {

namespace fs = std::filesystem;
using core::RenderModelV3;
using core::RenderStatus;
using core::RunError;
using core::RunResult;
using core::StepVerdict;
using tensor::DType;

// The values of a render with the defaults applied.
struct ZImageValues {
  uint64_t seed = 1;
  uint64_t width = 1440, height = 768, steps = 9;
  double guidance = 1.0, shift = 1.15, mean = 0.0, stdev = 1.0;
  bool student_t = false;
  std::string pos, neg;
};

// Every member is overwritten here, so these fallbacks are the ones a run sees, and the struct's
// initial values have to be kept equal to them. The run and the metadata record both go through
// this function, which keeps the saved values in step with the rendered ones.
ZImageValues values_of(const RenderModelV3& r) {
  ZImageValues v;
  v.seed = r.seed.value_or(1);
  v.width = r.width.value_or(1440);
  v.height = r.height.value_or(768);
  v.steps = r.steps.value_or(9);
  v.guidance = r.guidance.value_or(1.0);
  v.shift = r.time_shift.value_or(1.15);
  v.mean = r.mean.value_or(0.0);
  v.stdev = r.stdev.value_or(1.0);
  // A missing type means Gaussian. Any type other than Gaussian, whichever it is, selects the
  // clamped Student-t start.
  v.student_t = r.start_noise && *r.start_noise != core::NoiseTypeV1::kGaussian;
  // An absent prompt is prepared as an empty string, so later code can test for emptiness and
  // needs no separate case for a missing one.
  v.pos = z_image_prepare_prompt(r.pos.value_or(""));
  v.neg = z_image_prepare_prompt(r.neg.value_or(""));
  return v;
}

// Working format of the weights. Activations and latents stay f32 on the
// CPU: the product kernels widen 16-bit weights as they go, and f32
// latents keep the Euler sums from rounding to 8 bits a step.
constexpr DType kWeightType = DType::kBF16;
// The starting noise and the source image are both created in this type, so the tensors blended
// for img2img start from the same precision.
constexpr DType kActivationType = DType::kF32;
// Degrees of freedom and clamp of the Student-t starting noise.
constexpr double kStudentDof = 11.0;
constexpr double kStudentClamp = 3.6;
// The noise is shaped with this count, so the transformer's in_channels and the autoencoder's
// latent_channels must both equal it. The run compares each with it after reading the
// configurations.
constexpr int64_t kLatentChannels = 16;

// Checked before anything loads: a record from elsewhere must not ask for
// an empty schedule or an index outside it.
RunResult<> check_values(const ZImageValues& v, const RenderModelV3& r) {
  if (auto e = render_steps_error(v.steps)) return std::unexpected(RunError(*e));
  // Written as the negation of the accepted range so that NaN is refused too: each comparison with
  // NaN is false, which makes the inner test false. The strength matters only when there is a
  // source image, so it is ignored otherwise.
  if (r.img2img && !(r.img2imgstrength >= 0.0 && r.img2imgstrength <= 1.0)) {
    return std::unexpected(RunError(img2img_strength_error(r.img2imgstrength)));
  }
  // NaN and infinity would spread through the schedule or the noise into every latent value. The
  // guidance and mean may be negative; only the shift has to be above zero.
  if (!std::isfinite(v.guidance) || !std::isfinite(v.shift) || v.shift <= 0 || !std::isfinite(v.mean) ||
      !std::isfinite(v.stdev)) {
    return std::unexpected(RunError("The render's guidance, time shift, mean and deviation must be finite numbers, "
                                    "the time shift above 0"));
  }
  return {};
}

// The size, checked once the models are loaded (a damaged model file is
// reported before a size it would not have rendered anyway): each side a
// multiple of 16 (a latent of whole patches), at least 16, and at most
// kZImageMaxSide, since the autoencoder's memory grows with the area.
RunResult<> check_size(const ZImageValues& v) {
  if (auto e = z_image_dimension_error(v.width, v.height)) return std::unexpected(RunError(*e));
  // Zero is itself a multiple of 16, so it needs a check of its own, apart from the rule on
  // multiples.
  for (auto [name, side] : {std::pair{"width", v.width}, std::pair{"height", v.height}}) {
    if (side == 0) {
      return std::unexpected(
          RunError(fmt::format("The render's {} is 0 pixels; the smallest side is {}", name, kZImageMinSide)));
    }
    if (side > kZImageMaxSide) {
      // Shifting right by 30 turns bytes into whole GiB, rounded down. The figure is worked out
      // for the largest allowed square, not for the size requested.
      const uint64_t gib = z_image_decode_layer_bytes(kZImageMaxSide, kZImageMaxSide) >> 30;
      return std::unexpected(RunError(fmt::format(
          "The render's {} of {} pixels is above {}, the largest side rendered: at {} x {} pixels one layer of the "
          "autoencoder's decode already takes {} GiB",
          name, side, kZImageMaxSide, kZImageMaxSide, kZImageMaxSide, gib)));
    }
  }
  return {};
}

// Reads the whole file in binary mode, so line endings stay as they are on disk. An empty file
// gives an empty string and no error, which leaves it to the JSON parsers to judge the content.
Result<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tensor::make_error(fmt::format("cannot open {}", path.string()));
  std::ostringstream s;
  s << in.rdbuf();
  if (!in.good() && !in.eof()) return tensor::make_error(fmt::format("cannot read {}", path.string()));
  return s.str();
}

// A configuration file of `repo`: its text, or none when the file the hub
// gave is not on disk (the defaults hold then).
RunResult<std::optional<std::string>> config_text(const HubFileSource& source, std::string_view repo,
                                                  std::string_view file) {
  // A failed lookup ends the run with an error; only a path that was returned but does not exist
  // counts as no configuration.
  QIRO_TRY(path, hub_model_file(source, std::string(repo), std::string(file)));
  if (!fs::exists(path)) return std::optional<std::string>();
  QIRO_TRY(text, read_small_file(path));
  return std::optional<std::string>(std::move(text));
}

// The transformer's shards: the index file's list when the repository has
// one, else the two-shard names.
RunResult<std::vector<fs::path>> transformer_shards(const HubFileSource& source, std::string_view repo) {
  std::vector<std::string> names = z_image_transformer_fallback_shard_names();
  // Only a failed lookup of the index falls back to the fixed names. Once a path for it is
  // returned, a file that cannot be read or parsed is an error, since guessing the shards then
  // could load the wrong set.
  if (auto index = hub_model_file(source, std::string(repo), std::string(kZImageTransformerIndexFile))) {
    QIRO_TRY(text, read_small_file(*index));
    QIRO_TRY(listed, z_image_transformer_shards_from_index(text));
    names = std::move(listed);
  }
  return z_image_fetch_shards(source, repo, names, true);
}

// Makes the non-Gaussian starting latent from the seed itself and not from the run's generator, so
// this path leaves that generator unadvanced. Mind the argument order of the call: width comes
// before height, and deviation before mean, the reverse of the randn call.
Result<tensor::Tensor> student_t_start(const ZImageValues& v, int64_t lh, int64_t lw) {
  QIRO_TRY(c, clamped_student_t_latent(uint64_t(lw), uint64_t(lh), uint64_t(kLatentChannels), kStudentDof,
                                       kStudentClamp, v.seed, v.stdev, v.mean));
  return tensor::to_dtype(c, kActivationType);
}

// Wraps the prompt in the chat template, tokenizes it and runs the encoder. The run calls it once
// for the prompt and, when guidance needs it, once more for the negative prompt; announce keeps
// the token count of the second out of the log. No tokens at all is an error, because the encoder
// would have nothing to work on.
Result<Tensor> caption(ZImageTextEncoder& encoder, const tokenizer::Tokenizer& tok, const std::string& prompt,
                       bool announce) {
  auto ids = tok.encode(z_image_chat_prompt(prompt), true);
  if (!ids) return tensor::make_error(ids.error().message);
  if (announce) core::say(fmt::format("Token count: {}", ids->size()));
  if (ids->empty()) return tensor::make_error("the prompt gave no tokens");
  return encoder.caption_features(*ids);
}

// Returns the largest or smallest element as a number for the log. A failure becomes NaN instead
// of an error, so that a diagnostic line cannot end a render.
double min_max_text(const Tensor& t, bool max) {
  auto r = max ? tensor::max_all(t) : tensor::min_all(t);
  if (!r) return NAN;
  auto v = r->item();
  return v ? *v : NAN;
}

// The decoded image (1, 3, H, W), about [−1, 1], as 8-bit values (v + 1) ·
// 127.5, clamped, then written with the metadata record.
RunResult<> save_output(const Tensor& decoded, const std::string& path, const RenderModelV3& metadata) {
  // The bytes are made before the saving message is printed, so a failed conversion leaves no
  // message about a file.
  QIRO_TRY(image, signed_unit_image_bytes(decoded));
  core::say(fmt::format("Saving image to {}...", path));
  QIRO_TRY_VOID(save_render_image(image, path, metadata));
  core::say(fmt::format("\nDone! Image saved to {}", path));
  return {};
}

// Carries out the whole render. The order of the stages matters: cheap checks come first, large
// networks are dropped as soon as they are done with, and each network's output is tested for
// non-finite values before the next stage uses it. An early return destroys whatever has been
// loaded, since the networks are held in local objects.
RunResult<> run_z_image(const ZImageRunContext& context, const RenderModelV3& record) {
  core::say("in z-image run");
  core::say("\nscheduler " + (record.scheduler ? "Some(" + os::debug_quoted(*record.scheduler) + ")" : "None"));
  core::say(fmt::format("propmt length before {}", record.pos.value_or("").size()));
  core::say(fmt::format("uncond_prompt length before {}", record.neg.value_or("").size()));
  const ZImageValues v = values_of(record);
  core::say(fmt::format("{}\n {}", v.pos.size(), v.pos));
  const ZImageVariant variant = z_image_variant(record.reponame);
  core::say(fmt::format("model: {}", z_image_variant_name(variant)));
  // From here on the steps, shift and strength can be used without further tests. The size is not
  // covered yet and must not be relied on until check_size has run.
  QIRO_TRY_VOID(check_values(v, record));
  if (!context.text_encoder) return std::unexpected(RunError("No Z-Image text encoder is available in this build"));
  // The router names the output of a record that has none (inside the
  // renders folder); a bare name here would land in the working folder.
  if (!record.filename) return std::unexpected(RunError("The render has no output file name"));
  const std::string output = *record.filename;

  // The Gaussian noise is drawn from this generator before it is handed to the source image's
  // encoder. Swapping those two uses could change the picture a given seed produces.
  noise::RenderGenerator generator(v.seed);
  core::say("device cpu and dtype BF16 with model dtype BF16");
  const RenderModelV3 metadata = z_image_metadata_record(record);
  core::say("Done basic generation setup");
  core::say("Update dbs");
  // A cancel found here is acted on where sampling starts: the starting
  // latent is decoded and saved, as every native run keeps what it reached.
  QIRO_TRY(run, core::start_native_run(context, record.id));
  core::say("Z-Image Text-to-Image Generation");
  core::say(std::string(32, '='));
  core::say(fmt::format("Model: {}", z_image_variant_name(variant)));
  core::say(fmt::format("Prompt: {}", v.pos));
  core::say(fmt::format("Size: {}x{}", v.width, v.height));
  core::say(fmt::format("Steps: {}", v.steps));
  core::say(fmt::format("Guidance scale: {}", v.guidance));

  const std::string_view base = kZImageBaseRepository;
  const std::string_view transformer_repo = z_image_transformer_repository(variant);
  core::say(fmt::format("\nDownloading model from HuggingFace: {}", base));

  core::say("Loading tokenizer...");
  QIRO_TRY(tokenizer_path, hub_model_file(context.source, std::string(base), std::string(kZImageTokenizerFile)));
  auto tok = tokenizer::Tokenizer::from_file(tokenizer_path);
  if (!tok) return std::unexpected(RunError(tok.error().message));

  core::say("Loading text encoder...");
  ZImageTextEncoderFiles te_files{.dtype = kWeightType};
  {
    QIRO_TRY(path, hub_model_file(context.source, std::string(base), std::string(kZImageTextEncoderConfigFile)));
    // Without the file on disk the config member stays unset, and the encoder is created from the
    // shards and the weight type alone.
    if (fs::exists(path)) te_files.config = path;
  }
  te_files.shards = z_image_fetch_shards(context.source, base, z_image_text_encoder_shard_names(), false);
  if (te_files.shards.empty()) return std::unexpected(RunError("Text encoder weights not found"));
  QIRO_TRY(encoder, context.text_encoder(te_files));
  // The captions are encoded and the encoder released before the
  // transformer loads: the two networks together would take most of a
  // 24 GiB machine's memory.
  core::say("\nTokenizing prompt...");
  const std::string te_text = model_files_text(te_files.shards);
  QIRO_TRY(features, caption(*encoder, *tok, v.pos, true));
  QIRO_TRY_VOID(core::check_finite(features, "in the text conditioning", te_text));
  core::say("Encoding text...");
  std::optional<Tensor> negative;
  // Guidance combines the two predictions as uncond + g · (cond − uncond). At g = 1 that is just
  // cond, so a second pass per step would double the work for nothing. With the default guidance
  // of 1.0 a negative prompt therefore has no effect.
  if (!v.neg.empty() && v.guidance > 1.0) {
    QIRO_TRY(n, caption(*encoder, *tok, v.neg, false));
    QIRO_TRY_VOID(core::check_finite(n, "in the text conditioning", te_text));
    negative = n;
  }
  encoder.reset();

  core::say("Loading transformer...");
  QIRO_TRY(t_text, config_text(context.source, transformer_repo, kZImageTransformerConfigFile));
  ZImageTransformerConfig t_config;
  // Without a configuration file, t_config keeps the defaults of its type.
  if (t_text) {
    QIRO_TRY(c, z_image_transformer_config_from_json(*t_text));
    t_config = c;
  }
  core::say("t conf " + z_image_transformer_config_text(t_config));
  QIRO_TRY(t_shards, transformer_shards(context.source, transformer_repo));
  if (t_shards.empty()) return std::unexpected(RunError("Transformer weights not found"));
  const std::string transformer_text = model_files_text(t_shards);
  // The encoder object is already gone, but the system may still keep its files cached in memory.
  // The size of the transformer's shards is passed along with the memory available, so that the
  // cache is dropped only when room is short.
  if (release_file_cache_if_short(te_files.shards, files_bytes(t_shards), available_memory_bytes())) {
    core::say("Released the text encoder's file cache to make room for the transformer");
  }
  // Held in an optional so that the network can be destroyed before the decode, while the function
  // is still running. The block below also ends the life of the weight builder as soon as the
  // network is built.
  std::optional<ZImageTransformer> transformer;
  {
    QIRO_TRY(weights, tensor::WeightBuilder::from_safetensors(t_shards, kWeightType));
    QIRO_TRY(t, ZImageTransformer::build(weights, t_config));
    transformer = std::move(t);
  }
  // The noise made later has exactly this many channels; a mismatch found here gives a message
  // naming the configuration key, instead of a shape error in the first step.
  if (t_config.in_channels != kLatentChannels) {
    return std::unexpected(RunError(fmt::format("transformer/config.json: \"in_channels\" must be {} for this "
                                                "autoencoder", kLatentChannels)));
  }

  core::say("Loading VAE...");
  QIRO_TRY(vae_text, config_text(context.source, base, kZImageVaeConfigFile));
  // Starts from this model's own autoencoder defaults, which a configuration file on disk replaces
  // as a whole.
  flux::FluxAutoencoderConfig vae_config = z_image_autoencoder_defaults();
  if (vae_text) {
    QIRO_TRY(c, z_image_autoencoder_config_from_json(*vae_text));
    vae_config = c;
  }
  if (vae_config.latent_channels != uint64_t(kLatentChannels)) {
    return std::unexpected(RunError(fmt::format("vae/config.json: \"latent_channels\" must be {}", kLatentChannels)));
  }
  QIRO_TRY(vae_path, hub_model_file(context.source, std::string(base), std::string(kZImageVaeFile)));
  std::optional<flux::FluxAutoencoder> vae;
  {
    const fs::path paths[] = {vae_path};
    QIRO_TRY(weights, tensor::WeightBuilder::from_safetensors(paths, kWeightType));
    QIRO_TRY(ae, flux::flux_autoencoder_new(vae_config, weights));
    vae = std::move(ae);
  }
  QIRO_TRY_VOID(check_size(v));

  const int64_t p = z_image_patch(t_config);
  // One latent cell stands for 8 × 8 pixels, so the default 1440 x 768 gives lw = 180 and lh = 96.
  // With a patch of 2 that makes 48 · 90 = 4320 image tokens. The checked multiple of 16 keeps the
  // divisions by 8 exact.
  const int64_t lh = int64_t(v.height / 8), lw = int64_t(v.width / 8);
  core::say(fmt::format("Latent size: {}x{}", lw, lh));
  core::say(fmt::format("Image sequence length: {}, mu: {:.4f}", (lh / p) * (lw / p), v.shift));
  const ZImageSchedule schedule = z_image_schedule(v.steps, v.shift);

  QIRO_TRY(rendering, run.set_status(RenderStatus::kRendering));
  bool cancelled = rendering == StepVerdict::kCancelled;
  // Step 0 is reported only if setting the status did not already bring back a cancel. Either
  // verdict sets the flag that keeps the denoising loop from starting.
  if (!cancelled) {
    QIRO_TRY(first, run.step(0));
    cancelled = first == StepVerdict::kCancelled;
  }

  core::say("\nGenerating initial noise...");
  Tensor noise;
  if (v.student_t) {
    QIRO_TRY(n, student_t_start(v, lh, lw));
    noise = n;
  } else {
    QIRO_TRY(n, generator.randn({1, kLatentChannels, lh, lw}, v.mean, v.stdev, kActivationType,
                                tensor::cpu_device()));
    noise = n;
    core::say(fmt::format("Gaussian Noise Latent Tensor min: {:.4f}, max: {:.4f}", min_max_text(n, false),
                          min_max_text(n, true)));
  }

  uint64_t t_start = 0;
  Tensor latent = noise;
  if (record.img2img) {
    core::say("load img2img path " + os::debug_quoted(*record.img2img));
    QIRO_TRY(image, core::load_image_tensor(*record.img2img, kActivationType));
    // The tensor is laid out as batch, channels, height, width. The source is not resized, so its
    // latent would not match the noise cell for cell if the sizes differed.
    if (image.dim(2) != int64_t(v.height) || image.dim(3) != int64_t(v.width)) {
      return std::unexpected(RunError(fmt::format("The source image is {}x{} pixels; the render is {}x{}",
                                                  image.dim(3), image.dim(2), v.width, v.height)));
    }
    core::say(fmt::format("image range min={} max={}", min_max_text(image, false), min_max_text(image, true)));
    QIRO_TRY(source, flux::flux_autoencoder_encode(*vae, image, generator));
    QIRO_TRY_VOID(core::check_finite(source, "in the source image's latents", vae_path));
    core::say(fmt::format("latent range min={} max={}", min_max_text(source, false), min_max_text(source, true)));
    // The strength picks where in the schedule the loop begins; the steps before that index are
    // skipped and never run.
    t_start = z_image_start_step(v.steps, record.img2imgstrength);
    // The mix must match the noise level the network expects at the first step run. A timestep of
    // 750 gives an image amount of 0.25 and a noise amount of 0.75; a timestep of 1000 would be
    // pure noise.
    const double image_amount = (1000.0 - schedule.timesteps[t_start]) / 1000.0;
    const double noise_amount = 1.0 - image_amount;
    core::say(fmt::format("t_start {} \nTimesteps [{}]", t_start, fmt::join(schedule.timesteps, ", ")));
    core::say(fmt::format("image_amount {} noise_amount{}", image_amount, noise_amount));
    QIRO_TRY(mixed, mix_source_and_noise(source, noise, image_amount, noise_amount));
    latent = mixed;
  }

  core::say(fmt::format("\nStarting denoising loop ({} steps)...", v.steps));
  // Starts at 0 for a render from noise. The body reads sigmas[i + 1], so the schedule has to hold
  // one more sigma than there are steps: with 9 steps the last pass, i = 8, reads sigmas[9].
  for (uint64_t i = t_start; i < v.steps && !cancelled; ++i) {
    // Step 0 was reported before the noise was made: each step is
    // reported once.
    if (i > 0) {
      QIRO_TRY(verdict, run.step(i));
      // Leaving before the forward pass keeps the latent of the last finished step, which is then
      // decoded like a complete one.
      if (verdict == StepVerdict::kCancelled) break;
    }
    const double t = schedule.model_time(i);
    // The transformer takes a frame axis, so a latent of (1, 16, H, W) becomes (1, 16, 1, H, W).
    // The squeeze on the same axis after the prediction undoes this before the Euler sum.
    QIRO_TRY(framed, tensor::unsqueeze(latent, 2));
    QIRO_TRY(cond, transformer->forward(framed, t, features));
    Tensor pred = cond;
    // Pushes the prediction away from the negative prompt. With cond = 3, uncond = 1 and guidance
    // 2, the difference is 2, scaled to 4, and the result is 1 + 4 = 5.
    if (negative) {
      QIRO_TRY(uncond, transformer->forward(framed, t, *negative));
      QIRO_TRY(diff, tensor::sub(cond, uncond));
      QIRO_TRY(scaled, tensor::mul_scalar(diff, v.guidance));
      QIRO_TRY(guided, tensor::add(uncond, scaled));
      pred = guided;
    }
    QIRO_TRY(flat, tensor::squeeze(pred, 2));
    // The network predicts the negated velocity.
    QIRO_TRY(delta, tensor::mul_scalar(flat, -(schedule.sigmas[i + 1] - schedule.sigmas[i])));
    QIRO_TRY(next, tensor::add(latent, delta));
    latent = next;
    // Testing at every step stops the run where the values first broke down and names that step,
    // instead of spending the remaining steps on a lost latent.
    QIRO_TRY_VOID(core::check_finite(latent, fmt::format("at step {}", i), transformer_text));
    core::say(fmt::format("Step {}/{}: t = {:.4f}, sigma = {:.4f}", i + 1, v.steps, t, schedule.sigmas[0]));
  }
  // The transformer is no longer needed, and its memory has to be free before the decoder
  // allocates its large maps.
  transformer.reset();
  // The steps' freed blocks fit none of the decoder's maps.
  tensor::release_kept_storage();

  core::say("\nDecoding latents with VAE...");
  QIRO_TRY(decoded, flux::flux_autoencoder_decode(*vae, latent));
  QIRO_TRY_VOID(core::check_finite(decoded, "in the decoded image", vae_path));
  return save_output(decoded, output, metadata);
}

}  // namespace

// Builds the record embedded in the saved image. Values the run uses are written with their
// defaults filled in, and the prompts in their prepared form, so the image states what was really
// rendered. Fields not set here, such as the id and the file name, are not carried over from the
// source record.
RenderModelV3 z_image_metadata_record(const RenderModelV3& r) {
  const ZImageValues v = values_of(r);
  RenderModelV3 m;
  core::set_status(m, RenderStatus::kRendering);
  m.seed = v.seed;
  m.width = v.width;
  m.height = v.height;
  m.steps = v.steps;
  m.guidance = v.guidance;
  m.eta = r.eta.value_or(0.0);
  m.time_shift = v.shift;
  m.mean = v.mean;
  m.stdev = v.stdev;
  m.step_blend_factor = r.step_blend_factor.value_or(0.0);
  m.step_blend_count = r.step_blend_count.value_or(0);
  m.implicit_steps = r.implicit_steps.value_or(1);
  m.noise_divergence = r.noise_divergence.value_or(0);
  m.pos = v.pos;
  m.neg = v.neg;
  m.img2img = r.img2img;
  m.img2imgstrength = r.img2imgstrength;
  m.repofiles = r.repofiles;
  m.pipeline = r.pipeline;
  m.reponame = z_image_metadata_repository(r.reponame);
  // This run only logs the scheduler and does not choose its schedule by it; the name is filled in
  // for the record alone.
  m.scheduler = r.scheduler.value_or("EXPONENTIAL");
  m.start_noise = r.start_noise.value_or(core::NoiseTypeV1::kGaussian);
  m.step_noise = r.step_noise.value_or(core::NoiseTypeV1::kGaussian);
  m.img2img_mode = core::Img2ImgModeV1::kClassic;
  return m;
}

// The public entry: runs the render and turns its outcome into plain success or an error text, so
// callers do not deal with RunError.
std::expected<void, std::string> z_image_generate(const ZImageRunContext& context, RenderModelV3 record) {
  return core::run_outcome_text(run_z_image(context, record));
}

}  // namespace qiro::models
