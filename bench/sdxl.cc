// The SDXL models against the same architecture in PyTorch
// (tools/sdxl/bench_torch.py, float32, channels-last, tuned as its users
// run it), at 8 threads and at 1 (the last argument):
// - one UNet call at the real XL size, batch 2 (guidance), latents 64×64 and
//   128×128, with f16 weights at rest: seconds per step (the fastest and the
//   median of the timed calls after one warm-up call) and GFLOPS counted from
//   the layer shapes (the same count for both sides), beside the cores' FMA
//   peak at that thread count;
// - one VAE decode to 1024×1024: seconds and the peak resident memory;
// Each side runs in a process that does nothing else, started by this
// binary in the same run (ours is this binary again, PyTorch's its own
// interpreter), so the peak resident memory is that of the model alone; the
// one-minute load average at its start stands beside each figure. A side
// is skipped when the machine has less memory available than it needs.
// - a whole render at 1024×1024 in 4 steps from real-size weight files in a
//   temporary hub cache, timed per phase (load, conditioning, steps, decode,
//   save); its weight load stands beside a plain read of the same files.
// Weights are random: the speed of these kernels does not depend on values.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "child_run.h"
#include "fma_peak.h"
#include "op_table.h"
#include "qiro/core/models/autoencoders/sd_vae.h"
#include "qiro/core/models/stable_diffusion/generate.h"
#include "qiro/core/models/stable_diffusion/unet_2d.h"
#include "qiro/tensor/op_timing.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/parallel.h"
#include "qiro/test_models/sdxl.h"
#include "qiro/testing/temp_dir.h"

namespace {

using namespace qiro;
using qiro::tensor::DType;
using Clock = std::chrono::steady_clock;
using bench::print_child_json;
using bench::print_op_table;
using bench::report_child;
using bench::self_path;

// Multiply-adds × 2 of one XL UNet call at side × side latents, batch b,
// 77 text tokens of width 2048, from the layer shapes.
double unet_flops(int64_t side, int64_t b) {
  const double text = 77, ctx = 2048;
  double f = 0;
  auto conv = [&](double hw, double in, double out, double k) { f += 2 * b * hw * in * out * k * k; };
  auto resnet = [&](double hw, double in, double out) {
    conv(hw, in, out, 3);
    conv(hw, out, out, 3);
    if (in != out) conv(hw, in, out, 1);
  };
  auto transformer = [&](double hw, double c, double depth) {
    f += 2 * 2 * b * hw * c * c;  // proj_in, proj_out
    for (int i = 0; i < depth; ++i) {
      f += 4 * 2 * b * hw * c * c + 2 * 2 * b * hw * hw * c;             // self-attention
      f += 2 * 2 * b * hw * c * c + 2 * 2 * b * text * ctx * c + 2 * 2 * b * hw * text * c;
      f += 2 * b * hw * c * 8 * c + 2 * b * hw * 4 * c * c;               // GeGLU feed-forward
    }
  };
  const double s0 = double(side * side);
  conv(s0, 4, 320, 3);
  const double levels[3][2] = {{320, 0}, {640, 2}, {1280, 10}};
  double hw = s0, in = 320;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 2; ++j) {
      resnet(hw, j == 0 ? in : levels[i][0], levels[i][0]);
      if (levels[i][1] > 0) transformer(hw, levels[i][0], levels[i][1]);
    }
    in = levels[i][0];
    if (i < 2) {
      hw /= 4;
      conv(hw, in, in, 3);
    }
  }
  resnet(hw, 1280, 1280);
  transformer(hw, 1280, 10);
  resnet(hw, 1280, 1280);
  const double skips[3][3] = {{1280, 1280, 640}, {640, 640, 320}, {320, 320, 320}};
  double prev = 1280;
  for (int i = 0; i < 3; ++i) {
    const double out = levels[2 - i][0];
    for (int j = 0; j < 3; ++j) {
      resnet(hw, (j == 0 ? prev : out) + skips[i][j], out);
      if (levels[2 - i][1] > 0) transformer(hw, out, levels[2 - i][1]);
    }
    prev = out;
    if (i < 2) {
      hw *= 4;
      conv(hw, out, out, 3);
    }
  }
  conv(s0, 320, 4, 3);
  return f;
}

