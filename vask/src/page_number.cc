#include "vask/page_number.h"

#include <fmt/format.h>

#include "util/bytes.h"

namespace vask {

std::uint64_t page_number_to_u64(PageNumber page) {
  return (static_cast<std::uint64_t>(page.region & 0xFFFFF) << 20) |
         static_cast<std::uint64_t>(page.index & 0xFFFFF) |
         (static_cast<std::uint64_t>(page.order & 0x1F) << 59);
}

void page_number_to_le_bytes(PageNumber page, std::span<std::uint8_t, 8> out) {
  put_u64(out.data(), page_number_to_u64(page));
}

PageNumber page_number_from_u64(std::uint64_t stored) {
  PageNumber page;
  page.order = static_cast<std::uint8_t>(stored >> 59);
  page.region = static_cast<std::uint32_t>((stored >> 20) & 0xFFFFF);
  page.index = static_cast<std::uint32_t>(stored & (0xFFFFFull >> page.order));
  return page;
}

PageNumber page_number_from_le_bytes(std::span<const std::uint8_t, 8> bytes) {
  return page_number_from_u64(get_u64(bytes.data()));
}

std::string page_number_text(PageNumber page) {
  return fmt::format("r{}.{}/{}", page.region, page.index, page.order);
}

}  // namespace vask
