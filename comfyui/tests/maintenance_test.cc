/*
 * Tests the two upkeep requests, clearing the queue and freeing memory, against the plain fake
 * server, and the choice of the server address from the settings. Clearing deletes only prompts
 * noted with note_prompt_left_behind and forgets them once the server has agreed. Those notes are
 * not part of the fixture, so a new server does not empty them. Standard output is captured in
 * many places because the success line is part of what is checked.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_comfy_fixture.h"
#include "qiro/comfyui/maintenance.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/settings.h"
#include "qiro/net/testing/fake_comfyui.h"
#include "qiro/runtime/runtime.h"

namespace qiro::comfyui {
namespace {

using net::testing::ComfyStep;
using net::testing::FakeComfyUI;
using net::testing::Reply;

using ComfyMaintenance = FakeComfyTest;

TEST_F(ComfyMaintenance, BodiesPathsAndSuccess) {
  ::testing::internal::CaptureStdout();
  // One capture spans both calls, so the single line expected below also shows that freeing memory
  // prints nothing.
  auto cleared = runtime_->block_on(comfyui_clear_queue(fake_->url()));
  auto freed = runtime_->block_on(comfyui_free_memory(fake_->url()));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(cleared) << cleared.error();
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_EQ(*cleared, "");
  EXPECT_EQ(out, "Queue cleared successfully\n");
  auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/queue");
  // Nothing of this process is left behind: nothing to delete.
  EXPECT_EQ(requests[0].body, R"({"delete":[]})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].target, "/free");
  EXPECT_EQ(requests[1].body, R"({"free_memory":true,"unload_models":[]})");
}

TEST_F(ComfyMaintenance, ClearingRemovesOnlyThePromptsThisProcessLeftBehind) {
  // A shared server: another client's prompt runs and a second one waits,
  // then a prompt a run of ours left behind. Only ours goes.
  const std::string running = fake_->queue_prompt_of("other-client", {ComfyStep::wait_interrupt(std::chrono::seconds(30))});
  // Waiting here makes sure that this prompt has left the pending list before the others join it.
  ASSERT_TRUE(fake_->wait_running(running, std::chrono::seconds(10)));
  const std::string waiting = fake_->queue_prompt_of("other-client", {});
  const std::string ours = fake_->queue_prompt_of("qiro-run", {});
  // The note is what marks the prompt for deletion.
  note_prompt_left_behind(ours);
  ::testing::internal::CaptureStdout();
  auto cleared = runtime_->block_on(comfyui_clear_queue(fake_->url()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Queue cleared successfully\n");
  ASSERT_TRUE(cleared) << cleared.error();
  // Checking the server's own lists and not just the request shows that the other client's waiting
  // and running prompts both survived.
  EXPECT_EQ(fake_->pending_prompts(), std::vector<std::string>{waiting});
  EXPECT_EQ(fake_->running_prompt(), running);
  EXPECT_EQ(fake_->requests().back().body, R"({"delete":[")" + ours + "\"]}");
  // Removed once, forgotten: the next clearing sends no id.
  EXPECT_TRUE(prompts_left_behind().empty());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(runtime_->block_on(comfyui_clear_queue(fake_->url())));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(fake_->requests().back().body, R"({"delete":[]})");
  EXPECT_EQ(fake_->pending_prompts(), std::vector<std::string>{waiting});

  // A refused clearing keeps what it could not remove for the next one.
  note_prompt_left_behind(ours);
  // The prompt is already gone from the server, but that does not matter: the 500 decides, and the
  // id has to stay noted.
  fake_->set_maintenance_reply(Reply::text(500, "busy"));
  EXPECT_FALSE(runtime_->block_on(comfyui_clear_queue(fake_->url())));
  EXPECT_EQ(prompts_left_behind(), std::vector<std::string>{ours});
}

// The server answers "//queue" and "//free" with 405, as its static file
// route does: whatever the address ends in, one "/" goes before the path,
// and a path prefix stays.
TEST_F(ComfyMaintenance, OneSlashBetweenAddressAndPath) {
  const struct {
    std::string suffix;
    std::string queue, free;
    // False means that both calls fail, but the fake still records what was asked for, so the
    // targets can be checked in these cases too.
    bool served;  // the fake serves the root only
  } cases[] = {
      {"", "/queue", "/free", true},
      {"/", "/queue", "/free", true},
      {"//", "/queue", "/free", true},
      {"/comfy", "/comfy/queue", "/comfy/free", false},
      {"/comfy/", "/comfy/queue", "/comfy/free", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("address suffix \"" + c.suffix + "\"");
    // The server lives through the whole loop and its record keeps growing, so each round looks
    // only at what came after this mark.
    const size_t before = fake_->requests().size();
    ::testing::internal::CaptureStdout();
    auto cleared = runtime_->block_on(comfyui_clear_queue(fake_->url() + c.suffix));
    auto freed = runtime_->block_on(comfyui_free_memory(fake_->url() + c.suffix));
    ::testing::internal::GetCapturedStdout();
    auto requests = fake_->requests();
    // Exactly two more: each call sends one request, also when it is refused.
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].target, c.queue);
    EXPECT_EQ(requests[before + 1].target, c.free);
    EXPECT_EQ(cleared.has_value(), c.served);
    EXPECT_EQ(freed.has_value(), c.served);
  }
}

TEST_F(ComfyMaintenance, NoContentIsSuccess) {
  // A 204 carries no body, so success has to follow from the status without any JSON to read. The
  // reply is used for both calls.
  fake_->set_maintenance_reply(Reply::text(204, ""));
  ::testing::internal::CaptureStdout();
  auto cleared = runtime_->block_on(comfyui_clear_queue(fake_->url()));
  auto freed = runtime_->block_on(comfyui_free_memory(fake_->url()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Queue cleared successfully\n");
  ASSERT_TRUE(cleared) << cleared.error();
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_EQ(*cleared, "");
}

TEST_F(ComfyMaintenance, FailuresCarryStatusAndBody) {
  fake_->set_maintenance_reply(Reply::text(404, "no such route"));
  ::testing::internal::CaptureStdout();
  auto cleared = runtime_->block_on(comfyui_clear_queue(fake_->url()));
  auto freed = runtime_->block_on(comfyui_free_memory(fake_->url()));
  // The success line is printed only after the server has agreed, so a refusal leaves the output
  // empty.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(cleared);
  ASSERT_FALSE(freed);
  // The two calls word their errors differently, and both texts are matched in full: clearing
  // names the action first, freeing starts with "HTTP Error:".
  EXPECT_EQ(cleared.error(), "Failed to clear queue: HTTP 404 Not Found - no such route");
  EXPECT_EQ(freed.error(), "HTTP Error: 404 Not Found - no such route");

  const std::string address = fake_->url();
  // From here on the failures have no status to report: first nobody listens at the address, then
  // the address itself is empty. Both must come back as errors, with nothing printed.
  fake_->stop();
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(runtime_->block_on(comfyui_clear_queue(address)));
  EXPECT_FALSE(runtime_->block_on(comfyui_free_memory(address)));
  EXPECT_FALSE(runtime_->block_on(comfyui_free_memory("")));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(ComfyMaintenance, SilentServerTimesOut) {
  fake_->set_maintenance_reply([] {
    Reply r = Reply::text(200, "{}");
    // Three times fix this test: the client gives up after 300 ms of silence, the answer would
    // come after 8000 ms, and the limit below is 6000 ms. Ending under the limit proves that the
    // timeout ended the call and not the answer, with room left for a slow machine.
    r.delay = std::chrono::milliseconds(8000);
    return r;
  }());
  MaintenanceOptions options;
  options.timeouts.idle = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto cleared = runtime_->block_on(comfyui_clear_queue(fake_->url(), options));
  ASSERT_FALSE(cleared);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(6000)) << cleared.error();
}

TEST(ComfyUrl, FromSettings) {
  ::testing::internal::CaptureStdout();
  // Without a database the default address is used, and the line printed shows which address was
  // chosen.
  auto none = comfy_url_from_settings(nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Comfy URL https://localhost:8188\n");
  EXPECT_EQ(none, "https://localhost:8188");

  test::TempDir dir("comfy-url");
  auto db = vask::Database::create(dir.file("system.vask"));
  ASSERT_TRUE(db.has_value());
  core::QiroSettings s = core::qiro_settings_default();
  // With no address stored the default applies. A stored one comes back unchanged, its trailing
  // slash included; the request functions deal with that slash themselves.
  for (std::optional<std::string> stored : {std::optional<std::string>(), std::optional<std::string>(""),
                                            std::optional<std::string>("http://10.0.0.2:8188/")}) {
    s.comfy_url = stored;
    // Each round overwrites the settings of the one before, so a single database serves all the
    // cases.
    ASSERT_TRUE(core::settings_put(**db, s).has_value());
    ::testing::internal::CaptureStdout();
    auto address = comfy_url_from_settings(db->get());
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(address);
    EXPECT_EQ(*address, stored.value_or("https://localhost:8188"));
  }
  // Closes the database while its temporary folder still exists.
  db->reset();
}

}  // namespace
}  // namespace qiro::comfyui
