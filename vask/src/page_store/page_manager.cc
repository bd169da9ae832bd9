/*
 * Manages the pages of the database file: it creates or opens the file, hands out and frees
 * blocks, grows and shrinks the layout, and moves the file from one commit to the next.
 * state_mutex_ guards the header and the allocators, and uncommitted_mutex_ the set of pages
 * allocated since the last commit; where both are held, state_mutex_ is taken first. Header
 * changes go into the cached file's write buffer and become durable with a later flush_and_sync,
 * and the order of those syncs is what lets open recover from a crash. Once needs_recovery_ is
 * set, commits, rollbacks and the clean close are refused or skipped until a repair clears it.
 */
#include "page_store/page_manager.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "util/bytes.h"
#include "util/invariants.h"

namespace vask {

namespace {

StorageError invalid_data() { return StorageError::io(EINVAL, "invalid data"); }

}  // namespace

// Unsuitable options are faults of the caller, while unsuitable file contents come back as errors.
// A new file is written first and then goes through the same reading and checking as an existing
// one.
std::expected<std::shared_ptr<PageManager>, DatabaseError> PageManager::open(
    std::unique_ptr<DatabaseBackend> backend, const PageStoreOptions& options) {
  std::uint32_t page_size = options.page_size;
  if (page_size < kDbHeaderSize || !std::has_single_bit(page_size)) {
    internal_fault("page size must be a power of two of at least 320 bytes");
  }
  // A region is capped at 2^20 pages: 4096-byte pages allow 4 GiB, which is also the default, but
  // 1024-byte pages only 1 GiB.
  std::uint64_t region_size = std::min<std::uint64_t>(
      static_cast<std::uint64_t>(page_size) << 20, options.region_size.value_or(1ull << 32));
  if (!std::has_single_bit(region_size) || region_size < page_size) {
    internal_fault("region size must be a power of two");
  }

  std::shared_ptr<PageManager> store(new PageManager());
  store->storage_ = std::make_unique<CachedFile>(std::move(backend), page_size,
                                                 options.read_cache_bytes, options.write_cache_bytes);
  CachedFile& storage = *store->storage_;

  auto file_len = storage.raw_file_len();
  if (!file_len) return std::unexpected(DatabaseError(file_len.error()));
  // An empty file that may not be created falls to the next branch and is refused as too short.
  if (*file_len == 0 && options.create_if_empty) {
    // The first layout has room for a tracker of 1000 regions, rounded up to whole pages, on top
    // of 1 MiB or ten pages, whichever is more.
    std::uint64_t tracker_len = RegionTracker(1000, kTrackerOrders).encoded_len();
    std::uint64_t desired = std::max<std::uint64_t>(1048576, 10ull * page_size) +
                            page_size * ((tracker_len + page_size - 1) / page_size);
    FileLayout layout = layout_for_usable_bytes(
        desired, static_cast<std::uint32_t>(region_size / page_size), page_size);
    if (layout.len() > *file_len) {
      if (auto r = storage.resize(layout.len()); !r) return std::unexpected(DatabaseError(r.error()));
    }
    Allocators allocators = allocators_new(layout);
    std::uint64_t tracker_bytes = allocators.tracker.encoded_len();
    // The tracker takes a block of region 0 before the allocators are written out, so the stored
    // state already counts that block as in use.
    std::uint8_t tracker_order = required_order(tracker_bytes, page_size);
    auto tracker_index = allocators.region_allocators[0].alloc(tracker_order);
    if (!tracker_index) internal_fault("no room for the region tracker");
    DatabaseHeader header;
    header.primary_slot = 0;
    header.recovery_required = false;
    header.two_phase_commit = true;
    header.page_size = page_size;
    header.region_header_pages = layout.full_region.header_pages;
    header.region_max_data_pages = layout.full_region.num_pages;
    header.set_layout(layout);
    header.region_tracker = PageNumber{0, *tracker_index, tracker_order};
    std::uint8_t version = options.create_with_version_3 ? kFileFormatVersion3 : kFileFormatVersion2;
    header.slots[0].version = version;
    header.slots[1].version = version;

    // Works on the local header, because store->header_ is not filled until the end of open.
    auto write_header = [&](bool magic) -> std::expected<void, StorageError> {
      QIRO_TRY(page, storage.write(0, kDbHeaderSize, true));
      auto bytes = header.to_bytes(magic);
      std::memcpy(page.first->data(), bytes.data(), bytes.size());
      page.second->return_page(0, std::move(page.first));
      return {};
    };
    // The magic number goes in last, after everything else is synced. A crash during creation then
    // leaves a file without it, which the next open refuses instead of taking a half-written file
    // for a database.
    if (auto r = write_header(false); !r) return std::unexpected(DatabaseError(r.error()));
    if (auto r = allocators_flush_to_file(allocators, header.region_tracker, layout, storage); !r) {
      return std::unexpected(DatabaseError(r.error()));
    }
    if (auto r = storage.flush_and_sync(false); !r) return std::unexpected(DatabaseError(r.error()));
    if (auto r = write_header(true); !r) return std::unexpected(DatabaseError(r.error()));
    if (auto r = storage.flush_and_sync(false); !r) return std::unexpected(DatabaseError(r.error()));
  } else if (*file_len < 9) {
    return std::unexpected(DatabaseError(invalid_data()));
  } else {
    auto magic = storage.read_uncached(0, 9);
    if (!magic) return std::unexpected(DatabaseError(magic.error()));
    if (std::memcmp(magic->data(), kMagicNumber.data(), 9) != 0) {
      return std::unexpected(DatabaseError(invalid_data()));
    }
  }

  auto raw = storage.read_uncached(0, kDbHeaderSize);
  if (!raw) return std::unexpected(DatabaseError(raw.error()));
  QIRO_TRY(parsed, parse_database_header(std::span<const std::uint8_t, kDbHeaderSize>(raw->data(), kDbHeaderSize)));
  auto [header, check] = parsed;
  // Offsets are computed from the configured page size, so a file made with another size would be
  // read at the wrong places.
  if (header.page_size != page_size) {
    return std::unexpected(DatabaseError(StorageError::corrupted(fmt::format(
        "page size {} in the header differs from the configured {}", header.page_size, page_size))));
  }
  // Checked before the first use of layout(). The last condition matters for FileLayout::len,
  // which cannot handle a file with no region.
  if (header.region_max_data_pages == 0 || header.region_max_data_pages > (1u << 20) ||
      header.region_header_pages == 0 || header.region_header_pages > (1u << 20) ||
      header.full_region_count > 0xFFFFF ||
      header.trailing_partial_region_pages > header.region_max_data_pages ||
      (header.full_region_count == 0 && header.trailing_partial_region_pages == 0)) {
    return std::unexpected(DatabaseError(StorageError::corrupted("impossible region geometry")));
  }
  // The header pages must hold a full region's allocator state, or the
  // region header reads would fall outside their region.
  if (header.region_header_pages < region_header_pages(page_size, header.region_max_data_pages)) {
    return std::unexpected(DatabaseError(StorageError::corrupted("region header too small")));
  }
  auto len_now = storage.raw_file_len();
  if (!len_now) return std::unexpected(DatabaseError(len_now.error()));
  if (*len_now < header.layout().len()) {
    return std::unexpected(DatabaseError(StorageError::corrupted("file is shorter than its layout")));
  }
  // A length other than the layout's also means an unclean stop: a crash after growing but before
  // the commit, or after a shrinking commit but before the file was cut, leaves the file longer
  // than its header says.
  bool recovery = header.recovery_required || *len_now != header.layout().len();
  // A file closed cleanly keeps its allocator state in the region headers
  // and the tracker page. That state is derived from the trees: when it does
  // not decode or does not fit the layout, the file is repaired like one
  // that was not closed cleanly instead of being refused.
  std::optional<Allocators> loaded;
  if (!recovery && header.primary().version <= kFileFormatVersion2) {
    auto from_file = allocators_from_file(header, header.layout(), storage);
    if (from_file) {
      loaded = std::move(*from_file);
    } else if (from_file.error().kind() == StorageError::Kind::kCorrupted) {
      recovery = true;
    } else {
      // An I/O error says nothing about the stored state, so it is returned and does not start a
      // repair.
      return std::unexpected(DatabaseError(from_file.error()));
    }
  }
  if (recovery) {
    // The layout is rebuilt from the real file length, a slot is chosen, and the marked header is
    // synced before open goes on, so a crash during the repair leads back here.
    header.recovery_required = true;
    auto relayout = layout_from_file_length(*len_now, header.region_header_pages,
                                            header.region_max_data_pages, page_size);
    if (!relayout) return std::unexpected(DatabaseError(relayout.error()));
    header.set_layout(*relayout);
    // Taken before pick_commit_slot, which may swap the roles and make primary() the older slot.
    const std::uint64_t newest = header.primary().transaction_id;
    if (auto r = pick_commit_slot(header, check); !r) return std::unexpected(DatabaseError(r.error()));
    // The newest slot failed its checksum and the one before it is trusted.
    if (check.primary_corrupted) store->slot_given_up_ = newest;
    if (auto r = store->store_header(header); !r) return std::unexpected(DatabaseError(r.error()));
    if (auto r = storage.flush_and_sync(false); !r) return std::unexpected(DatabaseError(r.error()));
  }
  FileLayout layout = header.layout();
  // Can still fail after the relayout: that drops a remainder too small for a region, for example
  // 2 pages when the region header alone takes 2, and such a file is refused.
  if (layout.len() != *len_now) {
    return std::unexpected(DatabaseError(StorageError::corrupted("file length does not match its layout")));
  }
  std::uint8_t version = header.primary().version;
  // Without loaded state the allocators start out fresh and do not know the pages in use.
  // reset_allocators_for_repair with mark_page_allocated, or restore_allocators, puts the real
  // state in place.
  Allocators allocators = loaded ? std::move(*loaded) : allocators_new(layout);
  store->header_ = header;
  store->allocators_ = std::move(allocators);
  // These copies of the geometry let the page readers compute offsets without taking state_mutex_
  // for the header.
  store->full_region_bytes_ =
      (static_cast<std::uint64_t>(header.region_header_pages) + header.region_max_data_pages) * page_size;
  store->region_header_bytes_ = static_cast<std::uint64_t>(header.region_header_pages) * page_size;
  store->region_data_pages_ = header.region_max_data_pages;
  store->page_size_ = page_size;
  store->layout_len_ = layout.len();
  store->needs_recovery_ = recovery;
  store->format_version_ = version;
  {
    std::lock_guard lock(store->state_mutex_);
    // Gives latest_data its first commit to read.
    store->publish_latest_locked();
  }
  return store;
}

// The clean close. Each early return happens before the header without the recovery mark is
// written, so a mark already in the file stays and the next open repairs it.
PageManager::~PageManager() {
  if (needs_recovery()) return;
  if (format_version_ == kFileFormatVersion2) {
    PageNumber tracker;
    {
      std::lock_guard lock(state_mutex_);
      tracker = header_.region_tracker;
    }
    // The tracker's block is released and placed again, because the tracker may have outgrown it.
    // Both calls lock state_mutex_ themselves, so it cannot be held here.
    if (!free_page(tracker, nullptr)) return;
    if (!write_region_tracker_page()) return;
  }
  std::lock_guard lock(state_mutex_);
  if (format_version_ == kFileFormatVersion2) {
    // Follows the placing of the tracker, which changes the allocators that are written here.
    if (!allocators_flush_to_file(allocators_, header_.region_tracker, header_.layout(), *storage_)) return;
  }
  if (!storage_->flush()) return;
  if (storage_->io_failed()) return;
  // The allocator state must be durable before the mark is cleared; otherwise a crash could leave
  // a header that vouches for state that never reached the file.
  if (!storage_->flush_and_sync(false)) return;
  if (needs_recovery()) return;
  header_.recovery_required = false;
  (void)store_header(header_);
  if (!storage_->flush()) return;
  if (!storage_->io_failed()) (void)storage_->flush_and_sync(false);
}

// Puts the header into the write buffer only. Callers that need it on disk follow with
// flush_and_sync, or flush and sync separately.
std::expected<void, StorageError> PageManager::store_header(const DatabaseHeader& header) {
  QIRO_TRY(page, storage_->write(0, kDbHeaderSize, true));
  auto bytes = header.to_bytes(true);
  std::memcpy(page.first->data(), bytes.data(), bytes.size());
  page.second->return_page(0, std::move(page.first));
  return {};
}

std::expected<void, StorageError> PageManager::check_bounds(PageNumber page) const {
  if (!in_bounds(page)) {
    return std::unexpected(
        StorageError::corrupted(fmt::format("page {} lies outside the file", page_number_text(page))));
  }
  return {};
}

std::expected<std::uint64_t, StorageError> PageManager::page_offset(PageNumber page) const {
  QIRO_TRY_VOID(check_bounds(page));
  // With 4096-byte pages and 2 header pages, region 0, index 3, order 1 lies at 4096 + 8192 + 3 *
  // 8192 = 36864. The page readers below repeat this sum inline.
  return page_size_ + page.region * full_region_bytes_ + region_header_bytes_ +
         static_cast<std::uint64_t>(page.index) * (static_cast<std::uint64_t>(page_size_) << page.order);
}

std::expected<ReadOnlyPage, StorageError> PageManager::get_page_with_hint(PageNumber page,
                                                                          ReadHint hint) {
  // The bare test comes first so that the error with its formatted text is built only on failure.
  // Being in bounds does not mean that the page is allocated.
  if (!in_bounds(page)) [[unlikely]] return std::unexpected(check_bounds(page).error());
  std::uint64_t offset = page_size_ + page.region * full_region_bytes_ + region_header_bytes_ +
                         static_cast<std::uint64_t>(page.index) * (static_cast<std::uint64_t>(page_size_) << page.order);
  QIRO_TRY(buffer, storage_->read(offset, static_cast<std::size_t>(page_size_) << page.order, hint));
  return ReadOnlyPage(page, std::move(buffer));
}

std::expected<const PageBytes*, StorageError> PageManager::get_page_lent(PageNumber page, ReadHint hint,
                                                                         PageBuffer& keep) {
  if (!in_bounds(page)) [[unlikely]] return std::unexpected(check_bounds(page).error());
  std::uint64_t offset = page_size_ + page.region * full_region_bytes_ + region_header_bytes_ +
                         static_cast<std::uint64_t>(page.index) * (static_cast<std::uint64_t>(page_size_) << page.order);
  // The pointer is good until this thread's next read, and `keep` has to live as long as it is
  // used, since it may be what holds the page.
  return storage_->read_lent(offset, static_cast<std::size_t>(page_size_) << page.order, hint, keep);
}

std::expected<void, StorageError> PageManager::visit_page(PageNumber page, ReadHint hint, PageVisit visit,
                                                          void* context) {
  if (!in_bounds(page)) [[unlikely]] return std::unexpected(check_bounds(page).error());
  std::uint64_t offset = page_size_ + page.region * full_region_bytes_ + region_header_bytes_ +
                         static_cast<std::uint64_t>(page.index) * (static_cast<std::uint64_t>(page_size_) << page.order);
  // `visit` may run under a lock of the read cache, so it must not come back to read pages through
  // this manager.
  return storage_->visit(offset, static_cast<std::size_t>(page_size_) << page.order, hint, visit, context);
}

std::expected<MutablePage, StorageError> PageManager::get_page_mut(PageNumber page) {
  QIRO_TRY_VOID(check_bounds(page));
  std::uint64_t offset = page_size_ + page.region * full_region_bytes_ + region_header_bytes_ +
                         static_cast<std::uint64_t>(page.index) * (static_cast<std::uint64_t>(page_size_) << page.order);
  // Passes false for overwrite: the caller may change just part of the page, so its present bytes
  // are needed.
  QIRO_TRY(lent, storage_->write(offset, static_cast<std::size_t>(page_size_) << page.order, false));
  return MutablePage(page, offset, std::move(lent.first), std::move(lent.second));
}

// The tracker is only a hint and may name a region without a free block of this order, or one past
// the end of the file. Marking it full for the order each time keeps the loop moving towards an
// end. The caller holds state_mutex_.
std::optional<PageNumber> PageManager::allocate_from_regions(std::uint8_t order) {
  while (auto region = allocators_.tracker.find_region(order)) {
    if (*region >= allocators_.region_allocators.size()) {
      allocators_.tracker.mark_full(*region, order);
      continue;
    }
    if (auto index = allocators_.region_allocators[*region].alloc(order)) {
      return PageNumber{*region, *index, order};
    }
    allocators_.tracker.mark_full(*region, order);
  }
  return std::nullopt;
}

// Makes room for a block of the given order; the caller holds state_mutex_. The names stand for: c
// data pages of a full region, h full regions, t trailing pages, r bytes wanted.
std::expected<void, StorageError> PageManager::grow(std::uint8_t order) {
  std::uint64_t c = header_.region_max_data_pages;
  std::uint64_t h = header_.full_region_count;
  std::uint64_t t = header_.trailing_partial_region_pages;
  std::uint64_t r = (1ull << order) * page_size_;
  std::uint64_t desired;
  if (h == 0) {
    // Doubles the data space, or adds twice the request if that is more, because an aligned block
    // may not fit in just r new bytes. With t = 100, an order-2 request gives max(200, 108) = 200
    // pages and an order-7 request max(200, 356) = 356.
    desired = std::max(2 * t * page_size_, t * page_size_ + 2 * r);
  } else if (t == 0) {
    desired = (h + 1) * c * page_size_;
  } else {
    // Fills up the trailing region, and adds another when what it gains is no more than twice the
    // request: c = 1024, t = 1000 and 16 pages wanted gives 32 >= 24, so h + 2 full regions.
    desired = 2 * r >= (c - t) * page_size_ ? (h + 2) * c * page_size_ : (h + 1) * c * page_size_;
  }
  FileLayout grown = layout_for_usable_bytes(desired, static_cast<std::uint32_t>(c), page_size_);
  // The same limit that open puts on the region count in the header.
  if (grown.num_regions() > 0xFFFFF) {
    return std::unexpected(StorageError::corrupted("database file cannot grow any further"));
  }
  // The new length is made durable at once: a later commit's header names
  // the grown layout, and a crash must never leave that header on a file
  // shorter than it says.
  auto res = storage_->resize(grown.len());
  if (res) res = storage_->sync(false);
  if (!res) {
    // After a failed resize or sync the length on disk is uncertain, so no further commit may
    // build on it.
    needs_recovery_.store(true, std::memory_order_release);
    return std::unexpected(res.error());
  }
  // The allocators learn of the new pages only now that the file is long enough to hold them.
  allocators_resize_to(allocators_, grown);
  header_.set_layout(grown);
  layout_len_.store(grown.len(), std::memory_order_release);
  return {};
}

std::expected<MutablePage, StorageError> PageManager::allocate_pages(std::size_t bytes,
                                                                     bool record_uncommitted) {
  std::uint8_t order = required_order(bytes, page_size_);
  if (order > kMaxOrder) internal_fault("allocation larger than a region");
  std::lock_guard lock(state_mutex_);
  auto page = allocate_from_regions(order);
  if (!page) {
    QIRO_TRY_VOID(grow(order));
    // One retry is enough, as grow adds room for the order that was asked for; a second miss is a
    // fault in the allocators.
    page = allocate_from_regions(order);
    if (!page) internal_fault("no free block right after growing the file");
  }
  if (record_uncommitted) {
    // Recorded before the buffer is requested below, so that a rollback still finds the block if
    // that request fails.
    std::lock_guard ulock(uncommitted_mutex_);
    uncommitted_pages_.insert(*page);
  }
  std::uint64_t offset = header_.layout().page_offset(*page);
  QIRO_TRY(lent, storage_->write(offset, static_cast<std::size_t>(page_size_) << order, true));
  // New pages always start zeroed so files are deterministic: the cached
  // file hands out zeroed buffers for overwritten pages.
  return MutablePage(*page, offset, std::move(lent.first), std::move(lent.second));
}

std::expected<MutablePage, StorageError> PageManager::allocate_tracked_page(std::size_t bytes,
                                                                            PageTracker* tracker) {
  // A closed tracker is a fault, an open one records the page, and in other states nothing is
  // recorded.
  if (tracker && tracker->state == PageTracker::State::kClosed) internal_fault("Page tracker is closed");
  auto page = allocate_pages(bytes, true);
  if (!page) return page;
  if (tracker && tracker->state == PageTracker::State::kOpen) {
    if (!tracker->pages.insert(page->number()).second) internal_fault("page tracked twice");
  }
  return page;
}

bool PageManager::is_uncommitted(PageNumber page) const {
  std::lock_guard lock(uncommitted_mutex_);
  return uncommitted_pages_.contains(page);
}

// The tracker is settled first, then the allocator, and the region tracker is told of the free
// block only if the allocator accepted it. A bad page number therefore cannot advertise space that
// is not there.
std::expected<void, StorageError> PageManager::release_page(PageNumber page, PageTracker* tracker) {
  if (tracker) {
    if (tracker->state == PageTracker::State::kClosed) internal_fault("Page tracker is closed");
    if (tracker->state == PageTracker::State::kOpen && tracker->pages.erase(page) == 0) {
      internal_fault("freed page is not in the page tracker");
    }
  }
  std::lock_guard lock(state_mutex_);
  if (page.region >= allocators_.region_allocators.size()) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("freeing page {} of a region that does not exist", page_number_text(page))));
  }
  if (auto r = allocators_.region_allocators[page.region].free(page.index, page.order); !r) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("freeing page {} that is not allocated", page_number_text(page))));
  }
  allocators_.tracker.mark_free(page.region, page.order);
  // The read cache keeps a freed page's bytes (they are still what the file
  // holds there): the next allocation at that place takes the buffer over
  // instead of making a new one.
  storage_->write_buffer_invalidate(header_.layout().page_offset(page));
  return {};
}

