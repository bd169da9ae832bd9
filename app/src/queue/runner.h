#pragma once
// The queue runner: the background task that renders the local queue, one
// record at a time, oldest first.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "generation/router.h"
#include "qiro/runtime/runtime.h"
#include "vask/database.h"

namespace qiro::app {

struct RunnerOptions {
  // Wait before each look at the queue, and the extra waits while table
  // `queue` does not exist and while nothing is runnable.
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds no_table{1000};
  std::chrono::milliseconds idle{5000};
};

// The note of a render queued again because the program was asked to stop
// during it.
inline constexpr std::string_view kStoppedNote =
    "The program was stopped during this render; it is queued to render again.";
// The notes of a render found unfinished at start-up (the program ended
// without stopping it), and of one found so twice in a row: it may be what
// ends the program, so it is not started a third time.
inline constexpr std::string_view kInterruptedNote =
    "The program ended while this render ran; it is queued to render again.";
inline constexpr std::string_view kInterruptedTwiceNote =
    "The program ended twice while this render ran; it is not started again.";

// Records left "RENDERING" or "LOADING" by a program that ended during a
// render: queued again with a note, or ERROR when the note shows it already
// happened once. Returns how many were changed, or the failure's text.
std::expected<size_t, std::string> recover_interrupted_renders(vask::Database& queue_db);

// Renders records whose status is exactly "QUEUED" (PAUSED, DRAFT and the
// other statuses stay), earliest created first, skipping records without an
// id. Marks each RENDERING with its start time, hands it to the router and
// stores the outcome: FINISHED, or ERROR with the error text in `notes`; a
// stored CANCEL or CANCELED is kept, and a record deleted meanwhile is not
// stored again. A render that ends drops a note saying it was queued again
// (kStoppedNote, kInterruptedNote). Every change of a record is one read-change-write
// transaction. Thread-safe.
class QueueRunner : public std::enable_shared_from_this<QueueRunner> {
 public:
  QueueRunner(runtime::Runtime& rt, std::shared_ptr<vask::Database> queue_db, std::shared_ptr<vask::Database> system_db,
              std::shared_ptr<GenerationRouter> router, RunnerOptions options = {});

  // Starts the loop as a task of its own; call once.
  void start();
  // Asks the loop to end: waits end at once, and a render in progress is
  // told to stop between its steps and is queued again. Returns at once.
  void request_stop();
  // Whether the loop has ended (after `request_stop`).
  bool stopped() const { return stopped_.load(); }
  // Waits until the loop has ended or `limit` has passed; true when ended.
  runtime::Task<bool> wait_stopped(std::chrono::milliseconds limit);

 private:
  runtime::Task<void> loop();
  // One look at the queue and at most one render; the wait before the next.
  runtime::Task<std::chrono::milliseconds> cycle();
  runtime::Task<void> render(core::RenderModelV3 candidate);
  // Waits `d` unless a stop is asked for; false when stopping.
  runtime::Task<bool> wait(std::chrono::milliseconds d);

  runtime::Runtime* runtime_;
  std::shared_ptr<vask::Database> queue_db_, system_db_;
  std::shared_ptr<GenerationRouter> router_;
  RunnerOptions options_;
  boost::asio::strand<runtime::Executor> strand_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<StopFlag> stop_ = std::make_shared<StopFlag>();
  std::atomic<bool> stopped_{false};
  bool reported_idless_ = false;
};

}  // namespace qiro::app
