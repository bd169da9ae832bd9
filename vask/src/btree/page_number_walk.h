// A walk that reports the number of every page of a tree once, the root
// first, each branch before its children and the children in slot order.
// It keeps one level per branch it stands in, never recursing, so a
// damaged tree costs at most the depth cap.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "btree/btree.h"

namespace vask {

class PageNumberWalk {
 public:
  // range_state_load_page: a walk standing at `page`, which is read now
  // (its read error is returned). `params` and `store` must outlive it.
  static std::expected<PageNumberWalk, StorageError> load(PageNumber page, const TreeParams& params,
                                                          PageStore& store);
  // page_number_walk_next: the next page number, none at the end. A failed
  // read or a damaged page is returned once; every later call gives none.
  std::expected<std::optional<PageNumber>, StorageError> next();

 private:
  struct Level {
    ReadOnlyPage page;
    std::size_t index = 0;  // the child to enter next
    std::size_t children = 0;
    bool leaf = false;
  };
  PageNumberWalk(const TreeParams& params, PageStore& store) : params_(&params), store_(&store) {}
  std::expected<Level, StorageError> level_for(ReadOnlyPage page) const;

  const TreeParams* params_;
  PageStore* store_;
  std::vector<Level> levels_;  // the lowest level last
};

// Calls `visit` with every page number of the tree under `root` (nothing
// for an empty tree), by a PageNumberWalk.
std::expected<void, StorageError> walk_page_numbers(
    PageStore& store, const TreeParams& params, const std::optional<TreeRoot>& root,
    const std::function<std::expected<void, StorageError>(PageNumber)>& visit);

}  // namespace vask
