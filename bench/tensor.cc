// The tensor library against its peers, at 8 threads and at 1 (the last
// argument of each benchmark):
// - f32 GEMM against OpenBLAS called directly with its own threads and
//   against PyTorch, at large shapes and at the text encoders' few rows
//   (CLIP's 77 a prompt, T5's 256), and at every shape the pipelines'
//   f32 linear layers run (BM_GemmShape, with the share of the FMA rate
//   measured beside each);
// - linear layers over packed f16 weights at the UNet's shapes against
//   PyTorch's f32 linear;
// - convolution, attention, norms and activations against PyTorch on the CPU
//   (tools/tensor/bench_torch.py times PyTorch's side in the same run, tuned
//   as its users run it: caching allocator, OpenMP OpenBLAS, thread counts
//   fixed before it loads);
// - quantised matrix-vector products against the memory bandwidth of a
//   STREAM triad over the same number of bytes;
// - loading a safetensors file against reading it from the page cache;
// - opening a GGUF file of 100,000 tensor descriptors and finding each by
//   name, against reading the file from the page cache.
// Every benchmark reports manual time so the ratio script can pair them.
// Beside each figure of the PyTorch comparisons stands the hardware's limit
// at that thread count, measured in the same process: the cores' FMA peak
// for the products (GFLOPS against peak_GFLOPS; Winograd convolution does
// fewer operations than it is credited with, so it may pass it), with
// available_GFLOPS beside it: the FMA rate the machine gave that many
// threads right after the timed calls, well below the peak when other work
// shares the cores (a snapshot of a load that moves from second to second,
// so a figure above it means the load eased while that figure was taken),
// and a STREAM triad's bandwidth for the memory-bound kernels (GB/s against
// limit_GB/s). A peer's figure above its limit means it ran on more
// threads than it was given.
#include <cblas.h>
#include <fcntl.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "qiro/tensor/gguf.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/packed_weight.h"
#include "qiro/tensor/parallel.h"
#include "qiro/tensor/quant.h"
#include "qiro/tensor/safetensors.h"
#include "qiro/tensor/weights.h"
#include "qiro/testing/temp_dir.h"
#include "fma_peak.h"

namespace {

using namespace qiro::tensor;
using Clock = std::chrono::steady_clock;

Tensor randn(Dims shape, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist;
  std::vector<float> v(static_cast<size_t>(element_count(shape)));
  for (float& x : v) x = dist(rng);
  return *from_vector<float>(std::span<const float>(v), shape);
}

// Times fn per iteration as manual time; returns the seconds of all
// iterations.
template <class F>
double timed(benchmark::State& state, F&& fn) {
  fn();  // warm up
  double total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    fn();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s;
  }
  return total;
}

