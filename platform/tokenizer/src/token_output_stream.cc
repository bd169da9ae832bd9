#include "qiro/tokenizer/token_output_stream.h"

#include "qiro/base/try.h"
#include "unicode.h"

namespace qiro::tokenizer {

namespace {

// Whether the last character of `text` is a letter or a digit.
bool ends_in_alphanumeric(std::string_view text) {
  if (text.empty()) return false;
  size_t b = text.size() - 1;
  while (b > 0 && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
  char32_t c = detail::next_char(text, b);
  return detail::is_alphabetic(c) || detail::is_numeric(c);
}

// `text` without its first `n` bytes. When `n` is not a character boundary
// (the re-decoded window no longer starts with the earlier text) the cut
// moves forward to the next boundary, so a piece never starts inside a
// character.
std::string tail(const std::string& text, size_t n) {
  while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
  return text.substr(n);
}

}  // namespace

Result<std::string> TokenOutputStream::decode(std::span<const uint32_t> ids) const {
  auto text = tokenizer_.decode(ids, true);
  if (!text) return std::unexpected(TokenizerError{"cannot decode: " + text.error().message});
  return text;
}

Result<std::optional<std::string>> TokenOutputStream::next_token(uint32_t id) {
  std::string prev_text;
  if (!tokens_.empty()) {
    QIRO_TRY(prev, decode(std::span(tokens_).subspan(prev_index_, current_index_ - prev_index_)));
    prev_text = std::move(prev);
  }
  tokens_.push_back(id);
  QIRO_TRY(text, decode(std::span(tokens_).subspan(prev_index_)));
  if (text.size() > prev_text.size() && ends_in_alphanumeric(text)) {
    prev_index_ = current_index_;
    current_index_ = tokens_.size();
    return std::optional<std::string>(tail(text, prev_text.size()));
  }
  return std::optional<std::string>();
}

Result<std::optional<std::string>> TokenOutputStream::decode_rest() const {
  std::string prev_text;
  if (!tokens_.empty()) {
    QIRO_TRY(prev, decode(std::span(tokens_).subspan(prev_index_, current_index_ - prev_index_)));
    prev_text = std::move(prev);
  }
  QIRO_TRY(text, decode(std::span(tokens_).subspan(prev_index_)));
  if (text.size() > prev_text.size()) {
    return std::optional<std::string>(tail(text, prev_text.size()));
  }
  return std::optional<std::string>();
}

}  // namespace qiro::tokenizer
