/*
 * Turns lists, system error numbers and outcomes into diagnostic text. The error functions build
 * on one another: error_message fetches the system's wording, os_error_text appends the number to
 * it, and pretty_outcome combines it with error_kind_name and the quoting of os::debug_quoted. No
 * state is kept between calls.
 */
#include "lib/debug_format.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "qiro/os/debug_text.h"

namespace qiro::app {

std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    // The separator goes before every text but the first, so an empty list gives [].
    if (i) out += ", ";
    out += os::debug_quoted(texts[i]);
  }
  out += "]";
  return out;
}

std::string_view error_kind_name(int error_number) {
  switch (error_number) {
    case ENOENT: return "NotFound";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ENOSPC: return "StorageFull";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case ENAMETOOLONG: return "InvalidFilename";
    case EINVAL: return "InvalidInput";
    case EBUSY: return "ResourceBusy";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case EINTR: return "Interrupted";
    case ENOMEM: return "OutOfMemory";
    default: return "Uncategorized";
  }
}

std::string error_message(int error_number) {
  // The returned std::string copies the message, so nothing points into this buffer after the
  // return.
  char buffer[256];
  // The GNU strerror_r returns the message, not necessarily in `buffer`.
  return strerror_r(error_number, buffer, sizeof buffer);
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", error_message(error_number), error_number);
}

std::string pretty_outcome(int error_number) {
  if (error_number == 0) return "Ok(\n    (),\n)";
  // Doubled braces are fmt's escape for a literal brace.
  return fmt::format("Err(\n    Os {{\n        code: {},\n        kind: {},\n        message: {},\n    }},\n)",
                     error_number, error_kind_name(error_number), os::debug_quoted(error_message(error_number)));
}

}  // namespace qiro::app