// --- our side -----------------------------------------------------------------
const models::UnetModel& xl_unet() {
  static const models::UnetModel model = [] {
    auto m = models::unet_new(models::random_weight_builder(DType::kF16, 1), 4, 4, true,
                              models::unet_xl_config());
    if (!m) {
      std::fprintf(stderr, "%s\n", m.error().message.c_str());
      std::abort();
    }
    return *m;
  }();
  return model;
}

// Memory either side needs for a UNet call: PyTorch's f32 weights alone
// are over 10 GB.
constexpr double kUnetGiB = 14;

// One UNet call, `repeats` times after a warm-up, in a process of its own:
// this binary started again with --unet-child=SIDE,THREADS,REPEATS prints
// the same JSON the PyTorch script does.
int unet_child(int64_t side, int threads, int repeats) {
  tensor::set_num_threads(threads);
  const auto& model = xl_unet();
  const tensor::Tensor lat = tensor::full({2, 4, side, side}, 0.5, DType::kF32);
  const tensor::Tensor text = tensor::full({2, 77, 2048}, 0.1, DType::kF32);
  if (!models::unet_forward(model, lat, 999.0, text)) return 1;
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = Clock::now();
    auto out = models::unet_forward(model, lat, 999.0, text);
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!out) return 1;
  }
  print_child_json(std::move(times), "f16 weights, f32 activations");
  return 0;
}

void BM_SdxlUnet__qiro(benchmark::State& state) {
  const int64_t side = state.range(0), threads = state.range(1), repeats = state.range(2);
  report_child(state, fmt::format("{} --unet-child={},{},{}", self_path(), side, threads, repeats), kUnetGiB,
               unet_flops(side, 2), int(threads));
}

void BM_SdxlUnet__pytorch(benchmark::State& state) {
  const int64_t side = state.range(0), threads = state.range(1), repeats = state.range(2);
  report_child(state,
               fmt::format("/usr/bin/python3 {}/tools/sdxl/bench_torch.py unet {} {} {}", QIRO_SOURCE_DIR, side,
                           threads, repeats),
               kUnetGiB, unet_flops(side, 2), int(threads));
}

// One decode in a process of its own: this binary started again with
// --vae-child=SIDE,THREADS prints the same JSON the PyTorch script does.
int vae_child(int64_t side, int threads, int repeats) {
  tensor::set_num_threads(threads);
  auto vae = models::sd_vae_new(models::random_weight_builder(DType::kF16, 2), 3, 3,
                                models::sd_vae_xl_config());
  if (!vae) return 1;
  const tensor::Tensor z = tensor::full({1, 4, side / 8, side / 8}, 0.3, DType::kF32);
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = Clock::now();
    auto image = models::sd_vae_decode(*vae, z);
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!image) return 1;
  }
  print_child_json(std::move(times), "f16 weights, f32 activations");
  return 0;
}

// --op-table=SIDE,THREADS: one UNet call at SIDE×SIDE latents, batch 2.
int op_table(int64_t side, int threads) {
  const auto& model = xl_unet();
  const tensor::Tensor lat = tensor::full({2, 4, side, side}, 0.5, DType::kF32);
  const tensor::Tensor text = tensor::full({2, 77, 2048}, 0.1, DType::kF32);
  return print_op_table(fmt::format("UNet call, latents {}x{}, batch 2", side, side), threads,
                        [&] { return models::unet_forward(model, lat, 999.0, text).has_value(); });
}

// --vae-op-table=SIDE,THREADS: one decode to a SIDE×SIDE image.
int vae_op_table(int64_t side, int threads) {
  auto vae = models::sd_vae_new(models::random_weight_builder(DType::kF16, 2), 3, 3,
                                models::sd_vae_xl_config());
  if (!vae) return 1;
  const tensor::Tensor z = tensor::full({1, 4, side / 8, side / 8}, 0.3, DType::kF32);
  return print_op_table(fmt::format("VAE decode to {}x{}", side, side), threads,
                        [&] { return models::sd_vae_decode(*vae, z).has_value(); });
}

// A decode to 1024×1024 holds a few maps of 256 channels at full size
// (1 GiB each), PyTorch's a few more.
constexpr double kVaeGiB = 8;

