// Turns token ids produced one at a time into text pieces that can be shown
// as they arrive, holding back a piece until the decoded text ends in a
// letter or a digit, so that no piece ends inside a character and trailing
// blanks or punctuation wait for what follows them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qiro/tokenizer/tokenizer.h"

namespace qiro::tokenizer {

// Owns its tokenizer. Not thread-safe: one stream serves one generation.
class TokenOutputStream {
 public:
  explicit TokenOutputStream(Tokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}

  const Tokenizer& tokenizer() const { return tokenizer_; }

  // Appends `id`; returns the text that became ready, or nullopt when it is
  // still held back. Errors carry "cannot decode: " and the tokenizer's text;
  // on an error before the id was taken, it is not appended.
  Result<std::optional<std::string>> next_token(uint32_t id);
  // The text still held back; nullopt when there is none. Changes nothing.
  Result<std::optional<std::string>> decode_rest() const;
  // The text of `ids` with special tokens skipped.
  Result<std::string> decode(std::span<const uint32_t> ids) const;

  std::span<const uint32_t> tokens() const { return tokens_; }

 private:
  Tokenizer tokenizer_;
  std::vector<uint32_t> tokens_;
  size_t prev_index_ = 0;
  size_t current_index_ = 0;
};

}  // namespace qiro::tokenizer
