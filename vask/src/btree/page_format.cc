/*
 * Reads, searches, writes and checksums the two kinds of tree page, leaves and branches.
 * Variable-width keys and values are located by stored end offsets, fixed-width ones by
 * multiplication, and one item's end is the next one's start. A view's make checks the header and
 * that the slots fit the page; the accessors then check the offsets they use and report damage as
 * an error. The writers produce the same layout from entries or children and treat bad input as an
 * internal fault. Views borrow both the page bytes and the TreeParams, which must outlive them.
 */
#include "btree/page_format.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "util/bytes.h"

namespace vask {

// Gives the inline comparison an address. The searches compare `params_->compare` with it to
// recognise this order and then use the inline form directly.
int bytes_compare(ByteView a, ByteView b) { return bytes_compare_inline(a, b); }

namespace {
int cmp_u64(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
// Bytes past the end of `b` count as zero, so a short key is read without leaving its span: the
// bytes 01 02 read at width 4 give 513.
std::uint64_t load_le(ByteView b, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width && at + i < b.size(); ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}

// `v` as the compiler must take it: a value it cannot follow back into
// the jumps that made it, so a select on it stays a select.
inline int opaque(int v) {
  asm("" : "+r"(v));
  return v;
}

// Prefetches the lines of page bytes [from, to), `to` capped at the page.
void prefetch_bytes(ByteView page, std::size_t from, std::size_t to) {
  to = std::min(to, page.size());
  // Starts at the 64-byte step that contains `from`: for 100 to 200 it touches offsets 64, 128 and
  // 192.
  for (std::size_t at = from & ~std::size_t{63}; at < to; at += 64) __builtin_prefetch(page.data() + at);
}
}  // namespace

// These keys are little-endian, so comparing them byte by byte would give the wrong order: 256
// begins 00 01 and would sort before 1, which begins 01 00.
int u64_compare(ByteView a, ByteView b) { return cmp_u64(load_le(a, 0, 8), load_le(b, 0, 8)); }
int u32_compare(ByteView a, ByteView b) { return cmp_u64(load_le(a, 0, 4), load_le(b, 0, 4)); }
// The first eight bytes decide, and the next eight count only when those are equal.
int pagination_compare(ByteView a, ByteView b) {
  int c = cmp_u64(load_le(a, 0, 8), load_le(b, 0, 8));
  return c != 0 ? c : cmp_u64(load_le(a, 8, 8), load_le(b, 8, 8));
}
// The first byte decides. The four bytes after it are compared only when both first bytes are
// zero; two keys with the same nonzero first byte are equal whatever follows.
int allocator_state_key_compare(ByteView a, ByteView b) {
  int c = cmp_u64(load_le(a, 0, 1), load_le(b, 0, 1));
  if (c != 0 || load_le(a, 0, 1) != 0) return c;
  return cmp_u64(load_le(a, 1, 4), load_le(b, 1, 4));
}

// ---- leaf ----

StorageError LeafView::damaged(const char* what) const {
  return StorageError::corrupted(fmt::format("Leaf page {} corrupted: {}", page_number_text(number_), what));
}

// Checks what the later accessors rely on without asking again: the page type, at least one entry,
// and end slots that lie within the page. The offsets stored in those slots are checked when they
// are used.
std::expected<LeafView, StorageError> LeafView::make(ByteView page, PageNumber number, const TreeParams& params) {
  LeafView v;
  v.page_ = page;
  v.number_ = number;
  v.params_ = &params;
  if (page.size() < 4 || page[0] != kLeafPage) return std::unexpected(v.damaged("not a leaf page"));
  v.n_ = get_u16(page.data() + 2);
  if (v.n_ == 0) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("Leaf page {} corrupted. Number of pairs is zero", page_number_text(number))));
  }
  // Where the keys begin, just after the slots: 4 + 12 + 12 = 28 for three entries without fixed
  // widths, and 4 when both widths are fixed.
  v.key_area_ = 4 + 4 * v.n_ * (params.key_width ? 0 : 1) + 4 * v.n_ * (params.value_width ? 0 : 1);
  if (v.key_area_ > page.size()) return std::unexpected(v.damaged("offsets beyond the page"));
  return v;
}

