/*
 * Stores a page number as its packed 64-bit value in eight bytes, reads it back, and formats
 * region, index and order as short text.
 */
#include "page_number.h"

#include <fmt/format.h>

#include "util/bytes.h"

namespace vask {

void page_number_to_le_bytes(PageNumber page, std::span<std::uint8_t, 8> out) {
  put_u64(out.data(), page_number_to_u64(page));
}

PageNumber page_number_from_le_bytes(std::span<const std::uint8_t, 8> bytes) {
  return page_number_from_u64(get_u64(bytes.data()));
}

std::string page_number_text(PageNumber page) {
  return fmt::format("r{}.{}/{}", page.region, page.index, page.order);
}

}  // namespace vask
