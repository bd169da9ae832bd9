// The router and the queue runner in one process with the stand-in back
// end: outcomes, cancellation, pauses, deletion, stopping and the busy
// status.
#include <thread>

#include <gtest/gtest.h>

#include "command_support.h"
#include "generation/generate.h"
#include "generation/router.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/render_run/render_run.h"
#include "qiro/core/settings.h"
#include "qiro/core/stored.h"
#include "queue/runner.h"
#include "runner_host.h"
#include "standin_backend.h"
#include "qiro/image/codec.h"

namespace qiro::app {
namespace {

using namespace std::chrono_literals;
using core::RenderModelV3;
using testing::CommandHost;

// The prefix has to match whole and in the same case. "DIFFUSER" lacks the final S of "DIFFUSERS"
// and "flux" is in lower case, so both fall through to Stable Diffusion. "SD35_LARGE" matches on
// "SD3", while "SDXL" does not. A missing pipeline and an empty one take the same default.
TEST(Router, ChoosesTheBackEndByPrefix) {
  using O = std::optional<std::string>;
  struct Case {
    O pipeline;
    Backend backend;
  } cases[] = {
      {O("DIFFUSERS"), Backend::kDiffusers},     {O("DIFFUSERS_WAN"), Backend::kDiffusers},
      {O("DIFFUSER"), Backend::kStableDiffusion}, {O("COMFYUI_FLUX"), Backend::kComfyUi},
      {O("COMFY"), Backend::kStableDiffusion},    {O("Z-IMAGE_TURBO"), Backend::kZImage},
      {O("SD3"), Backend::kSd3},                  {O("SD35_LARGE"), Backend::kSd3},
      {O("FLUX_DEV_Q"), Backend::kFlux},          {O("flux"), Backend::kStableDiffusion},
      {O("SDXL"), Backend::kStableDiffusion},     {std::nullopt, Backend::kStableDiffusion},
      {O(""), Backend::kStableDiffusion},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_backend(c.pipeline), c.backend) << c.pipeline.value_or("(none)");
}

// A host with a router (stand-in registered) and a fast runner.
class RunnerTest : public ::testing::Test, protected testing::RunnerHost {
 protected:
  // The router comes before the runner, because make_runner() hands the runner its own copy of the
  // router_ pointer. The runner is left unstarted, so that a test can queue and edit records
  // before the first tick.
  void SetUp() override {
    make_router();
    testing::register_standin(*router_);
    // A back end this host lacks: its renders end as errors.
    router_->set_backend(Backend::kFlux, nullptr);
    make_runner();
  }
  // Tests that stop the runner themselves also come through here, so a second stop request on a
  // stopped runner must do no harm.
  void TearDown() override { stop_runner(); }

