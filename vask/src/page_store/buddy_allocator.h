// The page allocator of one region: blocks of 2^order base pages, split and
// merged buddy-style, with the stored form kept in region headers and the
// allocator-state table. Not synchronised.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "page_store/bitmap.h"
#include "vask/error.h"

namespace vask {

class BuddyAllocator {
 public:
  BuddyAllocator() = default;
  // Every page below `num_pages` free; capacity >= num_pages, >= 1.
  BuddyAllocator(std::uint32_t num_pages, std::uint32_t capacity);

  std::optional<std::uint32_t> alloc(std::uint8_t order);
  // Marks a given block handed out. Corrupted (and nothing changes) when the
  // block is not free: a damaged file must not hand a page out twice.
  std::expected<void, StorageError> record_alloc(std::uint32_t index, std::uint8_t order);
  // Corrupted (and nothing changes) when the block is not handed out.
  std::expected<void, StorageError> free(std::uint32_t index, std::uint8_t order);
  // Changes len; a shrink requires the pages given up to be free.
  void resize(std::uint32_t new_size);

  bool is_allocated(std::uint32_t index, std::uint8_t order) const;
  std::uint8_t max_order() const { return max_order_; }
  std::uint32_t len() const { return len_; }
  std::uint64_t capacity() const { return free_[0].capacity(); }
  // Highest order with a free block, or none.
  std::optional<std::uint8_t> highest_free_order() const;
  // Number of free pages ending exactly at the end of the region.
  std::uint32_t free_pages_at_end() const;
  std::uint64_t count_allocated_pages() const;

  std::size_t encoded_len() const;
  std::vector<std::uint8_t> to_bytes() const;
  // Refuses encodings that are malformed or break the allocator invariants.
  static std::expected<BuddyAllocator, StorageError> from_bytes(ByteView bytes);

 private:
  std::optional<std::uint32_t> take(std::uint8_t order);
  void remove_from_free(std::uint32_t index, std::uint8_t order);
  bool in_free_block(std::uint32_t index, std::uint8_t order) const;
  void return_block(std::uint32_t index, std::uint8_t order);

  std::uint8_t max_order_ = 0;
  std::uint32_t len_ = 0;
  std::vector<HierarchicalBitmap> free_;
  std::vector<WordBitmap> allocated_;
};

}  // namespace vask
