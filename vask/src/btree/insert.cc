// Copy-on-write insertion: the leaf step puts the entry into its leaf (in
// place, into a copy, or into rebuilt and maybe split leaves), the branch
// step descends and then takes in what the child step gave back, and the
// tree grows a new root when its old root split.
#include <cstring>

#include "btree/build.h"
#include "btree/mutator.h"
#include "qiro/base/try.h"

namespace vask {

namespace {

// What one step hands to the step above it. `page` goes into the child slot the descent came
// through; when `split` is set, `page` is the left half, and the separator and right page make one
// more slot. `old_value` is set when the key was already there, which is how btree_insert knows
// whether the entry count grows.
struct InsertOutcome {
  ChildRef page;
  std::optional<SplitResult> split;
  std::optional<ValueGuard> old_value;
};

// Declared ahead because this function and the branch step call each other, one round per tree
// level. `checksum` is the one stored for `page` in its parent; the leaf step needs it when the
// old leaf stays unchanged and only gains a sibling.
std::expected<InsertOutcome, StorageError> insert_helper(MutationContext& ctx, ReadOnlyPage page, Checksum128 checksum,
                                                         ByteView key, ByteView value, int depth);

// The leaf step: `page` is the leaf that holds (or will hold) `key`.
std::expected<InsertOutcome, StorageError> insert_into_leaf(MutationContext& ctx, ReadOnlyPage& page,
                                                            Checksum128 checksum, ByteView key, ByteView value) {
  const TreeParams& p = ctx.params;
  const std::uint32_t page_size = ctx.store.page_size();
  ByteView bytes = page.data();
  auto leaf = LeafView::make(bytes, page.number(), p);
  if (!leaf) return std::unexpected(leaf.error());
  // When the key is absent, `i` is the index it would take, which equals `n` when the key sorts
  // after every entry.
  QIRO_TRY(found, leaf->search(key));
  auto [i, present] = found;
  std::size_t n = leaf->count();
  QIRO_TRY(total, leaf->total_length());
  // A lone entry that fills a page stays where it is; the new key gets a
  // leaf of its own.
  if (n == 1 && !present && total >= page_size) {
    // The old leaf is not written here, so its number and checksum go up as they were. The
    // separator is the largest key of the left page, because a branch search that meets an equal
    // key goes left: with "m" in the leaf, a new "c" goes left under separator "c", while a new
    // "x" goes right under separator "m".
    Entry single{key, value};
    QIRO_TRY(fresh, build_leaf(ctx, std::span(&single, 1)));
    InsertOutcome out;
    if (i == 0) {
      out.page = fresh;
      out.split = SplitResult{{}, copy_of(key), ChildRef{page.number(), checksum}, 1};
    } else {
      QIRO_TRY(old_key, leaf->key(0));
      out.page = ChildRef{page.number(), checksum};
      out.split = SplitResult{{}, copy_of(old_key), fresh, 1};
    }
    return out;
  }
  std::optional<std::pair<std::size_t, std::size_t>> old_range;
  if (present) {
    QIRO_TRY(r, leaf->value_range(i));
    old_range = r;
  }
  // Both must hold before a page is changed where it lies: the context permits it and the store
  // counts the page as uncommitted. Otherwise a new page takes its place.
  bool uncommitted = ctx.modify_uncommitted && ctx.store.is_uncommitted(page.number());
  const bool room = LeafMutator::has_room(bytes, page.number(), i, present, p, key, value);
  // has_room looks at the last offset and at entry `i`, while the mutator shifts end offsets
  // without comparing them with one another, so offsets_sound is asked as well. A leaf longer than
  // one base page is not copied this way.
  if (!uncommitted && room && bytes.size() == page_size && offsets_sound(*leaf)) {
    // The new leaf would be this one with one entry changed and would
    // still fit one page: copy it and change the copy.
    QIRO_TRY(fresh, copy_page(ctx, bytes));
    LeafMutator(fresh, p).insert(i, present, key, value);
    InsertOutcome out;
    out.page = ChildRef{fresh.number(), kPendingChecksum};
    if (present) {
      // The guard reads the old value out of the replaced page, so that page is queued in
      // `ctx.freed`. Without an old value this step leaves no reader behind and passes the page to
      // release_replaced_page.
      out.old_value = ValueGuard::read_only_page(page, old_range->first, old_range->second - old_range->first);
      ctx.freed.push_back(page.number());
    } else {
      QIRO_TRY_VOID(release_replaced_page(ctx, page.number()));
    }
    return out;
  }
  if (uncommitted && room) {
    InsertOutcome out;
    if (old_range) {
      // The guard has to be made before the write below, which changes these bytes where they lie.
      out.old_value = ValueGuard::owned(bytes.subspan(old_range->first, old_range->second - old_range->first));
    }
    // Only the number is kept, because the read handle must go first: LeafMutator needs the page's
    // buffer to itself. `bytes` and `leaf` must not be used after this.
    PageNumber number = page.number();
    page = ReadOnlyPage();
    QIRO_TRY(writable, ctx.store.get_page_mut(number));
    LeafMutator(writable, p).insert(i, present, key, value);
    out.page = ChildRef{number, kPendingChecksum};
    return out;
  }
  // The general way, for a leaf without room or one that cannot be copied. The entries are views
  // into `page`, so its handle stays until the new leaves are built.
  std::vector<Entry> entries;
  entries.reserve(n + 1);
  for (std::size_t k = 0; k < n; ++k) {
    // With three entries and i = 1, a new key gives e0, new, e1, e2, and a present key gives e0,
    // new, e2. An index equal to `n` is never met in this loop, so that entry is appended after
    // it.
    if (k == i) entries.push_back({key, value});
    if (k == i && present) continue;
    QIRO_TRY(e, leaf->entry(k));
    entries.push_back(e);
  }
  if (i == n) entries.push_back({key, value});
  InsertOutcome out;
  if (leaf_should_split(entries, p, page_size)) {
    QIRO_TRY(split, build_leaf_split(ctx, entries));
    out.page = split.left;
    out.split = std::move(split);
  } else {
    QIRO_TRY(built, build_leaf(ctx, entries));
    out.page = built;
  }
  if (present) {
    const std::size_t length = old_range->second - old_range->first;
    // On an uncommitted page the guard is built on the buffer instead of the page, and the page is
    // freed at once. A committed page stays readable through the guard and is queued.
    out.old_value = uncommitted ? ValueGuard::counted(page.buffer(), old_range->first, length)
                                : ValueGuard::read_only_page(page, old_range->first, length);
    if (uncommitted) {
      QIRO_TRY_VOID(ctx.store.free_page(page.number(), ctx.tracker));
    } else {
      ctx.freed.push_back(page.number());
    }
  } else {
    QIRO_TRY_VOID(release_replaced_page(ctx, page.number()));
  }
  return out;
}

// A new branch (or two, when it outgrows a page) in place of `branch`, with
// child slot `c` replaced by what the child step gave back.
std::expected<InsertOutcome, StorageError> rebuild_branch_after_insert(MutationContext& ctx, ReadOnlyPage& page,
                                                                       const BranchView& branch, std::size_t c,
                                                                       InsertOutcome& below) {
  const TreeParams& p = ctx.params;
  const std::uint32_t page_size = ctx.store.page_size();
  BranchParts parts;
  // Walks the old slots in order. With children A B C, keys k0 k1, c = 1 and a child that split
  // into L and R at s, the result is children A L R C with keys k0 s k1.
  for (std::size_t k = 0; k <= branch.key_count(); ++k) {
    if (k == c) {
      parts.children.push_back(below.page);
      if (below.split) {
        parts.keys.push_back(below.split->separator);
        parts.children.push_back(below.split->right);
      }
    } else {
      parts.children.push_back({branch.child(k), branch.child_checksum(k)});
    }
    if (k < branch.key_count()) {
      QIRO_TRY(key_k, branch.key(k));
      parts.keys.push_back(key_k);
    }
  }
  InsertOutcome out;
  if (branch_should_split(parts, p, page_size)) {
    QIRO_TRY(split, build_branch_split(ctx, parts));
    out.page = split.left;
    out.split = std::move(split);
  } else {
    QIRO_TRY(built, build_branch(ctx, parts.children, parts.keys));
    out.page = built;
  }
  // The old keys were read from this page while the new branches were built, so its handle is
  // dropped only now, and before its number is released.
  PageNumber old = page.number();
  page = ReadOnlyPage();
  QIRO_TRY_VOID(release_replaced_page(ctx, old));
  return out;
}

// The branch step: descends into the child that covers `key`, then records
// the child's new page in this branch (in place, in a copy, or rebuilt).
std::expected<InsertOutcome, StorageError> insert_into_branch(MutationContext& ctx, ReadOnlyPage& page, ByteView key,
                                                              ByteView value, int depth) {
  const std::uint32_t page_size = ctx.store.page_size();
  const TreeParams& p = ctx.params;
  ByteView bytes = page.data();
  // insert_helper sends every page that is not a leaf here, so other page types are caught at this
  // point.
  if (bytes[0] != kBranchPage) return std::unexpected(bad_type(page.number()));
  auto branch = BranchView::make(bytes, page.number(), p);
  if (!branch) return std::unexpected(branch.error());
  QIRO_TRY(c, branch->search(key));
  auto child = ctx.store.get_page(branch->child(c));
  if (!child) return std::unexpected(child.error());
  // The child's handle is moved in so that the child step can drop it before writing. This
  // branch's own handle stays, which keeps `bytes` and `branch` valid for the choices below.
  auto below = insert_helper(ctx, std::move(*child), branch->child_checksum(c), key, value, depth + 1);
  if (!below) return below;
  if (!below->split && ctx.modify_uncommitted && ctx.store.is_uncommitted(page.number())) {
    // As in the leaf step, the read handle is dropped before the page is taken writable. The
    // branch keeps its number, but its checksum becomes pending because a child slot changed.
    PageNumber number = page.number();
    page = ReadOnlyPage();
    QIRO_TRY(writable, ctx.store.get_page_mut(number));
    BranchMutator(writable).write_child(c, below->page.page, below->page.checksum);
    InsertOutcome out;
    out.page = ChildRef{number, kPendingChecksum};
    out.old_value = std::move(below->old_value);
    return out;
  }
  if (!below->split && bytes.size() == page_size && offsets_sound(*branch)) {
    // Only one child slot changes: copy the branch and rewrite that slot.
    QIRO_TRY(copied, copy_branch_with_child(ctx, bytes, c, below->page));
    InsertOutcome out;
    out.page = copied;
    out.old_value = std::move(below->old_value);
    PageNumber old = page.number();
    page = ReadOnlyPage();
    QIRO_TRY_VOID(release_replaced_page(ctx, old));
    return out;
  }
  // Left for this way are a child that split, a branch longer than a base page, and one whose
  // offsets did not pass.
  auto rebuilt = rebuild_branch_after_insert(ctx, page, *branch, c, *below);
  if (!rebuilt) return rebuilt;
  // The rebuild starts a fresh outcome without an old value. If it were not carried over, an
  // overwrite would be counted as a new entry.
  rebuilt->old_value = std::move(below->old_value);
  return rebuilt;
}

std::expected<InsertOutcome, StorageError> insert_helper(MutationContext& ctx, ReadOnlyPage page, Checksum128 checksum,
                                                         ByteView key, ByteView value, int depth) {
  // The root is at depth 0. The limit turns a damaged chain of child numbers, such as a loop, into
  // an error instead of endless recursion.
  if (depth > kMaxTreeDepth) return std::unexpected(too_deep());
  ByteView bytes = page.data();
  if (bytes.empty()) return std::unexpected(bad_type(page.number()));
  if (bytes[0] == kLeafPage) return insert_into_leaf(ctx, page, checksum, key, value);
  return insert_into_branch(ctx, page, key, value, depth);
}

}  // namespace

// `root` is assigned only after the last step that can fail, so a returned error leaves it as it
// was. The result is the replaced value, or none for a new key.
std::expected<std::optional<ValueGuard>, StorageError> btree_insert(MutationContext& ctx, std::optional<TreeRoot>& root,
                                                                    ByteView key, ByteView value) {
  // A key or value of the wrong fixed width is a caller's mistake and therefore an internal fault,
  // not a storage error.
  if (ctx.params.key_width && key.size() != *ctx.params.key_width) internal_fault("key width");
  if (ctx.params.value_width && value.size() != *ctx.params.value_width) internal_fault("value width");
  if (!root) {
    Entry single{key, value};
    QIRO_TRY(leaf, build_leaf(ctx, std::span(&single, 1)));
    root = TreeRoot{leaf.page, kPendingChecksum, 1};
    return std::nullopt;
  }
  QIRO_TRY(page, ctx.store.get_page(root->root));
  QIRO_TRY(out, insert_helper(ctx, std::move(page), root->checksum, key, value, 0));
  // Five entries stay five after an overwrite and become six after a new key.
  TreeRoot next{out.page.page, out.page.checksum, root->length + (out.old_value ? 0 : 1)};
  if (out.split) {
    // The old root split, so a branch with one key and two children goes on top. `out.page` is the
    // left half, and the separator is borrowed from `out.split`, which outlives the build.
    ChildRef children[2] = {out.page, out.split->right};
    ByteView keys[1] = {out.split->separator};
    QIRO_TRY(top, build_branch(ctx, children, keys));
    next.root = top.page;
    next.checksum = kPendingChecksum;
  }
  root = next;
  return std::move(out.old_value);
}

// Reserves by inserting `length` zero bytes as the value, then walking down again to find where
// they landed, since the insert reports no position.
std::expected<WritableValueGuard, StorageError> btree_insert_reserve(MutationContext& ctx,
                                                                     std::optional<TreeRoot>& root, ByteView key,
                                                                     std::uint32_t length) {
  if (length < 8) internal_fault("reserved value shorter than 8 bytes");
  const std::vector<std::uint8_t> zeros(length, 0);
  // btree_insert leaves `root` alone when it fails, so this copy serves the failures after it. The
  // insert has a scope of its own so that a guard on a replaced value is gone before the walk
  // starts.
  const std::optional<TreeRoot> before = root;
  { QIRO_TRY_VOID(btree_insert(ctx, root, key, zeros)); }
  // A failure from here on fails the reservation as a whole.
  auto failed = [&](StorageError e) {
    root = before;
    return std::unexpected(std::move(e));
  };
  // The new entry's leaf, and every page above it, belong to this
  // transaction now: find the value and take its page writable.
  PageNumber current = root->root;
  for (int depth = 0; depth <= kMaxTreeDepth; ++depth) {
    // Only an offset or a child number leaves the inner scope. The read handle ends with it, ahead
    // of the call that takes the page writable.
    std::size_t start = 0;
    std::optional<PageNumber> next;
    {
      auto page = ctx.store.get_page(current);
      if (!page) return failed(page.error());
      ByteView bytes = page->data();
      if (!bytes.empty() && bytes[0] == kLeafPage) {
        auto leaf = LeafView::make(bytes, current, ctx.params);
        if (!leaf) return failed(leaf.error());
        auto found = leaf->search(key);
        if (!found) return failed(found.error());
        // The insert has just succeeded, so a missing key means the engine contradicts itself.
        if (!found->second) internal_fault("reserved key not found after its insert");
        auto vr = leaf->value_range(found->first);
        if (!vr) return failed(vr.error());
        start = vr->first;
      } else {
        if (bytes.empty() || bytes[0] != kBranchPage) return failed(bad_type(current));
        auto branch = BranchView::make(bytes, current, ctx.params);
        if (!branch) return failed(branch.error());
        auto c = branch->search(key);
        if (!c) return failed(c.error());
        next = branch->child(*c);
      }
    }
    if (next) {
      current = *next;
      continue;
    }
    auto writable = ctx.store.get_page_mut(current);
    if (!writable) return failed(writable.error());
    // The guard takes over the writable page and covers `length` bytes from `start`: 16 bytes at
    // 120 are bytes 120 to 135.
    return WritableValueGuard(std::move(*writable), start, length);
  }
  return failed(too_deep());
}

// Overwrites the value of a key that must exist. No page changes its number and no entry is added,
// so `root` can be const; its checksum is not updated here.
std::expected<void, StorageError> btree_insert_inplace(PageStore& store, const TreeParams& params,
                                                       const std::optional<TreeRoot>& root, ByteView key,
                                                       ByteView value) {
  if (!root) internal_fault("Key not found (tree is empty)");
  // The whole path stays held for writing until the leaf is written; the
  // branches then get the pending checksum in the slot of the path's child.
  struct Step {
    MutablePage page;
    std::size_t slot = 0;
    PageNumber child;
  };
  std::vector<Step> path;
  PageNumber current = root->root;
  for (int depth = 0; depth <= kMaxTreeDepth; ++depth) {
    // Checked on every page of the path before it is taken writable, because the branches are
    // written too.
    if (!store.is_uncommitted(current)) internal_fault("assertion failed: self.mem.uncommitted(page.get_page_number())");
    QIRO_TRY(writable, store.get_page_mut(current));
    ByteView bytes = writable.data();
    if (!bytes.empty() && bytes[0] == kLeafPage) {
      QIRO_TRY(leaf, LeafView::make(bytes, current, params));
      auto found = leaf.search(key);
      if (!found) return std::unexpected(found.error());
      if (!found->second) internal_fault("assertion failed: found");
      QIRO_TRY(vr, leaf.value_range(found->first));
      // A value may shrink but not grow, so the overwrite needs no has_room test.
      if (value.size() > vr.second - vr.first) internal_fault("assertion failed: value.len() <= old_len");
      LeafMutator(writable, params).insert(found->first, true, key, value);
      // Nothing was written before the leaf passed its checks, so an error on the way down leaves
      // the bytes of the path unchanged.
      for (auto step = path.rbegin(); step != path.rend(); ++step) {
        BranchMutator(step->page).write_child(step->slot, step->child, kPendingChecksum);
      }
      return {};
    }
    if (bytes.empty() || bytes[0] != kBranchPage) return std::unexpected(bad_type(current));
    QIRO_TRY(branch, BranchView::make(bytes, current, params));
    QIRO_TRY(c, branch.search(key));
    current = branch.child(c);
    // `current` is already the child here, so the step records the same page the next round opens.
    path.push_back(Step{std::move(writable), c, current});
  }
  return std::unexpected(too_deep());
}

}  // namespace vask
