/*
 * Tracks which regions of a file have free pages, and stores and reloads that state. The tracker
 * holds one bitmap per order with one bit per region, where a set bit means the region has no room
 * at that order; the buddy allocators beneath it hold the state of the pages themselves. Both must
 * follow the layout, so resizing updates them together. Flushing writes the tracker page and then
 * a header per region, in the form that loading reads back and checks against the layout.
 */
#include "page_store/region.h"

#include <algorithm>
#include <cstring>

#include "page_store/cached_file.h"
#include "page_store/header.h"
#include "qiro/base/try.h"
#include "util/bytes.h"
#include "util/invariants.h"

namespace vask {

RegionTracker::RegionTracker(std::uint32_t regions, std::uint32_t orders) {
  for (std::uint32_t o = 0; o < orders; ++o) trackers_.emplace_back(regions);
}

std::optional<std::uint32_t> RegionTracker::find_region(std::uint8_t order) const {
  if (order >= trackers_.size()) return std::nullopt;
  return trackers_[order].find_first_clear();
}

// A region without room for one order has none for a larger one, so the bits are set upwards: with
// 21 orders, mark_full(3, 5) sets region 3 in orders 5 to 20. Orders below 5 keep their bits.
void RegionTracker::mark_full(std::uint32_t region, std::uint8_t order) {
  for (std::size_t o = order; o < trackers_.size(); ++o) trackers_[o].set(region);
}

// The mirror of mark_full: room for a block of this order is also room for any smaller one, so the
// bits are cleared from 0 up to `order`. Bits of higher orders are left as they were.
void RegionTracker::mark_free(std::uint32_t region, std::uint8_t order) {
  for (std::size_t o = 0; o <= order && o < trackers_.size(); ++o) trackers_[o].clear(region);
}

void RegionTracker::ensure_region(std::uint32_t region) {
  while (region >= bits()) {
    // Computed once per round, before any bitmap is replaced, so that all orders end up the same
    // size, as from_bytes demands.
    std::uint32_t new_bits = static_cast<std::uint32_t>(2 * trackers_[0].capacity());
    for (auto& old : trackers_) {
      HierarchicalBitmap grown(new_bits);
      for (std::uint32_t b = 0; b < old.len(); ++b) {
        // Only clear bits are carried over: a new bitmap starts with every bit set, so added
        // regions count as full until mark_free is called for them.
        if (!old.get(b)) grown.clear(b);
      }
      old = std::move(grown);
    }
  }
}

std::size_t RegionTracker::encoded_len() const {
  return 8 + trackers_.size() * trackers_[0].encoded_len();
}

// The form is a u32 count of orders, a u32 length of one encoded bitmap, then the bitmaps from
// order 0 up.
std::vector<std::uint8_t> RegionTracker::to_bytes() const {
  std::vector<std::uint8_t> out(8);
  put_u32(out.data(), static_cast<std::uint32_t>(trackers_.size()));
  put_u32(out.data() + 4, static_cast<std::uint32_t>(trackers_[0].encoded_len()));
  for (const auto& t : trackers_) t.encode(out);
  return out;
}

std::expected<RegionTracker, StorageError> RegionTracker::from_bytes(ByteView bytes) {
  if (bytes.size() < 8) return std::unexpected(StorageError::corrupted("region tracker too short"));
  std::uint64_t n = get_u32(bytes.data());
  std::uint64_t b = get_u32(bytes.data() + 4);
  // At least one order is required because other methods read trackers_[0]. The sum is done in 64
  // bits, where 64 bitmaps of any u32 length cannot wrap. Bytes left over after the last bitmap
  // are accepted, since the page may be larger than the tracker.
  if (n == 0 || n > 64 || 8 + n * b > bytes.size()) {
    return std::unexpected(StorageError::corrupted("region tracker overruns its page"));
  }
  RegionTracker t;
  for (std::uint64_t o = 0; o < n; ++o) {
    QIRO_TRY(bm, HierarchicalBitmap::decode(bytes.subspan(8 + o * b, b)));
    if (o > 0 && bm.len() != t.trackers_[0].len()) {
      return std::unexpected(StorageError::corrupted("region tracker orders differ in size"));
    }
    t.trackers_.push_back(std::move(bm));
  }
  return t;
}

Allocators allocators_new(const FileLayout& layout) {
  Allocators a;
  // Room for at least 1000 regions lets a small file gain regions without ensure_region having to
  // rebuild the bitmaps.
  a.tracker = RegionTracker(std::max<std::uint32_t>(1000, layout.num_regions()), kTrackerOrders);
  for (std::uint32_t i = 0; i < layout.num_regions(); ++i) {
    BuddyAllocator region(layout.region_layout(i).num_pages, layout.full_region.num_pages);
    a.tracker.mark_free(i, region.max_order());
    a.region_allocators.push_back(std::move(region));
  }
  return a;
}

// Brings the allocators in line with a new layout, which must have at least one region. With an
// equal region count the length of the last region decides between growing and shrinking. Going
// from 3 regions to 5, for example, first extends region 2 if it was short, then appends regions 3
// and 4.
void allocators_resize_to(Allocators& a, const FileLayout& layout) {
  std::uint32_t n = layout.num_regions();
  std::uint32_t c = static_cast<std::uint32_t>(a.region_allocators.size());
  bool grow;
  if (n == c) {
    std::uint32_t last = layout.region_layout(n - 1).num_pages;
    if (last == a.region_allocators.back().len()) return;
    grow = last > a.region_allocators.back().len();
  } else {
    grow = n > c;
  }
  if (grow) {
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint32_t pages = layout.region_layout(i).num_pages;
      if (i < c) {
        BuddyAllocator& r = a.region_allocators[i];
        if (pages < r.len()) internal_fault("grow takes pages from a region");
        if (pages == r.len()) continue;
        r.resize(pages);
        // The added pages may have given the region a larger free block than the tracker knows of;
        // with nothing free, its bits stay as they are.
        if (auto h = r.highest_free_order()) a.tracker.mark_free(i, *h);
      } else {
        BuddyAllocator r(pages, layout.full_region.num_pages);
        // Must precede mark_free, as the bitmaps may not have a bit for this region yet.
        a.tracker.ensure_region(i);
        if (auto h = r.highest_free_order()) a.tracker.mark_free(i, *h);
        a.region_allocators.push_back(std::move(r));
      }
    }
  } else {
    // The bitmaps do not shrink with the file, so dropped regions are marked full at every order;
    // otherwise find_region could return one that has no allocator.
    for (std::uint32_t j = n; j < c; ++j) a.tracker.mark_full(j, 0);
    a.region_allocators.resize(n);
    std::uint32_t pages = layout.region_layout(n - 1).num_pages;
    if (pages < a.region_allocators.back().len()) a.region_allocators.back().resize(pages);
  }
}

