#include "qiro/tensor/parallel.h"

#include "qiro/tensor/op_timing.h"

#include <sched.h>
#include <unistd.h>

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qiro::tensor {
namespace {

thread_local bool t_inside_chunk = false;

// How long the caller waiting for the last chunks polls before it sleeps:
// on a machine busy with other work a long poll would only take time from
// the thread that holds the last chunk.
constexpr auto kSpin = std::chrono::microseconds(50);

// How long an idle worker polls for the next job before it sleeps. A
// decoding step runs a hundred short jobs back to back with a few
// microseconds of serial work between them, and between two steps the
// caller picks the token and starts the next one (100-200 µs); a worker
// woken from its sleep joins its next job some 100 µs late on this kind of
// machine, so the poll outlasts that gap. Idle, a worker stops polling
// after this long: a finished reply leaves no core busy.
constexpr auto kIdleSpin = std::chrono::microseconds(300);

inline void cpu_relax() { _mm_pause(); }

// Runs one chunk, adding its CPU time to the busy total when operations
// are being timed (op_timing.h).
inline void run_chunk(const std::function<void(int64_t, int64_t)>& fn, int64_t b, int64_t e) {
  if (!detail::op_timing_on()) {
    fn(b, e);
    return;
  }
  const int64_t t0 = detail::thread_cpu_ns();
  fn(b, e);
  detail::add_busy_nanoseconds(detail::thread_cpu_ns() - t0);
}

// Each parallel_for call is one job. A job is published through `claim_`,
// which holds the job's number in its high 32 bits and the next unclaimed
// chunk in its low 32: a thread claims a chunk by a compare-and-swap that
// also checks the job number, so a worker that arrives late (after the job
// ended, or while the next one is being set up) claims nothing. The caller
// takes chunks too and returns once every chunk is done; it never waits for
// a worker that has not turned up, so a descheduled thread on a busy machine
// costs only the chunks it holds. Which thread runs which chunk varies, but
// the chunk bounds never do.
class Pool {
 public:
  explicit Pool(int threads) { resize(threads); }
  ~Pool() { stop(); }

  int threads() {
    std::lock_guard lock(run_mutex_);
    return threads_;
  }

  void resize(int n) {
    std::lock_guard run(run_mutex_);
    stop();
    threads_ = std::clamp(n, 1, 64);
    quit_.store(false);
    for (int i = 1; i < threads_; ++i) workers_.emplace_back([this] { work(); });
  }

  // With `shares`, the units claimed are items and a claim takes a share
  // of those left (parallel_for_shares); otherwise they are chunks of
  // `grain` items.
  void run(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& fn, bool shares = false) {
    const int64_t chunks = (count + grain - 1) / grain;
    const int64_t units = shares ? count : chunks;
    if (t_inside_chunk || chunks <= 1 || units >= int64_t(UINT32_MAX)) {
      run_serial(count, shares ? count : grain, fn);
      return;
    }
    std::lock_guard run(run_mutex_);
    if (threads_ == 1) {
      run_serial(count, shares ? count : grain, fn);
      return;
    }
    // Every chunk of the last job is done, so no thread runs one. The new
    // number with no chunk left to claim goes first: a late worker's
    // compare-and-swap on the old number fails from here on, while the
    // fields change; the second store publishes them.
    const uint64_t job = ((claim_.load(std::memory_order_relaxed) >> 32) + 1) & UINT32_MAX;
    claim_.store(job << 32 | UINT32_MAX, std::memory_order_seq_cst);
    fn_ = &fn;
    count_ = count;
    grain_.store(grain, std::memory_order_relaxed);
    shares_.store(shares, std::memory_order_relaxed);
    chunks_.store(units, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    claim_.store(job << 32, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      std::lock_guard lock(mutex_);
      wake_.notify_all();
    }
    take_chunks(job);
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (int i = 0;; ++i) {
      const int64_t done = done_.load(std::memory_order_acquire);
      if (done >= units) break;
      if ((i & 63) == 63 && std::chrono::steady_clock::now() > until) {
        // The thread finishing the last chunk wakes us.
        done_.wait(done, std::memory_order_acquire);
      } else {
        cpu_relax();
      }
    }
  }

 private:
  static void run_serial(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
    bool was = t_inside_chunk;
    t_inside_chunk = true;
    for (int64_t b = 0; b < count; b += grain) {
      // A call from inside a chunk is already counted with that chunk.
      if (was) {
        fn(b, std::min(count, b + grain));
      } else {
        run_chunk(fn, b, std::min(count, b + grain));
      }
    }
    t_inside_chunk = was;
  }

  // Claims and runs chunks of job `job` until none is left, then counts
  // what it ran as done in one step: one write of done_ per thread and job,
  // not per claim, where every thread's writes contend for one line.
  void take_chunks(uint64_t job) {
    t_inside_chunk = true;
    int64_t ran = 0;
    uint64_t v = claim_.load(std::memory_order_acquire);
    for (;;) {
      if ((v >> 32) != job) break;
      if ((v & UINT32_MAX) == UINT32_MAX) {
        // The job is being set up.
        cpu_relax();
        v = claim_.load(std::memory_order_acquire);
        continue;
      }
      const int64_t c = int64_t(v & UINT32_MAX);
      // chunks_ and the other fields may already be the next job's; then
      // the compare-and-swap fails, since the number in claim_ has moved on.
      const int64_t units = chunks_.load(std::memory_order_relaxed);
      if (c >= units) break;
      int64_t step = 1;
      // Read before the claim, so possibly of the next job: the claim
      // then fails and they are read again.
      const bool shares = shares_.load(std::memory_order_relaxed);
      const int64_t grain = grain_.load(std::memory_order_relaxed);
      if (shares) {
        // Half of this thread's part of what is left, in whole grains.
        step = std::max<int64_t>(grain, (units - c) / (2 * threads_) / grain * grain);
        step = std::min(step, units - c);
      }
      if (!claim_.compare_exchange_weak(v, v + uint64_t(step), std::memory_order_acq_rel, std::memory_order_acquire)) {
        continue;
      }
      if (shares) {
        run_chunk(*fn_, c, c + step);
      } else {
        const int64_t b = c * grain;
        run_chunk(*fn_, b, std::min(count_, b + grain));
      }
      ran += step;
      v = claim_.load(std::memory_order_acquire);
    }
    // The job's units are still this job's: done_ cannot reach them before
    // this thread's share is counted, so no new job has been set up.
    if (ran > 0) {
      const int64_t units = chunks_.load(std::memory_order_relaxed);
      if (done_.fetch_add(ran, std::memory_order_acq_rel) + ran == units) done_.notify_one();
    }
    t_inside_chunk = false;
  }

  void work() {
    uint64_t seen = claim_.load(std::memory_order_acquire) >> 32;
    for (;;) {
      uint64_t job = wait_for_job(seen);
      if (quit_.load(std::memory_order_acquire)) return;
      take_chunks(job);
      seen = job;
    }
  }

  // The number of a job newer than `seen`: polled for a while, then slept for.
  uint64_t wait_for_job(uint64_t seen) {
    const auto until = std::chrono::steady_clock::now() + kIdleSpin;
    for (int i = 0;; ++i) {
      uint64_t job = claim_.load(std::memory_order_acquire) >> 32;
      if (job != seen || quit_.load(std::memory_order_relaxed)) return job;
      cpu_relax();
      if ((i & 63) == 63 && std::chrono::steady_clock::now() > until) break;
    }
    std::unique_lock lock(mutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    uint64_t job = seen;
    wake_.wait(lock, [&] {
      job = claim_.load(std::memory_order_seq_cst) >> 32;
      return job != seen || quit_.load(std::memory_order_seq_cst);
    });
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    return job;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      quit_.store(true, std::memory_order_seq_cst);
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  std::mutex run_mutex_;  // one job at a time; also guards resizing
  std::mutex mutex_;      // for sleeping workers
  std::condition_variable wake_;
  std::vector<std::thread> workers_;
  int threads_ = 1;
  std::atomic<bool> quit_{false};
  std::atomic<int> sleepers_{0};
  // Each on a cache line of its own: every claim writes claim_ and every
  // finished chunk done_, while all threads read the job's fields; sharing
  // a line would make each of those writes evict the others' copies.
  alignas(64) std::atomic<uint64_t> claim_{0};
  alignas(64) std::atomic<int64_t> done_{0};
  // The current job; written only while no chunk is running.
  alignas(64) const std::function<void(int64_t, int64_t)>* fn_ = nullptr;
  int64_t count_ = 0;
  std::atomic<int64_t> grain_{1};
  std::atomic<int64_t> chunks_{0};  // units of the job: chunks, or items with shares_
  std::atomic<bool> shares_{false};
  char pad_[64 - sizeof(void*) - sizeof(int64_t) - 2 * sizeof(std::atomic<int64_t>) - sizeof(std::atomic<bool>)];
};

// The cores this process may run on: a process confined to some of the
// machine's cores (taskset, a container's cpuset) that started a thread for
// every online core would run several on each of its own, and every job
// would wait for the thread that was descheduled.
long usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return sysconf(_SC_NPROCESSORS_ONLN);
}

Pool& pool() {
  static Pool p([] { return int(std::clamp<long>(usable_cores(), 1, 64)); }());
  return p;
}

}  // namespace

void set_num_threads(int n) { pool().resize(n); }
int num_threads() { return pool().threads(); }

void parallel_for(int64_t count, int64_t grain,
                  const std::function<void(int64_t, int64_t)>& fn) {
  if (count <= 0) return;
  pool().run(count, std::max<int64_t>(grain, 1), fn);
}

void parallel_for_shares(int64_t count, int64_t grain,
                         const std::function<void(int64_t, int64_t)>& fn) {
  if (count <= 0) return;
  pool().run(count, std::max<int64_t>(grain, 1), fn, true);
}

int64_t grain_for(int64_t count, int64_t target_chunks, int64_t multiple) {
  multiple = std::max<int64_t>(multiple, 1);
  int64_t g = (count + target_chunks - 1) / std::max<int64_t>(target_chunks, 1);
  g = (g + multiple - 1) / multiple * multiple;
  return std::max(g, multiple);
}

}  // namespace qiro::tensor
