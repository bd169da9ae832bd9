#pragma once
// Folder listings in the program's one order: newest first.

#include <expected>
#include <string>
#include <vector>

namespace qiro::app {

// The full paths (`folder` exactly as given, joined with each name) of the
// folder's regular files, newest first by last-modification time in whole
// seconds; equal ages keep the enumeration order. Symbolic links and names
// starting with "." are left out. A folder that cannot be read is created
// (one level) and read again. Fails with a description of the first failure;
// no partial list. Keeps no state; safe from any thread.
std::expected<std::vector<std::string>, std::string> list_files(const std::string& folder);

// The same for the folder's sub-folders.
std::expected<std::vector<std::string>, std::string> list_subdirectories(const std::string& folder);

// `base` joined with the relative `part`: one "/" between them unless `base`
// already ends in one.
std::string join_path(std::string base, std::string_view part);

}  // namespace qiro::app
