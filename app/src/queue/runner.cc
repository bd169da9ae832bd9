/*
 * Takes queued renders from the queue database one after another and runs each through the router
 * until a stop is requested. The loop coroutine runs on a strand and hands database and file work
 * to the blocking pool. It first settles what an earlier process left half done, then alternates a
 * pause with a cycle that lists the queue, picks a render, marks it, runs it and stores the
 * outcome. Each status change re-checks the record inside its update, because the user may edit
 * the queue meanwhile. The stop flag is shared with the running job, so one request ends both the
 * pause and the render.
 */
#include "queue/runner.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <filesystem>

#include "generation/generate.h"
#include "lib/console.h"
#include "lib/debug_format.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/render_run/render_status.h"
#include "queue/listings.h"
#include "qiro/os/debug_text.h"

namespace qiro::app {

using core::RenderModelV3;
using core::RenderStatus;
using core::UpdateOutcome;

namespace {

// Left by a program that ended during the render.
bool is_interrupted(const RenderModelV3& r) {
  return core::has_status(r, RenderStatus::kRendering) || core::has_status(r, RenderStatus::kLoading);
}

// A cancelled render's output file holds the image the run had reached.
// Its embedded record says so (status CANCELED and the step reached), so
// that the gallery and a later load tell it from a finished render. A file
// without a record (or none at all) is left as it is.
void mark_cancelled_output(const RenderModelV3& r) {
  if (!r.filename) return;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*r.filename, ec)) return;
  auto embedded = files::read_render_metadata(*r.filename);
  if (!embedded || !*embedded) return;
  // The copy starts from the file's own record, not the queue's, so everything but the status and
  // step stays as it was embedded.
  RenderModelV3 marked = **embedded;
  core::set_status(marked, RenderStatus::kCanceled);
  if (r.step) marked.step = r.step;
  if (auto written = files::embed_render_metadata(*r.filename, marked); !written) {
    say_error("The cancelled render's file " + *r.filename + " could not be marked: " + written.error().message);
  }
}

}  // namespace

// Gives an interrupted render one more try and returns how many records changed; without a queue
// table that is 0.
std::expected<size_t, std::string> recover_interrupted_renders(vask::Database& queue_db) {
  auto stuck = core::queue_table_select(
      queue_db, [](const RenderModelV3& r) { return is_interrupted(r); });
  if (!stuck) return std::unexpected(stuck.error().message);
  if (!*stuck) return size_t{0};
  size_t changed = 0;
  for (const auto& r : **stuck) {
    if (!r.id) continue;
    auto update = core::queue_table_update_if(queue_db, *r.id, [](RenderModelV3& x) {
      // The listing is only a snapshot, so the condition is tested again on the record as it now
      // stands.
      if (!is_interrupted(x)) return false;
      // The note is the memory of the first interruption. A record found RENDERING without it goes
      // back to QUEUED with it; found RENDERING again with it at the next start, it becomes ERROR.
      // A render that brings the process down is therefore not retried forever.
      if (x.notes == kInterruptedNote) {
        core::set_status(x, RenderStatus::kError);
        x.notes = std::string(kInterruptedTwiceNote);
        x.finished = now_utc();
      } else {
        core::set_status(x, RenderStatus::kQueued);
        x.notes = std::string(kInterruptedNote);
        x.started.reset();
      }
      return true;
    });
    if (!update) return std::unexpected(update.error().message);
    if (update->outcome == UpdateOutcome::kStored) ++changed;
  }
  return changed;
}

// `timer_` is built from `strand_`, so the class must declare `strand_` first.
QueueRunner::QueueRunner(runtime::Runtime& rt, std::shared_ptr<vask::Database> queue_db,
                         std::shared_ptr<vask::Database> system_db, std::shared_ptr<GenerationRouter> router,
                         RunnerOptions options)
    : runtime_(&rt),
      queue_db_(std::move(queue_db)),
      system_db_(std::move(system_db)),
      router_(std::move(router)),
      options_(options),
      strand_(boost::asio::make_strand(rt.executor())),
      timer_(strand_) {}

// The runner must already be owned by a shared_ptr. `self` is a coroutine parameter and so lives
// in the coroutine's frame, which keeps the runner alive until the loop ends.
void QueueRunner::start() {
  boost::asio::co_spawn(
      strand_, [](std::shared_ptr<QueueRunner> self) -> runtime::Task<void> { co_await self->loop(); }(shared_from_this()),
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          say_error(std::string("The queue runner ended: ") + x.what());
        } catch (...) {
          say_error("The queue runner ended");
        }
      });
}

void QueueRunner::request_stop() {
  // The flag is set before the timer is cancelled, so a wait woken by the cancellation finds it
  // set and returns false.
  stop_->request();
  // The timer belongs to the strand: it is cancelled there.
  boost::asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

// Polls every 20 ms and does not itself ask for a stop: call `request_stop` first.
runtime::Task<bool> QueueRunner::wait_stopped(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!stopped_.load() && std::chrono::steady_clock::now() < end) {
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
  }
  co_return stopped_.load();
}

runtime::Task<bool> QueueRunner::wait(std::chrono::milliseconds d) {
  if (stop_->requested()) co_return false;
  timer_.expires_after(d);
  // With as_tuple a cancelled timer comes back as an error code instead of an exception; the flag
  // alone decides the result.
  co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !stop_->requested();
}

