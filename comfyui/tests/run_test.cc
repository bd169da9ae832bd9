#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_comfy_fixture.h"
#include "qiro/comfyui/run.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/settings.h"
#include "qiro/net/testing/fake_comfyui.h"
#include "qiro/runtime/runtime.h"
#include "qiro/testing/bytes.h"
#include "support/fault_backend.h"

namespace qiro::comfyui {
namespace {

namespace fake = net::testing;
using fake::ComfyStep;
using fake::FakeComfyUI;

using test::read_file;

// How a run is ended from outside while it renders: its stored record set
// to CANCEL, or the program stopping.
enum class Ending { kCancel, kStop };

class ComfyRun : public FakeComfyTransportTest {
 protected:
  void SetUp() override {
    FakeComfyTransportTest::SetUp();
    system_db_ = *vask::Database::create(dir_.file("system.vask"));
    queue_db_ = *vask::Database::create(dir_.file("queue.vask"));
    core::QiroSettings s = core::qiro_settings_default();
    s.comfy_url = fake_->url();
    ASSERT_TRUE(core::settings_put(*system_db_, s));
    core::RenderModelV3 r = core::render_model_v3_default();
    r.id = "7";
    r.status = "RENDERING";
    r.pipeline = "COMFYUI";
    r.json_data = R"({"3":{"class_type":"KSampler","inputs":{"steps":2}}})";
    r.filename = dir_.file("out.png");
    ASSERT_TRUE(core::queue_table_put(*queue_db_, r));
    render_ = r;
  }
  void TearDown() override {
    fake_.reset();
    system_db_.reset();
    queue_db_.reset();
  }
  std::expected<void, std::string> run(std::function<bool()> stop_requested = {}) {
    ComfyRunInput input{render_, "7", std::nullopt, queue_db_, system_db_};
    input.stop_requested = std::move(stop_requested);
    return play(std::move(input));
  }
  // As the network-render worker runs a job: no queue database, the job's
  // id, and the reporter of its steps.
  std::expected<void, std::string> run_network(std::shared_ptr<core::NetworkRenderReporter> reporter) {
    ComfyRunInput input{render_, std::nullopt, "nr-1", nullptr, system_db_};
    input.reporter = std::move(reporter);
    return play(std::move(input));
  }
  std::expected<void, std::string> play(ComfyRunInput input) {
    input.client_options = client_options();
    // As the app runs it: the stream is read on the worker pool, the
    // events handled on the run's own thread.
    input.events_executor = runtime_->executor();
    input.cancel_poll = std::chrono::milliseconds(200);
    input.stop_poll = std::chrono::milliseconds(50);
    ::testing::internal::CaptureStdout();
    auto out = runtime_->block_on(comfyui_run(std::move(input), runtime_->blocking_executor()));
    stdout_ = ::testing::internal::GetCapturedStdout();
    return out;
  }
  core::RenderModelV3 stored() { return *core::queue_table_get(*queue_db_, "7"); }

  // Runs `action` on a thread of its own once the stored record has reached
  // `step` (within a minute: a loaded machine makes TLS handshakes slow);
  // join it before looking at what it did.
  std::thread after_step(std::uint64_t step, std::function<void()> action) {
    return std::thread([this, step, action = std::move(action)] {
      if (wait_for([&] { return core::queue_table_get(*queue_db_, "7")->step >= step; }, std::chrono::seconds(60))) {
        action();
      }
    });
  }
  // The run's last request was one more interrupt (`interrupts` before),
  // aimed at its prompt, which executed; every prompt queued so far has
  // ended as interrupted.
  void expect_interrupted(int interrupts) {
    EXPECT_EQ(fake_->interrupts(), interrupts + 1);
    const std::string prompt = fake_->prompt_ids().back();
    EXPECT_EQ(fake_->requests().back().body, R"({"prompt_id":")" + prompt + "\"}");
    EXPECT_TRUE(wait_for([&] { return fake_->finished_prompts().size() == fake_->prompt_ids().size(); },
                         std::chrono::seconds(10)));
    EXPECT_EQ(fake_->interrupted_prompts(), fake_->prompt_ids());
  }
  void store_status(std::string status) {
    ASSERT_TRUE(core::queue_table_update(*queue_db_, "7", [&](core::RenderModelV3& x) { x.status = status; }));
  }