// The seconds of the fastest of three runs of fn.
template <class F>
double best_of_three_seconds(F&& fn) {
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// ---- hardware limits --------------------------------------------------------
using qiro::bench::peak_gflops;

// Memory bandwidth of a STREAM triad a = b + s·c over three arrays of
// 128 MiB each (far beyond the caches) on `threads` threads of our pool,
// counted as 12 bytes per element, as seconds per run (the best of three
// runs per call).
constexpr int64_t kTriadElems = int64_t(32) << 20;
double triad_seconds(int threads) {
  static std::vector<float> a(static_cast<size_t>(kTriadElems)),
      b(static_cast<size_t>(kTriadElems), 1.0f), c(static_cast<size_t>(kTriadElems), 2.0f);
  int before = num_threads();
  set_num_threads(threads);
  double best = best_of_three_seconds([&] {
    parallel_for(kTriadElems, grain_for(kTriadElems, 64, 16), [&](int64_t i0, int64_t i1) {
      for (int64_t i = i0; i < i1; ++i) a[size_t(i)] = b[size_t(i)] + 3.0f * c[size_t(i)];
    });
    benchmark::DoNotOptimize(a.data());
  });
  set_num_threads(before);
  return best;
}

double stream_gbps(int threads) {
  static std::map<int, double> cache;
  if (auto it = cache.find(threads); it != cache.end()) return it->second;
  return cache[threads] = double(kTriadElems * 12) / triad_seconds(threads) / 1e9;
}

// The work of one call: floating-point operations for the products, else
// the bytes a kernel must at least move (its input read, its output
// written).
struct Work {
  double flops = 0;
  double bytes = 0;
};

// Sets the achieved rate over `seconds` (all iterations) and the limit at
// `threads` threads.
void report_work(benchmark::State& state, Work w, int threads, double seconds) {
  double n = double(state.iterations());
  if (w.flops > 0) {
    state.counters["GFLOPS"] = w.flops * n / seconds / 1e9;
    state.counters["peak_GFLOPS"] = peak_gflops(threads);
    const double available = qiro::bench::available_gflops(threads);
    state.counters["available_GFLOPS"] = available;
    state.counters["pct_of_available"] = 100.0 * w.flops * n / seconds / 1e9 / available;
  } else {
    state.counters["GB/s"] = w.bytes * n / seconds / 1e9;
    state.counters["limit_GB/s"] = stream_gbps(threads);
  }
}

// PyTorch's time for one benchmark and how PyTorch ran, measured by the
// script when the peer benchmark runs (right after ours, so both see the
// same machine load).
struct TorchRun {
  double seconds;
  std::string setup;
};

std::optional<TorchRun> torch_time(const std::string& name) {
  std::string cmd = "/usr/bin/python3 " QIRO_SOURCE_DIR "/tools/tensor/bench_torch.py ";
  cmd.append(name).append(" 2>/dev/null");
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  pclose(p);
  // {"name": seconds, "setup": "text"}
  auto value_at = [&](const std::string& key) -> std::optional<size_t> {
    std::string quoted;
    quoted.append(1, '"').append(key).append(1, '"');
    size_t at = text.find(quoted);
    if (at == std::string::npos) return std::nullopt;
    size_t colon = text.find(':', at);
    if (colon == std::string::npos) return std::nullopt;
    return colon + 1;
  };
  auto at = value_at(name);
  if (!at) return std::nullopt;
  TorchRun run{std::strtod(text.c_str() + *at, nullptr), ""};
  if (auto s = value_at("setup")) {
    size_t open = text.find('"', *s), close = text.find('"', open + 1);
    if (open != std::string::npos && close != std::string::npos) {
      run.setup = text.substr(open + 1, close - open - 1);
    }
  }
  return run;
}

void torch_peer(benchmark::State& state, const std::string& name, Work w, int threads) {
  auto run = torch_time(name);
  if (!run) {
    state.SkipWithError("PyTorch timing unavailable (python3-torch)");
    return;
  }
  for (auto _ : state) state.SetIterationTime(run->seconds);
  report_work(state, w, threads, run->seconds * double(state.iterations()));
  state.SetLabel(run->setup);
}

// Registers the sides of one comparison argument set by argument set, so
// each pair runs back to back under the same machine load.
using Side = std::pair<const char*, void (*)(benchmark::State&)>;
bool register_side_by_side(const std::string& base, std::initializer_list<Side> sides,
                           std::initializer_list<std::vector<int64_t>> args, double min_time) {
  for (const auto& a : args) {
    for (const auto& [who, fn] : sides) {
      benchmark::RegisterBenchmark((base + "__" + who).c_str(), fn)
          ->Args(a)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(min_time);
    }
  }
  return true;
}

std::string args_name(const benchmark::State& state, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "/" + std::to_string(state.range(i));
  return s;
}

// ---- GEMM ------------------------------------------------------------------
Work gemm_work(const benchmark::State& state) {
  return {2.0 * double(state.range(0)) * double(state.range(1)) * double(state.range(2)), 0};
}

void BM_Gemm__qiro(benchmark::State& state) {
  int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  set_num_threads(int(state.range(3)));
  Tensor a = randn({m, k}), b = randn({k, n}, 2);
  double secs = timed(state, [&] { benchmark::DoNotOptimize(matmul(a, b)); });
  report_work(state, gemm_work(state), int(state.range(3)), secs);
}
void BM_Gemm__openblas(benchmark::State& state) {
  int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  Tensor a = randn({m, k}), b = randn({k, n}, 2);
  openblas_set_num_threads(int(state.range(3)));
  // A new output each call, as matmul makes one on our side.
  double secs = timed(state, [&] {
    Tensor c = empty({m, n}, DType::kF32);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, blasint(m), blasint(n), blasint(k), 1.0f,
                a.data<float>(), blasint(k), b.data<float>(), blasint(n), 0.0f, c.data<float>(),
                blasint(n));
    benchmark::DoNotOptimize(c);
  });
  openblas_set_num_threads(1);  // the library's own setting
  report_work(state, gemm_work(state), int(state.range(3)), secs);
}
void BM_Gemm__pytorch(benchmark::State& state) {
  torch_peer(state, "BM_Gemm__pytorch" + args_name(state, 4), gemm_work(state), int(state.range(3)));
}
const bool kGemmRegistered = register_side_by_side(
    "BM_Gemm", {{"qiro", BM_Gemm__qiro}, {"openblas", BM_Gemm__openblas}, {"pytorch", BM_Gemm__pytorch}},
    {{4096, 320, 320, 8}, {4096, 1280, 1280, 8}, {4352, 3072, 12288, 8}, {77, 768, 3072, 8},
     {77, 1280, 1280, 8}, {256, 4096, 4096, 8}, {4096, 320, 320, 1}, {4096, 1280, 1280, 1}},
    0.5);

