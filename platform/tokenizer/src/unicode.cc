/*
 * Decodes, checks and writes UTF-8, classifies characters, and offers normal forms, lowercasing
 * and grapheme boundaries on top of ICU. Validation, repair, lowercasing and the grapheme fallback
 * all read text through the same decoder, which turns malformed bytes into the replacement
 * character. Several predicates are tied to a particular Unicode version, through ICU's record of
 * when a character was assigned plus short lists of exceptions, so their answers differ on purpose
 * from ICU's current data. Normalisers are built once per process and the break iterator once per
 * thread; if ICU cannot supply them, the functions fall back to simpler results.
 */
#include "unicode.h"

#include <initializer_list>
#include <memory>
#include <utility>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace qiro::tokenizer::detail {

// Decodes the character at `pos` and moves `pos` past it. `pos` must be below s.size(). At least
// one byte is consumed even on malformed input, so loops over a text come to an end.
char32_t next_char(std::string_view s, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // Bytes left, including the lead; the checks against it keep a sequence cut off by the end of
  // the text from being read past.
  size_t n = s.size() - pos;
  auto cont = [&](size_t i) { return i < n && (byte(pos + i) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) {
      char32_t c = ((b0 & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
      pos += 2;
      return c;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n >= 2) {
      unsigned char b1 = byte(pos + 1);
      // After 0xE0 a second byte below 0xA0 would be an overlong form of something under U+0800;
      // after 0xED one from 0xA0 up would be a surrogate.
      bool ok1 = (b1 & 0xC0) == 0x80 && !(b0 == 0xE0 && b1 < 0xA0) && !(b0 == 0xED && b1 >= 0xA0);
      if (ok1) {
        if (cont(2)) {
          // For E2 82 AC this joins 0x2000, 0x80 and 0x2C into U+20AC.
          char32_t c = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (byte(pos + 2) & 0x3F);
          pos += 3;
          return c;
        }
        // A valid start that breaks off counts as one error, and the byte that broke it is read
        // afresh: E2 82 41 gives a replacement and then 'A'.
        pos += 2;
        return kReplacement;
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n >= 2) {
      unsigned char b1 = byte(pos + 1);
      // The same idea at four bytes: after 0xF0 this refuses overlong forms of characters under
      // U+10000, after 0xF4 values above U+10FFFF.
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
  // Reached for a stray continuation byte, an impossible lead, or a lead without a fitting second
  // byte. Only one byte is dropped, so E2 41 still yields the 'A'.
  ++pos;
  return kReplacement;
}

// Picks the length from the value, one to four bytes: U+00E9 becomes C3 A9. The value is not
// checked, so callers must pass a real code point.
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
    // Length alone does not settle it: a four-byte sequence missing its last byte also consumes
    // three bytes, so the bytes themselves are compared.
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
    // A genuine U+FFFD takes this branch too and comes out unchanged. The result can be longer
    // than the input, since one bad byte becomes three.
    if (c == kReplacement) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(before, pos - before));
    }
  }
  return out;
}

namespace {

// Whether `c` was assigned by Unicode `major`.`minor` (ICU knows each code
// point's age).
bool assigned_by(char32_t c, uint8_t major, uint8_t minor) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  // ICU reports age 0.0 for unassigned code points, which would otherwise pass as older than any
  // version.
  if (age[0] == 0 && age[1] == 0) return false;
  // A character from 9.0 fails a test for 8.0, while one from 7.0 passes whatever its minor
  // number.
  return age[0] < major || (age[0] == major && age[1] <= minor);
}

bool in_list(char32_t c, std::initializer_list<char32_t> list) {
  for (char32_t x : list) {
    if (x == c) return true;
  }
  return false;
}

// Digits and numbers added in Unicode 16.0, beyond ICU 72's data.
constexpr std::pair<char32_t, char32_t> kNumbers16[] = {
    {0x10D40, 0x10D49}, {0x116D0, 0x116E3}, {0x11BF0, 0x11BF9}, {0x11DE0, 0x11DE9},
    {0x16130, 0x16139}, {0x16D70, 0x16D79}, {0x16FF4, 0x16FF6}, {0x1CCF0, 0x1CCF9},
    {0x1E5F1, 0x1E5FA}};

// Word characters (\w) added in Unicode 16.0, beyond ICU 72's data.
constexpr std::pair<char32_t, char32_t> kWords16[] = {
    {0x897, 0x897},       {0x1C89, 0x1C8A},     {0xA7CB, 0xA7CD},     {0xA7DA, 0xA7DC},
    {0x105C0, 0x105F3},   {0x10D40, 0x10D65},   {0x10D69, 0x10D6D},   {0x10D6F, 0x10D85},
    {0x10EC2, 0x10EC4},   {0x10EFC, 0x10EFC},   {0x11380, 0x11389},   {0x1138B, 0x1138B},
    {0x1138E, 0x1138E},   {0x11390, 0x113B5},   {0x113B7, 0x113C0},   {0x113C2, 0x113C2},
    {0x113C5, 0x113C5},   {0x113C7, 0x113CA},   {0x113CC, 0x113D3},   {0x113E1, 0x113E2},
    {0x116D0, 0x116E3},   {0x11BC0, 0x11BE0},   {0x11BF0, 0x11BF9},   {0x11F5A, 0x11F5A},
    {0x13460, 0x143FA},   {0x16100, 0x16139},   {0x16D40, 0x16D6C},   {0x16D70, 0x16D79},
    {0x18CFF, 0x18CFF},   {0x1CCF0, 0x1CCF9},   {0x1E5D0, 0x1E5FA},   {0x2EBF0, 0x2EE5D}};

// Capital letters added in Unicode 16.0, beyond ICU 72's data: single ones
// with their small letter, and two blocks at a fixed distance.
constexpr std::pair<char32_t, char32_t> kLower16[] = {
    {0x1C89, 0x1C8A}, {0xA7CB, 0x0264}, {0xA7CC, 0xA7CD}, {0xA7CE, 0xA7CF},
    {0xA7D2, 0xA7D3}, {0xA7D4, 0xA7D5}, {0xA7DA, 0xA7DB}, {0xA7DC, 0x019B}};

// One character in, one out. The fixed blocks and the table are tried before ICU, so the answer
// for those letters does not depend on the ICU data in use.
char32_t lower_16(char32_t c) {
  if (c >= 0x10D50 && c <= 0x10D65) return c + 0x20;  // Garay
  if (c >= 0x16EA0 && c <= 0x16EB8) return c + 0x1B;  // Beria Erfe
  for (auto [upper, lower] : kLower16) {
    if (upper == c) return lower;
  }
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

}  // namespace

bool is_whitespace(char32_t c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
  int8_t t = u_charType(c);
  // Wider than decimal digits: the Roman numeral U+2160 and the fraction U+00BD count as well.
  if (t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER) return true;
  for (auto [first, last] : kNumbers16) {
    if (c >= first && c <= last) return true;
  }
  return false;
}

bool is_word(char32_t c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) return true;
  // Adds marks, decimal digits and connector punctuation such as '_'. Other numbers are not
  // included, so U+00BD is numeric but not a word character.
  if ((U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0) return true;
  for (auto [first, last] : kWords16) {
    if (c >= first && c <= last) return true;
  }
  return false;
}

bool is_punctuation(char32_t c) {
  // U+166D and U+111C9 were punctuation in 8.0 (now a symbol and a mark).
  if (in_list(c, {0x166D, 0x111C9})) return true;
  // Both conditions are needed: the category comes from ICU's current data, and the age test
  // removes punctuation assigned after 8.0.
  return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0 && assigned_by(c, 8, 0);
}

bool is_combining_mark(char32_t c) {
  // U+1CF2 and U+1CF3 were spacing marks in 9.0 (letters since 10.0); U+111C9
  // was punctuation until 11.0.
  if (in_list(c, {0x1CF2, 0x1CF3})) return true;
  if (c == 0x111C9) return false;
  // Covers all three kinds of mark, spacing ones included, as they stood in 9.0;
  // is_nonspacing_mark is narrower and uses 8.0.
  return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0 && assigned_by(c, 9, 0);
}

bool is_nonspacing_mark(char32_t c) {
  // U+1734 was non-spacing in 8.0 (spacing since 14.0); U+1885, U+1886
  // (letters), U+A9BD (a spacing mark) and U+111C9 (punctuation) became
  // non-spacing later.
  if (c == 0x1734) return true;
  // ICU's present category would let these through, so they have to be refused before it is
  // consulted.
  if (in_list(c, {0x1885, 0x1886, 0xA9BD, 0x111C9})) return false;
  return u_charType(c) == U_NON_SPACING_MARK && assigned_by(c, 8, 0);
}

bool is_control(char32_t c) {
  // These three are control characters by category, but are excluded here so that callers can
  // treat them as spacing.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  int8_t t = u_charType(c);
  // Format and private-use characters count too, such as U+200B and U+E000; unassigned code points
  // do not.
  return (t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_PRIVATE_USE_CHAR) &&
         assigned_by(c, 8, 0);
}

// Tests fixed ideograph ranges, not a script property, so kana and Hangul give false, and
// unassigned code points inside a range give true.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

namespace {

bool all_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// ICU's normal forms restricted to the characters of Unicode 11.0. Built
// once and kept for the life of the process.
const icu::Normalizer2* normalizer_for(NormalForm form) {
  struct Forms {
    // The filtered normalisers refer to this set without owning it, so it has to live as long as
    // they do.
    std::unique_ptr<icu::UnicodeSet> v11;
    std::unique_ptr<icu::FilteredNormalizer2> nfc, nfd, nfkc, nfkd;
  };
  static const Forms* forms = [] {
    auto* f = new Forms;
    UErrorCode status = U_ZERO_ERROR;
    f->v11 = std::make_unique<icu::UnicodeSet>(icu::UnicodeString(u"[:age=11.0:]"), status);
    // Leaves all four forms null, which makes normalize return its input unchanged.
    if (U_FAILURE(status)) return f;
    f->v11->freeze();
    auto filtered = [&](const icu::Normalizer2* n) {
      return n ? std::make_unique<icu::FilteredNormalizer2>(*n, *f->v11) : nullptr;
    };
    // ICU calls do nothing when handed a failed status, so it is reset each time; one missing form
    // then does not take the others with it.
    status = U_ZERO_ERROR;
    f->nfc = filtered(icu::Normalizer2::getNFCInstance(status));
    status = U_ZERO_ERROR;
    f->nfd = filtered(icu::Normalizer2::getNFDInstance(status));
    status = U_ZERO_ERROR;
    f->nfkc = filtered(icu::Normalizer2::getNFKCInstance(status));
    status = U_ZERO_ERROR;
    f->nfkd = filtered(icu::Normalizer2::getNFKDInstance(status));
    return f;
  }();
  switch (form) {
    case NormalForm::kNfc: return forms->nfc.get();
    case NormalForm::kNfd: return forms->nfd.get();
    case NormalForm::kNfkc: return forms->nfkc.get();
    case NormalForm::kNfkd: return forms->nfkd.get();
  }
  return nullptr;
}

}  // namespace

std::string normalize(std::string_view s, NormalForm form) {
  // ASCII text is the same in all four normal forms, so ICU can be skipped.
  if (all_ascii(s)) return std::string(s);
  const icu::Normalizer2* n = normalizer_for(form);
  if (n == nullptr) return std::string(s);
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), s.size()));
  UErrorCode status = U_ZERO_ERROR;
  // Text already in the form is returned without converting it back. If the check itself fails,
  // normalising is still tried, with a fresh status.
  if (n->isNormalized(in, status) && U_SUCCESS(status)) return std::string(s);
  status = U_ZERO_ERROR;
  icu::UnicodeString out = n->normalize(in, status);
  if (U_FAILURE(status)) return std::string(s);
  std::string result;
  out.toUTF8String(result);
  return result;
}

