// The network-render background tasks against the fake web service on
// 127.0.0.1: the worker lookup and heartbeat as sent, the switches taken
// into the settings (also by the settings command), and the download of
// finished and still rendering jobs with their reference images.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "command_support.h"
#include "generation/router.h"
#include "network_render/downloads.h"
#include "network_render/worker.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/image/codec.h"
#include "qiro/testing/bytes.h"
#include "qiro/core/queue_db.h"
#include "qiro/net/testing/fake_web_service.h"
#include "qiro/operations/configuration.h"
#include "qiro/testing/output.h"

namespace qiro::app {
namespace {

using net::testing::FakeWebService;
using net::testing::ReceivedRequest;
using net::testing::Reply;
using testing::CommandHost;
using testing::ok;

// SetUp stores this key, and the tests expect it back in the X-API-Key header of the requests they
// inspect.
constexpr std::string_view kKey = "key-123";

// This machine's desktop worker.
std::string worker_json(std::string_view id, std::string_view status, std::string_view comfy) {
  // The kind PEER and this machine's own id are what make the cycle accept the record.
  // CycleFailuresEndTheCycleWithTheirLine shows that changing either one gives kNoWorker, so tests
  // that need a usable worker build it here.
  std::string json = R"({"id":")" + std::string(id) + R"(","created_at":1,"updated_at":2,"status":")" +
                     std::string(status) + R"(","kind":"PEER","machine_id":")" + machine_identity().value() + "\"";
  // An empty `comfy` leaves the field out of the JSON instead of sending an empty string. That
  // lets a test describe a worker that reports no ComfyUI status, which must leave the stored
  // ComfyUI switch as it was.
  if (!comfy.empty()) json += R"(,"status_comfy":")" + std::string(comfy) + "\"";
  return json + "}";
}

