// What the tree and table layers use of a page store: reading pages,
// writing pages the running write transaction owns, allocating and freeing.
//
// PageStore is the interface; the file-backed implementation is PageManager
// (page_store/page_manager.h). Tests may provide an in-memory one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "checksum.h"
#include "qiro/base/try.h"
#include "vask/error.h"
#include "page_number.h"

namespace vask {

// The bytes of one page (or of one multi-page block), fixed in length.
// Shared by reference counting: a reader keeps its bytes readable after the
// page was freed or handed out again. Made only by make_page_buffer, which
// puts the bytes in the same allocation as the reference count, right after
// it: the first read of a cold page then costs one cache miss less.
class PageBytes {
 public:
  PageBytes(std::size_t size, std::uint8_t* storage) : size_(size), data_(storage) {}
  PageBytes(const PageBytes&) = delete;
  PageBytes& operator=(const PageBytes&) = delete;

  std::size_t size() const { return size_; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::uint8_t* begin() { return data_; }
  std::uint8_t* end() { return data_ + size_; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

 private:
  std::size_t size_;
  std::uint8_t* data_;
};
using PageBuffer = std::shared_ptr<PageBytes>;

// A buffer of `size` zero bytes.
PageBuffer make_page_buffer(std::size_t size);
// A buffer holding a copy of `bytes`.
PageBuffer make_page_buffer(ByteView bytes);

// How a read consults the page cache. MaybeDirty: the page may have been
// written by the running write transaction (write buffer first). Clean: the
// page belongs to a committed snapshot (write buffer skipped).
enum class ReadHint { kMaybeDirty, kClean };

// A page read-only: its number and its whole extent. Copyable; copies share
// the buffer.
class ReadOnlyPage {
 public:
  ReadOnlyPage() = default;
  ReadOnlyPage(PageNumber number, PageBuffer buffer)
      : number_(number), buffer_(std::move(buffer)) {}

  PageNumber number() const { return number_; }
  ByteView data() const { return {buffer_->data(), buffer_->size()}; }
  const PageBuffer& buffer() const { return buffer_; }

 private:
  PageNumber number_;
  PageBuffer buffer_;
};

// Where a writable page's buffer goes back when its holder lets it go.
class PageReturn {
 public:
  virtual ~PageReturn() = default;
  virtual void return_page(std::uint64_t offset, PageBuffer buffer) = 0;
};

// A page lent out for writing. Move-only and exclusive: no other handle of
// the same page may be alive while it is written (data_mut checks that no
// read-only copy shares the buffer). Releasing it returns the buffer to the
// store, where later reads and the commit find it.
class MutablePage {
 public:
  MutablePage() = default;
  MutablePage(PageNumber number, std::uint64_t offset, PageBuffer buffer,
              std::shared_ptr<PageReturn> owner)
      : number_(number), offset_(offset), buffer_(std::move(buffer)), owner_(std::move(owner)) {}
  MutablePage(MutablePage&& other) noexcept { *this = std::move(other); }
  MutablePage& operator=(MutablePage&& other) noexcept {
    if (this != &other) {
      release();
      number_ = other.number_;
      offset_ = other.offset_;
      buffer_ = std::move(other.buffer_);
      owner_ = std::move(other.owner_);
    }
    return *this;
  }
  MutablePage(const MutablePage&) = delete;
  MutablePage& operator=(const MutablePage&) = delete;
  ~MutablePage() { release(); }

  PageNumber number() const { return number_; }
  ByteView data() const { return {buffer_->data(), buffer_->size()}; }
  // Writable view; an internal fault when a read-only handle shares the bytes.
  std::span<std::uint8_t> data_mut() {
    if (buffer_.use_count() != 1) internal_fault("write to a page buffer that is still shared");
    return {buffer_->data(), buffer_->size()};
  }
  // A second handle to the current bytes, for a holder that must keep
  // reading them after the page goes back; writes fault while it lives.
  PageBuffer share_buffer() const { return buffer_; }
  // Puts `fresh` (the page's full extent) in place of the current bytes:
  // later writes and the return to the store use it.
  void replace_buffer(PageBuffer fresh) {
    if (!fresh || fresh->size() != buffer_->size()) internal_fault("replacement page of another size");
    buffer_ = std::move(fresh);
  }

 private:
  void release() {
    if (buffer_ && owner_) owner_->return_page(offset_, std::move(buffer_));
    buffer_.reset();
    owner_.reset();
  }

  PageNumber number_;
  std::uint64_t offset_ = 0;
  PageBuffer buffer_;
  std::shared_ptr<PageReturn> owner_;
};

// A write transaction's record of the pages it allocates. Not synchronised:
// the owner guards it with its own lock and holds that lock around every
// store call that takes the tracker.
struct PageTracker {
  enum class State { kOff, kOpen, kClosed };
  State state = State::kOff;
  std::unordered_set<PageNumber, PageNumberHash> pages;
};

// The page operations of one database file. Safe to call from any thread;
// allocation and freeing are done by the single write transaction, reads by
// anyone.
class PageStore {
 public:
  virtual ~PageStore() = default;

  // The base page size P (a power of two, 4096 by default).
  virtual std::uint32_t page_size() const = 0;

  // The page read-only. A page outside the file is Corrupted (and does not
  // poison the store); I/O failures are Io, then PreviousIo.
  virtual std::expected<ReadOnlyPage, StorageError> get_page_with_hint(PageNumber page,
                                                                       ReadHint hint) = 0;
  std::expected<ReadOnlyPage, StorageError> get_page(PageNumber page) {
    return get_page_with_hint(page, ReadHint::kMaybeDirty);
  }
  // The same bytes for a caller that reads them only until its next page
  // read on this thread (a lookup's way down the tree). `keep` holds the
  // page when a reference must be taken; a page served from the thread's
  // table of recent pages is lent without one (see CachedFile).
  virtual std::expected<const PageBytes*, StorageError> get_page_lent(PageNumber page, ReadHint hint,
                                                                     PageBuffer& keep) {
    QIRO_TRY(read, get_page_with_hint(page, hint));
    keep = read.buffer();
    return keep.get();
  }

  // Calls `visit(context, bytes)` with the page's bytes, for a caller that
  // is done with them when `visit` returns: the page may be handed over
  // without a reference taken. `visit` must not read this store.
  using PageVisit = void (*)(void* context, const PageBytes& page);
  virtual std::expected<void, StorageError> visit_page(PageNumber page, ReadHint hint, PageVisit visit,
                                                       void* context) {
    QIRO_TRY(read, get_page_with_hint(page, hint));
    visit(context, *read.buffer());
    return {};
  }

  // The page writable with its current bytes. Only for pages the running
  // write transaction allocated (is_uncommitted); callers release their
  // read-only handles of the page first.
  virtual std::expected<MutablePage, StorageError> get_page_mut(PageNumber page) = 0;

  // A new page of the smallest order whose extent holds `bytes`, recorded
  // as uncommitted and, when `tracker` is Open, in the tracker. Its bytes
  // are all zero. A failed allocation leaves nothing for the caller to
  // clean up: pages it may have left allocated are returned by rollback.
  virtual std::expected<MutablePage, StorageError> allocate_tracked_page(
      std::size_t bytes, PageTracker* tracker) = 0;

  // Whether the running write transaction allocated `page`.
  virtual bool is_uncommitted(PageNumber page) const = 0;

  // Frees `page` at once when it is uncommitted (true); otherwise changes
  // nothing (false) and the caller keeps it for deferred freeing.
  virtual std::expected<bool, StorageError> free_if_uncommitted(PageNumber page,
                                                                PageTracker* tracker) = 0;

  // Frees `page` at once, committed or not. A page that is not allocated is
  // Corrupted and nothing changes. Cached copies are dropped; bytes already
  // handed out stay valid for their holders.
  virtual std::expected<void, StorageError> free_page(PageNumber page, PageTracker* tracker) = 0;

  // Records `page` as allocated (used while rebuilding the allocators from
  // the reachable pages). A page outside the file or overlapping an
  // allocated one is Corrupted.
  virtual std::expected<void, StorageError> mark_page_allocated(PageNumber page) = 0;
};

// The order of the smallest page holding `bytes` bytes with base page size
// `page_size`: ceil(log2(ceil(bytes / page_size))), 0 for 0 or 1 page.
std::uint8_t required_order(std::uint64_t bytes, std::uint32_t page_size);

}  // namespace vask
