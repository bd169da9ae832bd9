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

bool is_whitespace(char32_t c);    // White_Space
bool is_alphabetic(char32_t c);    // Alphabetic
bool is_numeric(char32_t c);       // general category Nd, Nl or No
bool is_punctuation(char32_t c);   // general category P*
bool is_combining_mark(char32_t c);  // general category M (Mn, Mc, Me)
bool is_control(char32_t c);       // Cc, Cf (and friends) as BERT cleans them
bool is_cjk(char32_t c);

enum class NormalForm { kNfc, kNfd, kNfkc, kNfkd };
std::string normalize(std::string_view s, NormalForm form);
// Full Unicode lower-casing of each character on its own (no context rules).
std::string to_lower(std::string_view s);

// Byte offsets where extended grapheme clusters of `s` end (the last is
// s.size()).
void grapheme_ends(std::string_view s, std::basic_string<uint32_t>& ends);

}  // namespace qiro::tokenizer::detail
