// The queue end to end with real processes: the qiro binary itself (no
// back end is built yet, so renders end as ERROR naming it), and the same
// main body with a stand-in back end that serves commands on its standard
// input. Each run gets a home folder of its own.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "child_session.h"
#include "generation/generate.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/settings.h"
#include "qiro/json/reader.h"
#include "qiro/os/process.h"
#include "qiro/testing/loopback.h"
#include "queue/runner.h"
#include "vask/database.h"
#include "qiro/testing/home.h"

namespace qiro::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::RenderModelV3;

// The listing answer of `get_queue` as id → (status, step, steps); an
// empty queue answers null.
struct Listed {
  std::string status;
  uint64_t step = 0;
  uint64_t steps = 0;
};
std::map<std::string, Listed> listed_records(const std::string& answer) {
  std::map<std::string, Listed> out;
  EXPECT_TRUE(answer.starts_with("ok ")) << answer;
  if (!answer.starts_with("ok ")) return out;
  auto v = json::parse(answer.substr(3));
  EXPECT_TRUE(v.has_value()) << answer;
  if (!v || v->is_null()) return out;
  const json::Array* records = v->as_array();
  EXPECT_NE(records, nullptr) << answer;
  if (!records) return out;
  for (const auto& r : *records) {
    auto text = [&](const char* key) {
      const json::Value* f = r.find(key);
      return f && f->as_string() ? std::string(*f->as_string()) : std::string();
    };
    auto number = [&](const char* key) {
      const json::Value* f = r.find(key);
      return f ? f->as_u64().value_or(0) : 0;
    };
    out[text("id")] = {text("status"), number("step"), number("steps")};
  }
  return out;
}

std::string settings_status(const std::string& answer) {
  if (!answer.starts_with("ok ")) return answer;
  auto v = json::parse(answer.substr(3));
  const json::Value* status = v ? v->find("status") : nullptr;
  return status && status->as_string() ? std::string(*status->as_string()) : answer;
}

class QueueE2eTest : public ::testing::Test {
 protected:
  // Records the test stores seal and read the same key file as the child.
  void SetUp() override {
    home_ = fake_.str();
    config_ = fake_.config().string();
  }

  std::expected<os::Subprocess, std::string> start(const char* binary, std::map<std::string, std::string> env = {}) {
    // No model downloads: a native render finds its cache empty.
    env["HF_HUB_OFFLINE"] = "1";
    return testing::start_headless(binary, home_, std::move(env));
  }
  // The databases, opened while no child runs.
  std::shared_ptr<vask::Database> queue_db() {
    auto db = vask::Database::create(config_ + "/render-queue-v0.9.13.db");
    EXPECT_TRUE(db.has_value());
    return db ? *db : nullptr;
  }
  std::shared_ptr<vask::Database> system_db() {
    auto db = vask::Database::create(config_ + "/system-v0.9.25.db");
    EXPECT_TRUE(db.has_value());
    return db ? *db : nullptr;
  }
  // Sends one command and waits for its answer line.
  std::string call(os::Subprocess& child, const std::string& name, const std::string& args) {
    return testing::call_command(child, name, args);
  }
  // Reads lines until `text` has appeared `count` times.
  bool wait_for_text(os::Subprocess& child, const std::string& text, size_t count = 1, int tenths = 600) {
    return testing::wait_for_text(child, text, count, tenths);
  }
  os::ExitStatus stop(os::Subprocess& child, int sig = SIGTERM) {
    child.close_stdin();
    child.send_signal(sig);
    return child.wait(60s);
  }

  test::FakeHome fake_{"qiro-queue-e2e"};
  std::string home_, config_;
};