// `i` must be below the entry count; callers see to that. The sum is made in 64 bits and compared
// with the page size before it is narrowed.
std::expected<std::size_t, StorageError> LeafView::key_end(std::size_t i) const {
  std::uint64_t end = params_->key_width
                          ? key_area_ + static_cast<std::uint64_t>(i + 1) * *params_->key_width
                          : get_u32(page_.data() + 4 + 4 * i);
  if (end > page_.size()) return std::unexpected(damaged("key beyond the page"));
  return static_cast<std::size_t>(end);
}

std::expected<std::size_t, StorageError> LeafView::value_end(std::size_t i) const {
  std::uint64_t end;
  if (params_->value_width) {
    // Fixed-width values have no slots, so their positions depend on the end of the last key, and
    // damage there is reported from here too.
    auto start = key_end(n_ - 1);
    if (!start) return start;
    end = *start + static_cast<std::uint64_t>(i + 1) * *params_->value_width;
  } else {
    std::size_t slot = 4 + 4 * n_ * (params_->key_width ? 0 : 1) + 4 * i;
    end = get_u32(page_.data() + slot);
  }
  if (end > page_.size()) return std::unexpected(damaged("value beyond the page"));
  return static_cast<std::size_t>(end);
}

std::expected<ByteView, StorageError> LeafView::key(std::size_t i) const {
  if (i >= n_) return std::unexpected(damaged("entry index out of range"));
  std::size_t start = key_area_;
  if (i > 0) {
    QIRO_TRY(prev, key_end(i - 1));
    start = prev;
  }
  QIRO_TRY(end, key_end(i));
  // The second test catches an earlier key's end that points back into the header or the slots.
  if (start > end || start < key_area_) return std::unexpected(damaged("key ends before it starts"));
  return page_.subspan(start, end - start);
}

// Gives offsets instead of bytes, so that a caller can keep the place of a value after the view is
// gone. The first value starts where the last key ends.
std::expected<std::pair<std::size_t, std::size_t>, StorageError> LeafView::value_range(
    std::size_t i) const {
  if (i >= n_) return std::unexpected(damaged("entry index out of range"));
  std::size_t start;
  if (i == 0) {
    QIRO_TRY(s, key_end(n_ - 1));
    start = s;
  } else {
    QIRO_TRY(s, value_end(i - 1));
    start = s;
  }
  QIRO_TRY(end, value_end(i));
  if (start > end) return std::unexpected(damaged("value ends before it starts"));
  return std::pair{start, end};
}

std::expected<Entry, StorageError> LeafView::entry(std::size_t i) const {
  QIRO_TRY(k, key(i));
  QIRO_TRY(v, value_range(i));
  return Entry{k, page_.subspan(v.first, v.second - v.first)};
}

// Works out what key() and value_range() would find for one entry, but loads the offsets first and
// checks them together. The loads need no bounds test, since make() has placed the slots within
// the page.
std::expected<LeafView::EntryOffsets, StorageError> LeafView::entry_offsets(std::size_t i) const {
  if (i >= n_) return std::unexpected(damaged("entry index out of range"));
  const std::uint8_t* p = page_.data();
  const std::size_t value_slots = 4 + 4 * n_ * (params_->key_width ? 0 : 1);
  std::uint64_t ks, ke, vs, ve;
  auto values_start = [&]() -> std::uint64_t {
    return params_->key_width ? key_area_ + n_ * std::uint64_t{*params_->key_width} : get_u32(p + 4 + 4 * (n_ - 1));
  };
  if (params_->key_width) {
    ks = key_area_ + i * std::uint64_t{*params_->key_width};
    ke = ks + *params_->key_width;
  } else {
    ks = i == 0 ? key_area_ : get_u32(p + 4 + 4 * (i - 1));
    ke = get_u32(p + 4 + 4 * i);
  }
  if (params_->value_width) {
    vs = values_start() + i * std::uint64_t{*params_->value_width};
    ve = vs + *params_->value_width;
  } else {
    vs = i == 0 ? values_start() : get_u32(p + value_slots + 4 * (i - 1));
    ve = get_u32(p + value_slots + 4 * i);
  }
  // Only the ends are compared with the page size; the next two checks put each start at or before
  // its end.
  if (ke > page_.size() || ve > page_.size()) return std::unexpected(damaged("entry beyond the page"));
  if (ks < key_area_ || ks > ke) return std::unexpected(damaged("key ends before it starts"));
  if (vs > ve) return std::unexpected(damaged("value ends before it starts"));
  return EntryOffsets{ks, ke, vs, ve};
}