// Returns false and leaves the page allocated when it belongs to a commit, which may still refer
// to it. The erase under the lock decides, so two callers cannot both free the same page.
std::expected<bool, StorageError> PageManager::free_if_uncommitted(PageNumber page,
                                                                   PageTracker* tracker) {
  {
    std::lock_guard lock(uncommitted_mutex_);
    if (uncommitted_pages_.erase(page) == 0) return false;
  }
  QIRO_TRY_VOID(release_page(page, tracker));
  return true;
}

// Frees the page whether or not it was committed, so the caller must know that no commit in use
// still needs it.
std::expected<void, StorageError> PageManager::free_page(PageNumber page, PageTracker* tracker) {
  {
    std::lock_guard lock(uncommitted_mutex_);
    uncommitted_pages_.erase(page);
  }
  return release_page(page, tracker);
}

// Claims a given block instead of choosing one. The region tracker is not updated; if it now
// promises too much, allocate_from_regions corrects it on the next miss.
std::expected<void, StorageError> PageManager::mark_page_allocated(PageNumber page) {
  std::lock_guard lock(state_mutex_);
  if (page.region >= allocators_.region_allocators.size()) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("page {} lies in a region that does not exist", page_number_text(page))));
  }
  if (auto r = allocators_.region_allocators[page.region].record_alloc(page.index, page.order); !r) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("page {} cannot be marked allocated", page_number_text(page))));
  }
  return {};
}

