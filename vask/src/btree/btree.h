// Copy-on-write B-trees over a page store: lookup, range iteration, insert
// with splits, delete with merges, checksum finalisation and verification,
// and page walks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "btree/page_format.h"
#include "page_store.h"
#include "vask/value_guard.h"

namespace vask {

// Deepest tree a descent follows; a damaged file with a cycle or an absurd
// depth is Corrupted instead of recursing for ever.
inline constexpr int kMaxTreeDepth = 64;

// What one mutation works on. `freed` collects committed pages that the
// mutation replaced; pages of the running transaction are freed at once
// when `modify_uncommitted` is set.
struct MutationContext {
  PageStore& store;
  const TreeParams& params;
  PageTracker* tracker;
  std::vector<PageNumber>& freed;
  bool modify_uncommitted = true;
};

// Lookup of one key; none when absent.
std::expected<std::optional<ValueGuard>, StorageError> btree_get(PageStore& store, const TreeParams& params,
                                                                 const std::optional<TreeRoot>& root, ByteView key,
                                                                 ReadHint hint = ReadHint::kMaybeDirty);

// The same from `page`, the tree's root page as read before in the same
// snapshot (a reader that keeps its root page at hand skips reading it).
std::expected<std::optional<ValueGuard>, StorageError> btree_get_from(PageStore& store, const TreeParams& params,
                                                                      ReadOnlyPage page, ByteView key,
                                                                      ReadHint hint = ReadHint::kMaybeDirty);
// The same with the value copied out of its leaf.
std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> btree_copy_from(
    PageStore& store, const TreeParams& params, const ReadOnlyPage& page, ByteView key,
    ReadHint hint = ReadHint::kMaybeDirty);

// Inserts or replaces; updates `root` only on success; returns the old value.
std::expected<std::optional<ValueGuard>, StorageError> btree_insert(MutationContext& ctx, std::optional<TreeRoot>& root,
                                                                    ByteView key, ByteView value);

// The value bytes of one entry, writable inside their leaf page, which the
// guard holds exclusively: release it before the tree is read or changed
// again. Releasing hands the page back to the store's write buffer.
class WritableValueGuard {
 public:
  WritableValueGuard(MutablePage page, std::size_t start, std::size_t length)
      : page_(std::move(page)), start_(start), length_(length) {}
  std::span<std::uint8_t> value() { return page_.data_mut().subspan(start_, length_); }
  PageNumber page() const { return page_.number(); }
  std::size_t offset() const { return start_; }

 private:
  MutablePage page_;
  std::size_t start_;
  std::size_t length_;
};

// Inserts `key` (replacing any value it had) with `length` zero bytes and
// hands them back writable, for the caller to fill in place. `length` of
// at least 8 is the caller's duty. Updates `root` only on success.
std::expected<WritableValueGuard, StorageError> btree_insert_reserve(MutationContext& ctx,
                                                                     std::optional<TreeRoot>& root, ByteView key,
                                                                     std::uint32_t length);

// Removes `key`; updates `root` only on success; returns the removed value.
std::expected<std::optional<ValueGuard>, StorageError> btree_remove(MutationContext& ctx, std::optional<TreeRoot>& root,
                                                                    ByteView key);

// Overwrites the value of `key` inside the tree's pages, which must all be
// uncommitted, with a value of the same length. Allocates nothing.
std::expected<void, StorageError> btree_insert_inplace(PageStore& store, const TreeParams& params,
                                                       const std::optional<TreeRoot>& root, ByteView key,
                                                       ByteView value);

// Hashes every uncommitted page reachable through uncommitted pages,
// bottom-up, writing child checksums into their parents; returns the root
// with its real checksum.
std::expected<std::optional<TreeRoot>, StorageError> finalize_dirty_checksums(
    PageStore& store, const TreeParams& params, const std::optional<TreeRoot>& root);

// True when every page's checksum matches what its parent (or the root
// record) stores for it.
std::expected<bool, StorageError> verify_checksum(PageStore& store, const TreeParams& params,
                                                  const std::optional<TreeRoot>& root);

// The page numbers from a walk's first page down to the visited page,
// that first page first. Never empty.
using VisitPath = std::vector<PageNumber>;
using PathVisitor = std::function<std::expected<void, StorageError>(const VisitPath&)>;
using PageHook = std::function<std::expected<void, StorageError>(const VisitPath&, const ReadOnlyPage&)>;

// Walks the tree under the path's last page depth first, each page before
// its children and children in slot order. `visit` (may be empty) sees the
// path of each page before the page is read; `after_read` (may be empty)
// sees it with the page's bytes once read. The first error of a read, of a
// damaged page, of the visitor or of the hook ends the walk.
std::expected<void, StorageError> btree_visit_pages(PageStore& store, const TreeParams& params, VisitPath path,
                                                    const PathVisitor& visit, const PageHook& after_read = {});

// Calls `visit` for every page of the tree (branches before their
// children), each once, with its bytes.
std::expected<void, StorageError> visit_tree_pages(
    PageStore& store, const TreeParams& params, const std::optional<TreeRoot>& root,
    const std::function<std::expected<void, StorageError>(const ReadOnlyPage&)>& visit);

struct Bound {
  enum class Kind { kUnbounded, kIncluded, kExcluded };
  Kind kind = Kind::kUnbounded;
  std::vector<std::uint8_t> key;
  static Bound unbounded() { return {}; }
  static Bound included(ByteView k) { return {Kind::kIncluded, {k.begin(), k.end()}}; }
  static Bound excluded(ByteView k) { return {Kind::kExcluded, {k.begin(), k.end()}}; }
};

// Forward iteration over the entries whose keys lie between two bounds.
// Each leaf is read once. Holds the pages it is on.
class RangeIter {
 public:
  static std::expected<RangeIter, StorageError> open(PageStore& store, const TreeParams& params,
                                                     const std::optional<TreeRoot>& root,
                                                     Bound start, Bound end,
                                                     ReadHint hint = ReadHint::kMaybeDirty);
  struct Item {
    ValueGuard key;
    ValueGuard value;
  };
  // The next entry, none at the end.
  std::expected<std::optional<Item>, StorageError> next();
  // The same as views into the page the iterator is on: valid until the
  // next call or the iterator's end, and no page is shared for it.
  std::expected<std::optional<Entry>, StorageError> next_view();
  // The next entry as byte ranges of its leaf, which it shares.
  struct PageEntry {
    PageBuffer page;
    std::size_t key_start = 0, key_length = 0;
    std::size_t value_start = 0, value_length = 0;
  };
  std::expected<std::optional<PageEntry>, StorageError> next_entry();

 private:
  struct Frame {
    ReadOnlyPage page;
    std::size_t index = 0;
    std::size_t count = 0;  // entries of a leaf, children of a branch
    bool leaf = false;
    LeafView leaf_view;      // of a leaf
    BranchView branch_view;  // of a branch
    ReadOnlyPage ahead;      // of a branch over leaves: child index + 1, read early
  };
  std::expected<void, StorageError> descend(PageNumber page, const Bound* seek);
  void read_ahead();
  // Moves to the next entry (its offsets in `current_`); false at the end.
  std::expected<bool, StorageError> advance();
  LeafView::EntryOffsets current_{};
  PageStore* store_ = nullptr;
  const TreeParams* params_ = nullptr;
  ReadHint hint_ = ReadHint::kMaybeDirty;
  Bound end_;
  std::vector<Frame> stack_;
  bool done_ = false;
};

}  // namespace vask
