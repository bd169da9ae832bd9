#include "vask/page_store.h"

#include <bit>

namespace vask {

std::uint8_t required_order(std::uint64_t bytes, std::uint32_t page_size) {
  std::uint64_t pages = (bytes + page_size - 1) / page_size;
  if (pages <= 1) return 0;
  return static_cast<std::uint8_t>(std::bit_width(pages - 1));
}

}  // namespace vask
