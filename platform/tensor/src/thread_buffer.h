// Scratch memory of the calling thread, kept for its next call: fresh pages
// for every kernel call would cost more than much of the work itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiro::tensor::detail {

// One buffer per use, so that buffers in use at once never share: the
// panels of a weight packed for one call, GeGLU's two halves of a tile, the
// rows of a tile's k block that the AVX2 kernel reads, an attention task's;
// the blocked GEMM's packed B and A, the widened weight panel and the short
// rows of the AVX-512 linear tile; a Winograd call's transformed blocks (about
// twice its block size) and one task's transformed filters.
enum class ThreadBuffer : uint8_t {
  kCallPanels,
  kGegluValue,
  kGegluGate,
  kTileRows,
  kAttention,
  kGemmB,
  kGemmA,
  kWidePanel,
  kTileTail,
  kWinogradBlocks,
  kWinogradFilters,
  kGemmShared,
};
inline constexpr int kThreadBuffers = 12;

// At least `bytes` bytes (at least one), 64-byte aligned; the contents are
// whatever the thread's last use of `which` left.
void* thread_buffer_bytes(ThreadBuffer which, size_t bytes);
template <class T>
T* thread_buffer(ThreadBuffer which, int64_t count) {
  return static_cast<T*>(thread_buffer_bytes(which, size_t(count > 0 ? count : 1) * sizeof(T)));
}

}  // namespace qiro::tensor::detail
