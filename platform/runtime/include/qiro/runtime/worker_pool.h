#pragma once
// The worker pool under Runtime: threads that run posted work and share one
// reactor (an io_context that owns the sockets and timers of every task).
//
// One worker at a time waits in the reactor. When it wakes for a ready socket
// or timer it runs the completion itself, on the spot, unless the completion
// was posted: an answer read on a socket resumes its task on the thread that
// saw it arrive, with no hand-off to another worker and no wake-up. Work that
// is posted goes to the pool's queue and wakes an idle worker.
//
// While that worker runs a completion nobody waits in the reactor. A
// completion that runs long (more than a few milliseconds) has an idle worker
// take the reactor over, so that other sockets are still served.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qiro::runtime {

class WorkerPool {
 public:
  class executor_type;

  // Starts `threads` workers (at least 1). Throws std::system_error when a
  // thread cannot be started.
  explicit WorkerPool(std::size_t threads);
  // Stops and joins the workers, then drops the work still queued.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  executor_type get_executor() noexcept;

  // Stops the workers (a reactor wait is interrupted; running work ends
  // first) and joins them. Work queued or posted afterwards never runs; it is
  // destroyed with the pool. Idempotent; not from a worker.
  void stop();

  // Whether the calling thread is one of this pool's workers.
  bool running_in_this_thread() const noexcept;

  // Internal to the executor: one queued piece of work.
  struct Job {
    Job* next = nullptr;
    // Runs (`run`) or only destroys the work, and frees the job.
    void (*call)(Job*, bool run) = nullptr;
  };
  // Queues `job`; `continuation` work from a worker waits for that worker
  // rather than waking another.
  void enqueue(Job* job, bool continuation) noexcept;
  // Called before work runs inline on a worker.
  void note_inline() noexcept;

 private:
  void work();
  // The idle worker that watches the reactor; true when it should take the
  // reactor over from a completion that runs long.
  bool stand_by(std::unique_lock<std::mutex>& lock);
  // Wakes an idle worker (or the standby) that is not already woken; unlocks
  // when it does. False when there is none.
  bool wake_one(std::unique_lock<std::mutex>& lock);
  Job* pop() noexcept;
  void interrupt_reactor();
  void drop_queued() noexcept;

  std::optional<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable standby_wake_;
  Job* head_ = nullptr;  // under mutex_
  Job* tail_ = nullptr;  // under mutex_
  std::size_t idle_ = 0;  // under mutex_: workers waiting on wake_ (not the standby)
  std::size_t wakes_pending_ = 0;  // under mutex_: of those, woken and not yet running
  bool stopped_ = false;  // under mutex_
  // The idle worker that watches for a completion running long; while the
  // pool is quiet it waits without a time-out and `standby_asleep_` is set.
  bool standby_taken_ = false;  // under mutex_
  bool standby_woken_ = false;  // under mutex_: told of work, not yet back
  std::atomic<bool> standby_asleep_ = false;
  // Workers in io_.run_one(), and those of them running a completion there.
  std::atomic<int> in_reactor_ = 0;
  std::atomic<int> in_completion_ = 0;
  // Counts completions started in the reactor, so the standby can tell one
  // that runs long from a stream of short ones.
  std::atomic<std::uint64_t> completions_ = 0;
  std::vector<std::thread> threads_;
};

// The pool's executor: work dispatched from a worker runs at once, posted
// work is queued. Copies are cheap; the pool must outlive them.
class WorkerPool::executor_type {
 public:
  explicit executor_type(WorkerPool& pool) noexcept : pool_(&pool) {}

  executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return with(true, continuation_); }
  executor_type require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
    return with(false, continuation_);
  }
  executor_type require(boost::asio::execution::relationship_t::fork_t) const noexcept { return with(never_, false); }
  executor_type require(boost::asio::execution::relationship_t::continuation_t) const noexcept {
    return with(never_, true);
  }
  // The workers run until the pool stops, whatever work is outstanding.
  executor_type require(boost::asio::execution::outstanding_work_t::tracked_t) const noexcept { return *this; }
  executor_type require(boost::asio::execution::outstanding_work_t::untracked_t) const noexcept { return *this; }

  static constexpr boost::asio::execution::mapping_t::thread_t query(boost::asio::execution::mapping_t) noexcept {
    return boost::asio::execution::mapping.thread;
  }
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *pool_->io_; }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return never_ ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                  : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
  }
  boost::asio::execution::relationship_t query(boost::asio::execution::relationship_t) const noexcept {
    return continuation_ ? boost::asio::execution::relationship_t(boost::asio::execution::relationship.continuation)
                         : boost::asio::execution::relationship_t(boost::asio::execution::relationship.fork);
  }
  static constexpr boost::asio::execution::outstanding_work_t query(boost::asio::execution::outstanding_work_t) noexcept {
    return boost::asio::execution::outstanding_work.untracked;
  }

  bool running_in_this_thread() const noexcept { return pool_->running_in_this_thread(); }

  template <class F>
  void execute(F&& f) const {
    using Fn = std::decay_t<F>;
    if (!never_ && pool_->running_in_this_thread()) {
      Fn fn(std::forward<F>(f));
      pool_->note_inline();
      std::move(fn)();
      return;
    }
    pool_->enqueue(new JobOf<Fn>(std::forward<F>(f)), continuation_);
  }

  friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
    return a.pool_ == b.pool_ && a.never_ == b.never_ && a.continuation_ == b.continuation_;
  }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return !(a == b); }

 private:
  template <class Fn>
  struct JobOf final : Job {
    template <class F>
    explicit JobOf(F&& f) : fn(std::forward<F>(f)) {
      call = &JobOf::invoke;
    }
    static void invoke(Job* job, bool run) {
      auto* self = static_cast<JobOf*>(job);
      Fn fn(std::move(self->fn));
      delete self;
      if (run) std::move(fn)();
    }
    Fn fn;
  };

  executor_type with(bool never, bool continuation) const noexcept {
    executor_type e(*pool_);
    e.never_ = never;
    e.continuation_ = continuation;
    return e;
  }

  WorkerPool* pool_;
  bool never_ = false;
  bool continuation_ = false;
};

inline WorkerPool::executor_type WorkerPool::get_executor() noexcept { return executor_type(*this); }

}  // namespace qiro::runtime
