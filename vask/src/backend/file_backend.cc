#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "qiro/base/try.h"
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

// Runs handed to the kernel in one io_submit at most.
constexpr unsigned kAioBatch = 64;
// Marks an AIO completion ring whose layout this file knows.
constexpr unsigned kAioRingMagic = 0xa10a10a1;

// No write call crosses a 4 KiB boundary of the file. The page cache
// sizes the memory that holds a file's pages by the length of the write
// that first brought them in; every later write of one page into such a
// block walks all of the block's buffers and marks the whole block dirty,
// so the sync writes all of it to the disk again. After a large write had
// cached a run of pages in one block of up to 2 MiB, each commit that
// rewrote single pages of the run paid for the whole block; with 16 KiB
// blocks, random inserts still wrote about four times the bytes they
// changed. Bulk writes pay one call per 4 KiB instead (batches go to the
// kernel together anyway).
constexpr std::uint64_t kWriteSpan = 4 * 1024;

// Calls `piece(offset, bytes, starts_span)` for `data` written at
// `offset`, cut at every span boundary.
template <typename F>
void for_each_span_piece(std::uint64_t offset, ByteView data, F&& piece) {
  while (!data.empty()) {
    const std::uint64_t room = kWriteSpan - offset % kWriteSpan;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, data.size()));
    piece(offset, data.first(take), offset % kWriteSpan == 0);
    offset += take;
    data = data.subspan(take);
  }
}

// Writes `pieces` one after another from `offset`, one call per span.
std::expected<void, IoError> write_spans(int fd, std::uint64_t offset, std::span<const ByteView> pieces) {
  std::vector<iovec> vec;
  std::uint64_t start = offset;
  auto flush = [&]() -> std::expected<void, IoError> {
    if (vec.empty()) return {};
    auto r = pwritev_all(fd, vec, start);
    vec.clear();
    return r;
  };
  for (auto data : pieces) {
    std::expected<void, IoError> result;
    for_each_span_piece(offset, data, [&](std::uint64_t at, ByteView bytes, bool new_span) {
      if (!result) return;
      if (new_span || vec.size() == IOV_MAX) {
        result = flush();
        start = at;
      }
      vec.push_back({const_cast<std::uint8_t*>(bytes.data()), bytes.size()});
    });
    if (!result) return result;
    offset += data.size();
  }
  return flush();
}

}  // namespace

// A kernel AIO context for batched writes, set up on first use. Buffered
// writes submitted through it are done within io_submit itself, so a batch
// of runs costs two system calls (submit, reap) instead of one per run.
// Where the system refuses it (a sandbox, a child after fork), `usable`
// turns false and each run goes out with its own pwritev.
struct FileBackend::Aio {
  std::mutex mutex;
  bool tried = false;
  bool usable = false;
  aio_context_t context = 0;

  ~Aio() { give_up(); }
  bool ready() {
    if (!tried) {
      tried = true;
      usable = ::syscall(SYS_io_setup, kAioBatch, &context) == 0;
    }
    return usable;
  }
  // Completions already in the context's ring, taken without a system
  // call (the kernel publishes the ring's layout for this and reads back
  // the head moved here); 0 when there are none or the layout is unknown.
  long take_completed(io_event* out, long max) {
    struct RingHeader {
      unsigned id, nr, head, tail, magic, compat_features, incompat_features, header_length;
    };
    auto* ring = reinterpret_cast<RingHeader*>(context);
    if (ring->magic != kAioRingMagic || ring->incompat_features != 0 || ring->nr == 0) return 0;
    auto* events = reinterpret_cast<io_event*>(reinterpret_cast<std::uint8_t*>(ring) + ring->header_length);
    unsigned head = __atomic_load_n(&ring->head, __ATOMIC_RELAXED);
    unsigned tail = __atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE);
    if (head >= ring->nr || tail >= ring->nr) return 0;
    long n = 0;
    while (head != tail && n < max) {
      out[n++] = events[head];
      head = (head + 1) % ring->nr;
    }
    __atomic_store_n(&ring->head, head, __ATOMIC_RELEASE);
    return n;
  }
  // io_destroy waits for anything still in flight.
  void give_up() {
    if (usable) ::syscall(SYS_io_destroy, context);
    usable = false;
  }
};

FileBackend::FileBackend(int fd, std::string path) : fd_(fd), path_(std::move(path)), aio_(std::make_unique<Aio>()) {}

