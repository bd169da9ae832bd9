// The Z-Image transformer beside PyTorch (tools/zimage/bench_torch.py, the
// reference of tools/zimage/reference.py in float32): one main layer at the
// real width (3840, 30 heads) with the embedders and the final layer, no
// refiners, on a 1024x1024 image (4,096 image tokens) and a 77-token
// caption; ours with BF16 weights widened in the kernels and f32
// activations. Seconds per call, GFLOPS beside the FMA peak, peak resident
// memory, each side in a process of its own.
//
// The text encoder (the chat library's Qwen3 decoder) beside the same
// decoder in PyTorch (reference.py, float32) on a 77-token prompt: the
// embeddings and the first 4 of the 36 layers at the real width (2560, 32
// heads of 128, 8 KV heads, MLP 9728), giving the hidden state of every
// token; ours with BF16 weights as the checkpoint stores them.
//
// The transformer's weight load from the official form of its
// checkpoint (F32 shards and their index file) into the 16-bit working
// format, beside a plain read of the same files: seconds, and the peak
// anonymous memory of the load (sampled from /proc/self/status every 2 ms)
// beside the size of the files, each side in a process of its own with the
// files dropped from the page cache first. The model has the real width
// (3840, 30 heads) and the real refiners, with as many main layers as the
// first argument (30, the checkpoint's: 24.6 GB of files).
//
// A whole render at 1024x1024 in the default 9 steps as a user's render
// runs (render_bench.h): the base repository's files in a hub cache (the
// tokenizer, the Qwen3-4B text encoder in three BF16 shards, the official
// F32 transformer in three shards with its index, or the same in BF16 as a
// 16-bit copy of the repository has it, the autoencoder in F32, and their
// configurations), one queued record naming that repository, and the real
// qiro binary rendering it: seconds per phase, peak anonymous and peak
// resident memory beside the weight files' size. The files (33 GB; 21 GB
// with the BF16 transformer) are written once under $QIRO_BENCH_DIR (else
// /tmp), the F32 ones shared with the load above at 30 layers, and removed
// by --remove-files.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "child_run.h"
#include "op_table.h"
#include "qiro/chat/llm.h"
#include "qiro/chat/z_image_text_encoder.h"
#include "qiro/core/models/autoencoders/flux_autoencoder.h"
#include "qiro/core/models/common/weight_index.h"
#include "qiro/core/models/common/weight_manifest.h"
#include "qiro/core/models/z_image/transformer.h"
#include "qiro/core/models/z_image/z_image.h"
#include "qiro/tensor/parallel.h"
#include "qiro/test_models/sdxl.h"
#include "render_bench.h"

namespace {

using namespace qiro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// `stored` is the transformer shards' type: F32 as the official repository
// has them, or BF16 as a 16-bit copy of the repository has them.
fs::path bench_dir(int64_t layers, tensor::DType stored = tensor::DType::kF32) {
  return bench::bench_root() /
         fmt::format("qiro-bench-z-image-{}{}", layers, stored == tensor::DType::kBF16 ? "-bf16" : "");
}
fs::path hf_home(int64_t layers, tensor::DType stored = tensor::DType::kF32) {
  return bench_dir(layers, stored) / "hf";
}
// The snapshot of the base repository (its ref written).
fs::path base_snapshot(int64_t layers, tensor::DType stored = tensor::DType::kF32) {
  return bench::hub_snapshot(hf_home(layers, stored), std::string(models::kZImageBaseRepository));
}

models::ZImageTransformerConfig config_with(int64_t layers) {
  models::ZImageTransformerConfig c;
  c.n_layers = layers;
  return c;
}

std::string shard_name(size_t i) { return fmt::format("diffusion_pytorch_model-{:05}-of-00003.safetensors", i); }

// The configuration files as the repository has them (the real values).
std::string transformer_config_json(int64_t layers) {
  return fmt::format(R"({{"_class_name": "ZImageTransformer2DModel", "all_patch_size": [2], "all_f_patch_size": [1],
  "in_channels": 16, "dim": 3840, "n_layers": {}, "n_refiner_layers": 2, "n_heads": 30, "n_kv_heads": 30,
  "norm_eps": 1e-05, "qk_norm": true, "cap_feat_dim": 2560, "rope_theta": 256.0, "t_scale": 1000.0,
  "axes_dims": [32, 48, 48], "axes_lens": [1536, 512, 512]}})", layers);
}
constexpr const char* kTextEncoderConfig = R"({"architectures": ["Qwen3ForCausalLM"], "model_type": "qwen3",
  "vocab_size": 151936, "hidden_size": 2560, "intermediate_size": 9728, "num_hidden_layers": 36,
  "num_attention_heads": 32, "num_key_value_heads": 8, "head_dim": 128, "rms_norm_eps": 1e-06,
  "rope_theta": 1000000.0, "max_position_embeddings": 40960, "attention_bias": false, "hidden_act": "silu",
  "tie_word_embeddings": true, "torch_dtype": "bfloat16"})";
