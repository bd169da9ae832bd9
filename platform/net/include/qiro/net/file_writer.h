#pragma once
// Writes a download to its file on a thread of its own, so that receiving
// the next bytes and writing these overlap.
// For a file that is synced at the end, writing can also start the disk's
// write-back as it goes (every few MiB), so that the sync finds little left
// to do.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "qiro/runtime/runtime.h"

namespace qiro::net {

// Used by one task at a time: take() a buffer, fill it, submit() it (every
// buffer taken is submitted, with size 0 when it holds nothing). The
// file descriptor must outlive the writer and is not written by this
// process's other tasks until drain() has returned.
class FileWriter {
 public:
  // Writes from `offset` of `fd` on; a pipe or socket, which has no
  // offsets, is written in order. With `write_back`, write-back is started
  // as the file grows; without, the system writes it back when it chooses.
  FileWriter(runtime::Executor executor, int fd, std::uint64_t offset, bool write_back);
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

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<std::size_t, std::size_t>> items;  // buffer, size
    bool closing = false;
  };
  void write_loop();
  // The next item; false once the queue is closing and empty.
  bool pop(std::pair<std::size_t, std::size_t>& item);

  int fd_;
  std::uint64_t offset_;
  bool positioned_;
  bool write_back_;
  std::unique_ptr<char[]> memory_;
  // Indices of free buffers; never fuller than kBuffers, so sends never wait.
  runtime::Channel<std::size_t> free_;
  std::size_t current_ = 0;
  std::atomic<int> error_{0};
  Queue writes_;
  std::thread writer_;
};

}  // namespace qiro::net
