// A page store that passes every call to another one and can fail a chosen
// page access: the n-th read (read-only or writable) or allocation. Tree
// operations run over it to check what a failure at each of their steps
// leaves behind.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "page_store.h"

namespace vask::testing {

class FaultPageStore final : public PageStore {
 public:
  enum class Step { kRead, kWritableRead, kAllocation };

  explicit FaultPageStore(PageStore& inner) : inner_(inner) {}

  // Fails the `step`-th access from now on (1-based, counting reads,
  // writable reads and allocations alike) with an I/O error; none: never.
  void fail_at(std::optional<std::uint64_t> step) {
    steps_ = 0;
    fail_at_ = step;
    failed_ = std::nullopt;
  }
  std::uint64_t steps() const { return steps_; }
  // What the injected failure hit, when it fired.
  std::optional<Step> failed() const { return failed_; }
  // Read-only reads of each page since construction.
  const std::map<PageNumber, int>& reads() const { return reads_; }
  void clear_reads() { reads_.clear(); }

  std::uint32_t page_size() const override { return inner_.page_size(); }
  std::expected<ReadOnlyPage, StorageError> get_page_with_hint(PageNumber page, ReadHint hint) override;
  std::expected<MutablePage, StorageError> get_page_mut(PageNumber page) override;
  std::expected<MutablePage, StorageError> allocate_tracked_page(std::size_t bytes,
                                                                 PageTracker* tracker) override;
  bool is_uncommitted(PageNumber page) const override { return inner_.is_uncommitted(page); }
  std::expected<bool, StorageError> free_if_uncommitted(PageNumber page, PageTracker* tracker) override {
    return inner_.free_if_uncommitted(page, tracker);
  }
  std::expected<void, StorageError> free_page(PageNumber page, PageTracker* tracker) override {
    return inner_.free_page(page, tracker);
  }
  std::expected<void, StorageError> mark_page_allocated(PageNumber page) override {
    return inner_.mark_page_allocated(page);
  }

 private:
  bool inject(Step step);

  PageStore& inner_;
  std::uint64_t steps_ = 0;
  std::optional<std::uint64_t> fail_at_;
  std::optional<Step> failed_;
  std::map<PageNumber, int> reads_;
};

// The error every injected failure returns.
StorageError injected_failure();

}  // namespace vask::testing
