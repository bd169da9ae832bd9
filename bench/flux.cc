// The Flux pipeline's models against the same networks in PyTorch
// (tools/flux/bench_torch.py, float32, channels-last, tuned as
// tools/tensor/bench_torch.py tunes PyTorch):
// - the 16-channel autoencoder's decode of a 128×128 latent to a 1024×1024
//   image, f32 weights as the pipeline loads them: seconds (the fastest and
//   the median of the timed calls after one warm-up call) and the peak
//   resident memory, each side in a process of its own (child_run.h).
// - one double block and one single block of the transformer at the real
//   width (3072, 24 heads) on 4,352 tokens (a 1024×1024 image: 4,096 image
//   tokens and 256 text tokens), ours with 16-bit weights and with Q8_0
//   weights, PyTorch's in float32 (tools/flux/transformer_reference.py):
//   seconds per block, GFLOPS beside the FMA peak.
// - a whole render at 1024×1024 in 4 steps as a user's render runs
//   (render_bench.h): Flux schnell with its transformer as a Q8_0 GGUF file,
//   T5-XXL in f16, CLIP-L and the autoencoder in f32, all real-size random
//   weights in a hub cache under the repositories the render fetches, and
//   the real qiro binary rendering one queued record: seconds per phase
//   (loads, encoders, each step, decode, save), peak anonymous and peak
//   resident memory beside the weight files' size, and the weight loads
//   beside a plain read of the same files from disk. The files (23 GB) are
//   written once under $QIRO_BENCH_DIR (else /tmp) and removed by
//   --remove-render-files.
// Weights are random: the speed of these kernels does not depend on values.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "child_run.h"
#include "op_table.h"
#include "qiro/core/models/autoencoders/flux_autoencoder.h"
#include "qiro/core/models/common/weight_manifest.h"
#include "qiro/core/models/encoders/t5.h"
#include "qiro/core/models/flux/model.h"
#include "qiro/core/models/flux/model_files.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/parallel.h"
#include "qiro/test_models/flux.h"
#include "qiro/test_models/sdxl.h"
#include "render_bench.h"

namespace {

using namespace qiro;
using qiro::tensor::DType;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// --- the autoencoder decode ---------------------------------------------------
// One decode to SIDE×SIDE, REPEATS times after a warm-up, in a process of
// its own: this binary started again with --ae-decode-child=SIDE,THREADS,REPEATS
// prints the same JSON the PyTorch script does.
int ae_decode_child(int64_t side, int threads, int repeats) {
  tensor::set_num_threads(threads);
  auto ae = models::flux::flux_autoencoder_new({}, models::random_weight_builder(DType::kF32, 3));
  if (!ae) {
    std::fprintf(stderr, "%s\n", ae.error().message.c_str());
    return 1;
  }
  const tensor::Tensor z = tensor::full({1, 16, side / 8, side / 8}, 0.3, DType::kF32);
  if (!models::flux::flux_autoencoder_decode(*ae, z)) return 1;
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = Clock::now();
    auto image = models::flux::flux_autoencoder_decode(*ae, z);
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!image) return 1;
  }
  bench::print_child_json(std::move(times), "f32 weights, f32 activations");
  return 0;
}

// A decode to 1024×1024 holds a few maps of 256 channels at full size
// (1 GiB each); PyTorch's also holds the 16384² attention scores (1 GiB
// per matrix).
constexpr double kAeDecodeGiB = 8;

void BM_FluxAutoencoderDecode__qiro(benchmark::State& state) {
  bench::report_child(state,
                      fmt::format("{} --ae-decode-child={},{},{}", bench::self_path(), state.range(0),
                                  state.range(1), state.range(2)),
                      kAeDecodeGiB, 0, int(state.range(1)));
}

void BM_FluxAutoencoderDecode__pytorch(benchmark::State& state) {
  bench::report_child(state,
                      fmt::format("/usr/bin/python3 {}/tools/flux/bench_torch.py ae_decode {} {} {}",
                                  QIRO_SOURCE_DIR, state.range(0), state.range(1), state.range(2)),
                      kAeDecodeGiB, 0, int(state.range(1)));
}

