// The Flux pipeline's models against the same networks in PyTorch
// (tools/flux/bench_torch.py, float32, channels-last, tuned as
// tools/tensor/bench_torch.py tunes PyTorch):
// - the 16-channel autoencoder's decode of a 128×128 latent to a 1024×1024
//   image, f32 weights as the pipeline loads them: seconds (the fastest and
//   the median of the timed calls after one warm-up call) and the peak
//   resident memory, each side in a process of its own (child_run.h).
// Weights are random: the speed of these kernels does not depend on values.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "child_run.h"
#include "qiro/core/models/flux/autoencoder.h"
#include "qiro/core/models/stable_diffusion/random_weights.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/parallel.h"

namespace {

using namespace qiro;
using qiro::tensor::DType;
using Clock = std::chrono::steady_clock;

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

}  // namespace

// Besides the benchmarks, this binary is the child that runs our side of a
// pair (--ae-decode-child=SIDE,THREADS,REPEATS).
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    long side = 0, threads = 0, repeats = 0;
    if (std::sscanf(argv[i], "--ae-decode-child=%ld,%ld,%ld", &side, &threads, &repeats) == 3) {
      return ae_decode_child(side, int(threads), int(repeats));
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