// The values come last in a leaf, so the end of the last one is the number of bytes in use.
std::expected<std::size_t, StorageError> LeafView::total_length() const { return value_end(n_ - 1); }

// Gives the index of the key and true, or the index where it would be inserted and false.
std::expected<std::pair<std::size_t, bool>, StorageError> LeafView::search(ByteView query) const {
  if (params_->compare == bytes_compare) return search_with(query, bytes_compare_inline);
  return search_with(query, params_->compare);
}

template <typename Compare>
std::expected<std::pair<std::size_t, bool>, StorageError> LeafView::search_with(ByteView query,
                                                                                Compare compare) const {
  // key(mid) with its checks inlined; a key that fails them is handed to
  // key() for the report. The halving step is a select, not a jump: which
  // half holds the key is as good as random, and a mispredicted jump per
  // step cost more than the whole step.
  const std::uint8_t* p = page_.data();
  const std::uint64_t size = page_.size();
  const std::optional<std::uint32_t> width = params_->key_width;
  // Keys before `lo` are smaller than the query and keys from `lo + len` on are larger, so the
  // open range is always the `len` keys from `lo`. The keys must be in the order of `compare` for
  // this to hold.
  std::size_t lo = 0, len = n_;
  while (len > 0) {
    const std::size_t half = len >> 1;
    const std::size_t mid = lo + half;
    std::uint64_t start, end;
    if (width) {
      start = key_area_ + static_cast<std::uint64_t>(mid) * *width;
      end = start + *width;
    } else {
      start = mid == 0 ? key_area_ : get_u32(p + 4 + 4 * (mid - 1));
      end = get_u32(p + 4 + 4 * mid);
    }
    if (end > size || start > end || start < key_area_) [[unlikely]] {
      // key() makes the same checks and returns the error that names the page. Coming back from it
      // without one would mean the two sets of checks differ.
      QIRO_TRY_VOID(key(mid));
      internal_fault("leaf key check disagrees with key()");
    }
    int c = opaque(compare(query, ByteView(p + start, static_cast<std::size_t>(end - start))));
    if (c == 0) return std::pair{mid, true};
    // Above the middle key: the upper len - half - 1 keys, else the lower
    // half (arithmetic, so no jump is taken on it).
    const std::size_t above = c > 0;
    // With len = 7, half is 3: going up adds 4 to `lo`, and 3 keys remain either way. With len =
    // 6, going up must leave 2; the bracket 6 - 6 - 1 wraps below zero, but unsigned addition
    // wraps back and 3 - 1 gives 2.
    lo += above * (half + 1);
    len = half + above * (len - 2 * half - 1);
  }
  // `lo` is now the number of keys smaller than the query, which is `n_` when all of them are.
  return std::pair{lo, false};
}

void LeafView::prefetch_search() const {
  // The key slots first; the last one says where the keys end.
  prefetch_bytes(page_, 0, 4 + 4 * n_ * (params_->key_width ? 0 : 1));
  // This offset has not been checked yet, so it is capped at the page size before it is used.
  // Values are left out because the search does not read them.
  std::uint64_t keys_end = params_->key_width ? key_area_ + n_ * std::uint64_t{*params_->key_width}
                                              : get_u32(page_.data() + 4 + 4 * (n_ - 1));
  prefetch_bytes(page_, key_area_, static_cast<std::size_t>(std::min<std::uint64_t>(keys_end, page_.size())));
}

// ---- branch ----

StorageError BranchView::damaged(const char* what) const {
  return StorageError::corrupted(fmt::format("Branch page {} corrupted: {}", page_number_text(number_), what));
}

