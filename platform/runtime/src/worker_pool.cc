#include "qiro/runtime/worker_pool.h"

#include <chrono>

#include <boost/asio/post.hpp>

namespace qiro::runtime {

namespace {

thread_local const WorkerPool* tls_pool = nullptr;
// The worker is in io_context::run_one(), and has begun a completion there.
thread_local bool tls_in_reactor = false;
thread_local bool tls_in_completion = false;

// How long a completion may hold the reactor's worker before an idle worker
// takes the reactor over.
constexpr auto kStallTick = std::chrono::milliseconds(5);
// Ticks without a completion after which the standby stops ticking.
constexpr int kQuietTicks = 20;

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) {
  io_.emplace();
  keep_running_.emplace(io_->get_executor());
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    stop();
    throw;
  }
}

// Shuts the services of an io_context down (which destroys the operations
// still pending in them) without destroying the services.
struct ShutDown : boost::asio::io_context {
  static void services(boost::asio::io_context& io) { (io.*&ShutDown::shutdown)(); }
};

WorkerPool::~WorkerPool() {
  stop();
  // Queued work may hold sockets and timers of the reactor, and the reactor's
  // pending operations may hold tasks whose frames are destroyed through the
  // queue: both are dropped, in turns, while the reactor's services still
  // exist.
  keep_running_.reset();
  for (;;) {
    drop_queued();
    ShutDown::services(*io_);
    std::lock_guard lock(mutex_);
    if (!head_) break;
  }
  io_.reset();
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
  standby_wake_.notify_all();
  io_->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool WorkerPool::running_in_this_thread() const noexcept { return tls_pool == this; }

void WorkerPool::enqueue(Job* job, bool continuation) noexcept {
  const bool from_worker = tls_pool == this;
  std::unique_lock lock(mutex_);
  job->next = nullptr;
  if (tail_) {
    tail_->next = job;
  } else {
    head_ = job;
  }
  tail_ = job;
  if (stopped_) return;
  // The worker that continues its own work takes it next.
  if (continuation && from_worker) return;
  if (wake_one(lock)) return;
  // Every worker is busy and one waits in the reactor: it is woken.
  if (in_reactor_.load() > in_completion_.load()) {
    lock.unlock();
    interrupt_reactor();
  }
}

bool WorkerPool::wake_one(std::unique_lock<std::mutex>& lock) {
  // A worker already woken takes what is queued when it runs; only idle
  // workers beyond those are woken again.
  if (idle_ > wakes_pending_) {
    ++wakes_pending_;
    lock.unlock();
    wake_.notify_one();
    return true;
  }
  if (standby_taken_ && !standby_woken_) {
    standby_woken_ = true;
    lock.unlock();
    standby_wake_.notify_one();
    return true;
  }
  return false;
}

void WorkerPool::note_inline() noexcept {
  if (!tls_in_reactor || tls_in_completion) return;
  tls_in_completion = true;
  ++in_completion_;
  ++completions_;
  if (standby_asleep_.load()) {
    std::lock_guard lock(mutex_);
    if (standby_asleep_) {
      standby_asleep_ = false;
      standby_wake_.notify_one();
    }
  }
}

WorkerPool::Job* WorkerPool::pop() noexcept {
  Job* job = head_;
  if (job) {
    head_ = job->next;
    if (!head_) tail_ = nullptr;
  }
  return job;
}

void WorkerPool::interrupt_reactor() {
  boost::asio::post(*io_, [] {});
}

void WorkerPool::drop_queued() noexcept {
  for (;;) {
    Job* job;
    {
      std::lock_guard lock(mutex_);
      job = head_;
      head_ = tail_ = nullptr;
    }
    if (!job) return;
    while (job) {
      Job* next = job->next;
      job->call(job, false);
      job = next;
    }
  }
}

void WorkerPool::work() {
  tls_pool = this;
  std::unique_lock lock(mutex_);
  bool take_over = false;
  while (!stopped_) {
    if (Job* job = pop()) {
      // More work, or a reactor nobody waits in, for a worker that idles.
      if (head_ || in_reactor_.load() == 0) {
        if (!wake_one(lock)) lock.unlock();
      } else {
        lock.unlock();
      }
      job->call(job, true);
      lock.lock();
      continue;
    }
    if (in_reactor_.load() == 0 || take_over) {
      take_over = false;
      ++in_reactor_;
      lock.unlock();
      tls_in_reactor = true;
      // Waits for one ready socket or timer and runs its completion here;
      // one dispatched to this pool runs inline (see note_inline).
      io_->run_one();
      tls_in_reactor = false;
      lock.lock();
      if (tls_in_completion) {
        tls_in_completion = false;
        --in_completion_;
      }
      --in_reactor_;
      continue;
    }
    if (!standby_taken_) {
      standby_taken_ = true;
      standby_woken_ = false;
      take_over = stand_by(lock);
      standby_taken_ = false;
      continue;
    }
    ++idle_;
    wake_.wait(lock);
    --idle_;
    if (wakes_pending_ > 0) --wakes_pending_;
  }
}

bool WorkerPool::stand_by(std::unique_lock<std::mutex>& lock) {
  std::uint64_t seen = completions_.load();
  int quiet = 0;
  while (!stopped_ && !head_ && in_reactor_.load() > 0) {
    if (quiet >= kQuietTicks) {
      // Nothing has run in the reactor for a while: sleep until a completion
      // starts (note_inline) or work comes. A completion that started while
      // this was being decided is seen by one side or the other.
      standby_asleep_ = true;
      if (completions_.load() == seen) standby_wake_.wait(lock);
      standby_asleep_ = false;
      standby_woken_ = false;
      quiet = 0;
      seen = completions_.load();
      continue;
    }
    standby_wake_.wait_for(lock, kStallTick);
    standby_woken_ = false;
    std::uint64_t now = completions_.load();
    const bool unattended = in_completion_.load() >= in_reactor_.load() && in_reactor_.load() > 0;
    // The same completion has held the reactor's worker since the last tick.
    if (unattended && now == seen && !head_ && !stopped_) return true;
    quiet = unattended || now != seen ? 0 : quiet + 1;
    seen = now;
  }
  return false;
}

}  // namespace qiro::runtime
