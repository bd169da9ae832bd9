// The memory page buffers live in: blocks of every size, their reuse, the
// return of emptied chunks, and blocks freed by threads that did not
// allocate them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "page_store.h"
#include "page_store/page_memory.h"

#if defined(__SANITIZE_ADDRESS__)
#define PAGE_MEMORY_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PAGE_MEMORY_TEST_ASAN 1
#endif
#endif

namespace vask {
namespace {

struct Held {
  std::uint8_t* p;
  std::size_t size;
  std::uint8_t fill;
};

void fill(const Held& h) { std::memset(h.p, h.fill, h.size); }

bool intact(const Held& h) {
  return std::all_of(h.p, h.p + h.size, [&](std::uint8_t b) { return b == h.fill; });
}

Held take(std::size_t size, std::uint8_t fill_byte) {
  Held h{static_cast<std::uint8_t*>(allocate_page_block(size)), size, fill_byte};
  fill(h);
  return h;
}

// Sizes around every boundary: empty, below and at a line, a 4 KiB page
// with its count in front, the largest block that shares a chunk and the
// first that does not, and a block larger than a chunk.
const std::size_t kSizes[] = {0, 1, 63, 64, 65, 4096 + 32, 8192 + 32, 65536 + 32,
                              131008, 131009, 200000, (std::size_t{3} << 20) + 5};

TEST(PageMemory, BlocksAreAlignedDistinctAndKeepTheirBytes) {
  const PageMemoryCounts before = page_memory_counts();
  std::mt19937 rng(7);
  std::vector<Held> held;
  std::uint8_t next_fill = 1;
  for (int round = 0; round < 40; ++round) {
    for (std::size_t size : kSizes) held.push_back(take(size, next_fill++));
    // Free a random third and allocate again, so freed blocks are reused
    // while their neighbours stay in use.
    std::shuffle(held.begin(), held.end(), rng);
    const std::size_t drop = held.size() / 3;
    for (std::size_t i = 0; i < drop; ++i) {
      ASSERT_TRUE(intact(held.back()));
      free_page_block(held.back().p);
      held.pop_back();
    }
  }
  for (const Held& h : held) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h.p) % 64, 0u) << h.size;
    EXPECT_TRUE(intact(h)) << h.size;
  }
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  for (const Held& h : held) {
    auto at = reinterpret_cast<std::uintptr_t>(h.p);
    ranges.emplace_back(at, at + std::max<std::size_t>(h.size, 1));
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) EXPECT_LE(ranges[i - 1].second, ranges[i].first);
  EXPECT_EQ(page_memory_counts().blocks, before.blocks + held.size());
  for (const Held& h : held) free_page_block(h.p);
  EXPECT_EQ(page_memory_counts().blocks, before.blocks);
  free_page_block(nullptr);
}

TEST(PageMemory, EmptiedChunksGoBackButOneStays) {
  const PageMemoryCounts before = page_memory_counts();
  // Four chunks' worth of one size (504 blocks of 4160 bytes fit a chunk).
  std::vector<void*> blocks;
  for (int i = 0; i < 4 * 504; ++i) blocks.push_back(allocate_page_block(4096 + 64));
  EXPECT_GE(page_memory_counts().mappings, before.mappings + 3);
  // Freed in an order that empties every chunk only at the end.
  for (std::size_t stride = 0; stride < 7; ++stride) {
    for (std::size_t i = stride; i < blocks.size(); i += 7) free_page_block(blocks[i]);
  }
  EXPECT_LE(page_memory_counts().mappings, before.mappings + 1);
  EXPECT_EQ(page_memory_counts().blocks, before.blocks);
  // Large blocks are mappings of their own and go back at once.
  void* large = allocate_page_block(std::size_t{5} << 20);
  EXPECT_LE(page_memory_counts().mappings, before.mappings + 2);
  free_page_block(large);
  EXPECT_LE(page_memory_counts().mappings, before.mappings + 1);
}

TEST(PageMemory, ThreadsFreeWhatOthersAllocated) {
  const PageMemoryCounts before = page_memory_counts();
  constexpr int kThreads = 4;
  std::vector<std::vector<Held>> made(kThreads);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &made] {
        std::mt19937 rng(t);
        std::vector<Held> mine;
        for (int i = 0; i < 3000; ++i) {
          if (!mine.empty() && rng() % 3 == 0) {
            std::size_t k = rng() % mine.size();
            if (!intact(mine[k])) std::abort();
            free_page_block(mine[k].p);
            mine[k] = mine.back();
            mine.pop_back();
          } else {
            mine.push_back(take(kSizes[rng() % 10], static_cast<std::uint8_t>(t * 50 + i % 50)));
          }
        }
        made[t] = std::move(mine);
      });
    }
    for (auto& th : threads) th.join();
  }
  // Each thread frees the blocks the next one made.
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &made] {
        for (const Held& h : made[(t + 1) % kThreads]) {
          if (!intact(h)) std::abort();
          free_page_block(h.p);
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(page_memory_counts().blocks, before.blocks);
}

TEST(PageMemory, PageBuffersComeFromIt) {
  const PageMemoryCounts before = page_memory_counts();
  {
    PageBuffer a = make_page_buffer(4096);
    PageBuffer b = make_page_buffer(ByteView(a->data(), 100));
    EXPECT_EQ(page_memory_counts().blocks, before.blocks + 2);
    EXPECT_TRUE(std::all_of(a->begin(), a->end(), [](std::uint8_t x) { return x == 0; }));
    EXPECT_EQ(b->size(), 100u);
  }
  EXPECT_EQ(page_memory_counts().blocks, before.blocks);
}

#ifdef PAGE_MEMORY_TEST_ASAN
TEST(PageMemoryDeathTest, ReadingAFreedBlockIsCaught) {
  EXPECT_DEATH(
      {
        auto* p = static_cast<volatile std::uint8_t*>(allocate_page_block(4096));
        p[100] = 1;
        free_page_block(const_cast<std::uint8_t*>(p));
        std::uint8_t read = p[100];
        (void)read;
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace vask
