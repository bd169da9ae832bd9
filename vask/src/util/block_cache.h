// Memory blocks of one size kept by the thread that freed them for its
// next allocation of that size: the objects made and dropped with every
// read transaction cost no trip through the general allocator.
#pragma once

#include <cstddef>
#include <new>

namespace vask {

// At most `kKeep` blocks of `Size` bytes are kept per thread; a thread's
// blocks are freed when it ends. A block may be freed by another thread
// than the one that took it.
template <std::size_t Size>
class BlockCache {
 public:
  static void* take() {
    if (!ended) {
      Kept& kept = kept_blocks();
      if (kept.count > 0) return kept.blocks[--kept.count];
    }
    return ::operator new(Size);
  }
  static void give(void* block) noexcept {
    if (!ended) {
      Kept& kept = kept_blocks();
      if (kept.count < kKeep) {
        kept.blocks[kept.count++] = block;
        return;
      }
    }
    ::operator delete(block, Size);
  }

 private:
  static constexpr std::size_t kKeep = 8;
  struct Kept {
    void* blocks[kKeep];
    std::size_t count = 0;
    ~Kept() {
      ended = true;
      while (count > 0) ::operator delete(blocks[--count], Size);
    }
  };
  static Kept& kept_blocks() {
    thread_local Kept kept;
    return kept;
  }
  // Set once the thread's blocks are gone: a block freed later in the
  // thread's end goes back to the general allocator.
  static inline thread_local bool ended = false;
};

// An allocator over BlockCache for std::allocate_shared: the object and
// its reference counts in one reused block.
template <typename T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <typename U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(BlockCache<sizeof(T)>::take());
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n != 1) {
      ::operator delete(p, n * sizeof(T));
      return;
    }
    BlockCache<sizeof(T)>::give(p);
  }
  template <typename U>
  friend bool operator==(const BlockAllocator&, const BlockAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace vask
