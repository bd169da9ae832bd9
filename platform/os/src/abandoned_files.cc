#include "qiro/os/abandoned_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qiro::os {

namespace {

std::chrono::system_clock::time_point written_at(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes `name` of the folder open at `dir` when it is left behind.
bool remove_if_abandoned(int dir, const char* name, const AbandonedFiles& which) {
  struct stat named {};
  if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(named.st_mode)) {
    return which.links && std::chrono::system_clock::now() - written_at(named) >= which.min_age &&
           ::unlinkat(dir, name, 0) == 0;
  }
  if (!S_ISREG(named.st_mode)) return false;
  // Not blocking on a FIFO that took the name meanwhile.
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat held {};
  bool removed = false;
  // Held by a writer that still runs, or a file other than the one looked
  // at above: left alone. While this lock is held, a writer that has just
  // created the file waits for it, and its file is too new to be taken.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
      ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, held) &&
      std::chrono::system_clock::now() - written_at(held) >= which.min_age) {
    removed = ::unlinkat(dir, name, 0) == 0;
  }
  ::close(fd);
  return removed;
}

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::expected<void, int> hold_while_written(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return {};
}

size_t remove_abandoned_files(const std::string& folder, const AbandonedFiles& which) {
  DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
  if (listing == nullptr) return 0;
  const int dir = ::dirfd(listing);
  size_t removed = 0;
  // Removing entries while listing is allowed; an entry is seen at most once.
  while (const struct dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == ".." || !which.named(name)) continue;
    if (remove_if_abandoned(dir, entry->d_name, which)) ++removed;
  }
  ::closedir(listing);
  return removed;
}

bool is_prefix_and_random(std::string_view name, std::string_view prefix, size_t count) {
  if (name.size() != prefix.size() + count || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!is_letter_or_digit(c)) return false;
  }
  return true;
}

}  // namespace qiro::os