  std::shared_ptr<vask::Database> system_db_, queue_db_;
  core::RenderModelV3 render_;
  std::string stdout_;
};
INSTANTIATE_TEST_SUITE_P(Transports, ComfyRun, ::testing::Values(Transport::kPlain, Transport::kTls), transport_name);

// The web service's side of a network job, in memory: the steps reported,
// in order; from the `withdraw_at`-th report on (0: never) the job no
// longer renders there, as when its requester paused or deleted it.
class RecordingReporter final : public core::NetworkRenderReporter {
 public:
  explicit RecordingReporter(size_t withdraw_at = 0) : withdraw_at_(withdraw_at) {}
  std::expected<void, std::string> report_step(const std::string& id, uint64_t step) override {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(id, "nr-1");
    steps_.push_back(step);
    return {};
  }
  std::expected<void, std::string> upload_preview(const std::string&, const std::string&) override { return {}; }
  bool job_withdrawn(const std::string&) const override {
    std::lock_guard lock(mutex_);
    return withdraw_at_ != 0 && steps_.size() >= withdraw_at_;
  }
  std::vector<uint64_t> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  const size_t withdraw_at_;
  mutable std::mutex mutex_;
  std::vector<uint64_t> steps_;
};

// `steps` progress events of `node`, `pause` apart.
std::vector<ComfyStep> sampler_steps(std::string_view node, std::uint64_t steps, std::chrono::milliseconds pause) {
  std::vector<ComfyStep> script{ComfyStep::text(fake::comfy_executing_message(node))};
  for (std::uint64_t i = 1; i <= steps; ++i) {
    script.push_back(ComfyStep::wait(pause));
    script.push_back(ComfyStep::text(fake::comfy_progress_message(i, steps, node)));
  }
  return script;
}

TEST_P(ComfyRun, FullRunSavesEveryOutputImage) {
  fake_->add_file("a.png", "", "output", "first image");
  fake_->add_file("b.png", "", "output", "second image");
  fake_->add_file("p.png", "", "temp", "preview");
  fake_->set_script({
      ComfyStep::text(fake::comfy_executing_message("3")),
      ComfyStep::text(fake::comfy_progress_message(1, 2)),
      ComfyStep::binary(std::string("\0\0\0\1jpegbytes", 13)),
      ComfyStep::text(fake::comfy_progress_message(2, 2)),
      ComfyStep::text(R"({"type":"crystools.monitor","data":{}})"),
      ComfyStep::text(R"({"type":"mystery","data":"x"})"),
      ComfyStep::text(fake::comfy_executed_message("8", "p.png", "temp")),
      ComfyStep::text(fake::comfy_executed_message("9", "a.png", "output")),
      ComfyStep::text(fake::comfy_executed_message("9", "b.png", "output")),
      ComfyStep::text(fake::comfy_success_message("another-prompt")),
      ComfyStep::text(fake::comfy_success_message()),
  });
  auto out = run();
  ASSERT_TRUE(out) << out.error();
  // The preview ("temp") image is fetched like the others; each image has
  // its own file.
  EXPECT_EQ(read_file(dir_ / "out.png"), "preview");
  EXPECT_EQ(read_file(dir_ / "out_1.png"), "first image");
  EXPECT_EQ(read_file(dir_ / "out_2.png"), "second image");
  auto r = stored();
  EXPECT_EQ(r.status, "RENDERING");
  EXPECT_EQ(r.step, 2u);
  EXPECT_NE(stdout_.find("receive process event ProgressEventData { value: 2, max: 2 } \n"), std::string::npos);
  EXPECT_NE(stdout_.find(R"(WARNING receive unknown comfy event Object {"data": String("x"), "type": String("mystery")})"),
            std::string::npos)
      << stdout_;
  EXPECT_EQ(stdout_.find("crystools"), std::string::npos);
  EXPECT_NE(stdout_.find("Memory freed successfully: \n"), std::string::npos);
  bool cleared = false;
  for (const auto& q : fake_->requests()) cleared |= q.path == "/queue";
  EXPECT_TRUE(cleared);
  // No temporary file is left behind.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++files;
  EXPECT_EQ(files, 5u);  // two databases, three images
  // The run's websocket is closed once it has ended.
  EXPECT_TRUE(wait_for([&] { return fake_->open_websockets() == 0; }));
}

// `steps` progress events, each with a small binary preview, as a server
// rendering far faster than a disk commits sends them.
std::vector<ComfyStep> progress_burst(std::uint64_t steps) {
  std::vector<ComfyStep> script;
  for (std::uint64_t i = 1; i <= steps; ++i) {
    script.push_back(ComfyStep::text(fake::comfy_progress_message(i, steps)));
    script.push_back(ComfyStep::binary(std::string("\0\0\0\1\0\0\0\1preview", 15)));
  }
  return script;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Every event of a burst is handled (its line printed), the newest step is
// what the record holds when the run returns, and it is durable: a power
// cut at that moment keeps it, with the image saved.
TEST_P(ComfyRun, ABurstOfProgressEndsWithTheNewestStepDurable) {
  auto file = vask::testing::memory_file();
  auto db = vask::Database::open_backend(std::make_unique<vask::testing::FaultBackend>(file), {});
  ASSERT_TRUE(db) << db.error().debug();
  queue_db_ = *db;
  render_.status = "QUEUED";
  ASSERT_TRUE(core::queue_table_put(*queue_db_, render_));
  constexpr std::uint64_t kSteps = 3000;
  auto script = progress_burst(kSteps);
  fake_->add_file("a.png", "", "output", "final image");
  script.push_back(ComfyStep::text(fake::comfy_executed_message("9", "a.png", "output")));
  script.push_back(ComfyStep::text(fake::comfy_success_message()));
  fake_->set_script(std::move(script));
  auto out = run();
  ASSERT_TRUE(out) << out.error();
  const auto image = file->after_power_cut([](size_t) { return false; });
  EXPECT_EQ(count_of(stdout_, "receive process event "), kSteps);
  EXPECT_EQ(read_file(dir_ / "out.png"), "final image");

  auto reopened = vask::Database::open_backend(
      std::make_unique<vask::testing::FaultBackend>(vask::testing::memory_file(image)), {});
  ASSERT_TRUE(reopened) << reopened.error().debug();
  auto r = core::queue_table_get(**reopened, "7");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->step, kSteps);
  EXPECT_EQ(r->status, "RENDERING");
}

// However a run that ends right after a burst ends, the newest step is
// already stored (on a real file, each write a synced commit) when it
// returns: its caller stores the outcome next.
TEST_P(ComfyRun, ARunReturnsOnlyOnceItsNewestStepIsStored) {
  constexpr std::uint64_t kSteps = 3000;
  fake_->add_file("a.png", "", "output", "image");
  struct Ending {
    const char* name;
    std::vector<ComfyStep> before;  // ahead of the burst
    std::vector<ComfyStep> after;
    bool succeeds;
  };
  const std::vector<Ending> endings = {
      {"success", {ComfyStep::text(fake::comfy_executed_message("9", "a.png", "output"))},
       {ComfyStep::text(fake::comfy_success_message())}, true},
      {"execution error", {}, {ComfyStep::text(fake::comfy_error_message("3", "out of memory"))}, false},
      {"interruption", {}, {ComfyStep::text(fake::comfy_interrupted_message("3"))}, false},
      {"not JSON", {}, {ComfyStep::text("{not json"), ComfyStep::text(fake::comfy_success_message())}, false},
  };
  for (const auto& ending : endings) {
    ASSERT_TRUE(core::queue_table_update(*queue_db_, "7", [](core::RenderModelV3& x) { x.step = 0; }));
    auto script = ending.before;
    for (auto& step : progress_burst(kSteps)) script.push_back(std::move(step));
    script.insert(script.end(), ending.after.begin(), ending.after.end());
    fake_->set_script(std::move(script));
    auto out = run();
    const auto r = stored();
    EXPECT_EQ(out.has_value(), ending.succeeds) << ending.name;
    EXPECT_EQ(r.step, kSteps) << ending.name;
    EXPECT_EQ(r.status, "RENDERING") << ending.name;
  }
}

// A cancel or a stop, in the middle of a burst of progress and while the
// server is silent after a first step. A cancel ends the run as Cancelled
// with CANCELED stored; a stop ends it with the stopped text and leaves the
// record as the run had it, for the runner to queue again. Either way the
// server is asked to interrupt, the websocket is closed, and no progress
// write still under way lands after the run has returned (a late write
// would put RENDERING back over what the caller stores next).
TEST_P(ComfyRun, CancelAndStopMidRun) {
  auto burst = progress_burst(20000);
  burst.push_back(ComfyStep::wait_interrupt(std::chrono::seconds(90)));
  burst.push_back(ComfyStep::text(fake::comfy_interrupted_message("3")));
  const std::vector<ComfyStep> silent = {
      ComfyStep::text(fake::comfy_progress_message(1, 20)),
      ComfyStep::wait_interrupt(std::chrono::seconds(90)),
      ComfyStep::text(fake::comfy_interrupted_message("3")),
  };
  struct Case {
    const char* name;
    const std::vector<ComfyStep>& script;
    std::uint64_t at_step;
    Ending ending;
  } cases[] = {
      {"cancel in a burst", burst, 100, Ending::kCancel},
      {"stop in a burst", burst, 100, Ending::kStop},
      {"cancel while silent", silent, 1, Ending::kCancel},
      {"stop while silent", silent, 1, Ending::kStop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(core::queue_table_update(*queue_db_, "7", [](core::RenderModelV3& x) {
      x.status = "RENDERING";
      x.step = 0;
    }));
    fake_->set_script(c.script);
    const int interrupts = fake_->interrupts();
    std::atomic<bool> stop = false;
    std::thread trigger = after_step(c.at_step, [&] {
      if (c.ending == Ending::kCancel) {
        store_status("CANCEL");
      } else {
        stop = true;
      }
    });
    const auto started = std::chrono::steady_clock::now();
    auto out = c.ending == Ending::kStop ? run([&] { return stop.load(); }) : run();
    trigger.join();
    ASSERT_FALSE(out);
    // Well before the server would have gone on by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    expect_interrupted(interrupts);
    if (c.ending == Ending::kCancel) {
      EXPECT_EQ(out.error(), "Cancelled");
      EXPECT_EQ(stored().status, "CANCELED");
    } else {
      EXPECT_EQ(out.error(), kComfyStoppedText);
      EXPECT_EQ(stored().status, "RENDERING");
      EXPECT_GE(stored().step, c.at_step);
      // What the runner does next: the record is queued again.
      store_status("QUEUED");
    }
    const auto after = stored();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(stored().status, after.status);
    EXPECT_EQ(stored().step, after.step);
    EXPECT_TRUE(wait_for([&] { return fake_->open_websockets() == 0; }));
  }
}

// Stopping before the run reached the server sends nothing to it; a stop
// flag that stays down changes nothing in a full run.
TEST_P(ComfyRun, StopFlagBeforeTheStartAndWhenItStaysDown) {
  auto out = run([] { return true; });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kComfyStoppedText);
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_EQ(stored().status, "LOADING");

  fake_->add_file("a.png", "", "output", "image");
  fake_->set_script({ComfyStep::text(fake::comfy_progress_message(1, 1)), ComfyStep::wait(std::chrono::milliseconds(300)),
                     ComfyStep::text(fake::comfy_executed_message("9", "a.png", "output")),
                     ComfyStep::text(fake::comfy_success_message())});
  out = run([] { return false; });
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(read_file(dir_ / "out.png"), "image");
  EXPECT_EQ(fake_->interrupts(), 0);
}

TEST_P(ComfyRun, CancelStoredBeforeAProgressEvent) {
  store_status("CANCEL");
  auto out = run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Cancelled");
  EXPECT_EQ(stored().status, "CANCELED");
}

TEST_P(ComfyRun, ServerFailuresEndAsErrors) {
  fake_->set_script({ComfyStep::text(fake::comfy_progress_message(1, 2)),
                     ComfyStep::text(fake::comfy_error_message("3", "CUDA out of memory"))});
  // As a real server sends it: "current_outputs" an array of node ids.
  auto out = run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "ComfyUI execution error in node 3 (KSampler): RuntimeError: CUDA out of memory");
  EXPECT_EQ(stored().status, "RENDERING");