IoError FileBackend::failed(const char* operation, IoError error) const {
  error.operation = operation;
  error.path = path_;
  return error;
}

namespace {

IoError open_failure(const char* operation, const std::string& path, int code) {
  IoError e = io_error_from_errno(code);
  e.operation = operation;
  e.path = path;
  return e;
}

}  // namespace

std::expected<std::unique_ptr<FileBackend>, std::pair<OpenFileError, IoError>> FileBackend::open(
    const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::pair{OpenFileError::kIo, open_failure("open", path, errno)});
  // flock locks belong to the open file description, so a second open of
  // the same file in this process is refused too (fcntl locks would not).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) {
      return std::unexpected(std::pair{OpenFileError::kAlreadyOpen, open_failure("lock", path, code)});
    }
    return std::unexpected(std::pair{OpenFileError::kIo, open_failure("lock", path, code)});
  }
  // The engine caches pages itself and reads them where the tree leads:
  // read-ahead would only fill memory, and in large blocks (see kWriteSpan).
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  return std::unique_ptr<FileBackend>(new FileBackend(fd, path));
}

FileBackend::~FileBackend() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::string FileBackend::debug() const { return fmt::format("FileBackend {{ file: {} }}", fd_); }

std::expected<std::uint64_t, IoError> FileBackend::len() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(failed("stat", io_error_from_errno(errno)));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::vector<std::uint8_t>, IoError> FileBackend::read(std::uint64_t offset,
                                                                    std::size_t len) {
  std::vector<std::uint8_t> out(len);
  QIRO_TRY_VOID(read_into(offset, out));
  return out;
}

std::expected<void, IoError> FileBackend::read_into(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failed("read", io_error_from_errno(errno)));
    }
    if (n == 0) return std::unexpected(failed("read", IoError{0, "failed to fill whole buffer"}));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IoError> FileBackend::set_len(std::uint64_t len) {
  // Growth gets its disk blocks now, in one extent where the file system
  // can: a page later written into a hole would have its block allocated
  // in the middle of a commit, page by page. Where the file system cannot
  // reserve blocks, the file grows sparse.
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(failed("stat", io_error_from_errno(errno)));
  if (len > static_cast<std::uint64_t>(st.st_size)) {
    int r = ::fallocate(fd_, 0, st.st_size, static_cast<off_t>(len - static_cast<std::uint64_t>(st.st_size)));
    if (r == 0) return {};
    if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
      return std::unexpected(failed("grow", io_error_from_errno(errno)));
    }
  }
  if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
    return std::unexpected(failed("resize", io_error_from_errno(errno)));
  }
  return {};
}

std::expected<void, IoError> FileBackend::sync_data(bool) {
  if (::fdatasync(fd_) != 0) return std::unexpected(failed("sync", io_error_from_errno(errno)));
  return {};
}

std::expected<void, IoError> FileBackend::write(std::uint64_t offset, ByteView data) {
  const ByteView one[1] = {data};
  if (auto r = write_spans(fd_, offset, one); !r) return std::unexpected(failed("write", r.error()));
  return {};
}

std::expected<void, IoError> FileBackend::write_pieces(std::uint64_t offset, std::span<const ByteView> pieces) {
  if (auto r = write_spans(fd_, offset, pieces); !r) return std::unexpected(failed("write", r.error()));
  return {};
}

void FileBackend::advise_sequential(bool sequential) {
  // Back to no read-ahead when the pass ends (see open).
  ::posix_fadvise(fd_, 0, 0, sequential ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_RANDOM);
}

void FileBackend::advise_will_need(std::uint64_t offset, std::uint64_t len) {
  ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(len), POSIX_FADV_WILLNEED);
}

std::expected<void, IoError> FileBackend::write_batch(std::span<const WriteAt> writes) {
  if (auto r = write_batch_runs(writes); !r) return std::unexpected(failed("write", r.error()));
  return {};
}

