/*
 * Caches pages between callers and a storage back end. Clean pages live in a striped read cache,
 * with a small per-thread table of recent pages in front of it; changed pages live in a write
 * buffer. A writer borrows a page, which leaves an empty slot in the write buffer until the page
 * is returned, and a flush writes the buffer out and moves what fits into the read cache. An epoch
 * counter makes the per-thread entries stale after changes. A back-end error sets a flag, and
 * later calls that need the back end are refused while it is set.
 */
#include "page_store/cached_file.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "qiro/base/try.h"

namespace vask {

// Ends a loan started by CachedFile::write. The slot must exist and be empty: a missing slot or a
// filled one means the loan and the return do not pair up.
void WriteBuffer::return_page(std::uint64_t offset, PageBuffer buffer) {
  std::lock_guard lock(mutex);
  PageBuffer* slot = cache.get_mut(offset);
  if (slot == nullptr || *slot) internal_fault("returned page has no lent-out slot");
  *slot = std::move(buffer);
}

namespace {
// Ids tell files apart in the per-thread tables, so entries left by a destroyed CachedFile cannot
// match a new one. Relaxed order is enough because uniqueness is all that matters.
std::atomic<std::uint64_t> g_next_file_id{1};
}  // namespace

// The table belongs to the calling thread and needs no lock. The multiplication carries the
// offset's bits to the top, and the shift by 58 leaves an index from 0 to 63. Pages that share a
// slot replace each other, so callers must compare file, offset and epoch before using an entry.
CachedFile::RecentPage& CachedFile::recent_slot(std::uint64_t file, std::uint64_t offset) {
  thread_local std::array<RecentPage, kRecentPages> recent;
  std::uint64_t h = (offset ^ (file << 40)) * 0x9E3779B97F4A7C15ull;
  return recent[h >> 58];
}

CachedFile::CachedFile(std::unique_ptr<DatabaseBackend> backend, std::uint64_t page_size,
                       std::size_t max_read_cache_bytes, std::size_t max_write_buffer_bytes)
    : backend_(std::move(backend)),
      file_id_(g_next_file_id.fetch_add(1, std::memory_order_relaxed)),
      page_size_(page_size),
      stripes_(kStripes),
      max_read_cache_bytes_(max_read_cache_bytes),
      write_buffer_(std::make_shared<WriteBuffer>()),
      max_write_buffer_bytes_(max_write_buffer_bytes) {}

// Drops the back end without flushing: pages still in the write buffer are not written here.
// Borrowers that share the WriteBuffer can still return their pages afterwards.
CachedFile::~CachedFile() { backend_.reset(); }

// Back-end errors pass through here so that the flag is set before the caller sees the error.
StorageError CachedFile::fail(const IoError& e) {
  io_failed_.store(true);
  return StorageError::io(e.code, e.message, e.operation, e.path);
}

std::expected<PageBuffer, StorageError> CachedFile::read(std::uint64_t offset, std::size_t len,
                                                         ReadHint hint) {
  // kClean skips the write buffer altogether, so the caller must know that the page is not dirty;
  // otherwise it would get older bytes. The lock is released before the stripe lock is taken.
  if (hint == ReadHint::kMaybeDirty) {
    std::lock_guard lock(write_buffer_->mutex);
    if (PageBuffer* slot = write_buffer_->cache.get_mut(offset)) {
      if (!*slot) internal_fault("read of a page that is lent out for writing");
      return *slot;
    }
  }
  // The epoch is read before the lookup: a change made after this point
  // moves it on, so what is found now is kept only for as long as nothing
  // changed.
  RecentPage* recent = nullptr;
  std::uint64_t epoch = 0;
  if (hint == ReadHint::kClean && len == page_size_ && keep_recent_) {
    epoch = epoch_.load(std::memory_order_acquire);
    recent = &recent_slot(file_id_, offset);
    if (recent->file == file_id_ && recent->offset == offset && recent->epoch == epoch && recent->buffer) {
      return recent->buffer;
    }
  }
  // Does nothing unless the read qualified for the table above, and the predicate may still turn a
  // page down by its content. The entry carries the epoch read earlier, not the current one.
  auto keep = [&](const PageBuffer& found) {
    if (recent && keep_recent_({found->data(), found->size()})) *recent = RecentPage{file_id_, offset, epoch, found};
  };
  Stripe& stripe = stripes_[offset % kStripes];
  {
    std::shared_lock lock(stripe.mutex);
    if (const PageBuffer* hit = stripe.cache.get(offset)) {
      keep(*hit);
      return *hit;
    }
  }
  // Checked after the lookups, so cached pages can still be read after an I/O failure.
  if (io_failed_) return std::unexpected(StorageError::previous_io());
  // No stripe lock is held during the read, so two threads may load the same page. The later
  // insert replaces the earlier one, and the replaced size is taken off the count.
  auto buffer = read_page_buffer(offset, len);
  if (!buffer) return std::unexpected(buffer.error());
  keep(*buffer);
  std::size_t total = read_cache_bytes_.fetch_add(len);
  std::unique_lock lock(stripe.mutex);
  if (auto replaced = stripe.cache.insert(offset, *buffer)) {
    total = read_cache_bytes_.fetch_sub((*replaced)->size());
  }
  // Evicts from this stripe alone, whose lock is already held, until at least len bytes are gone
  // or the stripe is empty.
  if (len > 0 && total + len > max_read_cache_bytes_) {
    std::size_t removed = 0;
    while (removed < len) {
      auto popped = stripe.cache.pop_lowest_priority();
      if (!popped) break;
      removed += popped->second->size();
    }
    read_cache_bytes_.fetch_sub(removed);
  }
  return buffer;
}

// Avoids touching the reference count on a hit. The pointer then belongs to the thread's table and
// keep is left unchanged, so it lasts only until this thread refills that slot. On a miss, keep
// owns the page and the pointer lasts as long as keep does.
std::expected<const PageBytes*, StorageError> CachedFile::read_lent(std::uint64_t offset, std::size_t len,
                                                                   ReadHint hint, PageBuffer& keep) {
  if (hint == ReadHint::kClean && len == page_size_ && keep_recent_) {
    const std::uint64_t epoch = epoch_.load(std::memory_order_acquire);
    const RecentPage& recent = recent_slot(file_id_, offset);
    if (recent.file == file_id_ && recent.offset == offset && recent.epoch == epoch && recent.buffer) {
      return recent.buffer.get();
    }
  }
  QIRO_TRY(buffer, read(offset, len, hint));
  keep = std::move(buffer);
  return keep.get();
}

std::expected<void, StorageError> CachedFile::visit(std::uint64_t offset, std::size_t len, ReadHint hint,
                                                    PageStore::PageVisit visit, void* context) {
  if (hint == ReadHint::kClean && len == page_size_ && keep_recent_) {
    const std::uint64_t epoch = epoch_.load(std::memory_order_acquire);
    RecentPage& recent = recent_slot(file_id_, offset);
    if (recent.file == file_id_ && recent.offset == offset && recent.epoch == epoch && recent.buffer) {
      visit(context, *recent.buffer);
      return {};
    }
    Stripe& stripe = stripes_[offset % kStripes];
    // The shared lock is held while the callback runs, so the page cannot be evicted under it. The
    // callback must therefore not do anything that needs this stripe exclusively, such as reading
    // a page that is not cached.
    std::shared_lock lock(stripe.mutex);
    if (const PageBuffer* hit = stripe.cache.get(offset)) {
      const PageBytes& page = **hit;
      if (keep_recent_({page.data(), page.size()})) recent = RecentPage{file_id_, offset, epoch, *hit};
      visit(context, page);
      return {};
    }
  }
  QIRO_TRY(buffer, read(offset, len, hint));
  visit(context, *buffer);
  return {};
}

// Does not look at the failure flag itself; callers test it first.
std::expected<PageBuffer, StorageError> CachedFile::read_page_buffer(std::uint64_t offset, std::size_t len) {
  PageBuffer buffer = make_page_buffer(len);
  if (auto r = backend_->read_into(offset, {buffer->data(), len}); !r) return std::unexpected(fail(r.error()));
  return buffer;
}

// Needs the write buffer's mutex held by the caller. Pages written here leave the buffer without
// entering the read cache. It can succeed with less than needed written when pages are lent out,
// so the buffer limit is a soft one.
std::expected<void, StorageError> CachedFile::make_room(std::size_t needed) {
  std::size_t written = 0;
  // Lent-out slots go back into the cache and could be popped again, so the number of tries is
  // fixed up front to end the loop.
  std::size_t attempts = write_buffer_->cache.len();
  while (written < needed && attempts > 0) {
    --attempts;
    auto popped = write_buffer_->cache.pop_lowest_priority();
    if (!popped) break;
    if (!popped->second) {
      // Lent out: it cannot be written now; keep it.
      write_buffer_->cache.insert(popped->first, nullptr);
      continue;
    }
    if (io_failed_) {
      write_buffer_->cache.insert(popped->first, popped->second);
      return std::unexpected(StorageError::previous_io());
    }
    // A page whose write fails is put back, so its changes stay in the buffer.
    if (auto r = backend_->write(popped->first, *popped->second); !r) {
      write_buffer_->cache.insert(popped->first, popped->second);
      return std::unexpected(fail(r.error()));
    }
    write_buffer_bytes_.fetch_sub(popped->second->size());
    written += popped->second->size();
  }
  return {};
}

// Lends out the page at offset for changing. With overwrite the caller gets zeros and nothing is
// read from the back end; otherwise it gets the current bytes. The write buffer comes along so
// that the borrower can give the page back through return_page.
std::expected<std::pair<PageBuffer, std::shared_ptr<WriteBuffer>>, StorageError>
CachedFile::write(std::uint64_t offset, std::size_t len, bool overwrite) {
  if (offset % page_size_ != 0) internal_fault("writable page at a misaligned offset");
  // Lock order is the write buffer first, then a stripe, as in flush. Taking them the other way
  // round elsewhere could deadlock.
  std::lock_guard lock(write_buffer_->mutex);
  PageBuffer existing;
  {
    Stripe& stripe = stripes_[offset % kStripes];
    std::unique_lock slock(stripe.mutex);
    // The clean copy must leave the read cache, or readers could go on finding the old bytes
    // there.
    if (auto removed = stripe.cache.remove(offset)) {
      if (overwrite && (*removed)->size() != len) {
        // A freed page of another size began here; its bytes are of no
        // further use.
        read_cache_bytes_.fetch_sub((*removed)->size());
      } else if ((*removed)->size() != len) {
        return std::unexpected(StorageError::corrupted(fmt::format(
            "cache inconsistency {} != {} for offset {}", len, (*removed)->size(), offset)));
      } else {
        read_cache_bytes_.fetch_sub(len);
        existing = std::move(*removed);
      }
    }
  }
  // Moved on after the removal, so an entry that a reader kept from the old copy no longer
  // matches.
  advance_epoch();
  // The page is already dirty and its bytes are already counted, so the same buffer is lent again
  // without adding to the total.
  if (PageBuffer* slot = write_buffer_->cache.get_mut(offset)) {
    if (!*slot) internal_fault("page lent out twice");
    PageBuffer buffer = std::move(*slot);
    slot->reset();
    if (overwrite) std::memset(buffer->data(), 0, buffer->size());
    return std::pair{std::move(buffer), write_buffer_};
  }
  // Counts the page before making room, and the failure paths below take it off again. With a
  // limit of 8192 and 8192 in use, a 4096-byte page asks make_room for 4096.
  std::size_t before = write_buffer_bytes_.fetch_add(len);
  if (len > 0 && before + len > max_write_buffer_bytes_) {
    if (auto r = make_room(len); !r) {
      write_buffer_bytes_.fetch_sub(len);
      return std::unexpected(r.error());
    }
  }
  PageBuffer buffer;
  if (existing && existing.use_count() > 1) {
    // A reader or a value guard still holds the cached buffer: it keeps
    // those bytes, and the page goes on in a buffer of its own.
    buffer = overwrite ? make_page_buffer(len) : make_page_buffer(*existing);
  } else if (existing) {
    // A buffer taken over from the read cache may hold a freed page's bytes.
    buffer = std::move(existing);
    if (overwrite) std::memset(buffer->data(), 0, buffer->size());
  } else if (overwrite) {
    buffer = make_page_buffer(len);
  } else {
    if (io_failed_) {
      write_buffer_bytes_.fetch_sub(len);
      return std::unexpected(StorageError::previous_io());
    }
    auto read = read_page_buffer(offset, len);
    if (!read) {
      write_buffer_bytes_.fetch_sub(len);
      return std::unexpected(read.error());
    }
    buffer = std::move(*read);
  }
  // The empty slot marks the loan: return_page expects it, while read and flush treat meeting it
  // as a fault.
  write_buffer_->cache.insert(offset, nullptr);
  write_buffer_->cache.get_mut(offset);
  return std::pair{std::move(buffer), write_buffer_};
}

std::expected<void, StorageError> CachedFile::flush() {
  std::lock_guard lock(write_buffer_->mutex);
  auto& entries = write_buffer_->cache.entries();
  if (entries.empty()) return {};
  // All dirty pages handed to the back end in one batch, in file order.
  std::vector<WriteAt> dirty;
  dirty.reserve(entries.size());
  for (auto& [offset, entry] : entries) {
    // Borrowed pages must be returned before a flush, since their bytes are not here to be
    // written.
    if (!entry.value) internal_fault("flush while a page is lent out");
    dirty.push_back(WriteAt{offset, *entry.value});
  }
  std::sort(dirty.begin(), dirty.end(),
            [](const WriteAt& a, const WriteAt& b) { return a.offset < b.offset; });
  if (io_failed_) return std::unexpected(StorageError::previous_io());
  // On failure the entries are untouched, so the dirty pages remain buffered.
  if (auto r = backend_->write_batch(dirty); !r) return std::unexpected(fail(r.error()));
  for (auto& [offset, entry] : entries) {
    std::size_t len = entry.value->size();
    std::size_t total = read_cache_bytes_.fetch_add(len);
    // The first page over the read cache budget undoes its own count and ends the move. It and the
    // pages after it are already written, so clearing the buffer below loses nothing.
    if (total + len > max_read_cache_bytes_) {
      read_cache_bytes_.fetch_sub(len);
      break;
    }
    Stripe& stripe = stripes_[offset % kStripes];
    std::unique_lock slock(stripe.mutex);
    // Moving the value leaves an empty slot that looks like a loan; the mutex is held until the
    // clear below, so no other thread meets it.
    if (auto replaced = stripe.cache.insert(offset, std::move(entry.value))) {
      read_cache_bytes_.fetch_sub((*replaced)->size());
    }
  }
  advance_epoch();
  write_buffer_bytes_.store(0);
  write_buffer_->cache.clear();
  return {};
}

// The flush comes first so that the sync covers the pages just written. An empty write buffer
// still leads to a sync.
std::expected<void, StorageError> CachedFile::flush_and_sync(bool eventual) {
  if (auto r = flush(); !r) return r;
  if (io_failed_) return std::unexpected(StorageError::previous_io());
  if (auto r = backend_->sync_data(eventual); !r) return std::unexpected(fail(r.error()));
  return {};
}

std::expected<void, StorageError> CachedFile::resize(std::uint64_t len) {
  // Pages that stay inside the file keep their cached bytes: a growing file
  // must not lose its warm cache each time it grows.
  read_cache_drop_beyond(len);
  // The read cache has been trimmed by now even if the resize is refused or fails, which costs
  // just later re-reads. The write buffer is not touched.
  if (io_failed_) return std::unexpected(StorageError::previous_io());
  if (auto r = backend_->set_len(len); !r) return std::unexpected(fail(r.error()));
  return {};
}

std::expected<void, StorageError> CachedFile::sync(bool eventual) {
  if (io_failed_) return std::unexpected(StorageError::previous_io());
  if (auto r = backend_->sync_data(eventual); !r) return std::unexpected(fail(r.error()));
  return {};
}

void CachedFile::read_cache_invalidate(std::uint64_t offset, std::size_t) {
  Stripe& stripe = stripes_[offset % kStripes];
  std::unique_lock lock(stripe.mutex);
  if (auto removed = stripe.cache.remove(offset)) read_cache_bytes_.fetch_sub((*removed)->size());
  // Moved on even when the stripe held nothing, because a thread's table may keep a page that the
  // stripe has already evicted.
  advance_epoch();
}

// Discards a dirty page without writing it, so its changes are gone. The epoch can stay, as read
// returns write-buffer hits without keeping them in the per-thread table.
void CachedFile::write_buffer_invalidate(std::uint64_t offset) {
  std::lock_guard lock(write_buffer_->mutex);
  if (auto removed = write_buffer_->cache.remove(offset)) {
    if (!*removed) internal_fault("invalidation of a page that is lent out");
    write_buffer_bytes_.fetch_sub((*removed)->size());
  }
}

void CachedFile::read_cache_drop_beyond(std::uint64_t len) {
  std::vector<std::uint64_t> beyond;
  for (Stripe& stripe : stripes_) {
    std::unique_lock lock(stripe.mutex);
    beyond.clear();
    for (const auto& [offset, entry] : stripe.cache.entries()) {
      // A page that crosses the new end goes too: with len 10000, one of 4096 bytes at 8192 ends
      // at 12288 and is dropped. Offsets are gathered first so that entries are not removed while
      // being walked.
      if (offset + entry.value->size() > len) beyond.push_back(offset);
    }
    for (std::uint64_t offset : beyond) {
      if (auto removed = stripe.cache.remove(offset)) read_cache_bytes_.fetch_sub((*removed)->size());
    }
  }
  advance_epoch();
}

// Empties one stripe at a time, so a concurrent read may refill a stripe already passed.
void CachedFile::read_cache_clear() {
  for (Stripe& stripe : stripes_) {
    std::unique_lock lock(stripe.mutex);
    while (auto popped = stripe.cache.pop_lowest_priority()) {
      read_cache_bytes_.fetch_sub(popped->second->size());
    }
  }
  advance_epoch();
}

// Asks the back end, so dirty pages still in the write buffer do not count towards the length.
std::expected<std::uint64_t, StorageError> CachedFile::raw_file_len() {
  if (io_failed_) return std::unexpected(StorageError::previous_io());
  auto r = backend_->len();
  if (!r) return std::unexpected(fail(r.error()));
  return *r;
}

// Goes past the caches in both directions: dirty pages in the write buffer are not seen, and the
// bytes read are not kept.
std::expected<std::vector<std::uint8_t>, StorageError> CachedFile::read_uncached(
    std::uint64_t offset, std::size_t len) {
  if (io_failed_) return std::unexpected(StorageError::previous_io());
  auto r = backend_->read(offset, len);
  if (!r) return std::unexpected(fail(r.error()));
  return std::move(*r);
}

// Same view of the stored bytes as read_uncached, but filled into the caller's memory, whose size
// sets how much is read.
std::expected<void, StorageError> CachedFile::read_uncached_into(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (io_failed_) return std::unexpected(StorageError::previous_io());
  if (auto r = backend_->read_into(offset, out); !r) return std::unexpected(fail(r.error()));
  return {};
}

}  // namespace vask
