#include "page_store/page_memory.h"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define VASK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VASK_ASAN 1
#endif
#endif
#ifdef VASK_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace vask {

namespace {

constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
constexpr std::size_t kHeaderBytes = 64;
constexpr std::size_t kLine = 64;
// A chunk holds at least sixteen blocks of its size, so that a few blocks
// still in use cannot pin much more memory than they are; larger blocks
// get a mapping of their own.
constexpr std::size_t kLargestShared = (kChunkBytes - kHeaderBytes) / 16 / kLine * kLine;
constexpr std::size_t kClasses = kLargestShared / kLine + 1;

// Freed blocks are unreadable to the sanitizer, so that a buffer used after
// its release is still caught though the memory stays mapped.
void poison(void* p, std::size_t n) {
#ifdef VASK_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}
void unpoison(void* p, std::size_t n) {
#ifdef VASK_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

struct SizeClass;

// The first bytes of every chunk and of every mapping of its own; a block
// finds it by rounding its address down to the chunk size.
struct Chunk {
  SizeClass* owner = nullptr;  // null: a mapping of its own
  std::size_t mapped_bytes = 0;
  Chunk* prev = nullptr;  // in the owner's list of chunks with room
  Chunk* next = nullptr;
  void* free_list = nullptr;  // returned blocks, linked through their first bytes
  std::uint32_t live = 0;
  std::uint32_t fresh = 0;  // blocks from this index on were never handed out
  std::uint32_t capacity = 0;
  bool listed = false;
};
static_assert(sizeof(Chunk) <= kHeaderBytes);

struct SizeClass {
  std::mutex mutex;
  std::size_t block_bytes = 0;
  Chunk* with_room = nullptr;

  void link(Chunk* c) {
    c->prev = nullptr;
    c->next = with_room;
    if (with_room) with_room->prev = c;
    with_room = c;
    c->listed = true;
  }
  void unlink(Chunk* c) {
    if (c->prev) c->prev->next = c->next;
    else with_room = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
    c->listed = false;
  }
};

std::atomic<std::size_t> g_mappings{0};
std::atomic<std::size_t> g_blocks{0};

// `len` bytes (a multiple of the chunk size or of 4 KiB) starting on a
// chunk boundary: one chunk more is mapped and the unaligned head and the
// tail are unmapped again.
void* map_aligned(std::size_t len) {
  void* raw = mmap(nullptr, len + kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kChunkBytes - 1) & ~(kChunkBytes - 1);
  const std::size_t head = aligned - start;
  if (head > 0) munmap(raw, head);
  if (kChunkBytes - head > 0) munmap(reinterpret_cast<void*>(aligned + len), kChunkBytes - head);
  // Advice only: without transparent huge pages the memory still works.
  madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
  g_mappings.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<void*>(aligned);
}

void unmap(void* base, std::size_t len) {
  unpoison(base, len);
  munmap(base, len);
  g_mappings.fetch_sub(1, std::memory_order_relaxed);
}

// The classes live for the whole process (blocks may be freed by static
// destructors); index: block bytes / 64.
std::array<std::atomic<SizeClass*>, kClasses> g_classes{};
std::mutex g_classes_mutex;

SizeClass& size_class(std::size_t block_bytes) {
  std::atomic<SizeClass*>& slot = g_classes[block_bytes / kLine];
  if (SizeClass* c = slot.load(std::memory_order_acquire)) return *c;
  std::lock_guard lock(g_classes_mutex);
  if (SizeClass* c = slot.load(std::memory_order_relaxed)) return *c;
  auto* c = new SizeClass;
  c->block_bytes = block_bytes;
  slot.store(c, std::memory_order_release);
  return *c;
}

std::uint8_t* block_at(Chunk* c, std::uint32_t index) {
  return reinterpret_cast<std::uint8_t*>(c) + kHeaderBytes + std::size_t{index} * c->owner->block_bytes;
}

void* allocate_own_mapping(std::size_t bytes) {
  const std::size_t len = (kHeaderBytes + bytes + 4095) & ~std::size_t{4095};
  auto* c = new (map_aligned(len)) Chunk;
  c->mapped_bytes = len;
  g_blocks.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<std::uint8_t*>(c) + kHeaderBytes;
}

}  // namespace

void* allocate_page_block(std::size_t bytes) {
  const std::size_t rounded = bytes == 0 ? kLine : (bytes + kLine - 1) & ~(kLine - 1);
  if (rounded > kLargestShared) return allocate_own_mapping(bytes);
  SizeClass& sc = size_class(rounded);
  void* block;
  {
    std::lock_guard lock(sc.mutex);
    Chunk* c = sc.with_room;
    if (c == nullptr) {
      void* base = map_aligned(kChunkBytes);
      c = new (base) Chunk;
      c->owner = &sc;
      c->capacity = static_cast<std::uint32_t>((kChunkBytes - kHeaderBytes) / rounded);
      poison(static_cast<std::uint8_t*>(base) + kHeaderBytes, kChunkBytes - kHeaderBytes);
      sc.link(c);
    }
    if (c->free_list) {
      block = c->free_list;
      c->free_list = *static_cast<void**>(block);
    } else {
      block = block_at(c, c->fresh++);
    }
    ++c->live;
    if (c->free_list == nullptr && c->fresh == c->capacity) sc.unlink(c);
  }
  unpoison(block, bytes);
  g_blocks.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void free_page_block(void* block) noexcept {
  if (block == nullptr) return;
  g_blocks.fetch_sub(1, std::memory_order_relaxed);
  auto* c = reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(block) & ~(kChunkBytes - 1));
  SizeClass* sc = c->owner;
  if (sc == nullptr) {
    unmap(c, c->mapped_bytes);
    return;
  }
  bool release = false;
  {
    std::lock_guard lock(sc->mutex);
    unpoison(block, sizeof(void*));
    *static_cast<void**>(block) = c->free_list;
    poison(static_cast<std::uint8_t*>(block) + sizeof(void*), sc->block_bytes - sizeof(void*));
    c->free_list = block;
    --c->live;
    if (!c->listed) sc->link(c);
    if (c->live == 0) {
      if (sc->with_room != c || c->next != nullptr) {
        // Another chunk has room: give this one back.
        sc->unlink(c);
        release = true;
      } else {
        // The last chunk of its size stays, emptied, for the next block.
        c->free_list = nullptr;
        c->fresh = 0;
        poison(block, sizeof(void*));
      }
    }
  }
  if (release) unmap(c, kChunkBytes);
}

PageMemoryCounts page_memory_counts() {
  return {g_mappings.load(std::memory_order_relaxed), g_blocks.load(std::memory_order_relaxed)};
}

}  // namespace vask
