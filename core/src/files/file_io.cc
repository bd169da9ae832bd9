#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

Outcome<void> replace_file(const std::string& path, ByteView bytes) {
  size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = fmt::format("{}/.{}.XXXXXX", folder, name);
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(system_error("cannot create a temporary file for", path));
  auto fail = [&](Error err) -> Outcome<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(err));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) {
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
