#include "btree/build.h"

#include <cstring>

#include <fmt/format.h>

#include "btree/mutator.h"
#include "qiro/base/try.h"
#include "util/invariants.h"

namespace vask {

StorageError too_deep() { return StorageError::corrupted("tree deeper than any the engine writes"); }

StorageError bad_type(PageNumber page) {
  return StorageError::corrupted(fmt::format("Page {} corrupted: unknown page type", page_number_text(page)));
}

std::vector<std::uint8_t> copy_of(ByteView b) { return {b.begin(), b.end()}; }

std::expected<ChildRef, StorageError> build_leaf(MutationContext& ctx, std::span<const Entry> entries) {
  std::size_t kb = 0, vb = 0;
  for (const auto& e : entries) {
    kb += e.key.size();
    vb += e.value.size();
  }
  QIRO_TRY(page, ctx.store.allocate_tracked_page(leaf_size(entries.size(), kb, vb, ctx.params), ctx.tracker));
  write_leaf(page.data_mut(), entries, ctx.params);
  if constexpr (kCheckInvariants) check_written_leaf(page.data(), page.number(), ctx.params);
  return ChildRef{page.number(), kPendingChecksum};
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
  QIRO_TRY(left, build_leaf(ctx, entries.first(d)));
  QIRO_TRY(right, build_leaf(ctx, entries.subspan(d)));
  return SplitResult{left, copy_of(entries[d - 1].key), right, d};
}

std::size_t BranchParts::key_bytes() const {
  std::size_t t = 0;
  for (auto k : keys) t += k.size();
  return t;
}

std::expected<ChildRef, StorageError> build_branch(MutationContext& ctx, std::span<const ChildRef> children,
                                                   std::span<const ByteView> keys) {
  std::size_t kb = 0;
  for (auto k : keys) kb += k.size();
  QIRO_TRY(page, ctx.store.allocate_tracked_page(branch_size(keys.size(), kb, ctx.params), ctx.tracker));
  write_branch(page.data_mut(), children, keys, ctx.params);
  if constexpr (kCheckInvariants) check_written_branch(page.data(), page.number(), ctx.params);
  return ChildRef{page.number(), kPendingChecksum};
}

bool branch_should_split(const BranchParts& parts, const TreeParams& params, std::uint32_t page_size) {
  return parts.keys.size() >= 3 &&
         (branch_size(parts.keys.size(), parts.key_bytes(), params) > page_size ||
          parts.keys.size() > kMaxPageEntries);
}

std::expected<SplitResult, StorageError> build_branch_split(MutationContext& ctx, const BranchParts& parts) {
  std::size_t n = parts.keys.size();
  std::size_t d = n / 2;
  QIRO_TRY(left, build_branch(ctx, std::span(parts.children).first(d + 1), std::span(parts.keys).first(d)));
  QIRO_TRY(right, build_branch(ctx, std::span(parts.children).subspan(d + 1), std::span(parts.keys).subspan(d + 1)));
  return SplitResult{left, copy_of(parts.keys[d]), right, d};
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
std::expected<MutablePage, StorageError> copy_page(MutationContext& ctx, ByteView bytes) {
  auto page = ctx.store.allocate_tracked_page(bytes.size(), ctx.tracker);
  if (!page) return std::unexpected(page.error());
  std::memcpy(page->data_mut().data(), bytes.data(), bytes.size());
  return page;
}

// A new page of this transaction copying the committed branch `bytes` (one
// whole base page) with child slot `slot` pointing at `child`.
std::expected<ChildRef, StorageError> copy_branch_with_child(MutationContext& ctx, ByteView bytes, std::size_t slot,
                                                             const ChildRef& child) {
  QIRO_TRY(fresh, copy_page(ctx, bytes));
  BranchMutator(fresh).write_child(slot, child.page, child.checksum);
  return ChildRef{fresh.number(), kPendingChecksum};
}

// Frees a replaced page at once when this transaction allocated it, else
// lists it for the commit.
std::expected<void, StorageError> release_replaced_page(MutationContext& ctx, PageNumber page) {
  if (ctx.modify_uncommitted) {
    QIRO_TRY(freed, ctx.store.free_if_uncommitted(page, ctx.tracker));
    if (freed) return {};
  }
  ctx.freed.push_back(page);
  return {};
}

std::expected<std::vector<Entry>, StorageError> leaf_entries_except(const LeafView& leaf,
                                                                    std::optional<std::size_t> skip) {
  std::vector<Entry> out;
  out.reserve(leaf.count());
  for (std::size_t k = 0; k < leaf.count(); ++k) {
    if (skip && k == *skip) continue;
    QIRO_TRY(e, leaf.entry(k));
    out.push_back(e);
  }
  return out;
}

std::expected<void, StorageError> push_all(BranchParts& parts, const BranchView& b) {
  for (std::size_t k = 0; k <= b.key_count(); ++k) {
    parts.children.push_back({b.child(k), b.child_checksum(k)});
    if (k < b.key_count()) {
      QIRO_TRY(key, b.key(k));
      parts.keys.push_back(key);
    }
  }
  return {};
}

}  // namespace vask
