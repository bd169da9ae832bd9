// The byte array under a database: the interface every file operation of
// the engine goes through, and its file implementation with a whole-file
// lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vask {

// The platform's I/O error: errno value and its text.
struct IoError {
  int code = 0;
  std::string message;
};

// One piece of a batched write: `data` goes to `offset`.
struct WriteAt {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> data;
};

// A flat, growable array of bytes. Every operation may be called from any
// thread concurrently with any other.
class DatabaseBackend {
 public:
  virtual ~DatabaseBackend() = default;
  virtual std::string debug() const = 0;
  virtual std::expected<std::uint64_t, IoError> len() = 0;
  // Exactly `len` bytes from `offset`; reading past the end is an error.
  virtual std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset,
                                                                 std::size_t len) = 0;
  // The same into `out` (exactly out.size() bytes), for a reader that reuses
  // one buffer. By default through read().
  virtual std::expected<void, IoError> read_into(std::uint64_t offset, std::span<std::uint8_t> out) {
    auto bytes = read(offset, out.size());
    if (!bytes) return std::unexpected(bytes.error());
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return {};
  }
  virtual std::expected<void, IoError> set_len(std::uint64_t len) = 0;
  // Makes written data durable; `eventual` may relax that where supported.
  virtual std::expected<void, IoError> sync_data(bool eventual) = 0;
  virtual std::expected<void, IoError> write(std::uint64_t offset,
                                             std::span<const std::uint8_t> data) = 0;
  // The pieces one after another from `offset`, as if written in turn (the
  // default does exactly that; a file may do it in one call).
  virtual std::expected<void, IoError> write_pieces(
      std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) {
    for (auto piece : pieces) {
      if (auto r = write(offset, piece); !r) return r;
      offset += piece.size();
    }
    return {};
  }
  // Every piece written, in no particular order among themselves (the
  // pieces never overlap); on failure some of them may have been written.
  // The default writes them one by one in the order given; a file may
  // hand them to the system together.
  virtual std::expected<void, IoError> write_batch(std::span<const WriteAt> writes) {
    for (const WriteAt& w : writes) {
      if (auto r = write(w.offset, w.data); !r) return r;
    }
    return {};
  }
  // A pass that reads the file front to back in long runs begins (true) or
  // ends (false); a file may read ahead for it. Nothing by default.
  virtual void advise_sequential(bool /*sequential*/) {}
  // The bytes [offset, offset + len) will all be read soon: a file may start
  // reading them in the background. Nothing by default.
  virtual void advise_will_need(std::uint64_t /*offset*/, std::uint64_t /*len*/) {}
};

// Why opening a database file failed.
enum class OpenFileError { AlreadyOpen, Io };

// One open file holding an exclusive whole-file lock (flock) for its whole
// life; a second open of the same file, from this process or another,
// fails with AlreadyOpen. Files are created with mode 0600 and opened
// close-on-exec.
class FileBackend final : public DatabaseBackend {
 public:
  // Opens (creating when absent, never truncating) and locks `path`.
  static std::expected<std::unique_ptr<FileBackend>, std::pair<OpenFileError, IoError>> open(
      const std::string& path);
  ~FileBackend() override;
  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;

  std::string debug() const override;
  std::expected<std::uint64_t, IoError> len() override;
  std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset,
                                                         std::size_t len) override;
  std::expected<void, IoError> read_into(std::uint64_t offset, std::span<std::uint8_t> out) override;
  std::expected<void, IoError> set_len(std::uint64_t len) override;
  std::expected<void, IoError> sync_data(bool eventual) override;
  std::expected<void, IoError> write(std::uint64_t offset,
                                     std::span<const std::uint8_t> data) override;
  std::expected<void, IoError> write_pieces(
      std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) override;
  // Pieces that follow each other within one 4 KiB block of the file go
  // out as one run; the runs go to the kernel together through AIO where
  // the system allows it, else one pwritev per run.
  std::expected<void, IoError> write_batch(std::span<const WriteAt> writes) override;
  void advise_sequential(bool sequential) override;
  void advise_will_need(std::uint64_t offset, std::uint64_t len) override;

 private:
  struct Aio;
  explicit FileBackend(int fd);
  int fd_;
  std::unique_ptr<Aio> aio_;
};

IoError io_error_from_errno(int code);

}  // namespace vask