constexpr const char* kVaeConfig = R"({"_class_name": "AutoencoderKL", "in_channels": 3, "out_channels": 3,
  "latent_channels": 16, "block_out_channels": [128, 256, 512, 512], "layers_per_block": 2, "norm_num_groups": 32,
  "scaling_factor": 0.3611, "shift_factor": 0.1159, "use_quant_conv": false, "use_post_quant_conv": false})";

// `specs` dealt round robin over `names` (each a file of `dir`).
tensor::Result<void> write_shards(const fs::path& dir, const std::vector<bench::WeightSpec>& specs,
                                  const std::vector<std::string>& names, uint64_t seed) {
  std::vector<std::vector<bench::WeightSpec>> parts(names.size());
  for (size_t i = 0; i < specs.size(); ++i) parts[i % names.size()].push_back(specs[i]);
  const int threads = std::max(1, tensor::num_threads());
  for (size_t k = 0; k < names.size(); ++k) {
    QIRO_TRY_VOID(bench::write_random_safetensors(dir / names[k], parts[k], seed + k, threads));
  }
  return {};
}

// Writes the transformer's three shards (in `stored`), their index and the
// configuration once; with `whole_render` the rest of the base repository
// too. False on failure.
bool ensure_files(int64_t layers, bool whole_render = false, tensor::DType stored = tensor::DType::kF32) {
  const fs::path marker = bench_dir(layers, stored) / (whole_render ? "done-render" : "done");
  if (fs::exists(marker)) return true;
  const fs::path base = base_snapshot(layers, stored);
  auto written = [&]() -> tensor::Result<void> {
    if (!fs::exists(bench_dir(layers, stored) / "done")) {
      QIRO_TRY(manifest, models::record_manifest([&](const tensor::WeightBuilder& vs) -> tensor::Result<void> {
                 QIRO_TRY(m, models::ZImageTransformer::build(vs, config_with(layers)));
                 return {};
               }));
      std::vector<std::string> names;
      for (size_t i = 1; i <= 3; ++i) names.push_back(shard_name(i));
      std::string index = R"({"metadata": {}, "weight_map": {)";
      size_t i = 0;
      for (const auto& [name, shape] : manifest) {
        index += fmt::format("{}\"{}\": \"{}\"", i ? ", " : "", name, shard_name(i % 3 + 1));
        ++i;
      }
      QIRO_TRY_VOID(write_shards(base / "transformer", bench::specs_of(manifest, stored), names, 17));
      bench::write_text_file(base / models::kZImageTransformerIndexFile, index + "}}");
      bench::write_text_file(base / models::kZImageTransformerConfigFile, transformer_config_json(layers));
      bench::write_text_file(bench_dir(layers, stored) / "done", "ok");
    }
    if (!whole_render) return {};
    // The tokenizer: the real Qwen3 one where the tokenizer tests' fetch
    // left it, else the chat tests' byte-level one.
    const fs::path qwen = fs::path(QIRO_SOURCE_DIR) / "build/tokenizer-deps/models/qwen3/tokenizer.json";
    const fs::path tokenizer = fs::exists(qwen) ? qwen : fs::path(QIRO_CHAT_FIXTURES) / "tokenizer.json";
    fs::create_directories((base / models::kZImageTokenizerFile).parent_path());
    fs::copy_file(tokenizer, base / models::kZImageTokenizerFile, fs::copy_options::overwrite_existing);
    bench::write_text_file(base / models::kZImageTextEncoderConfigFile, kTextEncoderConfig);
    QIRO_TRY(te_config, chat::read_hf_llm_config(kTextEncoderConfig, chat::LlmConfig{.arch = chat::LlmArch::kQwen3}));
    QIRO_TRY(te, models::record_manifest(
                     [&](const tensor::WeightBuilder& vs) -> tensor::Result<void> {
                       QIRO_TRY(m, chat::LlmModel::load_weights(vs, te_config));
                       return {};
                     },
                     [](const std::string& name) { return name.starts_with("model.") && !name.ends_with(".bias"); }));
    QIRO_TRY_VOID(write_shards(base, bench::specs_of(te, tensor::DType::kBF16), models::z_image_text_encoder_shard_names(),
                               7));
    bench::write_text_file(base / models::kZImageVaeConfigFile, kVaeConfig);
    QIRO_TRY(vae_config, models::z_image_autoencoder_config_from_json(kVaeConfig));
    QIRO_TRY(vae, models::record_manifest([&](const tensor::WeightBuilder& vs) -> tensor::Result<void> {
               QIRO_TRY(m, models::flux::flux_autoencoder_new(vae_config, vs));
               return {};
             }));
    QIRO_TRY_VOID(bench::write_random_safetensors(base / models::kZImageVaeFile,
                                                  bench::specs_of(vae, tensor::DType::kF32), 11,
                                                  std::max(1, tensor::num_threads())));
    bench::write_text_file(marker, "ok");
    return {};
  }();
  if (!written) std::fprintf(stderr, "%s\n", written.error().message.c_str());
  return bool(written);
}

