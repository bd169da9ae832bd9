// Memory for page buffers. A database that is read at random touches its
// cached pages all over the heap, and with ordinary 4 KiB mappings nearly
// every page read then also misses the TLB. Blocks here come from 2 MiB
// chunks aligned to 2 MiB, which the kernel is asked to back with huge
// pages (advice only: without transparent huge pages they work the same).
// Blocks of one size share chunks; a block too large to share well gets a
// mapping of its own. Safe to call from any thread.
#pragma once

#include <cstddef>

namespace vask {

// A block of at least `bytes` bytes, aligned to 64. Throws std::bad_alloc
// when the system has no memory left, as operator new does.
void* allocate_page_block(std::size_t bytes);
// Returns a block of allocate_page_block; null is ignored.
void free_page_block(void* block) noexcept;

// For tests: chunks and own mappings currently mapped, and blocks in use.
struct PageMemoryCounts {
  std::size_t mappings = 0;
  std::size_t blocks = 0;
};
PageMemoryCounts page_memory_counts();

}  // namespace vask
