// Decompressing the whole embedded front end, as the shell does when the
// page loads, beside the brotli command-line tool (Debian brotli 1.0)
// decompressing the same compressed files, one run per file. The tool's
// time includes starting its processes, which dominates at this size.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qiro/testing/bytes.h"
#include "qiro/testing/temp_dir.h"
#include "shell/assets.h"

namespace {

using qiro::app::shell::embedded_assets;

size_t bundle_bytes() {
  size_t total = 0;
  for (const auto& asset : embedded_assets()) total += asset.raw_size;
  return total;
}

void BM_BundleDecompress__qiro(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& asset : embedded_assets()) {
      auto body = qiro::app::shell::brotli_decompress({asset.data, asset.size}, asset.raw_size);
      if (!body) state.SkipWithError(body.error().c_str());
      benchmark::DoNotOptimize(body);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bundle_bytes()));
}
BENCHMARK(BM_BundleDecompress__qiro)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BundleDecompress__brotli_cli(benchmark::State& state) {
  qiro::test::TempDir dir("qiro-bench-bundle");
  std::string files;
  size_t n = 0;
  for (const auto& asset : embedded_assets()) {
    const std::string path = dir.file(fmt::format("{}.br", n++));
    qiro::test::write_file(path, std::string_view(reinterpret_cast<const char*>(asset.data), asset.size));
    files += " " + path;
  }
  // The tool takes one file per run with -c: one run per file, as a build
  // script unpacking the bundle would do.
  const std::string command = "for f in" + files + "; do brotli -d -c \"$f\" || exit 1; done";
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
      state.SkipWithError("cannot run brotli");
      break;
    }
    char buffer[1 << 16];
    size_t read = 0;
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) read += got;
    if (::pclose(pipe) != 0 || read != bundle_bytes()) state.SkipWithError("brotli -d failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bundle_bytes()));
}
BENCHMARK(BM_BundleDecompress__brotli_cli)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
