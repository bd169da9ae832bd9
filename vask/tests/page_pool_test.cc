// The page-buffer pool: reuse by size, zeroing on request, never handing
// out a buffer somebody still holds, its bounds, and (under the address
// sanitizer) that bytes kept past release are still caught.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "page_store/page_pool.h"

#if defined(__SANITIZE_ADDRESS__)
// One compiler family announces the sanitizer with a macro, the other through a feature query. The
// query sits in its own nested condition because a preprocessor without it could not parse the
// call.
#define POOL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_TEST_ASAN 1
#endif
#endif

namespace vask {
namespace {

bool all_zero(const PageBytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(PagePool, ReusesReleasedBuffersOfTheSameSizeAndZeroesOnRequest) {
  PagePool pool(1 << 20);
  auto first = pool.acquire(4096, true);
  ASSERT_EQ(first->size(), 4096u);
  EXPECT_TRUE(all_zero(*first));
  // Dirties the buffer so that zeroes seen after its reuse must come from the pool's own clearing.
  std::memset(first->data(), 0xab, first->size());
  // Kept only to compare addresses later; it is not read through after the release.
  const std::uint8_t* memory = first->data();
  first.reset();
  EXPECT_EQ(pool.pooled_count(), 1u);
  EXPECT_EQ(pool.pooled_bytes(), 4096u);

  // Another size does not take it.
  auto other = pool.acquire(8192, false);
  EXPECT_EQ(other->size(), 8192u);
  EXPECT_EQ(pool.pooled_count(), 1u);

  auto zeroed = pool.acquire(4096, true);
  EXPECT_EQ(zeroed->data(), memory);
  EXPECT_TRUE(all_zero(*zeroed));
  std::memset(zeroed->data(), 0x5c, zeroed->size());
  zeroed.reset();

  auto copied = pool.copy_of(std::vector<std::uint8_t>(4096, 0x11));
  EXPECT_EQ(copied->data(), memory);
  EXPECT_EQ(*copied, std::vector<std::uint8_t>(4096, 0x11));
  // The one pooled buffer is now held by the copy, and the larger one was never released.
  EXPECT_EQ(pool.pooled_count(), 0u);
}

TEST(PagePool, ABufferStillHeldIsNotReused) {
  PagePool pool(1 << 20);
  auto writer = pool.acquire(4096, true);
  (*writer)[0] = 7;
  // A second reference to the same buffer: dropping the writer must not release it, only dropping
  // the last holder does.
  PageBuffer reader = writer;
  writer.reset();
  EXPECT_EQ(pool.pooled_count(), 0u);
  auto fresh = pool.acquire(4096, true);
  EXPECT_NE(fresh->data(), reader->data());
  EXPECT_EQ((*reader)[0], 7);
  reader.reset();
  EXPECT_EQ(pool.pooled_count(), 1u);
}

TEST(PagePool, KeepsNoMoreThanItsBoundAndOnlyWholePowerOfTwoSizes) {
  PagePool pool(8192);
  {
    std::vector<PageBuffer> held;
    // Three of these make 12,288 bytes against a bound of 8,192, so one must be dropped on
    // release, whatever the order.
    for (int i = 0; i < 3; ++i) held.push_back(pool.acquire(4096, false));
    held.push_back(pool.acquire(1000, true));                         // not a size class
    held.push_back(pool.acquire(PagePool::kMaxPooledLen * 2, false));  // too large
    PageBytes roomy;
    roomy.reserve(8192);
    roomy.resize(4096);
    held.push_back(pool.adopt(std::move(roomy)));  // capacity beyond its size
    EXPECT_EQ(held.back()->size(), 4096u);
  }
  EXPECT_EQ(pool.pooled_bytes(), 8192u);
  EXPECT_EQ(pool.pooled_count(), 2u);

  // A bound of zero turns pooling off while acquiring still works.
  PagePool none(0);
  none.acquire(4096, false).reset();
  EXPECT_EQ(none.pooled_count(), 0u);
}

TEST(PagePool, BuffersMoveBetweenThreads) {
  PagePool pool(64 * 4096);
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so no lock is needed; the counts are read after the
  // joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, &failures, t] {
      std::vector<PageBuffer> held;
      for (int i = 0; i < 2000; ++i) {
        auto page = pool.acquire(4096, i % 2 == 0);
        if (i % 2 == 0 && !all_zero(*page)) ++failures[t];
        // The fill is 1 to 4, never zero, so a reused buffer that was not cleared fails the check
        // above.
        std::memset(page->data(), t + 1, page->size());
        held.push_back(std::move(page));
        // At 17 held buffers the oldest 8 are released, so buffers keep returning to the pool
        // while other threads acquire.
        if (held.size() > 16) held.erase(held.begin(), held.begin() + 8);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  EXPECT_LE(pool.pooled_bytes(), 64u * 4096);
}

#ifdef POOL_TEST_ASAN
TEST(PagePoolDeathTest, BytesReadAfterReleaseAreReported) {
  // The statement runs in a child process that must die with this report. The volatile pointer
  // keeps the stray read from being optimised away.
  EXPECT_DEATH(
      {
        PagePool pool(1 << 20);
        auto page = pool.acquire(4096, true);
        volatile const std::uint8_t* kept = page->data();
        page.reset();
        std::uint8_t b = kept[100];
        (void)b;
      },
      "use-after-poison");
}

// Unlike the local pools in these tests, the shared one must retain nothing in a sanitizer build.
TEST(PagePool, TheSharedPoolReusesNothingUnderTheSanitizer) {
  PagePool::shared().acquire(4096, false).reset();
  EXPECT_EQ(PagePool::shared().pooled_count(), 0u);
}
#endif

}  // namespace
}  // namespace vask