// The result can differ in byte length from the input, so offsets into one do not fit the other:
// the Kelvin sign U+212A takes three bytes and its small letter one. Malformed bytes come out as
// U+FFFD.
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
    append_utf8(result, lower_16(c));
  }
  return result;
}

// Fills `ends` with the byte offset just past each grapheme cluster, replacing earlier content. An
// 'e', the combining accent U+0301 and an 'x' take 1, 2 and 1 bytes and give 3 and 4.
void grapheme_ends(std::string_view s, std::basic_string<uint32_t>& ends) {
  ends.clear();
  if (s.empty()) return;
  // A break iterator carries its text and position, so threads cannot share one. If creation
  // fails, the null is kept and this thread goes on using the fallback.
  thread_local std::unique_ptr<icu::BreakIterator> iter = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  UErrorCode status = U_ZERO_ERROR;
  // Reading the UTF-8 directly makes the iterator report byte offsets, with no conversion from
  // UTF-16 positions.
  UText* text = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  if (iter == nullptr || U_FAILURE(status)) {
    // Without ICU's break data every character stands alone.
    size_t pos = 0;
    while (pos < s.size()) {
      next_char(s, pos);
      ends.push_back(static_cast<uint32_t>(pos));
    }
    // `text` can be open here even though the iterator is missing, so this path has to close it as
    // well.
    if (text) utext_close(text);
    return;
  }
  iter->setText(text, status);
  // The boundary at 0 is passed over, since only ends are recorded.
  iter->first();
  for (int32_t b = iter->next(); b != icu::BreakIterator::DONE; b = iter->next()) {
    ends.push_back(static_cast<uint32_t>(b));
  }
  utext_close(text);
  // Ensures that the last end equals the text's size, so the clusters cover the whole text even if
  // iteration stopped early.
  if (ends.empty() || ends.back() != s.size()) ends.push_back(static_cast<uint32_t>(s.size()));
}

}  // namespace qiro::tokenizer::detail
