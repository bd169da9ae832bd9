// The allocator set of a file: one buddy allocator per region and the region
// tracker above them, with the region-header and tracker-page stored forms.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "page_store/bitmap.h"
#include "page_store/buddy_allocator.h"
#include "page_store/layout.h"

namespace vask {

class CachedFile;
struct DatabaseHeader;

inline constexpr std::uint32_t kTrackerOrders = 21;

class RegionTracker {
 public:
  RegionTracker() = default;
  RegionTracker(std::uint32_t regions, std::uint32_t orders);

  std::optional<std::uint32_t> find_region(std::uint8_t order) const;
  void mark_full(std::uint32_t region, std::uint8_t order);
  void mark_free(std::uint32_t region, std::uint8_t order);
  // Grows the bit count (doubling the capacity) until `region` fits.
  void ensure_region(std::uint32_t region);
  std::uint32_t bits() const { return trackers_[0].len(); }

  std::vector<std::uint8_t> to_bytes() const;
  std::size_t encoded_len() const;
  static std::expected<RegionTracker, StorageError> from_bytes(ByteView bytes);

 private:
  std::vector<HierarchicalBitmap> trackers_;
};

struct Allocators {
  RegionTracker tracker;
  std::vector<BuddyAllocator> region_allocators;
};

Allocators allocators_new(const FileLayout& layout);
void allocators_resize_to(Allocators& allocators, const FileLayout& layout);
std::expected<Allocators, StorageError> allocators_from_file(const DatabaseHeader& header,
                                                             const FileLayout& layout,
                                                             CachedFile& storage);
std::expected<void, StorageError> allocators_flush_to_file(const Allocators& allocators,
                                                           PageNumber tracker_page,
                                                           const FileLayout& layout,
                                                           CachedFile& storage);

}  // namespace vask
