// The SD3 transformer beside the same network in PyTorch
// (tools/sd3/bench_torch.py, written from the same descriptions as
// tools/sd3/reference.py, float32, tuned as tools/model/torch_bench.py
// tunes PyTorch):
// - one SD3.5 Large joint layer (2432 wide, 38 heads, q/k norms) over a
//   1024×1024 render's tokens: 4,096 image tokens and 333 text tokens
//   (77 CLIP rows and 256 T5 rows). Ours holds the weights in f16 as the
//   pipeline loads them and computes in f32 with the fused attention;
//   PyTorch computes in f32, its best form on this CPU. Seconds (fastest
//   and median of the timed calls after a warm-up) and peak resident
//   memory, each side in a process of its own (child_run.h).
// - a whole SD3.5 Medium render at 1024×1024 in 4 steps from real-size
//   random weights, phase by phase, each in a process of its own so that
//   its peak resident memory (all anonymous: the weights are made in
//   memory) is its own: the three text encoders on both prompts, the 4
//   guided steps of the transformer, the autoencoder's decode. No peer:
//   these are the figures a user's render is made of.
// - the three text encoders on a render's two prompts (CLIP-L, OpenCLIP
//   bigG with its projection, T5-XXL), ours with the weights as the
//   pipeline loads them (CLIP f32, T5 f16), PyTorch's in f32, T5 at 4 and
//   at 8 of its 24 layers, full width, on both sides: the difference of
//   the two depths is the time of 4 T5 layers.
// - the two CLIP encoders alone on the same two prompts (the same code
//   serves SDXL and Flux).
// Weights are random: the speed of these kernels does not depend on values.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "child_run.h"
#include "qiro/base/try.h"
#include "qiro/core/models/mmdit/mmdit.h"
#include "qiro/core/models/stable_diffusion_3/sampling.h"
#include "qiro/core/models/stable_diffusion_3/sd3_models.h"
#include "qiro/core/models/stable_diffusion_3/text_encoders.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/parallel.h"
#include "qiro/test_models/sdxl.h"

namespace {

using namespace qiro;
using qiro::tensor::DType;
using Clock = std::chrono::steady_clock;

constexpr int64_t kHidden = 2432;
constexpr int64_t kHeads = 38;
constexpr int64_t kTextTokens = 333;

// One layer over TOKENS image tokens, REPEATS times after a warm-up, in a
// process of its own (this binary with --layer-child=TOKENS,THREADS,REPEATS).
int layer_child(int64_t tokens, int threads, int repeats) {
  tensor::set_num_threads(threads);
  const auto vs = models::random_weight_builder(DType::kF16, 5);
  auto layer = models::mmdit::plain_joint_block_new(kHidden, kHeads, true, vs.pp("joint_blocks.0"));
  if (!layer) {
    std::fprintf(stderr, "%s\n", layer.error().message.c_str());
    return 1;
  }
  const models::mmdit::JointBlock block = std::move(*layer);
  const tensor::Tensor x = tensor::full({1, tokens, kHidden}, 0.1, DType::kF32);
  const tensor::Tensor ctx = tensor::full({1, kTextTokens, kHidden}, -0.2, DType::kF32);
  const tensor::Tensor c = tensor::full({1, kHidden}, 0.05, DType::kF32);
  if (!models::mmdit::joint_block_forward(block, ctx, x, c)) return 1;
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = Clock::now();
    auto out = models::mmdit::joint_block_forward(block, ctx, x, c);
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!out) return 1;
  }
  bench::print_child_json(std::move(times), "f16 weights, f32 activations, fused attention");
  return 0;
}

// --- a whole render, by phase ----------------------------------------------------
enum Phase { kText = 0, kSample = 1, kDecode = 2 };
constexpr const char* kPhaseNames[] = {"text encoders", "4 steps", "decode"};

