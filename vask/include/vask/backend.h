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

#include "vask/types.h"

namespace vask {

// The platform's I/O error: errno value and its text, with what was being
// done ("read", "write", "sync", ...) and the file's path where the back end
// knows them (both empty otherwise).
struct IoError {
  int code = 0;
  std::string message;
  std::string operation;
  std::string path;
};

// One piece of a batched write: `data` goes to `offset`.
struct WriteAt {
  std::uint64_t offset = 0;
  ByteView data;
};

// A flat, growable array of bytes. Every operation may be called from any
// thread concurrently with any other; a back end keeps no error state (the
// cached file above it remembers the first failure). Every failure is the
// platform's IoError.
class DatabaseBackend {
 public:
  virtual ~DatabaseBackend() = default;
  // A short diagnostic description of the back end (never fails).
  virtual std::string debug() const = 0;
  // The current length in bytes.
  virtual std::expected<std::uint64_t, IoError> len() = 0;
  // Exactly `len` bytes from `offset`; reading past the end is an error,
  // never a short result. `len` 0 touches nothing.
  virtual std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset,
                                                                 std::size_t len) = 0;
  // The same into `out` (exactly out.size() bytes), for a reader that reuses
  // one buffer; on failure `out` holds unspecified bytes. By default through
  // read().
  virtual std::expected<void, IoError> read_into(std::uint64_t offset, std::span<std::uint8_t> out) {
    auto bytes = read(offset, out.size());
    if (!bytes) return std::unexpected(bytes.error());
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return {};
  }
  // Cuts or extends to `len` bytes; bytes added read as zeros.
  virtual std::expected<void, IoError> set_len(std::uint64_t len) = 0;
  // Makes every completed write and length change durable before it
  // returns; `eventual` says the caller only needs them durable in the end,
  // which a back end may use to sync more cheaply (the file ignores it).
  virtual std::expected<void, IoError> sync_data(bool eventual) = 0;
  // All of `data` at `offset` (the array grows when it ends past the end).
  // On failure part of the range may have been written; empty data does
  // nothing.
  virtual std::expected<void, IoError> write(std::uint64_t offset, ByteView data) = 0;
  // The pieces one after another from `offset`, as if written in turn (the
  // default does exactly that; a file may do it in one call). On failure
  // any prefix of them may have been written.
  virtual std::expected<void, IoError> write_pieces(std::uint64_t offset, std::span<const ByteView> pieces) {
    for (auto piece : pieces) {
      if (auto r = write(offset, piece); !r) return r;
      offset += piece.size();
    }
    return {};
  }
  // Every piece written, in no particular order among themselves (the
  // pieces never overlap); on failure any of them, not only a prefix, may
  // have been written. The default writes them one by one in the order
  // given; a file may hand them to the system together.
  virtual std::expected<void, IoError> write_batch(std::span<const WriteAt> writes) {
    for (const WriteAt& w : writes) {
      if (auto r = write(w.offset, w.data); !r) return r;
    }
    return {};
  }
  // A pass that reads the file front to back in long runs begins (true) or
  // ends (false); a file may read ahead for it. A hint only: nothing by
  // default, and it never fails.
  virtual void advise_sequential(bool /*sequential*/) {}
  // The bytes [offset, offset + len) will all be read soon: a file may start
  // reading them in the background. A hint only, as above.
  virtual void advise_will_need(std::uint64_t /*offset*/, std::uint64_t /*len*/) {}
};

// Why opening a database file failed.
enum class OpenFileError { kAlreadyOpen, kIo };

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
  std::expected<void, IoError> write(std::uint64_t offset, ByteView data) override;
  std::expected<void, IoError> write_pieces(std::uint64_t offset, std::span<const ByteView> pieces) override;
  // Pieces that follow each other within one 4 KiB block of the file go
  // out as one run; the runs go to the kernel together through AIO where
  // the system allows it, else one pwritev per run.
  std::expected<void, IoError> write_batch(std::span<const WriteAt> writes) override;
  void advise_sequential(bool sequential) override;
  void advise_will_need(std::uint64_t offset, std::uint64_t len) override;

 private:
  struct Aio;
  FileBackend(int fd, std::string path);
  // `error` with this file's path and `operation` filled in.
  IoError failed(const char* operation, IoError error) const;
  std::expected<void, IoError> write_batch_runs(std::span<const WriteAt> writes);
  int fd_;
  std::string path_;
  std::unique_ptr<Aio> aio_;
};

IoError io_error_from_errno(int code);

}  // namespace vask