TEST_F(QueueE2eTest, RealBinaryEndsRendersItCannotRunAsErrorsAndSkipsPaused) {
  {
    auto db = queue_db();
    for (auto [pipeline, status] : {std::pair{"FLUX_DEV", "QUEUED"}, std::pair{"SDXL", "PAUSED"},
                                    std::pair{"COMFYUI", "CANCEL"}, std::pair{"SD3", "NETWORK"}}) {
      RenderModelV3 r;
      r.status = status;
      r.pipeline = pipeline;
      r.pos = "e2e";
      ASSERT_TRUE(generate(*db, home_ + "/QIRO", r).has_value());
    }
  }
  auto child = start(QIRO_BINARY);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(wait_for_text(*child, "in Queue bounced")) << child->out() << child->err();
  // Give the runner time to (wrongly) pick anything else.
  child->read_until("never printed", 1500ms);
  auto status = stop(*child);
  EXPECT_EQ(status.code, 0) << child->err();
  EXPECT_EQ(status.signal, 0);

  auto db = queue_db();
  auto r = core::queue_table_get(*db, "1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, "ERROR");
  // The Flux model is not in the (empty, offline) model cache.
  EXPECT_EQ(r->notes.value_or("").rfind("Model file ae.safetensors of tovanel/FLUX.1-dev is not in the model cache", 0),
            0u)
      << r->notes.value_or("");
  EXPECT_TRUE(r->started && r->finished);
  EXPECT_EQ(core::queue_table_get(*db, "2")->status, "PAUSED");
  EXPECT_EQ(core::queue_table_get(*db, "3")->status, "CANCEL");
  EXPECT_EQ(core::queue_table_get(*db, "4")->status, "NETWORK");
  EXPECT_EQ(core::queue_table_get(*db, "2")->started, std::nullopt);
  EXPECT_EQ(core::settings_get(*system_db())->status, "READY");
}

TEST_F(QueueE2eTest, GenerateRendersCancelsAndDeletesThroughCommands) {
  auto child = start(QIRO_STANDIN);
  ASSERT_TRUE(child.has_value());
  // A render to its end.
  std::string a = call(*child, "generate", R"({"render":{"status":"QUEUED","pos":"a fox","steps":5,"img2imgstrength":0.5}})");
  ASSERT_TRUE(a.starts_with("ok \"" + home_ + "/QIRO/renders/")) << a;
  // A slow one cancelled while it renders, and one deleted while it renders.
  std::string b = call(*child, "generate",
                       R"({"render":{"status":"QUEUED","pos":"slow","steps":500,"seed":20,"img2imgstrength":0.5}})");
  std::string c = call(*child, "generate",
                       R"({"render":{"status":"QUEUED","pos":"slow","steps":500,"seed":20,"img2imgstrength":0.5}})");
  ASSERT_TRUE(b.starts_with("ok") && c.starts_with("ok"));
  ASSERT_TRUE(wait_for_text(*child, "* Set to render: Some(\"2\")")) << child->out();
  child->read_until("never printed", 300ms);
  std::string got = call(*child, "get_render", R"({"id":"2"})");
  ASSERT_TRUE(got.starts_with("ok {")) << got;
  auto record = core::render_model_v3_from_json_text(got.substr(3));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status, "RENDERING");
  EXPECT_GT(record->step.value_or(0), 0u);
  record->status = "CANCEL";
  EXPECT_EQ(call(*child, "update_render", R"({"render":)" + core::render_model_v3_to_json(*record) + "}"), "ok null");
  ASSERT_TRUE(wait_for_text(*child, "* Set to render: Some(\"3\")")) << child->out();
  child->read_until("never printed", 300ms);
  EXPECT_EQ(call(*child, "delete_render", R"({"id":"3"})"), "ok null");
  ASSERT_TRUE(wait_for_text(*child, "was deleted while it rendered")) << child->out();
  std::string listed = call(*child, "get_queue", "");
  EXPECT_EQ(listed.find(R"("id":"1")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("id":"2","status":"CANCEL")"), std::string::npos) << listed;
  std::string settings = call(*child, "get_qiro_settings", "");
  EXPECT_NE(settings.find(R"("status":"READY")"), std::string::npos) << settings;
  auto status = stop(*child, SIGINT);
  EXPECT_EQ(status.code, 0) << child->err();

  auto db = queue_db();
  auto r1 = core::queue_table_get(*db, "1");
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->status, "FINISHED");
  EXPECT_EQ(r1->step, 5u);
  EXPECT_TRUE(r1->started && r1->finished);
  EXPECT_TRUE(fs::exists(*r1->filename));
  auto r2 = core::queue_table_get(*db, "2");
  EXPECT_EQ(r2->status, "CANCEL");
  EXPECT_TRUE(r2->finished.has_value());
  EXPECT_FALSE(core::queue_table_get(*db, "3").has_value());
}