std::vector<fs::path> shards(int64_t layers, tensor::DType stored = tensor::DType::kF32) {
  auto files = models::weight_index_files(base_snapshot(layers, stored) / models::kZImageTransformerIndexFile);
  return files ? *files : std::vector<fs::path>{};
}

long rss_anon_kb() { return std::lround(bench::status_gib(::getpid(), "RssAnon:") * double(1 << 20)); }

// Samples the anonymous memory while `work` runs; the peak in kB.
template <class Work>
long anon_peak_during(Work work) {
  std::atomic<bool> done{false};
  std::atomic<long> peak{rss_anon_kb()};
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak.load(), rss_anon_kb());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  work();
  done = true;
  sampler.join();
  return std::max(peak.load(), rss_anon_kb());
}

void print_json(double seconds, long anon_kb, const std::vector<fs::path>& files, const char* setup) {
  std::printf("{\"seconds\": %f, \"median\": %f, \"maxrss_kb\": %ld, \"anon_peak_kb\": %ld, \"file_gib\": %f, "
              "\"setup\": \"%s\"}\n",
              seconds, seconds, anon_kb, anon_kb, bench::files_gib(files), setup);
}

int load_child(int64_t layers, int threads) {
  tensor::set_num_threads(threads);
  const auto files = shards(layers);
  bench::drop_cached(files);
  bool ok = false;
  const auto t0 = Clock::now();
  const long anon = anon_peak_during([&] {
    auto weights = tensor::WeightBuilder::from_safetensors(files, tensor::DType::kBF16);
    if (!weights) return;
    auto model = models::ZImageTransformer::build(*weights, config_with(layers));
    ok = model.has_value();
    if (!ok) std::fprintf(stderr, "%s\n", model.error().message.c_str());
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!ok) return 1;
  print_json(seconds, anon, files, "F32 shards to BF16 packed weights");
  return 0;
}

int read_child(int64_t layers) {
  const auto files = shards(layers);
  bench::drop_cached(files);
  std::vector<char> buffer(size_t(8) << 20);
  const auto t0 = Clock::now();
  const long anon = anon_peak_during([&] {
    for (const auto& f : files) {
      const int fd = ::open(f.c_str(), O_RDONLY);
      if (fd < 0) return;
      while (::read(fd, buffer.data(), buffer.size()) > 0) {
      }
      ::close(fd);
    }
  });
  print_json(std::chrono::duration<double>(Clock::now() - t0).count(), anon, files, "read() in 8 MiB blocks");
  return 0;
}

void report(benchmark::State& state, const std::string& cmd) {
  if (!ensure_files(state.range(0))) {
    state.SkipWithError("could not write the weight files");
    return;
  }
  FILE* p = popen(cmd.c_str(), "r");
  std::string text;
  char buf[4096];
  for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  if (!p || pclose(p) != 0) {
    state.SkipWithError("run failed");
    return;
  }
  const double seconds = bench::json_number(text, "seconds").value_or(0);
  const double gib = bench::json_number(text, "file_gib").value_or(0);
  for (auto _ : state) state.SetIterationTime(seconds);
  state.counters["s"] = seconds;
  state.counters["file_GiB"] = gib;
  state.counters["anon_peak_GiB"] = bench::json_number(text, "anon_peak_kb").value_or(0) / (1024.0 * 1024.0);
  state.counters["GiB_per_s"] = seconds > 0 ? gib / seconds : 0;
  state.counters["load1"] = bench::load_average();
}

void BM_ZImageTransformerLoad__qiro(benchmark::State& state) {
  report(state, fmt::format("{} --load-child={},{}", bench::self_path(), state.range(0), state.range(1)));
}

void BM_ZImageTransformerLoad__read(benchmark::State& state) {
  report(state, fmt::format("{} --read-child={}", bench::self_path(), state.range(0)));
}

// --- one layer ----------------------------------------------------------------
constexpr int64_t kImageTokens = 4096, kCaptionTokens = 77;

// Multiply-adds of the layer's linear layers and attention products, ×2,
// over the padded joint sequence (4,096 + 96 tokens).
double layer_flops() {
  const double d = 3840, ffn = double(models::z_image_ffn_hidden(3840)), l = double(kImageTokens + 96);
  return 2.0 * l * (4.0 * d * d + 3.0 * d * ffn) + 4.0 * l * l * d;
}

// Times `repeats` calls after a warm-up call, or with `op_table` prints
// where one call's time goes instead.
int layer_child(int threads, int repeats, bool op_table) {
  tensor::set_num_threads(threads);
  models::ZImageTransformerConfig c;
  c.n_layers = 1;
  c.n_refiner_layers = 0;
  auto model = models::ZImageTransformer::build(models::random_weight_builder(tensor::DType::kBF16, 5), c);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message.c_str());
    return 1;
  }
  const tensor::Tensor latent = tensor::full({1, 16, 1, 128, 128}, 0.1, tensor::DType::kF32);
  const tensor::Tensor caption = tensor::full({1, kCaptionTokens, 2560}, -0.1, tensor::DType::kF32);
  if (op_table) {
    return bench::print_op_table("Z-Image layer", threads,
                                 [&] { return model->forward(latent, 0.5, caption).has_value(); });
  }
  if (!model->forward(latent, 0.5, caption)) return 1;
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = Clock::now();
    if (!model->forward(latent, 0.5, caption)) return 1;
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  bench::print_child_json(std::move(times), "BF16 weights widened in the kernels, f32 activations");
  return 0;
}

