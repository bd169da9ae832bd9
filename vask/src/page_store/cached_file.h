// The page cache between the page store and the back end: a striped read
// cache of shared page buffers and a bounded write buffer of dirty pages.
// The first failed back-end call poisons the file: every later call that
// needs the back end fails with PreviousIo.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "vask/backend.h"
#include "vask/error.h"
#include "page_store.h"

namespace vask {

// A keyed cache with second-chance eviction: entries touched since they were
// last passed over survive one more round. Entries live in an open-addressing
// table (one probe and no node to chase on a hit); the eviction queue holds
// keys and may hold keys already removed, which are skipped.
template <typename V>
class SecondChanceCache {
 public:
  // The accessed flag: set by readers under a shared lock, so atomic; moved
  // only when the table rehashes, which happens under the exclusive lock.
  struct Flag {
    std::atomic<bool> value{false};
    Flag() = default;
    Flag(Flag&& other) noexcept : value(other.value.load(std::memory_order_relaxed)) {}
    Flag& operator=(Flag&& other) noexcept {
      value.store(other.value.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
  };
  struct Entry {
    V value;
    mutable Flag accessed;
  };

  std::optional<V> insert(std::uint64_t key, V value) {
    auto [it, fresh] = map_.try_emplace(key);
    if (!fresh) {
      V old = std::move(it->second.value);
      it->second.value = std::move(value);
      it->second.accessed.value.store(false, std::memory_order_relaxed);
      return old;
    }
    it->second.value = std::move(value);
    queue_.push_back(key);
    return std::nullopt;
  }
  // Sets the accessed flag; safe under a shared lock.
  const V* get(std::uint64_t key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    touch(it->second);
    return &it->second.value;
  }
  V* get_mut(std::uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    touch(it->second);
    return &it->second.value;
  }
  std::optional<V> remove(std::uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    V value = std::move(it->second.value);
    map_.erase(it);
    if (queue_.size() > 2 * map_.size()) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        std::uint64_t k = queue_.front();
        queue_.pop_front();
        auto live = map_.find(k);
        if (live != map_.end()) {
          live->second.accessed.value.store(false, std::memory_order_relaxed);
          queue_.push_back(k);
        }
      }
    }
    return value;
  }
  std::optional<std::pair<std::uint64_t, V>> pop_lowest_priority() {
    if (map_.empty()) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      std::uint64_t k = queue_.front();
      queue_.pop_front();
      auto it = map_.find(k);
      if (it == map_.end()) continue;
      bool expected = true;
      if (it->second.accessed.value.compare_exchange_strong(expected, false)) {
        queue_.push_back(k);
        continue;
      }
      std::pair<std::uint64_t, V> out{k, std::move(it->second.value)};
      map_.erase(it);
      return out;
    }
    return std::nullopt;
  }
  void clear() {
    map_.clear();
    queue_.clear();
  }
  std::size_t len() const { return map_.size(); }
  boost::unordered_flat_map<std::uint64_t, Entry>& entries() { return map_; }

 private:
  // Skips the store when the flag is already set, so hot entries read by
  // many threads do not bounce their cache line.
  static void touch(const Entry& e) {
    if (!e.accessed.value.load(std::memory_order_relaxed)) {
      e.accessed.value.store(true, std::memory_order_relaxed);
    }
  }

  boost::unordered_flat_map<std::uint64_t, Entry> map_;
  std::deque<std::uint64_t> queue_;
};

class CachedFile;

// The write buffer: dirty pages by offset; an absent buffer is a page lent
// out as a MutablePage. Shared with every lent-out page.
class WriteBuffer final : public PageReturn {
 public:
  void return_page(std::uint64_t offset, PageBuffer buffer) override;

  std::mutex mutex;
  SecondChanceCache<PageBuffer> cache;  // null value = lent out
};

class CachedFile {
 public:
  static constexpr std::size_t kStripes = 131;

  CachedFile(std::unique_ptr<DatabaseBackend> backend, std::uint64_t page_size,
             std::size_t max_read_cache_bytes, std::size_t max_write_buffer_bytes);
  ~CachedFile();

