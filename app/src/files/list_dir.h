#pragma once

#include <expected>
#include <string>
#include <vector>

namespace qiro::app {

// The full paths of the sub-folders of `path`, newest first by last
// modification time in whole seconds (ties in enumeration order). Symbolic
// links and names beginning with "." are left out. Creates the folder (the
// last component only) when it cannot be listed, as read_dir_or_create
// does. Fails with the system's error text.
std::expected<std::vector<std::string>, std::string> list_subdirectories(const std::string& path);

}  // namespace qiro::app
