// The ComfyUI branch of the router and the maintenance requests before the
// native pipelines, driven by the real queue runner against a fake ComfyUI
// server on 127.0.0.1.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "command_support.h"
#include "generation/comfy_backend.h"
#include "generation/router.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/settings.h"
#include "qiro/net/testing/fake_comfyui.h"
#include "qiro/testing/bytes.h"
#include "queue/runner.h"
#include "runner_host.h"
#include "standin_backend.h"

namespace qiro::app {
namespace {

using namespace std::chrono_literals;
using core::RenderModelV3;
using net::testing::ComfyStep;
using net::testing::FakeComfyUI;
namespace fake = net::testing;
using qiro::test::read_file;

class ComfyRouterTest : public ::testing::Test, protected testing::RunnerHost {
 protected:
  void SetUp() override {
    auto f = FakeComfyUI::start();
    ASSERT_TRUE(f) << f.error();
    fake_ = std::move(*f);
    ASSERT_TRUE(core::settings_update(host_.system_db(), [&](core::QiroSettings& s) { s.comfy_url = fake_->url(); }));
    make_router();
    testing::register_standin(*router_);
    router_->set_async_backend(Backend::kComfyUi, comfy_backend(host_.runtime()));
    router_->set_comfy_maintenance(comfy_maintenance());
    make_runner();
  }
  void TearDown() override { stop_runner(); }

  RenderModelV3 get(const std::string& id) { return core::queue_table_get(host_.queue_db(), id).value_or(RenderModelV3{}); }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : fake_->requests()) out.push_back(r.path);
    return out;
  }

  std::unique_ptr<FakeComfyUI> fake_;
};

constexpr std::string_view kWorkflow = R"("pipeline":"COMFYUI_SDXL","json_data":"{\"3\":{\"class_type\":\"KSampler\"}}")";

TEST_F(ComfyRouterTest, AComfyRenderRunsFromTheQueueToItsImage) {
  fake_->add_file("a.png", "", "output", "comfy image bytes");
  fake_->set_script({
      ComfyStep::text(fake::comfy_executing_message("3")),
      ComfyStep::text(fake::comfy_progress_message(1, 2)),
      ComfyStep::text(fake::comfy_progress_message(2, 2)),
      ComfyStep::text(fake::comfy_executed_message("9", "a.png", "output")),
      ComfyStep::text(fake::comfy_success_message()),
  });
  const std::string id = queue(std::string(kWorkflow));
  runner_->start();
  ASSERT_TRUE(wait_for(id, [](auto& r) { return r.finished.has_value(); }));
  auto r = get(id);
  EXPECT_EQ(r.status, "FINISHED");
  EXPECT_EQ(r.notes, std::nullopt);
  EXPECT_EQ(r.step, 2u);
  EXPECT_EQ(read_file(*r.filename), "comfy image bytes");
  // No maintenance before a ComfyUI render; the run clears and frees after
  // its success.
  auto p = paths();
  ASSERT_GE(p.size(), 4u);
  EXPECT_EQ(p.front(), "/ws");
  EXPECT_EQ(p[1], "/prompt");
  EXPECT_EQ(std::vector<std::string>(p.end() - 2, p.end()), (std::vector<std::string>{"/queue", "/free"}));
  EXPECT_EQ(core::settings_get(host_.system_db())->status, "READY");
}

TEST_F(ComfyRouterTest, ACancelledComfyRenderKeepsItsCancelAndInterruptsTheServer) {
  fake_->set_script({
      ComfyStep::text(fake::comfy_progress_message(1, 20)),
      ComfyStep::wait_interrupt(20s),
      ComfyStep::text(fake::comfy_interrupted_message("3")),
  });
  const std::string id = queue(std::string(kWorkflow));
  runner_->start();
  ASSERT_TRUE(wait_for(id, [](auto& r) { return r.step == 1u; }));
  ASSERT_TRUE(core::queue_table_update(host_.queue_db(), id, [](RenderModelV3& r) { r.status = "CANCEL"; }));
  ASSERT_TRUE(wait_for(id, [](auto& r) { return r.finished.has_value(); }));
  EXPECT_EQ(get(id).status, "CANCELED");
  EXPECT_EQ(fake_->interrupts(), 1);
}

