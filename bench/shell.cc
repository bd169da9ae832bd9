// The desktop shell's paths, each beside a peer in the same run:
// - a command call from the page through the bridge (get_render), beside a
//   fetch from the same page to a loopback Beast HTTP endpoint answering the
//   same JSON;
// - a 10 MB PNG served to the page through the local-file scheme, beside
//   reading the same file from the page cache;
// - decompressing the whole embedded front end, beside the brotli
//   command-line tool (Debian brotli 1.0) on the same compressed files.
//
// The page benchmarks run the real program's window on a virtual display
// (Xvfb, started here on a free display number): the main thread runs the
// window and Google Benchmark runs on a thread of its own, driving the page
// with scripts. Without Xvfb they are skipped with a reason.
#include <cairo.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "lib/command_table.h"
#include "lib/startup.h"
#include "qiro/net/testing/test_server.h"
#include "qiro/os/process.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/temp_dir.h"
#include "shell/assets.h"
#include "shell/shell.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qiro::app::shell::embedded_assets;

// Moments the far side of a round trip saw a call arrive. Two calls made
// back to back from the page arrive one whole round trip apart, measured on
// one clock at nanosecond resolution (the page's own clock is coarsened).
class Arrivals {
 public:
  void mark() {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    at_.push_back(now);
  }
  std::vector<Clock::time_point> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(at_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Clock::time_point> at_;
};

// The program's window, for the benchmarks' thread.
class Page {
 public:
  explicit Page(qiro::webview::Window& window) : window_(&window) {}

  // Runs `body` as the body of an async function in the page and returns
  // its result as JSON text. Not on the main thread.
  std::expected<std::string, std::string> run(std::string body) const {
    auto done = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto result = done->get_future();
    qiro::webview::post_to_main([window = window_, body = std::move(body), done] {
      window->call_async(body, [done](std::expected<std::string, std::string> r) { done->set_value(std::move(r)); });
    });
    if (result.wait_for(60s) != std::future_status::ready) return std::unexpected(std::string("the page is stuck"));
    return result.get();
  }

 private:
  qiro::webview::Window* window_;
};

struct Shared {
  std::optional<Page> page;
  std::string skip_reason = "the window did not open";
  Arrivals bridge_arrivals;
  Arrivals fetch_arrivals;
  std::string fetch_url;
  std::string image_path;
  size_t image_bytes = 0;
};

Shared& shared() {
  static Shared s;
  return s;
}

// A render as the queue holds one after a finished run.
// "@HOME@" stands for the home folder.
constexpr const char* kRenderJson =
    R"({"id":"bench-1","status":"FINISHED","created":"2026-12-01T10:00:00Z","started":"2026-12-01T10:00:01Z",)"
    R"("finished":"2026-12-01T10:00:41Z","pos":"a lighthouse at dusk, oil painting of the sea in a storm, )"
    R"(detailed, soft light, cinematic mist over the forest","neg":"blurry, low quality","seed":1234567890123,)"
    R"("width":1024,"height":1024,"steps":30,"guidance":7.5,"img2imgstrength":0,)"
    R"("filename":"@HOME@/QIRO/renders/render-1.png","step":30,)"
    R"("reponame":"stabilityai/stable-diffusion-xl-base-1.0","pipeline":"SDXL","scheduler":"euler"})";

