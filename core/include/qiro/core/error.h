#pragma once
// The errors of the core library: a kind a caller can branch on and the
// readable text that is shown or logged as it is.

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

namespace qiro::core {

enum class ErrorKind {
  kNotFound,    // the record asked for, or the table that would hold it, does not exist
  kInvalid,     // a value that cannot be stored or used as it is
  kCorrupt,     // stored bytes that do not decode as what they should hold
  kStorage,     // the database failed: a transaction, a table, a read, a write or a commit
  kExhausted,   // a counter has no numbers left
  kProtection,  // a secret could not be sealed
  kIo,          // a file could not be read, written or replaced
};

// "not_found", "storage", ...
std::string_view error_kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind;
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

// "not_found: Get Render Not Found 7": the kind and the text, for test
// failure notes and diagnostics. Shown to users is `message` alone.
std::ostream& operator<<(std::ostream& out, const Error& error);

template <typename T>
using Outcome = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

}  // namespace qiro::core
