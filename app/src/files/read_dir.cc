#include "files/read_dir.h"

#include <sys/stat.h>

#include <cerrno>

#include "lib/console.h"
#include "lib/debug_format.h"

namespace qiro::app {

namespace {
std::expected<std::filesystem::directory_iterator, int> list(const std::string& path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return std::unexpected(ec.value());
  return it;
}
}  // namespace

std::expected<std::filesystem::directory_iterator, int> read_dir_or_create(const std::string& path) {
  if (auto listing = list(path)) return listing;
  say("Setting up creating " + path);
  int created = ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
  // The outcome is only reported: a folder another process made meanwhile
  // serves as well, and the second listing decides.
  say("Created res " + pretty_outcome(created));
  return list(path);
}

}  // namespace qiro::app
