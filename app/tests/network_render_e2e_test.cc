// Network rendering end to end: two copies of the program on this machine,
// each with a data root of its own, and one fake web service on 127.0.0.1.
// The requester creates a job and queues its local NETWORK stand-in; the
// worker (started with --serve true) renders it with the stand-in back end
// and delivers it; the requester downloads the output, repairs the record
// inside it and removes the stand-in. Then the same under faults: the
// service away for 10 s mid-render, the worker killed mid-render and
// started again. Nothing may be lost and nothing delivered twice.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "child_session.h"
#include "json_member.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/image/codec.h"
#include "qiro/json/reader.h"
#include "qiro/net/testing/fake_web_service.h"
#include "qiro/os/process.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using net::testing::FakeAccount;
using net::testing::FakeWebService;
using Collection = FakeWebService::Collection;

using testing::kIdleLine;
constexpr const char* kEmail = "farmer@example.com";
constexpr const char* kWorkerMachine = "e2e-worker-machine";
constexpr const char* kRequesterMachine = "e2e-requester-machine";

// The member's text, "" when absent.
std::string member(const std::string& json_text, std::string_view key) {
  return testing::json_member(json_text, key).value_or("");
}

class NetworkRenderE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::move(*FakeWebService::start());
    service_->add_account(FakeAccount{.email = kEmail, .password = "pw", .display_name = "Farmer"});
    worker_id_ = service_->add_worker(kEmail, std::string(R"({"kind":"PEER","machine_id":")") + kWorkerMachine + "\"}");
    for (const auto* home : {&worker_home_, &requester_home_}) {
      ASSERT_EQ(login(home->path().string()), 0);
    }
  }

  std::map<std::string, std::string> env(const std::string& home, const char* machine) {
    return {{"HOME", home},
            {"PATH", "/usr/bin:/bin"},
            {"QIRO_API_BASE_URL", service_->base_url()},
            {"RUNPOD_POD_ID", machine}};
  }
  int login(const std::string& home) {
    auto child = os::Subprocess::spawn({.argv = {QIRO_STANDIN, "--login", std::string(kEmail) + ",pw"},
                                        .env = env(home, kRequesterMachine)});
    if (!child) return -1;
    return child->wait(60s).code;
  }
  os::Subprocess start(const std::string& home, const char* machine, std::vector<std::string> args) {
    std::vector<std::string> argv = {QIRO_STANDIN, "--headless"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = os::Subprocess::spawn({.argv = argv, .env = env(home, machine)});
    EXPECT_TRUE(child) << child.error();
    EXPECT_TRUE(child->read_until(kIdleLine, 60s)) << child->out() << child->err();
    return std::move(*child);
  }
  // The worker's own download task would take the finished job first (the
  // same account): it downloads nothing.
  os::Subprocess start_worker(std::vector<std::string> args = {"--serve", "true", "--download-images", "false"}) {
    return start(worker_home_.path().string(), kWorkerMachine, std::move(args));
  }
  os::Subprocess start_requester() {
    return start(requester_home_.path().string(), kRequesterMachine, {"--download-images", "true"});
  }
  fs::path requester_root() { return requester_home_.path() / "QIRO"; }
  fs::path worker_root() { return worker_home_.path() / "QIRO"; }

  // The requester's part: a reference image, the job with it, its upload,
  // and the local stand-in queued. `steps` at `ms` milliseconds each.
  std::string request(os::Subprocess& requester, int steps, int ms) {
    const fs::path source = requester_root() / "img2img" / "harbour-source.png";
    image::Image img{.width = 2, .height = 2, .channels = 3, .pixels = std::vector<uint8_t>(12, 30)};
    EXPECT_TRUE(image::write_png_file(source.string(), img));
    const std::string render = R"({"status":"QUEUED","pos":"a quiet harbour","steps":)" + std::to_string(steps) +
                               R"(,"seed":)" + std::to_string(ms) + R"(,"img2imgstrength":0.5,"img2img":")" +
                               source.string() + "\"}";
    const std::string created = testing::call_command(requester, "network_render_create", R"({"input":{"render":)" + render + "}}");
    EXPECT_TRUE(created.starts_with("ok ")) << created;
    const std::string id = member(created.substr(3), "id");
    EXPECT_FALSE(id.empty()) << created;
    const std::string uploaded = testing::call_command(
        requester, "network_render_upload_reference",
        R"({"id":")" + id + R"(","slot":1,"path":")" + source.string() + "\"}");
    EXPECT_EQ(uploaded, "ok null");
    std::string local = render;
    local.replace(local.find(R"("status":"QUEUED")"), 17, R"("id":")" + id + R"(","status":"NETWORK")");
    const std::string queued = testing::call_command(requester, "generate", R"({"render":)" + local + "}");
    EXPECT_TRUE(queued.starts_with("ok ")) << queued;
    return id;
  }
  std::string job_status(const std::string& id) {
    return member(service_->record(Collection::kJobs, id).value_or("{}"), "status");
  }
  bool wait_status(const std::string& id, const std::string& status, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (job_status(id) == status) return true;
      std::this_thread::sleep_for(100ms);
    }
    return job_status(id) == status;
  }
  // The step reports the service has seen for the job.
  size_t step_reports(const std::string& id) {
    size_t n = 0;
    for (const auto& r : service_->requests()) {
      n += r.method == "PUT" && r.path == "/network_renders/" + id && r.body.find("\"step\"") != std::string::npos &&
           r.body.find("FINISHED") == std::string::npos;
    }
    return n;
  }
  bool wait_steps(const std::string& id, size_t n, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && step_reports(id) < n) std::this_thread::sleep_for(50ms);
    return step_reports(id) >= n;
  }
  // The outputs the service holds (previews aside).
  size_t outputs() {
    size_t n = 0;
    for (const auto& [id, f] : service_->files()) {
      n += f.content_disposition && f.content_disposition->find(".preview") == std::string::npos;
    }
    return n;
  }

  // What a delivered job leaves: one output on the service, downloaded
  // once into the requester's renders with its record pointing at the
  // requester's copy of the reference, the local stand-in gone, nothing
  // left in the worker's network-renders but previews.
  void expect_delivered(os::Subprocess& requester, const std::string& id) {
    requester.read_until("\x01 not printed", 300ms);
    EXPECT_EQ(outputs(), 1u);
    std::vector<fs::path> pngs;
    std::string listing;
    for (const auto& e : fs::directory_iterator(requester_root() / "renders")) {
      listing += e.path().filename().string() + "\n";
      if (e.path().extension() == ".png") pngs.push_back(e.path());
    }
    ASSERT_EQ(pngs.size(), 1u) << listing << requester.out();
    auto record = files::read_render_metadata(pngs[0].string());
    ASSERT_TRUE(record && *record);
    const fs::path reference = requester_root() / "img2img" / id / "1" / "harbour-source.png";
    EXPECT_EQ((*record)->img2img, reference.string());
    EXPECT_TRUE(fs::exists(reference));
    const std::string queue = testing::call_command(requester, "get_queue", "{}");
    EXPECT_EQ(queue.find(id), std::string::npos) << queue;
    for (const auto& e : fs::directory_iterator(worker_root() / "network-renders")) {
      EXPECT_EQ(e.path().extension(), ".preview") << e.path();
    }
  }

  std::unique_ptr<FakeWebService> service_;
  std::string worker_id_;
  test::TempDir worker_home_{"qiro-worker-home"};
  test::TempDir requester_home_{"qiro-requester-home"};
};

