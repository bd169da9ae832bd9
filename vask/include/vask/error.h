// Errors of the storage engine. Every fallible engine call returns one of
// these as the error of a std::expected; their display texts reach users
// word for word, so they are part of the program's behaviour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vask {

// A place in the engine's sources, written "file:line:column".
struct SourceLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};
std::string location_text(const SourceLocation& location);

// The base error: what goes wrong below tables and transactions.
class StorageError {
 public:
  enum class Kind { kCorrupted, kValueTooLarge, kIo, kPreviousIo, kLockPoisoned };

  // Stored data is inconsistent; `text` says what was found.
  static StorageError corrupted(std::string text);
  // A key or value longer than the engine accepts; `length` is the offender.
  static StorageError value_too_large(std::uint64_t length);
  // A file operation failed with the operating-system error `code`
  // (errno); `message` is the system's text for it. `operation` and `path`
  // name what was being done to which file, when known; the display text
  // then reads "I/O error: <operation> <path>: <message>".
  static StorageError io(int code, std::string message, std::string operation = {}, std::string path = {});
  // The same, with the message taken from strerror(code).
  static StorageError io_from_errno(int code);
  // An earlier file operation failed; the database must be reopened.
  static StorageError previous_io();
  static StorageError lock_poisoned(SourceLocation where);

  Kind kind() const { return kind_; }
  // Corrupted: the text; Io: the system's message; LockPoisoned: the
  // location text.
  const std::string& text() const { return text_; }
  std::uint64_t length() const { return length_; }
  int io_code() const { return io_code_; }
  // Io: the operation that failed and the file's path (empty when unknown).
  const std::string& io_operation() const { return operation_; }
  const std::string& io_path() const { return path_; }

  // The display text ("DB corrupted: ...", "I/O error: ...", ...).
  std::string message() const;
  // The diagnostic form: variant name and payload, e.g. Corrupted("x").
  std::string debug() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  Kind kind_ = Kind::kCorrupted;
  std::string text_;
  std::uint64_t length_ = 0;
  int io_code_ = 0;
  std::string operation_;
  std::string path_;
};

// Largest value (and key) the typed insert accepts: 3 GiB.
inline constexpr std::uint64_t kMaxValueLength = 3ull * 1024 * 1024 * 1024;
// Largest key plus value together.
inline constexpr std::uint64_t kMaxPairLength = 4026531840ull;

// The length checks of an insert, in their order: the value, the key, then
// both together. Lengths equal to a limit pass; ValueTooLarge carries the
// offending length (the sum for the last check).
std::optional<StorageError> check_insert_lengths(std::uint64_t key_length, std::uint64_t value_length);

}  // namespace vask
