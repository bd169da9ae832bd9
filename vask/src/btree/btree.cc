/*
 * Serves reads over a page-based tree, and computes and checks its checksums. Lookups go from a
 * first page through branch pages to one leaf, and either lend the value inside its page or copy
 * it out. Checksums are built bottom-up, because each branch page stores those of its children,
 * and are verified top-down from the one in the tree's root record. Range scans keep a stack of
 * frames from the root to the current leaf and move it on one entry at a time. Depth is limited on
 * every path down, so a damaged tree with a cycle ends in an error rather than an endless walk.
 */
#include "btree/btree.h"

#include <cstring>

#include <fmt/format.h>

#include "btree/build.h"
#include "btree/mutator.h"
#include "qiro/base/try.h"
#include "util/bytes.h"

namespace vask {

std::expected<std::optional<ValueGuard>, StorageError> btree_get(PageStore& store, const TreeParams& params,
                                                                 const std::optional<TreeRoot>& root, ByteView key,
                                                                 ReadHint hint) {
  // A tree without a root holds no entries, so the key is simply absent; that is not an error.
  if (!root) return std::nullopt;
  QIRO_TRY(page, store.get_page_with_hint(root->root, hint));
  return btree_get_from(store, params, std::move(page), key, hint);
}

namespace {

// The descent of a lookup from `page` down to the leaf that would hold
// `key`; `at_leaf(leaf, start, length)` makes the result from the value's
// bytes inside that leaf's page, where `leaf()` gives the leaf's page. The
// pages below the first are read lent (PageStore::get_page_lent): each is
// done with before the next read.
template <typename Result, typename AtLeaf>
std::expected<std::optional<Result>, StorageError> descend(PageStore& store, const TreeParams& params,
                                                           const ReadOnlyPage& first, ByteView key, ReadHint hint,
                                                           AtLeaf at_leaf) {
  PageNumber current = first.number();
  ByteView bytes = first.data();
  // Holds the current page when get_page_lent hands over a reference. If it stays empty below the
  // first page, `bytes` is merely lent and a reference must be fetched before a guard can be made.
  PageBuffer kept;
  // The first page has depth 0. A leaf at depth kMaxTreeDepth is still searched, while a branch
  // there leaves the loop and yields too_deep.
  for (int depth = 0; depth <= kMaxTreeDepth; ++depth) {
    if (!bytes.empty() && bytes[0] == kLeafPage) {
      QIRO_TRY(leaf, LeafView::make(bytes, current, params));
      leaf.prefetch_search();
      QIRO_TRY(found, leaf.search(key));
      if (!found.second) return std::nullopt;
      QIRO_TRY(vr, leaf.value_range(found.first));
      // Must be called at most once, since it moves `kept` away. The bytes themselves stay where
      // they are, so offsets found in the leaf remain valid for the page returned.
      auto page = [&]() -> std::expected<ReadOnlyPage, StorageError> {
        if (depth == 0) return first;
        if (kept) return ReadOnlyPage(current, std::move(kept));
        // Lent from the recent pages: take a reference now.
        return store.get_page_with_hint(current, hint);
      };
      return at_leaf(page, bytes, vr.first, vr.second - vr.first);
    }
    // The emptiness test comes first because an empty page has no type byte to read.
    if (bytes.empty() || bytes[0] != kBranchPage) return std::unexpected(bad_type(current));
    QIRO_TRY(branch, BranchView::make(bytes, current, params));
    branch.prefetch_search();
    QIRO_TRY(c, branch.search(key));
    if (depth == kMaxTreeDepth) break;
    current = branch.child(c);
    // This read may end the loan of the parent page, so `branch` and the old `bytes` must not be
    // used after it; the child's number was copied out beforehand.
    QIRO_TRY(child, store.get_page_lent(current, hint, kept));
    bytes = ByteView(child->data(), child->size());
  }
  return std::unexpected(too_deep());
}

}  // namespace

std::expected<std::optional<ValueGuard>, StorageError> btree_get_from(PageStore& store, const TreeParams& params,
                                                                      ReadOnlyPage page, ByteView key,
                                                                      ReadHint hint) {
  // The guard takes its own page reference and uses only the value's offset and length, so the
  // lent view passed to the callback is ignored.
  return descend<ValueGuard>(
      store, params, page, key, hint,
      [](auto& leaf, ByteView, std::size_t start, std::size_t length) -> std::expected<std::optional<ValueGuard>, StorageError> {
        QIRO_TRY(held, leaf());
        return ValueGuard::read_only_page(std::move(held), start, length);
      });
}

namespace {

// One page of a copying lookup's way down, taken while the page store
// shows the page: a branch gives the child to read next, a leaf the copied
// value. Nothing of the page is kept after it.
struct CopyStep {
  const TreeParams* params;
  ByteView key;
  // The caller sets this before every take; it gives the page views and error texts the number of
  // the page being looked at.
  PageNumber page;
  enum class Outcome { kDescend, kFound, kAbsent, kFailed } outcome = Outcome::kFailed;
  // Meaningful only after kDescend, just as `value` is after kFound and `error` after kFailed.
  PageNumber child;
  std::vector<std::uint8_t> value;
  std::optional<StorageError> error;

