// The block cache under tensor storage, with its huge-page mappings switched
// on whatever the build (sanitizer builds give tensors plain malloc blocks,
// so these tests are where the mapped path runs there): alignment, the
// advice, reuse of freed blocks, blocks given back to the system, and data
// that stays put while neighbouring mappings come and go.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "block_cache.h"

namespace qiro::tensor::detail {
namespace {

constexpr size_t kMiB = size_t(1) << 20;

// Whether every page of [p, p + len) is mapped in this process.
bool is_mapped(const void* p, size_t len) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> residency((len + page - 1) / page);
  errno = 0;
  const int rc = mincore(const_cast<void*>(p), len, residency.data());
  EXPECT_TRUE(rc == 0 || errno == ENOMEM) << "mincore: " << std::strerror(errno);
  return rc == 0;
}

// The kernel's flags ("rd wr … hg") of the mapping that holds p, or "" when
// none does.
std::string vm_flags_at(const void* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
      inside = lo <= at && at < hi;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line.substr(8);
  }
  return "";
}

// Bytes of a block of `n` bytes filled from `seed`: the first and last
// bytes and one in every 4 KiB, so every page is written.
void fill(void* p, size_t n, uint8_t seed) {
  auto* b = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < n; i += 4093) b[i] = uint8_t(seed + i * 7);
  b[n - 1] = uint8_t(seed ^ 0x5a);
}

bool holds(const void* p, size_t n, uint8_t seed) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; i += 4093) {
    if (i != n - 1 && b[i] != uint8_t(seed + i * 7)) return false;
  }
  return b[n - 1] == uint8_t(seed ^ 0x5a);
}

TEST(BlockCache, LargeBlocksAreWholeAdvisedHugePages) {
  BlockCache cache({.keep_freed = false, .map_large = true});
  // Requests at and just past the threshold, odd sizes that round up to
  // whole 64 KiB and then whole huge pages, and a large one.
  const size_t requests[] = {4 * kMiB, 4 * kMiB + 1, 6 * kMiB + 12345, 33 * kMiB + 7, 130 * kMiB + 65536 + 3};
  for (size_t bytes : requests) {
    SCOPED_TRACE(fmt::format("{} bytes", bytes));
    const size_t rounded = BlockCache::round(bytes);
    const size_t len = BlockCache::mapped_length(rounded);
    ASSERT_GE(rounded, bytes);
    ASSERT_EQ(rounded % 65536, 0u);
    ASSERT_EQ(len % BlockCache::kHugePage, 0u);
    ASSERT_GE(len, rounded);
    void* p = cache.take(rounded);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % BlockCache::kHugePage, 0u);
    EXPECT_TRUE(is_mapped(p, len));
    fill(p, bytes, 3);
    EXPECT_TRUE(holds(p, bytes, 3));
    // "hg": the mapping carries the huge-page advice.
    EXPECT_NE(vm_flags_at(p).find(" hg"), std::string::npos) << vm_flags_at(p);
    cache.give(p, rounded);
    EXPECT_FALSE(is_mapped(p, len)) << "given back without a cache, so unmapped";
  }
}

TEST(BlockCache, SmallBlocksComeFromTheHeapAlignedToCacheLines) {
  BlockCache cache({.keep_freed = true, .map_large = true});
  const size_t requests[] = {0, 1, 63, 65, kMiB - 1, kMiB, BlockCache::kMapped - 65536 - 1};
  for (size_t bytes : requests) {
    SCOPED_TRACE(fmt::format("{} bytes", bytes));
    const size_t rounded = BlockCache::round(bytes);
    ASSERT_GE(rounded, std::max<size_t>(bytes, 1));
    ASSERT_LT(rounded, BlockCache::kMapped);
    void* p = cache.take(rounded);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    fill(p, rounded, 9);
    EXPECT_TRUE(holds(p, rounded, 9));
    cache.give(p, rounded);
  }
}

