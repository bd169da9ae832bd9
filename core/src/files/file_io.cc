#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "qiro/base/bytes.h"
#include "qiro/core/files/output_files.h"

namespace qiro::files {
namespace {

// The failure of a system call on `path`, with the system's text; a missing
// file is kNotFound.
Error system_error(std::string_view what, const std::string& path) {
  return Error{errno == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo,
               fmt::format("{} {}: {}", what, path, std::strerror(errno))};
}

}  // namespace

Outcome<std::vector<uint8_t>> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error("cannot open", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Error err = S_ISREG(st.st_mode) ? system_error("cannot read", path)
                                    : Error{ErrorKind::kIo, fmt::format("not a regular file: {}", path)};
    ::close(fd);
    return std::unexpected(err);
  }
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(st.st_size));
  } catch (const std::exception&) {
    ::close(fd);
    return core::fail(ErrorKind::kIo, fmt::format("file too large to read: {}", path));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = system_error("cannot read", path);
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;  // the file shrank while we read it
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  ::close(fd);
  return bytes;
}

namespace {

// Creates a new file next to `path` named ".NAME.XXXXXX" with `mode` (the
// kernel applies the umask), as mkstemp would but without mkstemp's fixed
// 0600. Its name goes to `temp`.
int create_temporary(const std::string& path, mode_t mode, std::string& temp) {
  size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<uint64_t> counter{0};
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t bits = (static_cast<uint64_t>(random()) << 32) ^ random() ^ counter.fetch_add(1, std::memory_order_relaxed);
    std::string suffix(6, 'x');
    for (char& c : suffix) {
      c = kLetters[bits % (sizeof(kLetters) - 1)];
      bits /= sizeof(kLetters) - 1;
    }
    temp = fmt::format("{}/.{}.{}", folder, name, suffix);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

Outcome<void> replace_file(const std::string& path, ByteView bytes, FileMode mode) {
  std::string temp;
  int fd = create_temporary(path, mode == FileMode::kSecret ? 0600 : 0666, temp);
  if (fd < 0) return std::unexpected(system_error("cannot create a temporary file for", path));
  auto fail = [&](Error err) -> Outcome<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(err));
  };
  // A secret keeps the 0600 it was created with (a umask can only narrow
  // it); a user's file replaced in place keeps the mode it had.
  struct stat st {};
  if (mode == FileMode::kPlain && ::stat(path.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) {
    return fail(system_error("cannot set permissions of", temp));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error("cannot write", temp));
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(system_error("cannot write", temp));
  if (::close(fd) != 0) {
    Error err = system_error("cannot write", temp);
    ::unlink(temp.c_str());
    return std::unexpected(err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error err = system_error("cannot replace", path);
    ::unlink(temp.c_str());
    return std::unexpected(err);
  }
  return {};
}

}  // namespace qiro::files