  // An ending of this prompt in a form that does not read (here without
  // "traceback") still ends the run; another prompt's does not.
  fake_->set_script({ComfyStep::text(R"({"type":"execution_error","data":{"prompt_id":"another","node_id":"1"}})"),
                     ComfyStep::text(R"({"type":"execution_error","data":{"prompt_id":"{prompt_id}","node_id":"5",)"
                                     R"("node_type":"VAEDecode","exception_type":"ValueError","exception_message":"boom"}})")});
  out = run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "ComfyUI execution error in node 5 (VAEDecode): ValueError: boom");

  fake_->set_script({ComfyStep::text(fake::comfy_success_message())});
  out = run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "ComfyUI finished without an image");

  fake_->set_script({ComfyStep::text("{not json"), ComfyStep::text(fake::comfy_success_message())});
  out = run();
  ASSERT_FALSE(out);

  // The note says which node is wrong and why.
  fake_->set_prompt_reply(fake::comfy_validation_error_reply("4", "CheckpointLoaderSimple", "Value not in list",
                                                             "ckpt_name: 'missing.safetensors' not in []"));
  out = run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "api error: HTTP 400 Bad Request: Prompt outputs failed validation; node 4 (CheckpointLoaderSimple): "
            "Value not in list: ckpt_name: 'missing.safetensors' not in []");

  render_.json_data.reset();
  out = run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "No workflow");
  EXPECT_EQ(stdout_, "");
}

