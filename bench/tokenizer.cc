// Tokenizer: loading the Gemma 3 tokenizer.json and encoding text with it,
// against the reference encoder (the `tokenizers` npm package, a binding of
// the library the format comes from) on the same file and text in the same
// run. The peer runs in a node process and times its own work, so process
// start and pipe traffic are not counted.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qiro/json/reader.h"
#include "qiro/os/process.h"
#include "peer_process.h"
#include "qiro/tokenizer/tokenizer.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qiro::tokenizer::Tokenizer;

const fs::path kRoot = QIRO_SOURCE_DIR;
const fs::path kGemma = kRoot / "build/tokenizer-deps/models/gemma3/tokenizer.json";

using qiro::test::read_file;

// The golden corpus joined by line feeds, repeated to about 100 KB, and
// written to a file the peer reads too.
const std::string& corpus_text() {
  static const std::string text = [] {
    auto doc = qiro::json::parse(read_file(kRoot / "tools/tokenizer/corpus.json"));
    std::string one;
    if (doc && doc->as_array()) {
      for (const auto& v : *doc->as_array()) {
        if (auto s = v.as_string()) {
          one += *s;
          one += '\n';
        }
      }
    }
    std::string all;
    while (!one.empty() && all.size() < 100 * 1024) all += one;
    return all;
  }();
  return text;
}

fs::path corpus_file() {
  static const fs::path path = [] {
    static const qiro::test::TempDir dir("qiro-bench-tokenizer");
    fs::path p = dir / "corpus.txt";
    qiro::test::write_file(p, corpus_text());
    return p;
  }();
  return path;
}

// One node process running tools/tokenizer/bench_peer.js.
qiro::bench::PeerProcess& peer() {
  static qiro::bench::PeerProcess process({"node", (kRoot / "tools/tokenizer/bench_peer.js").string()});
  return process;
}
constexpr std::chrono::seconds kPeerLimit(120);

// Our side is timed by hand too, so both sides carry the same run name
// suffix and the ratio script pairs them.
template <typename F>
double seconds(F f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_GemmaLoad__qiro(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<qiro::tokenizer::Result<Tokenizer>> t;
    state.SetIterationTime(seconds([&] { t.emplace(Tokenizer::from_file(kGemma)); }));
    if (!*t) {
      state.SkipWithError((*t).error().message.c_str());
      return;
    }
  }
}
BENCHMARK(BM_GemmaLoad__qiro)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void BM_GemmaLoad__reference(benchmark::State& state) {
  for (auto _ : state) {
    double ns = peer().run("load", kGemma.string(), kPeerLimit);
    if (ns < 0) {
      state.SkipWithError("reference peer not available (scripts/install-deps.sh)");
      return;
    }
    state.SetIterationTime(ns / 1e9);
  }
}
BENCHMARK(BM_GemmaLoad__reference)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void BM_GemmaEncode__qiro(benchmark::State& state) {
  static auto t = Tokenizer::from_file(kGemma);
  if (!t) {
    state.SkipWithError(t.error().message.c_str());
    return;
  }
  const std::string& text = corpus_text();
  for (auto _ : state) {
    state.SetIterationTime(seconds([&] {
      auto ids = t->encode(text, true);
      benchmark::DoNotOptimize(ids);
    }));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GemmaEncode__qiro)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_GemmaEncode__reference(benchmark::State& state) {
  if (peer().run("load", kGemma.string(), kPeerLimit) < 0) {
    state.SkipWithError("reference peer not available (scripts/install-deps.sh)");
    return;
  }
  const fs::path file = corpus_file();
  for (auto _ : state) {
    double ns = peer().run("encode", file.string(), kPeerLimit);
    if (ns < 0) {
      state.SkipWithError("reference peer failed");
      return;
    }
    state.SetIterationTime(ns / 1e9);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus_text().size()));
}
BENCHMARK(BM_GemmaEncode__reference)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