// Latencies of single calls as counters: p50 and p99 in microseconds.
void report_latency(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Each iteration makes two calls back to back from the page (`call` is an
// awaited expression) and times the gap between their arrivals.
void page_round_trips(benchmark::State& state, Arrivals& arrivals, const std::string& call) {
  Shared& s = shared();
  if (!s.page) {
    state.SkipWithError(s.skip_reason.c_str());
    return;
  }
  // The page's script engine compiles the loop's code first.
  if (auto warm = s.page->run("for (let i = 0; i < 50; ++i) await " + call + "; return true;"); !warm) {
    state.SkipWithError(("the call fails: " + warm.error()).c_str());
    return;
  }
  arrivals.take();
  const std::string twice = "await " + call + "; await " + call + "; return true;";
  std::vector<double> us;
  for (auto _ : state) {
    auto done = s.page->run(twice);
    const auto at = arrivals.take();
    if (!done || at.size() != 2) {
      state.SkipWithError(done ? "a call went astray" : done.error().c_str());
      break;
    }
    const std::chrono::duration<double> gap = at[1] - at[0];
    state.SetIterationTime(gap.count());
    us.push_back(gap.count() * 1e6);
  }
  report_latency(state, us);
}

void BM_BridgeRoundTrip__qiro(benchmark::State& state) {
  page_round_trips(state, shared().bridge_arrivals,
                   "window.__QIRO_BRIDGE__.invoke('get_render', {id: 'bench-1', timed: 'yes'})");
}
BENCHMARK(BM_BridgeRoundTrip__qiro)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_BridgeRoundTrip__fetch(benchmark::State& state) {
  page_round_trips(state, shared().fetch_arrivals,
                   fmt::format("fetch('{}', {{cache: 'no-store'}}).then((r) => r.json())", shared().fetch_url));
}
BENCHMARK(BM_BridgeRoundTrip__fetch)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The page loads the whole image as the gallery does, through the scheme
// handler and WebKit's loader (the page's policy lets images, not fetch,
// read local files); a fresh query each time keeps the page's memory cache
// out of it. Its load event comes once every byte is in, before the first
// paint decodes the pixels. Timed from the benchmark's thread, so the time
// includes one hop into the page and back (well under a millisecond).
void BM_LargeImageServe__qiro(benchmark::State& state) {
  Shared& s = shared();
  if (!s.page) {
    state.SkipWithError(s.skip_reason.c_str());
    return;
  }
  const std::string read = fmt::format(
      "window.__n = (window.__n ?? 0) + 1;"
      "const img = new Image();"
      "const ok = await new Promise((r) => {{ img.onload = () => r(true); img.onerror = () => r(false);"
      " img.src = window.__QIRO_BRIDGE__.convertFileSrc({}) + '?n=' + window.__n; }});"
      "return ok ? img.naturalWidth + 'x' + img.naturalHeight : 'refused';",
      qiro::app::shell::js_string(s.image_path));
  for (auto _ : state) {
    auto got = s.page->run(read);
    if (!got || *got != "\"1920x1760\"") {
      state.SkipWithError(got ? ("the page read " + *got).c_str() : got.error().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.image_bytes));
}
BENCHMARK(BM_LargeImageServe__qiro)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_LargeImageServe__page_cache(benchmark::State& state) {
  Shared& s = shared();
  if (s.image_path.empty()) {
    state.SkipWithError(s.skip_reason.c_str());
    return;
  }
  // Into one buffer, as a server sending the file would reuse one.
  std::string bytes(s.image_bytes, '\0');
  for (auto _ : state) {
    const int fd = ::open(s.image_path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t got = 0;
    while (fd >= 0 && got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    if (got != s.image_bytes) {
      state.SkipWithError("short read");
      break;
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.image_bytes));
}
BENCHMARK(BM_LargeImageServe__page_cache)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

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

// The tool's time includes starting its processes, which dominates at the
// bundle's size.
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

// Xvfb on a display number it picks itself (-displayfd), so runs side by
// side never share a server; -noreset keeps it as it is when its last
// client leaves (a reset refuses the clients that come meanwhile).
std::optional<qiro::os::Subprocess> start_virtual_display(std::string& name) {
  auto server = qiro::os::Subprocess::spawn(
      {.argv = {"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}});
  if (!server || !server->read_until("\n", 20s)) return std::nullopt;
  const std::string number = server->out().substr(0, server->out().find('\n'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  name = ":" + number;
  return std::move(*server);
}

// A PNG of noise, so that it cannot compress: 1920 × 1760 RGB, about 10 MB.
bool write_noise_png(const std::string& path) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1920, 1760);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  std::mt19937 rng(21);
  for (int y = 0; y < 1760; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < 1920; ++x) row[x] = rng() & 0xffffff;
  }
  cairo_surface_mark_dirty(surface);
  const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

std::string render_json() {
  std::string json = kRenderJson;
  json.replace(json.find("@HOME@"), 6, std::getenv("HOME"));
  return json;
}

// The page's side is ready once the render the calls read is stored.
std::expected<void, std::string> prepare_page(const Page& page) {
  auto stored = page.run(fmt::format("await window.__QIRO_BRIDGE__.invoke('update_render', {{render: {}}});"
                                     "return JSON.stringify(await window.__QIRO_BRIDGE__.invoke('get_render',"
                                     " {{id: 'bench-1'}}));",
                                     render_json()));
  if (!stored) return std::unexpected("the render cannot be stored: " + stored.error());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The machine is shared: the load when the run started goes with the
  // figures.
  if (double load[3]; ::getloadavg(load, 3) == 3) {
    benchmark::AddCustomContext("load_average", fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]));
  }
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Shared& s = shared();

  qiro::test::TempDir home("qiro-bench-shell");
  std::string display;
  auto xvfb = start_virtual_display(display);
  s.image_path = home.file("renders/noise.png");
  std::filesystem::create_directories(home.path() / "renders");
  if (!write_noise_png(s.image_path)) {
    std::fprintf(stderr, "cannot write %s\n", s.image_path.c_str());
    return 1;
  }
  s.image_bytes = std::filesystem::file_size(s.image_path);
  if (!xvfb) {
    s.skip_reason = "Xvfb cannot start";
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }

  // The fetch's endpoint answers what the bridge answers, as a page of
  // another origin may read it.
  auto server = qiro::net::testing::TestServer::start();
  if (!server) {
    std::fprintf(stderr, "cannot start the HTTP endpoint: %s\n", server.error().c_str());
    return 1;
  }
  s.fetch_url = (*server)->url("/get_render");
  // The page's account calls go to the same endpoint: nobody is signed in.
  (*server)->route("GET", "/api-me", [](const auto&) { return qiro::net::testing::Reply::text(401, "Unauthorized"); });
  ::setenv("QIRO_API_BASE_URL", (*server)->url("").c_str(), 1);

  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);

  std::thread runner;
  int status = 0;
  qiro::app::shell::DesktopHooks desktop;
  desktop.update.endpoint = "http://127.0.0.1:9/update/{{target}}";
  desktop.bind_commands = [](qiro::app::CommandTable& table) {
    // get_render as bound, noting when a timed call arrives.
    static qiro::app::CommandHandler bound = table.handler(*qiro::app::command_index("get_render"));
    table.bind("get_render", [](qiro::app::CommandContext& ctx) {
      if (auto timed = ctx.optional_text("timed"); timed && *timed) shared().bridge_arrivals.mark();
      return bound(ctx);
    });
  };
  desktop.on_loaded = [&](qiro::webview::Window& window) {
    runner = std::thread([&server, &window, &status] {
      Shared& s = shared();
      Page page(window);
      auto answer = prepare_page(page);
      if (answer) {
        auto record = page.run("return await window.__QIRO_BRIDGE__.invoke('get_render', {id: 'bench-1'});");
        if (!record) answer = std::unexpected(record.error());
        (*server)->route("GET", "/get_render", [body = record.value_or("")](const auto&) {
          shared().fetch_arrivals.mark();
          auto reply = qiro::net::testing::Reply::text(200, body, "application/json");
          reply.headers.emplace_back("Access-Control-Allow-Origin", std::string(qiro::app::shell::kPageOrigin));
          return reply;
        });
      }
      if (answer) {
        s.page.emplace(page);
      } else {
        s.skip_reason = answer.error();
        status = 1;
      }
      benchmark::RunSpecifiedBenchmarks();
      s.page.reset();
      window.close();
    });
  };
  qiro::app::StartupHooks hooks;
  hooks.desktop = qiro::app::shell::desktop_shell(std::move(desktop));
  char* program[] = {argv[0], nullptr};
  const int ended = qiro::app::qiro_main(1, program, std::move(hooks));
  if (runner.joinable()) {
    runner.join();
  } else {
    // The window never loaded: the rest still runs, the page's benchmarks
    // say why they cannot.
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return ended != 0 ? ended : status;
}
