#pragma once
// Benchmarks whose two sides each run in a process of their own, so that a
// side's peak resident memory is that of its model alone: the child prints
// one JSON object ({"seconds", "median", "maxrss_kb", "setup"}), and the
// benchmark reports its figures beside the one-minute load average at its
// start. Ours is the benchmark binary started again with a child flag,
// PyTorch's its own interpreter.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "fma_peak.h"

namespace qiro::bench {

struct PeerRun {
  double seconds = 0;  // the fastest timed call
  double median = 0;   // the median timed call
  double maxrss_kb = 0;
  std::string setup;
};

inline std::optional<double> json_number(const std::string& text, const char* key) {
  const std::string quoted = fmt::format("\"{}\":", key);
  const size_t at = text.find(quoted);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + quoted.size(), nullptr);
}

inline std::optional<PeerRun> run_json(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  if (pclose(p) != 0) return std::nullopt;
  auto s = json_number(text, "seconds");
  auto m = json_number(text, "maxrss_kb");
  if (!s || !m) return std::nullopt;
  PeerRun run{*s, json_number(text, "median").value_or(*s), *m, ""};
  if (size_t at = text.find("\"setup\": \""); at != std::string::npos) {
    const size_t open = at + 10, close = text.find('"', open);
    run.setup = text.substr(open, close - open);
  }
  return run;
}

// Memory the kernel says new work can have, in GiB.
inline double available_gib() {
  FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "MemAvailable: %lf kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb / (1024.0 * 1024.0);
}

inline double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The path of this binary, which runs our side's children.
inline std::string self_path() {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, size_t(n)) : std::string();
}

// Runs one side's child (`cmd`) when `need_gib` of memory is available and
// reports its figures; `flops` (0: none) gives GFLOPS beside the FMA peak
// of `threads` threads.
inline void report_child(benchmark::State& state, const std::string& cmd, double need_gib, double flops,
                  int threads) {
  const double have = available_gib();
  if (have < need_gib) {
    const std::string why = fmt::format("skipped: {:.1f} GiB available, {:.0f} needed", have, need_gib);
    state.SkipWithError(why.c_str());
    return;
  }
  const double load = load_average();
  const auto run = run_json(cmd);
  if (!run) {
    state.SkipWithError("run failed (for PyTorch: python3-torch missing?)");
    return;
  }
  for (auto _ : state) state.SetIterationTime(run->seconds);
  state.counters["s"] = run->seconds;
  state.counters["median_s"] = run->median;
  state.counters["peak_RSS_GiB"] = run->maxrss_kb / (1024.0 * 1024.0);
  state.counters["load1"] = load;
  if (flops > 0) {
    state.counters["GFLOPS"] = flops / run->seconds / 1e9;
    state.counters["peak_GFLOPS"] = peak_gflops(threads);
  }
  state.SetLabel(run->setup);
}

// Prints what a child measured: the fastest and the median of `times`.
inline void print_child_json(std::vector<double> times, const char* setup) {
  if (times.empty()) times.push_back(0);
  std::sort(times.begin(), times.end());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("{\"seconds\": %f, \"median\": %f, \"maxrss_kb\": %ld, \"setup\": \"%s\"}\n", times.front(),
              times[times.size() / 2], usage.ru_maxrss, setup);
}

}  // namespace qiro::bench
