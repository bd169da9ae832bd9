#include "qiro/tensor/parallel.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qiro::tensor {
namespace {

thread_local bool t_inside_chunk = false;

// Workers sleep on a generation counter; each job is one parallel_for call.
// Chunks are claimed through an atomic counter, so which thread runs which
// chunk varies, but the chunk bounds never do.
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
    quit_ = false;
    for (int i = 1; i < threads_; ++i) workers_.emplace_back([this] { work(); });
  }

  void run(int64_t count, int64_t grain,
           const std::function<void(int64_t, int64_t)>& fn) {
    int64_t chunks = (count + grain - 1) / grain;
    if (t_inside_chunk || chunks <= 1) {
      run_serial(count, grain, fn);
      return;
    }
    std::lock_guard run(run_mutex_);
    if (threads_ == 1) {
      run_serial(count, grain, fn);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      fn_ = &fn;
      count_ = count;
      grain_ = grain;
      chunks_ = chunks;
      next_.store(0);
      done_ = 0;
      active_ = int(workers_.size());
      ++generation_;
    }
    wake_.notify_all();
    take_chunks();
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return active_ == 0; });
    fn_ = nullptr;
  }

 private:
  static void run_serial(int64_t count, int64_t grain,
                         const std::function<void(int64_t, int64_t)>& fn) {
    bool was = t_inside_chunk;
    t_inside_chunk = true;
    for (int64_t b = 0; b < count; b += grain) fn(b, std::min(count, b + grain));
    t_inside_chunk = was;
  }

  void take_chunks() {
    t_inside_chunk = true;
    for (;;) {
      int64_t c = next_.fetch_add(1);
      if (c >= chunks_) break;
      int64_t b = c * grain_;
      (*fn_)(b, std::min(count_, b + grain_));
    }
    t_inside_chunk = false;
  }

  void work() {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
        if (quit_) return;
        seen = generation_;
      }
      take_chunks();
      std::lock_guard lock(mutex_);
      if (--active_ == 0) finished_.notify_one();
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  std::mutex run_mutex_;  // one job at a time; also guards resizing
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::vector<std::thread> workers_;
  int threads_ = 1;
  bool quit_ = false;
  uint64_t generation_ = 0;
  const std::function<void(int64_t, int64_t)>* fn_ = nullptr;
  int64_t count_ = 0;
  int64_t grain_ = 1;
  int64_t chunks_ = 0;
  std::atomic<int64_t> next_{0};
  int64_t done_ = 0;
  int active_ = 0;
};

Pool& pool() {
  static Pool p([] {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return int(std::clamp<long>(n, 1, 64));
  }());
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

int64_t grain_for(int64_t count, int64_t target_chunks, int64_t multiple) {
  multiple = std::max<int64_t>(multiple, 1);
  int64_t g = (count + target_chunks - 1) / std::max<int64_t>(target_chunks, 1);
  g = (g + multiple - 1) / multiple * multiple;
  return std::max(g, multiple);
}

}  // namespace qiro::tensor
