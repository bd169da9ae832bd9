// A compiled oniguruma pattern over UTF-8 text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiro::tokenizer::detail {

class Regex {
 public:
  // Compiles `pattern`; the error is oniguruma's own text for its code.
  static std::expected<Regex, std::string> compile(std::string_view pattern);
  // A pattern that matches `literal` exactly.
  static std::expected<Regex, std::string> literal(std::string_view literal);

  // Byte ranges [begin, end) of the non-overlapping matches of `text`, left
  // to right; an empty match advances by one character. Thread-safe.
  void find_all(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) const;

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// `pattern` with every regex metacharacter escaped.
std::string escape_regex(std::string_view pattern);

}  // namespace qiro::tokenizer::detail