// As with the leaf, this covers the header and slots, and key offsets are checked on use.
std::expected<BranchView, StorageError> BranchView::make(ByteView page, PageNumber number, const TreeParams& params) {
  BranchView v;
  v.page_ = page;
  v.number_ = number;
  v.params_ = &params;
  if (page.size() < 8 || page[0] != kBranchPage) return std::unexpected(v.damaged("not a branch page"));
  v.n_ = get_u16(page.data() + 2);
  if (v.n_ == 0) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("Branch page {} corrupted. Number of keys is zero", page_number_text(number))));
  }
  // 8 bytes of header, then a 16-byte checksum and an 8-byte page number for each of n + 1
  // children, make 32 + 24n; variable keys add 4 bytes each. Two variable keys give 88.
  std::size_t header = 32 + 24 * v.n_ + (params.key_width ? 0 : 4 * v.n_);
  if (header > page.size()) return std::unexpected(v.damaged("child slots beyond the page"));
  return v;
}

// The key end slots come after both child arrays, hence the 32 + 24n in front.
std::expected<std::size_t, StorageError> BranchView::key_end(std::size_t i) const {
  std::uint64_t end = params_->key_width
                          ? 32 + 24 * n_ + static_cast<std::uint64_t>(i + 1) * *params_->key_width
                          : get_u32(page_.data() + 32 + 24 * n_ + 4 * i);
  if (end > page_.size()) return std::unexpected(damaged("key beyond the page"));
  return static_cast<std::size_t>(end);
}

std::expected<ByteView, StorageError> BranchView::key(std::size_t i) const {
  if (i >= n_) return std::unexpected(damaged("key index out of range"));
  std::size_t base = 32 + 24 * n_ + (params_->key_width ? 0 : 4 * n_);
  std::size_t start = base;
  if (i > 0) {
    QIRO_TRY(prev, key_end(i - 1));
    start = prev;
  }
  QIRO_TRY(end, key_end(i));
  if (start > end || start < base) return std::unexpected(damaged("key ends before it starts"));
  return page_.subspan(start, end - start);
}

// Gives the child slot to descend into, not a key index, so the result may equal the number of
// keys.
std::expected<std::size_t, StorageError> BranchView::search(ByteView query) const {
  if (params_->compare == bytes_compare) return search_with(query, bytes_compare_inline);
  return search_with(query, params_->compare);
}

// A key equal to a separator belongs to the child on its left, which is why a match returns `mid`
// itself. With keys 10 and 20, a query of 10 gives slot 0, 15 gives slot 1 and 25 gives slot 2.
template <typename Compare>
std::expected<std::size_t, StorageError> BranchView::search_with(ByteView query, Compare compare) const {
  // As LeafView::search_with.
  const std::uint8_t* p = page_.data();
  const std::uint64_t size = page_.size();
  const std::optional<std::uint32_t> width = params_->key_width;
  const std::size_t slots = 32 + 24 * n_;
  const std::size_t base = slots + (width ? 0 : 4 * n_);
  std::size_t lo = 0, len = n_;
  while (len > 0) {
    const std::size_t half = len >> 1;
    const std::size_t mid = lo + half;
    std::uint64_t start, end;
    if (width) {
      start = base + static_cast<std::uint64_t>(mid) * *width;
      end = start + *width;
    } else {
      start = mid == 0 ? base : get_u32(p + slots + 4 * (mid - 1));
      end = get_u32(p + slots + 4 * mid);
    }
    if (end > size || start > end || start < base) [[unlikely]] {
      // Reports the damaged key through key(), whose checks must stay the same as the ones above.
      QIRO_TRY_VOID(key(mid));
      internal_fault("branch key check disagrees with key()");
    }
    int c = opaque(compare(query, ByteView(p + start, static_cast<std::size_t>(end - start))));
    if (c == 0) return mid;
    // Above the middle key: the upper len - half - 1 keys, else the lower
    // half (arithmetic, so no jump is taken on it).
    const std::size_t above = c > 0;
    lo += above * (half + 1);
    len = half + above * (len - 2 * half - 1);
  }
  return lo;
}

void BranchView::prefetch_search() const {
  const std::size_t slots = 32 + 24 * n_;
  const std::size_t base = slots + (params_->key_width ? 0 : 4 * n_);
  // The checksums and child numbers in front of `slots` are not read by the search, so they are
  // not fetched here.
  prefetch_bytes(page_, slots, base);
  std::uint64_t keys_end = params_->key_width ? base + n_ * std::uint64_t{*params_->key_width}
                                              : get_u32(page_.data() + slots + 4 * (n_ - 1));
  prefetch_bytes(page_, base, static_cast<std::size_t>(std::min<std::uint64_t>(keys_end, page_.size())));
}