  void fail(StorageError e) {
    outcome = Outcome::kFailed;
    error = std::move(e);
  }

  // Runs as a callback without a return value, so each path through it records its result in
  // `outcome`, and failures go through `fail` to keep `error` filled.
  void take(ByteView bytes) {
    if (!bytes.empty() && bytes[0] == kLeafPage) {
      auto leaf = LeafView::make(bytes, page, *params);
      if (!leaf) return fail(leaf.error());
      leaf->prefetch_search();
      auto found = leaf->search(key);
      if (!found) return fail(found.error());
      if (!found->second) {
        outcome = Outcome::kAbsent;
        return;
      }
      auto range = leaf->value_range(found->first);
      if (!range) return fail(range.error());
      // The page may be gone once the callback returns, so the bytes are copied here. The range is
      // start and end, not start and length: 100 and 120 copy 20 bytes.
      value.assign(bytes.data() + range->first, bytes.data() + range->second);
      outcome = Outcome::kFound;
      return;
    }
    if (bytes.empty() || bytes[0] != kBranchPage) return fail(bad_type(page));
    auto branch = BranchView::make(bytes, page, *params);
    if (!branch) return fail(branch.error());
    branch->prefetch_search();
    auto c = branch->search(key);
    if (!c) return fail(c.error());
    child = branch->child(*c);
    outcome = Outcome::kDescend;
  }
};

}  // namespace

std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> btree_copy_from(PageStore& store,
                                                                                      const TreeParams& params,
                                                                                      const ReadOnlyPage& page,
                                                                                      ByteView key, ReadHint hint) {
  // The first page is already held by the caller and is taken directly; only the pages below it go
  // through visit_page.
  CopyStep step{&params, key, page.number()};
  step.take(page.data());
  for (int depth = 0; step.outcome == CopyStep::Outcome::kDescend; ++depth) {
    // Checked before another page is read: the page at depth kMaxTreeDepth may be a leaf, but not
    // a branch that leads further down.
    if (depth == kMaxTreeDepth) return std::unexpected(too_deep());
    step.page = step.child;
    // The callback captures nothing and reaches the step through the context pointer. If the visit
    // itself fails, the function returns at once, so a stale outcome is never acted on.
    QIRO_TRY_VOID(store.visit_page(
        step.page, hint, [](void* context, const PageBytes& bytes) {
          static_cast<CopyStep*>(context)->take(ByteView(bytes.data(), bytes.size()));
        },
        &step));
  }
  switch (step.outcome) {
    case CopyStep::Outcome::kFound:
      return std::move(step.value);
    case CopyStep::Outcome::kAbsent:
      return std::nullopt;
    default:
      // Only kFailed arrives here, because the loop does not end on kDescend; `fail` has set the
      // error by then.
      return std::unexpected(std::move(*step.error));
  }
}

namespace {

// Hashes the subtree under `page`, children first, and writes their checksums into the page before
// hashing it. The page's own checksum is returned for the parent, or the root record, to store.
std::expected<Checksum128, StorageError> finalize_helper(PageStore& store, const TreeParams& params,
                                                         PageNumber page, int depth) {
  if (depth > kMaxTreeDepth) return std::unexpected(too_deep());
  // Filling in checksums changes pages in place, which is allowed only for pages of the running
  // transaction.
  if (!store.is_uncommitted(page)) internal_fault("assertion failed: self.mem.uncommitted(page_number)");
  std::vector<std::pair<std::size_t, Checksum128>> updates;
  std::size_t n = 0;
  {
    // The read handle and the branch view into it end with this block, before the same page is
    // requested for writing below. That is why the new checksums are collected in `updates` first.
    QIRO_TRY(read, store.get_page(page));
    ByteView bytes = read.data();
    if (!bytes.empty() && bytes[0] == kLeafPage) return leaf_checksum(bytes, page, params);
    if (bytes.empty() || bytes[0] != kBranchPage) return std::unexpected(bad_type(page));
    QIRO_TRY(branch, BranchView::make(bytes, page, params));
    n = branch.key_count();
    // Every page this transaction created or changed is referred to with the
    // pending checksum, and a change always rewrites the whole path above
    // it: a slot holding a real checksum points at a committed page or at
    // one hashed before and untouched since, which would hash the same
    // again. Only pending slots need the page store's answer.
    for (std::size_t i = 0; i <= n; ++i) {
      if (branch.child_checksum(i) != kPendingChecksum) continue;
      PageNumber child = branch.child(i);
      if (store.is_uncommitted(child)) {
        QIRO_TRY(c, finalize_helper(store, params, child, depth + 1));
        updates.emplace_back(i, c);
      }
    }
  }
  QIRO_TRY(writable, store.get_page_mut(page));
  auto out = writable.data_mut();
  // Child checksums lie one after another from byte 8, 16 bytes each: that of child 2 fills bytes
  // 40 to 55.
  for (auto [i, c] : updates) checksum_to_le_bytes(c, std::span<std::uint8_t, 16>(out.data() + 8 + 16 * i, 16));
  // Hashed only after the slots are filled, so that the result covers the children's final
  // checksums.
  return branch_checksum(writable.data(), page, params);
}

// False means that stored contents do not match; an error means that the check could not be
// carried out, for instance because a page read failed.
std::expected<bool, StorageError> verify_helper(PageStore& store, const TreeParams& params,
                                                PageNumber page, Checksum128 expected, int depth) {
  if (depth > kMaxTreeDepth) return std::unexpected(too_deep());
  QIRO_TRY(read, store.get_page(page));
  // A page that cannot even be parsed fails verification like a wrong
  // checksum: after a crash it is simply a page that never reached the disk.
  auto actual = page_checksum(read.data(), page, params);
  if (!actual || *actual != expected) return false;
  if (read.data()[0] == kBranchPage) {
    auto branch = BranchView::make(read.data(), page, params);
    if (!branch) return false;
    for (std::size_t i = 0; i <= branch->key_count(); ++i) {
      auto ok = verify_helper(store, params, branch->child(i), branch->child_checksum(i), depth + 1);
      // The first mismatch or error ends the walk, and the remaining children are not read.
      if (!ok || !*ok) return ok;
    }
  }
  return true;
}

std::expected<void, StorageError> visit_helper(PageStore& store, const TreeParams& params, VisitPath& path,
                                               const PathVisitor& visit, const PageHook* after_read) {
  // The limit counts every page in the path, including those the caller put there before the walk
  // began.
  if (path.size() > static_cast<std::size_t>(kMaxTreeDepth)) return std::unexpected(too_deep());
  // The visitor sees each page before it is read: a page whose read fails
  // has been visited too.
  if (visit) {
    if (auto r = visit(path); !r) return r;
  }
  const PageNumber page = path.back();
  QIRO_TRY(read, store.get_page(page));
  // The hook sees the page before its type and layout are checked, so it may be given a damaged
  // one.
  if (after_read && *after_read) {
    if (auto r = (*after_read)(path, read); !r) return r;
  }
  ByteView bytes = read.data();
  if (!bytes.empty() && bytes[0] == kLeafPage) {
    // The view is built only so that a malformed leaf is reported; a leaf has no children to
    // follow.
    QIRO_TRY_VOID(LeafView::make(bytes, page, params));
    return {};
  }
  if (bytes.empty() || bytes[0] != kBranchPage) return std::unexpected(bad_type(page));
  QIRO_TRY(branch, BranchView::make(bytes, page, params));
  for (std::size_t i = 0; i <= branch.key_count(); ++i) {
    path.push_back(branch.child(i));
    auto r = visit_helper(store, params, path, visit, after_read);
    // Popped before the result is looked at, so the path is restored on failure too.
    path.pop_back();
    if (!r) return r;
  }
  return {};
}

}  // namespace

std::expected<std::optional<TreeRoot>, StorageError> finalize_dirty_checksums(
    PageStore& store, const TreeParams& params, const std::optional<TreeRoot>& root) {
  if (!root) return std::nullopt;
  // A committed root means nothing below it changed, so its stored checksum still holds.
  if (!store.is_uncommitted(root->root)) return root;
  QIRO_TRY(c, finalize_helper(store, params, root->root, 0));
  TreeRoot out = *root;
  out.checksum = c;
  return out;
}

std::expected<bool, StorageError> verify_checksum(PageStore& store, const TreeParams& params,
                                                  const std::optional<TreeRoot>& root) {
  if (!root) return true;
  return verify_helper(store, params, root->root, root->checksum, 0);
}

std::expected<void, StorageError> btree_visit_pages(PageStore& store, const TreeParams& params, VisitPath path,
                                                    const PathVisitor& visit, const PageHook& after_read) {
  // The walk starts at the last page of the path, so there must be one.
  if (path.empty()) internal_fault("page walk without a starting page");
  return visit_helper(store, params, path, visit, &after_read);
}

std::expected<void, StorageError> visit_tree_pages(
    PageStore& store, const TreeParams& params, const std::optional<TreeRoot>& root,
    const std::function<std::expected<void, StorageError>(const ReadOnlyPage&)>& visit) {
  if (!root) return {};
  return btree_visit_pages(store, params, {root->root}, nullptr,
                           [&](const VisitPath&, const ReadOnlyPage& page) { return visit(page); });
}

// ---- range iteration ----

std::expected<RangeIter, StorageError> RangeIter::open(PageStore& store, const TreeParams& params,
                                                       const std::optional<TreeRoot>& root, Bound start,
                                                       Bound end, ReadHint hint) {
  RangeIter it;
  // Store and parameters are kept as pointers and must outlive the iterator.
  it.store_ = &store;
  it.params_ = &params;
  it.hint_ = hint;
  it.end_ = std::move(end);
  if (!root) {
    it.done_ = true;
    return it;
  }
  // The start bound is needed for this first descent only; the end bound is kept and compared with
  // each entry in `advance`.
  QIRO_TRY_VOID(it.descend(root->root, &start));
  return it;
}

// Pushes a frame for each page from `number` down to a leaf. With `seek` every level is positioned
// by the bound's key; without it the frames keep their initial index, as when moving on to the
// next subtree.
std::expected<void, StorageError> RangeIter::descend(PageNumber number, const Bound* seek) {
  while (true) {
    if (stack_.size() > static_cast<std::size_t>(kMaxTreeDepth)) return std::unexpected(too_deep());
    Frame frame;
    if (!stack_.empty() && stack_.back().ahead.buffer() && stack_.back().ahead.number() == number) {
      frame.page = std::move(stack_.back().ahead);
      // Reset explicitly, so that a page already handed over cannot be matched a second time.
      stack_.back().ahead = ReadOnlyPage();
    } else {
      QIRO_TRY(page, store_->get_page_with_hint(number, hint_));
      frame.page = std::move(page);
    }
    ByteView bytes = frame.page.data();
    if (!bytes.empty() && bytes[0] == kLeafPage) {
      QIRO_TRY(leaf, LeafView::make(bytes, number, *params_));
      frame.leaf = true;
      frame.count = leaf.count();
      frame.leaf_view = leaf;
      if (seek && seek->kind != Bound::Kind::kUnbounded) {
        QIRO_TRY(found, leaf.search(seek->key));
        // If the key is found at index 3, an excluded start begins at 4 and an included one at 3.
        // An index equal to the count is fine: `advance` then goes on to the next leaf.
        frame.index = found.first + (found.second && seek->kind == Bound::Kind::kExcluded ? 1 : 0);
      }
      stack_.push_back(std::move(frame));
      read_ahead();
      return {};
    }
    if (bytes.empty() || bytes[0] != kBranchPage) return std::unexpected(bad_type(number));
    QIRO_TRY(branch, BranchView::make(bytes, number, *params_));
    frame.count = branch.key_count() + 1;
    frame.branch_view = branch;
    if (seek && seek->kind != Bound::Kind::kUnbounded) {
      QIRO_TRY(c, branch.search(seek->key));
      frame.index = c;
    }
    // Read before the frame is moved onto the stack, since the index is needed from it.
    PageNumber child = branch.child(frame.index);
    stack_.push_back(std::move(frame));
    number = child;
  }
}

// A scan spends most of its time waiting for pages to arrive from memory:
// while the entries of one leaf are handed out, the next leaf under the
// same branch is looked up and its first bytes are requested. A failed
// read is left for the step that needs the page to report.
void RangeIter::read_ahead() {
  // A leaf that is itself the root has no parent, and so no neighbour to fetch.
  if (stack_.size() < 2) return;
  Frame& parent = stack_[stack_.size() - 2];
  // After the branch's last child the next leaf hangs under another branch, and it is not fetched
  // early.
  if (parent.index + 1 >= parent.count) return;
  auto page = store_->get_page_with_hint(parent.branch_view.child(parent.index + 1), hint_);
  if (!page) return;
  ByteView bytes = page->data();
  // Requests at most eight 64-byte steps, at offsets 0 to 448.
  for (std::size_t at = 0; at < bytes.size() && at < 512; at += 64) __builtin_prefetch(bytes.data() + at);
  // Kept in the parent's frame, where `descend` looks for it when the scan moves to that child.
  parent.ahead = std::move(*page);
}

std::expected<std::optional<RangeIter::Item>, StorageError> RangeIter::next() {
  QIRO_TRY(more, advance());
  if (!more) return std::nullopt;
  const ReadOnlyPage& page = stack_.back().page;
  // Both guards hold the page themselves, so they stay readable after the iterator moves on or is
  // destroyed.
  return Item{ValueGuard::read_only_page(page, current_.key_start, current_.key_end - current_.key_start),
              ValueGuard::read_only_page(page, current_.value_start, current_.value_end - current_.value_start)};
}

std::expected<std::optional<RangeIter::PageEntry>, StorageError> RangeIter::next_entry() {
  QIRO_TRY(more, advance());
  if (!more) return std::nullopt;
  // Shares one reference to the page for key and value, with offsets into it instead of two
  // guards.
  return PageEntry{stack_.back().page.buffer(), current_.key_start, current_.key_end - current_.key_start,
                   current_.value_start, current_.value_end - current_.value_start};
}

std::expected<std::optional<Entry>, StorageError> RangeIter::next_view() {
  QIRO_TRY(more, advance());
  if (!more) return std::nullopt;
  // No reference is taken: the views borrow from the frame's page and must be used before the
  // iterator is moved again, which may drop that page.
  ByteView page = stack_.back().page.data();
  return Entry{page.subspan(current_.key_start, current_.key_end - current_.key_start),
               page.subspan(current_.value_start, current_.value_end - current_.value_start)};
}

// On true, `current_` holds the entry's offsets and the top frame is the leaf they refer to; the
// three callers above depend on both.
std::expected<bool, StorageError> RangeIter::advance() {
  while (!done_ && !stack_.empty()) {
    Frame& top = stack_.back();
    if (top.leaf && top.index < top.count) {
      QIRO_TRY(offsets, top.leaf_view.entry_offsets(top.index++));
      if (end_.kind != Bound::Kind::kUnbounded) {
        ByteView key = top.page.data().subspan(offsets.key_start, offsets.key_end - offsets.key_start);
        int c = params_->compare(key, end_.key);
        // With an end key of 20, an excluded bound stops at entry 20, while an included one
        // returns it and stops at the next greater key.
        if (c > 0 || (c == 0 && end_.kind == Bound::Kind::kExcluded)) {
          done_ = true;
          // Lets go of the pages at once instead of holding them until the iterator is destroyed.
          stack_.clear();
          return false;
        }
      }
      current_ = offsets;
      return true;
    }
    // The top is a used-up leaf or a branch whose children are all done. `top` is dangling from
    // here on.
    stack_.pop_back();
    if (stack_.empty()) break;
    Frame& parent = stack_.back();
    // With 3 children the index goes from 2 to 3, no child is left, and the next round pops this
    // branch as well.
    if (++parent.index < parent.count) {
      // The child's number is worked out before the call; `descend` pushes frames and may move the
      // stack's storage, so `parent` must not be used afterwards.
      QIRO_TRY_VOID(descend(parent.branch_view.child(parent.index), nullptr));
    }
  }
  done_ = true;
  return false;
}

}  // namespace vask
