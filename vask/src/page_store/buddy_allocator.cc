/*
 * Hands out and takes back blocks of 2^order pages, tracked by two bitmaps per order. In free_ a
 * clear bit marks a free block; in allocated_ a set bit marks one handed out. A free block is
 * listed at one order alone, while the bits of its halves and of the larger block around it stay
 * set. Allocation splits larger blocks downwards, freeing merges buddies upwards, and resizing
 * adds or removes blocks at the end. Decoding rebuilds page ownership from both sets to prove that
 * they fit together.
 */
#include "page_store/buddy_allocator.h"

#include <bit>

#include "qiro/base/try.h"
#include "util/bytes.h"
#include "checksum.h"

namespace vask {

BuddyAllocator::BuddyAllocator(std::uint32_t num_pages, std::uint32_t capacity) {
  if (capacity == 0 || num_pages > capacity) internal_fault("bad buddy allocator size");
  // The largest order is the base-2 logarithm of the capacity rounded down, at most 20: a capacity
  // of 1000 gives order 9. Each order counts whole blocks only, and its free_ bits start set, so
  // nothing is free yet.
  max_order_ = static_cast<std::uint8_t>(std::min<int>(std::bit_width(capacity) - 1, 20));
  for (std::uint8_t o = 0; o <= max_order_; ++o) {
    std::uint32_t bits = capacity >> o;
    free_.emplace_back(bits);
    allocated_.emplace_back(bits, false);
  }
  std::uint64_t d = 0;
  // Covers the pages with the largest blocks first, which keeps d aligned for the smaller ones.
  // With 13 pages and a capacity of 16, the free blocks are pages 0-7, 8-11 and 12.
  for (int o = max_order_; o >= 0; --o) {
    while (d + (1ull << o) <= num_pages) {
      free_[o].clear(static_cast<std::uint32_t>(d >> o));
      d += 1ull << o;
    }
  }
  len_ = num_pages;
}

std::optional<std::uint32_t> BuddyAllocator::take(std::uint8_t order) {
  if (order > max_order_) return std::nullopt;
  if (auto bit = free_[order].find_first_clear()) {
    free_[order].set(*bit);
    return bit;
  }
  // Splits a larger block: the upper half becomes free at this order and the lower half is
  // returned. If just pages 0-7 are free, take(1) yields pages 0-1 and leaves 2-3 and 4-7 free. A
  // failure at the top comes back before any bit has changed.
  auto upper = take(order + 1);
  if (!upper) return std::nullopt;
  free_[order].clear(2 * *upper + 1);
  return 2 * *upper;
}

std::optional<std::uint32_t> BuddyAllocator::alloc(std::uint8_t order) {
  auto index = take(order);
  if (index) allocated_[order].set(*index);
  return index;
}

bool BuddyAllocator::in_free_block(std::uint32_t index, std::uint8_t order) const {
  for (std::uint8_t o = order; o <= max_order_; ++o) {
    std::uint32_t i = index >> (o - order);
    // Block counts round down, so a block at the end may have no whole parent; larger orders
    // cannot cover it either.
    if (i >= free_[o].len()) return false;
    if (!free_[o].get(i)) return true;
  }
  return false;
}

// The block must lie in a free block, or the recursion would run past the largest order. It climbs
// to the free ancestor, then frees the other half at each step back down. Removing page 1 from
// free pages 0-3 leaves page 0 and pages 2-3 free.
void BuddyAllocator::remove_from_free(std::uint32_t index, std::uint8_t order) {
  if (!free_[order].get(index)) {
    free_[order].set(index);
    return;
  }
  remove_from_free(index >> 1, order + 1);
  free_[order].clear(index ^ 1);
}

std::expected<void, StorageError> BuddyAllocator::record_alloc(std::uint32_t index,
                                                               std::uint8_t order) {
  // The order is checked first because it indexes the vectors. The block's end is computed in 64
  // bits so the shift cannot overflow: index 3 at order 2 ends at page 16.
  if (order > max_order_ || index >= allocated_[order].len() ||
      (static_cast<std::uint64_t>(index) + 1) << order > len_ || !in_free_block(index, order)) {
    return std::unexpected(StorageError::corrupted("page recorded as allocated is not free"));
  }
  allocated_[order].set(index);
  remove_from_free(index, order);
  return {};
}

bool BuddyAllocator::is_allocated(std::uint32_t index, std::uint8_t order) const {
  return order <= max_order_ && index < allocated_[order].len() && allocated_[order].get(index);
}

std::expected<void, StorageError> BuddyAllocator::free(std::uint32_t index, std::uint8_t order) {
  // The order must match the one used at allocation: a single page inside a larger handed-out
  // block has no bit of its own at order 0.
  if (!is_allocated(index, order)) {
    return std::unexpected(StorageError::corrupted("freeing a page that is not allocated"));
  }
  allocated_[order].clear(index);
  return_block(index, order);
  return {};
}

void BuddyAllocator::return_block(std::uint32_t index, std::uint8_t order) {
  while (order < max_order_) {
    // With an odd block count the last buddy lies one past the end and reads a spare bit, which is
    // set, so no merge happens.
    std::uint32_t buddy = index ^ 1;
    if (free_[order].get(buddy)) {
      free_[order].clear(index);
      return;
    }
    // A free buddy is taken off this order and the pair goes up as one block. Freeing page 5 while
    // 4 is free and 6-7 are in use ends with block 2 free at order 1.
    free_[order].set(buddy);
    index >>= 1;
    ++order;
  }
  free_[order].clear(index);
}

void BuddyAllocator::resize(std::uint32_t new_size) {
  if (new_size > capacity()) internal_fault("buddy resize beyond capacity");
  std::uint64_t b = len_;
  if (new_size > b) {
    if (b == 0) internal_fault("buddy grow from zero pages");
    while (true) {
      // The trailing zeros of b give the largest block that may start there. Growing from 5 to 16
      // pages with a largest order of 4 returns page 5, then 6-7, then 8-15, each merging with
      // free neighbours. The loop below fills what is left, largest blocks first.
      int t = std::countr_zero(b);
      if (t >= max_order_ || b + (1ull << t) > new_size) break;
      return_block(static_cast<std::uint32_t>(b >> t), static_cast<std::uint8_t>(t));
      b += 1ull << t;
    }
    for (int o = max_order_; o >= 0; --o) {
      while (b + (1ull << o) <= new_size) {
        return_block(static_cast<std::uint32_t>(b >> o), static_cast<std::uint8_t>(o));
        b += 1ull << o;
      }
    }
  } else {
    std::uint64_t d = new_size;
    while (d < b) {
      // Shrinking walks the same way from the new end to the old one. Page 0 is aligned for any
      // order, so it goes straight to the largest-first loop. remove_from_free splits a free block
      // that straddles the new end, and relies on the pages being free.
      int t = d == 0 ? 64 : std::countr_zero(d);
      if (t >= max_order_ || d + (1ull << t) > b) break;
      remove_from_free(static_cast<std::uint32_t>(d >> t), static_cast<std::uint8_t>(t));
      d += 1ull << t;
    }
    for (int o = max_order_; o >= 0; --o) {
      while (d + (1ull << o) <= b) {
        remove_from_free(static_cast<std::uint32_t>(d >> o), static_cast<std::uint8_t>(o));
        d += 1ull << o;
      }
    }
  }
  len_ = new_size;
}

// This is also the largest order for which alloc can succeed, since take splits blocks but does
// not join them.
std::optional<std::uint8_t> BuddyAllocator::highest_free_order() const {
  for (int o = max_order_; o >= 0; --o) {
    if (free_[o].any_clear()) return static_cast<std::uint8_t>(o);
  }
  return std::nullopt;
}

std::uint32_t BuddyAllocator::free_pages_at_end() const {
  if (len_ == 0) return 0;
  std::uint64_t p = len_ - 1;
  std::uint64_t count = 0;
  while (true) {
    bool found = false;
    // A free block holding p must end at p, so its whole size counts. With 13 free pages the steps
    // add 1, 4 and 8; the last block starts at page 0, where subtracting again would wrap.
    for (std::uint8_t k = 0; k <= max_order_; ++k) {
      std::uint64_t block = p >> k;
      if (block < free_[k].len() && !free_[k].get(static_cast<std::uint32_t>(block))) {
        count += 1ull << k;
        if (p < (1ull << k)) return static_cast<std::uint32_t>(count);
        p -= 1ull << k;
        found = true;
        break;
      }
    }
    if (!found) return static_cast<std::uint32_t>(count);
  }
}

std::uint64_t BuddyAllocator::count_allocated_pages() const {
  std::uint64_t total = 0;
  for (std::uint8_t o = 0; o <= max_order_; ++o) {
    // A block is recorded at one order, so pages are not counted twice: two blocks of order 3 and
    // five single pages make 21.
    for (std::uint64_t w : allocated_[o].words()) total += std::popcount(w) * (1ull << o);
  }
  return total;
}

std::size_t BuddyAllocator::encoded_len() const {
  std::size_t total = 8 + 8 * (max_order_ + 1);
  for (const auto& f : free_) total += f.encoded_len();
  for (const auto& a : allocated_) total += a.encoded_len();
  return total;
}

std::vector<std::uint8_t> BuddyAllocator::to_bytes() const {
  // The header is laid down first and its end offsets are filled in as each bitmap is appended: 8
  // bytes, then 4 for each bitmap of both sets.
  std::vector<std::uint8_t> out(8 + 8 * (max_order_ + 1), 0);
  out.reserve(encoded_len());
  out[0] = max_order_;
  put_u32(out.data() + 4, len_);
  std::size_t m1 = max_order_ + 1;
  for (std::size_t o = 0; o < m1; ++o) {
    free_[o].encode(out);
    put_u32(out.data() + 8 + 4 * o, static_cast<std::uint32_t>(out.size()));
  }
  for (std::size_t o = 0; o < m1; ++o) {
    allocated_[o].encode(out);
    put_u32(out.data() + 8 + 4 * (m1 + o), static_cast<std::uint32_t>(out.size()));
  }
  return out;
}

std::expected<BuddyAllocator, StorageError> BuddyAllocator::from_bytes(ByteView bytes) {
  auto bad = [](const char* what) {
    return std::unexpected(StorageError::corrupted(std::string("allocator state: ") + what));
  };
  if (bytes.size() < 8) return bad("too short");
  BuddyAllocator a;
  a.max_order_ = bytes[0];
  a.len_ = get_u32(bytes.data() + 4);
  if (a.max_order_ > 20) return bad("order too large");
  std::size_t m1 = a.max_order_ + 1;
  std::uint64_t start = 8 + 8 * m1;
  if (start > bytes.size()) return bad("too short");
  for (std::size_t i = 0; i < 2 * m1; ++i) {
    std::uint64_t end = get_u32(bytes.data() + 8 + 4 * i);
    if (end < start || end > bytes.size()) return bad("offsets out of order");
    auto slice = bytes.subspan(start, end - start);
    if (i < m1) {
      QIRO_TRY(f, HierarchicalBitmap::decode(slice));
      a.free_.push_back(std::move(f));
    } else {
      QIRO_TRY(w, WordBitmap::decode(slice));
      a.allocated_.push_back(std::move(w));
    }
    start = end;
  }
  std::uint64_t bits0 = a.free_[0].len();
  std::uint64_t cap = a.free_[0].capacity();
  // The length limit also bounds the owner array below, and the order must be the one the
  // constructor would derive from the page count.
  if (bits0 == 0 || a.len_ > cap ||
      a.max_order_ != std::min<int>(std::bit_width(bits0) - 1, 20)) {
    return bad("sizes do not match");
  }
  for (std::size_t o = 0; o < m1; ++o) {
    // Equal sizes let the loops below index both sets of words with the same w.
    if (a.free_[o].len() != (bits0 >> o) || a.allocated_[o].len() != (bits0 >> o)) {
      return bad("bitmap sizes do not match");
    }
  }
  // Every page below len lies in exactly one free or handed-out block and
  // nothing beyond len is free or handed out. One bit per page, claimed a
  // word at a time, keeps this quick for a region of a million pages.
  std::vector<std::uint64_t> owner((cap + 63) / 64, 0);
  auto claim = [&](std::uint64_t i, std::size_t o) -> bool {
    // Order 3, index 5 covers pages 40-47, a mask of 8 bits shifted by 40. Order 7, index 1 covers
    // pages 128-255, which is words 2 and 3 in full.
    std::uint64_t first = i << o, last = (i + 1) << o;
    if (last > a.len_) return false;
    if (o < 6) {
      // A block of fewer than 64 pages never crosses a word.
      std::uint64_t mask = (o == 0 ? 1ull : ((1ull << (1u << o)) - 1)) << (first % 64);
      if (owner[first / 64] & mask) return false;
      owner[first / 64] |= mask;
      return true;
    }
    for (std::uint64_t w = first / 64; w < last / 64; ++w) {
      if (owner[w]) return false;
      owner[w] = ~0ull;
    }
    return true;
  };
  for (std::size_t o = 0; o < m1; ++o) {
    const auto& free_words = a.free_[o].levels().back().words();
    const auto& alloc_words = a.allocated_[o].words();
    std::uint64_t bits = bits0 >> o;
    for (std::size_t w = 0; w < free_words.size(); ++w) {
      // Masks off spare bits in the last word; with 100 bits, word 1 keeps its low 36. Free bits
      // are then inverted, since clear means free there.
      std::uint64_t valid = (w + 1) * 64 <= bits ? ~0ull : ((1ull << (bits % 64)) - 1);
      std::uint64_t is_free = ~free_words[w] & valid;
      std::uint64_t is_alloc = alloc_words[w] & valid;
      if (is_free & is_alloc) return bad("block both free and allocated");
      if (o == 0) {
        // Single pages: the word's bits are the pages' bits.
        std::uint64_t pages = is_free | is_alloc;
        std::uint64_t inside = w * 64 >= a.len_        ? 0
                               : w * 64 + 64 <= a.len_ ? ~0ull
                                                       : (1ull << (a.len_ - w * 64)) - 1;
        if ((pages & ~inside) != 0 || (owner[w] & pages) != 0) return bad("overlapping or outside blocks");
        owner[w] |= pages;
        continue;
      }
      for (std::uint64_t m = is_free | is_alloc; m != 0; m &= m - 1) {
        if (!claim(w * 64 + std::countr_zero(m), o)) return bad("overlapping or outside blocks");
      }
    }
  }
  // Overlaps were refused above, so full words up to len prove that no page is unaccounted for.
  // With 100 pages, word 1 must hold exactly its low 36 bits.
  for (std::uint64_t w = 0; w < a.len_ / 64; ++w) {
    if (owner[w] != ~0ull) return bad("page neither free nor allocated");
  }
  if (a.len_ % 64 != 0 && owner[a.len_ / 64] != (1ull << (a.len_ % 64)) - 1) {
    return bad("page neither free nor allocated");
  }
  return a;
}

}  // namespace vask
