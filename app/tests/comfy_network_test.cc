// A ComfyUI job served by this machine's network-render worker, with the
// real ComfyUI back end, against the fake web service and a fake ComfyUI
// server on 127.0.0.1: the job hears each step of the prompt, and a
// requester who pauses or deletes the job mid-render stops the prompt.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "command_support.h"
#include "generation/comfy_backend.h"
#include "json_member.h"
#include "generation/router.h"
#include "network_render/worker.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/settings.h"
#include "qiro/json/reader.h"
#include "qiro/net/testing/fake_comfyui.h"
#include "qiro/net/testing/fake_web_service.h"
#include "qiro/operations/configuration.h"
#include "qiro/testing/output.h"

namespace qiro::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fake = net::testing;
using fake::ComfyStep;
using net::testing::FakeAccount;
using net::testing::FakeWebService;
using net::testing::Reply;
using Collection = FakeWebService::Collection;

constexpr std::string_view kEmail = "worker@example.com";

using testing::json_member;

class ComfyNetworkJob : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::move(*FakeWebService::start());
    ::setenv(operations::kApiBasePathVariable, service_->base_url().c_str(), 1);
    service_->add_account(FakeAccount{.email = std::string(kEmail), .password = "pw", .display_name = "W"});
    auto comfy = fake::FakeComfyUI::start();
    ASSERT_TRUE(comfy) << comfy.error();
    comfy_ = std::move(*comfy);
    const std::string key = service_->issue_key(kEmail);
    ASSERT_TRUE(core::settings_update(host_.system_db(), [&](core::QiroSettings& s) {
      s.tovanel_settings.api_key = key;
      s.comfy_url = comfy_->url();
    }));
    service_->add_worker(kEmail, R"({"status":"ACTIVE","status_comfy":"ACTIVE","kind":"PEER","machine_id":")" +
                                     machine_identity().value() + "\"}");
    router_ = std::make_shared<GenerationRouter>(host_.runtime(), RouterOptions{.pause_scale = 0});
    router_->set_async_backend(Backend::kComfyUi, comfy_backend(host_.runtime()));
    router_->set_comfy_maintenance(comfy_maintenance());
    fs::create_directories(fs::path(host_.root()) / "network-renders");
  }
  void TearDown() override { ::unsetenv(operations::kApiBasePathVariable); }

  WorkerCycleEnd cycle() {
    const NetworkWorkerOptions options{.idle_pause = 0ms, .done_pause = 0ms, .router = router_,
                                       .data_root = host_.root()};
    return host_.runtime().block_on(network_worker_cycle(host_.runtime(), host_.system_handle(), options, state_));
  }
  // A ComfyUI job whose prompt runs `steps` sampler steps, 40 ms apart, then
  // `end` (by default its image and its success).
  std::string add_job(std::uint64_t steps, std::optional<std::vector<ComfyStep>> end = std::nullopt) {
    comfy_->add_file("a.png", "", "output", "comfy image bytes");
    std::vector<ComfyStep> script{ComfyStep::text(fake::comfy_executing_message("3"))};
    for (std::uint64_t i = 1; i <= steps; ++i) {
      script.push_back(ComfyStep::wait(40ms));
      script.push_back(ComfyStep::text(fake::comfy_progress_message(i, steps)));
    }
    if (!end) {
      end = {ComfyStep::text(fake::comfy_executed_message("9", "a.png", "output")),
             ComfyStep::text(fake::comfy_success_message())};
    }
    script.insert(script.end(), end->begin(), end->end());
    comfy_->set_script(std::move(script));
    return service_->add_job(kEmail, R"({"render":{"status":"QUEUED","pipeline":"COMFYUI_SDXL",)"
                                     R"("json_data":"{\"3\":{\"class_type\":\"KSampler\"}}","img2imgstrength":0.5,"steps":)" +
                                         std::to_string(steps) + "}}");
  }
  // The steps of the job's step reports, in order.
  std::vector<std::uint64_t> reported_steps(const std::string& id) {
    std::vector<std::uint64_t> out;
    for (const auto& r : service_->requests()) {
      if (r.method != "PUT" || r.path != "/network_renders/" + id) continue;
      auto step = json_member(r.body, "step");
      // The completion carries the last step too.
      if (!step || json_member(r.body, "status") == "FINISHED") continue;
      // A step report carries the step alone: the job's status is its
      // requester's while it renders.
      EXPECT_EQ(json_member(r.body, "status"), std::nullopt) << r.body;
      out.push_back(std::stoull(*step));
    }
    return out;
  }
  std::string job(const std::string& id) { return service_->record(Collection::kJobs, id).value_or("{}"); }

  std::unique_ptr<FakeWebService> service_;
  std::unique_ptr<fake::FakeComfyUI> comfy_;
  testing::CommandHost host_;
  std::shared_ptr<GenerationRouter> router_;
  NetworkWorkerState state_;
};

