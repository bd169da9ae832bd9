// The SDXL models against the same architecture in PyTorch
// (tools/sdxl/bench_torch.py, float32, channels-last, tuned as its users
// run it), at 8 threads and at 1 (the last argument):
// - one UNet call at the real XL size, batch 2 (guidance), latents 64×64 and
//   128×128, with f16 weights at rest: seconds per step and GFLOPS counted
//   from the layer shapes (the same count for both sides);
// - one VAE decode to 1024×1024: seconds and the peak resident memory of a
//   process that does nothing else (ours runs in a child of this binary,
//   PyTorch's in its own interpreter).
// Weights are random: the speed of these kernels does not depend on values.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qiro/core/models/stable_diffusion/random_weights.h"
#include "qiro/core/models/stable_diffusion/unet_2d.h"
#include "qiro/core/models/stable_diffusion/vae.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/parallel.h"

namespace {

using namespace qiro;
using qiro::tensor::DType;
using Clock = std::chrono::steady_clock;

// CPU seconds this process has used: on a shared machine wall time counts
// other people's work too, CPU time over threads only ours.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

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

struct PeerRun {
  double seconds = 0;
  double maxrss_kb = 0;
  std::string setup;
};

std::optional<double> json_number(const std::string& text, const char* key) {
  const std::string quoted = fmt::format("\"{}\":", key);
  const size_t at = text.find(quoted);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + quoted.size(), nullptr);
}

std::optional<PeerRun> run_json(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  if (pclose(p) != 0) return std::nullopt;
  auto s = json_number(text, "seconds");
  auto m = json_number(text, "maxrss_kb");
  if (!s || !m) return std::nullopt;
  PeerRun run{*s, *m, ""};
  if (size_t at = text.find("\"setup\": \""); at != std::string::npos) {
    const size_t open = at + 10, close = text.find('"', open);
    run.setup = text.substr(open, close - open);
  }
  return run;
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

void BM_SdxlUnet__qiro(benchmark::State& state) {
  const int64_t side = state.range(0);
  const int threads = int(state.range(1));
  const auto& model = xl_unet();
  const int before = tensor::num_threads();
  tensor::set_num_threads(threads);
  const tensor::Tensor lat = tensor::full({2, 4, side, side}, 0.5, DType::kF32);
  const tensor::Tensor text = tensor::full({2, 77, 2048}, 0.1, DType::kF32);
  if (!models::unet_forward(model, lat, 999.0, text)) state.SkipWithError("unet call failed");
  double total = 0, cpu = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double c0 = process_cpu_seconds();
    auto out = models::unet_forward(model, lat, 999.0, text);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += process_cpu_seconds() - c0;
    benchmark::DoNotOptimize(out);
    state.SetIterationTime(s);
    total += s;
  }
  tensor::set_num_threads(before);
  state.counters["s_per_step"] = total / double(state.iterations());
  // CPU seconds per step over the threads: what the step costs when the
  // machine is not shared (divide by the thread count for a free machine's
  // wall time).
  state.counters["cpu_s_per_step"] = cpu / double(state.iterations());
  state.counters["GFLOPS"] = unet_flops(side, 2) * double(state.iterations()) / total / 1e9;
}

void BM_SdxlUnet__pytorch(benchmark::State& state) {
  const int64_t side = state.range(0);
  auto run = run_json(fmt::format("/usr/bin/python3 {}/tools/sdxl/bench_torch.py unet {} {}",
                                  QIRO_SOURCE_DIR, side, state.range(1)));
  if (!run) {
    state.SkipWithError("PyTorch timing unavailable (python3-torch)");
    return;
  }
  for (auto _ : state) state.SetIterationTime(run->seconds);
  state.counters["s_per_step"] = run->seconds;
  state.counters["GFLOPS"] = unet_flops(side, 2) / run->seconds / 1e9;
  state.SetLabel(run->setup);
}

// One decode in a process of its own: this binary started again with
// --vae-child=SIDE,THREADS prints the same JSON the PyTorch script does.
int vae_child(int64_t side, int threads) {
  tensor::set_num_threads(threads);
  auto vae = models::sd_vae_new(models::random_weight_builder(DType::kF16, 2), 3, 3,
                                models::sd_vae_xl_config());
  if (!vae) return 1;
  const tensor::Tensor z = tensor::full({1, 4, side / 8, side / 8}, 0.3, DType::kF32);
  const auto t0 = Clock::now();
  auto image = models::sd_vae_decode(*vae, z);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!image) return 1;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("{\"seconds\": %f, \"maxrss_kb\": %ld, \"setup\": \"f16 weights, f32 activations\"}\n", s,
              usage.ru_maxrss);
  return 0;
}

void vae_report(benchmark::State& state, const std::optional<PeerRun>& run) {
  if (!run) {
    state.SkipWithError("decode unavailable");
    return;
  }
  for (auto _ : state) state.SetIterationTime(run->seconds);
  state.counters["peak_RSS_GiB"] = run->maxrss_kb / (1024.0 * 1024.0);
  state.SetLabel(run->setup);
}

void BM_SdxlVaeDecode__qiro(benchmark::State& state) {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    state.SkipWithError("cannot find this binary");
    return;
  }
  vae_report(state, run_json(fmt::format("{} --vae-child={},{}", self, state.range(0), state.range(1))));
}

void BM_SdxlVaeDecode__pytorch(benchmark::State& state) {
  vae_report(state, run_json(fmt::format("/usr/bin/python3 {}/tools/sdxl/bench_torch.py vae {} {}",
                                         QIRO_SOURCE_DIR, state.range(0), state.range(1))));
}

void one_shot(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
}

BENCHMARK(BM_SdxlUnet__qiro)->Args({64, 8})->Args({64, 1})->Args({128, 8})->Args({128, 1})->Apply(one_shot);
BENCHMARK(BM_SdxlUnet__pytorch)->Args({64, 8})->Args({64, 1})->Args({128, 8})->Args({128, 1})->Apply(one_shot);
BENCHMARK(BM_SdxlVaeDecode__qiro)->Args({1024, 8})->Apply(one_shot);
BENCHMARK(BM_SdxlVaeDecode__pytorch)->Args({1024, 8})->Apply(one_shot);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--vae-child=", 12) == 0) {
      long side = 0, threads = 0;
      if (std::sscanf(argv[i] + 12, "%ld,%ld", &side, &threads) != 2) return 2;
      return vae_child(side, int(threads));
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
