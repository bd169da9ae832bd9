// Reading JSON text (RFC 8259): a one-pass cursor for readers that decode
// records straight from text, and `parse`, which builds a `Value` tree.
//
// Every failure is a `JsonReadError` value; nothing here aborts or throws.
// Nesting is bounded: 127 arrays and objects may be open at once, the 128th
// fails with "recursion limit exceeded".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/json/value.h"

namespace qiro::json {

namespace detail {

// A stack for the elements of the containers being built: grown with
// realloc, which moves large blocks without copying or touching them. Only
// for types whose objects may be moved as bytes (`Value` and pairs of it).
template <typename T>
class RelocStack {
 public:
  RelocStack() = default;
  RelocStack(const RelocStack&) = delete;
  RelocStack& operator=(const RelocStack&) = delete;
  ~RelocStack() {
    truncate(0);
    std::free(data_);
  }

  size_t size() const { return size_; }
  T* data() { return data_; }
  void push(T&& v) {
    if (size_ == capacity_) grow();
    new (data_ + size_) T(std::move(v));
    ++size_;
  }
  // Destroys the elements from position `n` on.
  void truncate(size_t n) {
    for (size_t i = n; i < size_; ++i) data_[i].~T();
    size_ = n;
  }

 private:
  void grow() {
    const size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    void* p = std::realloc(static_cast<void*>(data_), capacity * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A member read from text, before its object is sorted.
struct PendingMember {
  Value key;
  Value value;
};

}  // namespace detail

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
  int peek() {
    if (pos_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c > ' ') return c;
    }
    return peek_past_blanks();
  }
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
  int peek_past_blanks();
  Result<Value> read_array();
  Result<Value> read_object();
  Result<void> read_escape(std::string& out);

  std::string_view text_;
  size_t pos_ = 0;
  // Elements and members of the containers being built by `read_value`.
  detail::RelocStack<Value> values_;
  detail::RelocStack<detail::PendingMember> members_;
  int budget_ = kMaxDepth;
  // Element counts of the containers in document order, from a quick scan
  // before a whole-document parse, so each array and object is allocated
  // once at its size without a stack in between. Only a capacity hint:
  // a text that is not well formed fails in the parse itself.
  std::vector<uint32_t> sizes_;
  size_t next_size_ = 0;

  friend Result<Value> parse(std::string_view text, const ParseOptions& options);
  void scan_sizes();
  // The counted size of the container being opened, or 0 when unknown.
  size_t take_size() { return next_size_ < sizes_.size() ? sizes_[next_size_++] : 0; }
};

}  // namespace qiro::json
