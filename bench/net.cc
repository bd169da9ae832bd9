// The HTTP client against Debian's curl command, both fetching from the same
// loopback server in the same run: throughput of a 1 GiB download written to
// /dev/null, and the round trip of a small HTTPS request on a kept-alive
// connection. The ratios are printed at the end (qiro time / curl time, and
// qiro throughput / curl throughput).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qiro/net/http.h"
#include "qiro/net/testing/test_server.h"

namespace {

using namespace qiro;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDownloadBytes = 1ull << 30;
constexpr int kRoundTrips = 200;

struct Fixture {
  Fixture() {
    runtime = std::move(*runtime::Runtime::create({.worker_threads = 4, .blocking_threads = 2}));
    certs = *net::testing::make_test_certificates();
    plain = std::move(*net::testing::TestServer::start());
    secure = std::move(*net::testing::TestServer::start({.tls = &certs}));
    plain->route("GET", "/big", [](const net::testing::ReceivedRequest&) { return net::testing::Reply::pattern(kDownloadBytes); });
    secure->route("GET", "/small", [](const net::testing::ReceivedRequest&) {
      return net::testing::Reply::text(200, "{\"ok\":true}", "application/json");
    });
    ca_file = std::filesystem::temp_directory_path() / ("qiro-bench-ca-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(ca_file) << certs.ca_pem;
    client = *net::Client::create(runtime->executor(), {.tls = {.extra_ca_pem = certs.ca_pem}});
  }
  ~Fixture() {
    client.reset();
    std::filesystem::remove(ca_file);
  }
  std::unique_ptr<runtime::Runtime> runtime;
  net::testing::TestCertificates certs;
  std::unique_ptr<net::testing::TestServer> plain, secure;
  std::filesystem::path ca_file;
  std::shared_ptr<net::Client> client;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double qiro_download_rate = 0, curl_download_rate = 0, qiro_trip = 0, curl_trip = 0;

bool run_curl(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string program = "curl";
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Every URL after the first writes to standard output.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    execvp("curl", argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Download1GiB__qiro(benchmark::State& state) {
  auto& f = fixture();
  double seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto written = f.runtime->block_on([](net::Client& c, std::string url) -> runtime::Task<std::expected<std::uint64_t, net::Error>> {
      net::Request request{.url = url};
      auto stream = co_await c.open(std::move(request));
      if (!stream) co_return std::unexpected(stream.error());
      co_return co_await stream->read_to_file("/dev/null");
    }(*f.client, f.plain->url("/big")));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!written || *written != kDownloadBytes) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadBytes));
  qiro_download_rate = static_cast<double>(state.iterations() * kDownloadBytes) / seconds;
}
BENCHMARK(BM_Download1GiB__qiro)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Download1GiB__curl(benchmark::State& state) {
  auto& f = fixture();
  double seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    bool ok = run_curl({"-s", "-f", "-o", "/dev/null", f.plain->url("/big")});
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadBytes));
  curl_download_rate = static_cast<double>(state.iterations() * kDownloadBytes) / seconds;
}
BENCHMARK(BM_Download1GiB__curl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Per request, from one task, after a first request opened the connection.
void BM_SmallHttpsRoundTrip__qiro(benchmark::State& state) {
  auto& f = fixture();
  auto run = [](net::Client& c, std::string url, int n) -> runtime::Task<bool> {
    for (int i = 0; i < n; ++i) {
      net::Request request{.url = url};
      auto r = co_await c.send(std::move(request));
      if (!r || r->status != 200) co_return false;
    }
    co_return true;
  };
  if (!f.runtime->block_on(run(*f.client, f.secure->url("/small"), 1))) state.SkipWithError("request failed");
  for (auto _ : state) {
    auto start = Clock::now();
    if (!f.runtime->block_on(run(*f.client, f.secure->url("/small"), kRoundTrips))) state.SkipWithError("request failed");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / kRoundTrips);
  }
}
BENCHMARK(BM_SmallHttpsRoundTrip__qiro)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);

// One curl process fetching the URL many times over its kept-alive
// connection; the cost of one extra request is the difference between a run
// of N + 1 requests and a run of 1, divided by N.
void BM_SmallHttpsRoundTrip__curl(benchmark::State& state) {
  auto& f = fixture();
  auto run = [&](int n) {
    std::vector<std::string> args = {"-s", "-f", "-o", "/dev/null", "--cacert", f.ca_file.string()};
    for (int i = 0; i < n; ++i) args.push_back(f.secure->url("/small"));
    auto start = Clock::now();
    bool ok = run_curl(args);
    return ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1.0;
  };
  for (auto _ : state) {
    double one = run(1);
    double many = run(kRoundTrips + 1);
    if (one < 0 || many < 0) state.SkipWithError("curl failed");
    state.SetIterationTime(std::max(many - one, 0.0) / kRoundTrips);
  }
}
BENCHMARK(BM_SmallHttpsRoundTrip__curl)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      std::string name = run.benchmark_name();
      double t = run.GetAdjustedRealTime();
      if (name.find("SmallHttpsRoundTrip__qiro") != std::string::npos) qiro_trip = t;
      if (name.find("SmallHttpsRoundTrip__curl") != std::string::npos) curl_trip = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (qiro_download_rate > 0 && curl_download_rate > 0) {
    std::printf("download 1 GiB: qiro %.0f MiB/s, curl %.0f MiB/s, ratio %.2f of curl's throughput\n",
                qiro_download_rate / (1 << 20), curl_download_rate / (1 << 20), qiro_download_rate / curl_download_rate);
  }
  if (qiro_trip > 0 && curl_trip > 0) {
    std::printf("small HTTPS round trip (kept alive): qiro %.1f us, curl %.1f us, ratio %.2f of curl's time\n", qiro_trip,
                curl_trip, qiro_trip / curl_trip);
  }
  benchmark::Shutdown();
}
