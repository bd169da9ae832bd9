#include "stages.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "qiro/tensor/parallel.h"

namespace qiro::chat {
namespace {

// How long a thread waiting for a stage's end polls before it sleeps: a
// stage's serial part takes microseconds, while a thread that holds an
// item but lost its core (a busy machine) would make the poll useless.
constexpr auto kSpin = std::chrono::microseconds(50);

// A claim with shares takes this part of the items left: small enough to
// even out the ends of up to 16 threads, without asking the pool for its
// size (which waits for a job running around this call).
constexpr int64_t kShareParts = 32;

// Chunks of the job: each thread that joins takes one and works through the
// stages; the chunks left once every stage is done end at once.
constexpr int64_t kSeats = 64;

struct alignas(64) Counter {
  std::atomic<int64_t> v{0};
};

}  // namespace

bool run_stages(std::span<Stage> stages) {
  const int64_t n = int64_t(stages.size());
  std::unique_ptr<Counter[]> claimed(new Counter[size_t(n) + 1]), done(new Counter[size_t(n) + 1]);
  // The stage under way; n once all are done, n + 1 when an `after` stopped them.
  alignas(64) std::atomic<int64_t> current{0};
  // Runs the `after` of the stages from s on that have no items, then
  // opens the first one that has.
  auto open = [&](int64_t s) {
    for (; s < n && stages[size_t(s)].items <= 0; ++s) {
      if (stages[size_t(s)].after && !stages[size_t(s)].after()) {
        s = n + 1;
        break;
      }
    }
    current.store(s, std::memory_order_release);
    current.notify_all();
  };
  open(0);
  auto team = [&](int64_t, int64_t) {
    for (int64_t s = current.load(std::memory_order_acquire); s < n;) {
      const Stage& st = stages[size_t(s)];
      const int64_t grain = std::max<int64_t>(1, st.grain);
      for (int64_t c = claimed[s].v.load(std::memory_order_relaxed); c < st.items;) {
        int64_t step = grain;
        if (st.shares) step = std::max(grain, (st.items - c) / kShareParts / grain * grain);
        step = std::min(step, st.items - c);
        if (!claimed[s].v.compare_exchange_weak(c, c + step, std::memory_order_relaxed)) continue;
        st.run(c, c + step);
        if (done[s].v.fetch_add(step, std::memory_order_acq_rel) + step == st.items) {
          if (st.after && !st.after()) {
            current.store(n + 1, std::memory_order_release);
            current.notify_all();
          } else {
            open(s + 1);
          }
        }
        c = claimed[s].v.load(std::memory_order_relaxed);
      }
      // Every item is claimed: wait for the last to finish.
      const auto until = std::chrono::steady_clock::now() + kSpin;
      int64_t now = current.load(std::memory_order_acquire);
      for (int i = 0; now == s; ++i) {
        if ((i & 63) == 63 && std::chrono::steady_clock::now() > until) {
          current.wait(s, std::memory_order_acquire);
        } else {
          _mm_pause();
        }
        now = current.load(std::memory_order_acquire);
      }
      s = now;
    }
  };
  if (current.load(std::memory_order_acquire) < n) tensor::parallel_for(kSeats, 1, team);
  return current.load(std::memory_order_acquire) == n;
}

}  // namespace qiro::chat
