// Page lists: the records of freed and allocated pages. Keys are
// (transaction id, pagination id), two little-endian u64; values a u16
// count and that many 8-byte page numbers, always reserved at the full
// size of their record (2 + 8 x pages per entry) with zeros after the last
// page.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "btree/btree.h"

namespace vask {

// Pages per entry of each record.
inline constexpr std::size_t kLegacyPagesPerEntry = 100;
inline constexpr std::size_t kSystemPagesPerEntry = 200;
inline constexpr std::size_t kDataPagesPerEntry = 400;

std::vector<std::uint8_t> pagination_key(std::uint64_t transaction_id, std::uint64_t pagination_id);
// The transaction id of a 16-byte key; Corrupted for any other length.
std::expected<std::uint64_t, StorageError> pagination_key_transaction(ByteView key);

// The pages of one value; Corrupted when the value is shorter than its
// count says.
std::expected<std::vector<PageNumber>, StorageError> decode_page_list(ByteView value);

// Writes one entry under (transaction id, counter), raising the counter:
// the last min(size, per_entry) pages of `pages`, in list order, taken off
// the list. The tree's own freed pages go to ctx.freed, which may be
// `pages` itself.
std::expected<void, StorageError> write_page_list_entry(MutationContext& ctx, std::optional<TreeRoot>& root,
                                                        std::uint64_t transaction_id,
                                                        std::vector<PageNumber>& pages,
                                                        std::size_t per_entry, std::uint64_t& counter);
// Writes entries until `pages` is empty (nothing for an empty list).
std::expected<void, StorageError> write_page_list(MutationContext& ctx, std::optional<TreeRoot>& root,
                                                  std::uint64_t transaction_id, std::vector<PageNumber>& pages,
                                                  std::size_t per_entry, std::uint64_t& counter);

// Removes every entry whose key is below (bound, 0) and returns the pages
// they listed, in key order: the keys are collected first and removed
// after the walk (the legacy freed tree's way).
std::expected<std::vector<PageNumber>, StorageError> drain_page_lists_below(MutationContext& ctx,
                                                                            std::optional<TreeRoot>& root,
                                                                            std::uint64_t bound);

// Removes every entry whose key is below (bound, 0) with a draining range,
// handing the pages each entry lists to `take` (when given) as the entry
// goes. Pages the removals replace end as the draining range says, with
// ctx.freed as the tree's freed list.
std::expected<void, StorageError> drain_page_list_table(
    MutationContext& ctx, std::optional<TreeRoot>& root, std::uint64_t bound,
    const std::function<std::expected<void, StorageError>(const std::vector<PageNumber>&)>& take);

}  // namespace vask
