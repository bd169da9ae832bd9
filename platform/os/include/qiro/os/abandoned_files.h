#pragma once
// Temporary files that a writer killed mid-write (SIGKILL, power loss) leaves
// behind, told apart from those of a writer that still runs, in this process
// or another: a writer takes an exclusive whole-file lock (flock) on its
// temporary file at once and holds it until the file is renamed into place
// or removed; a later writer first removes the files of that name that
// nobody holds and that were not written for a while.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace qiro::os {

// How long a temporary file nobody holds must have gone unwritten before it
// counts as left behind; far longer than the moment between a file's
// creation and its lock.
inline constexpr std::chrono::minutes kAbandonedFileAge{2};

// Marks the file open at `fd` as being written: takes the lock that
// remove_abandoned_files passes by. The lock belongs to the open file
// description, so it lasts until the last descriptor of it (dup'ed ones
// included) is closed; rename the file before that. Waits while a remover
// looks at the file. Nothing, or the errno.
std::expected<void, int> hold_while_written(int fd);

struct AbandonedFiles {
  // Whether a name in the folder is one of the temporary files.
  std::function<bool(std::string_view name)> named;
  // Only files last written this long ago or earlier are taken.
  std::chrono::milliseconds min_age = kAbandonedFileAge;
  // Symbolic links of such names are taken too, by their age alone: a link
  // is made whole and renamed at once, so no writer holds it.
  bool links = false;
};

// Removes the regular files directly in `folder` whose names `which` takes,
// that no open file holds with hold_while_written and that were last written
// `which.min_age` ago or earlier. Sub-folders, other kinds of files and a
// folder that cannot be read are left alone. Gives how many went.
size_t remove_abandoned_files(const std::string& folder, const AbandonedFiles& which);

// Whether `name` is `prefix` followed by exactly `count` ASCII letters or
// digits (the random part of a temporary name).
bool is_prefix_and_random(std::string_view name, std::string_view prefix, size_t count);

}  // namespace qiro::os