void BM_SdxlVaeDecode__qiro(benchmark::State& state) {
  report_child(state, fmt::format("{} --vae-child={},{},{}", self_path(), state.range(0), state.range(1),
                                  state.range(2)),
               kVaeGiB, 0, int(state.range(1)));
}

void BM_SdxlVaeDecode__pytorch(benchmark::State& state) {
  report_child(state,
               fmt::format("/usr/bin/python3 {}/tools/sdxl/bench_torch.py vae {} {} {}", QIRO_SOURCE_DIR,
                           state.range(0), state.range(1), state.range(2)),
               kVaeGiB, 0, int(state.range(1)));
}

// --- a whole render -------------------------------------------------------------
// Seconds spent in each phase of one render, gathered by wrappers around
// the native models.
struct Phases {
  double load = 0;          // building the four models (files mapped, tensors found)
  double conditioning = 0;  // both text encoders
  double first_step = 0;    // the first UNet call, which also reads the weights in
  double later_steps = 0;   // the other UNet calls
  int steps = 0;
  double decode = 0;
  double save = 0;          // from the end of the decode to the file on disk
  Clock::time_point decoded;
};

template <class F>
auto timed(double& into, F&& f) {
  const auto t0 = Clock::now();
  auto r = f();
  into += std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}

class TimedText final : public models::SdTextEncoder {
 public:
  TimedText(std::unique_ptr<models::SdTextEncoder> inner, Phases* p) : inner_(std::move(inner)), p_(p) {}
  tensor::Result<models::SdTextEncoding> encode(const tensor::Tensor& ids) const override {
    return timed(p_->conditioning, [&] { return inner_->encode(ids); });
  }

 private:
  std::unique_ptr<models::SdTextEncoder> inner_;
  Phases* p_;
};

class TimedUnet final : public models::SdDenoiser {
 public:
  TimedUnet(std::unique_ptr<models::SdDenoiser> inner, Phases* p) : inner_(std::move(inner)), p_(p) {}
  bool wants_added_conditions() const override { return inner_->wants_added_conditions(); }
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& latents, double t, const tensor::Tensor& text,
                                         const models::UnetAddedConditions* added) const override {
    double& into = p_->steps++ == 0 ? p_->first_step : p_->later_steps;
    return timed(into, [&] { return inner_->forward(latents, t, text, added); });
  }

 private:
  std::unique_ptr<models::SdDenoiser> inner_;
  Phases* p_;
};

class TimedVae final : public models::SdAutoencoder {
 public:
  TimedVae(std::unique_ptr<models::SdAutoencoder> inner, Phases* p) : inner_(std::move(inner)), p_(p) {}
  tensor::Result<models::LatentDistribution> encode(const tensor::Tensor& image) const override {
    return inner_->encode(image);
  }
  tensor::Result<tensor::Tensor> decode(const tensor::Tensor& latents) const override {
    auto r = timed(p_->decode, [&] { return inner_->decode(latents); });
    p_->decoded = Clock::now();
    return r;
  }

 private:
  std::unique_ptr<models::SdAutoencoder> inner_;
  Phases* p_;
};

class TimedModels final : public models::SdxlModels {
 public:
  explicit TimedModels(Phases* p) : p_(p) {}
  tensor::Result<std::unique_ptr<models::SdTextEncoder>> text_encoder(const models::ClipTextConfig& c,
                                                                      const std::string& w) override {
    auto m = timed(p_->load, [&] { return inner_->text_encoder(c, w); });
    if (!m) return std::unexpected(m.error());
    return std::make_unique<TimedText>(std::move(*m), p_);
  }
  tensor::Result<std::unique_ptr<models::SdDenoiser>> unet(const models::UnetConfig& c, const std::string& w,
                                                           DType dtype) override {
    auto m = timed(p_->load, [&] { return inner_->unet(c, w, dtype); });
    if (!m) return std::unexpected(m.error());
    return std::make_unique<TimedUnet>(std::move(*m), p_);
  }
  tensor::Result<std::unique_ptr<models::SdAutoencoder>> vae(const models::SdVaeConfig& c, const std::string& w,
                                                             DType dtype) override {
    auto m = timed(p_->load, [&] { return inner_->vae(c, w, dtype); });
    if (!m) return std::unexpected(m.error());
    return std::make_unique<TimedVae>(std::move(*m), p_);
  }

