#include "block_cache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qiro::tensor::detail {

#if defined(__SANITIZE_ADDRESS__)
#define QIRO_TENSOR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QIRO_TENSOR_ASAN 1
#endif
#endif

namespace {

// A mapping of whole huge pages that starts on a huge-page boundary: one
// huge page more is mapped and the unaligned head and the tail beyond the
// block are unmapped again.
void* map_huge(size_t len) {
  constexpr size_t kPage = BlockCache::kHugePage;
  void* raw = mmap(nullptr, len + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kPage - 1) / kPage * kPage;
  const size_t head = aligned - start;
  if (head > 0) munmap(raw, head);
  if (kPage - head > 0) munmap(reinterpret_cast<void*>(aligned + len), kPage - head);
  // Advice only: without transparent huge pages the block still works.
  madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

size_t default_keep_limit() {
  // One call of a large transformer block frees more than a gigabyte of
  // activations (Flux at 1024×1024: 200 MB per MLP product); kept below
  // that, every call maps and faults its pages in again (each huge page
  // zeroed, compacted for when memory is fragmented), a tenth of the
  // block's time. A sixth of the memory leaves the rest for the weights.
  constexpr size_t kGiB = size_t(1) << 30;
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  const size_t physical = pages > 0 && page > 0 ? size_t(pages) * size_t(page) : 0;
  return std::clamp(physical / 6, kGiB, 4 * kGiB);
}

BlockCache::BlockCache(BlockCacheOptions options) : options_(options) {}

BlockCache::~BlockCache() {
  for (auto& [rounded, blocks] : free_) {
    for (void* p : blocks) release(p, rounded);
  }
}

size_t BlockCache::round(size_t bytes) {
  const size_t b = std::max<size_t>(bytes, 1);
  if (b < kMinCached) return (b + 63) / 64 * 64;
  return (b + 65535) / 65536 * 65536;
}

size_t BlockCache::mapped_length(size_t rounded) { return (rounded + kHugePage - 1) / kHugePage * kHugePage; }

void* BlockCache::take(size_t rounded) {
  if (options_.keep_freed && rounded >= kMinCached) {
    std::lock_guard lock(mutex_);
    auto it = free_.find(rounded);
    if (it != free_.end() && !it->second.empty()) {
      void* p = it->second.back();
      it->second.pop_back();
      kept_ -= rounded;
      return p;
    }
  }
  if (mapped(rounded)) return map_huge(mapped_length(rounded));
  void* p = std::aligned_alloc(64, rounded);
  if (!p) throw std::bad_alloc();
  return p;
}

void BlockCache::give(void* p, size_t rounded) {
  if (options_.keep_freed && rounded >= kMinCached) {
    // A kept mapping's pages may go to the system under memory pressure
    // (they are reclaimed before anything else, with nothing to write
    // back); left alone, reuse finds them in place without a fault. The
    // contents of a block taken are undefined either way. Advised before
    // another thread can take it.
    std::lock_guard lock(mutex_);
    if (kept_ + rounded <= options_.keep_limit) {
      if (mapped(rounded)) madvise(p, mapped_length(rounded), MADV_FREE);
      free_[rounded].push_back(p);
      kept_ += rounded;
      return;
    }
  }
  release(p, rounded);
}

size_t BlockCache::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

void BlockCache::release_kept() {
  std::map<size_t, std::vector<void*>> kept;
  {
    std::lock_guard lock(mutex_);
    kept.swap(free_);
    kept_ = 0;
  }
  for (auto& [rounded, blocks] : kept) {
    for (void* p : blocks) release(p, rounded);
  }
}

void BlockCache::release(void* p, size_t rounded) const {
  if (mapped(rounded)) {
    munmap(p, mapped_length(rounded));
  } else {
    std::free(p);
  }
}

BlockCache& block_cache() {
#if defined(QIRO_TENSOR_ASAN)
  constexpr bool kPlain = true;
#else
  constexpr bool kPlain = false;
#endif
  // Never destroyed: storages may be freed during static destruction.
  static BlockCache* cache =
      new BlockCache({.keep_freed = !kPlain, .keep_limit = default_keep_limit(), .map_large = !kPlain});
  return *cache;
}

}  // namespace qiro::tensor::detail

namespace qiro::tensor {

void release_kept_storage() { detail::block_cache().release_kept(); }

}  // namespace qiro::tensor
