// Register kernels in the sanitizer build. Checked load by load, their inner
// loops were most of the sanitized tests' time (the attention products of a
// default-size render ran several times slower than unchecked). So they run
// unchecked there, and each call checks the whole memory it reads and writes
// first: an overrun of a panel or of C is reported as before, with the
// address described and a stack, and the program stops.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define QIRO_KERNEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QIRO_KERNEL_ASAN 1
#endif
#endif

#if defined(QIRO_KERNEL_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>

#include <cstdlib>

#define QIRO_REGION_CHECKED __attribute__((no_sanitize("address", "undefined")))

namespace qiro::tensor::detail {

inline void check_region(const void* p, size_t bytes) {
  void* bad = __asan_region_is_poisoned(const_cast<void*>(p), bytes);
  if (bad == nullptr) return;
  __asan_describe_address(bad);
  __sanitizer_print_stack_trace();
  std::abort();
}

// rows regions of `bytes` each, `stride` floats apart.
inline void check_rows(const float* p, ptrdiff_t stride, int rows, size_t bytes) {
  for (int r = 0; r < rows; ++r) check_region(p + r * stride, bytes);
}

}  // namespace qiro::tensor::detail

#else

#define QIRO_REGION_CHECKED

namespace qiro::tensor::detail {
inline void check_region(const void*, size_t) {}
inline void check_rows(const float*, ptrdiff_t, int, size_t) {}
}  // namespace qiro::tensor::detail

#endif