// The f32 products the pipelines run, as their linear layers call them
// (x · wᵀ, the weight n × k row-major), ours beside OpenBLAS called the
// same way on the same number of its own threads. Each figure stands
// beside the FMA rate measured right after it (pct_of_available).
// Rows: CLIP's 77 a prompt (two prompts where the pipeline stacks them),
// T5's 256, the SDXL UNet's two images at 64 × 64 and 32 × 32 latents,
// Flux's 4096 image and 512 text rows, SD3's MMDiT (4096 image rows, 333
// of context), Z-Image's 4096 + 128, and a chat prompt of 64 tokens
// (Qwen 0.5B, Gemma 3 1B).
void BM_GemmShape__qiro(benchmark::State& state) {
  const int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  set_num_threads(int(state.range(3)));
  Tensor x = randn({m, k}), w = randn({n, k}, 2);
  Tensor wt = *transpose(w, 0, 1);
  double secs = timed(state, [&] { benchmark::DoNotOptimize(matmul(x, wt)); });
  report_work(state, gemm_work(state), int(state.range(3)), secs);
}
void BM_GemmShape__openblas(benchmark::State& state) {
  const int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  Tensor x = randn({m, k}), w = randn({n, k}, 2);
  openblas_set_num_threads(int(state.range(3)));
  // A new output each call, as a linear layer (and our side) makes one.
  double secs = timed(state, [&] {
    Tensor c = empty({m, n}, DType::kF32);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, blasint(m), blasint(n), blasint(k), 1.0f,
                x.data<float>(), blasint(k), w.data<float>(), blasint(k), 0.0f, c.data<float>(), blasint(n));
    benchmark::DoNotOptimize(c);
  });
  openblas_set_num_threads(1);
  report_work(state, gemm_work(state), int(state.range(3)), secs);
}
std::vector<std::vector<int64_t>> pipeline_gemm_shapes() {
  const std::vector<std::vector<int64_t>> shapes = {
      {77, 768, 768},      {77, 768, 3072},    {77, 3072, 768},     // CLIP-L
      {77, 1280, 1280},    {154, 1280, 5120},  {77, 5120, 1280},    // OpenCLIP bigG
      {256, 4096, 4096},   {256, 4096, 10240}, {256, 10240, 4096},  // T5-XXL
      {8192, 640, 640},    {2048, 1280, 1280}, {2048, 5120, 1280},  // SDXL UNet
      {4608, 3072, 3072},  {4608, 3072, 12288}, {4096, 12288, 3072}, {512, 3072, 3072},  // Flux
      {4096, 1536, 1536},  {333, 1536, 1536},  {4096, 1536, 6144},  // SD3 MMDiT
      {4224, 3840, 3840},  {4224, 3840, 10240},                     // Z-Image
      {64, 896, 4864},     {64, 4864, 896},    {64, 1152, 6912},    // chat prompt
  };
  std::vector<std::vector<int64_t>> args;
  for (int threads : {8, 1}) {
    for (auto s : shapes) {
      s.push_back(threads);
      args.push_back(s);
    }
  }
  return args;
}
const bool kGemmShapeRegistered = [] {
  for (const auto& a : pipeline_gemm_shapes()) {
    for (const auto& [who, fn] : std::initializer_list<Side>{{"qiro", BM_GemmShape__qiro}, {"openblas", BM_GemmShape__openblas}}) {
      benchmark::RegisterBenchmark((std::string("BM_GemmShape__") + who).c_str(), fn)
          ->Args(a)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.3);
    }
  }
  return true;
}();

