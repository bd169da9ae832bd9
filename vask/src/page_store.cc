#include "page_store.h"

#include <bit>
#include <cstring>
#include <new>

#include "page_store/page_memory.h"

namespace vask {

namespace {

// One page buffer is one block of page memory (page_store/page_memory.h):
// the shared count (with the PageBytes header in it) followed by the page
// bytes. The length of the bytes and where they start pass through
// thread-local state, which keeps the allocator empty: the block then holds nothing besides the counts and
// the header, and the page's first bytes share the count's cache line.
thread_local std::size_t t_tail_bytes = 0;
thread_local std::uint8_t* t_tail = nullptr;

template <typename T>
struct TailAllocator {
  using value_type = T;
  TailAllocator() = default;
  template <typename U>
  TailAllocator(const TailAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    const std::size_t head = (n * sizeof(T) + 15) & ~std::size_t{15};
    auto* block = static_cast<std::uint8_t*>(allocate_page_block(head + t_tail_bytes));
    t_tail = block + head;
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t) noexcept { free_page_block(p); }
  template <typename U>
  bool operator==(const TailAllocator<U>&) const noexcept {
    return true;
  }
};

PageBuffer allocate_page_buffer(std::size_t size) {
  t_tail_bytes = size;
  // `t_tail` is read when the header is built, after the allocation set it.
  return std::allocate_shared<PageBytes>(TailAllocator<PageBytes>(), size, t_tail);
}

}  // namespace

PageBuffer make_page_buffer(std::size_t size) {
  PageBuffer buffer = allocate_page_buffer(size);
  if (size > 0) std::memset(buffer->data(), 0, size);
  return buffer;
}

PageBuffer make_page_buffer(ByteView bytes) {
  PageBuffer buffer = allocate_page_buffer(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer->data(), bytes.data(), bytes.size());
  return buffer;
}

std::uint8_t required_order(std::uint64_t bytes, std::uint32_t page_size) {
  std::uint64_t pages = (bytes + page_size - 1) / page_size;
  if (pages <= 1) return 0;
  return static_cast<std::uint8_t>(std::bit_width(pages - 1));
}

}  // namespace vask
