/*
 * Turns an arbitrary name or path into a single file name component, and shortens text by
 * characters instead of bytes. safe_file_name takes the last component, splits off the extension
 * and checks both halves with valid_utf8 before cleaning them. That order matters: the cleaning
 * helpers step forward by the length decode returns, and a length of 0 on malformed input would
 * keep them on the same byte forever. truncate_chars accepts malformed text and handles that case
 * itself.
 */
#include "qiro/core/files/file_names.h"

#include <cstdint>

namespace qiro::files {

namespace {

// The code point at `s[i]` and its length; a length of 0 for a byte that
// does not start a valid sequence.
struct CodePoint {
  uint32_t value = 0;
  size_t length = 0;
};

CodePoint decode(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t lead = b(i);
  if (lead < 0x80) return {lead, 1};
  size_t n = 0;
  uint32_t v = 0;
  uint32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    n = 2, v = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, v = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, v = lead & 0x07, min = 0x10000;
  } else {
    return {};
  }
  // Checked before the loop so that no continuation byte is read past the end of `s`.
  if (i + n > s.size()) return {};
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {};
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF. The bytes C0 AF would give 0x2F,
  // a '/', but a two-byte sequence must reach at least 0x80.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return {};
  return {v, n};
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = decode(s, i);
    if (c.length == 0) return false;
    i += c.length;
  }
  return true;
}

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_forbidden(uint32_t c) {
  switch (c) {
    case '/': case '?': case '<': case '>': case '\\': case ':': case '*': case '|': case '"': return true;
    default: return c <= 0x1F || (c >= 0x80 && c <= 0x9F);
  }
}

std::string trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto c = decode(s, begin);
    if (!is_white_space(c.value)) break;
    begin += c.length;
  }
  size_t end = begin;
  // `keep` ends just past the last character that is not white space, so inner spaces survive and
  // text of only white space comes back empty.
  size_t keep = begin;
  while (end < s.size()) {
    auto c = decode(s, end);
    end += c.length;
    if (!is_white_space(c.value)) keep = end;
  }
  return std::string(s.substr(begin, keep - begin));
}

std::string replace_spaces(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto c = decode(s, i);
    // Other white space passes through here; a tab, for one, is removed afterwards by
    // drop_forbidden as a control character.
    if (c.value == 0x202F || c.value == ' ') {
      out.push_back('_');
    } else {
      out.append(s.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

std::string drop_forbidden(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto c = decode(s, i);
    if (!is_forbidden(c.value)) out.append(s.substr(i, c.length));
    i += c.length;
  }
  return out;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_reserved_device(std::string_view s) {
  // Only the part before the first dot counts, so "LPT1.tar" is reserved as well.
  const size_t dot = s.find('.');
  std::string base;
  for (char c : s.substr(0, dot)) base.push_back(lower(c));
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '0' && base[3] <= '9';
}

// The longest beginning of at most `max` bytes that ends on a character.
std::string_view cut_bytes(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // `s[end]` is the first byte cut off. If it continues a character, the cut moves back to the
  // lead byte: with max 255, a two-byte character at bytes 254 and 255 is dropped whole.
  size_t end = max;
  while (end > 0 && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Needs valid UTF-8. The dots-only and device checks look at the original dots, so dots turn into
// '_' only at the end: "my clip.v2" becomes "my_clip.v2", then "my_clip_v2". A reserved name comes
// back empty.
std::string clean_stem(std::string_view raw) {
  std::string s = drop_forbidden(replace_spaces(trim_white_space(raw)));
  if (s.find_first_not_of('.') == std::string::npos) s.clear();
  if (is_reserved_device(s)) s.clear();
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  if (s.size() >= 256) s = std::string(cut_bytes(s, 255));
  for (char& c : s) {
    if (c == ',' || c == '.') c = '_';
  }
  return s;
}

}  // namespace

std::string safe_file_name(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  const size_t sep = name.find_last_of("/\\");
  std::string_view component = sep == std::string_view::npos ? name : name.substr(sep + 1);
  std::string_view stem = component;
  // A dot at position 0 starts no extension: ".env" is all stem and ends up as "_env".
  std::string_view ext;
  if (component == "." || component == "..") {
    stem = {};
  } else if (const size_t dot = component.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = component.substr(0, dot);
    ext = component.substr(dot + 1);
  }
  std::string out = valid_utf8(stem) ? clean_stem(stem) : std::string();
  std::string clean_ext = valid_utf8(ext) ? drop_forbidden(ext) : std::string();
  if (!clean_ext.empty()) {
    out.push_back('.');
    out += clean_ext;
  }
  return out;
}

std::string truncate_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; count < n && i < text.size(); ++count) {
    const auto c = decode(text, i);
    // A byte that starts no valid sequence counts as one character, which keeps the loop moving.
    i += c.length == 0 ? 1 : c.length;
  }
  return std::string(text.substr(0, i));
}

}  // namespace qiro::files
