#pragma once
// Diagnostic and progress lines go to the standard streams one whole line at
// a time, flushed at once, so lines of concurrent tasks never interleave and
// nothing is lost when the process is ended from outside. Safe to call from
// any thread.

#include <string_view>

namespace qiro::core {

// Writes `line` and a line break to standard output.
void say(std::string_view line);

// Writes `line` and a line break to standard error.
void say_error(std::string_view line);

}  // namespace qiro::core