// Gives up space at the end of the file when at least half of the last region is a free tail. Half
// the tail goes, which leaves slack for new pages: 100 pages with 60 free at the end keep 70. A
// wholly free region goes entirely if another one remains. The caller holds state_mutex_.
std::optional<FileLayout> PageManager::shrink_layout() {
  FileLayout layout = header_.layout();
  BuddyAllocator& last = allocators_.region_allocators.back();
  std::uint32_t total = last.len();
  std::uint32_t free_tail = last.free_pages_at_end();
  if (free_tail < total / 2) return std::nullopt;
  std::uint32_t give_up =
      (free_tail == total && layout.num_regions() >= 2) ? free_tail : free_tail / 2;
  FileLayout shrunk = layout;
  if (shrunk.trailing) {
    shrunk.trailing->num_pages -= give_up;
    if (shrunk.trailing->num_pages == 0) shrunk.trailing.reset();
  } else {
    // A full region that loses pages turns into the trailing one: two full regions of 1024 giving
    // up 400 become one full region and a trailing one of 624.
    shrunk.full_regions -= 1;
    std::uint32_t rest = shrunk.full_region.num_pages - give_up;
    if (rest > 0) shrunk.trailing = RegionLayout{rest, shrunk.full_region.header_pages, page_size_};
  }
  // Allocators and header shrink now although the file is cut later, so no new page can land in
  // the part that is going away.
  allocators_resize_to(allocators_, shrunk);
  header_.set_layout(shrunk);
  return shrunk;
}

