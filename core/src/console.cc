#include "qiro/core/console.h"

#include <cstdio>
#include <string>

namespace qiro::core {
namespace {

// One fwrite of the whole line: stdio locks the stream for each call.
void write_line(std::FILE* stream, std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stream);
  std::fflush(stream);
}

}  // namespace

void say(std::string_view line) { write_line(stdout, line); }
void say_error(std::string_view line) { write_line(stderr, line); }

}  // namespace qiro::core
