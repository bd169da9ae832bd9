/*
 * Turns a render record into a saved image. Defaults are filled in and checked first, then the
 * prompts are encoded, the start latent is built from noise and an optional source image, the
 * transformer runs the steps, and the autoencoder decodes the result. The settled settings travel
 * in two forms: Settings steers the computation, and a metadata record goes along with the
 * previews and the final file. The large models are loaded and dropped in a fixed order so that
 * the transformer is not in memory while the final image is decoded.
 */
#include <cmath>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/files/output_files.h"
#include "qiro/core/image/image_tensor.h"
#include "qiro/core/models/common/flow_sampling.h"
#include "qiro/core/models/common/native_run.h"
#include "qiro/core/models/flux/generate.h"
#include "qiro/core/models/flux/model_files.h"
#include "qiro/core/models/flux/prompt_encoding.h"
#include "qiro/hub/client.h"
#include "qiro/noise/noise.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/safetensors.h"

namespace qiro::models {
namespace {

using core::RenderModelV3;
using core::RenderStatus;
using core::RunError;
using core::RunResult;
using tensor::DType;

// Latents are kept in f64 between model calls, so rounding errors do not build up over many steps.
// The networks themselves run in kModelType.
constexpr DType kWorkType = DType::kF64;
constexpr DType kModelType = DType::kF32;
// Degrees of freedom and clamp apply only when the start noise is not Gaussian.
constexpr double kStartNoiseStudentDof = 11.0;
constexpr double kStartNoiseClamp = 3.6;
// The smallest img2img source the autoencoder can encode (three halvings).
constexpr int64_t kMinSourceSide = 8;

std::string files_text(const std::vector<std::string>& files) {
  std::string s = "[";
  for (size_t i = 0; i < files.size(); ++i) s += (i ? ", \"" : "\"") + files[i] + "\"";
  return s + "]";
}

// The local path of a file, or empty when it cannot be named.
std::string named_file(const HubFileSource& source, std::string_view repo, std::string_view file) {
  // A failed lookup is dropped on purpose here. Callers need the path only for error messages and
  // for releasing cached pages, and neither should stop a render.
  auto path = hub_model_file(source, std::string(repo), std::string(file));
  return path ? *path : std::string();
}

std::string optional_text(const std::optional<std::string>& s) { return s ? "Some(\"" + *s + "\")" : "None"; }

std::string optional_files(const std::optional<std::vector<std::string>>& f) {
  return f ? "Some(" + files_text(*f) + ")" : "None";
}

// The render's settings with the defaults filled in.
struct Settings {
  // Height and width are the pixels asked for, not yet rounded. The latent size is derived from
  // them later.
  uint64_t height, width, steps, seed, implicit_steps, step_blend_count;
  double guidance, eta, mean, stdev, step_blend_factor, time_shift, strength;
  int64_t noise_divergence;
  std::string scheduler;
  core::NoiseTypeV1 step_noise, start_noise;
};

// A negative blend count becomes 0, because the field is unsigned and would otherwise wrap to a
// huge number. The default guidance of exactly 1 means that the negative prompt is not run through
// the transformer.
Settings settings_of(const RenderModelV3& r) {
  return Settings{
      .height = r.height.value_or(768),
      .width = r.width.value_or(1360),
      .steps = r.steps.value_or(50),
      .seed = r.seed.value_or(1),
      .implicit_steps = r.implicit_steps.value_or(1),
      .step_blend_count = static_cast<uint64_t>(std::max<int64_t>(0, r.step_blend_count.value_or(0))),
      .guidance = r.guidance.value_or(1.0),
      .eta = r.eta.value_or(0.0),
      .mean = r.mean.value_or(0.0),
      .stdev = r.stdev.value_or(1.0),
      .step_blend_factor = r.step_blend_factor.value_or(0.0),
      .time_shift = r.time_shift.value_or(1.15),
      .strength = r.img2imgstrength,
      .noise_divergence = r.noise_divergence.value_or(0),
      .scheduler = r.scheduler.value_or("EXPONENTIAL"),
      .step_noise = r.step_noise.value_or(core::NoiseTypeV1::kGaussian),
      .start_noise = r.start_noise.value_or(core::NoiseTypeV1::kGaussian),
  };
}

// Refused before anything loads: a record from elsewhere must not ask for
// a huge allocation, an empty schedule or a start beyond its end.
RunResult<> check_settings(const Settings& s) {
  for (auto [name, side] : {std::pair{"width", s.width}, std::pair{"height", s.height}}) {
    // Rounds up to a multiple of 16, so 1000 becomes 1008. Sides over the limit are passed on as
    // they are, which keeps side + 15 from wrapping around for values near the top of the range.
    const uint64_t rounded = side > kRenderMaxSide ? side : (side + 15) / 16 * 16;
    if (auto e = render_side_error(name, side, rounded)) return std::unexpected(RunError(*e));
  }
  // timesteps_of divides by the step count, so this has to be settled before a schedule is built.
  if (auto e = render_steps_error(s.steps)) return std::unexpected(RunError(*e));
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(s.strength >= 0.0 && s.strength <= 1.0)) {
    return std::unexpected(RunError(img2img_strength_error(s.strength)));
  }
  return {};
}

// Builds a latent of 16 channels. The Gaussian branch draws from rng and moves it forward, while
// the other branch is given the seed itself and leaves rng where it was. The draws that follow
// therefore depend on the branch taken.
RunResult<Tensor> start_noise(const Settings& s, noise::RenderGenerator& rng, int64_t h, int64_t w) {
  if (s.start_noise == core::NoiseTypeV1::kGaussian) {
    QIRO_TRY(n, rng.randn({1, 16, h, w}, s.mean, s.stdev, kWorkType, tensor::cpu_device()));
    QIRO_TRY(lo, tensor::min_all(n));
    QIRO_TRY(hi, tensor::max_all(n));
    core::say(fmt::format("Gaussian Noise Latent Tensor min: {:.4}, max: {:.4}", *lo.item(), *hi.item()));
    return n;
  }
  // This helper takes the width before the height, the reverse of the shape used above.
  return clamped_student_t_latent(static_cast<uint64_t>(w), static_cast<uint64_t>(h), 16, kStartNoiseStudentDof,
                                  kStartNoiseClamp, s.seed, s.stdev, s.mean);
}

// Returns timesteps from noise to image, which flux_sample walks in pairs. Every scheduler name
// other than EXPONENTIAL gets the shifted linear schedule below.
std::vector<double> timesteps_of(const Settings& s, FluxModelKind kind) {
  if (s.scheduler == "EXPONENTIAL") {
    std::optional<FluxScheduleShift> shift;
    // The sequence length is a constant 16 whatever the image size. time_shift is the upper shift
    // here, whereas the linear schedule uses it directly. Kinds other than dev pass no shift at
    // all.
    if (flux_kind_is_dev(kind)) shift = FluxScheduleShift{.seq_len = 16, .base_shift = 0.5, .max_shift = s.time_shift};
    return flux_schedule(s.steps, shift);
  }
  std::vector<double> ts;
  const double shift = s.time_shift;
  // The test comes before the decrement, so the unsigned counter runs from steps down to 0 without
  // wrapping. This gives steps + 1 values.
  for (uint64_t i = s.steps + 1; i-- > 0;) {
    const double u = static_cast<double>(i) / static_cast<double>(s.steps);
    // Bends the line while keeping its ends at 1 and 0 for a positive shift. With 4 steps and a
    // shift of 3 the values are 1, 0.9, 0.75, 0.5 and 0, so more of the steps are spent at high
    // noise. A shift of 1 changes nothing.
    ts.push_back(shift * u / ((shift - 1.0) * u + 1.0));
  }
  return ts;
}

// The transformer in the form of its kind: a quantised kind from the first
// GGUF file, the others from all safetensors files read as one. 16-bit
// files stay 16-bit (widened inside the kernels); the rest is read as f32.
RunResult<FluxTransformer> load_transformer(const FluxConfig& config, FluxModelKind kind,
                                            const std::vector<std::string>& paths) {
  // The quantised branch reads the first path, so an empty list must stop here.
  if (paths.empty()) return std::unexpected(RunError("The Flux model has no weight files"));
  if (flux_kind_is_quantized(kind)) {
    QIRO_TRY(vs, tensor::WeightBuilder::from_gguf(paths.front(), DType::kF32));
    QIRO_TRY(m, flux_new_quantized(config, vs));
    core::say("loaded quantized model");
    return m;
  }
  const std::vector<std::filesystem::path> files(paths.begin(), paths.end());
  DType dtype = DType::kF32;
  {
    // Opened only to look up one type. The inner scope closes the set again before the builder
    // opens the same files.
    QIRO_TRY(set, tensor::SafetensorsSet::open(files));
    // The type of this single weight decides how all files are read. If the entry is missing or
    // has another type, the f32 default stands.
    if (const auto* e = set.entry("img_in.weight"); e && (e->dtype == DType::kF16 || e->dtype == DType::kBF16)) {
      dtype = e->dtype;
    }
  }
  QIRO_TRY(vs, tensor::WeightBuilder::from_safetensors(files, dtype));
  const uint64_t available = available_memory_bytes();
  // Packing is considered for 16-bit weights alone and depends on the memory available at this
  // moment. Without it, the matrices are read from the file during the steps.
  const bool pack = dtype != DType::kF32 && flux_packs_matrices(config, available);
  if (dtype != DType::kF32) {
    // Two bytes per element: 12 billion elements are reported as 24.0 GB.
    core::say(fmt::format("16-bit matrices of {:.1f} GB {} ({:.1f} GB of memory available)",
                          2e-9 * double(flux_matrix_elements(config)),
                          pack ? "packed in memory" : "read from the weight file", 1e-9 * double(available)));
  }
  QIRO_TRY(m, flux_new(config, vs, pack));
  return m;
}

// The text encoders' files from the hub (the T5 configuration at its
// revision).
FluxTextFileSource flux_text_files(const HubFileSource& source) {
  // The returned function keeps a reference to source, so source must outlive it. run_flux passes
  // one that belongs to its context and uses the function within a single call.
  return [&source](FluxTextFile f) -> Result<std::filesystem::path> {
    auto local = [](Result<std::string> p) -> Result<std::filesystem::path> {
      if (!p) return std::unexpected(p.error());
      return std::filesystem::path(*p);
    };
    const std::string t5(kFluxT5Repository), clip(kFluxClipRepository);
    switch (f) {
      case FluxTextFile::kT5Weights:
        core::say(fmt::format("Getting T5 from {} url {}/{}/resolve/main/model.safetensors", t5, hub::kDefaultEndpoint,
                              t5));
        return local(hub_model_file(source, t5, std::string(kFluxT5File)));
      case FluxTextFile::kT5Config:
        return local(hub_model_file_at(source, std::string(kFluxT5ConfigRepository), std::string(kFluxT5ConfigFile),
                                       std::string(kFluxT5ConfigRevision)));
      case FluxTextFile::kT5Tokenizer:
        return local(hub_model_file(source, std::string(kFluxT5TokenizerRepository), std::string(kFluxT5TokenizerFile)));
      case FluxTextFile::kClipWeights:
        return local(hub_model_file(source, clip, std::string(kFluxClipFile)));
      case FluxTextFile::kClipTokenizer:
        return local(hub_model_file(source, clip, std::string(kFluxClipTokenizerFile)));
    }
    // Reached only by a value outside the listed cases. It turns that into an error instead of
    // running off the end of the function.
    return tensor::make_error("unknown text encoder file");
  };
}

// Cheap checks come first, so a bad record fails before the run is started and before any model is
// fetched. From then on, the first failing step ends the function with its error.
RunResult<> run_flux(const FluxRunContext& context, const RenderModelV3& record) {
  core::say("in flux run");
  const Settings s = settings_of(record);
  core::say("scheduler " + optional_text(record.scheduler));
  // The name is needed for the last step, but it is checked now so that a whole render is not lost
  // for want of it.
  if (!record.filename) return std::unexpected(RunError("The render has no output file name"));
  const std::string filename = *record.filename;
  const FluxModelKind kind = flux_model_kind(record.pipeline.value_or(""));
  const std::string kind_name = flux_model_kind_name(kind);
  QIRO_TRY_VOID(check_settings(s));
  // The flag tells the helper which of the two is the negative prompt. A missing prompt is treated
  // as empty text.
  const std::string pos = flux_prepare_prompt(record.pos.value_or(""), false);
  const std::string neg = flux_prepare_prompt(record.neg.value_or(""), true);

  const std::string base = flux_base_repository(kind);
  const FluxModelChoice choice = flux_model_choice(record.reponame, record.repofiles);
  core::say("model_repo " + optional_text(record.reponame));
  core::say("model_repo " + choice.repository);
  core::say("model_repo_files " + optional_files(record.repofiles));
  core::say("model_repo_files " + files_text(choice.files));
  core::say(fmt::format("model: {}, repo: {}, files {}", flux_model_kind_variant(kind), choice.repository,
                        files_text(choice.files)));
  core::say("device cpu and dtype F64 with model dtype F32");

  // The metadata holds the values really used, defaults included, so that the render can be
  // repeated from it.
  RenderModelV3 metadata = core::run_metadata_record(record, {.steps = s.steps,
                                                              .guidance = s.guidance,
                                                              .step_blend_factor = s.step_blend_factor,
                                                              .step_blend_count = static_cast<int64_t>(s.step_blend_count),
                                                              .pos = pos,
                                                              .neg = neg});
  metadata.seed = s.seed;
  metadata.width = s.width;
  metadata.height = s.height;
  metadata.eta = s.eta;
  metadata.mean = s.mean;
  metadata.stdev = s.stdev;
  metadata.time_shift = s.time_shift;
  metadata.implicit_steps = s.implicit_steps;
  metadata.noise_divergence = s.noise_divergence;
  // Replaces the clamped count given above with the one in the record, so a negative value stays
  // visible in the metadata.
  metadata.step_blend_count = record.step_blend_count.value_or(0);
  metadata.reponame = choice.repository;
  metadata.repofiles = choice.files;
  metadata.pipeline = kind_name;
  metadata.scheduler = s.scheduler;
  metadata.step_noise = s.step_noise;
  metadata.start_noise = s.start_noise;
  metadata.bitdepth.reset();

  // A cancel found by these writes is acted on at the first step.
  QIRO_TRY(run, core::start_native_run(context, record.id));
  // One generator serves the start noise, the encoding of the source image and the noise of the
  // steps, in that order. Adding, dropping or moving a draw changes the image for a given seed.
  noise::RenderGenerator rng(s.seed);

  // Loaded early because a source image needs it before the steps. It stays in memory until the
  // final decode.
  QIRO_TRY(ae, flux::flux_autoencoder_load(context.source, base, kModelType, tensor::cpu_device(),
                                           context.shapes.autoencoder));
  QIRO_TRY(prompts, flux_encode_prompts(flux_text_files(context.source), pos, neg, context.shapes.clip));
  const std::string autoencoder_file = named_file(context.source, base, kFluxAutoencoderFile);
  {
    const std::string t5 = named_file(context.source, kFluxT5Repository, kFluxT5File);
    const std::string clip = named_file(context.source, kFluxClipRepository, kFluxClipFile);
    // Pairs of pointers let one loop check all four tensors without copying them. Each is matched
    // with its weight file, so an error can name the file the bad numbers came from.
    for (auto [t, file] : {std::pair{&prompts.t5_pos, &t5}, std::pair{&prompts.t5_neg, &t5},
                           std::pair{&prompts.clip_pos, &clip}, std::pair{&prompts.clip_neg, &clip}}) {
      QIRO_TRY_VOID(core::check_finite(*t, "in the text conditioning", *file));
    }
  }
  QIRO_TRY_VOID(run.set_status(RenderStatus::kRendering));

  // Two latent cells for every started block of 16 pixels, so both sides are even. The defaults
  // 768 and 1360 give 96 and 170, and 1000 gives 126.
  const int64_t h = static_cast<int64_t>((s.height + 15) / 16 * 2);
  const int64_t w = static_cast<int64_t>((s.width + 15) / 16 * 2);
  // Noise is drawn for img2img as well, and before the source is encoded, since both use the same
  // generator.
  QIRO_TRY(noise, start_noise(s, rng, h, w));
  core::say("random noise initial latent img " + noise.debug_string());

  std::optional<Tensor> encoded;
  if (record.img2img) {
    core::say("load img2img path " + *record.img2img);
    QIRO_TRY(image, core::load_image_tensor(*record.img2img, kModelType));
    // Axes 2 and 3 are height and width. The message names the width first.
    if (image.dim(2) < kMinSourceSide || image.dim(3) < kMinSourceSide) {
      return std::unexpected(RunError(fmt::format("The source image of {}x{} pixels is smaller than {} a side",
                                                  image.dim(3), image.dim(2), kMinSourceSide)));
    }
    core::say("pixels loaded for img2img " + image.debug_string());
    QIRO_TRY(latent, flux::flux_autoencoder_encode(ae, image, rng));
    QIRO_TRY_VOID(core::check_finite(latent, "in the source image's latents", autoencoder_file));
    QIRO_TRY(wide, tensor::to_dtype(latent, kWorkType));
    core::say("init latent img2img " + wide.debug_string());
    encoded = wide;
  }

  const std::vector<double> all_timesteps = timesteps_of(s, kind);
  core::say("Timesteps " + fmt::format("{}", fmt::join(all_timesteps, ", ")));
  uint64_t t_start = 0;
  // Strength is the share of the schedule that is run. With 50 steps and 0.75, 37 steps remain and
  // the start is entry 13. Strength 1 starts at 0, and strength 0 leaves only the last timestep,
  // so no step is taken. The checked range keeps the subtraction from going below zero.
  if (encoded) t_start = s.steps - static_cast<uint64_t>(std::trunc(s.strength * static_cast<double>(s.steps)));
  // Needs a schedule of steps + 1 entries. Then at least one timestep is left even at strength 0,
  // and front() below has something to read.
  const std::vector<double> timesteps(all_timesteps.begin() + static_cast<std::ptrdiff_t>(t_start),
                                      all_timesteps.end());
  const double noise_amount = timesteps.front();
  // The two amounts add up to 1. Starting at timestep 0.75, the latent is a quarter image and
  // three quarters noise, the level the model expects at that time.
  const double image_amount = 1.0 - noise_amount;
  core::say(fmt::format("t_start {} \nTimesteps {}", t_start, fmt::join(timesteps, ", ")));
  core::say(fmt::format("image_amount {} noise_amount{}", image_amount, noise_amount));
  Tensor start = noise;
  if (encoded) {
    QIRO_TRY(mixed, mix_source_and_noise(*encoded, noise, image_amount, noise_amount));
    start = mixed;
  }
  core::say("img " + start.debug_string());

  // Both states are built from the same start latent and differ only in the text. The image tokens
  // and their ids are later taken from cond alone.
  QIRO_TRY(cond, build_sampling_state(prompts.t5_pos, prompts.clip_pos, start));
  QIRO_TRY(uncond, build_sampling_state(prompts.t5_neg, prompts.clip_neg, start));
  core::say("State " + flux_state_text(cond));
  core::say("state_uncond " + flux_state_text(uncond));
  Tensor txt = cond.txt, txt_ids = cond.txt_ids, vec = cond.vec;
  // Row 0 holds the positive prompt and row 1 the negative one, an order the sampler relies on. At
  // a guidance of exactly 1 a single row is enough. NaN does not equal 1 and takes the two-row
  // path, just as in the sampler.
  if (!(s.guidance == 1.0)) {
    QIRO_TRY(t, tensor::cat({cond.txt, uncond.txt}, 0));
    QIRO_TRY(ti, tensor::cat({cond.txt_ids, uncond.txt_ids}, 0));
    QIRO_TRY(v, tensor::cat({cond.vec, uncond.vec}, 0));
    txt = t;
    txt_ids = ti;
    vec = v;
  }

  std::vector<std::string> paths;
  for (const std::string& f : choice.files) {
    QIRO_TRY(path, hub_model_file(context.source, choice.repository, f));
    paths.push_back(std::move(path));
  }
  core::say("model files " + files_text(paths));
  {
    // The text encoders are gone; their files' pages would push out the
    // transformer's, which it reads in place at every step.
    std::vector<std::filesystem::path> encoders;
    for (auto [repo, file] : {std::pair{kFluxT5Repository, kFluxT5File}, std::pair{kFluxClipRepository, kFluxClipFile}}) {
      const std::string path = named_file(context.source, repo, file);
      // A file without a known path has no cached pages to release and is left out.
      if (!path.empty()) encoders.emplace_back(path);
    }
    const std::vector<std::filesystem::path> model_paths(paths.begin(), paths.end());
    // The size of the transformer's files is compared with the free memory, so the cache is given
    // up only when space is short.
    if (release_file_cache_if_short(encoders, files_bytes(model_paths), available_memory_bytes())) {
      core::say("released the text encoders' file cache to make room for the transformer");
    }
  }
  // The transformer goes once the steps are done, before the autoencoder
  // decodes at full size.
  std::optional<FluxTransformer> model;
  {
    // load_transformer returns a value, which is moved into the optional so that it can be
    // destroyed early by reset.
    QIRO_TRY(m, load_transformer(context.shapes.transformer, kind, paths));
    model = std::move(m);
  }

  FluxSampleOptions options{.guidance = s.guidance,
                            .eta = s.eta,
                            .step_blend_factor = s.step_blend_factor,
                            .step_blend_count = s.step_blend_count,
                            .implicit_steps = s.implicit_steps,
                            .step_noise = s.step_noise,
                            .noise_divergence = s.noise_divergence,
                            .output_path = filename,
                            .height = s.height,
                            .width = s.width,
                            .model_file = model_files_text(paths)};
  // Takes the shortened schedule and the same generator, and hands the metadata on for the
  // previews.
  QIRO_TRY(final_latent, flux_sample(*model, cond.img, cond.img_ids, txt, txt_ids, vec, timesteps, options, run, rng,
                                     metadata));
  model.reset();
  // The steps' freed blocks fit none of the decoder's maps.
  tensor::release_kept_storage();
  core::say("img before unpack " + final_latent.debug_string());
  // Uses the requested size, the same numbers from which h and w were derived.
  QIRO_TRY(unpacked, unpack_latents(final_latent, s.height, s.width));
  core::say("latent img\n" + unpacked.debug_string());
  // The autoencoder was loaded in f32, so the f64 latent is narrowed to match.
  QIRO_TRY(narrow, tensor::to_dtype(unpacked, kModelType));
  QIRO_TRY(decoded, flux::flux_autoencoder_decode(ae, narrow));
  // Has to come before the conversion to bytes, after which a NaN could no longer be told from an
  // ordinary pixel.
  QIRO_TRY_VOID(core::check_finite(decoded, "in the decoded image", autoencoder_file));
  core::say("img\n" + decoded.debug_string());
  core::say("final image\n" + filename);
  QIRO_TRY(image, signed_unit_image_bytes(decoded));
  // Set just before saving, when the image has been decoded and converted.
  metadata.status = "RENDERED";
  QIRO_TRY_VOID(save_render_image(image, filename, metadata));
  return {};
}

}  // namespace

// Takes its own copy of the record and turns the outcome of run_flux into an empty success or an
// error text.
std::expected<void, std::string> flux_generate(const FluxRunContext& context, core::RenderModelV3 record) {
  return core::run_outcome_text(run_flux(context, record));
}

}  // namespace qiro::models
