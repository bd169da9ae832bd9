// Reading JSON text (RFC 8259): a one-pass cursor for readers that decode
// records straight from text, and `parse`, which builds a `Value` tree.
//
// Every failure is a `JsonReadError` value; nothing here aborts or throws.
// Nesting is bounded: 127 arrays and objects may be open at once, the 128th
// fails with "recursion limit exceeded".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/json/value.h"

namespace qiro::json {

// The failure of a JSON read: the message and, for text input, the line
// (from 1) and column (bytes of that line up to and including the byte at
// fault; 0 on an empty line) where reading stopped. Line 0 means a read of
// a parsed value, which has no position.
struct JsonReadError {
  std::string message;
  uint64_t line = 0;
  uint64_t column = 0;

  // The message, plus " at line L column C" when the line is not 0.
  std::string to_string() const;
  friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
};

template <typename T>
using Result = std::expected<T, JsonReadError>;

// The open-container budget of every read: a 128th level is refused.
inline constexpr int kMaxDepth = 128;
// Default bound on the size of a text handed to `parse`.
inline constexpr size_t kDefaultMaxTextBytes = size_t{256} << 20;

struct ParseOptions {
  // Texts longer than this are refused with "input too large" before
  // anything is read.
  size_t max_bytes = kDefaultMaxTextBytes;
};

// Parses one JSON document; only blanks (space, tab, line feed, carriage
// return) may follow it ("trailing characters" otherwise).
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// A cursor over JSON text for readers that decode without building a tree.
// The text must outlive the reader. Not thread-safe; cheap to create.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Skips blanks; the next byte, or -1 at the end of the text.
  int peek();
  // Moves past the byte `peek` returned.
  void bump() { ++pos_; }
  size_t offset() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }

  // An error positioned at the byte just consumed (or the end of the text).
  JsonReadError error(std::string message) const;
  // An error positioned after `offset` bytes.
  JsonReadError error_at(size_t offset, std::string message) const;
  // An error positioned on the byte at `index` (its own line, its column).
  JsonReadError error_on_byte(size_t index, std::string message) const;

  // Enters one level of nesting; "recursion limit exceeded" past the limit.
  // Call after consuming the opening bracket or brace.
  Result<void> enter();
  void leave() { ++budget_; }

  // Reads a string; `peek` must have returned '"' (not yet consumed). The
  // result views the text itself when it has no escapes, else `scratch`.
  Result<std::string_view> read_string(std::string& scratch);
  // Reads a number; `peek` must have returned '-' or a digit.
  Result<Number> read_number();
  // Reads the rest of the literal `word` ("null", "true", "false"); its
  // first byte was peeked and not consumed.
  Result<void> read_literal(std::string_view word);

  // Reads any value into a tree (counts nesting).
  Result<Value> read_value();
  // Reads over any well-formed value without building it. Skipped values
  // do not count against the nesting limit (no recursion is used).
  Result<void> skip_value();
  // After the document: only blanks may remain ("trailing characters").
  Result<void> finish();

  // Helpers for container readers. After an element: "," (true), the
  // closing byte (false), else the syntax error of that container.
  Result<bool> next_in_array();
  Result<bool> next_in_object();
  // Before a member's value: ":" or "expected `:`".
  Result<void> read_colon();
  // A member's key: a string, "EOF while parsing an object" at the end,
  // "key must be a string" for anything else.
  Result<std::string_view> read_key(std::string& scratch);

  // The value-reading error for the byte at `peek` when no value starts
  // there: "EOF while parsing a value" or "expected value".
  JsonReadError value_expected();

 private:
  Result<Value> read_array();
  Result<Value> read_object();
  Result<void> read_escape(std::string& out);

  std::string_view text_;
  size_t pos_ = 0;
  // Elements and members of the containers being built by `read_value`.
  std::vector<Value> values_;
  std::vector<Object::Member> members_;
  int budget_ = kMaxDepth;
};

}  // namespace qiro::json