// Events sent while the websocket is away are lost, as on a real server:
// after reconnecting the run asks the server's queue and history, and
// finishes with what the history holds, goes on waiting while the prompt
// executes, or ends as the prompt ended.
TEST_P(ComfyRun, AfterAReconnectionTheServerIsAsked) {
  fake_->add_file("a.png", "", "output", "image");
  fake_->add_file("b.png", "", "output", "second image");
  const auto lost = ComfyStep::wait(std::chrono::milliseconds(200));  // while the client is away
  struct Case {
    const char* name;
    std::vector<ComfyStep> script;
    std::string error;  // empty: success
  } cases[] = {
      {"finished meanwhile",
       {ComfyStep::text(fake::comfy_progress_message(1, 2)),
        ComfyStep::text(fake::comfy_executed_message("9", "a.png", "output")), ComfyStep::close(), lost,
        ComfyStep::text(fake::comfy_executed_message("10", "b.png", "output")),
        ComfyStep::text(fake::comfy_success_message())},
       ""},
      {"still executing",
       {ComfyStep::text(fake::comfy_progress_message(1, 2)), ComfyStep::drop(),
        ComfyStep::wait_reconnect(std::chrono::seconds(30)), ComfyStep::wait(std::chrono::milliseconds(300)),
        ComfyStep::text(fake::comfy_executed_message("9", "a.png", "output")),
        ComfyStep::text(fake::comfy_executed_message("10", "b.png", "output")),
        ComfyStep::text(fake::comfy_success_message())},
       ""},
      {"failed meanwhile",
       {ComfyStep::text(fake::comfy_progress_message(1, 2)), ComfyStep::close(), lost,
        ComfyStep::text(fake::comfy_error_message("3", "CUDA out of memory"))},
       "ComfyUI execution error in node 3 (KSampler): RuntimeError: CUDA out of memory"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "out.png");
    std::filesystem::remove(dir_ / "out_1.png");
    fake_->set_script(c.script);
    auto out = run();
    EXPECT_NE(stdout_.find("WARNING receive connection event WSReconnectSuccess"), std::string::npos);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error();
      // Each image once, in its own file.
      EXPECT_EQ(read_file(dir_ / "out.png"), "image");
      EXPECT_EQ(read_file(dir_ / "out_1.png"), "second image");
      EXPECT_FALSE(std::filesystem::exists(dir_ / "out_2.png"));
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), c.error);
    }
  }
}