TEST_F(NetworkRenderE2e, ARenderOfAnotherCopyIsRenderedDeliveredAndDownloaded) {
  auto worker = start_worker();
  auto requester = start_requester();
  // The requester's queue holds the job's stand-in until it is downloaded.
  const std::string id = request(requester, 3, 100);
  const std::string queue = testing::call_command(requester, "get_queue", "{}");
  EXPECT_NE(queue.find("\"" + id + "\""), std::string::npos) << queue;
  EXPECT_NE(queue.find("NETWORK"), std::string::npos) << queue;

  ASSERT_TRUE(wait_status(id, "DOWNLOADED", 45s)) << job_status(id) << "\n" << worker.out() << worker.err();
  expect_delivered(requester, id);
  EXPECT_EQ(member(service_->record(Collection::kJobs, id).value_or("{}"), "worker_id"), worker_id_);
  // Each side says once what became of the job.
  worker.read_until("\x01 not printed", 100ms);
  EXPECT_NE(worker.out().find("Network render " + id + " delivered: "), std::string::npos) << worker.out();
  EXPECT_NE(requester.out().find("Network render " + id + " downloaded: " + (requester_root() / "renders").string()),
            std::string::npos)
      << requester.out();
}

TEST_F(NetworkRenderE2e, TheServiceAwayForTenSecondsMidRenderLosesNothing) {
  auto worker = start_worker();
  auto requester = start_requester();
  const std::string id = request(requester, 60, 250);
  ASSERT_TRUE(wait_steps(id, 2, 30s)) << worker.out();
  service_->go_down();
  std::this_thread::sleep_for(10s);
  ASSERT_TRUE(service_->come_back());
  ASSERT_TRUE(wait_status(id, "DOWNLOADED", 45s)) << job_status(id) << "\n" << worker.err();
  expect_delivered(requester, id);
}

