/*
 * Finds the home folder from the environment or the password database, then accepts it only as
 * valid UTF-8.
 */
#include "qiro/os/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "qiro/os/utf8.h"

namespace qiro::os {

std::expected<std::string, KnownFolderError> home_dir() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::unexpected(KnownFolderError::kNotFound);
    }
    // Copied, since pw_dir points into the buffer that dies with this block.
    home = found->pw_dir;
  }
  if (!is_valid_utf8(home)) return std::unexpected(KnownFolderError::kNotUnicode);
  return home;
}

}  // namespace qiro::os