 private:
  std::shared_ptr<models::SdxlModels> inner_ = models::native_sdxl_models();
  Phases* p_;
};

constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kModelRepo = "bench/random-xl";

// Real-size XL weight files (f16, random) in a hub cache of a temporary
// folder, written once per process: about 7 GB.
struct RenderFiles {
  test::TempDir dir{"sdxl-run-bench"};
  std::vector<std::filesystem::path> weights;  // each file once
  std::string error;

  std::filesystem::path cache() const { return dir.path() / "hub"; }

  std::filesystem::path place(const std::string& repo, const std::string& file) {
    const std::string folder = "models--" + repo.substr(0, repo.find('/')) + "--" + repo.substr(repo.find('/') + 1);
    std::filesystem::create_directories(cache() / folder / "refs");
    std::ofstream(cache() / folder / "refs" / "main") << kCommit;
    const auto path = cache() / folder / "snapshots" / kCommit / file;
    std::filesystem::create_directories(path.parent_path());
    return path;
  }

  RenderFiles() {
    const auto& repos = models::default_sd_repositories();
    for (const char* repo : {models::kClipTokenizerRepository.data(), models::kClip2TokenizerRepository.data()}) {
      std::filesystem::copy_file(QIRO_CLIP_TOKENIZER, place(repo, "tokenizer.json"));
    }
    models::UnetConfig unet = models::unet_xl_config();
    unet.addition = models::UnetAdditionConfig{};
    struct File {
      std::string repo, name;
      tensor::Result<models::WeightManifest> manifest;
      std::vector<std::string> aliases;
    };
    File files[] = {
        {repos.text_encoder, "text_encoder/model.safetensors",
         models::clip_text_manifest(models::clip_xl_config(), false), {}},
        {repos.text_encoder, "text_encoder_2/model.safetensors",
         models::clip_text_manifest(models::clip2_xl_config(), true), {"text_encoder_2/model.fp16.safetensors"}},
        {kModelRepo, "unet/diffusion_pytorch_model.safetensors", models::unet_manifest(unet, 4, 4),
         {"unet/diffusion_pytorch_model.fp16.safetensors"}},
        {repos.fp16_fix_vae, "diffusion_pytorch_model.safetensors",
         models::sd_vae_manifest(models::sd_vae_xl_config(), 3, 3), {}},
    };
    uint64_t seed = 7;
    for (auto& f : files) {
      if (!f.manifest) {
        error = f.manifest.error().message;
        return;
      }
      const auto path = place(f.repo, f.name);
      if (auto w = models::write_random_weights(path, *f.manifest, DType::kF16, seed++); !w) {
        error = w.error().message;
        return;
      }
      for (const auto& alias : f.aliases) std::filesystem::create_hard_link(path, place(f.repo, alias));
      weights.push_back(path);
    }
  }
};

// Made on first use; removed at exit.
RenderFiles& render_files() {
  static RenderFiles files;
  return files;
}

// The record of the benchmark render: side × side, `steps` steps, guidance.
core::RenderModelV3 bench_record(int64_t side, int64_t steps, const std::string& out) {
  core::RenderModelV3 r;
  r.id = "bench";
  r.pos = "a lighthouse on a cliff at dusk, oil painting";
  r.neg = "blurry";
  r.seed = 1;
  r.width = uint64_t(side);
  r.height = uint64_t(side);
  r.steps = uint64_t(steps);
  r.reponame = kModelRepo;
  r.filename = out;
  return r;
}