// ---- linear layers over f16 weights ------------------------------------------
// The UNet's linear shapes (rows = 2 × tokens; 512 rows are the 1280-wide
// blocks of 64 × 64 latents, where most of that call's work is: their
// attention projections, feed-forward GeGLU and output): ours with the f16
// weight packed once, as a model holds it; PyTorch's on f32 weights, as its
// UNet runs.
void BM_LinearF16__qiro(benchmark::State& state) {
  int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  set_num_threads(int(state.range(3)));
  Tensor x = randn({m, k});
  PackedWeight w = *PackedWeight::pack(*to_dtype(randn({n, k}, 2), DType::kF16));
  double secs = timed(state, [&] { benchmark::DoNotOptimize(linear(x, w)); });
  report_work(state, gemm_work(state), int(state.range(3)), secs);
}
void BM_LinearF16__pytorch(benchmark::State& state) {
  torch_peer(state, "BM_LinearF16__pytorch" + args_name(state, 4), gemm_work(state), int(state.range(3)));
}
const bool kLinearRegistered = register_side_by_side(
    "BM_LinearF16", {{"qiro", BM_LinearF16__qiro}, {"pytorch", BM_LinearF16__pytorch}},
    {{8192, 640, 640, 8}, {8192, 640, 5120, 8}, {8192, 2560, 640, 8}, {2048, 1280, 10240, 8},
     {2048, 5120, 1280, 8}, {512, 1280, 1280, 8}, {512, 1280, 10240, 8}, {512, 5120, 1280, 8},
     {154, 2048, 1280, 8},
     {8192, 640, 5120, 1}, {2048, 5120, 1280, 1}, {512, 1280, 10240, 1}, {154, 2048, 1280, 1}},
    0.5);

// ---- linear layers over BF16 weights read in place ------------------------------
// The Z-Image transformer's products at 512 × 512 (1,024 image and 128
// caption rows; width 3840, feed-forward 10240) with the BF16 weight as a
// 16-bit checkpoint holds it: a view into the mapped file, read in place
// call by call; beside the same weight packed once into memory of its own,
// as a model holds it when memory allows.
const qiro::test::TempDir& bench_dir();
Tensor mapped_bf16(int64_t n, int64_t k) {
  static std::map<std::pair<int64_t, int64_t>, Tensor> held;
  auto& t = held[{n, k}];
  if (!t.defined()) {
    const auto p = bench_dir() / ("in-place-" + std::to_string(n) + "x" + std::to_string(k) + ".safetensors");
    std::vector<std::pair<std::string, Tensor>> ts;
    ts.emplace_back("w", *to_dtype(randn({n, k}, 5), DType::kBF16));
    (void)write_safetensors(p, ts);
    std::filesystem::path paths[] = {p};
    auto wb = WeightBuilder::from_safetensors(paths, DType::kBF16);
    t = *wb->get({n, k}, "w");
  }
  return t;
}
void BM_LinearBf16InPlace__qiro(benchmark::State& state) {
  int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  set_num_threads(int(state.range(3)));
  Tensor x = randn({m, k});
  Tensor w = mapped_bf16(n, k);
  double secs = timed(state, [&] { benchmark::DoNotOptimize(linear(x, w)); });
  report_work(state, gemm_work(state), int(state.range(3)), secs);
}
void BM_LinearBf16InPlace__packed(benchmark::State& state) {
  int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  set_num_threads(int(state.range(3)));
  Tensor x = randn({m, k});
  PackedWeight w = *PackedWeight::pack(copy(mapped_bf16(n, k)));
  double secs = timed(state, [&] { benchmark::DoNotOptimize(linear(x, w)); });
  report_work(state, gemm_work(state), int(state.range(3)), secs);
}
const bool kLinearInPlaceRegistered = register_side_by_side(
    "BM_LinearBf16InPlace", {{"qiro", BM_LinearBf16InPlace__qiro}, {"packed", BM_LinearBf16InPlace__packed}},
    {{1152, 3840, 3840, 8}, {1152, 3840, 10240, 8}, {1152, 10240, 3840, 8}, {4224, 3840, 10240, 8},
     {12, 3840, 10240, 8}, {1152, 3840, 10240, 1}, {12, 3840, 10240, 1}},
    0.5);

