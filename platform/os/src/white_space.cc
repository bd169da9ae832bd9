/*
 * Matches White_Space by its UTF-8 bytes; trimming uses the same test from both ends and returns a
 * view into the caller's text.
 */
#include "qiro/os/white_space.h"

namespace qiro::os {

std::size_t white_space_at(std::string_view text, std::size_t i) {
  if (i >= text.size()) return 0;
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto rest = text.substr(i);
  auto is = [&](std::string_view seq) { return rest.starts_with(seq); };
  if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
  if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") || is("\xE2\x81\x9F") ||
      is("\xE3\x80\x80")) {
    return 3;
  }
  // U+2000 to U+200A share the bytes E2 80 and differ only in the third, 80 to 8A.
  if (rest.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(rest[1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(rest[2]);
    if (d >= 0x80 && d <= 0x8A) return 3;  // U+2000 to U+200A
  }
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t n = white_space_at(text, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // The start of the last code point before `end`.
    std::size_t cp = end - 1;
    while (cp > start && (static_cast<unsigned char>(text[cp]) & 0xC0) == 0x80) --cp;
    // The match must reach exactly to the end. For "a" and U+3000, end is 4 and cp 1, so length 3
    // fits and end becomes 1; a space followed by a stray 0x80 gives 1 against 2 and stays.
    if (white_space_at(text.substr(0, end), cp) != end - cp) break;
    end = cp;
  }
  return text.substr(start, end - start);
}

}  // namespace qiro::os
