/*
 * Numbers the read, writable read and allocation calls on their way to the inner store and turns
 * the chosen one into an error before the inner store sees it, so a failed step changes nothing
 * there.
 */
#include "support/fault_page_store.h"

#include <cerrno>

namespace vask::testing {

StorageError injected_failure() { return StorageError::io(EIO, "injected page store failure"); }

bool FaultPageStore::inject(Step step) {
  // Steps count even when no failure is set, so a run without one gives the number of steps to
  // try.
  ++steps_;
  if (!fail_at_ || steps_ != *fail_at_) return false;
  failed_ = step;
  return true;
}

std::expected<ReadOnlyPage, StorageError> FaultPageStore::get_page_with_hint(PageNumber page,
                                                                             ReadHint hint) {
  ++reads_[page];
  if (inject(Step::kRead)) return std::unexpected(injected_failure());
  return inner_.get_page_with_hint(page, hint);
}

std::expected<MutablePage, StorageError> FaultPageStore::get_page_mut(PageNumber page) {
  if (inject(Step::kWritableRead)) return std::unexpected(injected_failure());
  return inner_.get_page_mut(page);
}

std::expected<MutablePage, StorageError> FaultPageStore::allocate_tracked_page(std::size_t bytes,
                                                                               PageTracker* tracker) {
  if (inject(Step::kAllocation)) return std::unexpected(injected_failure());
  return inner_.allocate_tracked_page(bytes, tracker);
}

}  // namespace vask::testing