// Seconds of `fn`; the phases below time only their work, not the making
// of their random weights (a render maps them from its files).
tensor::Result<double> timed(const std::function<tensor::Result<void>()>& fn) {
  const auto t0 = Clock::now();
  auto r = fn();
  if (!r) return std::unexpected(r.error());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Tokenising is the same work whatever the vocabulary: the CLIP fixture's
// serves both CLIP encoders and the T5 one T5.
const std::string& tokenizer_fixtures() {
  static const std::string dir = std::string(QIRO_SOURCE_DIR) + "/platform/tokenizer/tests/data/fixtures/";
  return dir;
}

// The render's positive prompt.
constexpr const char* kPrompt = "a lighthouse on a cliff at dusk, waves breaking below, warm light in the windows";

// CLIP-L and bigG with its projection, from random f32 weights.
struct ClipPair {
  models::sd3::ClipTextEncoder l, g;
  models::Linear projection;
};
tensor::Result<ClipPair> clip_pair() {
  namespace sd3 = models::sd3;
  const std::string bpe = tokenizer_fixtures() + "clip_bpe.json";
  QIRO_TRY(l, sd3::clip_text_encoder_new(models::random_weight_builder(DType::kF32, 11, false),
                                         sd3::sd3_clip_l_config(), bpe));
  const auto g_vs = models::random_weight_builder(DType::kF32, 12);
  QIRO_TRY(g, sd3::clip_text_encoder_new(g_vs, sd3::sd3_clip_g_config(), bpe));
  QIRO_TRY(projection, models::load_linear(g_vs.pp("text_projection"), 1280, 1280, false));
  return ClipPair{std::move(l), std::move(g), std::move(projection)};
}

// The three text encoders (T5 with `t5_layers` of its 24 layers) and the
// seconds of `repeats` encodings of a render's two prompts, after one
// warm-up when `warm_up`.
tensor::Result<std::vector<double>> text_encoder_times(int64_t t5_layers, int repeats, bool warm_up) {
  namespace sd3 = models::sd3;
  QIRO_TRY(clips, clip_pair());
  models::T5Config t5_config = models::t5_v1_1_xxl_config();
  t5_config.num_layers = uint64_t(t5_layers);
  QIRO_TRY(t5, models::T5EncoderModel::build(models::random_weight_builder(DType::kF16, 13), t5_config));
  auto tok = tokenizer::Tokenizer::from_file(tokenizer_fixtures() + "t5_v1_1_xxl_form.json");
  if (!tok) return tensor::make_error(tok.error().message);
  sd3::TripleTextEncoder e{std::move(clips.l), std::move(clips.g), {std::move(t5), std::move(*tok), sd3::kT5Tokens},
                           std::move(clips.projection)};
  const std::string pos = kPrompt;
  const uint64_t count = sd3::sd3_token_count(pos, "");
  auto both = [&]() -> tensor::Result<void> {
    QIRO_TRY_VOID(sd3::triple_text_embedding(e, pos, count));
    QIRO_TRY_VOID(sd3::triple_text_embedding(e, "", count));
    return {};
  };
  if (warm_up) QIRO_TRY_VOID(both());
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    QIRO_TRY(t, timed(both));
    times.push_back(t);
  }
  return times;
}

// The seconds of `repeats` encodings of both prompts by CLIP-L and bigG
// (with its projection) alone, after one warm-up.
tensor::Result<std::vector<double>> clip_encoder_times(int repeats) {
  namespace sd3 = models::sd3;
  QIRO_TRY(clips, clip_pair());
  const std::string pos = kPrompt;
  const uint64_t count = sd3::sd3_token_count(pos, "");
  auto both = [&]() -> tensor::Result<void> {
    for (const std::string& prompt : {pos, std::string()}) {
      QIRO_TRY_VOID(sd3::clip_text_embedding(clips.l, prompt, count));
      QIRO_TRY(g_out, sd3::clip_text_embedding(clips.g, prompt, count));
      QIRO_TRY_VOID(clips.projection.forward(g_out.second));
    }
    return {};
  };
  QIRO_TRY_VOID(both());
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    QIRO_TRY(t, timed(both));
    times.push_back(t);
  }
  return times;
}

tensor::Result<double> text_phase() {
  QIRO_TRY(times, text_encoder_times(24, 1, false));
  return times.front();
}

// The encoders beside PyTorch's (this binary with
// --text-child=T5_LAYERS,THREADS,REPEATS).
int text_child(int64_t t5_layers, int threads, int repeats) {
  tensor::set_num_threads(threads);
  auto times = text_encoder_times(t5_layers, repeats, true);
  if (!times) {
    std::fprintf(stderr, "%s\n", times.error().message.c_str());
    return 1;
  }
  bench::print_child_json(std::move(*times), "CLIP f32, T5 f16 weights, f32 activations");
  return 0;
}

// The CLIP encoders beside PyTorch's (this binary with
// --clip-child=THREADS,REPEATS).
int clip_child(int threads, int repeats) {
  tensor::set_num_threads(threads);
  auto times = clip_encoder_times(repeats);
  if (!times) {
    std::fprintf(stderr, "%s\n", times.error().message.c_str());
    return 1;
  }
  bench::print_child_json(std::move(*times), "CLIP f32 weights and activations");
  return 0;
}