// The server stops answering mid-render (its process stopped, not dead):
// a cancel shows CANCELED at once, and the queue goes on with the next
// render instead of waiting for the server to wake. That native render
// waits once for the server's answer to its queue request and, having
// none, asks nothing more of it.
TEST_F(ComfyRouterTest, ACancelWhileTheServerIsFrozenLetsTheQueueGoOn) {
  fake_->set_script({
      ComfyStep::text(fake::comfy_progress_message(1, 20)),
      ComfyStep::wait_interrupt(60s),
      ComfyStep::text(fake::comfy_interrupted_message("3")),
  });
  const std::string first = queue(std::string(kWorkflow));
  const std::string next = queue(R"("pos":"a fox","steps":2)");
  runner_->start();
  ASSERT_TRUE(wait_for(first, [](auto& r) { return r.step == 1u; }));
  fake_->freeze();
  ASSERT_TRUE(core::queue_table_update(host_.queue_db(), first, [](RenderModelV3& r) { r.status = "CANCEL"; }));
  EXPECT_TRUE(wait_for(first, [](auto& r) { return r.finished.has_value(); }));
  EXPECT_EQ(get(first).status, "CANCELED");
  const size_t asked = fake_->requests().size();
  EXPECT_TRUE(wait_for(next, [](auto& r) { return r.finished.has_value(); }));
  EXPECT_EQ(get(next).status, "FINISHED");
  const auto requests = fake_->requests();
  for (size_t i = asked; i < requests.size(); ++i) EXPECT_NE(requests[i].path, "/free");
  fake_->thaw();
}

// Stopping the program mid-render (as SIGINT and SIGTERM do) ends the
// ComfyUI run without waiting for the server: the record is queued again
// with the stop note, and the server is asked to interrupt.
TEST_F(ComfyRouterTest, StoppingTheRunnerQueuesAComfyRenderAgain) {
  fake_->set_script({
      ComfyStep::text(fake::comfy_progress_message(1, 20)),
      ComfyStep::wait_interrupt(60s),
      ComfyStep::text(fake::comfy_interrupted_message("3")),
  });
  const std::string id = queue(std::string(kWorkflow));
  runner_->start();
  ASSERT_TRUE(wait_for(id, [](auto& r) { return r.step == 1u; }));
  runner_->request_stop();
  ASSERT_TRUE(host_.runtime().block_on(runner_->wait_stopped(30s)));
  auto r = get(id);
  EXPECT_EQ(r.status, "QUEUED");
  EXPECT_EQ(r.notes, std::string(kStoppedNote));
  EXPECT_EQ(r.started, std::nullopt);
  EXPECT_EQ(r.finished, std::nullopt);
  EXPECT_EQ(fake_->interrupts(), 1);
}

TEST_F(ComfyRouterTest, NativeRendersAskTheServerToClearAndFreeFirst) {
  const std::string id = queue(R"("pos":"a fox","steps":2)");
  runner_->start();
  ASSERT_TRUE(wait_for(id, [](auto& r) { return r.finished.has_value(); }));
  EXPECT_EQ(get(id).status, "FINISHED");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/queue", "/free"}));
  for (const auto& r : fake_->requests()) EXPECT_EQ(r.method, "POST");

  // A server that fails, or is gone, never stops the render.
  fake_->set_maintenance_reply(fake::Reply::text(500, "boom"));
  const std::string failing = queue(R"("pos":"a fox","steps":2)");
  ASSERT_TRUE(wait_for(failing, [](auto& r) { return r.finished.has_value(); }));
  EXPECT_EQ(get(failing).status, "FINISHED");
  fake_->stop();
  const std::string gone = queue(R"("pos":"a fox","steps":2)");
  ASSERT_TRUE(wait_for(gone, [](auto& r) { return r.finished.has_value(); }));
  EXPECT_EQ(get(gone).status, "FINISHED");
}

}  // namespace
}  // namespace qiro::app
