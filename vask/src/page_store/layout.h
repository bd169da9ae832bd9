// Region and file layouts: where regions, region headers and pages lie.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "vask/error.h"
#include "page_number.h"

namespace vask {

// A region is its header pages followed by num_pages data pages.
struct RegionLayout {
  std::uint32_t num_pages = 0;
  std::uint32_t header_pages = 0;
  std::uint32_t page_size = 0;

  std::uint64_t len() const {
    // Widened before the arithmetic, since a region of 4 GiB no longer fits in 32 bits.
    return (static_cast<std::uint64_t>(num_pages) + header_pages) * page_size;
  }
  friend bool operator==(const RegionLayout&, const RegionLayout&) = default;
};

// One page for the file header, then the full regions, then the optional shorter region. Regions
// are numbered in that order, so the trailing one has the number full_regions.
struct FileLayout {
  RegionLayout full_region;
  std::uint32_t full_regions = 0;
  std::optional<RegionLayout> trailing;

  std::uint32_t num_regions() const { return full_regions + (trailing ? 1 : 0); }
  const RegionLayout& region_layout(std::uint32_t region) const {
    return (trailing && region == full_regions) ? *trailing : full_region;
  }
  std::uint64_t region_offset(std::uint32_t region) const {
    // Holds for the trailing region too, as the regions before it are all full. With regions of 12
    // pages, region 1 starts at page 13 of the file.
    return full_region.page_size + static_cast<std::uint64_t>(region) * full_region.len();
  }
  // Needs at least one region, or num_regions() - 1 wraps around.
  std::uint64_t len() const {
    std::uint32_t last = num_regions() - 1;
    return region_offset(last) + region_layout(last).len();
  }
  // Offset and length of a page's extent.
  std::uint64_t page_offset(PageNumber page) const {
    std::uint64_t ps = full_region.page_size;
    // The index counts blocks of the page's own order: index 3 at order 2 covers data pages 12 to
    // 15 of its region.
    return ps + page.region * full_region.len() + full_region.header_pages * ps +
           static_cast<std::uint64_t>(page.index) * (ps << page.order);
  }
  std::uint64_t page_len(PageNumber page) const {
    return static_cast<std::uint64_t>(full_region.page_size) << page.order;
  }
  friend bool operator==(const FileLayout&, const FileLayout&) = default;
};

// Header pages of a region whose data section holds `pages_per_region` pages.
std::uint32_t region_header_pages(std::uint32_t page_size, std::uint32_t pages_per_region);

// Sizes are rounded up to whole pages, and only data pages count as usable; header pages come on
// top.
FileLayout layout_for_usable_bytes(std::uint64_t desired_usable_bytes, std::uint32_t page_capacity,
                                   std::uint32_t page_size);

// Corrupted when the numbers cannot describe a file (they come from disk).
std::expected<FileLayout, StorageError> layout_from_file_length(std::uint64_t file_length,
                                                                std::uint32_t header_pages,
                                                                std::uint32_t max_data_pages,
                                                                std::uint32_t page_size);

}  // namespace vask
