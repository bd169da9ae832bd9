// The qiro main body as its own process (the test host that serves command
// calls on its standard input, with the real ComfyUI back end) rendering a
// ComfyUI workflow from its queue against a fake ComfyUI server on 127.0.0.1
// that sends progress far faster than a disk commits, killed outright the
// moment the render reads as finished: the next open of the queue finds the
// final status, the newest step and the image.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_session.h"
#include "generation/generate.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/settings.h"
#include "qiro/net/testing/fake_comfyui.h"
#include "qiro/os/process.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/loopback.h"
#include "qiro/testing/home.h"
#include "vask/database.h"

namespace qiro::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fake = net::testing;
using fake::ComfyStep;

class ComfyE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records the test stores seal and read the same key file as the child.
    home_ = home_dir_.str();
    config_ = home_dir_.config().string();
    auto f = fake::FakeComfyUI::start();
    ASSERT_TRUE(f) << f.error();
    fake_ = std::move(*f);
  }

  // The databases, opened while no child runs.
  std::shared_ptr<vask::Database> open(const std::string& name) {
    auto db = vask::Database::create(config_ + "/" + name);
    EXPECT_TRUE(db.has_value());
    return db ? *db : nullptr;
  }
  std::shared_ptr<vask::Database> queue_db() { return open("render-queue-v0.9.13.db"); }
  std::shared_ptr<vask::Database> system_db() { return open("system-v0.9.25.db"); }

  test::FakeHome home_dir_{"qiro-comfy-e2e"};
  std::string home_, config_;
  std::unique_ptr<fake::FakeComfyUI> fake_;
};

TEST_F(ComfyE2e, AKilledProgramKeepsTheFinishedRenderItsNewestStepAndImage) {
  constexpr std::uint64_t kSteps = 2000;
  std::vector<ComfyStep> script;
  for (std::uint64_t i = 1; i <= kSteps; ++i) {
    script.push_back(ComfyStep::text(fake::comfy_progress_message(i, kSteps)));
    script.push_back(ComfyStep::binary(std::string("\0\0\0\1\0\0\0\1preview", 15)));
  }
  script.push_back(ComfyStep::text(fake::comfy_executed_message("9", "a.png", "output")));
  script.push_back(ComfyStep::text(fake::comfy_success_message()));
  fake_->set_script(std::move(script));
  fake_->add_file("a.png", "", "output", "comfy image bytes");
  {
    auto db = system_db();
    ASSERT_TRUE(core::settings_update(*db, [&](core::QiroSettings& s) { s.comfy_url = fake_->url(); }));
  }
  {
    auto db = queue_db();
    core::RenderModelV3 r;
    r.status = "QUEUED";
    r.pipeline = "COMFYUI";
    r.json_data = R"({"3":{"class_type":"KSampler","inputs":{"steps":2000}}})";
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", r).has_value());
  }

  auto child = testing::start_headless(QIRO_STANDIN, home_);
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_FALSE(HasFailure()) << "no idle line";
  ASSERT_TRUE(testing::wait_for_text(*child, "render is ok", 1, 1200)) << child->err();
  // The outcome is stored right after that line; the process is killed as
  // soon as a command sees it.
  bool finished = false;
  std::string answer;
  for (const auto end = std::chrono::steady_clock::now() + 60s; !finished && std::chrono::steady_clock::now() < end;) {
    answer = testing::call_command(*child, "get_render", R"({"id":"1"})");
    finished = answer.find(R"("status":"FINISHED")") != std::string::npos;
  }
  child->send_signal(SIGKILL);
  child->wait(60s);
  ASSERT_TRUE(finished) << answer << "\n" << child->err();

  auto r = core::queue_table_get(*queue_db(), "1");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, "FINISHED");
  EXPECT_EQ(r->step, kSteps);
  EXPECT_TRUE(r->finished.has_value());
  ASSERT_TRUE(r->filename.has_value());
  EXPECT_EQ(test::read_file(*r->filename), "comfy image bytes");
}

}  // namespace
}  // namespace qiro::app