tensor::Result<double> sample_phase(int64_t side) {
  namespace sd3 = models::sd3;
  QIRO_TRY(model, models::mmdit::mmdit_new(models::mmdit::mmdit_v35_medium_config(), true,
                                           models::random_weight_builder(DType::kF16, 14)));
  sd3::Sd3SampleInputs in;
  in.model = [&model](const tensor::Tensor& x, const tensor::Tensor& t, const tensor::Tensor& y,
                      const tensor::Tensor& c) { return models::mmdit::mmdit_forward(model, x, t, y, c); };
  in.y = tensor::full({2, 2048}, 0.1, DType::kF16);
  in.context = tensor::full({2, 77 + 256, 4096}, 0.05, DType::kF16);
  in.latent = tensor::full({1, 16, side / 8, side / 8}, 0.2, DType::kF64);
  in.sigmas = sd3::sd3_schedule("linear", 4, 3.0, 16);
  in.height = uint64_t(side);
  in.width = uint64_t(side);
  core::RenderRun run({});
  noise::RenderGenerator rng(1);
  return timed([&]() -> tensor::Result<void> {
    auto out = sd3::sd3_sample(in, run, rng);
    if (!out) return tensor::make_error(out.error().message);
    return {};
  });
}

tensor::Result<double> decode_phase(int64_t side) {
  namespace sd3 = models::sd3;
  models::flux::FluxAutoencoderConfig config = sd3::sd3_autoencoder_config();
  config.weight_name = {};
  QIRO_TRY(vae, models::flux::flux_autoencoder_new(config, models::random_weight_builder(DType::kF32, 15)));
  return timed([&]() -> tensor::Result<void> {
    QIRO_TRY(image, models::flux::flux_autoencoder_decode(vae, tensor::full({1, 16, side / 8, side / 8}, 0.3,
                                                                              DType::kF32)));
    QIRO_TRY_VOID(sd3::sd3_image_bytes(image));
    return {};
  });
}

int render_child(int64_t side, int threads, int phase) {
  tensor::set_num_threads(threads);
  auto t = phase == kText ? text_phase() : phase == kSample ? sample_phase(side) : decode_phase(side);
  if (!t) {
    std::fprintf(stderr, "%s\n", t.error().message.c_str());
    return 1;
  }
  bench::print_child_json({*t}, kPhaseNames[phase]);
  return 0;
}

// What each phase holds at its peak: T5-XXL in f16 (9.5 GB) and its f32
// activations; the Medium transformer in f16 (5 GB); the autoencoder's
// full-size maps.
constexpr double kPhaseGiB[] = {13, 9, 8};

void BM_Sd3MediumRender__qiro(benchmark::State& state) {
  const int phase = int(state.range(2));
  bench::report_child(state,
                      fmt::format("{} --render-child={},{},{}", bench::self_path(), state.range(0), state.range(1),
                                  phase),
                      kPhaseGiB[phase], 0, int(state.range(1)));
}

// PyTorch holds CLIP-L and bigG in f32 (3.3 GB) and 0.77 GB per T5 layer
// (ours half that) besides the 0.5 GB embedding table.
double text_gib(int64_t t5_layers) { return 4.5 + 0.8 * double(t5_layers); }

void BM_Sd3TextEncoders__qiro(benchmark::State& state) {
  bench::report_child(state,
                      fmt::format("{} --text-child={},{},{}", bench::self_path(), state.range(0), state.range(1),
                                  state.range(2)),
                      text_gib(state.range(0)), 0, int(state.range(1)));
  state.counters["t5_layers"] = double(state.range(0));
}

void BM_Sd3TextEncoders__pytorch(benchmark::State& state) {
  bench::report_child(state,
                      fmt::format("/usr/bin/python3 {}/tools/sd3/bench_torch.py text_encoders {} {} {}",
                                  QIRO_SOURCE_DIR, state.range(0), state.range(1), state.range(2)),
                      text_gib(state.range(0)), 0, int(state.range(1)));
  state.counters["t5_layers"] = double(state.range(0));
}

// CLIP-L and bigG in f32: 1.9 GB of weights, as much again for PyTorch's
// random ones as they are made.
constexpr double kClipGiB = 4;

void BM_Sd3ClipEncoders__qiro(benchmark::State& state) {
  bench::report_child(state,
                      fmt::format("{} --clip-child={},{}", bench::self_path(), state.range(0), state.range(1)),
                      kClipGiB, 0, int(state.range(0)));
}