// Writes the commit into the secondary slot of a copy of the header and then makes that slot
// primary. The previous commit stays untouched in the other slot, and header_ takes over the new
// roots only after all of it is on disk, so readers see the old commit until then.
std::expected<void, StorageError> PageManager::durable_commit(std::optional<TreeRoot> data_root,
                                                              std::optional<TreeRoot> system_root,
                                                              std::optional<TreeRoot> freed_root,
                                                              std::uint64_t transaction_id,
                                                              bool eventual, bool two_phase) {
  if (needs_recovery()) return std::unexpected(StorageError::previous_io());
  DatabaseHeader copy;
  std::optional<FileLayout> shrunk;
  {
    std::lock_guard lock(state_mutex_);
    shrunk = shrink_layout();
    copy = header_;
  }
  // Kept to notice at the end whether another commit changed the slot while state_mutex_ was free.
  std::uint64_t old_secondary_id = copy.secondary().transaction_id;
  CommitSlot& slot = copy.secondary();
  slot.transaction_id = transaction_id;
  slot.data_root = data_root;
  slot.system_root = system_root;
  slot.freed_root = freed_root;
  slot.version = format_version_;
  auto fail = [&](StorageError e) {
    // After a failed step it is unknown which header the file holds, so later commits are refused
    // with previous_io.
    needs_recovery_.store(true, std::memory_order_release);
    return std::unexpected(std::move(e));
  };
  if (auto r = store_header(copy); !r) return fail(r.error());
  if (two_phase) {
    // Makes the new slot durable before the header below names it primary, which is why
    // pick_commit_slot expects an intact primary under this flag. Without it, slot and flag go out
    // in one sync and the checksums decide.
    if (auto r = storage_->flush_and_sync(eventual); !r) return fail(r.error());
  }
  copy.swap_primary();
  copy.two_phase_commit = two_phase;
  if (auto r = store_header(copy); !r) return fail(r.error());
  if (auto r = storage_->flush_and_sync(eventual); !r) return fail(r.error());
  if (shrunk) {
    // The file is cut only after the header with the shorter layout is synced. Cut earlier, a
    // crash could leave the old header on a file shorter than it says, which open refuses.
    if (auto r = storage_->resize(shrunk->len()); !r) return fail(r.error());
    layout_len_.store(shrunk->len(), std::memory_order_release);
  }
  {
    std::lock_guard lock(uncommitted_mutex_);
    // These pages now belong to a commit, so a later rollback must not free them.
    uncommitted_pages_.clear();
  }
  std::lock_guard lock(state_mutex_);
  if (header_.secondary().transaction_id != old_secondary_id) {
    internal_fault("another commit ran during a durable commit");
  }
  header_ = copy;
  // The slot just committed is primary, so latest_slot has to stop looking at the secondary.
  non_durable_pending_ = false;
  publish_latest_locked();
  return {};
}

