/*
 * Changes one leaf entry or one branch slot inside the page's own bytes, by moving runs of bytes
 * and correcting the stored end offsets. A caller asks has_room first, then builds a mutator,
 * which checks the page type and refuses an empty page, and then makes the change. The offset
 * helpers work from the entry count in the page header, so a change reads its old positions first,
 * corrects the end slots where they lie, writes the new count and moves the bytes last. After that
 * count is written, only the saved positions describe the old layout.
 */
#include "btree/mutator.h"

#include <cstring>
#include <limits>

#include "util/bytes.h"

namespace vask {

bool LeafMutator::has_room(ByteView page, PageNumber number, std::size_t i, bool overwrite, const TreeParams& params,
                           ByteView key, ByteView value) {
  auto leaf = LeafView::make(page, number, params);
  if (!leaf) return false;
  auto total = leaf->total_length();
  if (!total) return false;
  // Signed, because an overwrite with a shorter value needs a negative number of bytes.
  const std::int64_t free = static_cast<std::int64_t>(page.size()) - static_cast<std::int64_t>(*total);
  const std::int64_t entry = static_cast<std::int64_t>(key.size() + value.size());
  if (overwrite) {
    if (i >= leaf->count()) return false;
    auto old = leaf->entry(i);
    if (!old) return false;
    // An equal key cancels out, leaving the growth of the value: a 5-byte key with a value going
    // from 10 to 14 bytes needs 19 - 15 = 4.
    const std::int64_t needed = entry - static_cast<std::int64_t>(old->key.size() + old->value.size());
    return needed <= free;
  }
  if (leaf->count() >= kMaxPageEntries) return false;
  // A page of several base pages takes new entries only at its end.
  if (number.order > 0 && i < leaf->count()) return false;
  // Each part without a fixed width also needs a 4-byte end slot. A 3-byte key and a 5-byte value,
  // both variable, take 16 bytes.
  const std::int64_t slots = (params.key_width ? 0 : 4) + (params.value_width ? 0 : 4);
  return entry + slots <= free;
}

// `kv_` and `vv_` are used as factors, so a fixed width simply drops its slots from the offset
// sums.
LeafMutator::LeafMutator(MutablePage& page, const TreeParams& params)
    : page_(page.data_mut()),
      params_(&params),
      kv_(params.key_width ? 0 : 1),
      vv_(params.value_width ? 0 : 1) {
  if (page_.size() < 4 || page_[0] != kLeafPage) internal_fault("leaf mutator over a page that is not a leaf");
  // The offset sums use count() - 1, which would wrap for an empty leaf.
  if (count() == 0) internal_fault("leaf mutator over an empty leaf");
}

std::size_t LeafMutator::count() const { return get_u16(page_.data() + 2); }

std::size_t LeafMutator::key_end(std::size_t i) const {
  if (kv_) return get_u32(page_.data() + key_slot(i));
  return 4 + count() * 4 * (kv_ + vv_) + (i + 1) * *params_->key_width;
}

// Key 0 starts right after the end slots. With three entries and no fixed widths that is 4 + 3 * 8
// = 28.
std::size_t LeafMutator::key_start(std::size_t i) const {
  return i == 0 ? 4 + count() * 4 * (kv_ + vv_) : key_end(i - 1);
}

// Values follow the last key, so without value slots the position is counted from that key's end.
std::size_t LeafMutator::value_end(std::size_t i) const {
  if (vv_) return get_u32(page_.data() + value_slot(i));
  return key_end(count() - 1) + (i + 1) * *params_->value_width;
}

std::size_t LeafMutator::value_start(std::size_t i) const {
  return i == 0 ? key_end(count() - 1) : value_end(i - 1);
}

// Fixed-width keys have no stored end, so there is nothing to correct. The range check keeps a sum
// from being cut to 32 bits.
void LeafMutator::shift_key_end(std::size_t i, std::int64_t by) {
  if (!kv_) return;
  const std::int64_t end = static_cast<std::int64_t>(get_u32(page_.data() + key_slot(i))) + by;
  if (end < 0 || end > std::numeric_limits<std::uint32_t>::max()) internal_fault("key end offset out of range");
  put_u32(page_.data() + key_slot(i), static_cast<std::uint32_t>(end));
}

void LeafMutator::shift_value_end(std::size_t i, std::int64_t by) {
  if (!vv_) return;
  const std::int64_t end = static_cast<std::int64_t>(get_u32(page_.data() + value_slot(i))) + by;
  if (end < 0 || end > std::numeric_limits<std::uint32_t>::max()) internal_fault("value end offset out of range");
  put_u32(page_.data() + value_slot(i), static_cast<std::uint32_t>(end));
}

void LeafMutator::move(std::size_t from, std::size_t to, std::size_t length) {
  if (length == 0 || from == to) return;
  if (from + length > page_.size() || to + length > page_.size()) internal_fault("leaf change beyond its page");
  // Source and target usually overlap, which memmove allows and memcpy does not.
  std::memmove(page_.data() + to, page_.data() + from, length);
}

void LeafMutator::insert(std::size_t i, bool overwrite, ByteView key, ByteView value) {
  const std::size_t n = count();
  const std::size_t total = value_end(n - 1);
  if (overwrite) {
    if (i >= n) internal_fault("overwrite of an entry the leaf does not have");
    const std::size_t start = value_start(i), end = value_end(i);
    const std::int64_t d = static_cast<std::int64_t>(value.size()) - static_cast<std::int64_t>(end - start);
    if (static_cast<std::int64_t>(total) + d > static_cast<std::int64_t>(page_.size())) {
      internal_fault("overwrite without room in its leaf");
    }
    // Keys and earlier values stay put, so only the value ends from `i` on change.
    for (std::size_t j = i; j < n; ++j) shift_value_end(j, d);
    // The tail moves before the new value is written; a longer value would otherwise overwrite the
    // start of the next one.
    move(end, static_cast<std::size_t>(static_cast<std::int64_t>(end) + d), total - end);
    if (!value.empty()) std::memcpy(page_.data() + start, value.data(), value.size());
    return;
  }
  if (i > n) internal_fault("insertion beyond the end of a leaf");
  if (n >= kMaxPageEntries) internal_fault("insertion into a leaf that counts no more entries");
  const std::size_t klen = key.size(), vlen = value.size();
  const std::size_t g = 4 * (kv_ + vv_);
  if (total + klen + vlen + g > page_.size()) internal_fault("insertion without room in its leaf");
  // At i == n there is no entry to take a start from, so the ends of the last key and last value
  // serve.
  const std::size_t ks = i == n ? key_end(n - 1) : key_start(i);
  const std::size_t vs = i == n ? total : value_start(i);
  // All ends move past the new slots. Value ends before `i` also move past the new key, which lies
  // ahead of all values. With one entry ending at 13 (key) and 15 (value), inserting a 1-byte key
  // and 2-byte value at 0 gives it 22 and 26.
  for (std::size_t j = 0; j < n; ++j) {
    const bool before = j < i;
    shift_key_end(j, static_cast<std::int64_t>(before ? g : g + klen));
    shift_value_end(j, static_cast<std::int64_t>(before ? g + klen : g + klen + vlen));
  }
  // Must follow the loop, because value_slot() depends on the count.
  put_u16(page_.data() + 2, static_cast<std::uint16_t>(n + 1));
  // From the back of the page to the front: the values from i, then the
  // keys from i with the values before i, then the value end slots from i
  // with the keys before i, then the key end slots from i with the value
  // end slots before i.
  move(vs, vs + g + klen + vlen, total - vs);
  if (vlen > 0) std::memcpy(page_.data() + vs + g + klen, value.data(), vlen);
  move(ks, ks + g + klen, vs - ks);
  if (klen > 0) std::memcpy(page_.data() + ks + g, key.data(), klen);
  const std::size_t old_value_slot = 4 + 4 * n * kv_ + 4 * i * vv_;
  move(old_value_slot, old_value_slot + g, ks - old_value_slot);
  // Counted with n + 1 key slots, since the key slot area in front has grown by one. In the
  // example above the new value ends at 13 + 8 + 1 + 2 = 24.
  if (vv_) put_u32(page_.data() + 4 + 4 * (n + 1) * kv_ + 4 * i, static_cast<std::uint32_t>(vs + g + klen + vlen));
  const std::size_t old_key_slot = 4 + 4 * i * kv_;
  move(old_key_slot, old_key_slot + 4 * kv_, old_value_slot - old_key_slot);
  if (kv_) put_u32(page_.data() + old_key_slot, static_cast<std::uint32_t>(ks + g + klen));
}

void LeafMutator::remove(std::size_t i) {
  const std::size_t n = count();
  if (i >= n) internal_fault("assertion failed: i < num_pairs");
  // Readers reject a leaf without entries, so the last one cannot be removed here.
  if (n <= 1) internal_fault("assertion failed: num_pairs > 1");
  const std::size_t total = value_end(n - 1);
  const std::size_t ks = key_start(i), ke = key_end(i), vs = value_start(i), ve = value_end(i);
  const std::size_t klen = ke - ks, vlen = ve - vs;
  const std::size_t g = 4 * (kv_ + vv_);
  // The reverse of the shifts in insert. Entry `i` is skipped because its slots disappear.
  for (std::size_t j = 0; j < n; ++j) {
    if (j == i) continue;
    const bool before = j < i;
    shift_key_end(j, -static_cast<std::int64_t>(before ? g : g + klen));
    shift_value_end(j, -static_cast<std::int64_t>(before ? g + klen : g + klen + vlen));
  }
  put_u16(page_.data() + 2, static_cast<std::uint16_t>(n - 1));
  // From the front of the page to the back, each run dropping what lay
  // just before it.
  const std::size_t key_slots_from = 4 + 4 * (i + 1) * kv_;
  const std::size_t value_slots_at = 4 + 4 * n * kv_ + 4 * i * vv_;
  move(key_slots_from, key_slots_from - 4 * kv_, value_slots_at - key_slots_from);
  const std::size_t value_slots_from = value_slots_at + 4 * vv_;
  move(value_slots_from, value_slots_from - g, ks - value_slots_from);
  move(ke, ke - g - klen, vs - ke);
  // Going front to back, a run lands only on bytes already moved or dropped. Removing entry 0 of
  // the example takes the used length from 26 back to 15.
  move(ve, ve - g - klen - vlen, total - ve);
}

BranchMutator::BranchMutator(MutablePage& page) : page_(page.data_mut()) {
  if (page_.size() < 8 || page_[0] != kBranchPage) internal_fault("branch mutator over a page that is not a branch");
  if (get_u16(page_.data() + 2) == 0) internal_fault("branch mutator over a branch without keys");
}

void BranchMutator::write_child(std::size_t i, PageNumber child, Checksum128 checksum) {
  const std::size_t n = get_u16(page_.data() + 2);
  if (i > n) internal_fault("child index beyond the branch");
  // The page number slot lies behind the checksum slot, so this one bound covers both writes.
  if (24 + 16 * n + 8 * (i + 1) > page_.size()) internal_fault("child slot beyond its page");
  // There are n + 1 checksums of 16 bytes from byte 8, then as many 8-byte page numbers. For n = 2
  // and i = 1 they are at 24 and 64.
  checksum_to_le_bytes(checksum, std::span<std::uint8_t, 16>(page_.data() + 8 + 16 * i, 16));
  put_u64(page_.data() + 24 + 16 * n + 8 * i, page_number_to_u64(child));
}

}  // namespace vask
