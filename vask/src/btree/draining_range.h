// A range over a tree of the running write transaction that removes every
// entry it yields. The walk keeps reading the tree as it stood when the
// drain was made: no removal changes a page in place, and the pages the
// removals replace stay allocated until the drain is released.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "btree/btree.h"

namespace vask {

class DrainingRange {
 public:
  // draining_range_new. The drain has `root` (the tree's root record) to
  // itself while it lives and replaces it with each removal. Replaced
  // pages go, at release, to `tracker`'s transaction at once when it
  // allocated them, else to `freed`. `store`, `params`, `root`, `freed`
  // and `tracker` must outlive the drain.
  static std::expected<DrainingRange, StorageError> make(PageStore& store, const TreeParams& params,
                                                         std::optional<TreeRoot>& root, Bound start, Bound end,
                                                         std::vector<PageNumber>& freed, PageTracker* tracker);
  DrainingRange(DrainingRange&&) = default;
  DrainingRange& operator=(DrainingRange&&) = delete;
  DrainingRange(const DrainingRange&) = delete;
  // Releases the drain (see release()).
  ~DrainingRange();

  // draining_range_next: the next entry, already removed from the tree
  // (its guards still read its bytes), none at the end, or the error of
  // the walk or of the removal; after an error the entry stays in the
  // tree and the drain is given up.
  std::expected<std::optional<RangeIter::Item>, StorageError> next();

  // draining_iter_drop: frees the replaced pages that this transaction
  // allocated and appends the others to the freed list, in the order the
  // removals replaced them. Runs once; later calls do nothing. The first
  // error of a free is returned after every page was handled.
  std::expected<void, StorageError> release();

 private:
  DrainingRange(PageStore& store, const TreeParams& params, std::optional<TreeRoot>& root, RangeIter range,
                std::vector<PageNumber>& freed, PageTracker* tracker)
      : range_(std::move(range)), store_(&store), params_(&params), root_(&root), freed_(&freed), tracker_(tracker) {}

  RangeIter range_;
  std::vector<PageNumber> pages_to_free_;
  PageStore* store_;
  const TreeParams* params_;
  std::optional<TreeRoot>* root_;
  std::vector<PageNumber>* freed_;
  PageTracker* tracker_;
  bool released_ = false;
  bool failed_ = false;
};

}  // namespace vask
