/*
 * Builds storage errors, renders them as text and checks insert sizes against the limits. Each
 * factory starts from a default StorageError and sets the kind with the fields that kind uses;
 * text_ serves corruption, I/O and poisoned-lock errors alike, so its meaning depends on the kind.
 * message() and debug() switch on the kind to pick the fields.
 */
#include "vask/error.h"

#include <fmt/format.h>

#include <cstring>

#include "qiro/os/debug_text.h"

namespace vask {

std::string location_text(const SourceLocation& location) {
  return fmt::format("{}:{}:{}", location.file, location.line, location.column);
}

StorageError StorageError::corrupted(std::string text) {
  StorageError e;
  e.kind_ = Kind::kCorrupted;
  e.text_ = std::move(text);
  return e;
}

StorageError StorageError::value_too_large(std::uint64_t length) {
  StorageError e;
  e.kind_ = Kind::kValueTooLarge;
  e.length_ = length;
  return e;
}

StorageError StorageError::io(int code, std::string message, std::string operation, std::string path) {
  StorageError e;
  e.kind_ = Kind::kIo;
  e.io_code_ = code;
  e.text_ = std::move(message);
  e.operation_ = std::move(operation);
  e.path_ = std::move(path);
  return e;
}

// The code ends up both in the text and in io_code_: 2 on Linux gives "No such file or directory
// (os error 2)".
StorageError StorageError::io_from_errno(int code) {
  return io(code, fmt::format("{} (os error {})", std::strerror(code), code));
}

StorageError StorageError::previous_io() {
  StorageError e;
  e.kind_ = Kind::kPreviousIo;
  return e;
}

// The place is flattened to file:line:column text at once, so text_ is all that remains of it.
StorageError StorageError::lock_poisoned(SourceLocation where) {
  StorageError e;
  e.kind_ = Kind::kLockPoisoned;
  e.text_ = location_text(where);
  return e;
}

std::string StorageError::message() const {
  switch (kind_) {
    case Kind::kCorrupted:
      return "DB corrupted: " + text_;
    case Kind::kValueTooLarge:
      return fmt::format("The value (length={}) being inserted exceeds the maximum of {}GiB",
                         length_, 3);
    case Kind::kIo: {
      std::string what = operation_;
      // The space goes in only when both parts exist: operation read and path a.db give "read
      // a.db", a path alone gives "a.db".
      if (!path_.empty()) what += what.empty() ? path_ : " " + path_;
      return what.empty() ? "I/O error: " + text_ : fmt::format("I/O error: {}: {}", what, text_);
    }
    case Kind::kPreviousIo:
      return "Previous I/O error occurred. Please close and re-open the database.";
    case Kind::kLockPoisoned:
      return "Poisoned internal lock: " + text_;
  }
  return {};
}

std::string StorageError::debug() const {
  switch (kind_) {
    case Kind::kCorrupted:
      return fmt::format("Corrupted({})", qiro::os::debug_quoted(text_));
    case Kind::kValueTooLarge:
      return fmt::format("ValueTooLarge({})", length_);
    case Kind::kIo:
      if (operation_.empty() && path_.empty()) {
        return fmt::format("Io(Os {{ code: {}, message: {} }})", io_code_, qiro::os::debug_quoted(text_));
      }
      return fmt::format("Io(Os {{ code: {}, message: {}, operation: {}, path: {} }})", io_code_,
                         qiro::os::debug_quoted(text_), qiro::os::debug_quoted(operation_),
                         qiro::os::debug_quoted(path_));
    case Kind::kPreviousIo:
      return "PreviousIo";
    case Kind::kLockPoisoned:
      return fmt::format("LockPoisoned({})", text_);
  }
  return {};
}

// Returns the first limit broken, or nullopt when the pair fits; a length equal to its limit
// passes. Each length is bounded before the two are added, so the sum stays within twice
// kMaxValueLength. The error carries the length that failed: value, key or sum.
std::optional<StorageError> check_insert_lengths(std::uint64_t key_length, std::uint64_t value_length) {
  if (value_length > kMaxValueLength) return StorageError::value_too_large(value_length);
  if (key_length > kMaxValueLength) return StorageError::value_too_large(key_length);
  if (key_length + value_length > kMaxPairLength) return StorageError::value_too_large(key_length + value_length);
  return std::nullopt;
}

}  // namespace vask
