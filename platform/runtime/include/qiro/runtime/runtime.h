#pragma once
// The process's async runtime: a pool of worker threads that run spawned
// coroutine tasks, a separate pool for blocking and CPU-heavy work, timers
// and channels, and block_on, which drives one task on the calling thread.

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qiro/runtime/worker_pool.h"

namespace qiro::runtime {

// A coroutine task; it starts when it is awaited, spawned or blocked on.
template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

// A multi-producer, multi-consumer channel safe to use from any thread.
// Senders and receivers wait when it is full or empty. `close` ends both and
// drops values still buffered: a sender that must be read to the end sends an
// end marker instead.
template <class T>
using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

struct RuntimeOptions {
  // Threads that run spawned tasks.
  std::size_t worker_threads = 16;
  // Threads for blocking work; 0 means one per hardware thread (at least 2).
  std::size_t blocking_threads = 0;
};

// Owns the worker and blocking pools. Thread-safe: tasks can be spawned from
// any thread. Destroying the runtime stops both pools and joins their threads;
// tasks that have not finished are dropped.
class Runtime {
 public:
  // Starts the threads. Fails with a readable text when a thread cannot be
  // started.
  static std::expected<std::unique_ptr<Runtime>, std::string> create(RuntimeOptions options = {});

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor of the worker pool.
  Executor executor() { return Executor(workers_.get_executor()); }
  // The executor of the blocking pool.
  Executor blocking_executor() { return blocking_.get_executor(); }

  std::size_t worker_threads() const { return worker_count_; }
  std::size_t blocking_threads() const { return blocking_count_; }

  // Runs `task` on the worker pool; nobody waits for it. An exception that
  // escapes the task is reported on standard error and otherwise dropped.
  void spawn(Task<void> task);

  // Drives `task` on the calling thread until it completes and returns its
  // value; an exception thrown by the task is rethrown here. The task runs on
  // an executor of its own bound to this thread, so it may await anything,
  // including work on the pools.
  template <class T>
  T block_on(Task<T> task);

  // Runs `fn` on the blocking pool and resumes the awaiting task on its own
  // executor with the result.
  template <class F>
  Task<std::invoke_result_t<F>> spawn_blocking(F fn);

  // Stops both pools and joins their threads. Idempotent.
  void shutdown();

 private:
  Runtime(std::size_t workers, std::size_t blocking);

  std::size_t worker_count_;
  std::size_t blocking_count_;
  WorkerPool workers_;
  boost::asio::thread_pool blocking_;
  bool stopped_ = false;
};

// Waits `duration` on the awaiting task's executor.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

// Waits for ever without using the processor; completes only when the
// executor is stopped (then by an exception that ends the task).
Task<void> pending_forever();

template <class T>
T Runtime::block_on(Task<T> task) {
  boost::asio::io_context context(1);
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr error, auto... result) {
    failure = error;
    if constexpr (std::is_void_v<T>) {
      value.emplace(true);
    } else if (!error) {
      value.emplace(std::move(result)...);
    }
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

template <class F>
Task<std::invoke_result_t<F>> Runtime::spawn_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  auto runner = [fn = std::move(fn)]() mutable -> Task<R> {
    if constexpr (std::is_void_v<R>) {
      fn();
      co_return;
    } else {
      co_return fn();
    }
  };
  co_return co_await boost::asio::co_spawn(blocking_.get_executor(), std::move(runner),
                                           boost::asio::use_awaitable);
}

}  // namespace qiro::runtime
