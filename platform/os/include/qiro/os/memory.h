#pragma once
// Advice to the kernel about how memory will be used.

#include <cstddef>

namespace qiro::os {

// The size of one huge page where `advise_huge_pages` can use them.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Asks for the whole huge pages inside [p, p + n) to be backed by huge
// pages when they are first touched: one page fault per 2 MiB instead of
// one per 4 KiB, which is most of the cost of writing a large buffer that
// is used once. Only advice: nothing happens where the system has no
// transparent huge pages, or when the range holds no whole huge page.
void advise_huge_pages(void* p, std::size_t n);

}  // namespace qiro::os