// Flushes the pages without a sync and fills the secondary slot in memory only; no header is
// written here. After a crash the file goes back to its last durable commit.
std::expected<void, StorageError> PageManager::non_durable_commit(
    std::optional<TreeRoot> data_root, std::optional<TreeRoot> system_root,
    std::optional<TreeRoot> freed_root, std::uint64_t transaction_id) {
  if (needs_recovery()) return std::unexpected(StorageError::previous_io());
  {
    std::lock_guard lock(uncommitted_mutex_);
    uncommitted_pages_.clear();
  }
  if (auto r = storage_->flush(); !r) return r;
  std::lock_guard lock(state_mutex_);
  CommitSlot& slot = header_.secondary();
  slot.transaction_id = transaction_id;
  slot.data_root = data_root;
  slot.system_root = system_root;
  slot.freed_root = freed_root;
  // From here latest_slot returns the secondary, until a durable commit resets the flag.
  non_durable_pending_ = true;
  publish_latest_locked();
  return {};
}

// Frees the blocks allocated since the last commit and forgets their contents. Both locks are held
// throughout, so no page can be allocated or recorded in between.
void PageManager::roll_back_uncommitted_pages() {
  if (needs_recovery()) return;
  std::lock_guard lock(state_mutex_);
  std::lock_guard ulock(uncommitted_mutex_);
  FileLayout layout = header_.layout();
  for (PageNumber page : uncommitted_pages_) {
    allocators_.tracker.mark_free(page.region, page.order);
    if (page.region < allocators_.region_allocators.size()) {
      (void)allocators_.region_allocators[page.region].free(page.index, page.order);
    }
    // Unlike release_page, this drops the read cache too, so bytes of the abandoned transaction
    // are not served from it.
    storage_->read_cache_invalidate(layout.page_offset(page), layout.page_len(page));
    storage_->write_buffer_invalidate(layout.page_offset(page));
  }
  uncommitted_pages_.clear();
}

