// Where a model's time goes: per kind of tensor operation, its wall time,
// the CPU time the whole process used meanwhile, and the CPU time the
// pool's threads spent inside chunks of work. Off unless switched on; when
// off an operation pays one relaxed atomic load.
//
// Only the outermost operation of a call is counted (linear's bias addition
// counts as linear). CPU times stay meaningful on a machine shared with
// other work, where wall time does not: process CPU − chunk CPU is what
// threads burned outside the work itself (polling for the last chunks of a
// job, serial set-up, allocation). Meant for one calling thread at a time,
// as a benchmark runs; with several callers their work mixes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qiro::tensor {

struct OpTime {
  std::string kind;          // "linear", "conv2d", "attention", …
  int64_t calls = 0;
  double seconds = 0;        // wall time on the calling thread
  double cpu_seconds = 0;    // CPU time of the whole process meanwhile
  double busy_seconds = 0;   // CPU time of all threads inside pool chunks
  // Floating-point operations the calls did, counted from their shapes as
  // the plain algorithm would (a multiply-add is two; a Winograd
  // convolution counts as the direct one it replaces). 0 for operations
  // that move data more than they compute.
  double flops = 0;
};

// Switches the counting on or off; switching on clears the totals.
// Thread-safe.
void set_op_timing(bool on);
// The totals since timing was switched on, largest first.
std::vector<OpTime> op_times();

namespace detail {

bool op_timing_on();
// The calling thread's CPU time, in nanoseconds.
int64_t thread_cpu_ns();
// Adds the CPU nanoseconds one chunk of pool work took.
void add_busy_nanoseconds(int64_t ns);

// Counts the time from construction to destruction under `kind` (a string
// literal) unless an operation is already being counted on this thread.
class OpTimer {
 public:
  explicit OpTimer(const char* kind);
  ~OpTimer();
  OpTimer(const OpTimer&) = delete;
  // Adds to the operation's floating-point work (see OpTime::flops); has no
  // effect when this timer is not the one counting.
  void add_flops(double flops) {
    if (kind_) flops_ += flops;
  }
  OpTimer& operator=(const OpTimer&) = delete;

 private:
  const char* kind_ = nullptr;
  int64_t start_ns_ = 0;
  int64_t cpu_start_ns_ = 0;
  int64_t busy_start_ns_ = 0;
  double flops_ = 0;
};

}  // namespace detail
}  // namespace qiro::tensor
