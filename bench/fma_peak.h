// The cores' f32 FMA peak, measured by the benchmark that reports it, so
// that each figure stands beside what this machine allows.
#pragma once

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace qiro::bench {

// Independent FMA chains per thread, enough to keep both FMA pipes busy
// through their latency; returns the floating-point operations done. With
// 256-bit vectors there are sixteen registers: twelve chains and the two
// operands fit, sixteen chains would spill to the stack each step and
// measure the loads and stores instead (about half the real peak).
// The processors of the process's set, one per thread, or none when the set
// has fewer than `threads` (then the scheduler places them).
inline std::vector<int> processors_for(int threads) {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
  }
  if (int(cpus.size()) < threads) cpus.clear();
  return cpus;
}

inline double fma_chains_256(int64_t iters) {
  __m256 acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_ps(float(i));
  const __m256 a = _mm256_set1_ps(0.999f), b = _mm256_set1_ps(1e-3f);
  for (int64_t it = 0; it < iters; ++it) {
#pragma GCC unroll 12
    for (auto& x : acc) x = _mm256_fmadd_ps(x, a, b);
  }
  float sink = 0;
  for (auto& x : acc) sink += _mm256_cvtss_f32(x);
  benchmark::DoNotOptimize(sink);
  return double(iters) * 12 * 8 * 2;
}
__attribute__((target("avx512f"))) inline double fma_chains_512(int64_t iters) {
  __m512 acc[16];
  for (int i = 0; i < 16; ++i) acc[i] = _mm512_set1_ps(float(i));
  const __m512 a = _mm512_set1_ps(0.999f), b = _mm512_set1_ps(1e-3f);
  for (int64_t it = 0; it < iters; ++it) {
#pragma GCC unroll 16
    for (auto& x : acc) x = _mm512_fmadd_ps(x, a, b);
  }
  float sink = 0;
  for (auto& x : acc) sink += _mm512_cvtss_f32(x);
  benchmark::DoNotOptimize(sink);
  return double(iters) * 16 * 16 * 2;
}

// Whether the peak is that of 512-bit FMAs (the instruction set our
// kernels then use) rather than 256-bit ones.
inline bool fma_peak_is_512() { return __builtin_cpu_supports("avx512f"); }

// f32 GFLOPS the cores can reach on `threads` threads: one core's FMA
// peak (512-bit vectors where the CPU has them; the best of twenty short
// runs, so that one of them finds the core free on a shared machine) times
// the threads. Measuring all threads at once would only show how busy the
// machine is.
inline double peak_gflops(int threads) {
  static const double core = [] {
    const bool wide = fma_peak_is_512();
    const int64_t iters = 2'000'000;
    double best = 0;
    for (int run = 0; run < 20; ++run) {
      auto t0 = std::chrono::steady_clock::now();
      double flops = wide ? fma_chains_512(iters / 2) : fma_chains_256(iters);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      best = std::max(best, flops / secs / 1e9);
    }
    return best;
  }();
  return core * threads;
}

// f32 GFLOPS the machine gives `threads` threads right now: each thread
// runs the same fixed share of FMA chains (about 20 ms at the peak), all at
// once, and the time is that of the last to finish, as for a parallel
// product cut into equal parts; the median of five such runs. On a quiet
// machine this is near peak_gflops; on one shared with other work it shows
// roughly how much of the peak was there to be had around the time a
// figure beside it was measured (the load moves, so it is no bound).
inline double available_gflops(int threads) {
  const bool wide = fma_peak_is_512();
  const int64_t iters = 1'000'000;
  // One processor each: left to the scheduler, these freshly started
  // threads were often stacked two to a processor while another stood
  // idle, and the figure showed that instead of what the cores give.
  const std::vector<int> cpus = processors_for(threads);
  std::vector<double> rates;
  for (int run = 0; run < 5; ++run) {
    std::vector<double> flops(static_cast<size_t>(threads), 0.0);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&flops, &cpus, t, wide] {
        if (!cpus.empty()) {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(cpus[size_t(t)], &one);
          pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        }
        flops[size_t(t)] = wide ? fma_chains_512(iters / 2) : fma_chains_256(iters);
      });
    }
    for (auto& th : pool) th.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double total = 0;
    for (double f : flops) total += f;
    rates.push_back(total / secs / 1e9);
  }
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

}  // namespace qiro::bench