// Fixture that ties a command host to a fake service of its own, signed in with kKey. Tests script
// the service, run a command, one cycle or the whole task, then compare the requests received and
// the settings stored. The service's record grows over a test, so tests that look at later
// requests take its size first and index from there.
class NetworkWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    // host_ is a member and so already constructed when SetUp runs. The base path variable
    // therefore reaches just the code that reads it after this point, and it has to be set before
    // the first request goes out.
    service_ = std::move(*FakeWebService::start());
    ::setenv(operations::kApiBasePathVariable, service_->base_url().c_str(), 1);
    machine_id_ = *machine_identity();
    set_key(std::string(kKey));
  }
  void TearDown() override { ::unsetenv(operations::kApiBasePathVariable); }

  // Writes straight to the database, not through the settings command, so changing the key causes
  // no request of its own. An empty key means signed out. A failed ASSERT here leaves this helper
  // but does not stop the calling test.
  void set_key(std::string key) {
    ASSERT_TRUE(core::settings_update(host_.system_db(),
                                      [&](core::QiroSettings& s) { s.tovanel_settings.api_key = key; }));
  }
  void set_switches(bool serve, bool comfy) {
    ASSERT_TRUE(core::settings_update(host_.system_db(), [&](core::QiroSettings& s) {
      s.serve_render_worker = serve;
      s.serve_nr_comfy = comfy;
    }));
  }
  // Each call reads the database again, so a test sees what a command or background task has
  // written since the last call. A failed read is not handled: the result is dereferenced
  // directly.
  core::QiroSettings settings() { return *core::settings_get(host_.system_db()); }

  // The service lists `workers` (a JSON array) to keyed lookups and
  // refuses the others, as it does.
  void list_workers(std::string workers) {
    // The handler runs long after list_workers has returned, so it holds its own copy of the JSON.
    // Calling list_workers again changes what later lookups see, which is how a test makes a
    // worker appear or vanish while the task is running.
    service_->script("GET", "/workers", [workers](const ReceivedRequest& r) {
      if (r.header("X-API-Key").value_or("").empty()) return Reply::text(401, "Unauthorized");
      return Reply::text(200, workers, "application/json");
    });
    // Heartbeats are scripted for w1 alone. Tests that expect a heartbeat to succeed must list
    // their worker under that id.
    service_->script("PUT", "/workers/w1", Reply::text(200, "{}", "application/json"));
  }
  // Filters everything received since the test began, in order of arrival. An empty result thus
  // means that no such request was sent at any time in the test, not just since the last step.
  std::vector<ReceivedRequest> requests(std::string_view method) {
    std::vector<ReceivedRequest> out;
    for (auto& r : service_->requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
  // The exact text is compared, parameter order included. It asks for one worker of this machine,
  // the one updated last. The fake service ignores the query and may list more, which lets a test
  // check that the first entry is taken.
  std::string lookup_query() {
    return "limit=1&sort_field=updated_at&sort_direction=DESC&search=" + machine_id_ + "&search_field=machine_id";
  }
  // Runs a single cycle to its end on the calling thread. The state is new on each call, so
  // nothing remembered from one cycle can affect the next one in a test; behaviour that spans
  // cycles is tested through start_task.
  WorkerCycleEnd cycle() {
    NetworkWorkerState state;
    return host_.runtime().block_on(network_worker_cycle(host_.runtime(), host_.system_handle(), {}, state));
  }
  // The network-render task on the host's runtime, pausing 20 ms between
  // cycles, until end_task.
  struct TaskRun {
    // Both flags are shared pointers because the test and the spawned task each hold them, and
    // either side may finish first. `stop` goes from the test to the task and `ended` comes back.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  };
  TaskRun start_task() {
    TaskRun run;
    // Everything the coroutine needs comes in as a parameter, since parameters are kept in its
    // frame. Captures would live in this lambda object, which is gone once start_task returns
    // while the task is still running. The host is passed by reference, so it must outlive the
    // task.
    auto task = [](CommandHost& host, NetworkWorkerOptions options,
                   std::shared_ptr<std::atomic<bool>> ended) -> runtime::Task<void> {
      // A new BusyStatus reports no running render, so the loop is free to store READY at its
      // start. StartLeavesTheMarkOfARunningRender passes the router's status instead to get the
      // opposite case.
      co_await run_network_render_loop(host.runtime(), host.system_handle(), std::make_shared<BusyStatus>(), options);
      *ended = true;
    };
    host_.runtime().spawn(task(host_, {.cycle_pause = std::chrono::milliseconds(20), .stop = run.stop}, run.ended));
    return run;
  }
  // Whether the task ended within 20 s of being asked to.
  static bool end_task(const TaskRun& run) {
    // The task notices the flag by itself, so the end is polled for. The deadline turns a loop
    // that does not stop into a failed expectation instead of a test run that hangs.
    run.stop->store(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!*run.ended && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Returns the flag and not whether the deadline passed, so a task that ends during the last
    // sleep still counts as ended.
    return *run.ended;
  }

  // Held by pointer because it is created in SetUp, and so that a test can destroy it midway to
  // play a service that has gone away. It is declared before host_, so on destruction the host
  // goes first and the service is still there for it.
  std::unique_ptr<FakeWebService> service_;
  CommandHost host_;
  std::string machine_id_;
};

// The command stores the switches, looks the worker up and then reports to it. The listed w1 is in
// ERROR and w2 is ACTIVE, so a choice made by state instead of by position would send the report
// to the wrong path.
TEST_F(NetworkWorker, SettingsUpdateReportsEachSwitchToItsOwnField) {
  list_workers("[" + worker_json("w1", "ERROR", "ERROR") + "," + worker_json("w2", "ACTIVE", "") + "]");
  struct Case {
    bool serve, comfy;
    std::string body;
  };
  // The mixed rows matter most: with serve on and comfy off the body must be ACTIVE then INACTIVE.
  // If the two switches were swapped, the rows where both are equal would still pass.
  const Case cases[] = {
      {true, true, R"({"status":"ACTIVE","status_comfy":"ACTIVE"})"},
      {true, false, R"({"status":"ACTIVE","status_comfy":"INACTIVE"})"},
      {false, true, R"({"status":"INACTIVE","status_comfy":"ACTIVE"})"},
      {false, false, R"({"status":"INACTIVE","status_comfy":"INACTIVE"})"},
  };
  for (const auto& c : cases) {
    // Each round adds one lookup and one report, so `before` is 0, 2, 4 and 6 in turn, and the
    // requests of this round sit at `before` and `before + 1`.
    const size_t before = service_->requests().size();
    // The settings sent by the page hold no account data, so the key check at the end of the round
    // shows that a missing key does not overwrite the stored one.
    const std::string flags = std::string(R"("serve_render_worker":)") + (c.serve ? "true" : "false") +
                              R"(,"serve_nr_comfy":)" + (c.comfy ? "true" : "false");
    EXPECT_EQ(host_.call("update_qiro_settings", R"({"newSettings":{"render_location":"Local",)" + flags + "}}"),
              ok("null"));
    auto sent = service_->requests();
    // Fatal on purpose: the lines below index the two new requests and would read past the end if
    // one were missing.
    ASSERT_EQ(sent.size(), before + 2) << c.body;
    EXPECT_EQ(sent[before].method, "GET");
    EXPECT_EQ(sent[before].path, "/workers");
    EXPECT_EQ(sent[before].query, lookup_query());
    EXPECT_EQ(sent[before].header("X-API-Key"), std::string(kKey));
    // The first listed worker, whatever its state; the other is left alone.
    EXPECT_EQ(sent[before + 1].method, "PUT");
    EXPECT_EQ(sent[before + 1].path, "/workers/w1");
    EXPECT_EQ(sent[before + 1].body, c.body);
    EXPECT_EQ(settings().serve_render_worker, c.serve);
    EXPECT_EQ(settings().serve_nr_comfy, c.comfy);
    // The page's copy never signs the machine out.
    EXPECT_EQ(settings().tovanel_settings.api_key, kKey);
  }
}

TEST_F(NetworkWorker, SettingsUpdateWithoutWorkerOrKeyStoresAndSendsNoReport) {
  list_workers("[]");
  const std::string update = R"({"newSettings":{"render_location":"Local","serve_render_worker":true}})";
  EXPECT_EQ(host_.call("update_qiro_settings", update), ok("null"));
  EXPECT_TRUE(settings().serve_render_worker);
  // The lookup was made and came back empty, and with no worker id there is nothing to report to.
  // The command still answers null and the switch is stored.
  EXPECT_EQ(requests("GET").size(), 1u);
  EXPECT_TRUE(requests("PUT").empty());

  // Signed out: stored, and the service is not asked at all.
  list_workers("[" + worker_json("w1", "ACTIVE", "") + "]");
  set_key("");
  const size_t sent = service_->requests().size();
  EXPECT_EQ(host_.call("update_qiro_settings", R"({"newSettings":{"render_location":"Network"}})"), ok("null"));
  EXPECT_EQ(settings().render_location, core::RenderLocation::kNetwork);
  EXPECT_EQ(service_->requests().size(), sent);

  // A service that is gone delays nothing for long and changes nothing.
  set_key(std::string(kKey));
  // The environment variable still names the address of the destroyed service, so the command's
  // requests have nobody to answer them. The command must reply as usual all the same.
  service_.reset();
  EXPECT_EQ(host_.call("update_qiro_settings", update), ok("null"));
}

// One cycle looks the worker up, takes its statuses into the two switches and builds the heartbeat
// from the switches as they then stand. Each row gives the switches before and after, so it shows
// both what was taken over and what was left alone.
TEST_F(NetworkWorker, CycleTakesTheWorkersSwitchesAndSendsTheHeartbeat) {
  struct Case {
    std::string_view status, comfy;
    bool serve_before, comfy_before;
    bool serve_after, comfy_after;
    std::string heartbeat;
    WorkerCycleEnd end;
  };
  using enum WorkerCycleEnd;
  // In the second row both switches start off; WORKING turns serving on and ACTIVE turns ComfyUI
  // on, and the heartbeat says ACTIVE for both, not WORKING. The end is kServing as soon as either
  // switch is on, as in the last row with ComfyUI alone, and kNotServing when both are off.
  const Case cases[] = {
      {"ACTIVE", "", false, false, true, false, R"({"status":"ACTIVE","status_comfy":"INACTIVE"})", kServing},
      {"WORKING", "ACTIVE", false, false, true, true, R"({"status":"ACTIVE","status_comfy":"ACTIVE"})", kServing},
      {"INACTIVE", "INACTIVE", true, true, false, false, R"({"status":"INACTIVE","status_comfy":"INACTIVE"})",
       kNotServing},
      // ASSIGNED and ERROR leave the switch; so do a ComfyUI ERROR or none.
      {"ASSIGNED", "ERROR", true, true, true, true, R"({"status":"ACTIVE","status_comfy":"ACTIVE"})", kServing},
      {"ASSIGNED", "", false, false, false, false, R"({"status":"INACTIVE","status_comfy":"INACTIVE"})", kNotServing},
      // A serving worker in ERROR is kept there: no status is sent.
      {"ERROR", "", true, false, true, false, R"({"status_comfy":"INACTIVE"})", kServing},
      {"ERROR", "ACTIVE", false, false, false, true, R"({"status":"INACTIVE","status_comfy":"ACTIVE"})", kServing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + "/" + std::string(c.comfy));
    list_workers("[" + worker_json("w1", c.status, c.comfy) + "]");
    set_switches(c.serve_before, c.comfy_before);
    // A value that the cycle has no reason to write. If the cycle stored a whole settings record
    // instead of the two switches, this mark could be lost, and the check at the end of the round
    // would show it.
    ASSERT_TRUE(core::settings_update(host_.system_db(), [](core::QiroSettings& s) { s.status = "RENDERING"; }));
    const size_t before = service_->requests().size();
    EXPECT_EQ(cycle(), c.end);
    auto sent = service_->requests();
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before].query, lookup_query());
    EXPECT_EQ(sent[before].header("X-API-Key"), std::string(kKey));
    // `target` includes the query string, so this also checks that the heartbeat carries none.
    EXPECT_EQ(sent[before + 1].target, "/workers/w1");
    EXPECT_EQ(sent[before + 1].header("X-API-Key"), std::string(kKey));
    EXPECT_EQ(sent[before + 1].header("Cache-Control"), "no-store");
    EXPECT_EQ(sent[before + 1].body, c.heartbeat);
    EXPECT_EQ(settings().serve_render_worker, c.serve_after);
    EXPECT_EQ(settings().serve_nr_comfy, c.comfy_after);
    // Only the two switches were written.
    EXPECT_EQ(settings().status, "RENDERING");
    EXPECT_EQ(settings().tovanel_settings.api_key, kKey);
  }
}

TEST_F(NetworkWorker, CycleFailuresEndTheCycleWithTheirLine) {
  // No worker for this machine: nothing said, no heartbeat.
  list_workers("[]");
  std::string out = qiro::test::printed([&] { EXPECT_EQ(cycle(), WorkerCycleEnd::kNoWorker); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(requests("PUT").empty());

  // A worker listed for this machine that is not its own desktop worker
  // (another machine's, or a cloud worker) is left alone.
  const std::string head = R"({"id":"w9","created_at":1,"updated_at":2,"status":"ACTIVE",)";
  const std::vector<std::string> foreign = {head + R"("kind":"PEER","machine_id":"other"})",
                                            head + R"("kind":"CLOUD","machine_id":")" + machine_id_ + "\"}"};
  for (const std::string& listed : foreign) {
    list_workers("[" + listed + "]");
    EXPECT_EQ(cycle(), WorkerCycleEnd::kNoWorker) << listed;
  }
  // This looks at the whole test so far, so it must stay ahead of the refused heartbeat below,
  // which does send a PUT.
  EXPECT_TRUE(requests("PUT").empty());

  // A refused lookup.
  service_->script("GET", "/workers", Reply::text(500, "down"));
  out = qiro::test::printed([&] { EXPECT_EQ(cycle(), WorkerCycleEnd::kLookupFailed); });
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  // The status code is looked for separately, as the rest of the wording is left open.
  EXPECT_EQ(out.rfind("no workers err ", 0), 0u) << out;
  EXPECT_NE(out.find("500"), std::string::npos) << out;

  // A refused heartbeat.
  list_workers("[" + worker_json("w1", "ACTIVE", "") + "]");
  service_->script("PUT", "/workers/w1", Reply::text(403, "no"));
  out = qiro::test::printed_to_stderr([&] { EXPECT_EQ(cycle(), WorkerCycleEnd::kHeartbeatFailed); });
  EXPECT_EQ(out.rfind("Worker heartbeat rejected: ", 0), 0u) << out;

  // A key that is no header value: no request goes out at all.
  const size_t before = service_->requests().size();
  set_key("line\nbreak");
  out = qiro::test::printed_to_stderr([&] { EXPECT_EQ(cycle(), WorkerCycleEnd::kNoConfiguration); });
  EXPECT_EQ(out, "Worker authentication unavailable: Sign in to continue\n");
  EXPECT_EQ(service_->requests().size(), before);

  // Signed out: nothing is sent, nothing is said (the task says it once).
  set_key("");
  list_workers("[" + worker_json("w1", "ACTIVE", "") + "]");
  out = qiro::test::printed([&] { EXPECT_EQ(cycle(), WorkerCycleEnd::kSignedOut); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(service_->requests().size(), before);
}

// Signed in on a machine that is no worker: the task says once how to make
// it one, naming the switch that lists the farms' ids, and again only after
// the machine was a worker in between.
TEST_F(NetworkWorker, TaskSaysOnceHowTheMachineBecomesAWorker) {
  list_workers("[]");
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for a total number of lookups since the test began, not for new ones. All waits share
  // one deadline, so a stalled task costs 20 s at most here and not 20 s per call.
  auto wait_for_lookups = [&](size_t n) {
    while (requests("GET").size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  const std::string out = qiro::test::printed([&] {
    // The task is started and ended inside the capture, so none of its output falls outside the
    // text that is counted.
    const TaskRun run = start_task();
    // The steps give about ten cycles without a worker, five with one and ten without again.
    // Several cycles per stretch are needed: a hint repeated on each cycle would then be counted
    // many times, not twice.
    wait_for_lookups(10);
    list_workers("[" + worker_json("w1", "INACTIVE", "") + "]");
    wait_for_lookups(15);
    list_workers("[]");
    wait_for_lookups(25);
    ended = end_task(run);
  });
  EXPECT_TRUE(ended);
  const std::string hint = std::string(kNoWorkerHint) + "\n";
  EXPECT_NE(hint.find("`qiro --list-farms` lists your farms with their ids"), std::string::npos);
  size_t told = 0;
  // Counts the hint by moving one character past each match. One is expected for each of the two
  // stretches without a worker.
  for (size_t at = out.find(hint); at != std::string::npos; at = out.find(hint, at + 1)) ++told;
  EXPECT_EQ(told, 2u) << out;
}

TEST_F(NetworkWorker, TaskSendsNothingUntilAKeyIsStored) {
  list_workers("[" + worker_json("w1", "INACTIVE", "") + "]");
  set_key("");
  // Declared outside the capture because the same task goes on running after it and is ended at
  // the bottom of the test.
  TaskRun run;
  const std::string out = qiro::test::printed([&] {
    run = start_task();
    // Some fifty cycles signed out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  });
  EXPECT_EQ(settings().status, "READY");
  EXPECT_TRUE(service_->requests().empty());
  // The whole output is compared, so the waiting line may appear once despite about 1000 / 20 = 50
  // cycles. Any other line printed in that second fails the test too.
  EXPECT_EQ(out, "Run Network Render\nNetwork rendering waits for a signed-in account\n");

  // Signed in: the next cycle looks the worker up with the key.
  set_key(std::string(kKey));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for the heartbeat and not the lookup, since a heartbeat can follow only once a lookup
  // has found the worker.
  while (requests("PUT").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(requests("PUT").empty());
  // No request was sent while signed out, so the first GET on record is the first one made after
  // signing in. It carries the key that was stored while the task was already running.
  EXPECT_EQ(requests("GET").front().header("X-API-Key"), std::string(kKey));
  EXPECT_TRUE(end_task(run));
}

TEST_F(NetworkWorker, TaskSetsReadyOnceThenCyclesAfterEachPause) {
  list_workers("[" + worker_json("w1", "INACTIVE", "") + "]");
  // A mark left behind with no render running. The loop gets a new BusyStatus, so it must replace
  // this with READY.
  ASSERT_TRUE(core::settings_update(host_.system_db(), [](core::QiroSettings& s) { s.status = "RENDERING"; }));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> ended{false};
  NetworkWorkerOptions options{.cycle_pause = std::chrono::milliseconds(50), .stop = stop};
  // This coroutine works through the lambda's captures, so the lambda, `options` and `ended` have
  // to stay in scope until the loop is over. That is why the test waits for `ended` before it
  // returns.
  auto task = [&]() -> runtime::Task<void> {
    co_await run_network_render_loop(host_.runtime(), host_.system_handle(), std::make_shared<BusyStatus>(), options);
    ended = true;
  };
  host_.runtime().spawn(task());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (requests("PUT").size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(requests("PUT").size(), 3u);
  EXPECT_EQ(settings().status, "READY");
  // Every cycle repeats the lookup before its heartbeat.
  auto sent = service_->requests();
  // The loop is still running when the record is copied, so a last lookup may not have its
  // heartbeat yet. With seven requests the pairs 0-1, 2-3 and 4-5 are checked and the seventh is
  // left out.
  for (size_t i = 0; i + 1 < sent.size(); i += 2) {
    EXPECT_EQ(sent[i].method, "GET");
    EXPECT_EQ(sent[i + 1].method, "PUT");
  }
  stop->store(true);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
}

// A render already running when the worker task starts keeps its mark: the
// task's READY is not stored while a render runs, and the render's end
// stores it.
TEST_F(NetworkWorker, StartLeavesTheMarkOfARunningRender) {
  list_workers("[" + worker_json("w1", "INACTIVE", "") + "]");
  // Owned jointly by the test, the backend and both tasks, as any of them may still use the flags
  // after the test body has returned.
  struct Shared {
    std::atomic<bool> release{false}, rendered{false}, ended{false};
  };
  auto shared = std::make_shared<Shared>();
  // Lets a blocked render go whatever way the test ends.
  struct Release {
    // A failed ASSERT returns from the test at once. Without this destructor the backend would go
    // on sleeping in its loop, waiting for a flag that nobody sets any more.
    std::shared_ptr<Shared> s;
    ~Release() { s->release = true; }
  } release_at_end{shared};
  auto router = std::make_shared<GenerationRouter>(host_.runtime());
  router->set_backend(Backend::kStableDiffusion, [shared](const GenerationJob&) -> BackendResult {
    while (!shared->release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {};
  });
  auto render = [](std::shared_ptr<GenerationRouter> router, GenerationJob job,
                   std::shared_ptr<Shared> shared) -> runtime::Task<void> {
    (void)co_await router->run_generation(std::move(job));
    shared->rendered = true;
  };
  GenerationJob job{.render = core::render_model_v3_default(),
                    .system_db = host_.system_handle(),
                    .stop = std::make_shared<StopFlag>()};
  job.render.filename = host_.root() + "/renders/out.png";
  host_.runtime().spawn(render(router, std::move(job), shared));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto wait_until = [&](const std::function<bool()>& done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  // The render has to be counted as busy before the worker task starts; otherwise the task could
  // find nothing running and store READY quite correctly, and the test would prove nothing.
  ASSERT_TRUE(wait_until([&] { return router->busy() == 1; }));
  EXPECT_EQ(settings().status, "RENDERING");

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto worker = [](runtime::Runtime& rt, std::shared_ptr<vask::Database> db, std::shared_ptr<BusyStatus> busy,
                   NetworkWorkerOptions options, std::shared_ptr<Shared> shared) -> runtime::Task<void> {
    co_await run_network_render_loop(rt, std::move(db), std::move(busy), std::move(options));
    shared->ended = true;
  };
  // The router's own busy status is the link between the two sides: through it the loop learns
  // that a render is running and holds back its READY.
  host_.runtime().spawn(worker(host_.runtime(), host_.system_handle(), router->busy_status(),
                               NetworkWorkerOptions{.cycle_pause = std::chrono::milliseconds(20), .stop = stop},
                               shared));
  // Two heartbeats: the task's start is well behind.
  ASSERT_TRUE(wait_until([&] { return requests("PUT").size() >= 2; }));
  EXPECT_EQ(settings().status, "RENDERING");

  shared->release = true;
  ASSERT_TRUE(wait_until([&] { return shared->rendered.load(); }));
  // Read as soon as the render's coroutine has gone on, so READY must be stored before
  // run_generation completes, not some time afterwards.
  EXPECT_EQ(settings().status, "READY");
  stop->store(true);
  EXPECT_TRUE(wait_until([&] { return shared->ended.load(); }));
}

// ---------------------------------------------------------------------------
// The download of finished and still rendering jobs.

namespace fs = std::filesystem;

// Read in binary so that image bytes compare exactly. A file that cannot be opened gives an empty
// string, not an error, so a missing file shows up as a mismatch with the expected content.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// With an empty `disposition` the header is left out entirely, which gives a download without a
// file name.
Reply file_reply(std::string body, std::string disposition) {
  Reply r = Reply::text(200, std::move(body), "application/octet-stream");
  if (!disposition.empty()) r.headers.push_back({"Content-Disposition", std::move(disposition)});
  return r;
}

// `files` keeps two cases apart: nullopt is a job without a file list, which is skipped and not
// marked, while an empty list is a job with nothing to fetch, which is marked DOWNLOADED.
core::NetworkRender job(std::string id, std::optional<std::vector<std::string>> files) {
  core::NetworkRender j;
  j.id = std::move(id);
  j.user_id = "u1";
  j.render_files = std::move(files);
  return j;
}

// Adds automatic downloads and the job lists to the worker fixture. A pass lists finished jobs,
// fetches and marks them, then lists the rendering ones and fetches what they have so far. Tests
// compare the requests in order, then the files under the host's root.
class NetworkDownloads : public NetworkWorker {
 protected:
  void SetUp() override {
    NetworkWorker::SetUp();
    ASSERT_TRUE(core::settings_update(host_.system_db(), [](core::QiroSettings& s) { s.auto_download_images = true; }));
    service_->script("PUT", "/network_renders/job1", Reply::text(200, "{}", "application/json"));
  }
  // The service lists `finished` and `rendering` by status.
  void list_jobs(std::vector<core::NetworkRender> finished, std::vector<core::NetworkRender> rendering) {
    service_->script("GET", "/network_renders", [=](const ReceivedRequest& r) {
      // Both queries are matched word for word. Anything else gets a 400 that names the query, so
      // a change in how the lists are asked for does not pass unnoticed.
      if (r.query == "search=FINISHED&search_field=status") {
        return Reply::text(200, core::network_renders_to_json(finished), "application/json");
      }
      if (r.query == "search=RENDERING&search_field=status") {
        return Reply::text(200, core::network_renders_to_json(rendering), "application/json");
      }
      return Reply::text(400, "unexpected query " + r.query);
    });
  }
  // A PNG whose embedded record names a remote reference image in slot 1.
  std::string png_with_record() {
    const fs::path p = fs::path(host_.root()) / "source.png";
    // Two by two pixels of three channels need 2 * 2 * 3 = 12 bytes.
    image::Image img{.width = 2, .height = 2, .channels = 3, .pixels = std::vector<uint8_t>(12, 200)};
    EXPECT_TRUE(image::write_png_file(p.string(), img));
    core::RenderModelV3 r;
    r.id = "job1";
    r.status = "FINISHED";
    r.pos = "a lighthouse";
    r.img2img = "https://elsewhere.example/ref.png";
    // The record is embedded in a file that already exists, so the PNG must be written first. The
    // file lies directly under the root, not in the renders folder, and so cannot be taken for a
    // downloaded one.
    files::write_render_metadata(p.string(), r);
    return file_text(p);
  }
  void pass() {
    host_.runtime().block_on(
        still_rendering_pass(host_.runtime(), host_.system_handle(), host_.queue_handle(), host_.root(), saved_));
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (auto& r : service_->requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  fs::path renders() { return fs::path(host_.root()) / "renders"; }
  // Handed to each pass and to network_render_files, and kept for the whole test. It is how a
  // later pass knows which files were already fetched.
  SavedFiles saved_;
};

TEST_F(NetworkDownloads, FinishedJobIsDownloadedRepairedDeletedAndMarked) {
  const std::string png = png_with_record();
  // The three files use three forms of the header: an encoded `filename*`, a quoted name and a
  // bare one. Here `my%20render.png` decodes to "my render.png" and is then stored as
  // "my_render.png".
  service_->script("GET", "/network_renders_file/f1", file_reply(png, "attachment; filename*=UTF-8''my%20render.png"));
  service_->script("GET", "/network_renders_file/f2", file_reply("mp4 bytes", R"(attachment; filename="clip.mp4")"));
  service_->script("GET", "/network_renders_file/f3", file_reply("still going", "attachment; filename=notes.txt"));
  service_->script("GET", "/network_renders_img2img/job1", file_reply("reference bytes", "attachment; filename=ref.png"));
  // job1 stands in both lists, as when its status changes between the two requests. Its f1 is
  // saved by the finished part, so the rendering part has just f3 left to fetch.
  list_jobs({job("job1", std::vector<std::string>{"f1", "f2"})},
            {job("job1", std::vector<std::string>{"f1"}), job("job2", std::vector<std::string>{"f3"})});
  // Gives the local queue a record under the same id, so that its deletion after the download can
  // be seen.
  core::RenderModelV3 local;
  local.id = "job1";
  local.status = "NETWORK";
  ASSERT_TRUE(core::queue_table_put(host_.queue_db(), local));

  const std::string out = qiro::test::printed([&] { pass(); });
  // The order is part of the check. The reference image follows directly after the PNG that names
  // it, the mp4 asks for none, and the PUT comes after the job's last file, so a job is not marked
  // while files are outstanding. job2 is still rendering and gets no PUT.
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "GET /network_renders?search=FINISHED&search_field=status",
                           "GET /network_renders_file/f1",
                           "GET /network_renders_img2img/job1",
                           "GET /network_renders_file/f2",
                           "PUT /network_renders/job1",
                           "GET /network_renders?search=RENDERING&search_field=status",
                           "GET /network_renders_file/f3",
                       }));
  EXPECT_EQ(service_->requests()[4].body, R"({"status":"DOWNLOADED"})");
  for (const auto& r : service_->requests()) {
    EXPECT_EQ(r.header("X-API-Key"), std::string(kKey)) << r.target;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << r.target;
  }
  EXPECT_NE(out.find("deleted local queue Ok(())\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Network render job1 downloaded: " + (renders() / "my_render.png").string() + ", " +
                     (renders() / "clip.mp4").string() + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Check for still rendering for previews NetworkRender { id: \"job1\""), std::string::npos)
      << out;
  EXPECT_NE(out.find("Check for still rendering for previews NetworkRender { id: \"job2\""), std::string::npos)
      << out;
  EXPECT_FALSE(core::queue_table_get(host_.queue_db(), "job1"));

  // The blank of the name is made safe; the record now points at the local
  // copy of its reference image.
  const fs::path ref = fs::path(host_.root()) / "img2img" / "job1" / "1" / "ref.png";
  EXPECT_EQ(file_text(ref), "reference bytes");
  auto record = files::read_render_metadata((renders() / "my_render.png").string());
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->img2img, ref.string());
  EXPECT_EQ((*record)->pos, "a lighthouse");
  EXPECT_EQ(file_text(renders() / "clip.mp4"), "mp4 bytes");
  EXPECT_EQ(file_text(renders() / "notes.txt"), "still going");

  // The service still lists both: this process fetches no file twice (the
  // disk would fill, pass after pass), and sends DOWNLOADED again.
  const size_t before = service_->requests().size();
  pass();
  const std::vector<std::string> all = targets();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<std::string>{
                "GET /network_renders?search=FINISHED&search_field=status",
                "PUT /network_renders/job1",
                "GET /network_renders?search=RENDERING&search_field=status",
            }));
  EXPECT_FALSE(fs::exists(renders() / "my_render (1).png"));
  EXPECT_FALSE(fs::exists(renders() / "clip (1).mp4"));
  EXPECT_FALSE(fs::exists(renders() / "notes (1).txt"));
}

TEST_F(NetworkDownloads, APngWhoseRecordCannotBeWrittenBackIsKeptAndSaidSo) {
  // The record reads (it comes before the image data) but the image data is
  // damaged, so the repaired record cannot be written back: the file stays
  // as it came, and the line says its record still names the worker's files.
  std::string png = png_with_record();
  // In a PNG the chunk type is followed directly by the chunk's data, so `idat + 4` is the first
  // data byte and `idat + 5` the second. XOR with a nonzero value is certain to change that byte,
  // and the chunk's checksum no longer fits either.
  const size_t idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  png[idat + 5] = static_cast<char>(png[idat + 5] ^ 0x5A);
  service_->script("GET", "/network_renders_file/f1", file_reply(png, "attachment; filename=broken.png"));
  service_->script("GET", "/network_renders_img2img/job1", file_reply("reference bytes", "attachment; filename=ref.png"));
  list_jobs({job("job1", std::vector<std::string>{"f1"})}, {});
  const std::string out = qiro::test::printed([&] { pass(); });
  EXPECT_NE(out.find("Network render job1: the record of " + (renders() / "broken.png").string() + " was not repaired: "),
            std::string::npos)
      << out;
  EXPECT_EQ(file_text(renders() / "broken.png"), png);
  // The failed repair does not end the pass: it still goes on to ask for the rendering jobs.
  EXPECT_EQ(service_->requests().back().target, "/network_renders?search=RENDERING&search_field=status");
}

TEST_F(NetworkDownloads, PassesStopWhereTheyMust) {
  // Downloads off: not a single request, pass after pass.
  ASSERT_TRUE(core::settings_update(host_.system_db(), [](core::QiroSettings& s) { s.auto_download_images = false; }));
  // The lists are scripted even though no request is expected, so it is the setting, and not a
  // missing answer, that keeps the passes quiet.
  list_jobs({}, {});
  pass();
  pass();
  EXPECT_TRUE(service_->requests().empty());
  ASSERT_TRUE(core::settings_update(host_.system_db(), [](core::QiroSettings& s) { s.auto_download_images = true; }));
  // Signed out: not a single request either.
  set_key("");
  pass();
  EXPECT_TRUE(service_->requests().empty());
  set_key(std::string(kKey));

  // A finished job without files is told and left for later; the jobs
  // after it go on.
  list_jobs({job("job1", std::nullopt), job("job2", std::vector<std::string>{})}, {});
  const std::string skipped = qiro::test::printed([&] { pass(); });
  // Nothing was sent earlier in this test, so the full list can be compared. job1 has no list of
  // files and gets no PUT; job2 has an empty one and is marked at once.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /network_renders?search=FINISHED&search_field=status",
                                                 "PUT /network_renders/job2",
                                                 "GET /network_renders?search=RENDERING&search_field=status"}));
  EXPECT_NE(skipped.find("Network render job1 not downloaded: no render files\n"), std::string::npos) << skipped;

  // An empty list: no download, marked DOWNLOADED; no local record to delete.
  list_jobs({job("job1", std::vector<std::string>{})}, {});
  const std::string out = qiro::test::printed([&] { pass(); });
  // By now the record holds the earlier pass too, so the new requests are checked from the end.
  EXPECT_EQ(targets().back(), "GET /network_renders?search=RENDERING&search_field=status");
  EXPECT_EQ(targets()[targets().size() - 2], "PUT /network_renders/job1");
  EXPECT_EQ(out.find("deleted local queue"), std::string::npos) << out;

  // A failing list request prints its error and ends the pass.
  service_->script("GET", "/network_renders", Reply::text(500, "down"));
  const std::string failed = qiro::test::printed([&] { pass(); });
  EXPECT_EQ(failed.rfind("error ", 0), 0u) << failed;
}

TEST_F(NetworkDownloads, FileFailures) {
  // Calls the download of one job's files directly, without the lists or the DOWNLOADED mark. The
  // result is either success or the error text, which the cases below compare.
  auto files = [&](std::vector<std::string> ids) {
    return host_.runtime().block_on(network_render_files(host_.runtime(), job("job9", std::move(ids)),
                                                         host_.system_handle(), host_.root(), saved_));
  };
  service_->script("GET", "/network_renders_file/none", file_reply("x", ""));
  service_->script("GET", "/network_renders_file/foreign",
                   file_reply("x", "attachment; filename*=ISO-8859-1''caf%E9.png"));
  service_->script("GET", "/network_renders_file/gone", Reply::text(404, "No such file"));
  // 206 is a success status, but its body is just part of the file. It must count as a failure and
  // leave nothing in the renders folder.
  Reply partial = file_reply("abc", "attachment; filename=part.bin");
  partial.status = 206;
  service_->script("GET", "/network_renders_file/partial", partial);
  service_->script("GET", "/network_renders_file/bare", file_reply("not a png", "attachment; filename=bare.PNG"));
  // Scripted under the escaped path: the id "a/b" has to arrive as one segment, with its slash
  // sent as %2F.
  service_->script("GET", "/network_renders_file/a%2Fb", file_reply("slash", "attachment; filename=slash.txt"));

  EXPECT_EQ(files({"none"}), std::unexpected(std::string("no name")));
  // The text the service sends with its 404 becomes the error as it stands.
  EXPECT_EQ(files({"gone"}), std::unexpected(std::string("No such file")));
  auto part = files({"partial"});
  ASSERT_FALSE(part);
  EXPECT_NE(part.error().find("Media request failed"), std::string::npos) << part.error();
  EXPECT_FALSE(fs::exists(renders() / "part.bin"));
  // An upper-case PNG is saved as ".png"; one that cannot be read is kept
  // as it came.
  const std::string out = qiro::test::printed([&] { EXPECT_TRUE(files({"bare"})); });
  EXPECT_NE(out.find("downloading nr got png error loading metadata "), std::string::npos) << out;
  EXPECT_EQ(file_text(renders() / "bare.png"), "not a png");
  // A file id cannot leave its path segment.
  EXPECT_TRUE(files({"a/b"}));
  EXPECT_EQ(file_text(renders() / "slash.txt"), "slash");
  // Without a charset the reader knows, the plain "filename" is looked for.
  EXPECT_EQ(files({"foreign"}), std::unexpected(std::string("no name")));
}

TEST(ReferenceImagePath, SlotsAndIds) {
  const fs::path root = "/data";
  struct Case {
    std::string_view folder, id, slot;
    std::expected<fs::path, std::string> want;
  };
  const std::string bad_id = "Invalid cloud render ID for reference download";
  // For the img2img folder the path is root, folder, id and slot number, so "job-1" in slot 1
  // gives /data/img2img/job-1/1. The id becomes a folder name there, hence the refusal of an empty
  // id, dots and a backslash. The network-img2img folder is returned without id or slot, so its
  // odd id has no effect on the path.
  const Case cases[] = {
      {"img2img", "job-1", kReferenceSlot1, fs::path("/data/img2img/job-1/1")},
      {"img2img", "job-1", kReferenceSlot2, fs::path("/data/img2img/job-1/2")},
      {"img2img", "job-1", "network_renders_img2img3", std::unexpected(std::string("Invalid reference slot"))},
      {"img2img", "..", kReferenceSlot1, std::unexpected(bad_id)},
      {"img2img", ".", kReferenceSlot1, std::unexpected(bad_id)},
      {"img2img", "", kReferenceSlot1, std::unexpected(bad_id)},
      {"img2img", "a\\b", kReferenceSlot1, std::unexpected(bad_id)},
      {"network-img2img", "../anything", kReferenceSlot2, fs::path("/data/network-img2img")},
  };
  for (const auto& c : cases) {
    // Comparing the whole result covers both sides: the path on success and the exact message on
    // refusal.
    EXPECT_EQ(reference_image_path(root, c.folder, c.id, c.slot), c.want) << c.folder << " " << c.id << " " << c.slot;
  }
}

}  // namespace
}  // namespace qiro::app
