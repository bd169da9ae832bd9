#pragma once
// Writes a download to its file on a thread of its own, so that receiving
// the next bytes and writing these overlap.
// For a file that is synced at the end, writing can also start the disk's
// write-back as it goes (every few MiB), so that the sync finds little left
// to do. The bytes can also be handed, in order, to a function on a third
// thread (a digest of them), and the writer can notice another program
// writing the same file.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "qiro/runtime/runtime.h"

namespace qiro::net {

// What a FileWriter does beside writing.
struct FileWriterExtras {
  // Called with the bytes of each buffer in the order they were
  // submitted, on a thread of its own, while the writer's thread writes
  // them; a buffer is taken again once both are done with it. Called
  // for every buffer submitted, also after a write failed.
  std::function<void(std::span<const char>)> inspect;
  // Before each write to a file (not a pipe), and in drain(), the file
  // is checked to be as this writer left it: same size, same change and
  // modification times. other_writer() then tells whether it was not.
  bool notice_other_writers = false;
};

// Used by one task at a time: take() a buffer, fill it, submit() it (every
// buffer taken is submitted, with size 0 when it holds nothing). The
// file descriptor must outlive the writer and is not written by this
// process's other tasks until drain() has returned.
class FileWriter {
 public:
  // Writes from `offset` of `fd` on; a pipe or socket, which has no
  // offsets, is written in order. With `write_back`, write-back is started
  // as the file grows; without, the system writes it back when it chooses.
  FileWriter(runtime::Executor executor, int fd, std::uint64_t offset, bool write_back,
             FileWriterExtras extras = {});
  // Waits for the thread; what was submitted is written first.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  static constexpr std::size_t kBufferSize = 1u << 20;
  static constexpr std::size_t kBuffers = 8;

  // A free buffer of kBufferSize bytes; waits (without holding the thread)
  // while all are in use.
  runtime::Task<std::span<char>> take();
  // Hands over the first `size` bytes of the buffer from the last take().
  void submit(std::size_t size);
  // Waits until everything submitted is written; 0, or the errno
  // of the first write that failed (later writes are then skipped).
  runtime::Task<int> drain();
  // The errno of the first failed write so far, or 0.
  int error() const { return error_.load(std::memory_order_acquire); }
  // With notice_other_writers: whether the file was found changed between
  // this writer's writes (by another program or another descriptor), up to
  // the last write done, or up to the end of the last drain().
  bool other_writer() const { return other_writer_.load(std::memory_order_acquire); }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<std::size_t, std::size_t>> items;  // buffer, size
    bool closing = false;
  };
  void write_loop();
  void inspect_loop();
  // The next item of `queue`; false once it is closing and empty.
  static bool pop(Queue& queue, std::pair<std::size_t, std::size_t>& item);
  // One consumer is done with buffer `index`; the last one frees it.
  void release(std::size_t index);
  // Whether the file is still as `last_` says (checks and records when it
  // is not); false also when it cannot be read.
  bool still_as_left();

  int fd_;
  std::uint64_t offset_;
  bool positioned_;
  bool write_back_;
  std::unique_ptr<char[]> memory_;
  // Indices of free buffers; never fuller than kBuffers, so sends never wait.
  runtime::Channel<std::size_t> free_;
  std::size_t current_ = 0;
  std::atomic<int> error_{0};
  FileWriterExtras extras_;
  // Per buffer, how many consumers (writer, inspector) still use it.
  std::unique_ptr<std::atomic<int>[]> users_;
  // The file as the last write left it (notice_other_writers).
  struct Left {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    bool known = false;
  };
  std::mutex left_mutex_;
  Left last_;
  std::atomic<bool> other_writer_{false};
  Queue writes_;
  Queue inspections_;
  std::thread writer_;
  std::thread inspector_;
};

}  // namespace qiro::net