TEST_F(ComfyNetworkJob, EachStepIsReportedOnceRisingAndTheImageDelivered) {
  const std::string id = add_job(4);
  EXPECT_EQ(cycle(), WorkerCycleEnd::kDelivered);
  const auto steps = reported_steps(id);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(std::adjacent_find(steps.begin(), steps.end(), std::greater_equal<>()), steps.end())
      << ::testing::PrintToString(steps);
  EXPECT_EQ(steps.back(), 4u) << ::testing::PrintToString(steps);
  EXPECT_EQ(json_member(job(id), "status"), "FINISHED") << job(id);
  bool delivered = false;
  for (const auto& [file_id, file] : service_->files()) delivered |= file.bytes == "comfy image bytes";
  EXPECT_TRUE(delivered);
  EXPECT_EQ(comfy_->interrupts(), 0);
}

// The requester pauses or deletes the job once the first step is reported:
// the next step report tells the worker, the prompt is interrupted on the
// ComfyUI server long before it would have ended, the job stays as its
// requester left it (no ERROR written over a pause), and nothing is
// uploaded.
TEST_F(ComfyNetworkJob, ARequesterPauseOrDeletionMidRenderInterruptsThePrompt) {
  const std::pair<const char*, std::function<void(FakeWebService&, const std::string&)>> changes[] = {
      {"pause", [](FakeWebService& s, const std::string& id) {
         s.update_record(Collection::kJobs, id, R"({"status":"PAUSED"})");
       }},
      {"delete", [](FakeWebService& s, const std::string& id) {
         s.script("*", "/network_renders/" + id, Reply::text(404, R"("Network render not found")"));
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const std::string id = add_job(40, std::vector<ComfyStep>{ComfyStep::wait_interrupt(60s)});
    std::atomic<bool> changed{false};
    std::thread requester([&] {
      for (int i = 0; i < 1500 && !changed.load(); ++i) {
        if (!reported_steps(id).empty()) {
          change(*service_, id);
          changed.store(true);
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    const auto started = std::chrono::steady_clock::now();
    WorkerCycleEnd end{};
    const std::string err = qiro::test::printed_to_stderr([&] { end = cycle(); });
    requester.join();
    ASSERT_TRUE(changed.load());
    EXPECT_EQ(end, WorkerCycleEnd::kRenderFailed) << err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
    EXPECT_LT(reported_steps(id).size(), 40u);
    EXPECT_EQ(comfy_->interrupted_prompts(), comfy_->prompt_ids());
    if (std::string_view(name) == "pause") {
      EXPECT_EQ(json_member(job(id), "status"), "PAUSED") << job(id);
      EXPECT_EQ(json_member(job(id), "message"), std::nullopt) << job(id);
    }
    for (const auto& r : service_->requests()) {
      EXPECT_NE(r.target, "/network_renders_file");
      if (r.method == "PUT" && r.path == "/network_renders/" + id) {
        EXPECT_EQ(r.body.find("ERROR"), std::string::npos) << r.body;
      }
    }
    service_->unscript("*", "/network_renders/" + id);
  }
}

}  // namespace
}  // namespace qiro::app
