#pragma once
// The user's known folders.

#include <expected>
#include <string>

namespace qiro::os {

enum class KnownFolderError {
  // Neither $HOME nor the password database names a home folder.
  kNotFound,
  // The home folder's path is not valid UTF-8 text.
  kNotUnicode,
};

// The user's home (profile) folder: $HOME when it is set and not empty, else
// the home folder of the password database's entry for this user.
std::expected<std::string, KnownFolderError> home_dir();

}  // namespace qiro::os
