/*
 * Stores lists of page numbers as keyed tree entries and takes them out again by transaction. The
 * write side cuts entries off the tail of the caller's list and numbers them with a counter the
 * caller keeps, so passing the same counter on gives each entry its own key. The drain side
 * removes what lies below a transaction bound, either by walking first and removing after, or
 * through a draining range that removes as it goes.
 */
#include "transaction/page_list.h"

#include "btree/draining_range.h"
#include "qiro/base/try.h"
#include "util/bytes.h"

namespace vask {

// The bytes of little-endian numbers do not sort by value (256 starts with 00, 1 with 01), so the
// order of entries rests on the comparator given to the tree, not on these bytes.
std::vector<std::uint8_t> pagination_key(std::uint64_t transaction_id, std::uint64_t pagination_id) {
  std::vector<std::uint8_t> k(16);
  put_u64(k.data(), transaction_id);
  put_u64(k.data() + 8, pagination_id);
  return k;
}

std::expected<std::uint64_t, StorageError> pagination_key_transaction(ByteView key) {
  if (key.size() != 16) return std::unexpected(StorageError::corrupted("page-list key is not 16 bytes"));
  return get_u64(key.data());
}

std::expected<std::vector<PageNumber>, StorageError> decode_page_list(ByteView value) {
  if (value.size() < 2) return std::unexpected(StorageError::corrupted("page list shorter than its count"));
  std::size_t count = get_u16(value.data());
  // Only a lower limit: a count of 3 needs 2 + 24 = 26 bytes, and zero padding beyond that is
  // accepted.
  if (2 + 8 * count > value.size()) {
    return std::unexpected(StorageError::corrupted("page list shorter than its count"));
  }
  std::vector<PageNumber> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(page_number_from_u64(get_u64(value.data() + 2 + 8 * i)));
  return out;
}

std::expected<void, StorageError> write_page_list_entry(MutationContext& ctx, std::optional<TreeRoot>& root,
                                                        std::uint64_t transaction_id,
                                                        std::vector<PageNumber>& pages,
                                                        std::size_t per_entry, std::uint64_t& counter) {
  // per_entry must be at least 1, or write_page_list would never shrink its list, and at most
  // 65535 to fit the u16 count. With 250 pages and 100 per entry, the entries hold pages 150 to
  // 249, then 50 to 149, then 0 to 49, if nothing is appended meanwhile.
  std::size_t take = std::min(pages.size(), per_entry);
  std::vector<std::uint8_t> value(2 + 8 * per_entry, 0);
  put_u16(value.data(), static_cast<std::uint16_t>(take));
  std::size_t first = pages.size() - take;
  for (std::size_t i = 0; i < take; ++i) {
    put_u64(value.data() + 2 + 8 * i, page_number_to_u64(pages[first + i]));
  }
  // Must come before the insert: when ctx.freed is this same list, the insert appends to it, and
  // cutting afterwards would drop those new pages.
  pages.resize(first);
  auto key = pagination_key(transaction_id, counter++);
  QIRO_TRY_VOID(btree_insert(ctx, root, key, value));
  return {};
}

std::expected<void, StorageError> write_page_list(MutationContext& ctx, std::optional<TreeRoot>& root,
                                                  std::uint64_t transaction_id, std::vector<PageNumber>& pages,
                                                  std::size_t per_entry, std::uint64_t& counter) {
  // The list is tested afresh each round, because an insert may have added pages to it; the number
  // of entries is not known beforehand.
  while (!pages.empty()) {
    if (auto r = write_page_list_entry(ctx, root, transaction_id, pages, per_entry, counter); !r) return r;
  }
  return {};
}

std::expected<std::vector<PageNumber>, StorageError> drain_page_lists_below(MutationContext& ctx,
                                                                            std::optional<TreeRoot>& root,
                                                                            std::uint64_t bound) {
  std::vector<std::vector<std::uint8_t>> keys;
  std::vector<PageNumber> listed;
  {
    // The upper bound is exclusive: with bound 7, key (6, 5) is drained and (7, 0) stays. The
    // block ends the iterator's life before the removals below change the tree, and a corrupted
    // entry returns before anything is removed.
    QIRO_TRY(it, RangeIter::open(ctx.store, ctx.params, root, Bound::unbounded(),
                                 Bound::excluded(pagination_key(bound, 0))));
    while (true) {
      QIRO_TRY(item, it.next());
      if (!item) break;
      if (item->key.value().size() != 16) {
        return std::unexpected(StorageError::corrupted("page-list key is not 16 bytes"));
      }
      QIRO_TRY(pages, decode_page_list(item->value.value()));
      listed.insert(listed.end(), pages.begin(), pages.end());
      keys.push_back(item->key.to_vector());
    }
  }
  for (const auto& key : keys) {
    QIRO_TRY_VOID(btree_remove(ctx, root, key));
  }
  return listed;
}

std::expected<void, StorageError> drain_page_list_table(
    MutationContext& ctx, std::optional<TreeRoot>& root, std::uint64_t bound,
    const std::function<std::expected<void, StorageError>(const std::vector<PageNumber>&)>& take) {
  QIRO_TRY(drain, DrainingRange::make(ctx.store, ctx.params, root, Bound::unbounded(),
                                      Bound::excluded(pagination_key(bound, 0)), ctx.freed, ctx.tracker));
  // Errors are kept here instead of returned at once, so that every way out of the loop reaches
  // release().
  std::expected<void, StorageError> result;
  while (result) {
    auto item = drain.next();
    if (!item) {
      result = std::unexpected(item.error());
      break;
    }
    if (!*item) break;
    if ((*item)->key.value().size() != 16) {
      result = std::unexpected(StorageError::corrupted("page-list key is not 16 bytes"));
      break;
    }
    // Without a callback the value is never decoded; only the key length has been checked.
    if (!take) continue;
    auto pages = decode_page_list((*item)->value.value());
    if (!pages) {
      result = std::unexpected(pages.error());
      break;
    }
    result = take(*pages);
  }
  auto released = drain.release();
  // The first error wins; a failed release is reported only when the loop itself went well.
  if (result && !released) result = std::unexpected(released.error());
  return result;
}

}  // namespace vask
