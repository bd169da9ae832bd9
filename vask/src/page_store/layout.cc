/*
 * Computes how a file is divided into regions, either from the space wanted or from the length of
 * an existing file. Both ways give full regions of one geometry followed by at most one shorter
 * region. The header size of a region comes from the encoded size of its allocator, so it follows
 * from the page size and the region's capacity alone.
 */
#include "page_store/layout.h"

#include <algorithm>
#include <bit>

namespace vask {

namespace {

// Each level holds one bit for every 64-bit word of the level below, until one word is enough. For
// 1000 bits: 16 words, then 1 word, so 4 + 4 * 2 + (4 + 128) + (4 + 8) = 156 bytes.
std::uint64_t bitmap_encoded_len(std::uint64_t bits) {
  std::uint64_t levels = 0, data = 0;
  while (true) {
    std::uint64_t words = (bits + 63) / 64;
    ++levels;
    data += 4 + 8 * words;
    if (bits <= 64) break;
    bits = words;
  }
  return 4 + 4 * levels + data;
}

// The stored length of a fresh allocator of `capacity` pages, without
// building one: it depends on the capacity alone.
std::uint64_t allocator_encoded_len(std::uint32_t capacity) {
  // The largest order whose block still fits the capacity, at most 20: 1024 pages have bit width
  // 11 and so reach order 10.
  int max_order = std::min(static_cast<int>(std::bit_width(capacity)) - 1, 20);
  std::uint64_t total = 8 + 8 * static_cast<std::uint64_t>(max_order + 1);
  for (int o = 0; o <= max_order; ++o) {
    // Counts whole blocks of this order and drops the remainder: 5 pages give 5, 2 and 1 blocks.
    std::uint64_t bits = capacity >> o;
    total += bitmap_encoded_len(bits) + 4 + 8 * ((bits + 63) / 64);
  }
  return total;
}

}  // namespace

std::uint32_t region_header_pages(std::uint32_t page_size, std::uint32_t pages_per_region) {
  std::uint64_t state = allocator_encoded_len(pages_per_region);
  // Rounds up to whole pages after adding 8 bytes to the allocator state: with 4096-byte pages a
  // state of 4088 bytes takes one page and 4089 takes two.
  return static_cast<std::uint32_t>((state + 8 + page_size - 1) / page_size);
}

FileLayout layout_for_usable_bytes(std::uint64_t desired, std::uint32_t capacity,
                                   std::uint32_t page_size) {
  std::uint32_t h = region_header_pages(page_size, capacity);
  FileLayout layout;
  layout.full_region = {capacity, h, page_size};
  std::uint64_t usable = static_cast<std::uint64_t>(capacity) * page_size;
  // Space for exactly one region still becomes a trailing region with full_regions at 0, not a
  // full one.
  if (desired <= usable) {
    layout.trailing =
        RegionLayout{static_cast<std::uint32_t>((desired + page_size - 1) / page_size), h, page_size};
    return layout;
  }
  // With 100 pages to a region, 250 pages of data give 2 full regions and a trailing one of 50.
  layout.full_regions = static_cast<std::uint32_t>(desired / usable);
  std::uint64_t rest = desired % usable;
  if (rest != 0) {
    layout.trailing =
        RegionLayout{static_cast<std::uint32_t>((rest + page_size - 1) / page_size), h, page_size};
  }
  return layout;
}

std::expected<FileLayout, StorageError> layout_from_file_length(std::uint64_t file_length,
                                                                std::uint32_t header_pages,
                                                                std::uint32_t max_data_pages,
                                                                std::uint32_t page_size) {
  if (page_size == 0 || max_data_pages == 0 || file_length < page_size) {
    return std::unexpected(StorageError::corrupted("file length does not fit the region geometry"));
  }
  std::uint64_t full = (static_cast<std::uint64_t>(header_pages) + max_data_pages) * page_size;
  // The first page belongs to the file header and to no region.
  std::uint64_t rest = file_length - page_size;
  std::uint64_t regions = rest / full;
  std::uint64_t r = rest % full;
  if (regions > 0xFFFFFu) {
    return std::unexpected(StorageError::corrupted("too many regions"));
  }
  FileLayout layout;
  layout.full_region = {max_data_pages, header_pages, page_size};
  layout.full_regions = static_cast<std::uint32_t>(regions);
  // A remainder counts as a region only if it holds the region header and one data page. With 2
  // header pages, 10 data pages and a file of 18 pages, 17 remain: one full region of 12 and 5
  // over, so a trailing region of 3 data pages. Smaller remainders are dropped, so the layout can
  // be shorter than the file.
  if (r >= (static_cast<std::uint64_t>(header_pages) + 1) * page_size) {
    std::uint64_t data = r - static_cast<std::uint64_t>(header_pages) * page_size;
    layout.trailing = RegionLayout{static_cast<std::uint32_t>(data / page_size), header_pages, page_size};
  }
  if (layout.num_regions() == 0) {
    return std::unexpected(StorageError::corrupted("file holds no region"));
  }
  return layout;
}

}  // namespace vask
