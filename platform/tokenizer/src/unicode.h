// UTF-8 stepping and the Unicode facts the tokenizer needs (from ICU).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qiro::tokenizer::detail {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at `pos` and advances `pos` past it. Bytes that do
// not start a well-formed character give U+FFFD and advance by one byte
// (by the length of the maximal ill-formed prefix, as WHATWG decoders do).
char32_t next_char(std::string_view s, size_t& pos);
void append_utf8(std::string& out, char32_t c);
// `s` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

// Character classes. Tokenizer files are made with, and checked against,
// the Hugging Face `tokenizers` library, whose classes come from tables of
// different Unicode versions; a text must split and normalise here as it does
// there, so each class below follows the version named beside it, not the
// version of the ICU on the machine (72: Unicode 15.0). A character assigned
// after that version is treated as unassigned; the few whose category changed
// since are listed in unicode.cc.
bool is_whitespace(char32_t c);    // White_Space
bool is_alphabetic(char32_t c);    // Alphabetic (ICU's version)
bool is_numeric(char32_t c);       // Nd, Nl or No as of Unicode 16.0
// A word character as a regular expression's \w means it (UTS #18:
// Alphabetic, marks, decimal digits, connector punctuation, Join_Control)
// as of Unicode 16.0: what may not touch a single-word added token.
bool is_word(char32_t c);
bool is_punctuation(char32_t c);   // P* as of Unicode 8.0
bool is_combining_mark(char32_t c);   // M (Mn, Mc, Me) as of Unicode 9.0
bool is_nonspacing_mark(char32_t c);  // Mn as of Unicode 8.0 (BERT accents)
// Cc, Cf or Co as of Unicode 8.0, tab, newline and carriage return excepted:
// what BERT text cleaning removes. Unassigned code points are kept.
bool is_control(char32_t c);
// The CJK ideograph blocks BERT isolates (as the tokenizers library has
// them: its Extension E range starts at U+2B920, not U+2B820).
bool is_cjk(char32_t c);

// The normal forms follow Unicode 11.0: characters assigned later pass
// through unchanged and block composition and reordering around them.
enum class NormalForm { kNfc, kNfd, kNfkc, kNfkd };
std::string normalize(std::string_view s, NormalForm form);
// Full lower-casing of each character on its own (no context rules), as of
// Unicode 16.0.
std::string to_lower(std::string_view s);

// Byte offsets where extended grapheme clusters of `s` end (the last is
// s.size()).
void grapheme_ends(std::string_view s, std::basic_string<uint32_t>& ends);

}  // namespace qiro::tokenizer::detail