// The caller holds state_mutex_ and must copy what it needs before letting go, as the reference
// points into header_.
const CommitSlot& PageManager::latest_slot() const {
  return non_durable_pending_ ? header_.secondary() : header_.primary();
}

std::optional<TreeRoot> PageManager::get_data_root() {
  std::lock_guard lock(state_mutex_);
  return latest_slot().data_root;
}
std::optional<TreeRoot> PageManager::get_system_root() {
  std::lock_guard lock(state_mutex_);
  return latest_slot().system_root;
}
std::optional<TreeRoot> PageManager::get_freed_root() {
  std::lock_guard lock(state_mutex_);
  return latest_slot().freed_root;
}
std::uint64_t PageManager::last_committed_transaction_id() {
  std::lock_guard lock(state_mutex_);
  return latest_slot().transaction_id;
}
// Copies the whole slot under one lock, so its roots and id belong to the same commit; separate
// calls to the getters above could straddle two.
CommitSlot PageManager::latest_commit() {
  std::lock_guard lock(state_mutex_);
  return latest_slot();
}

// Publishes the latest id and data root for latest_data, which reads them without a lock. The
// sequence is odd while the words change and even when they are complete. The caller holds
// state_mutex_, so there is one writer at a time.
void PageManager::publish_latest_locked() {
  const CommitSlot& slot = latest_slot();
  const std::uint64_t sequence = published_sequence_.load(std::memory_order_relaxed);
  published_sequence_.store(sequence + 1, std::memory_order_relaxed);
  // Keeps the word stores from being seen ahead of the odd sequence, which would let a reader
  // accept a mixed copy.
  std::atomic_thread_fence(std::memory_order_release);
  std::array<std::uint64_t, 6> words{slot.transaction_id, 0, 0, 0, 0, 0};
  if (const auto& root = slot.data_root) {
    // Bit 0 says that a root is present and the order sits from bit 8 up: order 2 gives 1 | 512 =
    // 513. The next word holds the region in its upper half and the index in its lower.
    words[1] = 1 | (std::uint64_t{root->root.order} << 8);
    words[2] = (std::uint64_t{root->root.region} << 32) | root->root.index;
    words[3] = static_cast<std::uint64_t>(root->checksum);
    words[4] = static_cast<std::uint64_t>(root->checksum >> 64);
    words[5] = root->length;
  }
  for (std::size_t i = 0; i < words.size(); ++i) published_[i].store(words[i], std::memory_order_relaxed);
  published_sequence_.store(sequence + 2, std::memory_order_release);
}

