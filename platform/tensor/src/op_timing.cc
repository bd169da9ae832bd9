/*
 * Accumulates wall, CPU and busy time per kind of operation while a process-wide switch is on. An
 * OpTimer takes starting readings when built, and its destructor adds the differences to a
 * mutex-guarded map, which op_times copies out slowest first. The thread pool feeds the shared
 * busy counter chunk by chunk.
 */
#include "qiro/tensor/op_timing.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

namespace qiro::tensor {
namespace {

std::atomic<bool> g_on{false};
std::atomic<int64_t> g_busy_ns{0};
// True while a timer on this thread is counting; a nested one stays inactive, so its time is
// counted once, under the outer kind.
thread_local bool t_counting = false;

struct Totals {
  std::mutex mutex;
  std::map<std::string, OpTime> by_kind;
};

Totals& totals() {
  // Never deleted, so timers ending during static destruction still find it.
  static Totals* t = new Totals();
  return *t;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t clock_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

void set_op_timing(bool on) {
  // Switching off keeps the totals readable; only switching on clears them.
  if (on) {
    std::lock_guard lock(totals().mutex);
    totals().by_kind.clear();
  }
  g_on.store(on, std::memory_order_relaxed);
}

std::vector<OpTime> op_times() {
  std::vector<OpTime> out;
  {
    std::lock_guard lock(totals().mutex);
    for (const auto& [kind, t] : totals().by_kind) out.push_back(t);
  }
  std::sort(out.begin(), out.end(), [](const OpTime& a, const OpTime& b) { return a.seconds > b.seconds; });
  return out;
}

namespace detail {

bool op_timing_on() { return g_on.load(std::memory_order_relaxed); }

int64_t thread_cpu_ns() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }

void add_busy_nanoseconds(int64_t ns) { g_busy_ns.fetch_add(ns, std::memory_order_relaxed); }

OpTimer::OpTimer(const char* kind) {
  if (t_counting || !op_timing_on()) return;
  t_counting = true;
  kind_ = kind;
  busy_start_ns_ = g_busy_ns.load(std::memory_order_relaxed);
  cpu_start_ns_ = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
  // Wall time is read last here and first in the destructor, keeping the other readings outside
  // the interval.
  start_ns_ = now_ns();
}

OpTimer::~OpTimer() {
  if (!kind_) return;
  const int64_t wall = now_ns() - start_ns_;
  const int64_t cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu_start_ns_;
  const int64_t busy = g_busy_ns.load(std::memory_order_relaxed) - busy_start_ns_;
  t_counting = false;
  // Locked after the readings, so waiting here is not measured.
  std::lock_guard lock(totals().mutex);
  OpTime& t = totals().by_kind[kind_];
  t.kind = kind_;
  t.calls += 1;
  t.seconds += double(wall) * 1e-9;
  t.cpu_seconds += double(cpu) * 1e-9;
  t.busy_seconds += double(busy) * 1e-9;
  t.flops += flops_;
}

}  // namespace detail
}  // namespace qiro::tensor