  // A failed read is recorded as a test failure and gives a default record, so callers compare
  // fields without checking first. The error text is streamed only when the expectation fails,
  // which is why r.error() may stand there for a record that was found.
  RenderModelV3 get(const std::string& id) {
    auto r = core::queue_table_get(host_.queue_db(), id);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : RenderModelV3{};
  }
  // Asks the system database anew at each call, so two calls in one test can differ while a render
  // runs.
  std::string status() { return core::settings_get(host_.system_db())->status; }
};

// Three records should run and two should be passed over. The runner takes them in the order they
// were queued, so waiting for the third means that the first two have ended as well.
TEST_F(RunnerTest, RendersQueuedRecordsToTheirOutcome) {
  const std::string ok = queue(R"("pos":"a fox","steps":4)");
  const std::string bad = queue(R"("pos":"please fail","steps":4)");
  const std::string flux = queue(R"("pos":"x","pipeline":"FLUX_DEV")");
  const std::string paused = queue(R"("pos":"x")");
  const std::string draft = queue(R"("pos":"x")");
  // Records come out of queue() as QUEUED, so both changes must be stored before start(), or the
  // runner could take them first.
  ASSERT_TRUE(core::queue_table_update(host_.queue_db(), paused, [](RenderModelV3& r) { r.status = "PAUSED"; }));
  ASSERT_TRUE(core::queue_table_update(host_.queue_db(), draft, [](RenderModelV3& r) { r.status = "DRAFT"; }));
  runner_->start();
  // Waits on the finish time and not on a status, since this render ends as ERROR.
  ASSERT_TRUE(wait_for(flux, [](auto& r) { return r.finished.has_value(); }));

  auto r = get(ok);
  EXPECT_EQ(r.status, "FINISHED");
  EXPECT_EQ(r.step, 4u);
  ASSERT_TRUE(r.started && r.finished);
  // Equal times are allowed, as a short render can start and end within one unit of the stored
  // clock.
  EXPECT_LE(*r.started, *r.finished);
  EXPECT_TRUE(std::filesystem::exists(*r.filename));

  r = get(bad);
  EXPECT_EQ(r.status, "ERROR");
  EXPECT_EQ(r.notes, "stand-in failure at step 1");
  EXPECT_TRUE(r.started && r.finished);

  r = get(flux);
  EXPECT_EQ(r.status, "ERROR");
  // This is how a null back end shows itself: the record ends with a readable note, and the runner
  // goes on.
  EXPECT_EQ(r.notes, "The Flux back end is not available in this build");

  // Ten ticks of 20 ms, or four idle waits of 50 ms, give the runner ample chance to take the two
  // records it should leave alone.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(get(paused).status, "PAUSED");
  EXPECT_EQ(get(paused).started, std::nullopt);
  EXPECT_EQ(get(draft).status, "DRAFT");
  EXPECT_EQ(status(), "READY");
}

TEST_F(RunnerTest, AQueuedRecordWithoutAnIdDoesNotBlockTheQueue) {
  // Stored under a key by some older writer, without an id of its own,
  // and created before everything else.
  RenderModelV3 idless;
  idless.status = "QUEUED";
  idless.created = json::DateTime{.seconds = 1};
  {
    // Written straight into the table, since a record queued through `generate` would get an id.
    // The inner block ends the table handle before the commit.
    auto tx = host_.queue_db().begin_write();
    ASSERT_TRUE(tx.has_value());
    {
      auto table = (*tx)->open_table(
          {"queue", vask::key_string(), vask::value_user_defined("Bincode<qiro_core::entities::queue::RenderModelV3>")});
      ASSERT_TRUE(table.has_value());
      ASSERT_TRUE(table->insert(vask::as_bytes("0"), core::render_record_to_bytes(idless)).has_value());
    }
    ASSERT_TRUE((*tx)->commit().has_value());
  }
  const std::string id = queue(R"("pos":"after it")");
  runner_->start();
  ASSERT_TRUE(wait_for(id, [](auto& r) { return r.status == "FINISHED"; }));
  auto stored = core::queue_table_get(host_.queue_db(), "0");
  ASSERT_TRUE(stored.has_value());
  // The record is passed over as it stands, neither run nor marked as an error.
  EXPECT_EQ(stored->status, "QUEUED");
}

// Covers two ways for the queue to change under a running render. Both renders have 200 slow
// steps, so that the change arrives in the middle of the run.
TEST_F(RunnerTest, CancelIsKeptAndDeletedRecordsStayDeleted) {
  const std::string cancelled = queue(R"("pos":"slow","steps":200,"seed":10)");
  const std::string deleted = queue(R"("pos":"slow","steps":200,"seed":10)");
  runner_->start();
  ASSERT_TRUE(wait_for(cancelled, [](auto& r) { return r.step.value_or(0) >= 2; }));
  EXPECT_EQ(status(), "RENDERING");
  // The whole record is sent back with only its status changed, as update_render takes a record
  // and not a single field.
  auto rec = get(cancelled);
  rec.status = "CANCEL";
  ASSERT_TRUE(host_.call("update_render", R"({"render":)" + core::render_model_v3_to_json(rec) + "}").ok);
  ASSERT_TRUE(wait_for(cancelled, [](auto& r) { return r.finished.has_value(); }));
  EXPECT_EQ(get(cancelled).status, "CANCEL");

  ASSERT_TRUE(wait_for(deleted, [](auto& r) { return r.step.value_or(0) >= 2; }));
  ASSERT_EQ(host_.call("delete_render", R"({"id":")" + deleted + "\"}").json, "null");
  // Leaves time for the render to notice and for its last writes to happen. A step or an outcome
  // stored by id after the deletion would bring the record back.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(core::queue_table_get(host_.queue_db(), deleted).has_value());
  EXPECT_EQ(status(), "READY");
}

// As a native pipeline does: steps until the end or a cancel, then the
// image reached, with the run's record embedded (status RENDERING).
BackendResult partial_image_render(const GenerationJob& job) {
  core::RenderRun run({.queue_db = job.queue_db, .queue_render_id = job.queue_render_id});
  const uint64_t steps = job.render.steps.value_or(3);
  for (uint64_t step = 1; step <= steps; ++step) {
    // Makes 400 steps last at least four seconds, long enough to cancel, while 3 steps are over
    // almost at once.
    std::this_thread::sleep_for(10ms);
    auto verdict = run.step(step);
    if (!verdict) return std::unexpected(verdict.error().message);
    // Leaves the loop and not the function, so that a cancelled run still writes its image below.
    if (*verdict == core::StepVerdict::kCancelled) break;
  }
  // 2 x 2 pixels of 3 channels need exactly 12 bytes.
  image::Image img{.width = 2, .height = 2, .channels = 3, .pixels = std::vector<uint8_t>(12, 90)};
  if (auto written = image::write_png_file(*job.render.filename, img); !written) return std::unexpected(written.error());
  RenderModelV3 embedded = job.render;
  embedded.status = "RENDERING";
  embedded.id.reset();
  files::write_render_metadata(*job.render.filename, embedded);
  // A cancelled run also returns success, so the outcome has to be settled by the caller from the
  // stored record.
  return {};
}

// The image a cancelled render leaves says in its record that it was
// cancelled, and at which step; a finished one keeps its record, and a
// cancel before any image leaves no file behind.
TEST_F(RunnerTest, ACancelledRendersImageSaysItWasCancelled) {
  router_->set_backend(Backend::kFlux, partial_image_render);
  const std::string cancelled = queue(R"("pos":"cut short","steps":400,"pipeline":"FLUX_DEV")");
  const std::string finished = queue(R"("pos":"whole","steps":3,"pipeline":"FLUX_DEV")");
  const std::string early = queue(R"("pos":"slow","steps":200,"seed":10)");
  runner_->start();
  // Waits for step 2 so that the cancel lands in mid-run, then for the finish time, after which
  // the record and the file can be compared.
  auto cancel = [&](const std::string& id) {
    ASSERT_TRUE(wait_for(id, [](auto& r) { return r.step.value_or(0) >= 2; }));
    auto rec = get(id);
    rec.status = "CANCEL";
    ASSERT_TRUE(host_.call("update_render", R"({"render":)" + core::render_model_v3_to_json(rec) + "}").ok);
    ASSERT_TRUE(wait_for(id, [](auto& r) { return r.finished.has_value(); }));
  };
  cancel(cancelled);
  ASSERT_TRUE(wait_for(finished, [](auto& r) { return r.finished.has_value(); }));
  ASSERT_TRUE(wait_for(early, [](auto& r) { return r.step.value_or(0) >= 1; }));
  // Taken while the render runs, so that the last check has the path whatever the cancel does to
  // the record.
  const std::string early_file = *get(early).filename;
  cancel(early);

  const RenderModelV3 stopped = get(cancelled);
  EXPECT_EQ(stopped.status, "CANCELED");
  auto in_file = files::read_render_metadata(*stopped.filename);
  ASSERT_TRUE(in_file && *in_file) << *stopped.filename;
  EXPECT_EQ((*in_file)->status, "CANCELED");
  // The back end embedded the record it was given before its first step, so the step reached can
  // only have been put into the file after it returned.
  EXPECT_EQ((*in_file)->step, stopped.step);
  EXPECT_EQ((*in_file)->pos, "cut short");

  auto whole = files::read_render_metadata(*get(finished).filename);
  ASSERT_TRUE(whole && *whole);
  // The file of a finished render keeps the status its back end embedded, even though the queue
  // record says FINISHED.
  EXPECT_EQ((*whole)->status, "RENDERING");
  EXPECT_EQ(get(finished).status, "FINISHED");

  EXPECT_FALSE(std::filesystem::exists(early_file));
}

TEST_F(RunnerTest, StoppingQueuesTheRenderAgainAndRecoveryFinishesIt) {
  const std::string id = queue(R"("pos":"slow","steps":200,"seed":10)");
  runner_->start();
  ASSERT_TRUE(wait_for(id, [](auto& r) { return r.step.value_or(0) >= 1; }));
  runner_->request_stop();
  EXPECT_TRUE(host_.runtime().block_on(runner_->wait_stopped(10s)));
  auto r = get(id);
  // A requested stop is no failure: the interrupted render goes back to the queue to be run again.
  EXPECT_EQ(r.status, "QUEUED");
  EXPECT_EQ(r.notes, std::string(kStoppedNote));

  // A process killed during a render leaves RENDERING behind: the next
  // start queues it again, and a second such stop ends it as ERROR.
  ASSERT_TRUE(core::queue_table_update(host_.queue_db(), id, [](RenderModelV3& x) { x.status = "RENDERING"; }));
  // Recovery tells a first interruption from a second by the note on the record. The note left by
  // the ordinary stop above does not count, so this one queues the render again. The result is the
  // number of records it dealt with.
  EXPECT_EQ(recover_interrupted_renders(host_.queue_db()), 1u);
  EXPECT_EQ(get(id).status, "QUEUED");
  EXPECT_EQ(get(id).notes, std::string(kInterruptedNote));
  ASSERT_TRUE(core::queue_table_update(host_.queue_db(), id, [](RenderModelV3& x) { x.status = "RENDERING"; }));
  EXPECT_EQ(recover_interrupted_renders(host_.queue_db()), 1u);
  EXPECT_EQ(get(id).status, "ERROR");
  EXPECT_EQ(get(id).notes, std::string(kInterruptedTwiceNote));
}

// A render queued again after an interruption or a stop carries a note
// saying so until it has run to an end, however it ends; any other note
// stays. A later kill of the same record is then its first again.
TEST_F(RunnerTest, ARenderQueuedAgainLosesThatNoteWhenItEnds) {
  // `note` is what the record carries before it runs, and `notes_after` what must be left once it
  // ends with `status`.
  struct Case {
    std::string fields;
    std::optional<std::string> note;
    std::string status;
    std::optional<std::string> notes_after;
  };
  const std::vector<Case> cases = {
      {R"("pos":"a fox","steps":3)", std::string(kInterruptedNote), "FINISHED", std::nullopt},
      {R"("pos":"a fox","steps":3)", std::string(kStoppedNote), "FINISHED", std::nullopt},
      {R"("pos":"please fail","steps":3)", std::string(kInterruptedNote), "ERROR", "stand-in failure at step 1"},
      {R"("pos":"a fox","steps":3)", "kept by the user", "FINISHED", "kept by the user"},
      {R"("pos":"slow","steps":200,"seed":10)", std::string(kInterruptedNote), "CANCEL", std::nullopt},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    ids.push_back(queue(c.fields));
    ASSERT_TRUE(core::queue_table_update(host_.queue_db(), ids.back(), [&](RenderModelV3& r) { r.notes = c.note; }));
  }
  runner_->start();
  // The loop that checks the outcomes relies on the slow case being the last in the table: once it
  // has ended, so have the ones queued before it.
  const std::string& cancelled = ids.back();
  ASSERT_TRUE(wait_for(cancelled, [](auto& r) { return r.step.value_or(0) >= 2; }));
  EXPECT_EQ(get(cancelled).notes, std::string(kInterruptedNote));  // kept while it runs
  auto rec = get(cancelled);
  rec.status = "CANCEL";
  ASSERT_TRUE(host_.call("update_render", R"({"render":)" + core::render_model_v3_to_json(rec) + "}").ok);
  ASSERT_TRUE(wait_for(cancelled, [](auto& r) { return r.finished.has_value(); }));
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = get(ids[i]);
    EXPECT_EQ(r.status, cases[i].status) << cases[i].fields;
    EXPECT_EQ(r.notes, cases[i].notes_after) << cases[i].fields << " " << cases[i].note.value_or("");
  }

