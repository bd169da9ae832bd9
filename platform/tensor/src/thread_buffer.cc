/*
 * Hands each thread its own reusable scratch blocks, one per use, which grow but never shrink.
 */
#include "thread_buffer.h"

#include <algorithm>
#include <new>

namespace qiro::tensor::detail {

void* thread_buffer_bytes(ThreadBuffer which, size_t bytes) {
  struct Buffer {
    void* p = nullptr;
    size_t bytes = 0;
    ~Buffer() { ::operator delete[](p, std::align_val_t(64)); }
  };
  thread_local Buffer bufs[kThreadBuffers];
  Buffer& b = bufs[int(which)];
  bytes = std::max<size_t>(bytes, 1);
  // Growing discards the old contents and invalidates pointers from earlier calls for this use.
  if (b.bytes < bytes) {
    ::operator delete[](b.p, std::align_val_t(64));
    b.p = ::operator new[](bytes, std::align_val_t(64));
    b.bytes = bytes;
  }
  return b.p;
}

}  // namespace qiro::tensor::detail
