// Where one call's wall time goes, by kind of tensor operation (the
// tensor library's op table), for the benchmarks' --op-table modes.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "fma_peak.h"
#include "qiro/tensor/op_timing.h"
#include "qiro/tensor/parallel.h"

namespace qiro::bench {

// CPU seconds this process has used: on a shared machine wall time counts
// other people's work too, CPU time over threads only ours.
inline double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Page faults this process has taken (fresh memory touched, mapped file
// pages met): a warm call that takes many is allocating as it goes.
inline long process_page_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt + u.ru_majflt;
}

// `call` (returning true on success) runs once to warm the caches up, then
// once timed, and the table is printed; 1 when a call fails.
template <class F>
int print_op_table(const std::string& title, int threads, F&& call) {
  using Clock = std::chrono::steady_clock;
  tensor::set_num_threads(threads);
  if (!call()) return 1;
  tensor::set_op_timing(true);
  const auto t0 = Clock::now();
  const double c0 = process_cpu_seconds();
  const long f0 = process_page_faults();
  const bool ok = call();
  const long faults = process_page_faults() - f0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = process_cpu_seconds() - c0;
  tensor::set_op_timing(false);
  if (!ok) return 1;
  double counted = 0, cpu_counted = 0, busy = 0;
  for (const auto& t : tensor::op_times()) busy += t.busy_seconds;
  std::printf("%s, %d threads: %.3f s wall, %.2f CPU s, %.2f CPU s in work, %ld page faults\n", title.c_str(),
              threads, wall, cpu, busy, faults);
  std::printf("%-24s %6s %8s %8s %8s %8s %6s %8s %8s\n", "operation", "calls", "wall s", "CPU s", "work s",
              "spin s", "work%", "GFLOP", "GFLOP/s");
  for (const auto& t : tensor::op_times()) {
    counted += t.seconds;
    cpu_counted += t.cpu_seconds;
    std::printf("%-24s %6ld %8.3f %8.3f %8.3f %8.3f %5.1f%%", t.kind.c_str(), long(t.calls), t.seconds,
                t.cpu_seconds, t.busy_seconds, t.cpu_seconds - t.busy_seconds, 100 * t.busy_seconds / busy);
    if (t.flops > 0) {
      std::printf(" %8.1f %8.1f\n", t.flops / 1e9, t.flops / t.seconds / 1e9);
    } else {
      std::printf("\n");
    }
  }
  std::printf("%-24s %6s %8.3f %8.3f\n", "between operations", "", wall - counted, cpu - cpu_counted);
  std::printf("FMA peak at %d threads: %.0f GFLOP/s\n", threads, peak_gflops(threads));
  return 0;
}

}  // namespace qiro::bench
