/*
 * Carries one render from its arguments to a saved image. The arguments are resolved to concrete
 * values and checked, the prompts are encoded, then starting noise, a sigma schedule and an
 * optional source latent are combined into the sampler's inputs, and the sampled latent is decoded
 * and stored with its record. One random generator, seeded once, is handed from stage to stage, so
 * the order of the stages is part of what a seed means. Large models live in narrow scopes, so
 * that one is released before the next is loaded. Errors from the stages end the render early
 * through the try macros.
 */
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/image/image_tensor.h"
#include "qiro/core/models/common/flow_sampling.h"
#include "qiro/core/models/common/native_run.h"
#include "qiro/core/models/stable_diffusion_3/generate.h"
#include "qiro/core/models/stable_diffusion_3/sampling.h"
#include "qiro/core/render_run/render_status.h"
#include "qiro/noise/noise.h"
#include "qiro/noise/render_generator.h"
#include "qiro/tensor/ops.h"

namespace qiro::models::sd3 {

// A file list that is given is taken as it stands, even when empty; `check_bounds` turns the empty
// one away. The table lookup applies just when no list was given, and it uses the repository after
// its default has been filled in.
Sd3ModelChoice sd3_model_choice(const Sd3RenderArgs& args) {
  Sd3ModelChoice c;
  c.repository = args.reponame.value_or(std::string(kSd3DefaultRepository));
  c.files = args.repofiles ? *args.repofiles : std::vector<std::string>{sd3_checkpoint_file(c.repository)};
  return c;
}

namespace {

using Clock = std::chrono::steady_clock;
using core::RenderModelV3;
using core::RenderStatus;
using core::RunError;
using core::RunResult;
using tensor::DType;
using tensor::Result;

// Passed to `student_t_latent` for the starting latent; the render arguments read here offer no
// way to change it.
constexpr double kStudentStartDof = 8.0;
// A render without a seed is repeatable: it draws the same numbers each time, and the record
// stores this value as its seed.
constexpr uint64_t kDefaultSeed = 1;

// The defaults of a render, applied once.
struct Resolved {
  uint64_t steps, seed, implicit_steps;
  double time_shift, mean, stdev, step_blend_factor;
  int64_t step_blend_count, noise_divergence;
  std::string scheduler, reponame;
  std::vector<std::string> repofiles;
  // The img2img2 settings have no place in this struct; `sd3_metadata_record` copies them from the
  // arguments as they were given.
  core::Img2ImgModeV1 img2img_mode;
  core::NoiseTypeV1 step_noise, start_noise;
  Sd3ModelKind kind;
};

// Depends on nothing but its argument. `sd3_generate` and `sd3_metadata_record` each call it, and
// that is why the stored record agrees with what was rendered. A default applied elsewhere would
// break that agreement.
Resolved resolve(const Sd3RenderArgs& a) {
  Resolved r{};
  r.steps = a.steps.value_or(28);
  r.time_shift = a.time_shift.value_or(3.0);
  r.seed = a.seed.value_or(kDefaultSeed);
  r.mean = a.mean.value_or(0.0);
  r.stdev = a.stdev.value_or(1.0);
  r.step_blend_factor = a.step_blend_factor.value_or(0.0);
  r.step_blend_count = a.step_blend_count.value_or(0);
  r.implicit_steps = a.implicit_steps.value_or(1);
  r.noise_divergence = a.noise_divergence.value_or(0);
  r.scheduler = a.scheduler.value_or("linear");
  Sd3ModelChoice model = sd3_model_choice(a);
  r.reponame = std::move(model.repository);
  r.repofiles = std::move(model.files);
  r.img2img_mode = a.img2img_mode.value_or(core::Img2ImgModeV1::kClassic);
  r.step_noise = a.step_noise.value_or(core::NoiseTypeV1::kGaussian);
  r.start_noise = a.start_noise.value_or(core::NoiseTypeV1::kGaussian);
  r.kind = sd3_model_kind(a.pipeline);
  return r;
}

// A record from elsewhere must not ask for a huge allocation, a schedule
// that cannot be built or a strength the modes cannot use.
RunResult<> check_bounds(const Sd3RenderArgs& a, const Resolved& r) {
  // These are the sides as requested, checked before `sd3_latent_size` rounds them up and before a
  // latent is allocated from them.
  for (auto [name, side] : {std::pair{"width", a.width}, std::pair{"height", a.height}}) {
    if (auto e = render_side_error(name, side)) return std::unexpected(RunError(*e));
  }
  if (auto e = render_steps_error(r.steps)) return std::unexpected(RunError(*e));
  // Written as a negated range so that NaN, which fails both comparisons, is rejected too. The
  // check applies even when there is no source image.
  if (!(a.img2imgstrength >= 0.0 && a.img2imgstrength <= 1.0)) {
    return std::unexpected(
        RunError(fmt::format("img2img-strength should be between 0 and 1, got {}", a.img2imgstrength)));
  }
  // `sd3_generate` takes the front of this list without looking again.
  if (r.repofiles.empty()) return std::unexpected(RunError("The render names no model file (repofiles is empty)"));
  return {};
}

Result<std::string> hub_file(const HubFileSource& source, std::string_view repo, std::string_view file) {
  return hub_model_file(source, std::string(repo), std::string(file));
}

// Fetches all seven files before any encoder is built, so a failed download costs no model
// loading. The first failure ends the function, and the messages report files that were located,
// not weights read into memory.
Result<TripleTextFiles> text_files(const HubFileSource& source) {
  TripleTextFiles f;
  QIRO_TRY(g, hub_file(source, kSd3TextEncoderRepository, kSd3ClipGFile));
  core::say("loaded clip g");
  QIRO_TRY(l, hub_file(source, kSd3TextEncoderRepository, kSd3ClipLFile));
  core::say("loaded clip l");
  QIRO_TRY(t5, hub_file(source, kSd3TextEncoderRepository, kSd3T5File));
  core::say("loaded t5xxl");
  QIRO_TRY(l_tok, hub_file(source, kClipLTokenizerRepository, "tokenizer.json"));
  QIRO_TRY(g_tok, hub_file(source, kClipGTokenizerRepository, "tokenizer.json"));
  QIRO_TRY(t5_tok, hub_file(source, kT5TokenizerRepository, kT5TokenizerFile));
  // Unlike the other files, the T5 config is requested at a fixed revision, so later changes in
  // that repository do not alter the model's layout.
  QIRO_TRY(t5_config, hub_model_file_at(source, std::string(kT5ConfigRepository), "config.json",
                                        std::string(kT5ConfigRevision)));
  f.clip_g = g;
  f.clip_l = l;
  f.t5 = {t5};
  f.clip_l_tokenizer = l_tok;
  f.clip_g_tokenizer = g_tok;
  f.t5_tokenizer = t5_tok;
  f.t5_config = t5_config;
  return f;
}

// Both prompts with one chunk count, stacked: (context, y), positive first.
Result<std::pair<Tensor, Tensor>> conditioning(const HubFileSource& source, const TripleTextConfigs& configs,
                                               const std::string& pos, const std::string& neg) {
  QIRO_TRY(files, text_files(source));
  core::say("new triple clip");
  // The encoders are locals and are freed when this function returns, which is before the
  // transformer is loaded.
  QIRO_TRY(encoders, triple_text_encoder_from_files(files, configs));
  core::say("triple clip encoder created on device cpu");
  // One count serves both prompts. Separate counts could give them different numbers of token
  // chunks, and the joins on axis 0 below need equal lengths on the other axes.
  const uint64_t count = sd3_token_count(pos, neg);
  QIRO_TRY(cond, triple_text_embedding(encoders, pos, count));
  core::say(fmt::format("\n##### Triple Encoder Done. \ncontext: {} \ny: {}", cond.first.debug_string(),
                        cond.second.debug_string()));
  QIRO_TRY(uncond, triple_text_embedding(encoders, neg, count));
  core::say(fmt::format("context for uncond encoded {} y: {}", uncond.first.debug_string(),
                        uncond.second.debug_string()));
  core::say("dropped the triple clips");
  // Makes a batch of two: row 0 is the positive prompt and row 1 the negative. `y` is joined in
  // the same order, so a row describes the same prompt in both tensors.
  QIRO_TRY(context, tensor::cat({cond.first, uncond.first}, 0));
  core::say("done concat the contexts");
  QIRO_TRY(y, tensor::cat({cond.second, uncond.second}, 0));
  core::say("done concat the conditioning");
  return std::pair{std::move(context), std::move(y)};
}

// The two branches use randomness differently: Student-t noise starts from the seed itself and
// leaves `rng` untouched, while Gaussian noise advances `rng`. Later draws from `rng` therefore
// differ between the two, even for the same seed.
Result<Tensor> starting_noise(const Resolved& r, const Sd3LatentSize& size, int64_t channels,
                              noise::RenderGenerator& rng) {
  if (r.start_noise != core::NoiseTypeV1::kGaussian) {
    // This call takes width before height and deviation before mean, the reverse of `randn` below.
    // Mixing up the orders would still compile.
    QIRO_TRY(batched, student_t_latent(static_cast<uint64_t>(size.latent_width),
                                       static_cast<uint64_t>(size.latent_height), static_cast<uint64_t>(channels),
                                       kStudentStartDof, r.seed, r.stdev, r.mean));
    core::say("StudenT Noise Latent Tensor " + batched.debug_string());
    return batched;
  }
  // The shape is batch, channels, height, width. The values are 64-bit, the same type
  // `source_latent` returns, which lets the two be mixed later.
  QIRO_TRY(gaussian, rng.randn({1, channels, size.latent_height, size.latent_width}, r.mean, r.stdev, DType::kF64,
                               tensor::cpu_device()));
  core::say("Gaussian Noise Latent Tensor");
  return gaussian;
}

// The source image's latent in model units, 64-bit.
RunResult<Tensor> source_latent(const Sd3RunContext& context, const std::filesystem::path& checkpoint,
                                const std::string& path, noise::RenderGenerator& rng) {
  QIRO_TRY(image, core::load_image_tensor(path, DType::kF16));
  core::say("pixels loaded for img2img " + image.debug_string());
  // Axis 2 is the height and axis 3 the width. One latent cell stands for 8 pixels, so a smaller
  // side would not fill a single cell.
  if (image.dim(2) < 8 || image.dim(3) < 8) {
    return std::unexpected(RunError(fmt::format("The source image of {}x{} pixels is under 8 pixels a side",
                                                image.dim(3), image.dim(2))));
  }
  // The autoencoder comes from the same file as the transformer and is local, so its memory is
  // returned before sampling starts.
  QIRO_TRY(vae, sd3_load_autoencoder(context.sizes.vae, checkpoint));
  QIRO_TRY(wide_image, tensor::to_dtype(image, DType::kF32));
  // The render's own generator goes in here, after the starting noise was drawn. Moving this call
  // ahead of the noise could change the image a seed gives.
  QIRO_TRY(encoded, flux::flux_autoencoder_encode(vae, wide_image, rng));
  QIRO_TRY(latent, tensor::to_dtype(encoded, DType::kF64));
  core::say("encoded img2img " + latent.debug_string());
  return latent;
}

// Measures the spread against a tensor filled with the mean: for the values 1 and 3 the mean is 2,
// the differences are -1 and 1, and their root mean square is 1. The numbers go to the console
// alone, yet a failure in computing them still ends the render.
RunResult<> say_latent_spread(const Tensor& latent) {
  QIRO_TRY(m, tensor::mean_all(latent));
  QIRO_TRY(mean, m.item());
  core::say(fmt::format("mean {}", mean));
  QIRO_TRY(spread, rms_difference(latent, tensor::full(latent.shape(), mean, latent.dtype())));
  core::say(fmt::format("stdev {}", spread.debug_string()));
  return {};
}

Result<mmdit::MmditModel> build_transformer(const mmdit::MmditConfig& config, bool flash,
                                            const std::filesystem::path& checkpoint) {
  const std::array<std::filesystem::path, 1> paths{checkpoint};
  // The weights are kept at 16 bits, half of what the autoencoder takes per value. The prefix
  // selects the transformer's tensors from a file that holds the autoencoder's as well.
  QIRO_TRY(vs, WeightBuilder::from_safetensors(paths, DType::kF16));
  return mmdit::mmdit_new(config, flash, vs.pp(kSd3TransformerPrefix));
}

// The callable keeps a reference to the model, not a copy, so the model must stay alive for as
// long as the callable may be invoked. `y` comes before the context in the argument order.
Sd3Denoiser denoiser(const mmdit::MmditModel& model) {
  return [&model](const Tensor& x, const Tensor& t, const Tensor& y, const Tensor& c) {
    return mmdit::mmdit_forward(model, x, t, y, c);
  };
}

}  // namespace

// Settings that have a default in `resolve` are passed on still optional, so that there is a
// single place for those defaults. The rest are filled in here, such as 1024 for a missing side
// and 4.0 for missing guidance. A missing file name becomes empty, which `sd3_generate` refuses.
Sd3RenderArgs sd3_render_args(const RenderModelV3& r, bool use_flash_attention) {
  Sd3RenderArgs a;
  a.steps = r.steps;
  a.time_shift = r.time_shift;
  a.seed = r.seed;
  a.img2img2strength = r.img2img2strength;
  a.mean = r.mean;
  a.stdev = r.stdev;
  a.step_blend_factor = r.step_blend_factor;
  a.step_blend_count = r.step_blend_count;
  a.implicit_steps = r.implicit_steps;
  a.noise_divergence = r.noise_divergence;
  a.pos = r.pos.value_or("");
  a.neg = r.neg.value_or("");
  a.filename = r.filename.value_or("");
  a.img2img = r.img2img;
  a.img2img2 = r.img2img2;
  a.scheduler = r.scheduler;
  a.pipeline = r.pipeline;
  a.reponame = r.reponame;
  a.repofiles = r.repofiles;
  a.height = r.height.value_or(1024);
  a.width = r.width.value_or(1024);
  a.guidance = r.guidance.value_or(4.0);
  a.img2imgstrength = r.img2imgstrength;
  a.eta = r.eta.value_or(0.0);
  a.use_flash_attention = use_flash_attention;
  a.img2img_mode = r.img2img_mode;
  a.img2img2_mode = r.img2img2_mode;
  a.step_noise = r.step_noise;
  a.start_noise = r.start_noise;
  return a;
}

// Stores the values in effect, not those asked for, so that a rerun from the record does not
// depend on the defaults. The pipeline stays as given and may be absent.
RenderModelV3 sd3_metadata_record(const Sd3RenderArgs& args) {
  const Resolved r = resolve(args);
  const Sd3LatentSize size = sd3_latent_size(args.height, args.width);
  RenderModelV3 m;
  m.seed = r.seed;
  m.steps = r.steps;
  m.time_shift = r.time_shift;
  m.mean = r.mean;
  m.stdev = r.stdev;
  m.step_blend_factor = r.step_blend_factor;
  m.step_blend_count = r.step_blend_count;
  m.implicit_steps = r.implicit_steps;
  m.noise_divergence = r.noise_divergence;
  // The rounded sides are stored: a request for 1020 is recorded as 1024.
  m.width = size.width;
  m.height = size.height;
  m.guidance = args.guidance;
  m.eta = args.eta;
  m.img2imgstrength = args.img2imgstrength;
  m.img2img2strength = args.img2img2strength;
  m.pos = args.pos;
  m.neg = args.neg;
  m.img2img = args.img2img;
  m.img2img2 = args.img2img2;
  m.reponame = r.reponame;
  m.repofiles = r.repofiles;
  m.pipeline = args.pipeline;
  m.scheduler = r.scheduler;
  m.img2img_mode = r.img2img_mode;
  m.img2img2_mode = args.img2img2_mode;
  m.start_noise = r.start_noise;
  m.step_noise = r.step_noise;
  core::set_status(m, RenderStatus::kRendering);
  return m;
}

// Holds the order of the whole render. Argument checks come before any download, the text encoders
// are finished before the transformer is built, and the source latent is encoded before the
// sampler's inputs are put together.
RunResult<> sd3_generate(const Sd3RenderArgs& args, const Sd3RunContext& context) {
  core::say("in SD35L run");
  const Resolved r = resolve(args);
  core::say(fmt::format("Model repo files from input {}",
                        args.repofiles ? fmt::format("{}", fmt::join(*args.repofiles, ", ")) : "None"));
  QIRO_TRY_VOID(check_bounds(args, r));
  if (args.filename.empty()) return std::unexpected(RunError("The render has no output file name"));
  core::say(fmt::format("{} {} {} {}", args.pipeline.value_or("None"), r.reponame, fmt::join(r.repofiles, ","),
                        sd3_model_kind_name(r.kind)));
  // The layout comes from the run context and not from `sd3_mmdit_config`, so the caller decides
  // the model sizes; the kind merely picks between the two offered.
  const mmdit::MmditConfig config = r.kind == Sd3ModelKind::kV35Medium ? context.sizes.medium : context.sizes.large;
  // Shared by the starting noise, the source encoding, the unsampling pass and the sampler. An
  // added, removed or reordered draw changes the results of existing seeds.
  noise::RenderGenerator rng(r.seed);
  RenderModelV3 metadata = sd3_metadata_record(args);

  QIRO_TRY(run, core::start_native_run(context, context.render_id));

  core::say(fmt::format("SD35 {}", sd3_model_kind_name(r.kind)));
  QIRO_TRY(cond, conditioning(context.source, context.sizes.text, args.pos, args.neg));
  // Just the first named file is fetched; it has to hold both the transformer and the autoencoder,
  // since both are loaded from this path.
  QIRO_TRY(checkpoint_path, hub_file(context.source, r.reponame, r.repofiles.front()));
  const std::filesystem::path checkpoint = checkpoint_path;
  const Tensor context_tokens = cond.first, y = cond.second;
  {
    // The conditioning joins the three encoders: all three are named.
    std::vector<std::string> found;
    for (std::string_view file : {kSd3ClipGFile, kSd3ClipLFile, kSd3T5File}) {
      // This lookup exists to name the files in an error message, so a failed one is skipped and
      // does not stop the render.
      auto path = hub_file(context.source, kSd3TextEncoderRepository, file);
      if (path) found.push_back(std::move(*path));
    }
    const std::string encoders = model_files_text(found);
    // Checked ahead of sampling so that a bad value is reported against the encoder files. Found
    // later, it would be blamed on the checkpoint.
    QIRO_TRY_VOID(core::check_finite(context_tokens, "in the text conditioning", encoders));
    QIRO_TRY_VOID(core::check_finite(y, "in the text conditioning", encoders));
  }

  // Text encoding is already done at this point, but the time includes source encoding and loading
  // the transformer, so the reported rate is lower than that of the sampling steps alone.
  const auto started = Clock::now();
  QIRO_TRY_VOID(run.set_status(RenderStatus::kRendering));

  const Sd3LatentSize size = sd3_latent_size(args.height, args.width);
  // Noise is made even when a source image is given: classic mode mixes it in, and unsampling
  // replaces it with its own result.
  QIRO_TRY(noise, starting_noise(r, size, static_cast<int64_t>(config.in_channels), rng));
  core::say("starting Noise: " + noise.debug_string());
  {
    QIRO_TRY(lo, tensor::min_all(noise));
    QIRO_TRY(hi, tensor::max_all(noise));
    core::say(fmt::format("min {}, max {}", *lo.item(), *hi.item()));
  }
  core::say(fmt::format("scheduler {}, num steps {}, time shift {}", r.scheduler, r.steps, r.time_shift));
  // Axis 1 holds the channel count, which `sd3_schedule` reads just for the EXPONENTIAL schedule.
  const std::vector<double> schedule =
      sd3_schedule(r.scheduler, r.steps, r.time_shift, static_cast<uint64_t>(noise.dim(1)));
  core::say(fmt::format("sigmas [{}]", fmt::join(schedule, ", ")));
  const bool classic = r.img2img_mode == core::Img2ImgModeV1::kClassic;
  // Only classic mode with a source shortens the schedule. With 28 steps at strength 0.75 the
  // start is 7, and 22 of the linear schedule's 29 sigmas remain.
  const uint64_t t_start = args.img2img && classic ? sd3_classic_start(r.steps, args.img2imgstrength) : 0;
  const std::vector<double> sigmas(schedule.begin() + static_cast<ptrdiff_t>(t_start), schedule.end());
  core::say(fmt::format("t_start {} sigmas [{}]", t_start, fmt::join(sigmas, ", ")));

  std::optional<Tensor> source;
  if (args.img2img) {
    QIRO_TRY(latent, source_latent(context, checkpoint, *args.img2img, rng));
    QIRO_TRY_VOID(core::check_finite(latent, "in the source image's latents", checkpoint.string()));
    QIRO_TRY_VOID(say_latent_spread(latent));
    source = latent;
  }

  // The denoiser is still missing from these inputs and is set once a transformer exists. The
  // latent is plain noise for now; the branches below replace it for classic and unsampling modes,
  // while other modes keep it and rely on the guide latent.
  Sd3SampleInputs in{.y = y,
                     .context = context_tokens,
                     .guidance = args.guidance,
                     .eta = args.eta,
                     .latent = noise,
                     .t_start = t_start,
                     .sigmas = sigmas,
                     .step_blend_factor = r.step_blend_factor,
                     .step_blend_count = r.step_blend_count,
                     .implicit_steps = r.implicit_steps,
                     .step_noise = r.step_noise,
                     .noise_divergence = r.noise_divergence,
                     .guide_latent = source,
                     .img2imgstrength = args.img2imgstrength,
                     .img2img_mode = r.img2img_mode,
                     .filename = args.filename,
                     .height = size.height,
                     .width = size.width,
                     .record = metadata,
                     .model_file = checkpoint.string()};

  core::say(fmt::format("img2img mode {}", json::EnumInfo<core::Img2ImgModeV1>::kSpellings[static_cast<size_t>(r.img2img_mode)]));
  bool cancelled = false;
  if (source && r.img2img_mode == core::Img2ImgModeV1::kClassic) {
    // The noise share must equal the first sigma used, so that the mixture matches the level at
    // which the sampler begins. On the linear schedule with 4 steps, a shift of 3 and strength
    // 0.5, the start is index 2 and sigma 0.75: a quarter source, three quarters noise.
    const double s = sigmas.front();
    core::say(fmt::format("random noise initial latent img blending image_amount {} noise_amount {}", 1.0 - s, s));
    QIRO_TRY(start, mix_source_and_noise(*source, noise, 1.0 - s, s));
    in.latent = start;
  } else if (source && r.img2img_mode == core::Img2ImgModeV1::kUnsampling) {
    // This transformer belongs to the branch and is freed at its end. The sampling pass below
    // builds its own, so the two are not in memory together.
    QIRO_TRY(model, build_transformer(config, args.use_flash_attention, checkpoint));
    // Works on a copy, because the second pass still needs the guide latent and mode that are
    // cleared here. The schedule is handed over in its usual falling order; the flag tells
    // `sd3_sample` which way to go.
    Sd3SampleInputs back = in;
    back.model = denoiser(model);
    back.latent = *source;
    back.t_start = 0;
    back.sigmas = schedule;
    back.unsampling = true;
    back.guide_latent.reset();
    back.img2img_mode.reset();
    back.img2imgstrength = 0.5;
    QIRO_TRY(unsampled, sd3_sample(back, run, rng));
    core::say("finished unsampling");
    QIRO_TRY_VOID(say_latent_spread(unsampled.latent));
    // The recovered latent takes the place of the random noise as the starting point of the normal
    // pass.
    in.latent = unsampled.latent;
    // A cancel during the unsampling pass ends sampling too.
    cancelled = unsampled.cancelled;
  }

  // Covers the cancelled case: without a sampling pass, the latent reached by unsampling is the
  // one that is decoded and saved.
  Tensor final_latent = in.latent;
  if (!cancelled) {
    QIRO_TRY(model, build_transformer(config, args.use_flash_attention, checkpoint));
    core::say("model ready starting sampler");
    // `in` outlives `model`, so this callable must not be used after the block ends.
    in.model = denoiser(model);
    QIRO_TRY(sampled, sd3_sample(in, run, rng));
    final_latent = sampled.latent;
  }
  const double seconds = seconds_since(started);
  core::say(fmt::format("Sampling done. {} steps. {}s. Average rate: {} iter/s", r.steps, seconds,
                        static_cast<double>(r.steps) / seconds));

  std::optional<Tensor> decoded;
  {
    QIRO_TRY(vae, sd3_load_autoencoder(context.sizes.vae, checkpoint));
    // The decoder takes the latent as 16-bit values, as the transformer did.
    QIRO_TRY(half, tensor::to_dtype(final_latent, DType::kF16));
    // Widening does not bring back the precision dropped by the rounding; it is needed because the
    // autoencoder's weights are 32-bit.
    QIRO_TRY(wide, tensor::to_dtype(half, DType::kF32));
    QIRO_TRY(image, flux::flux_autoencoder_decode(vae, wide));
    // Must run before `sd3_image_bytes`, whose clamp and byte conversion would turn infinite
    // values into ordinary pixels.
    QIRO_TRY_VOID(core::check_finite(image, "in the decoded image", checkpoint.string()));
    decoded = image;
  }
  QIRO_TRY(pixels, sd3_image_bytes(*decoded));
  // Set before saving, because the record is handed over together with the pixels.
  metadata.status = "RENDERED";
  QIRO_TRY_VOID(save_render_image(pixels, args.filename, metadata));
  return {};
}

}  // namespace qiro::models::sd3
