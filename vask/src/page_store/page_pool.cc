/*
 * Lends out page buffers whose shared_ptr deleter brings the bytes back for reuse. Acquire,
 * copy_of and adopt end in wrap, which ties a buffer to this pool, and the deleter calls release,
 * which either parks the bytes in the list of their size class or deletes them. One mutex guards
 * the lists and the running byte total, while allocating, zeroing and copying happen outside it.
 */
#include "page_store/page_pool.h"

#include <bit>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define VASK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VASK_ASAN 1
#endif
#endif

#ifdef VASK_ASAN
#include <sanitizer/asan_interface.h>
#define VASK_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define VASK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define VASK_POISON(p, n) ((void)(p), (void)(n))
#define VASK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace vask {

namespace {

#ifdef VASK_ASAN
// With a limit of zero, release finds the total over the limit for any poolable length and deletes
// the buffer.
constexpr std::size_t kSharedPoolBytes = 0;
#else
constexpr std::size_t kSharedPoolBytes = std::size_t{16} << 20;
#endif

}  // namespace

PagePool::~PagePool() {
  for (auto& list : free_) {
    for (PageBytes* bytes : list) {
      VASK_UNPOISON(bytes->data(), bytes->size());
      delete bytes;
    }
  }
}

PagePool& PagePool::shared() {
  static PagePool* pool = new PagePool(kSharedPoolBytes);
  return *pool;
}

int PagePool::size_class(std::size_t len) {
  // Class 0 is 512 bytes: 4096 has 12 trailing zero bits, less the 9 of 512, giving class 3, and 1
  // MiB gives 11, the last list.
  if (len < kMinPooledLen || len > kMaxPooledLen || !std::has_single_bit(len)) return -1;
  return std::countr_zero(len) - std::countr_zero(kMinPooledLen);
}

PageBuffer PagePool::wrap(PageBytes* bytes) {
  // Should the control block fail to allocate, shared_ptr runs the deleter.
  return PageBuffer(bytes, [this](PageBytes* b) { release(b); });
}

PageBuffer PagePool::acquire(std::size_t len, bool zeroed) {
  int cls = size_class(len);
  PageBytes* bytes = nullptr;
  if (cls >= 0) {
    std::lock_guard lock(mutex_);
    auto& list = free_[cls];
    if (!list.empty()) {
      bytes = list.back();
      list.pop_back();
      bytes_ -= len;
    }
  }
  if (bytes == nullptr) return wrap(new PageBytes(len));
  VASK_UNPOISON(bytes->data(), len);
  if (zeroed) std::memset(bytes->data(), 0, len);
  return wrap(bytes);
}

PageBuffer PagePool::copy_of(std::span<const std::uint8_t> bytes) {
  PageBuffer buffer = acquire(bytes.size(), false);
  if (!bytes.empty()) std::memcpy(buffer->data(), bytes.data(), bytes.size());
  return buffer;
}

PageBuffer PagePool::adopt(PageBytes&& bytes) { return wrap(new PageBytes(std::move(bytes))); }

void PagePool::release(PageBytes* bytes) noexcept {
  std::size_t len = bytes->size();
  int cls = size_class(len);
  // Adopted bytes may have spare capacity, which the byte total, counted in lengths, would miss.
  if (cls >= 0 && bytes->capacity() == len) {
    std::lock_guard lock(mutex_);
    if (bytes_ + len <= max_bytes_) {
      try {
        // The push comes before the total changes, so if it throws, the count is still right and
        // the bytes remain ours to delete.
        free_[cls].push_back(bytes);
        bytes_ += len;
        VASK_POISON(bytes->data(), len);
        return;
      } catch (...) {
        // No room in the list: free it below.
      }
    }
  }
  delete bytes;
}

std::size_t PagePool::pooled_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t PagePool::pooled_count() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& list : free_) n += list.size();
  return n;
}

}  // namespace vask