PageManager::LatestData PageManager::latest_data() const {
  std::array<std::uint64_t, 6> words;
  while (true) {
    // Retries until the sequence is even and unchanged around the copy: 4 before and 6 after means
    // a commit was published meanwhile. The words are atomics, so a mixed copy is merely thrown
    // away.
    const std::uint64_t before = published_sequence_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = published_[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & 1) == 0 && published_sequence_.load(std::memory_order_relaxed) == before) break;
  }
  LatestData latest{words[0], std::nullopt};
  if (words[1] & 1) {
    TreeRoot root;
    root.root = PageNumber{static_cast<std::uint32_t>(words[2] >> 32), static_cast<std::uint32_t>(words[2]),
                           static_cast<std::uint8_t>(words[1] >> 8)};
    root.checksum = (static_cast<Checksum128>(words[4]) << 64) | words[3];
    root.length = words[5];
    latest.data_root = root;
  }
  if constexpr (kCheckInvariants) {
    std::lock_guard lock(state_mutex_);
    // Taken under the lock every publication holds, the copy and the slot
    // must agree unless a commit published between the two reads.
    if (published_sequence_.load(std::memory_order_relaxed) % 2 == 0 &&
        latest_slot().transaction_id == latest.transaction_id && latest_slot().data_root != latest.data_root) {
      internal_fault("published commit differs from the latest commit slot");
    }
  }
  return latest;
}

bool PageManager::last_commit_was_two_phase() {
  std::lock_guard lock(state_mutex_);
  return header_.two_phase_commit;
}
bool PageManager::needs_repair() {
  std::lock_guard lock(state_mutex_);
  return header_.recovery_required;
}

// Synced before it returns, so that a process that stops without a clean close leaves the mark for
// the next open to find.
std::expected<void, StorageError> PageManager::mark_recovery_required() {
  std::lock_guard lock(state_mutex_);
  // After a repair the mark is still set (every header written since
  // carried it); it is written and synced again all the same.
  header_.recovery_required = true;
  if (auto r = store_header(header_); !r) return r;
  return storage_->flush_and_sync(false);
}

// Makes the whole file count as free. The pages in use have to be recorded again with
// mark_page_allocated before anything is allocated, or live pages could be handed out.
void PageManager::reset_allocators_for_repair() {
  std::lock_guard lock(state_mutex_);
  allocators_ = allocators_new(header_.layout());
}

void PageManager::swap_primary_slot() {
  std::lock_guard lock(state_mutex_);
  header_.swap_primary();
  // Without this latest_data would go on serving the slot that was primary before.
  publish_latest_locked();
}

std::expected<void, StorageError> PageManager::finish_repair() {
  if (format_version_ == kFileFormatVersion2) {
    // The tracker's block is claimed before the allocators are flushed, so that the stored state
    // includes it. It takes state_mutex_ itself and so runs before the lock below.
    if (auto r = write_region_tracker_page(); !r) return r;
  }
  std::lock_guard lock(state_mutex_);
  if constexpr (kCheckInvariants) check_allocators(allocators_);
  if (format_version_ == kFileFormatVersion2) {
    if (auto r = allocators_flush_to_file(allocators_, header_.region_tracker, header_.layout(), *storage_); !r) {
      return r;
    }
  }
  // The file keeps its in-use mark: the commit of the repaired roots that
  // follows may shrink the layout below what these region headers describe,
  // and a file that said it was closed cleanly would then be trusted with
  // them. Only a clean close, which writes the allocator state for the
  // layout of that moment first, clears the mark.
  if (auto r = store_header(header_); !r) return r;
  auto synced = storage_->flush_and_sync(false);
  needs_recovery_.store(false, std::memory_order_release);
  return synced;
}

