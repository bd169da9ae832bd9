#include "unicode.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace qiro::tokenizer::detail {

char32_t next_char(std::string_view s, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t n = s.size() - pos;
  auto cont = [&](size_t i) { return i < n && (byte(pos + i) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) {
      char32_t c = ((b0 & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
      pos += 2;
      return c;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n >= 2) {
      unsigned char b1 = byte(pos + 1);
      bool ok1 = (b1 & 0xC0) == 0x80 && !(b0 == 0xE0 && b1 < 0xA0) && !(b0 == 0xED && b1 >= 0xA0);
      if (ok1) {
        if (cont(2)) {
          char32_t c = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (byte(pos + 2) & 0x3F);
          pos += 3;
          return c;
        }
        pos += 2;
        return kReplacement;
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n >= 2) {
      unsigned char b1 = byte(pos + 1);
      bool ok1 = (b1 & 0xC0) == 0x80 && !(b0 == 0xF0 && b1 < 0x90) && !(b0 == 0xF4 && b1 >= 0x90);
      if (ok1) {
        if (cont(2)) {
          if (cont(3)) {
            char32_t c = ((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) |
                         ((byte(pos + 2) & 0x3F) << 6) | (byte(pos + 3) & 0x3F);
            pos += 4;
            return c;
          }
          pos += 3;
          return kReplacement;
        }
        pos += 2;
        return kReplacement;
      }
    }
  }
  ++pos;
  return kReplacement;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    size_t before = pos;
    char32_t c = next_char(s, pos);
    // U+FFFD itself is three bytes; anything shorter was a bad sequence.
    if (c == kReplacement && pos - before != 3) return false;
    if (c == kReplacement && s.substr(before, 3) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t before = pos;
    char32_t c = next_char(s, pos);
    if (c == kReplacement) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(before, pos - before));
    }
  }
  return out;
}

bool is_whitespace(char32_t c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
  int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_punctuation(char32_t c) {
  auto mask = U_GET_GC_MASK(c);
  return (mask & U_GC_P_MASK) != 0;
}

bool is_combining_mark(char32_t c) { return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; }

bool is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  int8_t t = u_charType(c);
  return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_PRIVATE_USE_CHAR ||
         t == U_SURROGATE || t == U_UNASSIGNED;
}

bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

namespace {

bool all_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

const icu::Normalizer2* normalizer_for(NormalForm form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case NormalForm::kNfc: n = icu::Normalizer2::getNFCInstance(status); break;
    case NormalForm::kNfd: n = icu::Normalizer2::getNFDInstance(status); break;
    case NormalForm::kNfkc: n = icu::Normalizer2::getNFKCInstance(status); break;
    case NormalForm::kNfkd: n = icu::Normalizer2::getNFKDInstance(status); break;
  }
  return U_SUCCESS(status) ? n : nullptr;
}

}  // namespace

std::string normalize(std::string_view s, NormalForm form) {
  if (all_ascii(s)) return std::string(s);
  const icu::Normalizer2* n = normalizer_for(form);
  if (n == nullptr) return std::string(s);
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), s.size()));
  UErrorCode status = U_ZERO_ERROR;
  if (n->isNormalized(in, status) && U_SUCCESS(status)) return std::string(s);
  status = U_ZERO_ERROR;
  icu::UnicodeString out = n->normalize(in, status);
  if (U_FAILURE(status)) return std::string(s);
  std::string result;
  out.toUTF8String(result);
  return result;
}

std::string to_lower(std::string_view s) {
  if (all_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  // Character by character, without the context rules of whole-text
  // casing (a final capital sigma becomes the ordinary small sigma).
  std::string result;
  result.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = next_char(s, pos);
    if (c == 0x130) {
      result += "i\xCC\x87";  // the one full mapping longer than a character
      continue;
    }
    append_utf8(result, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
  return result;
}

void grapheme_ends(std::string_view s, std::basic_string<uint32_t>& ends) {
  ends.clear();
  if (s.empty()) return;
  thread_local std::unique_ptr<icu::BreakIterator> iter = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  if (iter == nullptr || U_FAILURE(status)) {
    // Without ICU's break data every character stands alone.
    size_t pos = 0;
    while (pos < s.size()) {
      next_char(s, pos);
      ends.push_back(static_cast<uint32_t>(pos));
    }
    if (text) utext_close(text);
    return;
  }
  iter->setText(text, status);
  iter->first();
  for (int32_t b = iter->next(); b != icu::BreakIterator::DONE; b = iter->next()) {
    ends.push_back(static_cast<uint32_t>(b));
  }
  utext_close(text);
  if (ends.empty() || ends.back() != s.size()) ends.push_back(static_cast<uint32_t>(s.size()));
}

}  // namespace qiro::tokenizer::detail
