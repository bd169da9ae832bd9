// Leaf and branch page layouts: bounds-checked read views, the page
// writers, and the page checksums.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "checksum.h"
#include "vask/error.h"
#include "page_number.h"

namespace vask {

inline constexpr std::uint8_t kLeafPage = 1;
inline constexpr std::uint8_t kBranchPage = 2;
inline constexpr std::size_t kMaxPageEntries = 65535;

inline ByteView as_span(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Order of two stored keys: negative, zero or positive.
using KeyCompare = int (*)(ByteView a, ByteView b);

// Bytewise with the shorter first on a common prefix: the order of text
// keys. Keys that are not valid UTF-8 compare the same way.
int bytes_compare(ByteView a, ByteView b);
// The same order, inlined into the searches: eight bytes at a time, without
// a call per step.
inline int bytes_compare_inline(ByteView a, ByteView b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const std::uint8_t* p = a.data();
  const std::uint8_t* q = b.data();
  for (; n >= 8; n -= 8, p += 8, q += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, q, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; n > 0; --n, ++p, ++q) {
    if (*p != *q) return *p < *q ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}
// Two little-endian u64 (transaction id, index), compared in turn.
int pagination_compare(ByteView a, ByteView b);
int u64_compare(ByteView a, ByteView b);
int u32_compare(ByteView a, ByteView b);
// Tag byte, then (for tag 0) the u32 region number.
int allocator_state_key_compare(ByteView a, ByteView b);

// What a tree needs to know about its key and value types.
struct TreeParams {
  std::optional<std::uint32_t> key_width;
  std::optional<std::uint32_t> value_width;
  KeyCompare compare = bytes_compare;
};

struct Entry {
  ByteView key;
  ByteView value;
};

// Read view of a leaf page. Every accessor checks offsets against the page
// and reports a damaged page as Corrupted.
class LeafView {
 public:
  static std::expected<LeafView, StorageError> make(ByteView page, PageNumber number, const TreeParams& params);
  std::size_t count() const { return n_; }
  std::expected<ByteView, StorageError> key(std::size_t i) const;
  std::expected<Entry, StorageError> entry(std::size_t i) const;
  // Start and end offsets of the key and the value of entry i, read with
  // the fewest slot reads: the walk of a range asks this once per entry.
  struct EntryOffsets {
    std::size_t key_start, key_end, value_start, value_end;
  };
  std::expected<EntryOffsets, StorageError> entry_offsets(std::size_t i) const;
  // Start and end offset of value i.
  std::expected<std::pair<std::size_t, std::size_t>, StorageError> value_range(std::size_t i) const;
  std::expected<std::size_t, StorageError> total_length() const;
  // Binary search: (index, found).
  std::expected<std::pair<std::size_t, bool>, StorageError> search(ByteView key) const;
  // Requests the lines a search reads (the slots and the keys) all at once,
  // so their cache misses overlap instead of following one another down the
  // binary search. Reads nothing it has not bounded by the page.
  void prefetch_search() const;

 private:
  std::expected<std::size_t, StorageError> key_end(std::size_t i) const;
  std::expected<std::size_t, StorageError> value_end(std::size_t i) const;
  template <typename Compare>
  std::expected<std::pair<std::size_t, bool>, StorageError> search_with(ByteView key, Compare compare) const;
  StorageError damaged(const char* what) const;
  ByteView page_;
  PageNumber number_;
  const TreeParams* params_ = nullptr;
  std::size_t n_ = 0;
  std::size_t key_area_ = 0;
};

class BranchView {
 public:
  static std::expected<BranchView, StorageError> make(ByteView page, PageNumber number, const TreeParams& params);
  std::size_t key_count() const { return n_; }
  std::expected<ByteView, StorageError> key(std::size_t i) const;
  PageNumber child(std::size_t i) const {
    std::uint64_t stored;
    std::memcpy(&stored, page_.data() + 24 + 16 * n_ + 8 * i, 8);
    return page_number_from_u64(stored);
  }
  Checksum128 child_checksum(std::size_t i) const {
    std::uint64_t halves[2];
    std::memcpy(halves, page_.data() + 8 + 16 * i, 16);
    return (static_cast<Checksum128>(halves[1]) << 64) | halves[0];
  }
  // Index of the child that holds `key`.
  std::expected<std::size_t, StorageError> search(ByteView key) const;
  // As LeafView::prefetch_search.
  void prefetch_search() const;
  std::expected<std::size_t, StorageError> used_length() const;

 private:
  std::expected<std::size_t, StorageError> key_end(std::size_t i) const;
  template <typename Compare>
  std::expected<std::size_t, StorageError> search_with(ByteView key, Compare compare) const;
  StorageError damaged(const char* what) const;
  ByteView page_;
  PageNumber number_;
  const TreeParams* params_ = nullptr;
  std::size_t n_ = 0;
};

std::size_t leaf_size(std::size_t entries, std::size_t key_bytes, std::size_t value_bytes,
                      const TreeParams& params);
std::size_t branch_size(std::size_t keys, std::size_t key_bytes, const TreeParams& params);

// Lays out a leaf of `entries` at the start of `out` (which must be large
// enough). Bytes 1 and the unused tail are left as they are.
void write_leaf(std::span<std::uint8_t> out, std::span<const Entry> entries,
                const TreeParams& params);
struct ChildRef {
  PageNumber page;
  Checksum128 checksum = 0;
};
void write_branch(std::span<std::uint8_t> out, std::span<const ChildRef> children, std::span<const ByteView> keys,
                  const TreeParams& params);

std::expected<Checksum128, StorageError> leaf_checksum(ByteView page, PageNumber number, const TreeParams& params);
std::expected<Checksum128, StorageError> branch_checksum(ByteView page, PageNumber number, const TreeParams& params);
std::expected<Checksum128, StorageError> page_checksum(ByteView page, PageNumber number, const TreeParams& params);

}  // namespace vask
