#pragma once
// The fixture of the end-to-end tests of the native back ends: a fake home
// with a hub cache at HF_HOME (offline), its databases, and the main body
// (the test host, or the real binary) started headless on it and driven
// through its commands.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "child_session.h"
#include "qiro/core/queue_db.h"
#include "qiro/os/process.h"
#include "qiro/testing/home.h"
#include "qiro/testing/loopback.h"
#include "vask/database.h"

namespace qiro::app::testing {

using namespace std::chrono_literals;

class NativeHostE2e : public ::testing::Test {
 protected:
  static constexpr const char* kIdleLine = "QIRO server started. ** Headless mode\n";
  using RenderModelV3 = core::RenderModelV3;

  explicit NativeHostE2e(const char* name) : home_dir_(name) {
    home_ = home_dir_.str();
    hf_home_ = home_dir_ / "hf";
    home_dir_.set_env("HF_HOME", hf_home_.string());
    home_dir_.set_env("HF_HUB_OFFLINE", "1");
  }

  std::shared_ptr<vask::Database> open_db(const std::string& name) {
    auto db = vask::Database::create(home_ + "/QIRO/config/" + name);
    EXPECT_TRUE(db.has_value());
    return db ? *db : nullptr;
  }
  std::shared_ptr<vask::Database> queue_db() { return open_db("render-queue-v0.9.13.db"); }

  // `extra` adds to the child's environment.
  std::expected<os::Subprocess, std::string> start(const char* binary,
                                                   std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {
        {"HOME", home_}, {"PATH", "/usr/bin:/bin"}, {"HF_HOME", hf_home_.string()}, {"HF_HUB_OFFLINE", "1"},
        // Unless a test brings its own, no web service.
        {"QIRO_API_BASE_URL", test::kClosedLoopbackUrl}};
    for (auto& [key, value] : extra) env[key] = std::move(value);
    auto child = os::Subprocess::spawn({.argv = {binary, "--headless"}, .env = std::move(env)});
    if (child) {
      EXPECT_TRUE(child->read_until(kIdleLine, 60s)) << child->out() << child->err();
    }
    return child;
  }
  bool wait_for_text(os::Subprocess& child, const std::string& text, size_t count = 1) {
    return testing::wait_for_text(child, text, count, 3000);
  }
  std::string call(os::Subprocess& child, const std::string& name, const std::string& args) {
    return testing::call_command(child, name, args);
  }
  // The stored record once its status is `status` (the runner says "render
  // is ok" just before it stores the outcome), or the last one read.
  // Waits until render `id` has `status`, and for a render that has ended
  // until its end time is stored too: that is the run's last write, and a
  // cancel is stored at a step, before the partial image is decoded.
  std::optional<RenderModelV3> wait_for_status(os::Subprocess& child, const std::string& id,
                                               const std::string& status) {
    const bool ended = status == "FINISHED" || status == "CANCELED" || status == "ERROR";
    std::optional<RenderModelV3> last;
    for (int i = 0; i < 600; ++i) {
      std::string got = call(child, "get_render", R"({"id":")" + id + R"("})");
      if (got.starts_with("ok {")) {
        auto record = core::render_model_v3_from_json_text(got.substr(3));
        if (record) last = *record;
        if (record && record->status == status && (!ended || record->finished)) break;
      }
      child.read_until("\x01 not printed", 100ms);
    }
    return last;
  }
  os::ExitStatus stop(os::Subprocess& child) {
    child.close_stdin();
    child.send_signal(SIGTERM);
    return child.wait(120s);
  }

  test::FakeHome home_dir_;
  std::string home_;
  std::filesystem::path hf_home_;
};

}  // namespace qiro::app::testing
