// The file-backed page store of one database file: the header and the
// allocators in memory, page access through the cached file, allocation
// with file growth, crash-safe commit through the two commit slots,
// rollback, and the repair operations.
#pragma once

#include "vask/database.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <boost/unordered/unordered_flat_set.hpp>

#include "page_store/cached_file.h"
#include "page_store/header.h"
#include "page_store/region.h"
#include "vask/backend.h"
#include "vask/database_error.h"
#include "page_store.h"

namespace vask {

struct PageStoreOptions {
  bool create_if_empty = true;
  std::uint32_t page_size = 4096;
  std::optional<std::uint64_t> region_size;
  std::size_t read_cache_bytes = kDefaultReadCacheBytes;
  std::size_t write_cache_bytes = kDefaultWriteCacheBytes;
  bool create_with_version_3 = false;
};

class PageManager final : public PageStore {
 public:
  // Creates a new file when the back end is empty (and creation is
  // allowed), otherwise opens it, preparing recovery when it was not closed
  // cleanly. Takes ownership of the back end.
  static std::expected<std::shared_ptr<PageManager>, DatabaseError> open(
      std::unique_ptr<DatabaseBackend> backend, const PageStoreOptions& options);
  // The clean close: writes the allocator state (version 2) and clears the
  // recovery flag, unless the store needs recovery or I/O failed.
  ~PageManager() override;

  // PageStore
  std::uint32_t page_size() const override { return page_size_; }
  std::expected<const PageBytes*, StorageError> get_page_lent(PageNumber page, ReadHint hint,
                                                             PageBuffer& keep) override;
  std::expected<ReadOnlyPage, StorageError> get_page_with_hint(PageNumber page,
                                                               ReadHint hint) override;
  std::expected<void, StorageError> visit_page(PageNumber page, ReadHint hint, PageVisit visit,
                                               void* context) override;
  std::expected<MutablePage, StorageError> get_page_mut(PageNumber page) override;
  std::expected<MutablePage, StorageError> allocate_tracked_page(std::size_t bytes,
                                                                 PageTracker* tracker) override;
  bool is_uncommitted(PageNumber page) const override;
  std::expected<bool, StorageError> free_if_uncommitted(PageNumber page,
                                                        PageTracker* tracker) override;
  std::expected<void, StorageError> free_page(PageNumber page, PageTracker* tracker) override;
  std::expected<void, StorageError> mark_page_allocated(PageNumber page) override;

  std::expected<MutablePage, StorageError> allocate_pages(std::size_t bytes,
                                                          bool record_uncommitted);

  // Commit and rollback.
  std::expected<void, StorageError> durable_commit(std::optional<TreeRoot> data_root,
                                                   std::optional<TreeRoot> system_root,
                                                   std::optional<TreeRoot> freed_root,
                                                   std::uint64_t transaction_id, bool eventual,
                                                   bool two_phase);
  std::expected<void, StorageError> non_durable_commit(std::optional<TreeRoot> data_root,
                                                       std::optional<TreeRoot> system_root,
                                                       std::optional<TreeRoot> freed_root,
                                                       std::uint64_t transaction_id);
  void roll_back_uncommitted_pages();
  std::optional<TreeRoot> get_data_root();
  std::optional<TreeRoot> get_system_root();
  std::optional<TreeRoot> get_freed_root();
  std::uint64_t last_committed_transaction_id();
  // The id and the three roots of the latest commit, read together.
  CommitSlot latest_commit();
  // The id and the data root of the latest commit, read together without
  // taking the state lock (a reader's start takes no lock of the store).
  struct LatestData {
    std::uint64_t transaction_id = 0;
    std::optional<TreeRoot> data_root;
  };
  LatestData latest_data() const;
  bool last_commit_was_two_phase();
  bool needs_repair();
  bool needs_recovery() const { return needs_recovery_.load(std::memory_order_acquire); }
  // Set when the open found the newest commit slot damaged and trusts the
  // slot before it: the transaction id the damaged slot reads.
  std::optional<std::uint64_t> slot_given_up_at_open() const { return slot_given_up_; }
  std::uint8_t format_version() const { return format_version_; }
  std::expected<void, StorageError> mark_recovery_required();
  bool io_failed() const { return storage_->io_failed(); }

