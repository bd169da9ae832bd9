#pragma once
// Well-formed UTF-8: the one rule every reader of outside text applies.

#include <cstddef>
#include <string_view>

namespace qiro::os {

// What a lead byte asks of the bytes after it: `need` continuation bytes, the
// first in [lo, hi] (which excludes overlong forms, surrogates and code points
// past U+10FFFF), the others in [0x80, 0xBF]. `need` is 0 for a byte that
// cannot start a multi-byte sequence (ASCII is the caller's own case).
struct Utf8Lead {
  unsigned need;
  unsigned char lo, hi;
};

constexpr Utf8Lead utf8_lead(unsigned char c) {
  using u8 = unsigned char;
  if (c >= 0xC2 && c <= 0xDF) return {1, 0x80, 0xBF};
  if (c >= 0xE0 && c <= 0xEF) return {2, u8(c == 0xE0 ? 0xA0 : 0x80), u8(c == 0xED ? 0x9F : 0xBF)};
  if (c >= 0xF0 && c <= 0xF4) return {3, u8(c == 0xF0 ? 0x90 : 0x80), u8(c == 0xF4 ? 0x8F : 0xBF)};
  return {0, 0, 0};
}

// Whether `b`, the continuation byte number `k` (0 for the first) after a lead
// byte described by `lead`, is allowed there.
constexpr bool utf8_continuation_ok(const Utf8Lead& lead, unsigned k, unsigned char b) {
  return k == 0 ? b >= lead.lo && b <= lead.hi : b >= 0x80 && b <= 0xBF;
}

// Length of the longest prefix of `text` that is well-formed UTF-8.
std::size_t utf8_valid_prefix(std::string_view text);

// Whether `text` is well-formed UTF-8.
inline bool is_valid_utf8(std::string_view text) { return utf8_valid_prefix(text) == text.size(); }

}  // namespace qiro::os
