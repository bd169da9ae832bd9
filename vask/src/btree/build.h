// The page-level steps every tree mutation is made of: building leaves and
// branches (split in two when they outgrow a page), copying a committed page
// to change it, and giving back the page a new one replaced.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "btree/btree.h"

namespace vask {

StorageError too_deep();
StorageError bad_type(PageNumber page);
std::vector<std::uint8_t> copy_of(ByteView b);

// A new leaf holding `entries` (in order; at least one).
std::expected<ChildRef, StorageError> build_leaf(MutationContext& ctx, std::span<const Entry> entries);
// Whether `entries` overflow one page (a lone entry never splits).
bool leaf_should_split(std::span<const Entry> entries, const TreeParams& params, std::uint32_t page_size);

// Two pages in place of one, and the key that separates them.
struct SplitResult {
  ChildRef left;
  std::vector<std::uint8_t> separator;
  ChildRef right;
  std::size_t left_count = 0;
};

// Two leaves holding `entries`, cut near the middle of their bytes.
std::expected<SplitResult, StorageError> build_leaf_split(MutationContext& ctx, std::span<const Entry> entries);

// The children and separating keys of a branch being assembled; the keys
// point into pages (or buffers) the caller keeps alive.
struct BranchParts {
  std::vector<ChildRef> children;
  std::vector<ByteView> keys;
  std::size_t key_bytes() const;
};

std::expected<ChildRef, StorageError> build_branch(MutationContext& ctx, std::span<const ChildRef> children,
                                                   std::span<const ByteView> keys);
bool branch_should_split(const BranchParts& parts, const TreeParams& params, std::uint32_t page_size);
std::expected<SplitResult, StorageError> build_branch_split(MutationContext& ctx, const BranchParts& parts);

// Whether every entry (key) of a page read from the file lies inside the
// page in order, as the in-place writers assume.
bool offsets_sound(const LeafView& leaf);
bool offsets_sound(const BranchView& branch);

// A new page of this transaction holding a copy of `bytes`.
std::expected<MutablePage, StorageError> copy_page(MutationContext& ctx, ByteView bytes);
// A copy of the committed branch `bytes` with child slot `slot` pointing at
// `child`.
std::expected<ChildRef, StorageError> copy_branch_with_child(MutationContext& ctx, ByteView bytes, std::size_t slot,
                                                             const ChildRef& child);
// Frees a replaced page at once when this transaction allocated it, else
// lists it for the commit.
std::expected<void, StorageError> release_replaced_page(MutationContext& ctx, PageNumber page);

// The entries of `leaf` in order, without entry `skip`.
std::expected<std::vector<Entry>, StorageError> leaf_entries_except(const LeafView& leaf,
                                                                    std::optional<std::size_t> skip);
// Appends every child and key of `b`.
std::expected<void, StorageError> push_all(BranchParts& parts, const BranchView& b);

}  // namespace vask