  // Repair.
  void reset_allocators_for_repair();
  void swap_primary_slot();
  std::expected<void, StorageError> finish_repair();
  std::expected<void, StorageError> write_region_tracker_page();
  void read_cache_clear() { storage_->read_cache_clear(); }
  // See CachedFile::set_keep_recent.
  void keep_recent_pages(CachedFile::KeepRecent keep) { storage_->set_keep_recent(keep); }
  // For the repair's walk, which reads runs of pages straight from the
  // file: where a page lies (Corrupted outside the file), and the bytes.
  std::expected<std::uint64_t, StorageError> page_offset(PageNumber page) const;
  std::expected<void, StorageError> read_uncached_into(std::uint64_t offset, std::span<std::uint8_t> out) {
    return storage_->read_uncached_into(offset, out);
  }
  void advise_sequential(bool sequential) { storage_->advise_sequential(sequential); }
  void advise_will_need(std::uint64_t offset, std::uint64_t len) { storage_->advise_will_need(offset, len); }
  // The allocator state as stored: one encoding per region, then the
  // tracker. The tracker page (version 2) is shown free.
  std::pair<std::vector<std::vector<std::uint8_t>>, std::vector<std::uint8_t>>
  encode_allocator_state();
  std::uint32_t region_count();
  std::expected<void, StorageError> restore_allocators(
      std::vector<BuddyAllocator> regions, RegionTracker tracker);

  // For tests and checks: a copy of the in-memory header, the pages in
  // use, and whether a page is allocated.
  DatabaseHeader header_copy();
  std::uint64_t count_allocated_pages();
  bool is_allocated(PageNumber page);
  std::expected<void, StorageError> store_header(const DatabaseHeader& header);

 private:
  PageManager() = default;
  // Whether the page lies inside a region's data pages and inside the file;
  // a page number read from a damaged page may not.
  bool in_bounds(PageNumber page) const {
    const std::uint64_t len = static_cast<std::uint64_t>(page_size_) << page.order;
    const std::uint64_t offset = page_size_ + page.region * full_region_bytes_ + region_header_bytes_ +
                                 static_cast<std::uint64_t>(page.index) * len;
    return page.order <= kMaxOrder && (static_cast<std::uint64_t>(page.index) + 1) << page.order <= region_data_pages_ &&
           offset + len <= layout_len_.load(std::memory_order_acquire);
  }
  std::expected<void, StorageError> check_bounds(PageNumber page) const;
  std::optional<PageNumber> allocate_from_regions(std::uint8_t order);
  std::expected<void, StorageError> grow(std::uint8_t order);
  std::expected<void, StorageError> release_page(PageNumber page, PageTracker* tracker);
  std::optional<FileLayout> shrink_layout();
  const CommitSlot& latest_slot() const;
  // Copies the latest slot's id and data root where latest_data() reads
  // them; called under the state lock after every change of the slots.
  void publish_latest_locked();

  std::unique_ptr<CachedFile> storage_;
  mutable std::mutex state_mutex_;
  DatabaseHeader header_;
  Allocators allocators_;
  mutable std::mutex uncommitted_mutex_;
  boost::unordered_flat_set<PageNumber, PageNumberHash> uncommitted_pages_;
  std::uint64_t full_region_bytes_ = 0;
  std::uint64_t region_header_bytes_ = 0;
  std::uint64_t region_data_pages_ = 0;  // of a full region
  std::uint32_t page_size_ = 0;
  std::atomic<std::uint64_t> layout_len_{0};
  std::atomic<bool> needs_recovery_{false};
  bool non_durable_pending_ = false;
  std::uint8_t format_version_ = kFileFormatVersion2;
  std::optional<std::uint64_t> slot_given_up_;
  // What publish_latest_locked() copied, behind a sequence count: odd
  // while a copy is being written, so a reader that saw it change reads
  // again. Every word is atomic, so a reader never races a writer.
  std::atomic<std::uint64_t> published_sequence_{0};
  std::array<std::atomic<std::uint64_t>, 6> published_{};
};

}  // namespace vask
