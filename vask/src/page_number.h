// Page addresses of a database file and their stored and text forms.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace vask {

// A page: its region, its index inside the region's data section (counted
// in blocks of the page's own size) and its order (the page spans
// 2^order base pages). Plain value, copied freely.
struct PageNumber {
  std::uint32_t region = 0;
  std::uint32_t index = 0;
  std::uint8_t order = 0;

  friend bool operator==(const PageNumber&, const PageNumber&) = default;
  friend auto operator<=>(const PageNumber&, const PageNumber&) = default;
};

inline constexpr std::size_t kPageNumberSize = 8;
// Largest order the allocators hand out.
inline constexpr std::uint8_t kMaxOrder = 20;

// Stored form: u64 LE, index in bits 0-19, region in 20-39, order in 59-63.
inline std::uint64_t page_number_to_u64(PageNumber page) {
  return (static_cast<std::uint64_t>(page.region & 0xFFFFF) << 20) |
         static_cast<std::uint64_t>(page.index & 0xFFFFF) |
         (static_cast<std::uint64_t>(page.order & 0x1F) << 59);
}
void page_number_to_le_bytes(PageNumber page, std::span<std::uint8_t, 8> out);
// Never fails; bits 40-58 are ignored and the index keeps 20 - order bits.
inline PageNumber page_number_from_u64(std::uint64_t stored) {
  PageNumber page;
  page.order = static_cast<std::uint8_t>(stored >> 59);
  page.region = static_cast<std::uint32_t>((stored >> 20) & 0xFFFFF);
  page.index = static_cast<std::uint32_t>(stored & (0xFFFFFull >> page.order));
  return page;
}
PageNumber page_number_from_le_bytes(std::span<const std::uint8_t, 8> bytes);
// "r<region>.<index>/<order>", e.g. r3.7/2.
std::string page_number_text(PageNumber page);

struct PageNumberHash {
  std::size_t operator()(PageNumber page) const noexcept {
    return std::hash<std::uint64_t>{}(page_number_to_u64(page) * 0x9E3779B97F4A7C15ull);
  }
};

}  // namespace vask