void BM_Sd3ClipEncoders__pytorch(benchmark::State& state) {
  bench::report_child(state,
                      fmt::format("/usr/bin/python3 {}/tools/sd3/bench_torch.py clip_encoders 0 {} {}",
                                  QIRO_SOURCE_DIR, state.range(0), state.range(1)),
                      kClipGiB, 0, int(state.range(0)));
}

// Multiply-adds of one layer: per token of both streams q, k, v, the
// output projection and the 4× MLP (12 h²), and the attention's two
// products over all tokens.
double layer_flops(int64_t tokens) {
  const double t = double(tokens + kTextTokens), h = double(kHidden);
  return 2.0 * (12.0 * h * h * t + 2.0 * t * t * h);
}

// PyTorch holds the scores of all heads (38 × 4429² f32, 3 GB).
constexpr double kLayerGiB = 8;

void BM_Sd3LargeLayer__qiro(benchmark::State& state) {
  bench::report_child(state,
                      fmt::format("{} --layer-child={},{},{}", bench::self_path(), state.range(0), state.range(1),
                                  state.range(2)),
                      kLayerGiB, layer_flops(state.range(0)), int(state.range(1)));
}

void BM_Sd3LargeLayer__pytorch(benchmark::State& state) {
  bench::report_child(state,
                      fmt::format("/usr/bin/python3 {}/tools/sd3/bench_torch.py layer {} {} {}", QIRO_SOURCE_DIR,
                                  state.range(0), state.range(1), state.range(2)),
                      kLayerGiB, layer_flops(state.range(0)), int(state.range(1)));
}

void one_shot(benchmark::internal::Benchmark* b) { b->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1); }

// Arguments: image tokens, threads, timed calls. Ours runs first, then
// PyTorch's, so both meet the same load.
BENCHMARK(BM_Sd3LargeLayer__qiro)->Args({4096, 8, 3})->Apply(one_shot);
BENCHMARK(BM_Sd3LargeLayer__pytorch)->Args({4096, 8, 3})->Apply(one_shot);
// Arguments: T5 layers (of 24: PyTorch's whole T5-XXL in f32 takes 19 GB,
// more than both sides can have here beside each other's peers; two
// depths give the time of one T5 layer as their difference), threads,
// timed calls. Ours first, then PyTorch's, at each depth.
BENCHMARK(BM_Sd3TextEncoders__qiro)->Args({4, 8, 3})->Apply(one_shot);
BENCHMARK(BM_Sd3TextEncoders__pytorch)->Args({4, 8, 3})->Apply(one_shot);
BENCHMARK(BM_Sd3TextEncoders__qiro)->Args({8, 8, 3})->Apply(one_shot);
BENCHMARK(BM_Sd3TextEncoders__pytorch)->Args({8, 8, 3})->Apply(one_shot);
// Arguments: threads, timed calls.
BENCHMARK(BM_Sd3ClipEncoders__qiro)->Args({8, 5})->Apply(one_shot);
BENCHMARK(BM_Sd3ClipEncoders__pytorch)->Args({8, 5})->Apply(one_shot);
// Arguments: image side, threads, phase (text encoders, 4 steps, decode).
BENCHMARK(BM_Sd3MediumRender__qiro)->Args({1024, 8, kText})->Args({1024, 8, kSample})->Args({1024, 8, kDecode})
    ->Apply(one_shot);

}  // namespace

// Besides the benchmarks, this binary is the child that runs our side of a
// pair (--layer-child=TOKENS,THREADS,REPEATS, --text-child=T5_LAYERS,THREADS,REPEATS) and each phase of the render
// (--render-child=SIDE,THREADS,PHASE).
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    long tokens = 0, threads = 0, repeats = 0;
    if (std::sscanf(argv[i], "--layer-child=%ld,%ld,%ld", &tokens, &threads, &repeats) == 3) {
      return layer_child(tokens, int(threads), int(repeats));
    }
    long layers = 0;
    if (std::sscanf(argv[i], "--text-child=%ld,%ld,%ld", &layers, &threads, &repeats) == 3) {
      return text_child(layers, int(threads), int(repeats));
    }
    if (std::sscanf(argv[i], "--clip-child=%ld,%ld", &threads, &repeats) == 2) {
      return clip_child(int(threads), int(repeats));
    }
    long side = 0, phase = 0;
    if (std::sscanf(argv[i], "--render-child=%ld,%ld,%ld", &side, &threads, &phase) == 3 && phase >= 0 &&
        phase <= 2) {
      return render_child(side, int(threads), int(phase));
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
