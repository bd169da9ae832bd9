// Copy-on-write removal: the leaf step takes the entry out of its leaf (in
// place, behind the guard of the removed value, or by rebuilding it), the
// branch step descends and records the child's new page, and the merge step
// joins a child left empty or underfull with its neighbour. A root left
// with one child gives its place to that child.
#include "btree/build.h"
#include "btree/mutator.h"
#include "qiro/base/try.h"

namespace vask {

namespace {

struct DeleteOutcome {
  enum class Kind { kSubtreeAt, kLeafEmptied, kLeafUnderfull, kBranchUnderfull, kBranchCollapsed };
  Kind kind = Kind::kSubtreeAt;
  ChildRef page;
  ReadOnlyPage old_leaf;  // LeafUnderfull
  std::size_t removed = 0;
};

struct DeleteResult {
  DeleteOutcome outcome;
  std::optional<ValueGuard> removed;
};

std::expected<DeleteOutcome, StorageError> finish_branch_rebuild(MutationContext& ctx, BranchParts& parts) {
  DeleteOutcome out;
  if (parts.children.size() == 1) {
    out.kind = DeleteOutcome::Kind::kBranchCollapsed;
    out.page = parts.children[0];
    return out;
  }
  QIRO_TRY(built, build_branch(ctx, parts.children, parts.keys));
  std::size_t used = branch_size(parts.keys.size(), parts.key_bytes(), ctx.params);
  out.kind = used < ctx.store.page_size() / 3 ? DeleteOutcome::Kind::kBranchUnderfull
                                              : DeleteOutcome::Kind::kSubtreeAt;
  out.page = built;
  return out;
}

std::expected<DeleteResult, StorageError> delete_helper(MutationContext& ctx, ReadOnlyPage page, Checksum128 checksum,
                                                        ByteView key, int depth);

// The leaf step: `page` is the leaf that would hold `key`.
std::expected<DeleteResult, StorageError> remove_from_leaf(MutationContext& ctx, ReadOnlyPage& page,
                                                           Checksum128 checksum, ByteView key) {
  const TreeParams& p = ctx.params;
  const std::uint32_t page_size = ctx.store.page_size();
  ByteView bytes = page.data();
  auto leaf = LeafView::make(bytes, page.number(), p);
  if (!leaf) return std::unexpected(leaf.error());
  QIRO_TRY(found, leaf->search(key));
  DeleteResult res;
  if (!found.second) {
    res.outcome.page = ChildRef{page.number(), checksum};
    return res;
  }
  std::size_t g = found.first;
  std::size_t n = leaf->count();
  std::size_t pairs = 0;
  for (std::size_t k = 0; k < n; ++k) {
    QIRO_TRY(e, leaf->entry(k));
    if (k != g) pairs += e.key.size() + e.value.size();
  }
  std::size_t remaining = 4 + (n - 1) * (4 * (p.key_width ? 0 : 1) + 4 * (p.value_width ? 0 : 1)) + pairs;
  QIRO_TRY(vr, leaf->value_range(g));
  bool uncommitted = ctx.modify_uncommitted && ctx.store.is_uncommitted(page.number());
  if (uncommitted && n != 1 && remaining >= page_size / 2) {
    // The entry stays in the leaf until the guard is released; the
    // caller reads the removed value in place meanwhile.
    PageNumber number = page.number();
    page = ReadOnlyPage();
    QIRO_TRY(writable, ctx.store.get_page_mut(number));
    res.removed = ValueGuard::writable_page(std::move(writable), vr.first, vr.second - vr.first,
                                            RemoveOnRelease{g, p.key_width, p.value_width});
    res.outcome.page = ChildRef{number, kPendingChecksum};
    return res;
  }
  if (n == 1) {
    res.outcome.kind = DeleteOutcome::Kind::kLeafEmptied;
  } else if (remaining < page_size / 3) {
    res.outcome.kind = DeleteOutcome::Kind::kLeafUnderfull;
    res.outcome.old_leaf = page;
    res.outcome.removed = g;
  } else {
    QIRO_TRY(entries, leaf_entries_except(*leaf, g));
    QIRO_TRY(built, build_leaf(ctx, entries));
    res.outcome.page = built;
  }
  const std::size_t length = vr.second - vr.first;
  res.removed = uncommitted ? ValueGuard::counted(page.buffer(), vr.first, length)
                            : ValueGuard::read_only_page(page, vr.first, length);
  if (uncommitted) {
    QIRO_TRY_VOID(ctx.store.free_page(page.number(), ctx.tracker));
  } else {
    ctx.freed.push_back(page.number());
  }
  return res;
}

// Child slot `i` of `branch` now holds `child`, the rest unchanged: written
// in place, into a copy of the branch, or into a rebuilt one.
std::expected<void, StorageError> replace_child(MutationContext& ctx, ReadOnlyPage& page, const BranchView& branch,
                                                std::size_t i, const ChildRef& child, DeleteResult& res) {
  const PageNumber this_page = page.number();
  ByteView bytes = page.data();
  if (ctx.modify_uncommitted && ctx.store.is_uncommitted(this_page)) {
    page = ReadOnlyPage();
    QIRO_TRY(writable, ctx.store.get_page_mut(this_page));
    BranchMutator(writable).write_child(i, child.page, child.checksum);
    res.outcome.page = ChildRef{this_page, kPendingChecksum};
    return {};
  }
  if (bytes.size() == ctx.store.page_size() && offsets_sound(branch)) {
    // Only child slot i changes: copy the branch and rewrite that slot.
    QIRO_TRY(copied, copy_branch_with_child(ctx, bytes, i, child));
    res.outcome.page = copied;
  } else {
    BranchParts parts;
    QIRO_TRY_VOID(push_all(parts, branch));
    parts.children[i] = child;
    QIRO_TRY(built, build_branch(ctx, parts.children, parts.keys));
    res.outcome.page = built;
  }
  page = ReadOnlyPage();
  return release_replaced_page(ctx, this_page);
}

// What merging child i with its neighbour gives: the pages that take the
// place of both (two, with their separator, when the merged entries split
// again), or only a new child i when the neighbour is a leaf whose lone
// entry fills its page and so cannot take more.
struct MergedPair {
  std::vector<ChildRef> children;
  std::vector<std::vector<std::uint8_t>> keys;
  bool replaces_both = true;
};

// Merge step for leaves: child i (`removed`, an underfull leaf, without its
// removed entry) and its neighbour leaf `partner`, in key order.
std::expected<MergedPair, StorageError> merge_leaf_pair(MutationContext& ctx, const DeleteOutcome& removed,
                                                        const ReadOnlyPage& partner, bool child_first) {
  const TreeParams& p = ctx.params;
  const std::uint32_t page_size = ctx.store.page_size();
  QIRO_TRY(old_leaf, LeafView::make(removed.old_leaf.data(), removed.old_leaf.number(), p));
  QIRO_TRY(remaining, leaf_entries_except(old_leaf, removed.removed));
  if (partner.data().empty() || partner.data()[0] != kLeafPage) return std::unexpected(bad_type(partner.number()));
  QIRO_TRY(pleaf, LeafView::make(partner.data(), partner.number(), p));
  QIRO_TRY(ptotal, pleaf.total_length());
  MergedPair out;
  if (pleaf.count() == 1 && ptotal >= page_size) {
    QIRO_TRY(rebuilt, build_leaf(ctx, remaining));
    out.children = {rebuilt};
    out.replaces_both = false;
    return out;
  }
  QIRO_TRY(pentries, leaf_entries_except(pleaf, std::nullopt));
  std::vector<Entry> merged;
  if (child_first) {
    merged = remaining;
    merged.insert(merged.end(), pentries.begin(), pentries.end());
  } else {
    merged = pentries;
    merged.insert(merged.end(), remaining.begin(), remaining.end());
  }
  if (leaf_should_split(merged, p, page_size)) {
    QIRO_TRY(split, build_leaf_split(ctx, merged));
    out.children = {split.left, split.right};
    out.keys.push_back(std::move(split.separator));
  } else {
    QIRO_TRY(built, build_leaf(ctx, merged));
    out.children = {built};
  }
  return out;
}

// Merge step for branches: child i (an underfull branch, or the lone child
// a collapsed one left) and its neighbour branch `partner`, joined by the
// key `separator` that stood between them. An underfull child's page is
// kept readable in `keep_alive` and named in `underfull` for release.
std::expected<MergedPair, StorageError> merge_branch_pair(MutationContext& ctx, const DeleteOutcome& removed,
                                                          const ReadOnlyPage& partner, ByteView separator,
                                                          bool child_first, std::vector<ReadOnlyPage>& keep_alive,
                                                          std::optional<PageNumber>& underfull_page) {
  const TreeParams& p = ctx.params;
  BranchParts pair;
  std::optional<ReadOnlyPage> underfull;
  if (removed.kind == DeleteOutcome::Kind::kBranchUnderfull) {
    QIRO_TRY(up, ctx.store.get_page(removed.page.page));
    underfull = up;
    keep_alive.push_back(up);
    underfull_page = removed.page.page;
  }
  QIRO_TRY(pview, BranchView::make(partner.data(), partner.number(), p));
  auto push_own = [&]() -> std::expected<void, StorageError> {
    if (underfull) {
      QIRO_TRY(v, BranchView::make(underfull->data(), underfull->number(), p));
      return push_all(pair, v);
    }
    pair.children.push_back(removed.page);
    return {};
  };
  if (child_first) {
    QIRO_TRY_VOID(push_own());
    pair.keys.push_back(separator);
    QIRO_TRY_VOID(push_all(pair, pview));
  } else {
    QIRO_TRY_VOID(push_all(pair, pview));
    pair.keys.push_back(separator);
    QIRO_TRY_VOID(push_own());
  }
  MergedPair out;
  if (branch_should_split(pair, p, ctx.store.page_size())) {
    QIRO_TRY(split, build_branch_split(ctx, pair));
    out.children = {split.left, split.right};
    out.keys.push_back(std::move(split.separator));
  } else {
    QIRO_TRY(built, build_branch(ctx, pair.children, pair.keys));
    out.children = {built};
  }
  return out;
}

// The children and keys of `branch` with children i and j (neighbours)
// replaced by `merged`; `merged.keys` must outlive `parts`.
std::expected<void, StorageError> splice_merged(const BranchView& branch, std::size_t i, std::size_t j,
                                                const MergedPair& merged, BranchParts& parts) {
  const std::size_t n = branch.key_count();
  const std::size_t b = std::max(i, j);
  for (std::size_t k = 0; k <= n; ++k) {
    if (k == i) continue;
    if (k == j) {
      for (std::size_t m = 0; m < merged.children.size(); ++m) {
        parts.children.push_back(merged.children[m]);
        if (m < merged.keys.size()) parts.keys.push_back(merged.keys[m]);
      }
      if (b < n) {
        QIRO_TRY(kb, branch.key(b));
        parts.keys.push_back(kb);
      }
      continue;
    }
    parts.children.push_back({branch.child(k), branch.child_checksum(k)});
    if (k < n) {
      QIRO_TRY(kk, branch.key(k));
      parts.keys.push_back(kk);
    }
  }
  return {};
}

// The children and keys of `branch` without child i (left empty) and the
// key beside it.
std::expected<void, StorageError> drop_child(const BranchView& branch, std::size_t i, BranchParts& parts) {
  const std::size_t n = branch.key_count();
  for (std::size_t k = 0; k <= n; ++k) {
    if (k != i) parts.children.push_back({branch.child(k), branch.child_checksum(k)});
  }
  const std::size_t drop = i < n ? i : n - 1;
  for (std::size_t k = 0; k < n; ++k) {
    if (k == drop) continue;
    QIRO_TRY(kk, branch.key(k));
    parts.keys.push_back(kk);
  }
  return {};
}

// Child i was left empty, underfull or collapsed: this branch is rebuilt
// without it, or with it merged into its neighbour, and the pages the new
// ones replace are given back.
std::expected<void, StorageError> rebuild_after_merge(MutationContext& ctx, ReadOnlyPage& page,
                                                      const BranchView& branch, std::size_t i,
                                                      const DeleteOutcome& removed, DeleteResult& res) {
  const PageNumber this_page = page.number();
  BranchParts parts;
  MergedPair merged;
  std::vector<ReadOnlyPage> keep_alive;
  std::optional<PageNumber> partner_to_release;
  std::optional<PageNumber> underfull_to_release;
  if (removed.kind == DeleteOutcome::Kind::kLeafEmptied) {
    if (auto r = drop_child(branch, i, parts); !r) return r;
  } else {
    const std::size_t j = i > 0 ? i - 1 : 1;
    QIRO_TRY(partner, ctx.store.get_page(branch.child(j)));
    keep_alive.push_back(partner);
    QIRO_TRY(separator, branch.key(std::min(i, j)));
    QIRO_TRY(pair, removed.kind == DeleteOutcome::Kind::kLeafUnderfull
                       ? merge_leaf_pair(ctx, removed, partner, i < j)
                       : merge_branch_pair(ctx, removed, partner, separator, i < j, keep_alive, underfull_to_release));
    merged = std::move(pair);
    if (merged.replaces_both) {
      partner_to_release = partner.number();
      if (auto r = splice_merged(branch, i, j, merged, parts); !r) return r;
    } else {
      if (auto r = push_all(parts, branch); !r) return r;
      parts.children[i] = merged.children[0];
    }
  }
  QIRO_TRY(fin, finish_branch_rebuild(ctx, parts));
  res.outcome = fin;
  keep_alive.clear();
  if (partner_to_release) {
    if (auto r = release_replaced_page(ctx, *partner_to_release); !r) return r;
  }
  if (underfull_to_release) {
    if (auto r = release_replaced_page(ctx, *underfull_to_release); !r) return r;
  }
  page = ReadOnlyPage();
  return release_replaced_page(ctx, this_page);
}

// The branch step: descends into the child that covers `key`, then takes in
// what the child step left.
std::expected<DeleteResult, StorageError> remove_from_branch(MutationContext& ctx, ReadOnlyPage& page,
                                                             Checksum128 checksum, ByteView key, int depth) {
  ByteView bytes = page.data();
  if (bytes[0] != kBranchPage) return std::unexpected(bad_type(page.number()));
  QIRO_TRY(branch, BranchView::make(bytes, page.number(), ctx.params));
  QIRO_TRY(ci, branch.search(key));
  const std::size_t i = ci;
  QIRO_TRY(child, ctx.store.get_page(branch.child(i)));
  auto below = delete_helper(ctx, std::move(child), branch.child_checksum(i), key, depth + 1);
  if (!below) return below;
  DeleteResult res;
  res.removed = std::move(below->removed);
  if (!res.removed) {
    res.outcome.page = ChildRef{page.number(), checksum};
    return res;
  }
  const DeleteOutcome& co = below->outcome;
  QIRO_TRY_VOID(co.kind == DeleteOutcome::Kind::kSubtreeAt ? replace_child(ctx, page, branch, i, co.page, res)
                                                           : rebuild_after_merge(ctx, page, branch, i, co, res));
  return res;
}

std::expected<DeleteResult, StorageError> delete_helper(MutationContext& ctx, ReadOnlyPage page, Checksum128 checksum,
                                                        ByteView key, int depth) {
  if (depth > kMaxTreeDepth) return std::unexpected(too_deep());
  ByteView bytes = page.data();
  if (bytes.empty()) return std::unexpected(bad_type(page.number()));
  if (bytes[0] == kLeafPage) return remove_from_leaf(ctx, page, checksum, key);
  return remove_from_branch(ctx, page, checksum, key, depth);
}

}  // namespace

std::expected<std::optional<ValueGuard>, StorageError> btree_remove(MutationContext& ctx, std::optional<TreeRoot>& root,
                                                                    ByteView key) {
  if (!root) return std::nullopt;
  QIRO_TRY(page, ctx.store.get_page(root->root));
  QIRO_TRY(out, delete_helper(ctx, std::move(page), root->checksum, key, 0));
  if (!out.removed) return std::nullopt;
  std::uint64_t length = root->length - 1;
  const DeleteOutcome& o = out.outcome;
  switch (o.kind) {
    case DeleteOutcome::Kind::kLeafEmptied:
      root.reset();
      break;
    case DeleteOutcome::Kind::kLeafUnderfull: {
      QIRO_TRY(leaf, LeafView::make(o.old_leaf.data(), o.old_leaf.number(), ctx.params));
      QIRO_TRY(entries, leaf_entries_except(leaf, o.removed));
      QIRO_TRY(built, build_leaf(ctx, entries));
      root = TreeRoot{built.page, kPendingChecksum, length};
      break;
    }
    default:
      root = TreeRoot{o.page.page, o.page.checksum, length};
  }
  return std::move(out.removed);
}

}  // namespace vask