void one_shot(benchmark::internal::Benchmark* b) { b->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1); }

// Arguments: image side, threads, timed calls. Ours runs first, then
// PyTorch's, so both meet the same load.
BENCHMARK(BM_FluxAutoencoderDecode__qiro)->Args({1024, 8, 3})->Apply(one_shot);
BENCHMARK(BM_FluxAutoencoderDecode__pytorch)->Args({1024, 8, 3})->Apply(one_shot);

// --- the transformer blocks ---------------------------------------------------
constexpr int64_t kImageTokens = 4096, kTextTokens = 256;

// Random weights made on request, each matrix quantised to Q8_0 when asked.
class RandomBlockWeights : public tensor::WeightSource {
 public:
  RandomBlockWeights(DType matrices, uint64_t seed) : matrices_(matrices), seed_(seed) {}
  bool contains(const std::string&) const override { return true; }
  tensor::Result<tensor::Tensor> get(const std::string& name, const tensor::Dims& shape, DType,
                                     double) override {
    const bool matrix = shape.size() == 2;
    const DType drawn = matrix && matrices_ != DType::kQ8_0 ? matrices_ : DType::kF32;
    auto t = models::random_weight_tensor(name, shape, drawn, seed_);
    if (!t || !matrix || matrices_ != DType::kQ8_0) return t;
    return tensor::to_dtype(*t, DType::kQ8_0);
  }

 private:
  DType matrices_;
  uint64_t seed_;
};

// The configuration of one block of `kind` ("double", "single") at the real width.
models::FluxConfig one_block_config(const std::string& kind) {
  models::FluxConfig c = models::flux_config_schnell();
  c.double_block_count = kind == "double" ? 1 : 0;
  c.single_block_count = kind == "single" ? 1 : 0;
  return c;
}

// 16-bit matrices are packed or not by the rule a render follows (one
// block fits anywhere).
tensor::Result<models::FluxTransformer> one_block(const std::string& kind, DType matrices, bool pack) {
  const models::FluxConfig c = one_block_config(kind);
  auto source = std::make_shared<RandomBlockWeights>(matrices, 5);
  if (matrices == DType::kQ8_0) {
    return models::flux_new_quantized(c, tensor::WeightBuilder::from_source(source, DType::kF32));
  }
  return models::flux_new(c, tensor::WeightBuilder::from_source(source, matrices), pack);
}

// Multiply-adds of the block's linear layers and attention products, ×2.
double block_flops() {
  const double h = 3072, l = double(kImageTokens + kTextTokens);
  return 2.0 * 12.0 * h * h * l + 4.0 * l * l * h;
}

// Times `repeats` calls of the block after a warm-up call, or with
// `op_table` prints where one call's time goes instead.
int block_child(const std::string& kind, const std::string& form, int threads, int repeats, bool op_table) {
  tensor::set_num_threads(threads);
  const DType matrices = form == "q8" ? DType::kQ8_0 : DType::kF16;
  const bool pack = form != "q8" && models::flux_packs_matrices(one_block_config(kind), models::available_memory_bytes());
  auto model = one_block(kind, matrices, pack);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message.c_str());
    return 1;
  }
  std::vector<float> grid;
  for (int64_t r = 0; r < 64; ++r) {
    for (int64_t col = 0; col < 64; ++col) grid.insert(grid.end(), {0.0f, float(r), float(col)});
  }
  auto img_ids = tensor::from_vector<float>(std::span<const float>(grid), {1, kImageTokens, 3});
  auto ids = tensor::cat({tensor::zeros({1, kTextTokens, 3}, DType::kF32), *img_ids}, 1);
  auto pe = models::position_embedder_forward(model->position_embedder, *ids);
  if (!pe) return 1;
  const tensor::Tensor img = tensor::full({1, kImageTokens, 3072}, 0.1, DType::kF32);
  const tensor::Tensor txt = tensor::full({1, kTextTokens, 3072}, -0.1, DType::kF32);
  const tensor::Tensor vec = tensor::full({1, 3072}, 0.2, DType::kF32);
  auto joint = tensor::cat({txt, img}, 1);
  auto run = [&]() -> bool {
    if (kind == "double") return bool(models::double_block_forward(model->double_blocks[0], img, txt, vec, *pe));
    return bool(models::single_block_forward(model->single_blocks[0], *joint, vec, *pe));
  };
  if (op_table) return bench::print_op_table(fmt::format("Flux {} block, {}", kind, form), threads, run);
  if (!run()) return 1;
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = Clock::now();
    if (!run()) return 1;
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  bench::print_child_json(std::move(times), form == "q8" ? "Q8_0 weights, f32 activations"
                                            : pack       ? "f16 weights packed, f32 activations"
                                                         : "f16 weights packed call by call, f32 activations");
  return 0;
}