// Holds `port` while the server is down: accepts each connection and closes
// it at once, so a reconnection fails; returns after `failures` of them (or
// 60 s).
void refuse_connections(std::uint16_t port, int failures) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    ADD_FAILURE() << "cannot hold port " << port;
    ::close(fd);
    return;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int seen = 0; seen < failures && std::chrono::steady_clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) {
        ::close(c);
        ++seen;
      }
    }
  }
  ::close(fd);
}

// The server goes away after the first step and comes back on the same port
// after two reconnections have failed, a new process that knows nothing of
// the prompt: the run reports the failed reconnections and the success, then
// ends with an error that says so instead of waiting for ever.
TEST_P(ComfyRun, AServerRestartThatForgotThePromptEndsTheRun) {
  fake_->set_script({ComfyStep::text(fake::comfy_progress_message(1, 2)), ComfyStep::wait(std::chrono::seconds(90))});
  std::thread restarter = after_step(1, [&] {
    const auto port = fake_->port();
    fake_->stop();
    refuse_connections(port, 2);
    start_server(port);
  });
  auto out = run();
  restarter.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kComfyPromptForgottenText);
  EXPECT_NE(stdout_.find("WARNING receive connection event WSReconnectError(WebSocket("), std::string::npos) << stdout_;
  EXPECT_NE(stdout_.find("WARNING receive connection event WSReconnectSuccess"), std::string::npos) << stdout_;
  EXPECT_EQ(stored().step, 1u);
  EXPECT_EQ(stored().status, "RENDERING");
}

