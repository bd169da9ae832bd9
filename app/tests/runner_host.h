#pragma once
// A command host with a router and a fast queue runner over its databases,
// for the tests that drive renders through the real runner in process.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command_support.h"
#include "generation/router.h"
#include "qiro/core/queue_db.h"
#include "queue/runner.h"

namespace qiro::app::testing {

// A fixture derives from it beside its GoogleTest base and calls
// stop_runner() in its TearDown.
class RunnerHost {
 protected:
  // The router, with short pauses; the test registers its back ends.
  void make_router() {
    router_ = std::make_shared<GenerationRouter>(host_.runtime(), RouterOptions{.pause_scale = 0.01});
  }
  // The runner over the host's queue, ticking fast; not started.
  void make_runner() {
    using namespace std::chrono_literals;
    runner_ = std::make_shared<QueueRunner>(host_.runtime(), host_.queue_handle(), host_.system_handle(), router_,
                                            RunnerOptions{.tick = 20ms, .no_table = 20ms, .idle = 50ms});
  }
  // Stops the runner, if one was made, waiting at most `limit`, and lets go
  // of it and the router, so that they end before what the fixture's own
  // members hold (its fake servers, folders and environment).
  void stop_runner(std::chrono::seconds limit = std::chrono::seconds(10)) {
    if (runner_) {
      runner_->request_stop();
      host_.runtime().block_on(runner_->wait_stopped(limit));
    }
    runner_.reset();
    router_.reset();
  }

  // Queues through `generate`, as the page does, a record of `fields` (JSON
  // members); the id of the newest record with the file it answers.
  std::string queue(const std::string& fields) {
    auto a = host_.call("generate", R"({"render":{"status":"QUEUED","img2imgstrength":0.5,)" + fields + "}}");
    EXPECT_TRUE(a.ok) << a.json;
    auto all = core::queue_table_load(host_.queue_db());
    EXPECT_TRUE(all.has_value());
    std::string last;
    for (const auto& r : all.value_or(std::vector<core::RenderModelV3>{})) {
      if (r.filename && a.json == "\"" + *r.filename + "\"") last = *r.id;
    }
    return last;
  }
  // Waits until `done` holds for the stored record `id`.
  bool wait_for(const std::string& id, const std::function<bool(const core::RenderModelV3&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto r = core::queue_table_get(host_.queue_db(), id);
      if (r && done(*r)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  CommandHost host_{8};
  std::shared_ptr<GenerationRouter> router_;
  std::shared_ptr<QueueRunner> runner_;
};

}  // namespace qiro::app::testing
