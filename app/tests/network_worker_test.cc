// The worker's side of a network render against the fake web service on
// 127.0.0.1: one cycle from the lookup to the completion as the service
// receives it, the delivery under upload faults, the checks that keep a
// job's fields from steering local actions, and the settings race.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "command_support.h"
#include "json_member.h"
#include "generation/router.h"
#include "network_render/delivery.h"
#include "network_render/worker.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/core/settings.h"
#include "qiro/json/reader.h"
#include "qiro/json/writer.h"
#include "qiro/net/testing/fake_web_service.h"
#include "qiro/net/testing/multipart_reader.h"
#include "qiro/operations/configuration.h"
#include "qiro/testing/output.h"
#include "standin_backend.h"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;
using net::testing::FakeAccount;
using net::testing::FakeFile;
using net::testing::FakeWebService;
using net::testing::ReceivedRequest;
using net::testing::Reply;
using Collection = FakeWebService::Collection;

constexpr std::string_view kEmail = "worker@example.com";

// The member's text, or which of the two it could not be read from.
std::string member(const std::string& json_text, std::string_view key) {
  if (!json::parse(json_text)) return "<bad json>";
  return testing::json_member(json_text, key).value_or("<absent>");
}

class WorkerCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::move(*FakeWebService::start());
    ::setenv(operations::kApiBasePathVariable, service_->base_url().c_str(), 1);
    service_->add_account(FakeAccount{.email = std::string(kEmail), .password = "pw", .display_name = "W"});
    key_ = service_->issue_key(kEmail);
    ASSERT_TRUE(core::settings_update(host_.system_db(), [&](core::QiroSettings& s) {
      s.tovanel_settings.api_key = key_;
    }));
    worker_id_ = service_->add_worker(
        kEmail, R"({"status":"ACTIVE","kind":"PEER","machine_id":")" + machine_identity().value() + "\"}");
    router_ = std::make_shared<GenerationRouter>(host_.runtime(), RouterOptions{.pause_scale = 0});
    testing::register_standin(*router_);
    for (const char* f : {"network-renders", "network-img2img", "renders", "img2img"}) {
      fs::create_directories(fs::path(host_.root()) / f);
    }
  }
  void TearDown() override { ::unsetenv(operations::kApiBasePathVariable); }

  NetworkWorkerOptions options() {
    return NetworkWorkerOptions{.idle_pause = std::chrono::milliseconds(0),
                                .done_pause = std::chrono::milliseconds(0),
                                .router = router_,
                                .data_root = host_.root()};
  }
  WorkerCycleEnd cycle() {
    return host_.runtime().block_on(network_worker_cycle(host_.runtime(), host_.system_handle(), options(), state_));
  }
  // A job of two quick stand-in steps, by default.
  std::string add_job(std::string render = R"({"pos":"  a red fox","steps":2,"seed":5,"img2imgstrength":0.5})") {
    // The requester sends the record as it queued it: with its status.
    return service_->add_job(kEmail, R"({"render":{"status":"QUEUED",)" + render.substr(1) + "}");
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& r : service_->requests()) {
      std::string line = r.method + " " + r.target;
      if (r.method == "PUT") line += " " + r.body;
      out.push_back(line);
    }
    return out;
  }
  std::string job(const std::string& id) { return service_->record(Collection::kJobs, id).value_or("{}"); }
  std::vector<fs::path> files_in(const std::string& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(fs::path(host_.root()) / folder)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The output files the service holds for the job (previews are named
  // "….preview").
  std::vector<std::string> outputs() {
    std::vector<std::string> out;
    for (const auto& [id, f] : service_->files()) {
      if (!f.content_disposition || f.content_disposition->find(".preview") == std::string::npos) out.push_back(id);
    }
    return out;
  }

  // The requester sets the job's status once the worker has reported its
  // first step (as another client would, on the service); `done` tells.
  std::thread set_status_at_first_step(const std::string& id, const std::string& status, std::atomic<bool>& done) {
    return std::thread([this, id, status, &done] {
      for (int i = 0; i < 300 && !done.load(); ++i) {
        for (const auto& r : service_->requests()) {
          if (r.method == "PUT" && r.path == "/network_renders/" + id && r.body.find("\"step\"") != std::string::npos) {
            service_->update_record(Collection::kJobs, id, R"({"status":")" + status + R"("})");
            done.store(true);
            break;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }

  std::unique_ptr<FakeWebService> service_;
  testing::CommandHost host_;
  std::string key_;
  std::string worker_id_;
  std::shared_ptr<GenerationRouter> router_;
  NetworkWorkerState state_;
};

TEST_F(WorkerCycle, ServesOneJobFromLookupToCompletion) {
  const std::string id = add_job(
      R"({"pos":"  a red fox","steps":2,"seed":5,"img2imgstrength":0.5,"img2img":"C:/Users/me/fox.png","created":1700000000})");
  service_->add_reference(id, 1, FakeFile{"reference bytes", "image/png", "attachment; filename=\"fox.png\""});
  std::string err;
  const std::string said = qiro::test::printed(
      [&] { err = qiro::test::printed_to_stderr([&] { EXPECT_EQ(cycle(), WorkerCycleEnd::kDelivered); }); });
  EXPECT_NE(said.find("Network render " + id + " delivered: "), std::string::npos) << said;

  const std::string machine = machine_identity().value();
  const std::string w = worker_id_;
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "GET /workers?limit=1&sort_field=updated_at&sort_direction=DESC&search=" + machine +
                             "&search_field=machine_id",
                         "PUT /workers/" + w + R"( {"status":"ACTIVE","status_comfy":"INACTIVE"})",
                         "GET /network_renders_ready?worker_id=" + w + "&sort_field=created_at&sort_direction=ASC",
                         "PUT /workers/" + w + R"( {"status":"WORKING"})",
                         "GET /network_renders_img2img/" + id,
                         "GET /network_renders/" + id,
                         "PUT /network_renders/" + id + R"( {"status":"RENDERING"})",
                         "PUT /network_renders/" + id + R"( {"step":1})",
                         "POST /network_renders_image",
                         "PUT /network_renders/" + id + R"( {"step":2})",
                         "POST /network_renders_image",
                         "GET /network_renders/" + id,
                         "POST /network_renders_file",
                         "PUT /network_renders/" + id + R"( {"status":"FINISHED","step":2})",
                     }))
      << err;
  for (const auto& r : service_->requests()) {
    EXPECT_EQ(r.header("X-API-Key"), key_) << r.target;
    if (r.method != "POST") continue;
    // The uploads: three parts in order, a declared length, no user agent.
    EXPECT_TRUE(r.header("Content-Length")) << r.target;
    EXPECT_FALSE(r.header("User-Agent")) << r.target;
    auto parts = net::testing::read_multipart(r.body, r.header("Content-Type").value_or(""));
    ASSERT_TRUE(parts && parts->size() == 3) << r.body;
    EXPECT_EQ((*parts)[0].name, "name");
    EXPECT_EQ((*parts)[1].name, "network_render_id");
    EXPECT_EQ((*parts)[1].body, id);
    EXPECT_EQ((*parts)[2].name, "file");
    EXPECT_EQ((*parts)[2].file_name, (*parts)[0].body);
    EXPECT_EQ((*parts)[2].content_type, "application/octet-stream");
  }

  // The output is on the service and gone here; the reference stays.
  EXPECT_EQ(member(job(id), "status"), "FINISHED");
  ASSERT_EQ(outputs().size(), 1u);
  EXPECT_TRUE(files_in("network-img2img") == std::vector<fs::path>{fs::path(host_.root()) / "network-img2img" / "fox.png"});
  for (const auto& f : files_in("network-renders")) EXPECT_EQ(f.extension(), ".preview") << f;
  // Its record points at the worker's copy of the reference, and its name
  // is the date and the prompt without its leading blanks.
  const FakeFile out = service_->files().at(outputs()[0]);
  EXPECT_NE(out.content_disposition->find("_a_red_fox.png"), std::string::npos) << *out.content_disposition;
  const fs::path copy = fs::path(host_.root()) / "renders" / "out.png";
  std::ofstream(copy, std::ios::binary) << out.bytes;
  auto record = files::read_render_metadata(copy.string());
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->img2img, (fs::path(host_.root()) / "network-img2img" / "fox.png").string());
  EXPECT_EQ((*record)->pos, "a red fox");

  // The next cycle finds nothing: the worker is told it is no longer busy
  // by its heartbeat only.
  EXPECT_EQ(cycle(), WorkerCycleEnd::kNoReadyJob);
}

TEST_F(WorkerCycle, RetriedUploadsDeliverOnce) {
  // Refused twice with 503: two retries, each after a re-read, then one
  // stored output.
  const std::string id = add_job();
  service_->fail_uploads("/network_renders_file", {.count = 2, .status = 503, .body = "busy"});
  const std::string err = qiro::test::printed_to_stderr([&] { EXPECT_EQ(cycle(), WorkerCycleEnd::kDelivered); });
  EXPECT_NE(err.find("Retrying output upload for " + id + " after attempt 1: busy"), std::string::npos) << err;
  EXPECT_NE(err.find("Retrying output upload for " + id + " after attempt 2: busy"), std::string::npos) << err;
  size_t uploads = 0, reads = 0;
  for (const auto& r : service_->requests()) {
    uploads += r.target == "/network_renders_file";
    reads += r.method == "GET" && r.path == "/network_renders/" + id;
  }
  EXPECT_EQ(uploads, 3u);
  EXPECT_EQ(reads, 4u);  // before the acceptance, the snapshot and one after each failure
  EXPECT_EQ(outputs().size(), 1u);
  EXPECT_EQ(member(job(id), "status"), "FINISHED");
}

TEST_F(WorkerCycle, AnAnswerLostAfterTheServiceStoredIsNotSentAgain) {
  const std::string id = add_job();
  service_->fail_uploads("/network_renders_file", {.count = 1, .status = 502, .stored = true});
  EXPECT_EQ(cycle(), WorkerCycleEnd::kDelivered);
  EXPECT_EQ(outputs().size(), 1u);
  EXPECT_EQ(member(job(id), "status"), "FINISHED");
}

TEST_F(WorkerCycle, PreviewsAreNotTakenForTheOutput) {
  // Every output upload fails; the previews uploaded while rendering are
  // in the job's files, yet the job is not reported FINISHED and the output
  // stays here.
  const std::string id = add_job();
  service_->fail_uploads("/network_renders_file", {.count = 3, .status = 500, .body = "broken"});
  const std::string err = qiro::test::printed_to_stderr([&] { EXPECT_EQ(cycle(), WorkerCycleEnd::kDeliveryStopped); });
  EXPECT_NE(err.find("Output upload failed for " + id), std::string::npos) << err;
  EXPECT_NE(err.find("Output upload failed after 3 attempts: broken"), std::string::npos) << err;
  EXPECT_NE(err.find("; local output retained at " + host_.root() + "/network-renders/"), std::string::npos) << err;
  EXPECT_EQ(member(job(id), "status"), "RENDERING");
  EXPECT_TRUE(outputs().empty());
  size_t pngs = 0;
  for (const auto& f : files_in("network-renders")) pngs += f.extension() == ".png";
  EXPECT_EQ(pngs, 1u);
  // Stopped in this process: listed again, it is not taken.
  EXPECT_EQ(cycle(), WorkerCycleEnd::kAllStopped);
}

TEST_F(WorkerCycle, AKeptOutputIsDeliveredAfterARestartWithoutRenderingAgain) {
  // The first delivery of each job ends before the job is FINISHED, with
  // the output kept here; then the process ends (its state goes). The next
  // process is offered the job again and delivers the kept output: only
  // the completion when the service holds it already, the upload and the
  // completion when not. A file of another name that came meanwhile is not
  // taken for it. A kept output that is gone is rendered again.
  struct Case {
    std::string name;
    bool completion_lost;  // else every upload fails
    bool output_gone;
    bool other_file;
  };
  for (const Case& c : {Case{"completion lost", true, false, false}, Case{"uploads refused", false, false, false},
                        Case{"another file came", false, false, true}, Case{"output gone", false, true, false}}) {
    const size_t earlier = outputs().size();
    const std::string id = add_job();
    const std::string path = "/network_renders/" + id;
    if (c.completion_lost) {
      service_->script("PUT", path, [&, id](const ReceivedRequest& r) {
        if (r.body.find("FINISHED") != std::string::npos) return Reply::text(503, "completion lost");
        service_->update_record(Collection::kJobs, id, r.body);
        return Reply::text(200, job(id), "application/json");
      });
    } else {
      service_->fail_uploads("/network_renders_file", {.count = 3, .status = 500, .body = "broken"});
    }
    const std::string err = qiro::test::printed_to_stderr([&] { EXPECT_EQ(cycle(), WorkerCycleEnd::kDeliveryStopped); });
    service_->unscript("PUT", path);
    EXPECT_NE(err.find(c.completion_lost ? "Render completion was not acknowledged for " + id
                                         : "Output upload failed for " + id),
              std::string::npos)
        << err;
    ASSERT_EQ(outputs().size() - earlier, c.completion_lost ? 1u : 0u) << c.name;
    const std::string landed = c.completion_lost ? outputs().back() : "";
    if (c.output_gone) {
      for (const auto& f : files_in("network-renders")) {
        if (f.extension() == ".png") fs::remove(f);
      }
    }
    const std::string other = "file-elsewhere-" + id;
    if (c.other_file) {
      service_->add_file(other, FakeFile{"another render", "image/png", "attachment; filename=\"elsewhere.png\""});
      auto listed = json::parse(job(id));
      std::string files = "[";
      if (const json::Value* f = listed ? listed->find("render_files") : nullptr; f && f->as_array()) {
        for (const json::Value& v : *f->as_array()) files += json::to_text(v) + ",";
      }
      ASSERT_TRUE(service_->patch_record(Collection::kJobs, id, R"({"render_files":)" + files + "\"" + other + "\"]}"));
    }

    state_ = NetworkWorkerState{};
    const size_t before = service_->requests().size();
    EXPECT_EQ(cycle(), WorkerCycleEnd::kDelivered) << c.name;
    std::vector<std::string> again = lines();
    again.erase(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(before));
    const std::string w = worker_id_;
    std::vector<std::string> expected = {
        "GET /workers?limit=1&sort_field=updated_at&sort_direction=DESC&search=" + machine_identity().value() +
            "&search_field=machine_id",
        "PUT /workers/" + w + R"( {"status":"ACTIVE","status_comfy":"INACTIVE"})",
        "GET /network_renders_ready?worker_id=" + w + "&sort_field=created_at&sort_direction=ASC",
        "PUT /workers/" + w + R"( {"status":"WORKING"})",
        "GET " + path,
        "PUT " + path + R"( {"status":"RENDERING"})"};
    if (c.output_gone) {
      for (const char* step : {R"( {"step":1})", R"( {"step":2})"}) {
        expected.push_back("PUT " + path + step);
        expected.push_back("POST /network_renders_image");
      }
    }
    expected.push_back("GET " + path);
    // The file that came since the first delivery's snapshot is asked for
    // its name (the output's): the output is there.
    if (c.completion_lost || c.other_file) expected.push_back("GET /network_renders_file/" + (c.other_file ? other : landed));
    if (!c.completion_lost) expected.push_back("POST /network_renders_file");
    expected.push_back("PUT " + path + R"( {"status":"FINISHED","step":2})");
    EXPECT_EQ(again, expected) << c.name;
    EXPECT_EQ(member(job(id), "status"), "FINISHED") << c.name;
    EXPECT_EQ(outputs().size() - earlier, c.other_file ? 2u : 1u) << c.name;
    // Nothing of the delivery is left here but the previews.
    for (const auto& f : files_in("network-renders")) EXPECT_EQ(f.extension(), ".preview") << f;
    for (const auto& f : files_in("network-renders")) fs::remove(f);
  }
}

TEST_F(WorkerCycle, RefusedUploadIsNotRetried) {
  const std::string id = add_job();
  service_->fail_uploads("/network_renders_file", {.count = 1, .status = 400, .body = "bad form"});
  const std::string err = qiro::test::printed_to_stderr([&] { EXPECT_EQ(cycle(), WorkerCycleEnd::kDeliveryStopped); });
  EXPECT_NE(err.find(R"({"kind":"http","status":400,"message":"bad form"})"), std::string::npos) << err;
  EXPECT_EQ(err.find("Retrying"), std::string::npos) << err;
}

TEST_F(WorkerCycle, ARefusedUploadIsSentAgainOnlyOncePerChangeOfTheJob) {
  // The service refuses every output upload (400) and goes on listing the
  // job, cycle after cycle, as this worker's RENDERING job: once a lookup
  // that lists nothing came between, once after one that lists it given to
  // nobody. Only when the requester changes the job (its status, then its
  // render) is it taken again, and its output sent once more.
  const std::string id = add_job();
  service_->fail_uploads("/network_renders_file", {.count = 1000, .status = 400, .body = "refused"});
  auto attempts = [&] {
    size_t n = 0;
    for (const auto& r : service_->requests()) n += r.method == "POST" && r.path == "/network_renders_file";
    return n;
  };
  auto listed_again = [&](const std::string& why, size_t expected) {
    // Listed as it stood, then a lookup without it, then listed given to
    // nobody, then as it stood again.
    EXPECT_EQ(cycle(), WorkerCycleEnd::kAllStopped) << why;
    service_->script("GET", "/network_renders_ready", Reply::text(200, "[]", "application/json"));
    EXPECT_EQ(cycle(), WorkerCycleEnd::kNoReadyJob) << why;
    auto unassigned = json::parse(job(id)).value();
    unassigned.as_object()->erase("worker_id");
    service_->script("GET", "/network_renders_ready",
                     Reply::text(200, "[" + json::to_text(unassigned) + "]", "application/json"));
    EXPECT_EQ(cycle(), WorkerCycleEnd::kAllStopped) << why;
    service_->unscript("GET", "/network_renders_ready");
    EXPECT_EQ(cycle(), WorkerCycleEnd::kAllStopped) << why;
    EXPECT_EQ(attempts(), expected) << why;
  };
  qiro::test::printed_to_stderr([&] {
    EXPECT_EQ(cycle(), WorkerCycleEnd::kDeliveryStopped);
    EXPECT_EQ(attempts(), 1u);
    listed_again("as refused", 1);

    // The requester queues it again: the kept output goes once more.
    service_->update_record(Collection::kJobs, id, R"({"status":"QUEUED"})");
    const std::string said = qiro::test::printed([&] { EXPECT_EQ(cycle(), WorkerCycleEnd::kDeliveryStopped); });
    EXPECT_NE(said.find("was rendered here before"), std::string::npos) << said;
    EXPECT_EQ(attempts(), 2u);
    listed_again("queued again", 2);

    // The requester changes what to render: rendered anew, sent once.
    service_->update_record(Collection::kJobs, id,
                            R"({"render":{"status":"QUEUED","pos":"a blue fox","steps":2,"seed":6,"img2imgstrength":0.5}})");
    EXPECT_EQ(cycle(), WorkerCycleEnd::kDeliveryStopped);
    EXPECT_EQ(attempts(), 3u);
    listed_again("render changed", 3);
  });
  EXPECT_EQ(member(job(id), "status"), "RENDERING");
  EXPECT_TRUE(outputs().empty());
}

TEST_F(WorkerCycle, AJobDeletedWhileItRendersGetsNoUpload) {
  // The requester deletes the job at the first step report.
  const std::string id = add_job(R"({"pos":"slow","steps":3,"seed":150,"img2imgstrength":0.5})");
  std::thread deleter([&] {
    for (int i = 0; i < 200; ++i) {
      for (const auto& r : service_->requests()) {
        if (r.method == "PUT" && r.body.find("\"step\"") != std::string::npos) {
          service_->script("*", "/network_renders/" + id, Reply::text(404, R"("Network render not found")"));
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const std::string err = qiro::test::printed_to_stderr([&] { EXPECT_EQ(cycle(), WorkerCycleEnd::kDeliveryStopped); });
  deleter.join();
  EXPECT_NE(err.find("job state or worker assignment changed"), std::string::npos) << err;
  for (const auto& r : service_->requests()) EXPECT_NE(r.target, "/network_renders_file");
  EXPECT_TRUE(outputs().empty());
}

TEST_F(WorkerCycle, ARequesterPauseOrStopMidRenderStandsAndEndsTheRender) {
  // The requester changes the job at the first step report. Its change
  // stays on the service, the render stops at the next step, and the job
  // gets neither an output nor a completion; the output stays here.
  for (const std::string status : {"PAUSED", "ERROR"}) {
    const std::string id = add_job(R"({"pos":"slow","steps":8,"seed":150,"img2imgstrength":0.5})");
    std::atomic<bool> changed{false};
    std::thread requester = set_status_at_first_step(id, status, changed);
    const std::string err = qiro::test::printed_to_stderr([&] { EXPECT_EQ(cycle(), WorkerCycleEnd::kDeliveryStopped); });
    requester.join();
    ASSERT_TRUE(changed.load()) << status;
    EXPECT_EQ(member(job(id), "status"), status) << job(id);
    EXPECT_NE(err.find("Output upload failed for " + id), std::string::npos) << err;
    EXPECT_NE(err.find("job state or worker assignment changed"), std::string::npos) << err;
    // The stand-in writes nothing when stopped: no file is said to be kept.
    EXPECT_NE(err.find("; no local output at "), std::string::npos) << err;
    size_t step_reports = 0;
    for (const auto& r : service_->requests()) {
      EXPECT_NE(r.target, "/network_renders_file") << status;
      if (r.method != "PUT" || r.path != "/network_renders/" + id) continue;
      EXPECT_EQ(r.body.find("FINISHED"), std::string::npos) << r.body;
      if (r.body.find("\"step\"") != std::string::npos) {
        ++step_reports;
        EXPECT_EQ(r.body.find("\"status\""), std::string::npos) << r.body;
      }
    }
    EXPECT_LT(step_reports, 8u) << status;
    EXPECT_TRUE(outputs().empty()) << status;
    // Stopped in this process, as every job whose delivery ended.
    EXPECT_TRUE(state_.stopped.contains(id));
  }
}

TEST_F(WorkerCycle, AJobPausedMidRenderAndResumedIsTakenAgainByTheSameProcess) {
  // The requester pauses the job at the first step report: the render
  // stops and its delivery ends. Resumed (QUEUED again), whether a lookup
  // came in between that no longer listed it or not, the same process takes
  // it again, renders it and delivers it once.
  for (const bool lookup_between : {true, false}) {
    const size_t earlier = outputs().size();
    const std::string id = add_job(R"({"pos":"slow","steps":4,"seed":100,"img2imgstrength":0.5})");
    std::atomic<bool> paused{false};
    std::thread requester = set_status_at_first_step(id, "PAUSED", paused);
    EXPECT_EQ(cycle(), WorkerCycleEnd::kDeliveryStopped) << lookup_between;
    requester.join();
    ASSERT_TRUE(paused.load());
    EXPECT_TRUE(state_.stopped.contains(id));
    if (lookup_between) {
      EXPECT_EQ(cycle(), WorkerCycleEnd::kNoReadyJob);
    }
    service_->update_record(Collection::kJobs, id, R"({"status":"QUEUED"})");
    const std::string said = qiro::test::printed([&] { EXPECT_EQ(cycle(), WorkerCycleEnd::kDelivered) << lookup_between; });
    EXPECT_NE(said.find("Network render " + id + " delivered: "), std::string::npos) << said;
    EXPECT_EQ(member(job(id), "status"), "FINISHED");
    EXPECT_EQ(outputs().size() - earlier, 1u);
    EXPECT_FALSE(state_.stopped.contains(id));
  }
}

TEST_F(WorkerCycle, AJobStoppedWhileStillThisWorkersStaysStoppedUntilItIsOfferedAnew) {
  // Every upload fails: the service still lists the job as this worker's,
  // RENDERING, and the process does not take it again. Once the service
  // queues it again, the process takes it and delivers the output it kept,
  // without rendering it again.
  const std::string id = add_job();
  service_->fail_uploads("/network_renders_file", {.count = 3, .status = 500, .body = "broken"});
  EXPECT_EQ(cycle(), WorkerCycleEnd::kDeliveryStopped);
  EXPECT_EQ(cycle(), WorkerCycleEnd::kAllStopped);
  EXPECT_EQ(cycle(), WorkerCycleEnd::kAllStopped);
  service_->update_record(Collection::kJobs, id, R"({"status":"QUEUED"})");
  const size_t before = service_->requests().size();
  EXPECT_EQ(cycle(), WorkerCycleEnd::kDelivered);
  const std::vector<ReceivedRequest> all = service_->requests();
  for (size_t i = before; i < all.size(); ++i) {
    EXPECT_EQ(all[i].body.find("\"step\":1"), std::string::npos) << all[i].target << " " << all[i].body;
  }
  EXPECT_EQ(member(job(id), "status"), "FINISHED");
  EXPECT_EQ(outputs().size(), 1u);
}

TEST_F(WorkerCycle, ARenderThatFailsAfterTheRequesterPausedLeavesThePause) {
  // The requester pauses the job just after the worker's step report (whose
  // answer still shows it rendering); the render then fails. The pause
  // stands: the failure is not written over it. A failing job that nobody
  // touched is marked ERROR with the render's error.
  const std::string paused = add_job(R"({"pos":"fail here","steps":3,"seed":20,"img2imgstrength":0.5})");
  service_->script("PUT", "/network_renders/" + paused, [&](const ReceivedRequest& r) {
    const std::string before = job(paused);
    service_->update_record(Collection::kJobs, paused, R"({"status":"PAUSED"})");
    if (r.body.find("\"step\"") == std::string::npos) service_->update_record(Collection::kJobs, paused, r.body);
    return Reply::text(200, before, "application/json");
  });
  const std::string err = qiro::test::printed_to_stderr([&] { EXPECT_EQ(cycle(), WorkerCycleEnd::kRenderFailed); });
  EXPECT_EQ(member(job(paused), "status"), "PAUSED") << job(paused);
  EXPECT_NE(err.find("Network render " + paused + " is PAUSED now"), std::string::npos) << err;
  service_->unscript("PUT", "/network_renders/" + paused);

  const std::string failing = add_job(R"({"pos":"fail here","steps":3,"seed":20,"img2imgstrength":0.5})");
  EXPECT_EQ(cycle(), WorkerCycleEnd::kRenderFailed);
  EXPECT_EQ(member(job(failing), "status"), "ERROR");
  EXPECT_EQ(member(job(failing), "message"), "stand-in failure at step 1");
}

TEST_F(WorkerCycle, AJobPausedOrDeletedWhileItsReferenceComesIsNotStarted) {
  // The requester pauses (or deletes) the job while the worker fetches its
  // reference: the worker does not mark it RENDERING and renders nothing.
  for (const std::string change : {"pause", "delete"}) {
    const std::string id = add_job(R"({"pos":"fox","steps":2,"seed":5,"img2imgstrength":0.5,"img2img":"fox.png"})");
    service_->script("GET", "/network_renders_img2img/" + id, [&, id, change](const ReceivedRequest&) {
      if (change == "pause") {
        service_->update_record(Collection::kJobs, id, R"({"status":"PAUSED"})");
      } else {
        service_->script("*", "/network_renders/" + id, Reply::text(404, R"("Network render not found")"));
      }
      Reply r = Reply::text(200, "reference bytes", "image/png");
      r.headers.push_back({"Content-Disposition", "attachment; filename=\"fox.png\""});
      return r;
    });
    const std::string err = qiro::test::printed_to_stderr([&] { EXPECT_EQ(cycle(), WorkerCycleEnd::kJobNotStarted); });
    EXPECT_NE(err.find("Network render " + id + " changed before it started"), std::string::npos) << err;
    if (change == "pause") {
      EXPECT_EQ(member(job(id), "status"), "PAUSED");
    }
    for (const auto& r : service_->requests()) {
      EXPECT_FALSE(r.method == "PUT" && r.path == "/network_renders/" + id) << change << " " << r.body;
    }
    EXPECT_TRUE(files_in("network-renders").empty()) << change;
    service_->unscript("*", "/network_renders/" + id);
  }
}

TEST_F(WorkerCycle, JobFieldsThatWouldSteerLocalActionsAreRefused) {
  struct Case {
    std::string render;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {R"({"reponame":"../../home/me","img2imgstrength":0.5})", "model repository"},
      {R"({"reponame":"owner/name","repofiles":["../../.ssh/id_rsa"],"img2imgstrength":0.5})", "model file"},
      {R"({"reponame":"owner/name","repofiles":["unet\\weights.bin"],"img2imgstrength":0.5})", "model file"},
      {R"({"loras":[{"repo":"a/b","files":["/etc/passwd"],"strength":1}],"img2imgstrength":0.5})", "model file"},
      {R"({"pipeline":"DIFFUSERS/../x","img2imgstrength":0.5})", "unknown pipeline"},
      {R"({"width":-5,"img2imgstrength":0.5})", "cannot be rendered here"},
      {R"({"bitdepth":300,"img2imgstrength":0.5})", "cannot be rendered here"},
  };
  for (const Case& c : cases) {
    const std::string id = add_job(c.render);
    EXPECT_EQ(cycle(), WorkerCycleEnd::kJobNotStarted) << c.render;
    EXPECT_EQ(member(job(id), "status"), "ERROR") << c.render;
    EXPECT_NE(member(job(id), "message").find(c.reason), std::string::npos) << c.render << " " << job(id);
    for (const auto& r : service_->requests()) {
      EXPECT_FALSE(r.path == "/network_renders/" + id && r.body.find("RENDERING") != std::string::npos) << c.render;
    }
  }
  EXPECT_TRUE(files_in("network-renders").empty());
}

TEST_F(WorkerCycle, AMissingReferenceMarksOnlyAnOldJobError) {
  // The service has no image for slot 1: a job updated a minute ago or
  // less is left for a later cycle, an older one is told why.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string fresh = service_->add_job(
      kEmail, R"({"updated_at":)" + std::to_string(now) + R"(,"render":{"status":"QUEUED","img2img":"a.png","img2imgstrength":0.5}})");
  EXPECT_EQ(cycle(), WorkerCycleEnd::kJobNotStarted);
  EXPECT_EQ(member(job(fresh), "status"), "QUEUED");
  service_->update_record(Collection::kJobs, fresh, R"({"status":"PAUSED"})");
  const std::string old = add_job(R"({"img2img":"a.png","img2imgstrength":0.5})");
  const std::string out = qiro::test::printed([&] { EXPECT_EQ(cycle(), WorkerCycleEnd::kJobNotStarted); });
  EXPECT_EQ(member(job(old), "status"), "ERROR");
  EXPECT_TRUE(member(job(old), "message").starts_with("Couldn't get img2img ")) << job(old);
  EXPECT_NE(out.find("Couldn't get img2img "), std::string::npos) << out;
}

TEST_F(WorkerCycle, AReferenceLargerThanAnyUploadIsNotSaved) {
  // The requester's upload takes references of at most 64 MiB: one byte
  // more from the service is refused, and nothing of it stays on disk.
  const std::string id = add_job(R"({"pos":"fox","steps":2,"seed":5,"img2imgstrength":0.5,"img2img":"big.png"})");
  service_->add_reference(id, 1, FakeFile{std::string((64u << 20) + 1, 'x'), "image/png",
                                          "attachment; filename=\"big.png\""});
  const std::string out = qiro::test::printed([&] { EXPECT_EQ(cycle(), WorkerCycleEnd::kJobNotStarted); });
  EXPECT_NE(out.find("Couldn't get img2img "), std::string::npos) << out;
  EXPECT_NE(out.find("Media exceeds the download size limit"), std::string::npos) << out;
  EXPECT_TRUE(files_in("network-img2img").empty());
  EXPECT_TRUE(files_in("network-renders").empty());
}

TEST_F(WorkerCycle, OnlyThisMachinesDesktopWorkerIsServed) {
  // The service lists another machine's worker first (its search is not
  // trusted), then a cloud worker of this machine's id: neither gets a
  // heartbeat or a job.
  const std::string machine = machine_identity().value();
  for (const std::string& listed : std::vector<std::string>{
           R"([{"id":"other","created_at":1,"updated_at":3,"status":"ACTIVE","kind":"PEER","machine_id":"another-machine"}])",
        R"([{"id":"cloud","created_at":1,"updated_at":3,"status":"ACTIVE","kind":"CLOUD","machine_id":")" + machine +
            R"("}])"}) {
    service_->script("GET", "/workers", Reply::text(200, listed, "application/json"));
    add_job();
    EXPECT_EQ(cycle(), WorkerCycleEnd::kNoWorker) << listed;
  }
  for (const auto& r : service_->requests()) EXPECT_EQ(r.method, "GET") << r.target;
}

TEST_F(WorkerCycle, ASignOutBetweenTheSwitchesReadAndWriteWaitsForIt) {
  // The worker's change of the switches is one transaction: a sign-out that
  // comes while it has read the record waits and then applies, so neither
  // undoes the other.
  core::Worker worker;
  worker.status = core::WorkerStatus::kActive;
  std::thread sign_out;
  std::atomic<bool> signed_out{false};
  auto adopted = core::settings_update(host_.system_db(), [&](core::QiroSettings& s) {
    sign_out = std::thread([&] {
      auto cleared = core::settings_update(host_.system_db(), [](core::QiroSettings& t) { t.tovanel_settings.api_key.clear(); });
      signed_out.store(cleared.has_value());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(signed_out.load());
    adopt_worker_switches(s, worker);
  });
  sign_out.join();
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->tovanel_settings.api_key, key_);
  EXPECT_TRUE(signed_out.load());
  const core::QiroSettings now = *core::settings_get(host_.system_db());
  EXPECT_EQ(now.tovanel_settings.api_key, "");
  EXPECT_TRUE(now.serve_render_worker);
}

TEST_F(WorkerCycle, ASignOutDuringTheLoopIsNeverUndone) {
  // The worker's switches go in while another writer signs in and out; the
  // last sign-out stays whatever the cycles did around it.
  service_->script("PUT", "/workers/" + worker_id_, Reply::text(200, ""));
  std::atomic<bool> done{false};
  std::thread cycles([&] {
    NetworkWorkerOptions o = options();
    o.router = nullptr;
    while (!done.load()) {
      NetworkWorkerState state;
      host_.runtime().block_on(network_worker_cycle(host_.runtime(), host_.system_handle(), o, state));
    }
  });
  for (int i = 0; i < 60; ++i) {
    const std::string key = i % 2 ? key_ : std::string();
    ASSERT_TRUE(core::settings_update(host_.system_db(), [&](core::QiroSettings& s) { s.tovanel_settings.api_key = key; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  ASSERT_TRUE(core::settings_update(host_.system_db(), [](core::QiroSettings& s) { s.tovanel_settings.api_key.clear(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  done.store(true);
  cycles.join();
  EXPECT_EQ(core::settings_get(host_.system_db())->tovanel_settings.api_key, "");
  EXPECT_TRUE(core::settings_get(host_.system_db())->serve_render_worker);
}

}  // namespace
}  // namespace qiro::app