// Ours holds 0.4 GB of BF16 weights and activations of a few hundred MB
// (the fused attention keeps no scores); PyTorch's 0.8 GB of f32 weights
// and its 30 × 4192² attention scores (2.1 GB per matrix, two at once).
constexpr double kLayerGiB = 2, kTorchLayerGiB = 6;

void BM_ZImageLayer__qiro(benchmark::State& state) {
  bench::report_child(state, fmt::format("{} --layer-child={},{}", bench::self_path(), state.range(0), state.range(1)),
                      kLayerGiB, layer_flops(), int(state.range(0)));
}

void BM_ZImageLayer__pytorch(benchmark::State& state) {
  bench::report_child(state,
                      fmt::format("/usr/bin/python3 {}/tools/zimage/bench_torch.py layer {} {}", QIRO_SOURCE_DIR,
                                  state.range(0), state.range(1)),
                      kTorchLayerGiB, layer_flops(), int(state.range(0)));
}

// --- the text encoder ---------------------------------------------------------
constexpr int64_t kEncoderLayers = 4;

// Random weights under the checkpoint's names ("model." prefix, no biases).
class RandomEncoderWeights : public tensor::WeightSource {
 public:
  bool contains(const std::string& name) const override {
    return name.starts_with("model.") && !name.ends_with(".bias");
  }
  tensor::Result<tensor::Tensor> get(const std::string& name, const tensor::Dims& shape, tensor::DType dtype,
                                     double) override {
    return models::random_weight_tensor(name, shape, dtype, 9);
  }
};