// ---- convolution -------------------------------------------------------------
// Direct-convolution operations.
Work conv_work(const benchmark::State& state) {
  double c = double(state.range(0)), hw = double(state.range(1));
  return {2.0 * 2 * c * c * 9 * hw * hw, 0};
}
void BM_Conv3x3__qiro(benchmark::State& state) {
  int64_t c = state.range(0), hw = state.range(1);
  set_num_threads(int(state.range(2)));
  Tensor x = randn({2, c, hw, hw}), w = randn({c, c, 3, 3}, 2), b = randn({c}, 3);
  double secs = timed(state, [&] { benchmark::DoNotOptimize(conv2d(x, w, &b, {.stride = 1, .padding = 1})); });
  report_work(state, conv_work(state), int(state.range(2)), secs);
}
void BM_Conv3x3__pytorch(benchmark::State& state) {
  torch_peer(state, "BM_Conv3x3__pytorch" + args_name(state, 3), conv_work(state), int(state.range(2)));
}
const bool kConvRegistered = register_side_by_side(
    "BM_Conv3x3", {{"qiro", BM_Conv3x3__qiro}, {"pytorch", BM_Conv3x3__pytorch}},
    {{320, 64, 8}, {640, 32, 8}, {320, 64, 1}, {640, 32, 1}}, 0.5);

// ---- attention ---------------------------------------------------------------
// The two products q·kᵀ and p·v.
Work attention_work(const benchmark::State& state) {
  return {4.0 * 2 * 8 * 4096.0 * 4096.0 * double(state.range(0)), 0};
}
void BM_Attention__qiro(benchmark::State& state) {
  int64_t d = state.range(0);
  set_num_threads(int(state.range(1)));
  Tensor q = randn({2, 8, 4096, d}), k = randn({2, 8, 4096, d}, 2), v = randn({2, 8, 4096, d}, 3);
  double secs = timed(state, [&] { benchmark::DoNotOptimize(attention(q, k, v)); });
  report_work(state, attention_work(state), int(state.range(1)), secs);
}
void BM_Attention__pytorch(benchmark::State& state) {
  torch_peer(state, "BM_Attention__pytorch" + args_name(state, 2), attention_work(state),
             int(state.range(1)));
}
void attn_args(benchmark::internal::Benchmark* b) {
  for (int t : {8, 1}) {
    b->Args({40, t});
    b->Args({64, t});
  }
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
}
BENCHMARK(BM_Attention__qiro)->Apply(attn_args);
BENCHMARK(BM_Attention__pytorch)->Apply(attn_args);