std::expected<void, IoError> FileBackend::write_batch_runs(std::span<const WriteAt> writes) {
  // The cached file hands its pages over in file order already; a copy is
  // made only for a batch that needs sorting.
  auto by_offset = [](const WriteAt& a, const WriteAt& b) { return a.offset < b.offset; };
  std::vector<WriteAt> reordered;
  std::span<const WriteAt> sorted = writes;
  if (!std::is_sorted(writes.begin(), writes.end(), by_offset)) {
    reordered.assign(writes.begin(), writes.end());
    std::sort(reordered.begin(), reordered.end(), by_offset);
    sorted = reordered;
  }
  // Runs of pieces that follow each other in the file.
  struct Run {
    std::uint64_t offset;
    std::size_t first;  // into `vec`
    std::size_t count;
    std::size_t bytes;
  };
  std::vector<iovec> vec;
  vec.reserve(sorted.size());
  std::vector<Run> runs;
  for (const WriteAt& w : sorted) {
    for_each_span_piece(w.offset, w.data, [&](std::uint64_t at, ByteView bytes, bool new_span) {
      if (runs.empty() || new_span || runs.back().offset + runs.back().bytes != at || runs.back().count == IOV_MAX) {
        runs.push_back(Run{at, vec.size(), 0, 0});
      }
      vec.push_back({const_cast<std::uint8_t*>(bytes.data()), bytes.size()});
      ++runs.back().count;
      runs.back().bytes += bytes.size();
    });
  }
  auto write_run = [&](const Run& run) {
    // A copy: a run written again after a short write starts over whole.
    std::vector<iovec> copy(vec.begin() + static_cast<std::ptrdiff_t>(run.first),
                            vec.begin() + static_cast<std::ptrdiff_t>(run.first + run.count));
    return pwritev_all(fd_, copy, run.offset);
  };
  std::size_t next = 0;
  if (runs.size() > 1) {
    std::lock_guard lock(aio_->mutex);
    std::expected<void, IoError> result;
    while (next < runs.size() && aio_->ready()) {
      std::size_t chunk = std::min<std::size_t>(runs.size() - next, kAioBatch);
      std::vector<iocb> blocks(chunk);
      std::vector<iocb*> pointers(chunk);
      for (std::size_t k = 0; k < chunk; ++k) {
        const Run& run = runs[next + k];
        iocb& b = blocks[k];
        std::memset(&b, 0, sizeof b);
        b.aio_data = k;
        b.aio_lio_opcode = IOCB_CMD_PWRITEV;
        b.aio_fildes = static_cast<std::uint32_t>(fd_);
        b.aio_buf = reinterpret_cast<std::uint64_t>(&vec[run.first]);
        b.aio_nbytes = run.count;
        b.aio_offset = static_cast<std::int64_t>(run.offset);
        pointers[k] = &b;
      }
      long submitted;
      do {
        submitted = ::syscall(SYS_io_submit, aio_->context, static_cast<long>(chunk), pointers.data());
      } while (submitted < 0 && errno == EINTR);
      if (submitted < 0) submitted = 0;
      // Reap every run that went in; those that did not complete whole,
      // or did not go in, are written here the ordinary way.
      std::vector<bool> done(chunk, false);
      std::vector<io_event> events(chunk);
      long reaped = 0;
      while (reaped < submitted) {
        long n = aio_->take_completed(events.data(), submitted - reaped);
        if (n == 0) {
          n = ::syscall(SYS_io_getevents, aio_->context, submitted - reaped, submitted - reaped, events.data(),
                        nullptr);
        }
        if (n < 0) {
          if (errno == EINTR) continue;
          break;
        }
        for (long e = 0; e < n; ++e) {
          std::size_t k = events[static_cast<std::size_t>(e)].data;
          std::int64_t res = events[static_cast<std::size_t>(e)].res;
          if (k >= chunk) continue;
          if (res < 0 && res != -EINTR && res != -EAGAIN) {
            if (result) result = std::unexpected(io_error_from_errno(static_cast<int>(-res)));
            done[k] = true;
          } else if (res >= 0 && static_cast<std::size_t>(res) == runs[next + k].bytes) {
            done[k] = true;
          }
        }
        reaped += n;
      }
      if (submitted < static_cast<long>(chunk) || reaped < submitted) aio_->give_up();
      for (std::size_t k = 0; k < chunk && result; ++k) {
        if (done[k]) continue;
        if (auto r = write_run(runs[next + k]); !r) result = std::unexpected(r.error());
      }
      next += chunk;
      if (!result) return result;
    }
  }
  for (; next < runs.size(); ++next) {
    if (auto r = write_run(runs[next]); !r) return r;
  }
  return {};
}

}  // namespace vask
