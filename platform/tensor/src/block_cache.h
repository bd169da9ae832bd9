// Where tensor storage comes from. Large blocks are kept for reuse once
// freed: a model runs the same shapes step after step, and fresh pages from
// the kernel (a fault per page) cost more than the arithmetic of a simple
// kernel over them. Blocks from kMapped up are mapped on their own, aligned
// to kHugePage and marked for transparent huge pages: a large model's
// feature maps are hundreds of megabytes, and faulting them in 4 KiB at a
// time (and walking them through as many TLB entries) costs more than the
// kernels that fill them.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

namespace qiro::tensor::detail {

struct BlockCacheOptions {
  // Freed blocks from kMinCached up are kept for the next take of the same
  // rounded size, up to `keep_limit` bytes in all.
  bool keep_freed = true;
  size_t keep_limit = size_t(1) << 30;
  // Blocks from kMapped up get a huge-page aligned mapping of their own;
  // otherwise they come from aligned_alloc like the small ones.
  bool map_large = true;
};

// Thread-safe. Every block taken must be given back with the same rounded
// size; a block given back is not to be touched again by the giver.
class BlockCache {
 public:
  static constexpr size_t kMinCached = size_t(1) << 20;
  static constexpr size_t kMapped = size_t(4) << 20;
  static constexpr size_t kHugePage = size_t(2) << 20;

  explicit BlockCache(BlockCacheOptions options);
  // Returns every kept block to the system.
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The size a request of `bytes` is served at (never 0): whole cache lines
  // below kMinCached, whole 64 KiB above, so near sizes share blocks.
  static size_t round(size_t bytes);
  // Bytes mapped for a mapped block of `rounded` bytes: whole huge pages.
  static size_t mapped_length(size_t rounded);

  // A block of `rounded` bytes (a value of round()), 64-byte aligned, and
  // kHugePage aligned when mapped. Contents are undefined. Throws
  // std::bad_alloc when the system has no memory for it.
  void* take(size_t rounded);
  // Keeps `p` for reuse or returns it to the system.
  void give(void* p, size_t rounded);

  // Bytes held in kept blocks.
  size_t kept_bytes() const;
  // Returns every kept block to the system; blocks in use are untouched.
  void release_kept();

 private:
  bool mapped(size_t rounded) const { return options_.map_large && rounded >= kMapped; }
  void release(void* p, size_t rounded) const;

  const BlockCacheOptions options_;
  mutable std::mutex mutex_;
  std::map<size_t, std::vector<void*>> free_;
  size_t kept_ = 0;
};

// The keep limit of the cache tensor storage uses: a sixth of the
// physical memory, from 1 GiB to 4 GiB.
size_t default_keep_limit();

// The cache tensor storage uses. Sanitizer builds neither keep nor map
// blocks, so a use after free stays visible to the sanitizer.
BlockCache& block_cache();

}  // namespace qiro::tensor::detail
