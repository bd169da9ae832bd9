/*
 * Pairs a range walk with a removal per step: each entry is read from the tree as first opened,
 * then deleted by key through the live root, which moves on while the walk does not. Replaced
 * pages gather in a private list that release() sorts out.
 */
#include "btree/draining_range.h"

#include "qiro/base/try.h"

namespace vask {

std::expected<DrainingRange, StorageError> DrainingRange::make(PageStore& store, const TreeParams& params,
                                                               std::optional<TreeRoot>& root, Bound start,
                                                               Bound end, std::vector<PageNumber>& freed,
                                                               PageTracker* tracker) {
  QIRO_TRY(range, RangeIter::open(store, params, root, std::move(start), std::move(end), ReadHint::kMaybeDirty));
  return DrainingRange(store, params, root, std::move(range), freed, tracker);
}

DrainingRange::~DrainingRange() {
  // An error is lost here; call release() first to see it.
  if (store_) (void)release();
}

std::expected<std::optional<RangeIter::Item>, StorageError> DrainingRange::next() {
  // After a failure later calls report a plain end, so the caller must act on the first error.
  if (failed_) return std::nullopt;
  auto item = range_.next();
  if (!item) failed_ = true;
  if (!item || !*item) return item;
  // Replaced pages go to the drain's own list, not the tree's: none is
  // changed or given back while the walk may still read it.
  MutationContext ctx{*store_, *params_, tracker_, pages_to_free_, false};
  auto removed = btree_remove(ctx, *root_, (*item)->key.value());
  if (!removed || !*removed) failed_ = true;
  if (!removed) return std::unexpected(removed.error());
  if (!*removed) {
    return std::unexpected(StorageError::corrupted("an entry of a draining range is missing from its tree"));
  }
  return item;
}

std::expected<void, StorageError> DrainingRange::release() {
  if (released_) return {};
  released_ = true;
  std::expected<void, StorageError> result;
  for (PageNumber page : pages_to_free_) {
    // If pages 5 and 9 were replaced and only 5 is uncommitted, 5 is freed here and 9 joins
    // `freed_`.
    auto freed = store_->free_if_uncommitted(page, tracker_);
    if (!freed) {
      if (result) result = std::unexpected(freed.error());
      continue;
    }
    if (!*freed) freed_->push_back(page);
  }
  pages_to_free_.clear();
  return result;
}

}  // namespace vask
