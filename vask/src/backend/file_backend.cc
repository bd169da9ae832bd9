#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "vask/backend.h"

namespace vask {

IoError io_error_from_errno(int code) {
  return IoError{code, fmt::format("{} (os error {})", std::strerror(code), code)};
}

namespace {

// Writes all of `vec` from `offset`, going on after short writes and
// splitting at IOV_MAX. `vec` is consumed.
std::expected<void, IoError> pwritev_all(int fd, std::span<iovec> vec, std::uint64_t offset) {
  std::size_t first = 0;
  while (first < vec.size()) {
    int count = static_cast<int>(std::min<std::size_t>(vec.size() - first, IOV_MAX));
    ssize_t n = ::pwritev(fd, vec.data() + first, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError{0, "failed to write whole buffer"});
    offset += static_cast<std::uint64_t>(n);
    // Skip what was written, trimming a piece written in part.
    auto done = static_cast<std::size_t>(n);
    while (first < vec.size() && done >= vec[first].iov_len) {
      done -= vec[first].iov_len;
      ++first;
    }
    if (done > 0) {
      vec[first].iov_base = static_cast<std::uint8_t*>(vec[first].iov_base) + done;
      vec[first].iov_len -= done;
    }
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<FileBackend>, std::pair<OpenFileError, IoError>> FileBackend::open(
    const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::pair{OpenFileError::Io, io_error_from_errno(errno)});
  // flock locks belong to the open file description, so a second open of
  // the same file in this process is refused too (fcntl locks would not).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) {
      return std::unexpected(std::pair{OpenFileError::AlreadyOpen, io_error_from_errno(code)});
    }
    return std::unexpected(std::pair{OpenFileError::Io, io_error_from_errno(code)});
  }
  return std::unique_ptr<FileBackend>(new FileBackend(fd));
}

FileBackend::~FileBackend() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::string FileBackend::debug() const { return fmt::format("FileBackend {{ file: {} }}", fd_); }

std::expected<std::uint64_t, IoError> FileBackend::len() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(io_error_from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::vector<std::uint8_t>, IoError> FileBackend::read(std::uint64_t offset,
                                                                    std::size_t len) {
  std::vector<std::uint8_t> out(len);
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd_, out.data() + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError{0, "failed to fill whole buffer"});
    done += static_cast<std::size_t>(n);
  }
  return out;
}

std::expected<void, IoError> FileBackend::set_len(std::uint64_t len) {
  if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  return {};
}

std::expected<void, IoError> FileBackend::sync_data(bool) {
  if (::fdatasync(fd_) != 0) return std::unexpected(io_error_from_errno(errno));
  return {};
}

std::expected<void, IoError> FileBackend::write(std::uint64_t offset,
                                                std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError{0, "failed to write whole buffer"});
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IoError> FileBackend::write_pieces(
    std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) {
  std::vector<iovec> vec;
  vec.reserve(pieces.size());
  for (auto piece : pieces) {
    if (!piece.empty()) vec.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
  }
  return pwritev_all(fd_, vec, offset);
}

std::expected<void, IoError> FileBackend::write_batch(std::span<const WriteAt> writes) {
  std::vector<WriteAt> sorted(writes.begin(), writes.end());
  auto by_offset = [](const WriteAt& a, const WriteAt& b) { return a.offset < b.offset; };
  if (!std::is_sorted(sorted.begin(), sorted.end(), by_offset)) {
    std::sort(sorted.begin(), sorted.end(), by_offset);
  }
  std::vector<iovec> vec;
  vec.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size();) {
    // One run of pieces that follow each other in the file.
    std::uint64_t start = sorted[i].offset;
    std::uint64_t end = start;
    vec.clear();
    for (; i < sorted.size() && sorted[i].offset == end; ++i) {
      if (sorted[i].data.empty()) continue;
      vec.push_back({const_cast<std::uint8_t*>(sorted[i].data.data()), sorted[i].data.size()});
      end += sorted[i].data.size();
    }
    if (auto r = pwritev_all(fd_, vec, start); !r) return r;
  }
  return {};
}

}  // namespace vask
