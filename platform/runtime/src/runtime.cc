/*
 * Starts and stops the two pools behind Runtime and launches detached tasks on the workers. The
 * waits use a timer on the awaiting task's own executor, so a waiting task holds no thread.
 */
#include "qiro/runtime/runtime.h"

#include <cstdio>
#include <exception>
#include <limits>

namespace qiro::runtime {

namespace {
// hardware_concurrency may return 0 when the count is unknown; 0 and 1 both give 2, while 8 stays
// 8.
std::size_t default_blocking_threads() {
  std::size_t n = std::thread::hardware_concurrency();
  return n < 2 ? 2 : n;
}
}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : worker_count_(workers), blocking_count_(blocking), workers_(workers), blocking_(blocking) {}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(RuntimeOptions options) {
  if (options.worker_threads == 0) return std::unexpected("worker_threads must be at least 1");
  std::size_t blocking = options.blocking_threads ? options.blocking_threads : default_blocking_threads();
  try {
    // The constructor is private, so make_unique could not call it.
    return std::unique_ptr<Runtime>(new Runtime(options.worker_threads, blocking));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Task<void> task) {
  boost::asio::co_spawn(workers_.get_executor(), std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "background task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "background task failed\n");
    }
  });
}

// The flag is not synchronized, so calls must not overlap. Both pools are told to stop before
// blocking_ is joined, and that join still waits for a blocking function already running.
void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  blocking_.stop();
  workers_.stop();
  blocking_.join();
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<void> pending_forever() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  // Waits again should the timer ever complete; a cancelled wait throws and leaves the loop.
  for (;;) co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace qiro::runtime
