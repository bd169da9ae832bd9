#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qiro::app {

// Lists the folder at `path`, creating it first (the last component only)
// when it cannot be listed. Prints "Setting up creating <path>" and
// "Created res <outcome>" when it creates. Returns the open listing, or the
// error number of the second listing attempt. Keeps no state; concurrent
// calls on one path are harmless.
std::expected<std::filesystem::directory_iterator, int> read_dir_or_create(const std::string& path);

}  // namespace qiro::app