// Keys come last in a branch, so the last key's end is the used length.
std::expected<std::size_t, StorageError> BranchView::used_length() const { return key_end(n_ - 1); }

// ---- writers ----

std::size_t leaf_size(std::size_t n, std::size_t key_bytes, std::size_t value_bytes,
                      const TreeParams& p) {
  // Two entries with 3 key bytes and 10 value bytes in total, both variable, take 4 + 16 + 13 = 33
  // bytes. write_leaf fills exactly this length.
  return 4 + 4 * n * (p.key_width ? 0 : 1) + 4 * n * (p.value_width ? 0 : 1) + key_bytes + value_bytes;
}

std::size_t branch_size(std::size_t n, std::size_t key_bytes, const TreeParams& p) {
  // Each key brings one more child of 24 bytes, plus a 4-byte end slot when keys vary in width.
  // Two variable keys of 10 bytes together take 32 + 56 + 10 = 98.
  return 32 + (p.key_width ? 24 : 28) * n + key_bytes;
}

// `out` must hold at least leaf_size() bytes and must not overlap the entries, which are copied
// with memcpy. Entries are written in the order given, so they must already be sorted for the
// search to work.
void write_leaf(std::span<std::uint8_t> out, std::span<const Entry> entries, const TreeParams& p) {
  std::size_t n = entries.size();
  // Zero is refused because readers take a leaf without entries as damaged.
  if (n == 0 || n > kMaxPageEntries) internal_fault("leaf entry count out of range");
  std::size_t key_bytes = 0;
  for (const auto& e : entries) {
    if (p.key_width && e.key.size() != *p.key_width) internal_fault("key of the wrong fixed width");
    if (p.value_width && e.value.size() != *p.value_width) internal_fault("value of the wrong fixed width");
    key_bytes += e.key.size();
  }
  std::size_t kv = p.key_width ? 0 : 1, vv = p.value_width ? 0 : 1;
  std::size_t a = 4 + 4 * n * kv + 4 * n * vv;
  out[0] = kLeafPage;
  put_u16(out.data() + 2, static_cast<std::uint16_t>(n));
  // Keys and values fill two separate areas in one pass. The value area starts behind all keys,
  // which is why the key lengths were summed first.
  std::size_t kpos = a, vpos = a + key_bytes;
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& e = entries[i];
    if (!e.key.empty()) std::memcpy(out.data() + kpos, e.key.data(), e.key.size());
    kpos += e.key.size();
    // Stored after the advance, so the slot holds the end of key `i` and also the start of the
    // next.
    if (kv) put_u32(out.data() + 4 + 4 * i, static_cast<std::uint32_t>(kpos));
    if (!e.value.empty()) std::memcpy(out.data() + vpos, e.value.data(), e.value.size());
    vpos += e.value.size();
    if (vv) put_u32(out.data() + 4 + 4 * n * kv + 4 * i, static_cast<std::uint32_t>(vpos));
  }
}

void write_branch(std::span<std::uint8_t> out, std::span<const ChildRef> children, std::span<const ByteView> keys,
                  const TreeParams& p) {
  std::size_t n = keys.size();
  // n keys separate n + 1 children, and a branch without keys would be refused by its readers.
  if (n == 0 || n > kMaxPageEntries || children.size() != n + 1) internal_fault("branch shape");
  out[0] = kBranchPage;
  put_u16(out.data() + 2, static_cast<std::uint16_t>(n));
  // With one key, the checksums go to 8 and 24, the page numbers to 40 and 48, the key end slot to
  // 56 and the key to 60.
  for (std::size_t i = 0; i <= n; ++i) {
    checksum_to_le_bytes(children[i].checksum, std::span<std::uint8_t, 16>(out.data() + 8 + 16 * i, 16));
    put_u64(out.data() + 24 + 16 * n + 8 * i, page_number_to_u64(children[i].page));
  }
  std::size_t pos = 32 + 24 * n + (p.key_width ? 0 : 4 * n);
  for (std::size_t j = 0; j < n; ++j) {
    if (p.key_width && keys[j].size() != *p.key_width) internal_fault("key of the wrong fixed width");
    if (!keys[j].empty()) std::memcpy(out.data() + pos, keys[j].data(), keys[j].size());
    pos += keys[j].size();
    if (!p.key_width) put_u32(out.data() + 32 + 24 * n + 4 * j, static_cast<std::uint32_t>(pos));
  }
}