  // With the runner stopped, nothing can take the record between the recovery and the checks. This
  // record carried the interruption note before its run. Had the note survived, the recovery would
  // end it as ERROR.
  runner_->request_stop();
  ASSERT_TRUE(host_.runtime().block_on(runner_->wait_stopped(10s)));
  ASSERT_TRUE(core::queue_table_update(host_.queue_db(), ids[0], [](RenderModelV3& x) { x.status = "RENDERING"; }));
  EXPECT_EQ(recover_interrupted_renders(host_.queue_db()), 1u);
  EXPECT_EQ(get(ids[0]).status, "QUEUED");
  EXPECT_EQ(get(ids[0]).notes, std::string(kInterruptedNote));
}

// The runner is never started, so the two records are left for the threads here to drive through
// the router.
TEST_F(RunnerTest, StatusStaysBusyWhileAnyRenderRuns) {
  // Two callers at once, as the runner and the network worker would be.
  auto make_job = [&](const std::string& id) {
    return GenerationJob{.render = get(id), .queue_render_id = id, .system_db = host_.system_handle(),
                         .queue_db = host_.queue_handle()};
  };
  // At equal speed, 5 steps end well before 30, which gives the stretch where one render has
  // finished and the other still runs.
  const std::string a = queue(R"("pos":"a","steps":5,"seed":20)");
  const std::string b = queue(R"("pos":"b","steps":30,"seed":20)");
  std::atomic<int> done{0};
  auto drive = [&](GenerationJob job) {
    // The threads are detached and hold references to locals and to the fixture. The loop below
    // waits until both have counted themselves in `done`, so those references outlive their use.
    // `mutable` lets the job be moved out of the closure.
    std::thread([&, job = std::move(job)]() mutable {
      auto r = host_.runtime().block_on(router_->run_generation(std::move(job)));
      EXPECT_TRUE(r.has_value()) << r.error();
      ++done;
    }).detach();
  };
  drive(make_job(a));
  drive(make_job(b));
  std::vector<std::string> seen;
  while (done.load() < 2) {
    // busy() and status() are two separate reads, so a render may begin or end between them.
    if (router_->busy() > 0) seen.push_back(status());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(status(), "READY");
  // Between the first finish and the second, the status never went READY.
  int ready_while_busy = 0;
  // Leaves out the first and the last sample, which may fall on the edge of the busy time. Of 12
  // samples it checks indices 1 to 10. Written as i + 1 < size(), the test also holds for an empty
  // list, where size() - 1 would wrap around.
  for (size_t i = 1; i + 1 < seen.size(); ++i) ready_while_busy += seen[i] == "READY";
  EXPECT_EQ(ready_while_busy, 0);
  // Without enough samples the check above would pass having looked at nothing.
  EXPECT_GT(seen.size(), 10u);
}

}  // namespace
}  // namespace qiro::app
