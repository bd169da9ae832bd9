/*
 * Walks a tree in pre-order with an explicit stack of levels, each holding its page and the next
 * child slot. load reads the root page and stacks it; each next call then moves the stack forward
 * until it meets a page not yet reported. walk_page_numbers drives that loop and hands the numbers
 * to a callback.
 */
#include "btree/page_number_walk.h"

#include <fmt/format.h>

#include "qiro/base/try.h"

namespace vask {

std::expected<PageNumberWalk::Level, StorageError> PageNumberWalk::level_for(ReadOnlyPage page) const {
  Level level;
  ByteView bytes = page.data();
  if (!bytes.empty() && bytes[0] == kLeafPage) {
    // The view is dropped at once; making it only rejects a leaf whose header does not hold up.
    QIRO_TRY_VOID(LeafView::make(bytes, page.number(), *params_));
    level.leaf = true;
  } else if (!bytes.empty() && bytes[0] == kBranchPage) {
    QIRO_TRY(branch, BranchView::make(bytes, page.number(), *params_));
    level.children = branch.key_count() + 1;
  } else {
    return std::unexpected(
        StorageError::corrupted(fmt::format("Page {} corrupted: unknown page type", page_number_text(page.number()))));
  }
  level.page = std::move(page);
  return level;
}

std::expected<PageNumberWalk, StorageError> PageNumberWalk::load(PageNumber page, const TreeParams& params,
                                                                 PageStore& store) {
  PageNumberWalk walk(params, store);
  QIRO_TRY(read, store.get_page(page));
  QIRO_TRY(level, walk.level_for(std::move(read)));
  walk.levels_.push_back(std::move(level));
  return walk;
}

std::expected<std::optional<PageNumber>, StorageError> PageNumberWalk::next() {
  while (!levels_.empty()) {
    Level& top = levels_.back();
    // A branch's index leaves 0 on its first descent, so later returns to it report nothing. With
    // leaves A and B under a root, the calls give root, A, B, then none.
    const bool first_visit = top.index == 0;
    // Copied now, since the pop or push below can invalidate `top`.
    const PageNumber number = top.page.number();
    // Step: a leaf is done once reported (its entries hold no page); a
    // branch goes down into its next child, and leaves the chain after
    // its last.
    if (top.leaf || top.index >= top.children) {
      levels_.pop_back();
    } else {
      auto branch = BranchView::make(top.page.data(), number, *params_);
      if (!branch) {
        // An emptied stack makes every later call return none.
        levels_.clear();
        return std::unexpected(branch.error());
      }
      // child() checks no bounds itself; the test above keeps index within key_count().
      const PageNumber child = branch->child(top.index++);
      if (levels_.size() >= static_cast<std::size_t>(kMaxTreeDepth)) {
        levels_.clear();
        return std::unexpected(StorageError::corrupted("tree deeper than any the engine writes"));
      }
      auto read = store_->get_page(child);
      std::expected<Level, StorageError> level =
          read ? level_for(std::move(*read)) : std::unexpected(read.error());
      if (!level) {
        levels_.clear();
        return std::unexpected(level.error());
      }
      levels_.push_back(std::move(*level));
    }
    if (first_visit) return number;
  }
  return std::nullopt;
}

std::expected<void, StorageError> walk_page_numbers(
    PageStore& store, const TreeParams& params, const std::optional<TreeRoot>& root,
    const std::function<std::expected<void, StorageError>(PageNumber)>& visit) {
  if (!root) return {};
  QIRO_TRY(walk, PageNumberWalk::load(root->root, params, store));
  while (true) {
    QIRO_TRY(page, walk.next());
    if (!page) return {};
    // An error from `visit` ends the walk early and is passed on.
    if (auto r = visit(*page); !r) return r;
  }
}

}  // namespace vask
