// The HTTP client against Debian's curl command, both fetching from the same
// Debian nginx on 127.0.0.1 in the same run: a 1 GiB download over http and
// https written to /dev/null, the same over both written to a file, and the
// time of one small HTTPS request on a kept-alive connection (200 in a row,
// from a task of the runtime's pool for qiro; timed by curl itself, process
// start left out, for curl).
// A file download starts from no file and a flushed file system on both
// sides. The ratios are printed at the end (qiro time / curl time; the
// median of the repetitions with --benchmark_repetitions), each download
// with the one-thread memory copy bandwidth measured beside it (counter
// copy_GBps), the ceiling of a stream of bytes through memory.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "copy_bandwidth.h"
#include "qiro/net/http.h"
#include "qiro/net/testing/nginx.h"
#include "qiro/net/testing/test_server.h"
#include "qiro/testing/temp_dir.h"

namespace {

using namespace qiro;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t kDownloadBytes = 1ull << 30;
constexpr int kRoundTrips = 200;

struct Fixture {
  Fixture() {
    runtime = std::move(*runtime::Runtime::create({.worker_threads = 4, .blocking_threads = 2}));
    certs = *net::testing::make_test_certificates();
    fs::create_directories(dir / "www");
    // A sparse file in memory (tmpfs reads its holes as the shared zero
    // page), so the server's cost is the same small one in every run and
    // the disk and page cache, shared with the rest of the machine, stay
    // out of the measure.
    fs::path shm = "/dev/shm";
    big = (fs::is_directory(shm) ? shm : dir.path()) / ("qiro-bench-net-" + std::to_string(::getpid()) + ".bin");
    std::ofstream(big).close();
    fs::resize_file(big, kDownloadBytes);
    fs::create_symlink(big, dir / "www" / "big");
    std::ofstream(dir / "www" / "small.json") << "{\"ok\":true}";
    std::ofstream(dir / "ca.pem") << certs.ca_pem;
    auto p = net::testing::Nginx::start({.root = dir / "www"});
    auto s = net::testing::Nginx::start({.root = dir / "www", .tls = &certs});
    if (!p || !s) {
      error = !p ? p.error() : s.error();
      return;
    }
    plain = std::move(*p);
    secure = std::move(*s);
    client = *net::Client::create(runtime->executor(), {.tls = {.extra_ca_pem = certs.ca_pem}});
  }
  ~Fixture() {
    client.reset();
    plain.reset();
    secure.reset();
    std::error_code ec;
    fs::remove(big, ec);
  }
  std::unique_ptr<runtime::Runtime> runtime;
  net::testing::TestCertificates certs;
  test::TempDir dir{"qiro-bench-net"};
  fs::path big;
  std::string error;
  std::unique_ptr<net::testing::Nginx> plain, secure;
  std::shared_ptr<net::Client> client;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Seconds per iteration of each benchmark, for the ratios at the end, and
// the copy bandwidth measured beside it.
std::map<std::string, double> seconds_of;
std::map<std::string, double> copy_of;

// Runs curl with `args`; its standard output, or none when it failed.
std::optional<std::string> run_curl_output(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string program = "curl";
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    execvp("curl", argv.data());
    _exit(127);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool run_curl(std::vector<std::string> args) { return run_curl_output(std::move(args)).has_value(); }

bool ready(benchmark::State& state) {
  if (fixture().error.empty()) return true;
  state.SkipWithError(fixture().error.c_str());
  return false;
}

std::string download_url(bool tls) { return (tls ? fixture().secure : fixture().plain)->url("/big"); }
fs::path download_target(bool to_file) { return to_file ? fixture().dir / "download.bin" : fs::path("/dev/null"); }

// Before each download, untimed and the same for both sides: the file the
// last one wrote is removed and its data flushed, so neither pays for
// truncating or writing back another run's gigabyte. (Overwriting a file of
// 1 GiB still in the page cache takes curl twice as long as a fresh one.)
void fresh_target(benchmark::State& state, bool to_file) {
  if (!to_file) return;
  state.PauseTiming();
  fs::path target = download_target(true);
  std::error_code ec;
  fs::remove(target, ec);
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::syncfs(dir);
    ::close(dir);
  }
  state.ResumeTiming();
}

void download_qiro(benchmark::State& state, bool tls, bool to_file) {
  if (!ready(state)) return;
  auto& f = fixture();
  for (auto _ : state) {
    fresh_target(state, to_file);
    auto written = f.runtime->block_on(
        [](net::Client& c, std::string url, fs::path target) -> runtime::Task<std::expected<std::uint64_t, net::Error>> {
          net::Request request{.url = url};
          auto stream = co_await c.open(std::move(request));
          if (!stream) co_return std::unexpected(stream.error());
          co_return co_await stream->read_to_file(target);
        }(*f.client, download_url(tls), download_target(to_file)));
    if (!written || *written != kDownloadBytes) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadBytes));
  bench::report_copy_bandwidth(state);
}

void download_curl(benchmark::State& state, bool tls, bool to_file) {
  if (!ready(state)) return;
  auto& f = fixture();
  for (auto _ : state) {
    fresh_target(state, to_file);
    bool ok = run_curl({"-s", "-f", "--cacert", (f.dir / "ca.pem").string(), "-o", download_target(to_file).string(),
                        download_url(tls)});
    if (!ok) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadBytes));
  bench::report_copy_bandwidth(state);
}