// Our f16 block holds about 0.7 GB of weights (1.4 GB while packing); the
// PyTorch block in f32 1.4 GB and its 24 × 4352² attention scores (1.8 GB
// per matrix).
constexpr double kBlockGiB = 7;

const char* kBlockKinds[] = {"double", "single"};
const char* kForms[] = {"f16", "q8"};

void BM_FluxBlock__qiro(benchmark::State& state) {
  bench::report_child(state,
                      fmt::format("{} --block-child={},{},{},{}", bench::self_path(), kBlockKinds[state.range(0)],
                                  kForms[state.range(1)], state.range(2), state.range(3)),
                      kBlockGiB, block_flops(), int(state.range(2)));
}

void BM_FluxBlock__pytorch(benchmark::State& state) {
  bench::report_child(state,
                      fmt::format("/usr/bin/python3 {}/tools/flux/bench_torch.py {}_block {} {}", QIRO_SOURCE_DIR,
                                  kBlockKinds[state.range(0)], state.range(2), state.range(3)),
                      kBlockGiB, block_flops(), int(state.range(2)));
}

// Arguments: block kind (0 double, 1 single), our weight form (0 f16, 1
// Q8_0; PyTorch's is f32 either way), threads, timed calls.
BENCHMARK(BM_FluxBlock__qiro)->Args({0, 0, 8, 2})->Args({0, 1, 8, 2})->Apply(one_shot);
BENCHMARK(BM_FluxBlock__pytorch)->Args({0, 0, 8, 2})->Args({0, 1, 8, 2})->Apply(one_shot);
BENCHMARK(BM_FluxBlock__qiro)->Args({1, 0, 8, 2})->Args({1, 1, 8, 2})->Apply(one_shot);
BENCHMARK(BM_FluxBlock__pytorch)->Args({1, 0, 8, 2})->Args({1, 1, 8, 2})->Apply(one_shot);

// --- a whole render -------------------------------------------------------------
constexpr const char* kRenderRepository = "city96/FLUX.1-schnell-gguf";
constexpr const char* kRenderTransformer = "flux1-schnell-Q8_0.gguf";
constexpr const char* kT5XxlConfig = R"({"d_model": 4096, "d_kv": 64, "d_ff": 10240, "num_heads": 64,
  "num_layers": 24, "vocab_size": 32128, "feed_forward_proj": "gated-gelu", "relative_attention_num_buckets": 32,
  "relative_attention_max_distance": 128, "layer_norm_epsilon": 1e-06})";

fs::path render_dir() { return bench::bench_root() / "qiro-bench-flux-render"; }
fs::path render_hf() { return render_dir() / "hf"; }

// The weight files of the render, in the order it reads them.
std::vector<fs::path> render_weight_files() {
  const fs::path hf = render_hf();
  const std::string main(40, 'a');
  auto at = [&](const std::string& repo, std::string_view file) {
    return hf / "hub" / ("models--" + repo.substr(0, repo.find('/')) + "--" + repo.substr(repo.find('/') + 1)) /
           "snapshots" / main / std::string(file);
  };
  return {at("tovanel/FLUX.1-schnell", models::kFluxAutoencoderFile),
          at(std::string(models::kFluxT5Repository), models::kFluxT5File),
          at(std::string(models::kFluxClipRepository), models::kFluxClipFile),
          at(kRenderRepository, kRenderTransformer)};
}

