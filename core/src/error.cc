/*
 * Turns an error kind into a fixed lower-case word and prints an error as that word, a colon and
 * its message, such as "io: disk full".
 */
#include "qiro/core/error.h"

#include <ostream>

namespace qiro::core {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotFound: return "not_found";
    case ErrorKind::kInvalid: return "invalid";
    case ErrorKind::kCorrupt: return "corrupt";
    case ErrorKind::kStorage: return "storage";
    case ErrorKind::kExhausted: return "exhausted";
    case ErrorKind::kProtection: return "protection";
    case ErrorKind::kIo: return "io";
  }
  // Reached only by a value without a case above, such as one cast from an integer.
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, const Error& error) {
  return out << error_kind_name(error.kind) << ": " << error.message;
}

}  // namespace qiro::core
