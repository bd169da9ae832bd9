#pragma once
// The fixture of the end-to-end tests of the native back ends: a fake home
// with a hub cache at HF_HOME (offline), its databases, and the main body
// (the test host, or the real binary) started headless on it and driven
// through its commands; and the checks every native back end passes in
// process (the same bytes on any thread count, a network render's reports).
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_session.h"
#include "generation/router.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/settings.h"
#include "qiro/net/testing/test_server.h"
#include "qiro/os/process.h"
#include "qiro/tensor/parallel.h"
#include "qiro/testing/home.h"
#include "qiro/testing/loopback.h"
#include "vask/database.h"

namespace qiro::app::testing {

using namespace std::chrono_literals;

// What the fake web service got from one network render, in order.
struct NetworkRenderReports {
  std::vector<std::string> steps;  // the bodies of the step reports
  size_t uploads = 0;              // the previews and the image
  std::vector<std::string> others; // method and path of any other request
};

// The body of the step report of `step`: the step alone, so that a status
// the job's requester set meanwhile stands.
inline std::string rendering_step_report(uint64_t step) { return R"({"step":)" + std::to_string(step) + "}"; }
// The reports of steps 0 to `count` - 1.
inline std::vector<std::string> rendering_step_reports(uint64_t count) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < count; ++i) out.push_back(rendering_step_report(i));
  return out;
}

class NativeHostE2e : public ::testing::Test {
 protected:
  using RenderModelV3 = core::RenderModelV3;

  // `hf_home` is the hub cache's HF_HOME, by default the home's "hf".
  explicit NativeHostE2e(const char* name, std::filesystem::path hf_home = {}) : home_dir_(name) {
    home_ = home_dir_.str();
    hf_home_ = hf_home.empty() ? home_dir_ / "hf" : std::move(hf_home);
    home_dir_.set_env("HF_HOME", hf_home_.string());
    home_dir_.set_env("HF_HUB_OFFLINE", "1");
  }

  // A queued render the tiny models finish in moments: 64 by 72, three
  // steps, strength 0.5 for a source image it is given.
  static RenderModelV3 tiny_render(uint64_t seed, std::string pos) {
    RenderModelV3 r;
    r.status = "QUEUED";
    r.pos = std::move(pos);
    r.seed = seed;
    r.width = 64;
    r.height = 72;
    r.steps = 3;
    r.img2imgstrength = 0.5;
    return r;
  }

  std::shared_ptr<vask::Database> open_db(const std::string& name) {
    auto db = vask::Database::create(home_ + "/QIRO/config/" + name);
    EXPECT_TRUE(db.has_value());
    return db ? *db : nullptr;
  }
  std::shared_ptr<vask::Database> queue_db() { return open_db("render-queue-v0.9.13.db"); }

  // `extra` adds to the child's environment; `cwd` is its working folder
  // (empty: this process's).
  std::expected<os::Subprocess, std::string> start(const char* binary, std::map<std::string, std::string> extra = {},
                                                   const std::string& cwd = {}) {
    extra.try_emplace("HF_HOME", hf_home_.string());
    extra.try_emplace("HF_HUB_OFFLINE", "1");
    return start_headless(binary, home_, std::move(extra), {}, cwd);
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
  // Cancels `record` as the window does: sends it back with CANCEL.
  void cancel(os::Subprocess& child, RenderModelV3 record) {
    record.status = "CANCEL";
    EXPECT_EQ(call(child, "update_render", R"({"render":)" + core::render_model_v3_to_json(record) + "}"), "ok null");
  }
  // Cancels render `id`, which must be rendering.
  void cancel_rendering(os::Subprocess& child, const std::string& id) {
    const std::string got = call(child, "get_render", R"({"id":")" + id + R"("})");
    auto rendering = core::render_model_v3_from_json_text(got.substr(std::min<size_t>(3, got.size())));
    ASSERT_TRUE(rendering) << got;
    EXPECT_EQ(rendering->status, "RENDERING");
    cancel(child, *rendering);
  }
  // Expects render `id` of `steps` steps, cancelled mid-run, to end
  // CANCELED with its end time stored before its last step, and its partial
  // image decoded with the render's record in it, marked CANCELED at the
  // step it reached.
  void expect_cancelled_with_partial_image(os::Subprocess& child, const std::string& id, uint64_t steps) {
    auto record = wait_for_status(child, id, "CANCELED");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, "CANCELED");
    EXPECT_TRUE(record->finished.has_value());
    EXPECT_LT(record->step.value_or(999), steps - 1);
    auto in_file = cancelled_image_record(child, *record->filename);
    ASSERT_TRUE(in_file) << *record->filename << "\n" << child.out();
    EXPECT_EQ(in_file->step, record->step);
  }
  // The record of a cancelled render's image once it says CANCELED (the
  // runner writes that after the run has ended); none after 10 s.
  std::optional<RenderModelV3> cancelled_image_record(os::Subprocess& child, const std::string& path) {
    for (int i = 0; i < 200; ++i) {
      auto meta = files::read_png_metadata(path);
      if (meta && *meta && (*meta)->status == "CANCELED") return **meta;
      child.read_until("\x01 not printed", 50ms);
    }
    return std::nullopt;
  }
  os::ExitStatus stop(os::Subprocess& child) {
    child.close_stdin();
    child.send_signal(SIGTERM);
    return child.wait(120s);
  }

