// The model hub in the same run as its peers:
//   - a 1 GiB file from the loopback file host into the hub cache with its
//     SHA-256 checked, beside `curl -o` of the same file (and the resident
//     memory the download adds, reported as a counter; and beside each
//     side the one-thread memory copy bandwidth measured in the same run,
//     counter copy_GBps);
//   - SHA-256 over 64 MiB, beside the rate `openssl speed sha256` measures;
//   - reading a 5 MB model-search answer, beside RapidJSON's parse of it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <rapidjson/document.h>

#include "copy_bandwidth.h"
#include "huggingface/search.h"
#include "qiro/hub/client.h"
#include "qiro/hub/sha256.h"
#include "qiro/net/testing/fake_hub.h"
#include "qiro/testing/temp_dir.h"

namespace {

using namespace qiro;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t kFileBytes = 1ull << 30;
// The fake repo is published at this commit, and each record of the search answer repeats it as
// its "sha".
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

// Resident memory now, from /proc/self/statm.
std::int64_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  // The first two fields of statm are the total and the resident size, both in pages, so 25600
  // resident pages of 4096 bytes come to 100 MiB. If the file cannot be read, both stay 0 and so
  // does the result.
  std::int64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Members are destroyed in reverse order, so the hub goes before the file host whose pointer it
// was started with, and the runtime goes after both. Keep that order when adding members. home is
// set before the constructor body runs, so cache can be derived from it there.
struct Fixture {
  Fixture() {
    runtime = std::move(*runtime::Runtime::create({.worker_threads = 4, .blocking_threads = 2}));
    files = std::move(*net::testing::FakeFileHost::start());
    hub = std::move(*net::testing::FakeHub::start(files.get()));
    net::testing::FakeRepo repo{"bench/model", kCommit, {}, ""};
    repo.files.push_back({"weights.safetensors", net::testing::FakeContent::pattern(kFileBytes), true, ""});
    hub->add_repo(repo);
    // The blob is addressed by the SHA-256 of the same pattern at the same length as the repo's
    // file, so curl fetches the very bytes the hub client does.
    blob_url = files->url("/blobs/" + net::testing::pattern_sha256_hex(kFileBytes));
    cache = home / "cache";
  }
  std::unique_ptr<runtime::Runtime> runtime;
  std::unique_ptr<net::testing::FakeFileHost> files;
  std::unique_ptr<net::testing::FakeHub> hub;
  std::string blob_url;
  test::TempDir home{"qiro-bench-hub"};
  fs::path cache;
};

// Built on the first call and then shared. Both download benchmarks call it ahead of their loop,
// which keeps starting the servers out of the timing.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs a program found on PATH and returns true only if it exits by itself with status 0. Its
// stdout is appended to out, or dropped if out is null; its stderr goes to /dev/null.
bool run_program(std::vector<std::string> args, std::string* out = nullptr) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return false;
  // The pointers lead into args, which is held by value and so stays alive and writable until
  // exec. execvp needs the closing null to find the end.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(pipefd[0]);
    execvp(argv[0], argv.data());
    // Reached only if exec failed. _exit leaves the stdio buffers copied from the parent
    // unflushed, so no report text is printed twice; the parent sees 127 and returns false.
    _exit(127);
  }
  ::close(pipefd[1]);
  char buf[4096];
  ssize_t n;
  // Reading ends when no write end of the pipe is open, which is why the parent closes its own
  // first. It drains the pipe even without out, since a child facing a full pipe would block.
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) {
    if (out) out->append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  // Waiting comes after the draining: the other way round, a child with more output than the pipe
  // holds would never exit.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_HubDownload1GiB__qiro(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // With the cache gone, each iteration has to fetch the whole file again; the removal itself is
    // not timed.
    fs::remove_all(f.cache);
    std::int64_t before = resident_bytes();
    state.ResumeTiming();
    hub::HubClientOptions options{.endpoint = f.hub->endpoint(), .cache_dir = f.cache.string(), .progress = false};
    auto client = *hub::HubClient::create(f.runtime->executor(), options);
    auto path = f.runtime->block_on(client.download("bench/model", "main", "weights.safetensors"));
    if (!path) state.SkipWithError(path.error().text().c_str());
    state.PauseTiming();
    // Taken while the client is still alive, and the largest growth of the iterations is kept.
    growth = std::max(growth, resident_bytes() - before);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["rss_growth_MiB"] = static_cast<double>(growth) / (1 << 20);
  bench::report_copy_bandwidth(state);
}
// Wall time, because the download also runs on the runtime's own threads, which the CPU time of
// this thread would miss.
BENCHMARK(BM_HubDownload1GiB__qiro)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_HubDownload1GiB__curl(benchmark::State& state) {
  auto& f = fixture();
  // The hub benchmark removes this directory, and with a benchmark filter it may never have been
  // made; curl -o does not create it.
  fs::create_directories(f.cache);
  std::string target = (f.cache / "curl.bin").string();
  for (auto _ : state) {
    // With -f an HTTP error gives a failing exit status, so an error page is not timed as a
    // download.
    if (!run_program({"curl", "-s", "-f", "-o", target, f.blob_url})) state.SkipWithError("curl failed");
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  bench::report_copy_bandwidth(state);
}
BENCHMARK(BM_HubDownload1GiB__curl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 67108864 bytes, or 256 of the 256 KiB pieces fed below.
constexpr std::size_t kHashBytes = 64u << 20;

void BM_Sha256_64MiB__qiro(benchmark::State& state) {
  std::string data(kHashBytes, '\0');
  net::testing::fill_pattern(0, std::span<char>(data.data(), data.size()));
  hub::Sha256 hash;
  for (auto _ : state) {
    // In 256 KiB pieces, as a download feeds it.
    for (std::size_t at = 0; at < data.size(); at += 256 << 10) hash.update(std::string_view(data).substr(at, 256 << 10));
    benchmark::DoNotOptimize(hash.hex_digest());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHashBytes));
}
BENCHMARK(BM_Sha256_64MiB__qiro)->Unit(benchmark::kMillisecond)->UseRealTime();

// The time `openssl speed` implies for the same 64 MiB, from its rate on
// 16 KiB blocks.
void BM_Sha256_64MiB__openssl(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    if (!run_program({"openssl", "speed", "-seconds", "1", "-bytes", "16384", "sha256"}, &out)) {
      state.SkipWithError("openssl speed failed");
      break;
    }
    // The last line: "sha256   <rate>k" in thousands of bytes per second.
    auto at = out.rfind("sha256");
    double rate_k = 0;
    // The + 6 steps over the word "sha256" itself. The npos test must come first, as the offset
    // means nothing without a match.
    if (at == std::string::npos || std::sscanf(out.c_str() + at + 6, " %lfk", &rate_k) != 1 || rate_k <= 0) {
      state.SkipWithError("openssl speed: no rate");
      break;
    }
    // A rate of 2000000k is 2e9 bytes per second, so 67108864 bytes count as about 33.6 ms.
    state.SetIterationTime(static_cast<double>(kHashBytes) / (rate_k * 1000.0));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHashBytes));
}
// Manual time reports the derived time, not the second or so openssl really runs. The fixed count
// stops the library from adding runs until those small times add up to its minimum.
BENCHMARK(BM_Sha256_64MiB__openssl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// A search answer of about 5 MB: models with tags, a config and siblings.
const std::string& search_answer() {
  static const std::string text = [] {
    std::string s = "[";
    // The size is tested before each record, so the text ends with the first record that reaches
    // 5,000,000 characters.
    for (int i = 0; s.size() < 5'000'000; ++i) {
      if (i) s += ",";
      // Doubled braces are literal ones to fmt. For i = 1234 the record has 9638 downloads and 234
      // likes.
      s += fmt::format(
          R"({{"_id":"{0:024x}","id":"owner{0}/model-{0}","author":"owner{0}","sha":"{1}","createdAt":"2024-01-02T03:04:05.000Z",)"
          R"("lastModified":"2024-05-06T07:08:09.000Z","private":false,"downloads":{2},"likes":{3},)"
          R"("tags":["diffusers","safetensors","text-to-image","license:openrail"],"pipeline_tag":"text-to-image",)"
          R"("library_name":"diffusers","config":{{"diffusers":{{"_class_name":"StableDiffusionXLPipeline"}}}},)"
          R"("siblings":[{{"rfilename":"model_index.json"}},{{"rfilename":"unet/diffusion_pytorch_model.safetensors"}},)"
          R"({{"rfilename":"vae/diffusion_pytorch_model.safetensors"}},{{"rfilename":"text_encoder/model.safetensors"}}]}})",
          i, kCommit, 1000 + i * 7, i % 500);
    }
    return s + "]";
  }();
  return text;
}

void BM_ModelSearchRead5MB__qiro(benchmark::State& state) {
  const auto& text = search_answer();
  for (auto _ : state) {
    auto list = app::read_model_list(text);
    if (!list) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ModelSearchRead5MB__qiro)->Unit(benchmark::kMillisecond)->UseRealTime();

// RapidJSON's DOM of the same text (it builds a tree where we build the
// records).
void BM_ModelSearchRead5MB__rapidjson(benchmark::State& state) {
  const auto& text = search_answer();
  for (auto _ : state) {
    // Declared inside the loop, so freeing the tree is timed along with building it.
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError() || !doc.IsArray()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ModelSearchRead5MB__rapidjson)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Stands outside the unnamed namespace because main must have external linkage.
BENCHMARK_MAIN();