// The server stops answering mid-render (its process stopped, not dead: it
// takes requests and answers none). A cancel ends the run at once, stored
// CANCELED, and so does a stop: the interrupt the run asks for gives up
// after its short time-out instead of the client's two minutes. Woken
// later, the server has the interrupt of the prompt left to act on.
TEST_P(ComfyRun, ACancelOrStopWhileTheServerIsFrozenDoesNotWaitForIt) {
  for (const Ending ending : {Ending::kCancel, Ending::kStop}) {
    SCOPED_TRACE(ending == Ending::kCancel ? "cancel" : "stop");
    start_server();
    core::QiroSettings s = core::qiro_settings_default();
    s.comfy_url = fake_->url();
    ASSERT_TRUE(core::settings_put(*system_db_, s));
    ASSERT_TRUE(core::queue_table_update(*queue_db_, "7", [](core::RenderModelV3& x) {
      x.status = "RENDERING";
      x.step = 0;
    }));
    fake_->set_script({ComfyStep::text(fake::comfy_progress_message(1, 20)),
                       ComfyStep::wait_interrupt(std::chrono::seconds(90)),
                       ComfyStep::text(fake::comfy_interrupted_message("3"))});
    std::atomic<bool> stop = false;
    std::atomic<std::chrono::steady_clock::time_point> asked{};
    std::thread trigger = after_step(1, [&] {
      fake_->freeze();
      asked = std::chrono::steady_clock::now();
      if (ending == Ending::kCancel) {
        store_status("CANCEL");
      } else {
        stop = true;
      }
    });
    auto out = ending == Ending::kStop ? run([&] { return stop.load(); }) : run();
    const auto ended = std::chrono::steady_clock::now();
    trigger.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), ending == Ending::kCancel ? std::string("Cancelled") : std::string(kComfyStoppedText));
    if (ending == Ending::kCancel) {
      EXPECT_EQ(stored().status, "CANCELED");
    }
    // Within the withdrawal's own time-out (5 s) and the polls, well
    // before the HTTP client would have given up (120 s).
    EXPECT_LT(ended - asked.load(), std::chrono::seconds(30));
    EXPECT_NE(stdout_.find("WARNING could not interrupt the ComfyUI prompt"), std::string::npos) << stdout_;
    fake_->thaw();
    EXPECT_TRUE(wait_for([&] { return fake_->finished_prompts().size() == fake_->prompt_ids().size(); },
                         std::chrono::seconds(10)));
  }
}

