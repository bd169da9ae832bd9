// Work that runs in stages, each stage's items needing every item of the
// one before, as one job on the tensor pool: a decoding step's products,
// attention and the serial work between them without a start and end of
// the pool's threads for each.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace qiro::chat {

struct Stage {
  int64_t items = 0;
  // Items per claim. With `shares`, a claim takes a share of the items
  // left (a multiple of grain, large at first and smaller toward the end,
  // at least grain), so the grouping depends on timing: only for items
  // whose results do not depend on it, such as rows of a product each
  // computed alone. Without, the claims are [0, grain), [grain, 2·grain), ….
  int64_t grain = 1;
  bool shares = false;
  std::function<void(int64_t begin, int64_t end)> run;
  // Once every item is done, on the thread that finished the last one,
  // before any item of the next stage; false skips the stages left.
  std::function<bool()> after;
};

// Runs the stages in order; false when an `after` stopped them. The
// threads that turn up take items of the stage under way and wait for
// its end; the calling thread takes items too, so the stages complete
// on however many threads join. Functions must not throw.
bool run_stages(std::span<Stage> stages);

}  // namespace qiro::chat