// ---- checksums ----

std::expected<Checksum128, StorageError> leaf_checksum(ByteView page, PageNumber number, const TreeParams& p) {
  // Works on the raw page and reads only the offset that ends the used bytes, so it does not show
  // that the other offsets are in order.
  std::string name = page_number_text(number);
  if (page.size() < 4) return std::unexpected(StorageError::corrupted(fmt::format("Leaf page {} corrupted. Number of pairs is zero", name)));
  std::uint64_t n = get_u16(page.data() + 2);
  if (n == 0) return std::unexpected(StorageError::corrupted(fmt::format("Leaf page {} corrupted. Number of pairs is zero", name)));
  std::uint64_t kv = p.key_width ? 0 : 1;
  std::uint64_t end;
  auto missing = [&] {
    return std::unexpected(StorageError::corrupted(
        fmt::format("Leaf page {} corrupted. Couldn't find offset for pair {}", name, n - 1)));
  };
  // With both widths fixed nothing is stored and the end is computed. With only the values fixed,
  // the last key's end is read and the values are added to it. Otherwise the last value's end is
  // the answer.
  if (p.value_width && p.key_width) {
    end = 4 + n * *p.key_width + n * *p.value_width;
  } else if (p.value_width) {
    // The last key's end slot, 4 + 4(n - 1): for three entries, bytes 12 to 15.
    std::uint64_t slot = 4 * n;
    if (slot + 4 > page.size()) return missing();
    end = get_u32(page.data() + slot) + n * *p.value_width;
  } else {
    // The last value's end slot, behind the key slots when there are any: for three variable
    // entries, 4 + 12 + 8 = 24.
    std::uint64_t slot = 4 + 4 * n * kv + 4 * (n - 1);
    if (slot + 4 > page.size()) return missing();
    end = get_u32(page.data() + slot);
  }
  if (end > page.size()) {
    return std::unexpected(StorageError::corrupted(fmt::format(
        "Leaf page {} corrupted. Last offset {} beyond end of data {}", name, end, page.size())));
  }
  // The hash stops at the used length, so leftover bytes behind the last entry do not affect it.
  return xxh3_128(page.first(end));
}

std::expected<Checksum128, StorageError> branch_checksum(ByteView page, PageNumber number, const TreeParams& p) {
  std::string name = page_number_text(number);
  if (page.size() < 4) return std::unexpected(StorageError::corrupted(fmt::format("Branch page {} corrupted. Number of keys is zero", name)));
  std::uint64_t n = get_u16(page.data() + 2);
  if (n == 0) return std::unexpected(StorageError::corrupted(fmt::format("Branch page {} corrupted. Number of keys is zero", name)));
  std::uint64_t end;
  if (p.key_width) {
    end = 32 + n * (*p.key_width + 24);
  } else {
    // The last key's end slot, 32 + 24n + 4(n - 1) in short form: 84 for two keys.
    std::uint64_t slot = 28 + 28 * n;
    if (slot + 4 > page.size()) {
      return std::unexpected(StorageError::corrupted(
          fmt::format("Branch page {} corrupted. Can't find offset for key {}", name, n - 1)));
    }
    end = get_u32(page.data() + slot);
  }
  // Must come before the hash, which takes the first `end` bytes of the page.
  if (end > page.size()) {
    return std::unexpected(StorageError::corrupted(fmt::format(
        "Branch page {} corrupted. Last offset {} beyond end of data {}", name, end, page.size())));
  }
  return xxh3_128(page.first(end));
}

// The first byte picks the layout. An empty page has no type and is reported as corrupted like an
// unknown one.
std::expected<Checksum128, StorageError> page_checksum(ByteView page, PageNumber number, const TreeParams& p) {
  if (!page.empty() && page[0] == kLeafPage) return leaf_checksum(page, number, p);
  if (!page.empty() && page[0] == kBranchPage) return branch_checksum(page, number, p);
  return std::unexpected(StorageError::corrupted(
      fmt::format("Page {} corrupted: unknown page type", page_number_text(number))));
}

}  // namespace vask