// While the server cannot be reached, the render's note says so: the card
// would otherwise show its last step as rendering with nothing saying why.
// Once the run is over (here: the restarted server forgot the prompt) the
// note is what it was before.
TEST_P(ComfyRun, WhileTheServerCannotBeReachedTheNoteSaysSo) {
  ASSERT_TRUE(core::queue_table_update(*queue_db_, "7", [](core::RenderModelV3& x) { x.notes = "kept note"; }));
  fake_->set_script({ComfyStep::text(fake::comfy_progress_message(1, 2)), ComfyStep::wait(std::chrono::seconds(90))});
  const std::string address = fake_->url();
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  std::atomic<bool> done = false;
  std::thread watcher([&] {
    while (!done) {
      auto r = core::queue_table_get(*queue_db_, "7");
      if (r && r->notes && *r->notes != "kept note") {
        std::lock_guard lock(seen_mutex);
        if (seen.empty() || seen.back() != *r->notes) seen.push_back(*r->notes);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::thread restarter = after_step(1, [&] {
    const auto port = fake_->port();
    fake_->stop();
    refuse_connections(port, 3);
    start_server(port);
  });
  auto out = run();
  restarter.join();
  done = true;
  watcher.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kComfyPromptForgottenText);
  ASSERT_EQ(seen.size(), 1u) << stdout_;
  EXPECT_TRUE(seen[0].starts_with("The ComfyUI server at " + address + " cannot be reached; reconnecting every second ("))
      << seen[0];
  EXPECT_EQ(stored().notes, "kept note");
  EXPECT_EQ(stored().status, "RENDERING");
}

// Another client's prompt executes on the server while this run's waits in
// its queue, or waits behind this run's: a cancel or a stop takes this
// run's prompt out of the queue, or interrupts it by its id, and leaves the
// other prompt running.
TEST_P(ComfyRun, CancelAndStopTouchNoOtherClientsPrompt) {
  struct Case {
    const char* name;
    bool ours_first;
    Ending ending;
  } cases[] = {
      {"cancel while queued behind", false, Ending::kCancel},
      {"stop while queued behind", false, Ending::kStop},
      {"cancel while executing ahead", true, Ending::kCancel},
      {"stop while executing ahead", true, Ending::kStop},
  };
  const std::vector<ComfyStep> long_prompt = {ComfyStep::text(fake::comfy_progress_message(1, 20)),
                                              ComfyStep::wait(std::chrono::seconds(120)),
                                              ComfyStep::text(fake::comfy_success_message())};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_server();
    core::QiroSettings s = core::qiro_settings_default();
    s.comfy_url = fake_->url();
    ASSERT_TRUE(core::settings_put(*system_db_, s));
    store_status("RENDERING");
    ASSERT_TRUE(core::queue_table_update(*queue_db_, "7", [](core::RenderModelV3& x) { x.step = 0; }));
    std::string other;
    if (!c.ours_first) {
      other = fake_->queue_prompt_of("another-client", long_prompt);
      ASSERT_TRUE(fake_->wait_running(other, std::chrono::seconds(10)));
    }
    fake_->set_script(long_prompt);
    std::atomic<bool> stop = false;
    std::thread trigger([&] {
      // Ours is queued (and, when first, has reported its first step).
      const bool ready = wait_for(
          [&] {
            if (fake_->prompt_ids().size() < 2 && !c.ours_first) return false;
            return !c.ours_first || core::queue_table_get(*queue_db_, "7")->step >= 1;
          },
          std::chrono::seconds(60));
      if (ready && c.ours_first && other.empty()) other = fake_->queue_prompt_of("another-client", long_prompt);
      if (!ready) return;
      if (c.ending == Ending::kCancel) {
        store_status("CANCEL");
      } else {
        stop = true;
      }
    });
    auto out = c.ending == Ending::kStop ? run([&] { return stop.load(); }) : run();
    trigger.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.ending == Ending::kCancel ? std::string("Cancelled") : std::string(kComfyStoppedText));
    if (c.ending == Ending::kCancel) {
      EXPECT_EQ(stored().status, "CANCELED");
    }
    const auto ids = fake_->prompt_ids();
    ASSERT_EQ(ids.size(), 2u);
    const std::string ours = c.ours_first ? ids[0] : ids[1];
    ASSERT_NE(ours, other);
    if (c.ours_first) {
      // The other client's prompt runs next.
      EXPECT_TRUE(fake_->wait_running(other, std::chrono::seconds(10)));
      EXPECT_EQ(fake_->interrupted_prompts(), std::vector<std::string>{ours});
    } else {
      EXPECT_TRUE(fake_->interrupted_prompts().empty());
      EXPECT_EQ(fake_->interrupts(), 0);
      EXPECT_EQ(fake_->running_prompt(), other);
      EXPECT_TRUE(fake_->pending_prompts().empty());
      bool deleted = false;
      for (const auto& r : fake_->requests()) deleted |= r.path == "/queue" && r.body == R"({"delete":[")" + ours + "\"]}";
      EXPECT_TRUE(deleted);
    }
  }
}

