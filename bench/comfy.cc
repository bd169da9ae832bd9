// The ComfyUI event stream in the same run as its peer: 100,000 progress
// events, each followed by a small binary preview frame, played by the
// loopback fake server. Ours goes through a whole workflow run: the event
// reader, the run that prints its line per event (sent to /dev/null here)
// and mirrors the steps into the stored record (the newest one whenever the
// previous durable write has finished), and the saved image at the end. The peer is a plain Beast WebSocket read loop of the same frames.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "qiro/comfyui/run.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/settings.h"
#include "qiro/net/testing/fake_comfyui.h"
#include "qiro/runtime/runtime.h"
#include "qiro/testing/temp_dir.h"

namespace {

using namespace qiro;
namespace fake = net::testing;
namespace beast = boost::beast;
namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int kEvents = 100'000;
// A preview frame: the event type and image format words, then the image.
constexpr std::size_t kPreviewBytes = 2048;

std::vector<fake::ComfyStep> script() {
  std::string preview("\0\0\0\1\0\0\0\1", 8);
  preview.resize(kPreviewBytes, '\x5a');
  std::vector<fake::ComfyStep> steps;
  steps.reserve(2 * kEvents + 2);
  for (int i = 1; i <= kEvents; ++i) {
    steps.push_back(fake::ComfyStep::text(fake::comfy_progress_message(i, kEvents)));
    steps.push_back(fake::ComfyStep::binary(preview));
  }
  steps.push_back(fake::ComfyStep::text(fake::comfy_executed_message("9", "out.png", "output")));
  steps.push_back(fake::ComfyStep::text(fake::comfy_success_message()));
  return steps;
}

struct Fixture {
  Fixture() {
    runtime = std::move(*runtime::Runtime::create({.worker_threads = 4, .blocking_threads = 2}));
    server = std::move(*fake::FakeComfyUI::start());
    server->add_file("out.png", "", "output", "image bytes");
    system_db = *vask::Database::create(dir.file("system.vask"));
    queue_db = *vask::Database::create(dir.file("queue.vask"));
    core::QiroSettings s = core::qiro_settings_default();
    s.comfy_url = server->url();
    core::settings_put(*system_db, s);
  }
  test::TempDir dir{"qiro-bench-comfy"};
  std::unique_ptr<runtime::Runtime> runtime;
  std::unique_ptr<fake::FakeComfyUI> server;
  std::shared_ptr<vask::Database> system_db, queue_db;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Standard output goes to /dev/null while it lives.
class Silenced {
 public:
  Silenced() : saved_(::dup(1)) {
    std::fflush(stdout);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~Silenced() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

void BM_ComfyEvents__qiro(benchmark::State& state) {
  auto& f = fixture();
  core::RenderModelV3 r = core::render_model_v3_default();
  r.id = "1";
  r.pipeline = "COMFYUI";
  r.json_data = R"({"3":{"class_type":"KSampler","inputs":{"steps":20}}})";
  r.filename = f.dir.file("out.png");
  for (auto _ : state) {
    state.PauseTiming();
    r.status = "RENDERING";
    core::queue_table_put(*f.queue_db, r);
    f.server->set_script(script());
    state.ResumeTiming();
    std::expected<void, std::string> out;
    {
      Silenced quiet;
      comfyui::ComfyRunInput input{r, *r.id, std::nullopt, f.queue_db, f.system_db};
      // As the app runs it: the stream is read on the worker pool.
      input.events_executor = f.runtime->executor();
      out = f.runtime->block_on(comfyui::comfyui_run(std::move(input), f.runtime->blocking_executor()));
    }
    if (!out) {
      state.SkipWithError(out.error().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
// One iteration of 100,000 events each; repeat the run (for example
// --benchmark_repetitions=5) for a spread.
BENCHMARK(BM_ComfyEvents__qiro)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ComfyEvents__beast(benchmark::State& state) {
  auto& f = fixture();
  asio::io_context io;
  const std::string port = std::to_string(f.server->port());
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.server->set_script(script());
    const std::string client_id = "beast-" + std::to_string(++run);
    state.ResumeTiming();
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve("127.0.0.1", port);
    beast::websocket::stream<tcp::socket> ws(io);
    asio::connect(ws.next_layer(), endpoints);
    ws.handshake("127.0.0.1:" + port, "/ws?clientId=" + client_id);
    beast::flat_buffer buffer;
    ws.read(buffer);  // the greeting
    buffer.clear();
    {
      // Queue the prompt that starts the script, as a client would.
      tcp::socket http(io);
      asio::connect(http, endpoints);
      beast::http::request<beast::http::string_body> post{beast::http::verb::post, "/prompt", 11};
      post.set(beast::http::field::host, "127.0.0.1:" + port);
      post.set(beast::http::field::content_type, "application/json");
      post.body() = R"({"prompt":{},"client_id":")" + client_id + "\"}";
      post.prepare_payload();
      beast::http::write(http, post);
      beast::flat_buffer answer_buffer;
      beast::http::response<beast::http::string_body> answer;
      beast::http::read(http, answer_buffer, answer);
    }
    std::int64_t progress = 0;
    for (;;) {
      ws.read(buffer);
      if (ws.got_text()) {
        std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (text.find("\"progress\"") != std::string_view::npos) ++progress;
        if (text.find("execution_success") != std::string_view::npos) break;
      }
      buffer.clear();
    }
    ws.close(beast::websocket::close_code::normal);
    if (progress != kEvents) {
      state.SkipWithError("not every progress event arrived");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ComfyEvents__beast)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