// Writes the hub cache once (a "done" file marks it complete).
tensor::Result<void> ensure_render_files() {
  if (fs::exists(render_dir() / "done")) return {};
  const fs::path hf = render_hf();
  const int threads = std::max(1, tensor::num_threads());
  const models::FluxModelShapes shapes = models::flux_model_shapes();
  const std::string tokenizers = std::string(QIRO_SOURCE_DIR) + "/platform/tokenizer/tests/data/fixtures/";

  const fs::path ae = bench::hub_snapshot(hf, "tovanel/FLUX.1-schnell") / models::kFluxAutoencoderFile;
  QIRO_TRY(ae_manifest, models::flux::flux_autoencoder_manifest(shapes.autoencoder));
  QIRO_TRY_VOID(bench::write_random_safetensors(ae, bench::specs_of(ae_manifest, DType::kF32), 1, threads));

  const fs::path t5 = bench::hub_snapshot(hf, std::string(models::kFluxT5Repository));
  QIRO_TRY(t5_config, models::t5_config_from_json(kT5XxlConfig));
  QIRO_TRY(t5_manifest, models::t5_manifest(t5_config));
  QIRO_TRY_VOID(bench::write_random_safetensors(t5 / models::kFluxT5File, bench::specs_of(t5_manifest, DType::kF16),
                                                2, threads));
  const fs::path t5_config_dir = bench::hub_snapshot(hf, std::string(models::kFluxT5ConfigRepository),
                                                     std::string(models::kFluxT5ConfigRevision));
  if (!bench::write_text_file(t5_config_dir / models::kFluxT5ConfigFile, kT5XxlConfig)) {
    return tensor::make_error("cannot write the T5 configuration");
  }
  fs::copy_file(tokenizers + "t5_v1_1_xxl_form.json",
                bench::hub_snapshot(hf, std::string(models::kFluxT5TokenizerRepository)) / models::kFluxT5TokenizerFile,
                fs::copy_options::overwrite_existing);

  const fs::path clip = bench::hub_snapshot(hf, std::string(models::kFluxClipRepository));
  QIRO_TRY(clip_manifest, models::record_manifest([&](const tensor::WeightBuilder& vs) -> tensor::Result<void> {
             QIRO_TRY(m, models::ClipTextModel::build(vs, shapes.clip));
             return {};
           }));
  QIRO_TRY_VOID(bench::write_random_safetensors(clip / models::kFluxClipFile,
                                                bench::specs_of(clip_manifest, DType::kF32), 3, threads));
  fs::copy_file(tokenizers + "clip_bpe.json", clip / models::kFluxClipTokenizerFile,
                fs::copy_options::overwrite_existing);

  // As the GGUF conversions store it: every matrix whose rows hold whole
  // blocks in Q8_0, the rest in f32.
  QIRO_TRY(transformer, models::record_manifest([&](const tensor::WeightBuilder& vs) -> tensor::Result<void> {
             QIRO_TRY(m, models::flux_new(shapes.transformer, vs));
             return {};
           }));
  std::vector<bench::WeightSpec> specs = bench::specs_of(transformer, DType::kF32);
  for (auto& s : specs) {
    if (s.shape.size() == 2 && s.shape[1] % tensor::block_elements(DType::kQ8_0) == 0) s.dtype = DType::kQ8_0;
  }
  QIRO_TRY_VOID(bench::write_random_gguf(bench::hub_snapshot(hf, kRenderRepository) / kRenderTransformer, specs, 4,
                                         threads));
  if (!bench::write_text_file(render_dir() / "done", "ok")) return tensor::make_error("cannot mark the files");
  return {};
}

// The render's outcome, shared by the benchmarks that report its parts.
std::optional<bench::RenderOutcome> g_render;