TEST_P(ComfyRun, AFinishedRunLeavesOtherClientsPromptsInTheQueue) {
  // While our prompt executes another client queues two: when ours has
  // finished, the first runs and the second still waits after the run has
  // cleared the queue.
  //
  // The prompts that the failed runs of earlier tests left behind carry the
  // ids this server hands out too ("prompt-2"): a clearing of the empty
  // queue forgets them first.
  ASSERT_TRUE(runtime_->block_on(comfyui_clear_queue(fake_->url(), maintenance_options())));
  ASSERT_TRUE(prompts_left_behind().empty());
  const size_t earlier_requests = fake_->requests().size();
  fake_->add_file("a.png", "", "output", "image");
  fake_->set_script({ComfyStep::wait(std::chrono::milliseconds(300)),
                     ComfyStep::text(fake::comfy_executed_message("9", "a.png", "output")),
                     ComfyStep::text(fake::comfy_success_message())});
  std::vector<std::string> others;
  std::thread other_client([&] {
    if (!wait_for([&] { return fake_->running_prompt().has_value(); }, std::chrono::seconds(60))) return;
    others.push_back(fake_->queue_prompt_of("other-client", {ComfyStep::wait_interrupt(std::chrono::seconds(30))}));
    others.push_back(fake_->queue_prompt_of("other-client", {}));
  });
  auto out = run();
  other_client.join();
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(others.size(), 2u);
  bool cleared = false;
  const auto requests = fake_->requests();
  for (size_t n = earlier_requests; n < requests.size(); ++n) {
    cleared |= requests[n].path == "/queue" && requests[n].method == "POST";
  }
  EXPECT_TRUE(cleared);
  EXPECT_EQ(fake_->pending_prompts(), std::vector<std::string>{others[1]});
  EXPECT_TRUE(fake_->wait_running(others[0], std::chrono::seconds(10)));
  // A finished prompt is not left behind.
  EXPECT_TRUE(prompts_left_behind().empty());
}

// A workflow as a real server runs it: a sampler whose bar is updated once
// past its end (it stays at its max), a second sampler and a tiled decode
// whose bars start again from 1. The web service hears each step once,
// rising, ending at the highest; the later bars' lower values are not
// reported again.
TEST_P(ComfyRun, ANetworkRenderReportsEachStepOnceRising) {
  fake_->add_file("a.png", "", "output", "image");
  auto script = sampler_steps("3", 4, std::chrono::milliseconds(20));
  script.push_back(ComfyStep::text(fake::comfy_progress_message(4, 4, "3")));
  for (auto& step : sampler_steps("10", 2, std::chrono::milliseconds(20))) script.push_back(std::move(step));
  for (auto& step : sampler_steps("8", 3, std::chrono::milliseconds(5))) script.push_back(std::move(step));
  script.push_back(ComfyStep::text(fake::comfy_executed_message("9", "a.png", "output")));
  script.push_back(ComfyStep::text(fake::comfy_success_message()));
  fake_->set_script(std::move(script));
  auto reporter = std::make_shared<RecordingReporter>();
  auto out = run_network(reporter);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(read_file(dir_ / "out.png"), "image");
  const auto steps = reporter->steps();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(std::adjacent_find(steps.begin(), steps.end(), std::greater_equal<>()), steps.end())
      << ::testing::PrintToString(steps);
  EXPECT_EQ(steps.back(), 4u) << ::testing::PrintToString(steps);
  // The queue record of a local render is not there to be written.
  EXPECT_EQ(stored().step, render_.step);
}

// A step report finds the network job withdrawn (its requester paused or
// deleted it): the run stops as after a user's cancel, with the prompt
// interrupted on the server and no further step reported, whether more
// steps come or the server is silent after that step.
TEST_P(ComfyRun, ANetworkJobWithdrawnStopsTheRunAsACancelDoes) {
  struct Case {
    const char* name;
    std::uint64_t steps;
  } cases[] = {{"more steps come", 40}, {"the server is silent", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = sampler_steps("3", c.steps, std::chrono::milliseconds(30));
    script.push_back(ComfyStep::wait_interrupt(std::chrono::seconds(40)));
    fake_->set_script(std::move(script));
    const int interrupts = fake_->interrupts();
    auto reporter = std::make_shared<RecordingReporter>(3);
    const auto started = std::chrono::steady_clock::now();
    auto out = run_network(reporter);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), core::kRunCancelledText);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(reporter->steps(), (std::vector<uint64_t>{1, 2, 3}));
    expect_interrupted(interrupts);
    EXPECT_TRUE(wait_for([&] { return fake_->open_websockets() == 0; }));
  }
}

}  // namespace
}  // namespace qiro::comfyui