// ---- norms and activations ------------------------------------------------------
// Each reads its input and writes its output once at least.
constexpr Work kGroupNormWork{0, 2.0 * 4 * 2 * 320 * 64 * 64};
constexpr Work kRowsWork{0, 2.0 * 4 * 8192 * 1280};
void BM_GroupNorm__qiro(benchmark::State& state) {
  set_num_threads(int(state.range(0)));
  Tensor x = randn({2, 320, 64, 64}), w = randn({320}, 2), b = randn({320}, 3);
  double secs = timed(state, [&] { benchmark::DoNotOptimize(group_norm(x, 32, w, b, 1e-5)); });
  report_work(state, kGroupNormWork, int(state.range(0)), secs);
}
void BM_LayerNorm__qiro(benchmark::State& state) {
  set_num_threads(int(state.range(0)));
  Tensor x = randn({8192, 1280}), w = randn({1280}, 2), b = randn({1280}, 3);
  double secs = timed(state, [&] { benchmark::DoNotOptimize(layer_norm(x, &w, &b, 1e-5)); });
  report_work(state, kRowsWork, int(state.range(0)), secs);
}
void BM_Gelu__qiro(benchmark::State& state) {
  set_num_threads(int(state.range(0)));
  Tensor x = randn({8192, 1280});
  double secs = timed(state, [&] { benchmark::DoNotOptimize(gelu_erf(x)); });
  report_work(state, kRowsWork, int(state.range(0)), secs);
}
void BM_Silu__qiro(benchmark::State& state) {
  set_num_threads(int(state.range(0)));
  Tensor x = randn({8192, 1280});
  double secs = timed(state, [&] { benchmark::DoNotOptimize(silu(x)); });
  report_work(state, kRowsWork, int(state.range(0)), secs);
}
void BM_GroupNorm__pytorch(benchmark::State& s) {
  torch_peer(s, "BM_GroupNorm__pytorch" + args_name(s, 1), kGroupNormWork, int(s.range(0)));
}
void BM_LayerNorm__pytorch(benchmark::State& s) {
  torch_peer(s, "BM_LayerNorm__pytorch" + args_name(s, 1), kRowsWork, int(s.range(0)));
}
void BM_Gelu__pytorch(benchmark::State& s) {
  torch_peer(s, "BM_Gelu__pytorch" + args_name(s, 1), kRowsWork, int(s.range(0)));
}
void BM_Silu__pytorch(benchmark::State& s) {
  torch_peer(s, "BM_Silu__pytorch" + args_name(s, 1), kRowsWork, int(s.range(0)));
}
void thread_args(benchmark::internal::Benchmark* b) {
  b->Arg(8)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.3);
}
BENCHMARK(BM_GroupNorm__qiro)->Apply(thread_args);
BENCHMARK(BM_GroupNorm__pytorch)->Apply(thread_args);
BENCHMARK(BM_LayerNorm__qiro)->Apply(thread_args);
BENCHMARK(BM_LayerNorm__pytorch)->Apply(thread_args);
BENCHMARK(BM_Gelu__qiro)->Apply(thread_args);
BENCHMARK(BM_Gelu__pytorch)->Apply(thread_args);
BENCHMARK(BM_Silu__qiro)->Apply(thread_args);
BENCHMARK(BM_Silu__pytorch)->Apply(thread_args);

// ---- quantised matrix-vector product against memory bandwidth -----------------
// A chat model's output projection: 32000 rows of 4096 (larger than the
// caches in every block type).
constexpr int64_t kRows = 32000, kCols = 4096;
const DType kQTypes[] = {DType::kQ4_0, DType::kQ8_0, DType::kQ4_K, DType::kQ5_0, DType::kQ6_K};

// The weights of one type, made once per process.
const Tensor& qmatvec_weights(DType t) {
  static std::map<DType, Tensor> cache;
  auto it = cache.find(t);
  if (it == cache.end()) it = cache.emplace(t, *quantize(randn({kRows, kCols}), t)).first;
  return it->second;
}

// Both sides of the comparison time each iteration as the fastest of three
// runs (STREAM reports its best run too), so a burst of load from other
// processes does not fall on one side only. `measure` returns the seconds of
// one such iteration; it runs once to warm up. The iteration's time is those
// seconds times `scale`; returns the unscaled seconds of all iterations.
template <class F>
double scaled_time(benchmark::State& state, double scale, F&& measure) {
  measure();  // warm up
  double total = 0;
  for (auto _ : state) {
    double s = measure();
    state.SetIterationTime(s * scale);
    total += s;
  }
  return total;
}

void BM_QMatVec__qiro(benchmark::State& state) {
  DType t = kQTypes[state.range(0)];
  set_num_threads(int(state.range(1)));
  const Tensor& w = qmatvec_weights(t);
  Tensor x = randn({1, kCols}, 2);
  double secs = scaled_time(state, 1.0, [&] {
    return best_of_three_seconds([&] { benchmark::DoNotOptimize(linear(x, w)); });
  });
  state.counters["GB/s"] = double(w.nbytes()) * double(state.iterations()) / secs / 1e9;
  state.SetLabel(std::string(dtype_name(t)));
}
// The STREAM triad of the hardware limits, its time scaled to the weights'
// byte count: the time the product would take at the machine's measured
// bandwidth.
void BM_QMatVec__stream(benchmark::State& state) {
  DType t = kQTypes[state.range(0)];
  int threads = int(state.range(1));
  double scale = double(storage_bytes(t, kRows * kCols)) / double(kTriadElems * 12);
  double total = scaled_time(state, scale, [&] { return triad_seconds(threads); });
  state.counters["GB/s"] = double(kTriadElems * 12) * double(state.iterations()) / total / 1e9;
  state.SetLabel(std::string(dtype_name(t)));
}
const bool kQMatVecRegistered = register_side_by_side(
    "BM_QMatVec", {{"qiro", BM_QMatVec__qiro}, {"stream", BM_QMatVec__stream}},
    {{0, 8}, {1, 8}, {2, 8}, {3, 8}, {4, 8}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}, 0.3);