void BM_DownloadHttp1GiB__qiro(benchmark::State& state) { download_qiro(state, false, false); }
void BM_DownloadHttp1GiB__curl(benchmark::State& state) { download_curl(state, false, false); }
void BM_DownloadHttps1GiB__qiro(benchmark::State& state) { download_qiro(state, true, false); }
void BM_DownloadHttps1GiB__curl(benchmark::State& state) { download_curl(state, true, false); }
void BM_DownloadHttp1GiBToFile__qiro(benchmark::State& state) { download_qiro(state, false, true); }
void BM_DownloadHttp1GiBToFile__curl(benchmark::State& state) { download_curl(state, false, true); }
void BM_DownloadHttps1GiBToFile__qiro(benchmark::State& state) { download_qiro(state, true, true); }
void BM_DownloadHttps1GiBToFile__curl(benchmark::State& state) { download_curl(state, true, true); }
BENCHMARK(BM_DownloadHttp1GiB__qiro)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DownloadHttp1GiB__curl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DownloadHttps1GiB__qiro)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DownloadHttps1GiB__curl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DownloadHttp1GiBToFile__qiro)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DownloadHttp1GiBToFile__curl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DownloadHttps1GiBToFile__qiro)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DownloadHttps1GiBToFile__curl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Per request, from one task, after a first request opened the connection.
void BM_SmallHttpsRequest__qiro(benchmark::State& state) {
  if (!ready(state)) return;
  auto& f = fixture();
  auto run = [](net::Client& c, std::string url, int n) -> runtime::Task<bool> {
    for (int i = 0; i < n; ++i) {
      net::Request request{.url = url};
      auto r = co_await c.send(std::move(request));
      if (!r || r->status != 200) co_return false;
    }
    co_return true;
  };
  std::string url = f.secure->url("/small.json");
  // The requests run in a task of the runtime's pool, as the application's
  // commands do.
  auto on_pool = [&](int n) {
    return f.runtime->block_on(boost::asio::co_spawn(f.runtime->executor(), run(*f.client, url, n), boost::asio::use_awaitable));
  };
  if (!on_pool(1)) state.SkipWithError("request failed");
  for (auto _ : state) {
    auto start = Clock::now();
    if (!on_pool(kRoundTrips)) state.SkipWithError("request failed");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / kRoundTrips);
  }
}
BENCHMARK(BM_SmallHttpsRequest__qiro)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);

// One curl process fetching the URL many times over its kept-alive
// connection; curl times each transfer itself (-w %{time_total}), and the
// first, which opens the connection, is left out. The start of the curl
// process is not counted.
void BM_SmallHttpsRequest__curl(benchmark::State& state) {
  if (!ready(state)) return;
  auto& f = fixture();
  for (auto _ : state) {
    std::vector<std::string> args = {"-s", "-f", "--cacert", (f.dir / "ca.pem").string(), "-w", "%{time_total}\n"};
    for (int i = 0; i < kRoundTrips + 1; ++i) {
      args.insert(args.end(), {"-o", "/dev/null", f.secure->url("/small.json")});
    }
    auto out = run_curl_output(args);
    std::vector<double> times;
    for (std::size_t at = 0; out && at < out->size();) {
      auto end = out->find('\n', at);
      times.push_back(std::strtod(out->c_str() + at, nullptr));
      at = end == std::string::npos ? out->size() : end + 1;
    }
    if (times.size() != static_cast<std::size_t>(kRoundTrips + 1)) {
      state.SkipWithError("curl failed");
      break;
    }
    double sum = 0;
    for (std::size_t i = 1; i < times.size(); ++i) sum += times[i];
    state.SetIterationTime(sum / kRoundTrips);
  }
}
BENCHMARK(BM_SmallHttpsRequest__curl)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);

std::string fmt_gbps(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB/s", v);
  return text;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      // With --benchmark_repetitions the median of the repetitions stands
      // for the name.
      bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") continue;
      const std::string& name = run.run_name.function_name;
      if (!aggregate && medians_.contains(name)) continue;
      if (aggregate) medians_.insert(name);
      seconds_of[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (auto copy = run.counters.find("copy_GBps"); copy != run.counters.end()) copy_of[name] = copy->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [name, ours] : seconds_of) {
    auto cut = name.find("__qiro");
    if (cut == std::string::npos) continue;
    auto peer = seconds_of.find(name.substr(0, cut) + "__curl" + name.substr(cut + 6));
    if (peer == seconds_of.end() || peer->second <= 0) continue;
    const std::string base = name.substr(0, cut);
    std::string copy;
    if (copy_of.contains(name) && copy_of.contains(peer->first)) {
      copy = " (copy bandwidth " + fmt_gbps(copy_of[name]) + " beside qiro, " + fmt_gbps(copy_of[peer->first]) +
             " beside curl)";
    }
    std::printf("%s: qiro %.4g s, curl %.4g s, ratio %.2f of curl's time%s\n", base.c_str(), ours, peer->second,
                ours / peer->second, copy.c_str());
  }
  benchmark::Shutdown();
}
