/*
 * Builds numbered output file names, finds a path's extension, and converts between raw bytes and
 * the decimal list text that the PNG metadata code stores. Both '/' and '\' separate directories,
 * so a dot in a directory name is not taken for an extension. The decoders report bad input
 * through their return values: decode_byte_list fails with a message, and utf8_error returns the
 * message itself, or nullopt for valid text.
 */
#include <charconv>

#include <fmt/format.h>

#include "qiro/base/bytes.h"
#include "qiro/core/files/output_files.h"

namespace qiro::files {
namespace {

// Position of the last dot of the path's file name, or npos.
size_t extension_dot(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  // In "a.b/clip" the last dot lies before `start`, so the name has no extension. A leading dot
  // does count here, unlike in file_extension.
  if (dot == std::string_view::npos || dot < start) return std::string_view::npos;
  return dot;
}

}  // namespace

// With several outputs the index goes before the extension, and the suffix is then added to that
// result: "out.png" with index 3, count 4 and suffix 2 becomes "out.3.png", then "out.3-2.png". A
// name without an extension gains ".png" only when an index or suffix is added.
std::string output_file_name(std::string_view name, uint64_t index, uint64_t count,
                             std::optional<uint64_t> suffix) {
  std::string base;
  if (count < 2) {
    base = std::string(name);
  } else if (size_t dot = extension_dot(name); dot != std::string_view::npos) {
    base = fmt::format("{}.{}.{}", name.substr(0, dot), index, name.substr(dot + 1));
  } else {
    base = fmt::format("{}.{}.png", name, index);
  }
  if (!suffix) return base;
  std::string_view b = base;
  if (size_t dot = extension_dot(b); dot != std::string_view::npos) {
    return fmt::format("{}-{}.{}", b.substr(0, dot), *suffix, b.substr(dot + 1));
  }
  return fmt::format("{}-{}.png", b, *suffix);
}

std::optional<std::string_view> file_extension(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file.substr(dot + 1);
}

std::string encode_byte_list(ByteView bytes) {
  std::string out;
  // A byte takes at most three digits and a comma, and the brackets add two. "Hi" becomes
  // "[72,105]".
  out.reserve(bytes.size() * 4 + 2);
  out.push_back('[');
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    auto r = std::to_chars(buf, buf + sizeof buf, bytes[i]);
    out.append(buf, r.ptr);
  }
  out.push_back(']');
  return out;
}

Outcome<std::vector<uint8_t>> decode_byte_list(std::string_view text) {
  // Strips any run of brackets at either end, so the list is accepted with or without them.
  size_t first = text.find_first_not_of("[]");
  if (first == std::string_view::npos) {
    text = {};
  } else {
    size_t last = text.find_last_not_of("[]");
    text = text.substr(first, last - first + 1);
  }
  std::vector<uint8_t> out;
  out.reserve(text.size() / 3 + 1);
  size_t pos = 0;
  for (;;) {
    size_t comma = text.find(',', pos);
    std::string_view piece = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos
                                                                             : comma - pos);
    if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
    // Catches "1,,2", a trailing comma and a lone '+'.
    if (piece.empty()) return core::fail(ErrorKind::kCorrupt, "cannot parse integer from empty string");
    unsigned value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return core::fail(ErrorKind::kCorrupt, "invalid digit found in string");
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Testing after each digit keeps `value` at 2559 or less, so a long run of digits cannot
      // overflow: "256" goes 2, 25, 256 and fails.
      if (value > 255) return core::fail(ErrorKind::kCorrupt, "number too large to fit in target type");
    }
    out.push_back(static_cast<uint8_t>(value));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::optional<std::string> utf8_error(ByteView bytes) {
  size_t i = 0, n = bytes.size();
  while (i < n) {
    uint8_t c = bytes[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2; cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3; cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4; cp = c & 0x07;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // Comes before the continuation bytes are read, which keeps the loop below inside the buffer.
    if (i + len > n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    for (size_t k = 1; k < len; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) {
        // `k` is the number of good bytes before the bad one: E2 82 41 at index 0 reports 2 bytes.
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
      }
      cp = (cp << 6) | (bytes[i + k] & 0x3F);
    }
    // An overlong form encodes a value that fits in fewer bytes, such as C0 80 for 0.
    bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace qiro::files