  // The page of `len` bytes at `offset`, shared read-only.
  std::expected<PageBuffer, StorageError> read(std::uint64_t offset, std::size_t len,
                                               ReadHint hint);
  // The same page for a reader that is done with it before its next read
  // on this thread: a page in the thread's table of recent pages is lent
  // without taking a reference (only a read on this thread can replace
  // it there); any other page is read as above into `keep`.
  std::expected<const PageBytes*, StorageError> read_lent(std::uint64_t offset, std::size_t len, ReadHint hint,
                                                          PageBuffer& keep);
  // Calls `visit(context, bytes)` with the page for a reader that is done
  // with it when `visit` returns. A cached page is visited under its
  // stripe's shared lock, without a reference taken: `visit` must not read
  // this file.
  std::expected<void, StorageError> visit(std::uint64_t offset, std::size_t len, ReadHint hint,
                                          PageStore::PageVisit visit, void* context);
  // Lends out the page for writing. `overwrite`: the caller writes every
  // byte, so the page is handed out zero-filled instead of read.
  std::expected<std::pair<PageBuffer, std::shared_ptr<WriteBuffer>>, StorageError> write(
      std::uint64_t offset, std::size_t len, bool overwrite);
  std::expected<void, StorageError> flush();
  std::expected<void, StorageError> flush_and_sync(bool eventual);
  std::expected<void, StorageError> resize(std::uint64_t len);
  // Syncs the back end without flushing the write buffer.
  std::expected<void, StorageError> sync(bool eventual);
  void read_cache_invalidate(std::uint64_t offset, std::size_t len);
  void write_buffer_invalidate(std::uint64_t offset);
  void read_cache_clear();
  // Drops the cached pages that reach past `len`.
  void read_cache_drop_beyond(std::uint64_t len);
  std::expected<std::uint64_t, StorageError> raw_file_len();
  std::expected<std::vector<std::uint8_t>, StorageError> read_uncached(std::uint64_t offset,
                                                                       std::size_t len);
  std::expected<void, StorageError> read_uncached_into(std::uint64_t offset, std::span<std::uint8_t> out);
  bool io_failed() const { return io_failed_.load(); }
  // Which pages are worth a place in the reading threads' tables of recent
  // pages (see RecentPage); none until set, which must happen before the
  // file is read from more than one thread.
  using KeepRecent = bool (*)(ByteView page);
  void set_keep_recent(KeepRecent keep) { keep_recent_ = keep; }
  void advise_sequential(bool sequential) { backend_->advise_sequential(sequential); }
  void advise_will_need(std::uint64_t offset, std::uint64_t len) { backend_->advise_will_need(offset, len); }

 private:
  struct Stripe {
    std::shared_mutex mutex;
    SecondChanceCache<PageBuffer> cache;
  };
  StorageError fail(const IoError& e);
  // Writes out lowest-priority dirty pages until `needed` bytes are gone.
  std::expected<void, StorageError> make_room(std::size_t needed);
  // A new buffer holding `len` bytes read from the file at `offset`; a
  // failed read is recorded as the file's I/O failure.
  std::expected<PageBuffer, StorageError> read_page_buffer(std::uint64_t offset, std::size_t len);

  // Every reading thread keeps the single pages it read last in a small
  // table of its own, which a hit serves without the stripe's lock and
  // probe. An entry holds for the epoch it was taken in: any change of
  // the read cache that may give an offset other bytes (a page taken for
  // writing, an invalidation, a clear, a shrink, a flush) moves the epoch
  // on after it is made, so an entry never outlives the bytes it copied.
  // Evictions leave the epoch alone: an evicted page's bytes are still the
  // file's.
  struct RecentPage {
    std::uint64_t file = 0;
    std::uint64_t offset = 0;
    std::uint64_t epoch = 0;
    PageBuffer buffer;
  };
  static constexpr std::size_t kRecentPages = 64;
  static RecentPage& recent_slot(std::uint64_t file, std::uint64_t offset);
  void advance_epoch() { epoch_.fetch_add(1, std::memory_order_release); }

  std::unique_ptr<DatabaseBackend> backend_;
  // Tells this file's entries in the per-thread tables from another's,
  // even one that later takes this object's address.
  const std::uint64_t file_id_;
  std::atomic<std::uint64_t> epoch_{1};
  KeepRecent keep_recent_ = nullptr;
  std::uint64_t page_size_;
  std::atomic<bool> io_failed_{false};
  std::vector<Stripe> stripes_;
  std::size_t max_read_cache_bytes_;
  std::atomic<std::size_t> read_cache_bytes_{0};
  std::shared_ptr<WriteBuffer> write_buffer_;
  std::size_t max_write_buffer_bytes_;
  std::atomic<std::size_t> write_buffer_bytes_{0};
};

}  // namespace vask