// Finds a place for the tracker and makes sure the header names it; the contents are written by
// allocators_flush_to_file. The present block is claimed again if it is large enough and free, and
// then the header need not change.
std::expected<void, StorageError> PageManager::write_region_tracker_page() {
  {
    std::lock_guard lock(state_mutex_);
    std::uint64_t len = allocators_.tracker.encoded_len();
    if (header_.primary().version == kFileFormatVersion3) internal_fault("tracker page of a version-3 file");
    PageNumber t = header_.region_tracker;
    // Region and order are checked before they are used as an index and a shift.
    if (t.region < allocators_.region_allocators.size() && t.order <= kMaxOrder &&
        (static_cast<std::uint64_t>(page_size_) << t.order) >= len) {
      BuddyAllocator& region = allocators_.region_allocators[t.region];
      if (!region.is_allocated(t.index, t.order) && region.record_alloc(t.index, t.order)) {
        return {};
      }
    }
  }
  std::uint64_t len;
  {
    std::lock_guard lock(state_mutex_);
    len = allocators_.tracker.encoded_len();
  }
  PageNumber fresh;
  {
    // Allocated without the lock, which allocate_pages takes itself, and not recorded as
    // uncommitted, so that a rollback does not free the tracker's block.
    QIRO_TRY(page, allocate_pages(len, false));
    fresh = page.number();
  }
  std::lock_guard lock(state_mutex_);
  header_.region_tracker = fresh;
  if (auto r = store_header(header_); !r) return r;
  return storage_->flush_and_sync(false);
}

std::pair<std::vector<std::vector<std::uint8_t>>, std::vector<std::uint8_t>>
PageManager::encode_allocator_state() {
  // One lock for both, so the regions and the tracker describe the same moment.
  std::lock_guard lock(state_mutex_);
  std::vector<std::vector<std::uint8_t>> regions;
  for (const auto& r : allocators_.region_allocators) regions.push_back(r.to_bytes());
  return {std::move(regions), allocators_.tracker.to_bytes()};
}

std::uint32_t PageManager::region_count() {
  std::lock_guard lock(state_mutex_);
  return header_.layout().num_regions();
}

// Puts saved allocators in place of the ones open set up. The state is checked against the layout
// before anything is replaced, so a refused state leaves the present allocators as they were.
std::expected<void, StorageError> PageManager::restore_allocators(std::vector<BuddyAllocator> regions,
                                                                  RegionTracker tracker) {
  {
    std::lock_guard lock(state_mutex_);
    FileLayout layout = header_.layout();
    if (regions.empty()) return std::unexpected(StorageError::corrupted("saved allocator state has no region"));
    for (std::size_t i = 0; i < regions.size(); ++i) {
      if (regions[i].capacity() < layout.full_region.num_pages) {
        return std::unexpected(StorageError::corrupted("saved allocator state has the wrong capacity"));
      }
    }
    // A saved state may describe more or fewer regions than the file has
    // now; keep the surplus out and let the resize add or trim.
    std::uint32_t n = layout.num_regions();
    // One region too many is accepted and trimmed by the resize: a file of 3 regions takes a state
    // of 4 but not of 5.
    if (regions.size() > n + 1) {
      return std::unexpected(StorageError::corrupted("saved allocator state has too many regions"));
    }
    // Gives each saved region an entry in the tracker before the two are put to use together.
    if (tracker.bits() < regions.size()) tracker.ensure_region(static_cast<std::uint32_t>(regions.size()));
    allocators_.tracker = std::move(tracker);
    allocators_.region_allocators = std::move(regions);
    allocators_resize_to(allocators_, layout);
    if constexpr (kCheckInvariants) check_allocators(allocators_);
  }
  if (format_version_ == kFileFormatVersion2) {
    if (auto r = write_region_tracker_page(); !r) return r;
  }
  std::lock_guard lock(state_mutex_);
  // Cleared in memory; this step does not write the header.
  header_.recovery_required = false;
  needs_recovery_.store(false, std::memory_order_release);
  return {};
}

DatabaseHeader PageManager::header_copy() {
  std::lock_guard lock(state_mutex_);
  return header_;
}

std::uint64_t PageManager::count_allocated_pages() {
  std::lock_guard lock(state_mutex_);
  std::uint64_t total = 0;
  for (const auto& r : allocators_.region_allocators) total += r.count_allocated_pages();
  return total;
}

bool PageManager::is_allocated(PageNumber page) {
  std::lock_guard lock(state_mutex_);
  // The region is tested first, so a page number past the last region gives false instead of an
  // access out of range.
  return page.region < allocators_.region_allocators.size() &&
         allocators_.region_allocators[page.region].is_allocated(page.index, page.order);
}

}  // namespace vask