double encoder_flops() {
  const chat::LlmConfig c = chat::z_image_text_encoder_defaults();
  const double h = double(c.hidden), q = double(c.heads * c.head_dim), kv = double(c.kv_heads * c.head_dim);
  const double per_token = 2.0 * (h * q + 2.0 * h * kv + q * h + 3.0 * h * double(c.ffn));
  return double(kEncoderLayers) * (77.0 * per_token + 4.0 * 77.0 * 77.0 * q);
}

int encoder_child(int threads, int repeats) {
  tensor::set_num_threads(threads);
  chat::LlmConfig c = chat::z_image_text_encoder_defaults();
  c.layers = kEncoderLayers;
  auto model = chat::LlmModel::load_weights(
      tensor::WeightBuilder::from_source(std::make_shared<RandomEncoderWeights>(), tensor::DType::kBF16), c);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message.c_str());
    return 1;
  }
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 77; ++i) ids.push_back((i * 7919u) % 151936u);
  if (!model->hidden_state(ids, kEncoderLayers)) return 1;
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = Clock::now();
    if (!model->hidden_state(ids, kEncoderLayers)) return 1;
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  bench::print_child_json(std::move(times), "BF16 weights, f32 activations");
  return 0;
}

void BM_ZImageTextEncoder__qiro(benchmark::State& state) {
  bench::report_child(state,
                      fmt::format("{} --encoder-child={},{}", bench::self_path(), state.range(0), state.range(1)), 3,
                      encoder_flops(), int(state.range(0)));
}

void BM_ZImageTextEncoder__pytorch(benchmark::State& state) {
  bench::report_child(state,
                      fmt::format("/usr/bin/python3 {}/tools/zimage/bench_torch.py text_encoder {} {}",
                                  QIRO_SOURCE_DIR, state.range(0), state.range(1)),
                      4, encoder_flops(), int(state.range(0)));
}

void one_shot(benchmark::internal::Benchmark* b) { b->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1); }

// Arguments: threads, timed calls. Ours first, then PyTorch's.
BENCHMARK(BM_ZImageLayer__qiro)->Args({8, 2})->Apply(one_shot);
BENCHMARK(BM_ZImageLayer__pytorch)->Args({8, 2})->Apply(one_shot);

BENCHMARK(BM_ZImageTextEncoder__qiro)->Args({8, 5})->Apply(one_shot);
BENCHMARK(BM_ZImageTextEncoder__pytorch)->Args({8, 5})->Apply(one_shot);

// Arguments: main layers, threads.
BENCHMARK(BM_ZImageTransformerLoad__qiro)->Args({30, 8})->Apply(one_shot);
BENCHMARK(BM_ZImageTransformerLoad__read)->Args({30, 8})->Apply(one_shot);

// --- a whole render -------------------------------------------------------------
constexpr int64_t kRenderLayers = 30;

tensor::DType render_stored(int64_t arg) { return arg == 1 ? tensor::DType::kBF16 : tensor::DType::kF32; }

