/*
 * Builds the quoted form byte by byte; debug_quoted is the variant that returns a new string.
 */
#include "qiro/os/debug_text.h"

#include <iterator>

#include <fmt/format.h>

namespace qiro::os {

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  // Unsigned on purpose: as a signed char, UTF-8 bytes from 0x80 up would be negative and take the
  // control byte branch.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

}  // namespace qiro::os