  // Renders `base` through `run` on one thread and then on eight, each as a
  // queue record of its own, and expects the two PNG files to hold the same
  // bytes. Leaves eight threads set.
  void expect_same_bytes_on_one_and_eight_threads(const RenderModelV3& base, const BlockingBackend& run) {
    struct EightThreadsAfter {
      ~EightThreadsAfter() { tensor::set_num_threads(8); }
    } restore;
    auto db = queue_db();
    std::vector<std::string> bytes;
    std::filesystem::create_directories(home_ + "/QIRO/renders");
    for (int threads : {1, 8}) {
      RenderModelV3 r = base;
      r.status = "RENDERING";
      r.id = std::to_string(threads);
      r.filename = home_ + "/QIRO/renders/threads-" + std::to_string(threads) + ".png";
      ASSERT_TRUE(core::queue_table_put(*db, r));
      tensor::set_num_threads(threads);
      GenerationJob job{.render = r, .queue_render_id = r.id, .queue_db = db, .stop = std::make_shared<StopFlag>()};
      auto done = run(job);
      ASSERT_TRUE(done) << done.error();
      std::ifstream in(*r.filename, std::ios::binary);
      bytes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_FALSE(bytes[0].empty());
    EXPECT_EQ(bytes[0], bytes[1]);
  }

  // Renders `r` through `run` as network render `id` of a user signed in
  // with `api_key`, against a fake of the web service's two routes for it
  // (the step reports as PUT /network_renders/<id>, the previews and the
  // image as POST /network_renders_image). Expects the run to succeed, the
  // key on every request and the image at its file; what the service got.
  NetworkRenderReports run_network_render(RenderModelV3 r, const std::string& id, const std::string& api_key,
                                          const BlockingBackend& run) {
    NetworkRenderReports got;
    auto server = std::move(*net::testing::TestServer::start());
    server->route("PUT", "/network_renders/" + id, [](const auto&) { return net::testing::Reply::text(200, "{}"); });
    server->route("POST", "/network_renders_image", [](const auto&) { return net::testing::Reply::text(200, ""); });
    home_dir_.set_env("QIRO_API_BASE_URL", server->url(""));
    auto system_db = open_db("system-v0.9.25.db");
    auto settings = core::qiro_settings_default();
    settings.tovanel_settings.api_key = api_key;
    EXPECT_TRUE(core::settings_put(*system_db, settings));

    r.filename = home_ + "/QIRO/network-renders/" + id + ".png";
    std::filesystem::create_directories(home_ + "/QIRO/network-renders");
    GenerationJob job{
        .render = r, .network_render_id = id, .system_db = system_db, .stop = std::make_shared<StopFlag>()};
    auto done = run(job);
    EXPECT_TRUE(done) << done.error();
    for (const auto& request : server->requests()) {
      EXPECT_EQ(request.header("X-API-Key"), api_key);
      if (request.method == "PUT" && request.path == "/network_renders/" + id) {
        got.steps.push_back(request.body);
      } else if (request.method == "POST" && request.path == "/network_renders_image") {
        ++got.uploads;
      } else {
        got.others.push_back(request.method + " " + request.path);
      }
    }
    EXPECT_TRUE(std::filesystem::exists(*r.filename));
    return got;
  }

  test::FakeHome home_dir_;
  std::string home_;
  std::filesystem::path hf_home_;
};

}  // namespace qiro::app::testing
