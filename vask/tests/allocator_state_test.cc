// The check that a stored region allocator accounts for every page exactly
// once, against a page-by-page reference, over damaged encodings.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "page_store/bitmap.h"
#include "page_store/buddy_allocator.h"
#include "util/bytes.h"

namespace vask {
namespace {

// Whether the encoding decodes and every page below len lies in exactly one
// free or allocated block, nothing beyond len: one byte per page.
bool reference_accepts(ByteView bytes) {
  if (bytes.size() < 8) return false;
  std::uint8_t m = bytes[0];
  std::uint32_t len = get_u32(bytes.data() + 4);
  if (m > 20 || 8u + 8u * (m + 1u) > bytes.size()) return false;
  std::vector<HierarchicalBitmap> free;
  std::vector<WordBitmap> allocated;
  std::uint64_t start = 8 + 8 * (m + 1);
  for (std::size_t i = 0; i < 2u * (m + 1); ++i) {
    std::uint64_t end = get_u32(bytes.data() + 8 + 4 * i);
    if (end < start || end > bytes.size()) return false;
    auto slice = bytes.subspan(start, end - start);
    if (i <= m) {
      auto f = HierarchicalBitmap::decode(slice);
      if (!f) return false;
      free.push_back(std::move(*f));
    } else {
      auto w = WordBitmap::decode(slice);
      if (!w) return false;
      allocated.push_back(std::move(*w));
    }
    start = end;
  }
  std::uint64_t bits0 = free[0].len();
  if (bits0 == 0 || len > free[0].capacity() || m != std::min<int>(std::bit_width(bits0) - 1, 20)) return false;
  for (std::size_t o = 0; o <= m; ++o) {
    if (free[o].len() != (bits0 >> o) || allocated[o].len() != (bits0 >> o)) return false;
  }
  std::vector<std::uint8_t> owner(free[0].capacity(), 0);
  for (std::size_t o = 0; o <= m; ++o) {
    for (std::uint32_t i = 0; i < (bits0 >> o); ++i) {
      bool is_free = !free[o].get(i);
      bool is_alloc = allocated[o].get(i);
      if (is_free && is_alloc) return false;
      if (!is_free && !is_alloc) continue;
      std::uint64_t first = static_cast<std::uint64_t>(i) << o, last = static_cast<std::uint64_t>(i + 1) << o;
      if (last > len) return false;
      for (std::uint64_t p = first; p < last; ++p) {
        if (owner[p]++) return false;
      }
    }
  }
  for (std::uint32_t p = 0; p < len; ++p) {
    if (!owner[p]) return false;
  }
  return true;
}

TEST(AllocatorState, DamagedEncodingsAreRefusedLikeThePageByPageCheckRefusesThem) {
  std::mt19937_64 rng(31);
  int accepted = 0;
  int refused = 0;
  for (std::uint32_t len : {1000u, 700u, 1024u, 130u}) {
    BuddyAllocator a(len, 1024);
    for (int i = 0; i < 200; ++i) (void)a.alloc(static_cast<std::uint8_t>(rng() % 4));
    for (int i = 0; i < 60; ++i) (void)a.free(static_cast<std::uint32_t>(rng() % len), 0);
    const std::vector<std::uint8_t> good = a.to_bytes();
    ASSERT_TRUE(reference_accepts(good));
    ASSERT_TRUE(BuddyAllocator::from_bytes(good));
    const std::size_t header = 8 + 8 * (good[0] + 1);
    for (int round = 0; round < 400; ++round) {
      std::vector<std::uint8_t> bytes = good;
      // Flip one to three bits of the bitmaps (their lengths stay).
      for (int f = 0, n = 1 + static_cast<int>(rng() % 3); f < n; ++f) {
        std::size_t at = header + rng() % (bytes.size() - header);
        bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      }
      bool expected = reference_accepts(bytes);
      EXPECT_EQ(BuddyAllocator::from_bytes(bytes).has_value(), expected) << "len " << len << " round " << round;
      (expected ? accepted : refused)++;
    }
  }
  // Both outcomes were met (most flips break the accounting).
  EXPECT_GT(accepted, 10);
  EXPECT_GT(refused, 50);
}

}  // namespace
}  // namespace vask