void BM_ZImageRender__qiro(benchmark::State& state) {
  const tensor::DType stored = render_stored(state.range(2));
  if (!ensure_files(kRenderLayers, true, stored)) {
    state.SkipWithError("could not write the weight files");
    return;
  }
  std::vector<fs::path> files = shards(kRenderLayers, stored);
  const fs::path base = base_snapshot(kRenderLayers, stored);
  for (const auto& name : models::z_image_text_encoder_shard_names()) files.push_back(base / name);
  files.push_back(base / models::kZImageVaeFile);
  const auto run = bench::render_for_benchmark(
      state, QIRO_BINARY, bench_dir(kRenderLayers, stored), hf_home(kRenderLayers, stored),
      bench::render_record("Z-IMAGE", std::string(models::kZImageBaseRepository), state.range(0), state.range(1)),
      files);
  if (!run) return;
  const bench::RenderOutcome& o = *run;
  static constexpr bench::RenderPhase kPhases[] = {
      {"load_text_encoder", "Loading text encoder...", "Tokenizing prompt..."},
      {"encode", "Tokenizing prompt...", "Loading transformer..."},
      {"load_transformer", "Loading transformer...", "Loading VAE..."},
      {"load_vae", "Loading VAE...", "Latent size:"},
      {"steps", "Starting denoising loop", "Decoding latents with VAE..."},
      {"decode", "Decoding latents with VAE...", "Saving image to"},
      {"save", "Saving image to", "render is ok"},
  };
  static constexpr const char* kStepMarks[] = {"Starting denoising loop", "Step "};
  bench::report_render(state, o, kPhases, kStepMarks, "in z-image run");
  state.counters["load_s"] = o.between("Loading text encoder...", "Tokenizing prompt...") +
                             o.between("Loading transformer...", "Latent size:");
  state.counters["file_GiB"] = bench::files_gib(files);
  state.SetLabel(stored == tensor::DType::kBF16
                     ? "qiro --headless, BF16 transformer shards and text encoder read in place"
                     : "qiro --headless, F32 transformer shards into BF16, BF16 text encoder read in place");
}

// Arguments: image side, steps, the transformer shards' type (0 F32 as
// the official repository has them, 1 BF16). The render takes the cores
// the process may use (run it under taskset for 8). Every step holds the
// same memory, so the one-step render at full size gives the full
// render's peaks in a ninth of its time.
BENCHMARK(BM_ZImageRender__qiro)
    ->Args({1024, 9, 0})
    ->Args({1024, 9, 1})
    ->Args({1024, 1, 1})
    ->Args({1024, 2, 1})
    ->Args({512, 2, 1})
    ->Args({512, 6, 1})
    ->Apply(one_shot);

}  // namespace

// Besides the benchmarks, this binary is the child of each side
// (--load-child, --read-child, --layer-child, --encoder-child);
// --write-files writes the whole render's hub cache ahead of a run and
// --remove-files removes every file of these benchmarks.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--write-files") return ensure_files(kRenderLayers, true) ? 0 : 1;
    if (std::string_view(argv[i]) == "--write-bf16-files") {
      return ensure_files(kRenderLayers, true, tensor::DType::kBF16) ? 0 : 1;
    }
    if (std::string_view(argv[i]) == "--remove-files") {
      fs::remove_all(bench_dir(kRenderLayers));
      fs::remove_all(bench_dir(kRenderLayers, tensor::DType::kBF16));
      return 0;
    }
    int64_t layers = 0;
    int threads = 0;
    if (std::sscanf(argv[i], "--load-child=%ld,%d", &layers, &threads) == 2) return load_child(layers, threads);
    if (std::sscanf(argv[i], "--read-child=%ld", &layers) == 1) return read_child(layers);
    int repeats = 0;
    if (std::sscanf(argv[i], "--layer-child=%d,%d", &threads, &repeats) == 2) return layer_child(threads, repeats, false);
    if (std::sscanf(argv[i], "--layer-op-table=%d", &threads) == 1) return layer_child(threads, 0, true);
    if (std::sscanf(argv[i], "--encoder-child=%d,%d", &threads, &repeats) == 2) return encoder_child(threads, repeats);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