TEST_F(NetworkRenderE2e, AWorkerKilledMidRenderRendersTheJobAgainAfterItsRestart) {
  auto worker = start_worker();
  auto requester = start_requester();
  const std::string id = request(requester, 12, 200);
  ASSERT_TRUE(wait_steps(id, 2, 30s)) << worker.out();
  ASSERT_TRUE(worker.send_signal(SIGKILL));
  worker.wait(10s);
  EXPECT_EQ(job_status(id), "RENDERING");
  EXPECT_EQ(outputs(), 0u);
  // Started again: the service still gives it the job, which it renders
  // from the start and delivers once.
  auto again = start_worker({});
  ASSERT_TRUE(wait_status(id, "DOWNLOADED", 45s)) << job_status(id) << "\n" << again.err();
  expect_delivered(requester, id);
}

TEST_F(NetworkRenderE2e, AWorkerKilledAfterItsUploadCompletesTheJobAfterItsRestartWithoutRenderingAgain) {
  auto worker = start_worker();
  auto requester = start_requester();
  const std::string id = request(requester, 6, 200);
  ASSERT_TRUE(wait_steps(id, 1, 30s)) << worker.out();
  // The output lands; the completion is held on the way until the worker
  // is killed, and never reaches the job.
  const std::string path = "/network_renders/" + id;
  std::atomic<bool> completing{false}, killed{false};
  service_->script("PUT", path, [&, id](const net::testing::ReceivedRequest& r) {
    if (r.body.find("FINISHED") != std::string::npos) {
      completing.store(true);
      for (int i = 0; i < 600 && !killed.load(); ++i) std::this_thread::sleep_for(50ms);
      return net::testing::Reply::text(503, "gone");
    }
    service_->update_record(Collection::kJobs, id, r.body);
    return net::testing::Reply::text(200, service_->record(Collection::kJobs, id).value_or("{}"), "application/json");
  });
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && !completing.load()) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(completing.load()) << worker.out() << worker.err();
  ASSERT_TRUE(worker.send_signal(SIGKILL));
  worker.wait(10s);
  killed.store(true);
  service_->unscript("PUT", path);
  EXPECT_EQ(job_status(id), "RENDERING");
  EXPECT_EQ(outputs(), 1u);
  const size_t steps = step_reports(id);
  // Started again, it is given the job again: the service holds its
  // output, so it only reports the job finished.
  auto again = start_worker({});
  ASSERT_TRUE(wait_status(id, "DOWNLOADED", 45s)) << job_status(id) << "\n" << again.out() << again.err();
  expect_delivered(requester, id);
  EXPECT_EQ(step_reports(id), steps);
  again.read_until("\x01 not printed", 100ms);
  EXPECT_NE(again.out().find("Network render " + id + " delivered: "), std::string::npos) << again.out();
}

TEST_F(NetworkRenderE2e, AJobPausedMidRenderAndResumedIsRenderedByTheSameWorker) {
  auto worker = start_worker();
  auto requester = start_requester();
  const std::string id = request(requester, 12, 200);
  ASSERT_TRUE(wait_steps(id, 2, 30s)) << worker.out();
  auto set_status = [&](const char* status) {
    return testing::call_command(requester, "network_render_update",
                                 R"({"id":")" + id + R"(","input":{"status":")" + status + "\"}}");
  };
  EXPECT_EQ(set_status("PAUSED"), "ok null");
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end &&
         worker.err().find("Output upload failed for " + id) == std::string::npos) {
    worker.read_until("\x01 not printed", 100ms);
  }
  ASSERT_NE(worker.err().find("Output upload failed for " + id), std::string::npos) << worker.err();
  EXPECT_EQ(outputs(), 0u);
  EXPECT_EQ(set_status("QUEUED"), "ok null");
  ASSERT_TRUE(wait_status(id, "DOWNLOADED", 45s)) << job_status(id) << "\n" << worker.out() << worker.err();
  expect_delivered(requester, id);
  EXPECT_GE(step_reports(id), 12u);
}