TEST(BlockCache, FreedBlocksAreReusedAtTheSameSizeOnly) {
  BlockCache cache({.keep_freed = true, .keep_limit = 64 * kMiB, .map_large = true});
  const size_t mapped = BlockCache::round(5 * kMiB + 17), heap = BlockCache::round(2 * kMiB + 5);
  for (size_t rounded : {mapped, heap}) {
    SCOPED_TRACE(fmt::format("{} bytes", rounded));
    const size_t before = cache.kept_bytes();
    void* p = cache.take(rounded);
    fill(p, rounded, 1);
    cache.give(p, rounded);
    EXPECT_EQ(cache.kept_bytes(), before + rounded);
    void* other = cache.take(rounded + 65536);
    EXPECT_NE(other, p) << "a kept block serves its own size only";
    void* again = cache.take(rounded);
    EXPECT_EQ(again, p);
    EXPECT_EQ(cache.kept_bytes(), before);
    cache.give(other, rounded + 65536);
    cache.give(again, rounded);
  }
  EXPECT_EQ(cache.kept_bytes(), 2 * (mapped + heap) + 2 * 65536);
}

TEST(BlockCache, BlocksPastTheLimitAndAtTheEndGoBackToTheSystem) {
  const size_t rounded = BlockCache::round(6 * kMiB);
  const size_t len = BlockCache::mapped_length(rounded);
  void* kept = nullptr;
  {
    BlockCache cache({.keep_freed = true, .keep_limit = 8 * kMiB, .map_large = true});
    kept = cache.take(rounded);
    void* over = cache.take(rounded);
    fill(kept, rounded, 1);
    fill(over, rounded, 2);
    cache.give(kept, rounded);
    cache.give(over, rounded);
    EXPECT_EQ(cache.kept_bytes(), rounded);
    EXPECT_TRUE(is_mapped(kept, len));
    EXPECT_FALSE(is_mapped(over, len)) << "a second block would pass the limit";
  }
  EXPECT_FALSE(is_mapped(kept, len)) << "the cache's end returns what it kept";
}

// Between two phases of a run (one model's steps, the next model's
// passes at other sizes) the kept blocks go back to the system at once;
// a block still in use stays as it was, and the cache keeps working.
TEST(BlockCache, KeptBlocksGoBackToTheSystemOnRequest) {
  BlockCache cache({.keep_freed = true, .keep_limit = 64 * kMiB, .map_large = true});
  const size_t mapped = BlockCache::round(6 * kMiB), heap = BlockCache::round(2 * kMiB);
  void* a = cache.take(mapped);
  void* b = cache.take(heap);
  void* in_use = cache.take(mapped);
  fill(in_use, mapped, 7);
  cache.give(a, mapped);
  cache.give(b, heap);
  EXPECT_EQ(cache.kept_bytes(), mapped + heap);
  ASSERT_TRUE(is_mapped(a, BlockCache::mapped_length(mapped)));
  cache.release_kept();
  EXPECT_EQ(cache.kept_bytes(), 0u);
  EXPECT_FALSE(is_mapped(a, BlockCache::mapped_length(mapped)));
  ASSERT_TRUE(is_mapped(in_use, BlockCache::mapped_length(mapped)));
  EXPECT_TRUE(holds(in_use, mapped, 7));
  cache.give(in_use, mapped);
  EXPECT_EQ(cache.kept_bytes(), mapped);
  EXPECT_EQ(cache.take(mapped), in_use);
  cache.give(in_use, mapped);
}

TEST(BlockCache, NeighboursKeepTheirDataWhileBlocksComeAndGo) {
  BlockCache cache({.keep_freed = false, .map_large = true});
  const size_t sizes[] = {BlockCache::round(4 * kMiB), BlockCache::round(9 * kMiB + 1),
                          BlockCache::round(4 * kMiB + 65537), BlockCache::round(17 * kMiB)};
  std::vector<void*> blocks;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    blocks.push_back(cache.take(sizes[i]));
    fill(blocks.back(), sizes[i], uint8_t(11 * i + 1));
  }
  // No two blocks overlap: each still holds its own bytes.
  for (size_t i = 0; i < blocks.size(); ++i) EXPECT_TRUE(holds(blocks[i], sizes[i], uint8_t(11 * i + 1))) << i;
  // Unmapping one block (and mapping a new one in its place) leaves the others whole.
  cache.give(blocks[1], sizes[1]);
  void* fresh = cache.take(sizes[1]);
  fill(fresh, sizes[1], 99);
  for (size_t i : {0u, 2u, 3u}) EXPECT_TRUE(holds(blocks[i], sizes[i], uint8_t(11 * i + 1))) << i;
  EXPECT_TRUE(holds(fresh, sizes[1], 99));
  cache.give(fresh, sizes[1]);
  for (size_t i : {0u, 2u, 3u}) cache.give(blocks[i], sizes[i]);
}

}  // namespace
}  // namespace qiro::tensor::detail
