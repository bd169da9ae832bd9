// A bounded free list of page buffers. Allocating and freeing a few KiB per
// page touched was a large share of a commit's work; buffers made here go
// back to their pool when the last holder lets go, keeping their memory,
// and the next page of the same size takes one over.
//
// Buffers are pooled by exact length (powers of two between kMinPooledLen
// and kMaxPooledLen), so a pooled buffer always has the size it is asked
// for. The pool keeps at most max_bytes in total; past that, released
// buffers are freed. Safe to use from any thread: pages are released by
// reader threads as well as by the writer.
//
// Address-sanitizer builds poison the bytes of pooled buffers, so a read or
// write through a pointer kept past release is reported until the buffer is
// handed out again; the process-wide pool is empty there (nothing is
// reused), so stale pointers keep being caught after reuse would have
// happened too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "vask/page_store.h"

namespace vask {

class PagePool {
 public:
  static constexpr std::size_t kMinPooledLen = 512;
  static constexpr std::size_t kMaxPooledLen = std::size_t{1} << 20;

  explicit PagePool(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  ~PagePool();
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;

  // The pool the storage engine uses. Never destroyed: buffers may be
  // released during the process's exit.
  static PagePool& shared();

  // A buffer of `len` bytes; all zero when `zeroed`, otherwise of unspecified
  // content (the caller overwrites all of it). The pool must outlive it.
  PageBuffer acquire(std::size_t len, bool zeroed);
  // A buffer holding a copy of `bytes`.
  PageBuffer copy_of(std::span<const std::uint8_t> bytes);
  // Takes over bytes made elsewhere; their memory joins the pool on release.
  PageBuffer adopt(PageBytes&& bytes);

  std::size_t pooled_bytes() const;
  std::size_t pooled_count() const;

 private:
  static constexpr std::size_t kClasses = 12;  // 512 B … 1 MiB
  static int size_class(std::size_t len);
  PageBuffer wrap(PageBytes* bytes);
  void release(PageBytes* bytes) noexcept;

  std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::size_t bytes_ = 0;
  std::vector<PageBytes*> free_[kClasses];
};

}  // namespace vask
