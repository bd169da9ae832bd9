// The memory copy bandwidth the machine gives right now, measured in the
// same run as the figures it stands beside (a download or a decode moves
// every byte through memory at least once, so this is its ceiling, as the
// FMA rate is that of a product).
#pragma once

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "fma_peak.h"

namespace qiro::bench {

// STREAM's copy, c[i] = a[i] over 8-byte words, on `threads` threads at
// once, each over arrays of its own of 64 MiB (twice this machine's
// last-level cache, so the copy runs from memory to memory, not within the
// cache). Counted as STREAM counts it: the bytes read plus the bytes
// written, in GB/s (10^9). The best of five runs after a first that
// touches every page; each thread on its own processor of the process's
// set where there are enough. A run takes a few tens of milliseconds.
inline double copy_gbps(int threads = 1) {
  constexpr std::size_t kWords = (64u << 20) / sizeof(double);
  const std::vector<int> cpus = processors_for(threads);
  std::vector<std::unique_ptr<double[]>> from, to;
  for (int t = 0; t < threads; ++t) {
    from.push_back(std::make_unique<double[]>(kWords));
    to.push_back(std::make_unique<double[]>(kWords));
    for (std::size_t i = 0; i < kWords; ++i) from.back()[i] = double(i);
  }
  double best = 1e30;
  for (int run = 0; run < 6; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        if (!cpus.empty()) {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(cpus[std::size_t(t)], &one);
          pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        }
        double* __restrict dst = to[std::size_t(t)].get();
        const double* __restrict src = from[std::size_t(t)].get();
        for (std::size_t i = 0; i < kWords; ++i) dst[i] = src[i];
        benchmark::ClobberMemory();
      });
    }
    for (auto& th : pool) th.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (run > 0) best = std::min(best, s);
  }
  for (auto& c : to) benchmark::DoNotOptimize(c[kWords / 2]);
  return 2.0 * kWords * sizeof(double) * threads / best / 1e9;
}

// Sets the counter "copy_GBps" of `state` to the copy bandwidth of
// `threads` threads measured now (one for a single stream of bytes).
inline void report_copy_bandwidth(benchmark::State& state, int threads = 1) {
  state.counters["copy_GBps"] = copy_gbps(threads);
}

}  // namespace qiro::bench