void BM_SdxlWeightLoad__qiro(benchmark::State& state) {
  RenderFiles& files = render_files();
  if (!files.error.empty()) {
    state.SkipWithError(files.error.c_str());
    return;
  }
  const int64_t side = state.range(0), steps = state.range(1);
  Phases p;
  double total = 0;
  for (auto _ : state) {
    p = Phases{};
    models::SdxlRunContext context;
    context.source = models::SdModelSource{.cache_dir = files.cache().string()};
    context.configs = models::sdxl_model_configs();
    context.models = std::make_shared<TimedModels>(&p);
    const auto t0 = Clock::now();
    auto done = models::sdxl_generate(context, bench_record(side, steps, files.dir.file("render.png")));
    const auto t1 = Clock::now();
    if (!done) {
      state.SkipWithError(done.error().c_str());
      return;
    }
    total = std::chrono::duration<double>(t1 - t0).count();
    p.save = std::chrono::duration<double>(t1 - p.decoded).count();
    state.SetIterationTime(p.load);
  }
  state.counters["load_s"] = p.load;
  state.counters["conditioning_s"] = p.conditioning;
  state.counters["first_step_s"] = p.first_step;
  state.counters["later_step_s"] = p.steps > 1 ? p.later_steps / (p.steps - 1) : 0.0;
  state.counters["decode_s"] = p.decode;
  state.counters["save_s"] = p.save;
  state.counters["other_s"] = total - p.load - p.conditioning - p.first_step - p.later_steps - p.decode - p.save;
  state.counters["total_s"] = total;
}

// The same weight files read start to end into one buffer, as a program
// that copies them into memory would.
void BM_SdxlWeightLoad__plain_read(benchmark::State& state) {
  RenderFiles& files = render_files();
  if (!files.error.empty()) {
    state.SkipWithError(files.error.c_str());
    return;
  }
  std::vector<char> buffer(size_t(16) << 20);
  double bytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bytes = 0;
    for (const auto& path : files.weights) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        state.SkipWithError("cannot open a weight file");
        return;
      }
      for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) bytes += double(n);
      ::close(fd);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["GB"] = bytes / 1e9;
}

void one_shot(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
}

// The model pairs, registered from main: arguments latent side (image
// side for the decode), threads, timed calls. Each pair runs back to back,
// ours first, so both sides of a comparison meet the same load.
struct Pair {
  const char* base;
  void (*qiro)(benchmark::State&);
  void (*peer)(benchmark::State&);
  std::vector<int64_t> args;
};
const Pair kPairs[] = {
    {"BM_SdxlUnet", BM_SdxlUnet__qiro, BM_SdxlUnet__pytorch, {64, 8, 3}},
    {"BM_SdxlUnet", BM_SdxlUnet__qiro, BM_SdxlUnet__pytorch, {64, 1, 1}},
    {"BM_SdxlUnet", BM_SdxlUnet__qiro, BM_SdxlUnet__pytorch, {128, 8, 2}},
    {"BM_SdxlUnet", BM_SdxlUnet__qiro, BM_SdxlUnet__pytorch, {128, 1, 1}},
    {"BM_SdxlVaeDecode", BM_SdxlVaeDecode__qiro, BM_SdxlVaeDecode__pytorch, {1024, 8, 2}},
};

void register_pairs() {
  for (const Pair& p : kPairs) {
    benchmark::RegisterBenchmark(fmt::format("{}__qiro", p.base).c_str(), p.qiro)->Args(p.args)->Apply(one_shot);
    benchmark::RegisterBenchmark(fmt::format("{}__pytorch", p.base).c_str(), p.peer)->Args(p.args)->Apply(one_shot);
  }
}

BENCHMARK(BM_SdxlWeightLoad__qiro)->Args({1024, 4})->Apply(one_shot);
BENCHMARK(BM_SdxlWeightLoad__plain_read)->Args({1024, 4})->Apply(one_shot);

}  // namespace

// Besides the benchmarks, this binary is the child that runs our side of a
// pair (--unet-child=SIDE,THREADS,REPEATS, --vae-child=…), and prints where
// a call's time goes (--op-table=SIDE,THREADS for the UNet,
// --vae-op-table=SIDE,THREADS for a decode to SIDE×SIDE).
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    long side = 0, threads = 0, repeats = 0;
    if (std::sscanf(argv[i], "--vae-child=%ld,%ld,%ld", &side, &threads, &repeats) == 3) {
      return vae_child(side, int(threads), int(repeats));
    }
    if (std::sscanf(argv[i], "--unet-child=%ld,%ld,%ld", &side, &threads, &repeats) == 3) {
      return unet_child(side, int(threads), int(repeats));
    }
    if (std::sscanf(argv[i], "--vae-op-table=%ld,%ld", &side, &threads) == 2) {
      return vae_op_table(side, int(threads));
    }
    if (std::sscanf(argv[i], "--op-table=%ld,%ld", &side, &threads) == 2) {
      return op_table(side, int(threads));
    }
  }
  register_pairs();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