void BM_FluxRender__qiro(benchmark::State& state) {
  if (auto written = ensure_render_files(); !written) {
    state.SkipWithError(written.error().message.c_str());
    return;
  }
  g_render = bench::render_for_benchmark(state, QIRO_BINARY, render_dir(), render_hf(),
                                        bench::render_record("FLUX_SCHNELL_Q", kRenderRepository, state.range(0),
                                                             state.range(1)),
                                        render_weight_files());
  if (!g_render) return;
  const bench::RenderOutcome& o = *g_render;
  static constexpr bench::RenderPhase kPhases[] = {
      {"load_ae", "in flux run", "Getting T5 from"},
      {"load_t5", "Getting T5 from", "input_token_ids:"},
      {"encode_t5", "input_token_ids:", "T5 "},
      {"load_clip", "T5 ", "tokens "},
      {"encode_clip", "tokens ", "CLIP "},
      {"load_transformer", "model files ", "loaded quantized model"},
      {"steps", "loaded quantized model", "img before unpack"},
      {"decode", "img before unpack", "final image"},
      {"save", "final image", "render is ok"},
  };
  static constexpr const char* kStepMarks[] = {"**** Step", "img before unpack"};
  bench::report_render(state, o, kPhases, kStepMarks, "in flux run");
  state.counters["file_GiB"] = bench::files_gib(render_weight_files());
  state.SetLabel("qiro --headless, Q8_0 transformer and T5 f16 read in place, CLIP and autoencoder f32");
}

// The four weight loads of the render (autoencoder, T5, CLIP, transformer)
// beside a plain read of the same files from disk.
void BM_FluxRenderLoad__qiro(benchmark::State& state) {
  if (!g_render) {
    state.SkipWithError("the render did not run");
    return;
  }
  const bench::RenderOutcome& o = *g_render;
  const double load = o.between("in flux run", "Getting T5 from") + o.between("Getting T5 from", "input_token_ids:") +
                      o.between("T5 ", "tokens ") + o.between("model files ", "loaded quantized model");
  for (auto _ : state) state.SetIterationTime(load);
  state.counters["s"] = load;
  state.counters["file_GiB"] = bench::files_gib(render_weight_files());
}

void BM_FluxRenderLoad__read(benchmark::State& state) {
  const double s = bench::plain_read_seconds(render_weight_files());
  if (s < 0) {
    state.SkipWithError("cannot read the files");
    return;
  }
  for (auto _ : state) state.SetIterationTime(s);
  state.counters["s"] = s;
  state.counters["file_GiB"] = bench::files_gib(render_weight_files());
}

// Arguments: image side, steps. The render takes the machine's cores the
// process may use (run it under taskset for 8). The short render weighs
// the loads and the text encoders more (--benchmark_filter=.*/512/2 picks it).
// Every step holds the same memory, so the one-step render at full size
// gives the full render's peaks in a quarter of its time.
BENCHMARK(BM_FluxRender__qiro)->Args({1024, 4})->Args({1024, 1})->Args({512, 2})->Apply(one_shot);
BENCHMARK(BM_FluxRenderLoad__qiro)->Apply(one_shot);
BENCHMARK(BM_FluxRenderLoad__read)->Apply(one_shot);

}  // namespace

// Besides the benchmarks, this binary is the child that runs our side of a
// pair (--ae-decode-child=SIDE,THREADS,REPEATS, --block-child=KIND,FORM,THREADS,REPEATS)
// and prints where a block's time goes (--block-op-table=KIND,FORM,THREADS);
// --write-render-files writes the render's hub cache ahead of a run and
// --remove-render-files removes it.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    long side = 0, threads = 0, repeats = 0;
    if (std::sscanf(argv[i], "--ae-decode-child=%ld,%ld,%ld", &side, &threads, &repeats) == 3) {
      return ae_decode_child(side, int(threads), int(repeats));
    }
    char kind[16] = {}, form[16] = {};
    if (std::sscanf(argv[i], "--block-child=%15[a-z],%15[a-z0-9],%ld,%ld", kind, form, &threads, &repeats) == 4) {
      return block_child(kind, form, int(threads), int(repeats), false);
    }
    if (std::sscanf(argv[i], "--block-op-table=%15[a-z],%15[a-z0-9],%ld", kind, form, &threads) == 3) {
      return block_child(kind, form, int(threads), 0, true);
    }
    if (std::string_view(argv[i]) == "--write-render-files") {
      auto written = ensure_render_files();
      if (!written) std::fprintf(stderr, "%s\n", written.error().message.c_str());
      return written ? 0 : 1;
    }
    if (std::string_view(argv[i]) == "--remove-render-files") {
      fs::remove_all(render_dir());
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
