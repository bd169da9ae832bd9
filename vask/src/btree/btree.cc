#include "btree/btree.h"

#include <cstring>

#include <fmt/format.h>

#include "btree/mutator.h"
#include "util/bytes.h"

namespace vask {

namespace {

StorageError too_deep() { return StorageError::corrupted("tree deeper than any the engine writes"); }

StorageError bad_type(PageNumber page) {
  return StorageError::corrupted(fmt::format("Page {} corrupted: unknown page type", page_number_text(page)));
}

std::vector<std::uint8_t> copy_of(Bytes b) { return {b.begin(), b.end()}; }

// ---- builders ----

std::expected<ChildRef, StorageError> build_leaf(MutationContext& ctx, std::span<const Entry> entries) {
  std::size_t kb = 0, vb = 0;
  for (const auto& e : entries) {
    kb += e.key.size();
    vb += e.value.size();
  }
  auto page = ctx.store.allocate_tracked_page(leaf_size(entries.size(), kb, vb, ctx.params), ctx.tracker);
  if (!page) return std::unexpected(page.error());
  write_leaf(page->data_mut(), entries, ctx.params);
  return ChildRef{page->number(), kPendingChecksum};
}

bool leaf_should_split(std::span<const Entry> entries, const TreeParams& params, std::uint32_t page_size) {
  if (entries.size() <= 1) return false;
  std::size_t kb = 0, vb = 0;
  for (const auto& e : entries) {
    kb += e.key.size();
    vb += e.value.size();
  }
  return leaf_size(entries.size(), kb, vb, params) > page_size || entries.size() > kMaxPageEntries;
}

struct SplitResult {
  ChildRef left;
  std::vector<std::uint8_t> separator;
  ChildRef right;
  std::size_t left_count = 0;
};

std::expected<SplitResult, StorageError> build_leaf_split(MutationContext& ctx,
                                                          std::span<const Entry> entries) {
  std::size_t total = 0;
  for (const auto& e : entries) total += e.key.size() + e.value.size();
  std::size_t target = total / 2;
  std::size_t sum = 0, d = 0;
  while (d < entries.size()) {
    sum += entries[d].key.size() + entries[d].value.size();
    ++d;
    if (sum >= target) break;
  }
  d = std::min(d, entries.size() - 1);
  // Keep each side within the entry limit of a page.
  if (d > kMaxPageEntries) d = kMaxPageEntries;
  if (entries.size() - d > kMaxPageEntries) d = entries.size() - kMaxPageEntries;
  auto left = build_leaf(ctx, entries.first(d));
  if (!left) return std::unexpected(left.error());
  auto right = build_leaf(ctx, entries.subspan(d));
  if (!right) return std::unexpected(right.error());
  return SplitResult{*left, copy_of(entries[d - 1].key), *right, d};
}

struct BranchParts {
  std::vector<ChildRef> children;
  std::vector<Bytes> keys;
  std::size_t key_bytes() const {
    std::size_t t = 0;
    for (auto k : keys) t += k.size();
    return t;
  }
};

std::expected<ChildRef, StorageError> build_branch(MutationContext& ctx, std::span<const ChildRef> children,
                                                   std::span<const Bytes> keys) {
  std::size_t kb = 0;
  for (auto k : keys) kb += k.size();
  auto page = ctx.store.allocate_tracked_page(branch_size(keys.size(), kb, ctx.params), ctx.tracker);
  if (!page) return std::unexpected(page.error());
  write_branch(page->data_mut(), children, keys, ctx.params);
  return ChildRef{page->number(), kPendingChecksum};
}

bool branch_should_split(const BranchParts& parts, const TreeParams& params, std::uint32_t page_size) {
  return parts.keys.size() >= 3 &&
         (branch_size(parts.keys.size(), parts.key_bytes(), params) > page_size ||
          parts.keys.size() > kMaxPageEntries);
}

std::expected<SplitResult, StorageError> build_branch_split(MutationContext& ctx, const BranchParts& parts) {
  std::size_t n = parts.keys.size();
  std::size_t d = n / 2;
  auto left = build_branch(ctx, std::span(parts.children).first(d + 1), std::span(parts.keys).first(d));
  if (!left) return std::unexpected(left.error());
  auto right = build_branch(ctx, std::span(parts.children).subspan(d + 1), std::span(parts.keys).subspan(d + 1));
  if (!right) return std::unexpected(right.error());
  return SplitResult{*left, copy_of(parts.keys[d]), *right, d};
}

// Whether every entry of a leaf read from the file lies inside the page in
// order, as the in-place writers assume. A page that fails is rebuilt
// instead, which reports the damage.
bool offsets_sound(const LeafView& leaf) {
  for (std::size_t k = 0; k < leaf.count(); ++k) {
    if (!leaf.entry_offsets(k)) return false;
  }
  return true;
}

// The same for the keys of a branch: a branch copied as it is must not carry
// damage forward under a fresh checksum.
bool offsets_sound(const BranchView& branch) {
  for (std::size_t k = 0; k < branch.key_count(); ++k) {
    if (!branch.key(k)) return false;
  }
  return true;
}

// A new page of this transaction holding a copy of `bytes` (one whole base
// page).
std::expected<MutablePage, StorageError> copy_page(MutationContext& ctx, Bytes bytes) {
  auto page = ctx.store.allocate_tracked_page(bytes.size(), ctx.tracker);
  if (!page) return std::unexpected(page.error());
  std::memcpy(page->data_mut().data(), bytes.data(), bytes.size());
  return page;
}

// A new page of this transaction copying the committed branch `bytes` (one
// whole base page) with child slot `slot` pointing at `child`.
std::expected<ChildRef, StorageError> copy_branch_with_child(MutationContext& ctx, Bytes bytes, std::size_t slot,
                                                             const ChildRef& child) {
  auto fresh = copy_page(ctx, bytes);
  if (!fresh) return std::unexpected(fresh.error());
  BranchMutator(*fresh).write_child(slot, child.page, child.checksum);
  return ChildRef{fresh->number(), kPendingChecksum};
}

// Frees a replaced page at once when this transaction allocated it, else
// lists it for the commit.
std::expected<void, StorageError> release_replaced_page(MutationContext& ctx, PageNumber page) {
  if (ctx.modify_uncommitted) {
    auto freed = ctx.store.free_if_uncommitted(page, ctx.tracker);
    if (!freed) return std::unexpected(freed.error());
    if (*freed) return {};
  }
  ctx.freed.push_back(page);
  return {};
}

// ---- insert ----

struct InsertOutcome {
  ChildRef page;
  std::optional<SplitResult> split;
  std::optional<ValueGuard> old_value;
};

std::expected<InsertOutcome, StorageError> insert_helper(MutationContext& ctx, ReadOnlyPage page,
                                                         Checksum128 checksum, Bytes key, Bytes value,
                                                         int depth) {
  if (depth > kMaxTreeDepth) return std::unexpected(too_deep());
  const TreeParams& p = ctx.params;
  std::uint32_t page_size = ctx.store.page_size();
  Bytes bytes = page.data();
  if (bytes.empty()) return std::unexpected(bad_type(page.number()));
  if (bytes[0] == kLeafPage) {
    auto leaf = LeafView::make(bytes, page.number(), p);
    if (!leaf) return std::unexpected(leaf.error());
    auto found = leaf->search(key);
    if (!found) return std::unexpected(found.error());
    auto [i, present] = *found;
    std::size_t n = leaf->count();
    auto total = leaf->total_length();
    if (!total) return std::unexpected(total.error());
    // A lone entry that fills a page stays where it is; the new key gets a
    // leaf of its own.
    if (n == 1 && !present && *total >= page_size) {
      Entry single{key, value};
      auto fresh = build_leaf(ctx, std::span(&single, 1));
      if (!fresh) return std::unexpected(fresh.error());
      InsertOutcome out;
      if (i == 0) {
        out.page = *fresh;
        out.split = SplitResult{{}, copy_of(key), ChildRef{page.number(), checksum}, 1};
      } else {
        auto old_key = leaf->key(0);
        if (!old_key) return std::unexpected(old_key.error());
        out.page = ChildRef{page.number(), checksum};
        out.split = SplitResult{{}, copy_of(*old_key), *fresh, 1};
      }
      return out;
    }
    std::optional<std::pair<std::size_t, std::size_t>> old_range;
    if (present) {
      auto r = leaf->value_range(i);
      if (!r) return std::unexpected(r.error());
      old_range = *r;
    }
    bool uncommitted = ctx.modify_uncommitted && ctx.store.is_uncommitted(page.number());
    const bool room = LeafMutator::has_room(bytes, page.number(), i, present, p, key, value);
    if (!uncommitted && room && bytes.size() == page_size && offsets_sound(*leaf)) {
      // The new leaf would be this one with one entry changed and would
      // still fit one page: copy it and change the copy.
      auto fresh = copy_page(ctx, bytes);
      if (!fresh) return std::unexpected(fresh.error());
      LeafMutator(*fresh, p).insert(i, present, key, value);
      InsertOutcome out;
      out.page = ChildRef{fresh->number(), kPendingChecksum};
      if (present) {
        out.old_value = ValueGuard::read_only_page(page, old_range->first, old_range->second - old_range->first);
        ctx.freed.push_back(page.number());
      } else {
        if (auto r = release_replaced_page(ctx, page.number()); !r) return std::unexpected(r.error());
      }
      return out;
    }
    if (uncommitted && room) {
      InsertOutcome out;
      if (old_range) {
        out.old_value = ValueGuard::owned(bytes.subspan(old_range->first, old_range->second - old_range->first));
      }
      PageNumber number = page.number();
      page = ReadOnlyPage();
      auto writable = ctx.store.get_page_mut(number);
      if (!writable) return std::unexpected(writable.error());
      LeafMutator(*writable, p).insert(i, present, key, value);
      out.page = ChildRef{number, kPendingChecksum};
      return out;
    }
    std::vector<Entry> entries;
    entries.reserve(n + 1);
    for (std::size_t k = 0; k < n; ++k) {
      if (k == i) entries.push_back({key, value});
      if (k == i && present) continue;
      auto e = leaf->entry(k);
      if (!e) return std::unexpected(e.error());
      entries.push_back(*e);
    }
    if (i == n) entries.push_back({key, value});
    InsertOutcome out;
    if (leaf_should_split(entries, p, page_size)) {
      auto split = build_leaf_split(ctx, entries);
      if (!split) return std::unexpected(split.error());
      out.page = split->left;
      out.split = std::move(*split);
    } else {
      auto built = build_leaf(ctx, entries);
      if (!built) return std::unexpected(built.error());
      out.page = *built;
    }
    if (present) {
      const std::size_t length = old_range->second - old_range->first;
      out.old_value = uncommitted ? ValueGuard::counted(page.buffer(), old_range->first, length)
                                  : ValueGuard::read_only_page(page, old_range->first, length);
      if (uncommitted) {
        if (auto r = ctx.store.free_page(page.number(), ctx.tracker); !r) return std::unexpected(r.error());
      } else {
        ctx.freed.push_back(page.number());
      }
    } else {
      if (auto r = release_replaced_page(ctx, page.number()); !r) return std::unexpected(r.error());
    }
    return out;
  }
  if (bytes[0] != kBranchPage) return std::unexpected(bad_type(page.number()));
  auto branch = BranchView::make(bytes, page.number(), p);
  if (!branch) return std::unexpected(branch.error());
  auto c = branch->search(key);
  if (!c) return std::unexpected(c.error());
  auto child = ctx.store.get_page(branch->child(*c));
  if (!child) return std::unexpected(child.error());
  auto below = insert_helper(ctx, std::move(*child), branch->child_checksum(*c), key, value, depth + 1);
  if (!below) return below;
  if (!below->split && ctx.modify_uncommitted && ctx.store.is_uncommitted(page.number())) {
    PageNumber number = page.number();
    page = ReadOnlyPage();
    auto writable = ctx.store.get_page_mut(number);
    if (!writable) return std::unexpected(writable.error());
    BranchMutator(*writable).write_child(*c, below->page.page, below->page.checksum);
    InsertOutcome out;
    out.page = ChildRef{number, kPendingChecksum};
    out.old_value = std::move(below->old_value);
    return out;
  }
  if (!below->split && bytes.size() == page_size && offsets_sound(*branch)) {
    // Only one child slot changes: copy the branch and rewrite that slot.
    auto copied = copy_branch_with_child(ctx, bytes, *c, below->page);
    if (!copied) return std::unexpected(copied.error());
    InsertOutcome out;
    out.page = *copied;
    out.old_value = std::move(below->old_value);
    PageNumber old = page.number();
    page = ReadOnlyPage();
    if (auto r = release_replaced_page(ctx, old); !r) return std::unexpected(r.error());
    return out;
  }
  BranchParts parts;
  for (std::size_t k = 0; k <= branch->key_count(); ++k) {
    if (k == *c) {
      parts.children.push_back(below->page);
      if (below->split) {
        parts.keys.push_back(below->split->separator);
        parts.children.push_back(below->split->right);
      }
    } else {
      parts.children.push_back({branch->child(k), branch->child_checksum(k)});
    }
    if (k < branch->key_count()) {
      auto key_k = branch->key(k);
      if (!key_k) return std::unexpected(key_k.error());
      parts.keys.push_back(*key_k);
    }
  }
  InsertOutcome out;
  if (branch_should_split(parts, p, page_size)) {
    auto split = build_branch_split(ctx, parts);
    if (!split) return std::unexpected(split.error());
    out.page = split->left;
    out.split = std::move(*split);
  } else {
    auto built = build_branch(ctx, parts.children, parts.keys);
    if (!built) return std::unexpected(built.error());
    out.page = *built;
  }
  PageNumber old = page.number();
  page = ReadOnlyPage();
  if (auto r = release_replaced_page(ctx, old); !r) return std::unexpected(r.error());
  out.old_value = std::move(below->old_value);
  return out;
}

// ---- delete ----

struct DeleteOutcome {
  enum class Kind { SubtreeAt, LeafEmptied, LeafUnderfull, BranchUnderfull, BranchCollapsed };
  Kind kind = Kind::SubtreeAt;
  ChildRef page;
  ReadOnlyPage old_leaf;  // LeafUnderfull
  std::size_t removed = 0;
};

struct DeleteResult {
  DeleteOutcome outcome;
  std::optional<ValueGuard> removed;
};

std::expected<std::vector<Entry>, StorageError> leaf_entries_except(const LeafView& leaf,
                                                                    std::optional<std::size_t> skip) {
  std::vector<Entry> out;
  out.reserve(leaf.count());
  for (std::size_t k = 0; k < leaf.count(); ++k) {
    if (skip && k == *skip) continue;
    auto e = leaf.entry(k);
    if (!e) return std::unexpected(e.error());
    out.push_back(*e);
  }
  return out;
}

std::expected<void, StorageError> push_all(BranchParts& parts, const BranchView& b) {
  for (std::size_t k = 0; k <= b.key_count(); ++k) {
    parts.children.push_back({b.child(k), b.child_checksum(k)});
    if (k < b.key_count()) {
      auto key = b.key(k);
      if (!key) return std::unexpected(key.error());
      parts.keys.push_back(*key);
    }
  }
  return {};
}

std::expected<DeleteOutcome, StorageError> finish_branch_rebuild(MutationContext& ctx, BranchParts& parts) {
  DeleteOutcome out;
  if (parts.children.size() == 1) {
    out.kind = DeleteOutcome::Kind::BranchCollapsed;
    out.page = parts.children[0];
    return out;
  }
  auto built = build_branch(ctx, parts.children, parts.keys);
  if (!built) return std::unexpected(built.error());
  std::size_t used = branch_size(parts.keys.size(), parts.key_bytes(), ctx.params);
  out.kind = used < ctx.store.page_size() / 3 ? DeleteOutcome::Kind::BranchUnderfull
                                              : DeleteOutcome::Kind::SubtreeAt;
  out.page = *built;
  return out;
}

std::expected<DeleteResult, StorageError> delete_helper(MutationContext& ctx, ReadOnlyPage page,
                                                        Checksum128 checksum, Bytes key, int depth) {
  if (depth > kMaxTreeDepth) return std::unexpected(too_deep());
  const TreeParams& p = ctx.params;
  std::uint32_t page_size = ctx.store.page_size();
  Bytes bytes = page.data();
  if (bytes.empty()) return std::unexpected(bad_type(page.number()));
  if (bytes[0] == kLeafPage) {
    auto leaf = LeafView::make(bytes, page.number(), p);
    if (!leaf) return std::unexpected(leaf.error());
    auto found = leaf->search(key);
    if (!found) return std::unexpected(found.error());
    DeleteResult res;
    if (!found->second) {
      res.outcome.page = ChildRef{page.number(), checksum};
      return res;
    }
    std::size_t g = found->first;
    std::size_t n = leaf->count();
    std::size_t pairs = 0;
    for (std::size_t k = 0; k < n; ++k) {
      auto e = leaf->entry(k);
      if (!e) return std::unexpected(e.error());
      if (k != g) pairs += e->key.size() + e->value.size();
    }
    std::size_t remaining = 4 + (n - 1) * (4 * (p.key_width ? 0 : 1) + 4 * (p.value_width ? 0 : 1)) + pairs;
    auto vr = leaf->value_range(g);
    if (!vr) return std::unexpected(vr.error());
    bool uncommitted = ctx.modify_uncommitted && ctx.store.is_uncommitted(page.number());
    if (uncommitted && n != 1 && remaining >= page_size / 2) {
      // The entry stays in the leaf until the guard is released; the
      // caller reads the removed value in place meanwhile.
      PageNumber number = page.number();
      page = ReadOnlyPage();
      auto writable = ctx.store.get_page_mut(number);
      if (!writable) return std::unexpected(writable.error());
      res.removed = ValueGuard::writable_page(std::move(*writable), vr->first, vr->second - vr->first,
                                              RemoveOnRelease{g, p.key_width, p.value_width});
      res.outcome.page = ChildRef{number, kPendingChecksum};
      return res;
    }
    if (n == 1) {
      res.outcome.kind = DeleteOutcome::Kind::LeafEmptied;
    } else if (remaining < page_size / 3) {
      res.outcome.kind = DeleteOutcome::Kind::LeafUnderfull;
      res.outcome.old_leaf = page;
      res.outcome.removed = g;
    } else {
      auto entries = leaf_entries_except(*leaf, g);
      if (!entries) return std::unexpected(entries.error());
      auto built = build_leaf(ctx, *entries);
      if (!built) return std::unexpected(built.error());
      res.outcome.page = *built;
    }
    const std::size_t length = vr->second - vr->first;
    res.removed = uncommitted ? ValueGuard::counted(page.buffer(), vr->first, length)
                              : ValueGuard::read_only_page(page, vr->first, length);
    if (uncommitted) {
      if (auto r = ctx.store.free_page(page.number(), ctx.tracker); !r) return std::unexpected(r.error());
    } else {
      ctx.freed.push_back(page.number());
    }
    return res;
  }
  if (bytes[0] != kBranchPage) return std::unexpected(bad_type(page.number()));
  auto branch = BranchView::make(bytes, page.number(), p);
  if (!branch) return std::unexpected(branch.error());
  std::size_t n = branch->key_count();
  auto ci = branch->search(key);
  if (!ci) return std::unexpected(ci.error());
  std::size_t i = *ci;
  auto child = ctx.store.get_page(branch->child(i));
  if (!child) return std::unexpected(child.error());
  auto below = delete_helper(ctx, std::move(*child), branch->child_checksum(i), key, depth + 1);
  if (!below) return below;
  DeleteResult res;
  res.removed = std::move(below->removed);
  if (!res.removed) {
    res.outcome.page = ChildRef{page.number(), checksum};
    return res;
  }
  DeleteOutcome& co = below->outcome;
  PageNumber this_page = page.number();
  if (co.kind == DeleteOutcome::Kind::SubtreeAt) {
    if (ctx.modify_uncommitted && ctx.store.is_uncommitted(this_page)) {
      page = ReadOnlyPage();
      auto writable = ctx.store.get_page_mut(this_page);
      if (!writable) return std::unexpected(writable.error());
      BranchMutator(*writable).write_child(i, co.page.page, co.page.checksum);
      res.outcome.page = ChildRef{this_page, kPendingChecksum};
      return res;
    }
    if (bytes.size() == page_size && offsets_sound(*branch)) {
      // Only child slot i changes: copy the branch and rewrite that slot.
      auto copied = copy_branch_with_child(ctx, bytes, i, co.page);
      if (!copied) return std::unexpected(copied.error());
      res.outcome.page = *copied;
      page = ReadOnlyPage();
      if (auto r = release_replaced_page(ctx, this_page); !r) return std::unexpected(r.error());
      return res;
    }
    BranchParts parts;
    if (auto r = push_all(parts, *branch); !r) return std::unexpected(r.error());
    parts.children[i] = co.page;
    auto built = build_branch(ctx, parts.children, parts.keys);
    if (!built) return std::unexpected(built.error());
    res.outcome.page = *built;
    page = ReadOnlyPage();
    if (auto r = release_replaced_page(ctx, this_page); !r) return std::unexpected(r.error());
    return res;
  }
  BranchParts parts;
  std::vector<ReadOnlyPage> keep_alive;
  std::optional<PageNumber> partner_to_release;
  std::optional<PageNumber> underfull_to_release;
  if (co.kind == DeleteOutcome::Kind::LeafEmptied) {
    for (std::size_t k = 0; k <= n; ++k) {
      if (k != i) parts.children.push_back({branch->child(k), branch->child_checksum(k)});
    }
    std::size_t drop = i < n ? i : n - 1;
    for (std::size_t k = 0; k < n; ++k) {
      if (k == drop) continue;
      auto kk = branch->key(k);
      if (!kk) return std::unexpected(kk.error());
      parts.keys.push_back(*kk);
    }
  } else {
    std::size_t j = i > 0 ? i - 1 : 1;
    std::size_t a = std::min(i, j), b = std::max(i, j);
    auto partner = ctx.store.get_page(branch->child(j));
    if (!partner) return std::unexpected(partner.error());
    keep_alive.push_back(*partner);
    auto sep_a = branch->key(a);
    if (!sep_a) return std::unexpected(sep_a.error());
    // The merged result of the pair: pages (with an optional split key).
    std::vector<ChildRef> merged_children;
    std::vector<std::vector<std::uint8_t>> merged_keys;
    bool no_merge = false;
    if (co.kind == DeleteOutcome::Kind::LeafUnderfull) {
      auto old_leaf = LeafView::make(co.old_leaf.data(), co.old_leaf.number(), p);
      if (!old_leaf) return std::unexpected(old_leaf.error());
      auto remaining = leaf_entries_except(*old_leaf, co.removed);
      if (!remaining) return std::unexpected(remaining.error());
      if (partner->data().empty() || partner->data()[0] != kLeafPage) {
        return std::unexpected(bad_type(partner->number()));
      }
      auto pleaf = LeafView::make(partner->data(), partner->number(), p);
      if (!pleaf) return std::unexpected(pleaf.error());
      auto ptotal = pleaf->total_length();
      if (!ptotal) return std::unexpected(ptotal.error());
      if (pleaf->count() == 1 && *ptotal >= page_size) {
        auto rebuilt = build_leaf(ctx, *remaining);
        if (!rebuilt) return std::unexpected(rebuilt.error());
        if (auto r = push_all(parts, *branch); !r) return std::unexpected(r.error());
        parts.children[i] = *rebuilt;
        no_merge = true;
      } else {
        auto pentries = leaf_entries_except(*pleaf, std::nullopt);
        if (!pentries) return std::unexpected(pentries.error());
        std::vector<Entry> merged;
        if (i < j) {
          merged = *remaining;
          merged.insert(merged.end(), pentries->begin(), pentries->end());
        } else {
          merged = *pentries;
          merged.insert(merged.end(), remaining->begin(), remaining->end());
        }
        if (leaf_should_split(merged, p, page_size)) {
          auto split = build_leaf_split(ctx, merged);
          if (!split) return std::unexpected(split.error());
          merged_children = {split->left, split->right};
          merged_keys.push_back(std::move(split->separator));
        } else {
          auto built = build_leaf(ctx, merged);
          if (!built) return std::unexpected(built.error());
          merged_children = {*built};
        }
        partner_to_release = partner->number();
      }
    } else {
      BranchParts pair;
      std::optional<ReadOnlyPage> underfull;
      if (co.kind == DeleteOutcome::Kind::BranchUnderfull) {
        auto up = ctx.store.get_page(co.page.page);
        if (!up) return std::unexpected(up.error());
        underfull = *up;
        keep_alive.push_back(*up);
        underfull_to_release = co.page.page;
      }
      auto pview = BranchView::make(partner->data(), partner->number(), p);
      if (!pview) return std::unexpected(pview.error());
      auto push_own = [&]() -> std::expected<void, StorageError> {
        if (underfull) {
          auto v = BranchView::make(underfull->data(), underfull->number(), p);
          if (!v) return std::unexpected(v.error());
          return push_all(pair, *v);
        }
        pair.children.push_back(co.page);
        return {};
      };
      if (i < j) {
        if (auto r = push_own(); !r) return std::unexpected(r.error());
        pair.keys.push_back(*sep_a);
        if (auto r = push_all(pair, *pview); !r) return std::unexpected(r.error());
      } else {
        if (auto r = push_all(pair, *pview); !r) return std::unexpected(r.error());
        pair.keys.push_back(*sep_a);
        if (auto r = push_own(); !r) return std::unexpected(r.error());
      }
      if (branch_should_split(pair, p, page_size)) {
        auto split = build_branch_split(ctx, pair);
        if (!split) return std::unexpected(split.error());
        merged_children = {split->left, split->right};
        merged_keys.push_back(std::move(split->separator));
      } else {
        auto built = build_branch(ctx, pair.children, pair.keys);
        if (!built) return std::unexpected(built.error());
        merged_children = {*built};
      }
      partner_to_release = partner->number();
    }
    if (!no_merge) {
      std::vector<std::vector<std::uint8_t>> owned_keys;
      owned_keys.reserve(n + 2);
      for (std::size_t k = 0; k <= n; ++k) {
        if (k == i) continue;
        if (k == j) {
          for (std::size_t m = 0; m < merged_children.size(); ++m) {
            parts.children.push_back(merged_children[m]);
            if (m < merged_keys.size()) {
              owned_keys.push_back(merged_keys[m]);
              parts.keys.push_back(owned_keys.back());
            }
          }
          if (b < n) {
            auto kb = branch->key(b);
            if (!kb) return std::unexpected(kb.error());
            parts.keys.push_back(*kb);
          }
          continue;
        }
        parts.children.push_back({branch->child(k), branch->child_checksum(k)});
        if (k < n) {
          auto kk = branch->key(k);
          if (!kk) return std::unexpected(kk.error());
          parts.keys.push_back(*kk);
        }
      }
      auto fin = finish_branch_rebuild(ctx, parts);
      if (!fin) return std::unexpected(fin.error());
      res.outcome = *fin;
      goto release;
    }
  }
  {
    auto fin = finish_branch_rebuild(ctx, parts);
    if (!fin) return std::unexpected(fin.error());
    res.outcome = *fin;
  }
release:
  keep_alive.clear();
  if (partner_to_release) {
    if (auto r = release_replaced_page(ctx, *partner_to_release); !r) return std::unexpected(r.error());
  }
  if (underfull_to_release) {
    if (auto r = release_replaced_page(ctx, *underfull_to_release); !r) return std::unexpected(r.error());
  }
  page = ReadOnlyPage();
  if (auto r = release_replaced_page(ctx, this_page); !r) return std::unexpected(r.error());
  return res;
}

}  // namespace

std::expected<std::optional<ValueGuard>, StorageError> btree_get(PageStore& store,
                                                                 const TreeParams& params,
                                                                 const std::optional<TreeRoot>& root,
                                                                 Bytes key, ReadHint hint) {
  if (!root) return std::nullopt;
  PageNumber current = root->root;
  for (int depth = 0; depth <= kMaxTreeDepth; ++depth) {
    auto page = store.get_page_with_hint(current, hint);
    if (!page) return std::unexpected(page.error());
    Bytes bytes = page->data();
    if (!bytes.empty() && bytes[0] == kLeafPage) {
      auto leaf = LeafView::make(bytes, current, params);
      if (!leaf) return std::unexpected(leaf.error());
      auto found = leaf->search(key);
      if (!found) return std::unexpected(found.error());
      if (!found->second) return std::nullopt;
      auto vr = leaf->value_range(found->first);
      if (!vr) return std::unexpected(vr.error());
      return ValueGuard::read_only_page(std::move(*page), vr->first, vr->second - vr->first);
    }
    if (bytes.empty() || bytes[0] != kBranchPage) return std::unexpected(bad_type(current));
    auto branch = BranchView::make(bytes, current, params);
    if (!branch) return std::unexpected(branch.error());
    auto c = branch->search(key);
    if (!c) return std::unexpected(c.error());
    current = branch->child(*c);
  }
  return std::unexpected(too_deep());
}

std::expected<std::optional<ValueGuard>, StorageError> btree_insert(MutationContext& ctx,
                                                                    std::optional<TreeRoot>& root,
                                                                    Bytes key, Bytes value) {
  if (ctx.params.key_width && key.size() != *ctx.params.key_width) internal_fault("key width");
  if (ctx.params.value_width && value.size() != *ctx.params.value_width) internal_fault("value width");
  if (!root) {
    Entry single{key, value};
    auto leaf = build_leaf(ctx, std::span(&single, 1));
    if (!leaf) return std::unexpected(leaf.error());
    root = TreeRoot{leaf->page, kPendingChecksum, 1};
    return std::nullopt;
  }
  auto page = ctx.store.get_page(root->root);
  if (!page) return std::unexpected(page.error());
  auto out = insert_helper(ctx, std::move(*page), root->checksum, key, value, 0);
  if (!out) return std::unexpected(out.error());
  TreeRoot next{out->page.page, out->page.checksum, root->length + (out->old_value ? 0 : 1)};
  if (out->split) {
    ChildRef children[2] = {out->page, out->split->right};
    Bytes keys[1] = {out->split->separator};
    auto top = build_branch(ctx, children, keys);
    if (!top) return std::unexpected(top.error());
    next.root = top->page;
    next.checksum = kPendingChecksum;
  }
  root = next;
  return std::move(out->old_value);
}

std::expected<WritableValueGuard, StorageError> btree_insert_reserve(MutationContext& ctx,
                                                                    std::optional<TreeRoot>& root, Bytes key,
                                                                    std::uint32_t length) {
  if (length < 8) internal_fault("reserved value shorter than 8 bytes");
  const std::vector<std::uint8_t> zeros(length, 0);
  const std::optional<TreeRoot> before = root;
  {
    auto old = btree_insert(ctx, root, key, zeros);
    if (!old) return std::unexpected(old.error());
  }
  // A failure from here on fails the reservation as a whole.
  auto failed = [&](StorageError e) {
    root = before;
    return std::unexpected(std::move(e));
  };
  // The new entry's leaf, and every page above it, belong to this
  // transaction now: find the value and take its page writable.
  PageNumber current = root->root;
  for (int depth = 0; depth <= kMaxTreeDepth; ++depth) {
    std::size_t start = 0;
    std::optional<PageNumber> next;
    {
      auto page = ctx.store.get_page(current);
      if (!page) return failed(page.error());
      Bytes bytes = page->data();
      if (!bytes.empty() && bytes[0] == kLeafPage) {
        auto leaf = LeafView::make(bytes, current, ctx.params);
        if (!leaf) return failed(leaf.error());
        auto found = leaf->search(key);
        if (!found) return failed(found.error());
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
    return WritableValueGuard(std::move(*writable), start, length);
  }
  return failed(too_deep());
}

std::expected<std::optional<ValueGuard>, StorageError> btree_remove(MutationContext& ctx,
                                                                    std::optional<TreeRoot>& root,
                                                                    Bytes key) {
  if (!root) return std::nullopt;
  auto page = ctx.store.get_page(root->root);
  if (!page) return std::unexpected(page.error());
  auto out = delete_helper(ctx, std::move(*page), root->checksum, key, 0);
  if (!out) return std::unexpected(out.error());
  if (!out->removed) return std::nullopt;
  std::uint64_t length = root->length - 1;
  const DeleteOutcome& o = out->outcome;
  switch (o.kind) {
    case DeleteOutcome::Kind::LeafEmptied:
      root.reset();
      break;
    case DeleteOutcome::Kind::LeafUnderfull: {
      auto leaf = LeafView::make(o.old_leaf.data(), o.old_leaf.number(), ctx.params);
      if (!leaf) return std::unexpected(leaf.error());
      auto entries = leaf_entries_except(*leaf, o.removed);
      if (!entries) return std::unexpected(entries.error());
      auto built = build_leaf(ctx, *entries);
      if (!built) return std::unexpected(built.error());
      root = TreeRoot{built->page, kPendingChecksum, length};
      break;
    }
    default:
      root = TreeRoot{o.page.page, o.page.checksum, length};
  }
  return std::move(out->removed);
}

std::expected<void, StorageError> btree_insert_inplace(PageStore& store, const TreeParams& params,
                                                       const std::optional<TreeRoot>& root, Bytes key,
                                                       Bytes value) {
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
    if (!store.is_uncommitted(current)) internal_fault("assertion failed: self.mem.uncommitted(page.get_page_number())");
    auto writable = store.get_page_mut(current);
    if (!writable) return std::unexpected(writable.error());
    Bytes bytes = writable->data();
    if (!bytes.empty() && bytes[0] == kLeafPage) {
      auto leaf = LeafView::make(bytes, current, params);
      if (!leaf) return std::unexpected(leaf.error());
      auto found = leaf->search(key);
      if (!found) return std::unexpected(found.error());
      if (!found->second) internal_fault("assertion failed: found");
      auto vr = leaf->value_range(found->first);
      if (!vr) return std::unexpected(vr.error());
      if (value.size() > vr->second - vr->first) internal_fault("assertion failed: value.len() <= old_len");
      LeafMutator(*writable, params).insert(found->first, true, key, value);
      for (auto step = path.rbegin(); step != path.rend(); ++step) {
        BranchMutator(step->page).write_child(step->slot, step->child, kPendingChecksum);
      }
      return {};
    }
    if (bytes.empty() || bytes[0] != kBranchPage) return std::unexpected(bad_type(current));
    auto branch = BranchView::make(bytes, current, params);
    if (!branch) return std::unexpected(branch.error());
    auto c = branch->search(key);
    if (!c) return std::unexpected(c.error());
    current = branch->child(*c);
    path.push_back(Step{std::move(*writable), *c, current});
  }
  return std::unexpected(too_deep());
}

namespace {

std::expected<Checksum128, StorageError> finalize_helper(PageStore& store, const TreeParams& params,
                                                         PageNumber page, int depth) {
  if (depth > kMaxTreeDepth) return std::unexpected(too_deep());
  if (!store.is_uncommitted(page)) internal_fault("assertion failed: self.mem.uncommitted(page_number)");
  std::vector<std::pair<std::size_t, Checksum128>> updates;
  std::size_t n = 0;
  {
    auto read = store.get_page(page);
    if (!read) return std::unexpected(read.error());
    Bytes bytes = read->data();
    if (!bytes.empty() && bytes[0] == kLeafPage) return leaf_checksum(bytes, page, params);
    if (bytes.empty() || bytes[0] != kBranchPage) return std::unexpected(bad_type(page));
    auto branch = BranchView::make(bytes, page, params);
    if (!branch) return std::unexpected(branch.error());
    n = branch->key_count();
    // Every page this transaction created or changed is referred to with the
    // pending checksum, and a change always rewrites the whole path above
    // it: a slot holding a real checksum points at a committed page or at
    // one hashed before and untouched since, which would hash the same
    // again. Only pending slots need the page store's answer.
    for (std::size_t i = 0; i <= n; ++i) {
      if (branch->child_checksum(i) != kPendingChecksum) continue;
      PageNumber child = branch->child(i);
      if (store.is_uncommitted(child)) {
        auto c = finalize_helper(store, params, child, depth + 1);
        if (!c) return std::unexpected(c.error());
        updates.emplace_back(i, *c);
      }
    }
  }
  auto writable = store.get_page_mut(page);
  if (!writable) return std::unexpected(writable.error());
  auto out = writable->data_mut();
  for (auto [i, c] : updates) checksum_to_le_bytes(c, std::span<std::uint8_t, 16>(out.data() + 8 + 16 * i, 16));
  return branch_checksum(writable->data(), page, params);
}

std::expected<bool, StorageError> verify_helper(PageStore& store, const TreeParams& params,
                                                PageNumber page, Checksum128 expected, int depth) {
  if (depth > kMaxTreeDepth) return std::unexpected(too_deep());
  auto read = store.get_page(page);
  if (!read) return std::unexpected(read.error());
  // A page that cannot even be parsed fails verification like a wrong
  // checksum: after a crash it is simply a page that never reached the disk.
  auto actual = page_checksum(read->data(), page, params);
  if (!actual || *actual != expected) return false;
  if (read->data()[0] == kBranchPage) {
    auto branch = BranchView::make(read->data(), page, params);
    if (!branch) return false;
    for (std::size_t i = 0; i <= branch->key_count(); ++i) {
      auto ok = verify_helper(store, params, branch->child(i), branch->child_checksum(i), depth + 1);
      if (!ok || !*ok) return ok;
    }
  }
  return true;
}

std::expected<void, StorageError> visit_helper(PageStore& store, const TreeParams& params, VisitPath& path,
                                               const PathVisitor& visit, const PageHook* after_read) {
  if (path.size() > static_cast<std::size_t>(kMaxTreeDepth)) return std::unexpected(too_deep());
  // The visitor sees each page before it is read: a page whose read fails
  // has been visited too.
  if (visit) {
    if (auto r = visit(path); !r) return r;
  }
  const PageNumber page = path.back();
  auto read = store.get_page(page);
  if (!read) return std::unexpected(read.error());
  if (after_read && *after_read) {
    if (auto r = (*after_read)(path, *read); !r) return r;
  }
  Bytes bytes = read->data();
  if (!bytes.empty() && bytes[0] == kLeafPage) {
    auto leaf = LeafView::make(bytes, page, params);
    if (!leaf) return std::unexpected(leaf.error());
    return {};
  }
  if (bytes.empty() || bytes[0] != kBranchPage) return std::unexpected(bad_type(page));
  auto branch = BranchView::make(bytes, page, params);
  if (!branch) return std::unexpected(branch.error());
  for (std::size_t i = 0; i <= branch->key_count(); ++i) {
    path.push_back(branch->child(i));
    auto r = visit_helper(store, params, path, visit, after_read);
    path.pop_back();
    if (!r) return r;
  }
  return {};
}

}  // namespace

std::expected<std::optional<TreeRoot>, StorageError> finalize_dirty_checksums(
    PageStore& store, const TreeParams& params, const std::optional<TreeRoot>& root) {
  if (!root) return std::nullopt;
  if (!store.is_uncommitted(root->root)) return root;
  auto c = finalize_helper(store, params, root->root, 0);
  if (!c) return std::unexpected(c.error());
  TreeRoot out = *root;
  out.checksum = *c;
  return out;
}

std::expected<bool, StorageError> verify_checksum(PageStore& store, const TreeParams& params,
                                                  const std::optional<TreeRoot>& root) {
  if (!root) return true;
  return verify_helper(store, params, root->root, root->checksum, 0);
}

std::expected<void, StorageError> btree_visit_pages(PageStore& store, const TreeParams& params, VisitPath path,
                                                    const PathVisitor& visit, const PageHook& after_read) {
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
  it.store_ = &store;
  it.params_ = &params;
  it.hint_ = hint;
  it.end_ = std::move(end);
  if (!root) {
    it.done_ = true;
    return it;
  }
  if (auto r = it.descend(root->root, &start); !r) return std::unexpected(r.error());
  return it;
}

std::expected<void, StorageError> RangeIter::descend(PageNumber number, const Bound* seek) {
  while (true) {
    if (stack_.size() > static_cast<std::size_t>(kMaxTreeDepth)) return std::unexpected(too_deep());
    Frame frame;
    if (!stack_.empty() && stack_.back().ahead.buffer() && stack_.back().ahead.number() == number) {
      frame.page = std::move(stack_.back().ahead);
      stack_.back().ahead = ReadOnlyPage();
    } else {
      auto page = store_->get_page_with_hint(number, hint_);
      if (!page) return std::unexpected(page.error());
      frame.page = std::move(*page);
    }
    Bytes bytes = frame.page.data();
    if (!bytes.empty() && bytes[0] == kLeafPage) {
      auto leaf = LeafView::make(bytes, number, *params_);
      if (!leaf) return std::unexpected(leaf.error());
      frame.leaf = true;
      frame.count = leaf->count();
      frame.leaf_view = *leaf;
      if (seek && seek->kind != Bound::Kind::Unbounded) {
        auto found = leaf->search(seek->key);
        if (!found) return std::unexpected(found.error());
        frame.index = found->first + (found->second && seek->kind == Bound::Kind::Excluded ? 1 : 0);
      }
      stack_.push_back(std::move(frame));
      read_ahead();
      return {};
    }
    if (bytes.empty() || bytes[0] != kBranchPage) return std::unexpected(bad_type(number));
    auto branch = BranchView::make(bytes, number, *params_);
    if (!branch) return std::unexpected(branch.error());
    frame.count = branch->key_count() + 1;
    frame.branch_view = *branch;
    if (seek && seek->kind != Bound::Kind::Unbounded) {
      auto c = branch->search(seek->key);
      if (!c) return std::unexpected(c.error());
      frame.index = *c;
    }
    PageNumber child = branch->child(frame.index);
    stack_.push_back(std::move(frame));
    number = child;
  }
}

// A scan spends most of its time waiting for pages to arrive from memory:
// while the entries of one leaf are handed out, the next leaf under the
// same branch is looked up and its first bytes are requested. A failed
// read is left for the step that needs the page to report.
void RangeIter::read_ahead() {
  if (stack_.size() < 2) return;
  Frame& parent = stack_[stack_.size() - 2];
  if (parent.index + 1 >= parent.count) return;
  auto page = store_->get_page_with_hint(parent.branch_view.child(parent.index + 1), hint_);
  if (!page) return;
  Bytes bytes = page->data();
  for (std::size_t at = 0; at < bytes.size() && at < 512; at += 64) __builtin_prefetch(bytes.data() + at);
  parent.ahead = std::move(*page);
}

std::expected<std::optional<RangeIter::Item>, StorageError> RangeIter::next() {
  auto more = advance();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::nullopt;
  const ReadOnlyPage& page = stack_.back().page;
  return Item{ValueGuard::read_only_page(page, current_.key_start, current_.key_end - current_.key_start),
              ValueGuard::read_only_page(page, current_.value_start, current_.value_end - current_.value_start)};
}

std::expected<std::optional<RangeIter::PageEntry>, StorageError> RangeIter::next_entry() {
  auto more = advance();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::nullopt;
  return PageEntry{stack_.back().page.buffer(), current_.key_start, current_.key_end - current_.key_start,
                   current_.value_start, current_.value_end - current_.value_start};
}

std::expected<std::optional<Entry>, StorageError> RangeIter::next_view() {
  auto more = advance();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::nullopt;
  Bytes page = stack_.back().page.data();
  return Entry{page.subspan(current_.key_start, current_.key_end - current_.key_start),
               page.subspan(current_.value_start, current_.value_end - current_.value_start)};
}

std::expected<bool, StorageError> RangeIter::advance() {
  while (!done_ && !stack_.empty()) {
    Frame& top = stack_.back();
    if (top.leaf && top.index < top.count) {
      auto offsets = top.leaf_view.entry_offsets(top.index++);
      if (!offsets) return std::unexpected(offsets.error());
      if (end_.kind != Bound::Kind::Unbounded) {
        Bytes key = top.page.data().subspan(offsets->key_start, offsets->key_end - offsets->key_start);
        int c = params_->compare(key, end_.key);
        if (c > 0 || (c == 0 && end_.kind == Bound::Kind::Excluded)) {
          done_ = true;
          stack_.clear();
          return false;
        }
      }
      current_ = *offsets;
      return true;
    }
    stack_.pop_back();
    if (stack_.empty()) break;
    Frame& parent = stack_.back();
    if (++parent.index < parent.count) {
      if (auto r = descend(parent.branch_view.child(parent.index), nullptr); !r) return std::unexpected(r.error());
    }
  }
  done_ = true;
  return false;
}

}  // namespace vask
