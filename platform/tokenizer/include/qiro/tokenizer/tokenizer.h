// A tokenizer described by a tokenizer.json file: added tokens, normalizer,
// pre-tokenizer, model (BPE, Unigram, WordPiece, WordLevel), post-processor
// and decoder. It turns text into the token ids a model was trained with and
// ids back into text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qiro::tokenizer {

// Every failure of this module: a text that says what went wrong and, for a
// tokenizer.json, where ("model.merges[3]: expected two tokens").
struct TokenizerError {
  std::string message;
};

template <typename T>
using Result = std::expected<T, TokenizerError>;

struct Pipeline;

// A loaded tokenizer. Immutable once loaded: every method is const and safe
// to call from several threads at once. Copies are cheap and share the
// loaded vocabulary.
class Tokenizer {
 public:
  // Reads and loads a tokenizer.json file. A file that cannot be read, is not
  // JSON, nests too deep or describes an unknown or malformed component is
  // an error naming the file and what is wrong.
  static Result<Tokenizer> from_file(const std::filesystem::path& path);
  // Loads from the text of a tokenizer.json.
  static Result<Tokenizer> from_json(std::string_view json);

  Tokenizer(const Tokenizer&);
  Tokenizer& operator=(const Tokenizer&);
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Encodes `text` (UTF-8; invalid bytes are read as U+FFFD). With
  // `add_special_tokens` the post-processor adds its tokens (a start token,
  // an end token, ...). Fails only when the model cannot represent a piece
  // and has no unknown token.
  Result<std::vector<uint32_t>> encode(std::string_view text, bool add_special_tokens) const;
  // Encodes a pair of texts as one sequence (the post-processor's pair form).
  Result<std::vector<uint32_t>> encode_pair(std::string_view a, std::string_view b,
                                            bool add_special_tokens) const;

  // The text of `ids`. With `skip_special_tokens`, added tokens marked
  // special produce nothing. Ids outside the vocabulary are left out. Bytes
  // that do not form UTF-8 come out as U+FFFD.
  Result<std::string> decode(std::span<const uint32_t> ids, bool skip_special_tokens) const;

  // Vocabulary lookups; added tokens included.
  std::optional<uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(uint32_t id) const;
  // Number of entries, with or without the added tokens that are not also
  // in the model's own vocabulary.
  size_t vocab_size(bool with_added_tokens) const;
  // The vocabulary as a map from token text to id.
  std::unordered_map<std::string, uint32_t> vocab(bool with_added_tokens) const;

 private:
  explicit Tokenizer(std::shared_ptr<const Pipeline> p);
  std::shared_ptr<const Pipeline> p_;
};

}  // namespace qiro::tokenizer
