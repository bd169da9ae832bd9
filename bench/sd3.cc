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
// Weights are random: the speed of these kernels does not depend on values.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "child_run.h"
#include "qiro/core/models/mmdit/mmdit.h"
#include "qiro/core/models/stable_diffusion/random_weights.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/parallel.h"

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

}  // namespace

// Besides the benchmarks, this binary is the child that runs our side of a
// pair (--layer-child=TOKENS,THREADS,REPEATS).
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    long tokens = 0, threads = 0, repeats = 0;
    if (std::sscanf(argv[i], "--layer-child=%ld,%ld,%ld", &tokens, &threads, &repeats) == 3) {
      return layer_child(tokens, int(threads), int(repeats));
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