std::expected<Allocators, StorageError> allocators_from_file(const DatabaseHeader& header,
                                                             const FileLayout& layout,
                                                             CachedFile& storage) {
  Allocators a;
  QIRO_TRY(tracker_bytes,
           storage.read_uncached(layout.page_offset(header.region_tracker), layout.page_len(header.region_tracker)));
  for (std::uint32_t i = 0; i < layout.num_regions(); ++i) {
    std::uint64_t len = static_cast<std::uint64_t>(layout.full_region.header_pages) *
                        layout.full_region.page_size;
    QIRO_TRY(bytes, storage.read_uncached(layout.region_offset(i), len));
    if (bytes.size() < 8 || bytes[0] != 1) {
      return std::unexpected(StorageError::corrupted("bad region header version"));
    }
    // The header has the version in byte 0, the state length in bytes 4 to 7 and the allocator
    // state from byte 8.
    std::uint64_t state_len = get_u32(bytes.data() + 4);
    if (8 + state_len > bytes.size()) {
      return std::unexpected(StorageError::corrupted("region header length overruns the header"));
    }
    auto region = BuddyAllocator::from_bytes(std::span(bytes).subspan(8, state_len));
    if (!region) return std::unexpected(region.error());
    if (region->len() != layout.region_layout(i).num_pages) {
      return std::unexpected(StorageError::corrupted("region allocator does not match the layout"));
    }
    a.region_allocators.push_back(std::move(*region));
  }
  auto tracker = RegionTracker::from_bytes(tracker_bytes);
  if (!tracker) return std::unexpected(tracker.error());
  // A tracker with more bits than regions is normal, but with fewer some regions would have no
  // bit.
  if (tracker->bits() < layout.num_regions()) {
    return std::unexpected(StorageError::corrupted("region tracker too small"));
  }
  a.tracker = std::move(*tracker);
  return a;
}

std::expected<void, StorageError> allocators_flush_to_file(const Allocators& a,
                                                           PageNumber tracker_page,
                                                           const FileLayout& layout,
                                                           CachedFile& storage) {
  {
    auto page = storage.write(layout.page_offset(tracker_page), layout.page_len(tracker_page), false);
    if (!page) return std::unexpected(page.error());
    auto bytes = a.tracker.to_bytes();
    PageBuffer buffer = std::move(page->first);
    // Checked before the copy, which would otherwise run past the end of the buffer.
    if (bytes.size() > buffer->size()) internal_fault("region tracker does not fit its page");
    std::memcpy(buffer->data(), bytes.data(), bytes.size());
    page->second->return_page(layout.page_offset(tracker_page), std::move(buffer));
  }
  // The loop below indexes the allocators by the layout's region numbers, so the two counts must
  // agree.
  if (a.region_allocators.size() != layout.num_regions()) internal_fault("allocator count");
  if constexpr (kCheckInvariants) check_allocators(a);
  for (std::uint32_t i = 0; i < layout.num_regions(); ++i) {
    std::uint64_t len = static_cast<std::uint64_t>(layout.full_region.header_pages) *
                        layout.full_region.page_size;
    QIRO_TRY(page, storage.write(layout.region_offset(i), len, false));
    PageBuffer buffer = std::move(page.first);
    auto state = a.region_allocators[i].to_bytes();
    (*buffer)[0] = 1;
    // The state may be shorter than the header pages, so its length is stored for the reader to
    // cut out exactly those bytes.
    put_u32(buffer->data() + 4, static_cast<std::uint32_t>(state.size()));
    std::memcpy(buffer->data() + 8, state.data(), state.size());
    page.second->return_page(layout.region_offset(i), std::move(buffer));
  }
  return {};
}

}  // namespace vask
