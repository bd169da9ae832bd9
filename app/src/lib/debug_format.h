#pragma once
// The diagnostic text forms that start-up prints: lists of quoted texts and
// the pretty form of a folder-creation outcome (a single text is quoted by
// os::debug_quoted).

#include <string>
#include <string_view>
#include <vector>

namespace qiro::app {

// The texts in square brackets, each quoted, separated by ", ".
std::string debug_list(const std::vector<std::string>& texts);

// The name of the error kind for a system error number (AlreadyExists,
// NotFound, PermissionDenied, …; Uncategorized when none fits).
std::string_view error_kind_name(int error_number);

// The system's message for an error number ("File exists").
std::string error_message(int error_number);

// An error number as one line: the message and " (os error N)".
std::string os_error_text(int error_number);

// The indented multi-line form of an outcome that carries no value:
// "Ok(\n    (),\n)" on success, or the error with its code, kind and message.
std::string pretty_outcome(int error_number);

}  // namespace qiro::app