TEST_F(QueueE2eTest, AStopDuringARenderLosesNothing) {
  auto child = start(QIRO_STANDIN);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(call(*child, "generate",
                   R"({"render":{"status":"QUEUED","pos":"slow","steps":40,"seed":20,"img2imgstrength":0.5}})")
                  .starts_with("ok"));
  ASSERT_TRUE(wait_for_text(*child, "* Set to render")) << child->out();
  child->read_until("never printed", 200ms);
  auto status = stop(*child, SIGTERM);
  EXPECT_EQ(status.code, 0) << child->err();
  {
    auto r = core::queue_table_get(*queue_db(), "1");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, "QUEUED");
    EXPECT_EQ(r->notes, std::string(kStoppedNote));
  }
  // The next start renders it to the end, and the note goes with the
  // interruption.
  child = start(QIRO_STANDIN);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(wait_for_text(*child, "render is ok")) << child->out();
  status = stop(*child);
  EXPECT_EQ(status.code, 0) << child->err();
  {
    auto r = core::queue_table_get(*queue_db(), "1");
    EXPECT_EQ(r->status, "FINISHED");
    EXPECT_EQ(r->notes, std::nullopt);
  }

  // A process killed outright leaves RENDERING; the next start queues it
  // again with a note, renders it and drops the note.
  {
    RenderModelV3 r;
    r.status = "RENDERING";
    r.id = "9";
    r.pos = "killed";
    r.filename = home_ + "/QIRO/renders/killed.png";
    ASSERT_TRUE(core::queue_table_put(*queue_db(), r).has_value());
  }
  child = start(QIRO_STANDIN);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(wait_for_text(*child, "render is ok")) << child->out();
  EXPECT_EQ(stop(*child).code, 0);
  auto r = core::queue_table_get(*queue_db(), "9");
  EXPECT_EQ(r->status, "FINISHED");
  EXPECT_EQ(r->notes, std::nullopt);
}

// Renders run one after another; the settings status says RENDERING from
// before a render's first step until after its last, and READY once the
// queue is done. The network-render worker stores READY once when it
// starts: the calls are sent after that write, so it cannot land amid them.
TEST_F(QueueE2eTest, ManyGenerateCallsGetDistinctIdsAndNamesAndKeepTheStatusBusy) {
  // Short waits between renders: two hundred of them at the usual test
  // waits took most of a minute.
  auto child = start(QIRO_STANDIN, {{"QIRO_STANDIN_QUICK_QUEUE", "1"}});
  ASSERT_TRUE(child.has_value());
  std::string status;
  for (int i = 0; i < 600 && status != "READY"; ++i) status = settings_status(call(*child, "get_qiro_settings", ""));
  ASSERT_EQ(status, "READY") << child->out();

  // Quick renders with one slow one among them, all with the same label in
  // the same second; the runner takes the first while the rest are stored.
  std::string batch;
  for (int i = 0; i < 200; ++i) {
    const char* timing = i == 100 ? R"("steps":100,"seed":40)" : R"("steps":1,"seed":5)";
    batch += std::string(R"(generate {"render":{"status":"QUEUED","pos":"same","img2imgstrength":0.5,)") + timing +
             "}}\n";
  }
  ASSERT_TRUE(child->write_stdin(batch));
  ASSERT_TRUE(wait_for_text(*child, "answer generate ok", 200, 1200)) << child->out();

  // A record seen RENDERING past its first step, then a settings read, then
  // the same record seen RENDERING short of its last step: the router was
  // busy for the whole span, so the status read between must be RENDERING.
  size_t checked = 0;
  auto before = listed_records(call(*child, "get_queue", ""));
  const auto deadline = std::chrono::steady_clock::now() + 5min;
  while (!before.empty() && std::chrono::steady_clock::now() < deadline) {
    const std::string between = settings_status(call(*child, "get_qiro_settings", ""));
    auto after = listed_records(call(*child, "get_queue", ""));
    for (const auto& [id, early] : before) {
      auto late = after.find(id);
      if (early.status != "RENDERING" || early.step == 0 || late == after.end() ||
          late->second.status != "RENDERING" || late->second.step >= late->second.steps) {
        continue;
      }
      ++checked;
      EXPECT_EQ(between, "RENDERING") << "render " << id << " seen at steps " << early.step << " and "
                                      << late->second.step;
    }
    before = std::move(after);
  }
  EXPECT_TRUE(before.empty()) << before.size() << " renders still listed";
  EXPECT_GT(checked, 0u) << "no settings read fell inside a render";
  // The last render left the router before it was stored as finished.
  EXPECT_EQ(settings_status(call(*child, "get_qiro_settings", "")), "READY");
  EXPECT_EQ(stop(*child).code, 0);

  auto all = core::queue_table_load(*queue_db());
  ASSERT_TRUE(all.has_value());
  std::set<std::string> ids, names;
  for (const auto& r : *all) {
    ids.insert(*r.id);
    names.insert(*r.filename);
    EXPECT_EQ(r.status, "FINISHED") << *r.id;
    EXPECT_TRUE(fs::exists(*r.filename)) << *r.filename;
  }
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(names.size(), 200u);
  EXPECT_EQ(core::settings_get(*system_db())->status, "READY");
}

}  // namespace
}  // namespace qiro::app