TEST_F(NetworkRenderE2e, TwoRefusedUploadsAreRetriedAndTheOutputDeliveredOnce) {
  // Another machine's worker of the same account stays out of it.
  const std::string other = service_->add_worker(kEmail, R"({"kind":"PEER","status":"ACTIVE","machine_id":"elsewhere"})");
  service_->fail_uploads("/network_renders_file", {.count = 2, .status = 503, .body = "try later"});
  auto worker = start_worker();
  auto requester = start_requester();
  const std::string id = request(requester, 2, 50);
  ASSERT_TRUE(wait_status(id, "DOWNLOADED", 45s)) << job_status(id) << "\n" << worker.err();
  worker.read_until("\x01 not printed", 300ms);
  EXPECT_NE(worker.err().find("Retrying output upload for " + id + " after attempt 2: try later"), std::string::npos)
      << worker.err();
  expect_delivered(requester, id);
  for (const auto& r : service_->requests()) EXPECT_NE(r.path, "/workers/" + other) << r.method;
}

TEST_F(NetworkRenderE2e, ARequesterPauseOrDeleteMidRenderStopsTheRenderAndStands) {
  // The requester pauses one job and deletes the next while the worker
  // renders each. The worker's step reports leave the pause in place, the
  // render stops at its next step, and nothing is uploaded, completed or
  // downloaded.
  auto worker = start_worker();
  auto requester = start_requester();
  for (const std::string change : {"pause", "delete"}) {
    const std::string id = request(requester, 12, 200);
    ASSERT_TRUE(wait_steps(id, 2, 30s)) << worker.out();
    const std::string answer =
        change == "pause"
            ? testing::call_command(requester, "network_render_update",
                                    R"({"id":")" + id + R"(","input":{"status":"PAUSED"}})")
            : testing::call_command(requester, "network_render_delete", R"({"id":")" + id + "\"}");
    EXPECT_EQ(answer, "ok null") << change;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end &&
           worker.err().find("Output upload failed for " + id) == std::string::npos) {
      worker.read_until("\x01 not printed", 100ms);
    }
    EXPECT_NE(worker.err().find("Output upload failed for " + id), std::string::npos) << worker.err();
    EXPECT_NE(worker.out().find("The network render " + id + " is no longer rendering"), std::string::npos) << change;
    EXPECT_LT(step_reports(id), 12u) << change;
    if (change == "pause") {
      EXPECT_EQ(job_status(id), "PAUSED");
    }
    EXPECT_EQ(outputs(), 0u) << change;
  }
  EXPECT_NE(worker.err().find("job state or worker assignment changed"), std::string::npos) << worker.err();
  requester.read_until("\x01 not printed", 300ms);
  for (const auto& e : fs::directory_iterator(requester_root() / "renders")) {
    EXPECT_NE(e.path().extension(), ".png") << e.path();
  }
}

TEST_F(NetworkRenderE2e, AHostileJobIsRefusedAndTheNextOneStillServed) {
  auto worker = start_worker();
  auto requester = start_requester();
  // A model file outside its repository, and a repository id that is a path.
  std::vector<std::pair<std::string, std::string>> bad;
  for (const std::string fields : {R"("reponame":"owner/model","repofiles":["../../../.ssh/id_rsa"])",
                                   R"("reponame":"../../../home")"}) {
    const std::string hostile = R"({"input":{"render":{"status":"QUEUED","pos":"x","steps":1,"seed":10,)"
                                R"("img2imgstrength":0.5,)" + fields + "}}}";
    const std::string created = testing::call_command(requester, "network_render_create", hostile);
    ASSERT_TRUE(created.starts_with("ok ")) << created;
    bad.emplace_back(member(created.substr(3), "id"), fields.find("id_rsa") != std::string::npos ? "../../../.ssh/id_rsa"
                                                                                                  : "../../../home");
  }
  const std::string good = request(requester, 2, 50);
  ASSERT_TRUE(wait_status(good, "DOWNLOADED", 45s)) << job_status(good) << "\n" << worker.err();
  for (const auto& [id, named] : bad) {
    EXPECT_EQ(job_status(id), "ERROR") << named;
    EXPECT_NE(member(service_->record(Collection::kJobs, id).value_or("{}"), "message").find(named), std::string::npos)
        << named;
  }
  expect_delivered(requester, good);
}

}  // namespace
}  // namespace qiro::app