// The peer of the loaders: the file read from the page cache into `buf`
// (sized to the file).
void read_whole(const std::filesystem::path& p, std::vector<char>& buf) {
  int fd = open(p.c_str(), O_RDONLY);
  size_t at = 0;
  ssize_t r;
  while ((r = read(fd, buf.data() + at, buf.size() - at)) > 0) at += size_t(r);
  close(fd);
  benchmark::DoNotOptimize(buf.data());
}

// The folder of the files the loading benchmarks write, removed at exit.
const qiro::test::TempDir& bench_dir() {
  static const qiro::test::TempDir dir("qiro-bench-tensor");
  return dir;
}

// ---- loading safetensors ---------------------------------------------------------
const std::filesystem::path& weights_file() {
  static const std::filesystem::path path = [] {
    auto p = bench_dir() / "weights.safetensors";
    std::vector<std::pair<std::string, Tensor>> ts;
    for (int i = 0; i < 16; ++i) {
      ts.emplace_back("layer." + std::to_string(i) + ".weight", *to_dtype(randn({2048, 2048}, uint32_t(i)), DType::kF16));
    }
    (void)write_safetensors(p, ts);
    return p;
  }();
  return path;
}

void BM_LoadSafetensors__qiro(benchmark::State& state) {
  set_num_threads(int(state.range(0)));
  const auto& p = weights_file();
  timed(state, [&] {
    std::filesystem::path paths[] = {p};
    auto wb = WeightBuilder::from_safetensors(paths, DType::kF16);
    for (int i = 0; i < 16; ++i) {
      // Loading means the values end up in memory of their own.
      benchmark::DoNotOptimize(copy(*wb->get({2048, 2048}, "layer." + std::to_string(i) + ".weight")));
    }
  });
  state.counters["GB/s"] = benchmark::Counter(double(std::filesystem::file_size(p)) * double(state.iterations()),
                                              benchmark::Counter::kIsRate);
}
void BM_LoadSafetensors__read(benchmark::State& state) {
  const auto& p = weights_file();
  std::vector<char> buf(std::filesystem::file_size(p));
  timed(state, [&] { read_whole(p, buf); });
  state.counters["GB/s"] = benchmark::Counter(double(buf.size()) * double(state.iterations()),
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadSafetensors__qiro)->Arg(8)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.3);
BENCHMARK(BM_LoadSafetensors__read)->Arg(8)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.3);

// ---- opening GGUF ------------------------------------------------------------------
constexpr int kGgufTensors = 100'000;

std::string gguf_name(int i) { return "blk." + std::to_string(i / 10) + ".ffn_" + std::to_string(i % 10) + ".weight"; }

const std::filesystem::path& gguf_file() {
  static const std::filesystem::path path = [] {
    auto p = bench_dir() / "descriptors.gguf";
    std::vector<std::pair<std::string, Tensor>> ts;
    Tensor t = zeros({4}, DType::kF32);
    for (int i = 0; i < kGgufTensors; ++i) ts.emplace_back(gguf_name(i), t);
    (void)write_gguf(p, {}, ts);
    return p;
  }();
  return path;
}

void BM_OpenGguf__qiro(benchmark::State& state) {
  const auto& p = gguf_file();
  std::vector<std::string> names;
  for (int i = 0; i < kGgufTensors; ++i) names.push_back(gguf_name(i));
  timed(state, [&] {
    auto f = GgufFile::open(p);
    size_t found = 0;
    for (const auto& n : names) found += f->content().tensor_info(n) != nullptr;
    if (found != names.size()) state.SkipWithError("a tensor is missing");
    benchmark::DoNotOptimize(found);
  });
  state.counters["descriptors/s"] =
      benchmark::Counter(double(kGgufTensors) * double(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_OpenGguf__read(benchmark::State& state) {
  const auto& p = gguf_file();
  std::vector<char> buf(std::filesystem::file_size(p));
  timed(state, [&] { read_whole(p, buf); });
  state.counters["descriptors/s"] =
      benchmark::Counter(double(kGgufTensors) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenGguf__qiro)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.3);
BENCHMARK(BM_OpenGguf__read)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.3);

}  // namespace

BENCHMARK_MAIN();