runtime::Task<void> QueueRunner::loop() {
  auto recover_job = [db = queue_db_] { return recover_interrupted_renders(*db); };
  auto recovering = runtime_->spawn_blocking(std::move(recover_job));
  auto recovered = co_await std::move(recovering);
  if (!recovered) say_error("Could not check the queue for interrupted renders: " + recovered.error());
  std::chrono::milliseconds extra{0};
  // The pause is the tick plus what the last cycle asked for: nothing extra after a render,
  // `options_.idle` when nothing was queued.
  while (co_await wait(options_.tick + extra)) {
    extra = co_await cycle();
  }
  // Set after the last cycle has stored its outcome, so whoever sees it knows the loop starts no
  // more work.
  stopped_.store(true);
}

runtime::Task<std::chrono::milliseconds> QueueRunner::cycle() {
  auto list_job = [db = queue_db_] { return list_runnable_renders(*db); };
  auto listing_task = runtime_->spawn_blocking(std::move(list_job));
  auto listing = co_await std::move(listing_task);
  if (!listing) {
    say_error("The queue could not be read: " + listing.error().message);
    co_return std::chrono::milliseconds(0);
  }
  if (!*listing) co_return options_.no_table;
  const RenderModelV3* next = nullptr;
  bool idless = false;
  for (const auto& r : **listing) {
    // The listing also holds unsettled records that are not queued, such as RENDERING ones. It is
    // sorted by creation time, so the first match is the oldest.
    if (!core::has_status(r, RenderStatus::kQueued)) continue;
    if (!r.id || r.id->empty()) {
      idless = true;
      continue;
    }
    next = &r;
    break;
  }
  // A queued record without an id cannot be marked or finished: it is
  // skipped, and said once.
  if (idless && !reported_idless_) say("* Skipping a queued render without an id");
  // Remembers only the last cycle: seen, seen, not seen, seen prints the message in the first and
  // fourth.
  reported_idless_ = idless;
  if (!next) co_return options_.idle;
  co_await render(*next);
  co_return std::chrono::milliseconds(0);
}

runtime::Task<void> QueueRunner::render(RenderModelV3 candidate) {
  const std::string id = *candidate.id;
  say("* Set to render: Some(" + os::debug_quoted(id) + ")");
  // Marked in one transaction, and only while it is still queued: the
  // user may have paused, cancelled or deleted it since the listing.
  auto mark_job = [db = queue_db_, id] {
    return core::queue_table_update_if(*db, id, [](RenderModelV3& r) {
      if (!core::has_status(r, RenderStatus::kQueued)) return false;
      core::set_status(r, RenderStatus::kRendering);
      r.started = now_utc();
      return true;
    });
  };
  auto marking = runtime_->spawn_blocking(std::move(mark_job));
  auto marked = co_await std::move(marking);
  if (!marked) {
    say_error("The render could not be started: " + marked.error().message);
    co_return;
  }
  if (marked->outcome != UpdateOutcome::kStored) co_return;

  // The job gets the record as the marking stored it, not the listed candidate, so edits made in
  // between count.
  GenerationJob job{.render = marked->record,
                    .queue_render_id = id,
                    .system_db = system_db_,
                    .queue_db = queue_db_,
                    .stop = stop_};
  auto generation = router_->run_generation(std::move(job));
  auto outcome = co_await std::move(generation);
  // A render that succeeds despite a stop request is not interrupted and is stored as FINISHED.
  const bool interrupted = !outcome && stop_->requested();
  if (outcome) {
    say("render is ok");
  } else {
    say("in Queue bounced from generate call error on res should be a file Render Error: " + outcome.error());
  }

  auto finish_job = [db = queue_db_, id, outcome, interrupted] {
    return core::queue_table_update_if(*db, id, [&](RenderModelV3& r) {
      // A note saying the render was queued again is stale once it has run
      // to an end. Left behind, the interruption note would also make a
      // later interruption of the same record look like its second one.
      if (!interrupted && (r.notes == kInterruptedNote || r.notes == kStoppedNote)) r.notes.reset();
      // Tested first, so a cancellation made during the render outlasts any outcome, even success;
      // only the end time is added.
      if (core::is_cancel(r)) {
        r.finished = now_utc();
      } else if (interrupted) {
        core::set_status(r, RenderStatus::kQueued);
        // This replaces an interruption note, so an orderly stop does not count towards the two
        // interruptions that end in ERROR.
        r.notes = std::string(kStoppedNote);
        r.started.reset();
      } else if (!outcome) {
        core::set_status(r, RenderStatus::kError);
        r.notes = outcome.error();
        r.finished = now_utc();
      } else {
        core::set_status(r, RenderStatus::kFinished);
        r.finished = now_utc();
      }
      return true;
    });
  };
  auto finishing = runtime_->spawn_blocking(std::move(finish_job));
  auto finished = co_await std::move(finishing);
  if (!finished) {
    say_error("The outcome of render " + id + " could not be stored: " + finished.error().message);
  } else if (finished->outcome == UpdateOutcome::kMissing) {
    say("* Render " + id + " was deleted while it rendered; it is not stored again");
  } else if (core::is_cancel(finished->record)) {
    // Decided on the record just stored, so a cancellation that arrived at any time before that
    // update still marks the file.
    auto marking_file = runtime_->spawn_blocking([record = finished->record] { mark_cancelled_output(record); });
    co_await std::move(marking_file);
  }
}

}  // namespace qiro::app
