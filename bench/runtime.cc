// Handing blocking work to the runtime's blocking pool and getting the result
// back in a task, against the peer a C++ programmer would reach for:
// std::async with a future.
#include <future>

#include <benchmark/benchmark.h>

#include "qiro/runtime/runtime.h"

namespace {

using qiro::runtime::Runtime;
using qiro::runtime::Task;

void BM_BlockingRoundTrip__qiro(benchmark::State& state) {
  auto rt = std::move(*Runtime::create({.worker_threads = 16, .blocking_threads = 4}));
  for (auto _ : state) {
    int v = rt->block_on([](Runtime& rt) -> Task<int> { co_return co_await rt.spawn_blocking([] { return 7; }); }(*rt));
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_BlockingRoundTrip__qiro);

void BM_BlockingRoundTrip__std_async(benchmark::State& state) {
  for (auto _ : state) {
    int v = std::async(std::launch::async, [] { return 7; }).get();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_BlockingRoundTrip__std_async);

}  // namespace

BENCHMARK_MAIN();
