#include "qiro/net/file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qiro::net {

namespace {

// Write-back is started for every this many bytes written. Without it the
// whole file would still be in memory, unwritten, when the download ends,
// and the sync before publishing it would wait for all of it.
constexpr std::uint64_t kWriteBackStep = 8u << 20;

constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace

FileWriter::FileWriter(runtime::Executor executor, int fd, std::uint64_t offset, bool write_back)
    : fd_(fd),
      offset_(offset),
      positioned_(::lseek(fd, 0, SEEK_CUR) >= 0),
      write_back_(write_back && positioned_),
      memory_(std::make_unique_for_overwrite<char[]>(kBufferSize * kBuffers)),
      free_(std::move(executor), kBuffers) {
  for (std::size_t i = 0; i < kBuffers; ++i) free_.try_send(boost::system::error_code{}, i);
  writer_ = std::thread([this] { write_loop(); });
}

FileWriter::~FileWriter() {
  {
    std::lock_guard lock(writes_.mutex);
    writes_.closing = true;
  }
  writes_.ready.notify_one();
  writer_.join();
}

runtime::Task<std::span<char>> FileWriter::take() {
  auto [ec, index] = co_await free_.async_receive(kTuple);
  // The channel is neither closed nor cancelled while the writer lives.
  current_ = ec ? 0 : index;
  co_return std::span<char>(memory_.get() + current_ * kBufferSize, kBufferSize);
}

void FileWriter::submit(std::size_t size) {
  if (size == 0) {
    free_.try_send(boost::system::error_code{}, current_);
    return;
  }
  {
    std::lock_guard lock(writes_.mutex);
    writes_.items.emplace_back(current_, size);
  }
  writes_.ready.notify_one();
}

bool FileWriter::pop(std::pair<std::size_t, std::size_t>& item) {
  std::unique_lock lock(writes_.mutex);
  writes_.ready.wait(lock, [&] { return writes_.closing || !writes_.items.empty(); });
  if (writes_.items.empty()) return false;
  item = writes_.items.front();
  writes_.items.pop_front();
  return true;
}

runtime::Task<int> FileWriter::drain() {
  // Every buffer back in the channel means every one was written.
  for (std::size_t i = 0; i < kBuffers; ++i) (void)co_await free_.async_receive(kTuple);
  for (std::size_t i = 0; i < kBuffers; ++i) free_.try_send(boost::system::error_code{}, i);
  co_return error();
}

void FileWriter::write_loop() {
  std::uint64_t write_back_from = offset_;
  std::pair<std::size_t, std::size_t> item;
  while (pop(item)) {
    auto [index, size] = item;
    const char* data = memory_.get() + index * kBufferSize;
    while (size > 0 && error() == 0) {
      ssize_t n = positioned_ ? ::pwrite(fd_, data, size, static_cast<off_t>(offset_)) : ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_.store(n < 0 ? errno : EIO, std::memory_order_release);
        break;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
      offset_ += static_cast<std::uint64_t>(n);
    }
    if (write_back_ && error() == 0 && offset_ - write_back_from >= kWriteBackStep) {
      // Only a hint to start writing: the sync before publishing still
      // waits for every byte and reports any failure.
      ::sync_file_range(fd_, static_cast<off_t>(write_back_from), static_cast<off_t>(offset_ - write_back_from),
                        SYNC_FILE_RANGE_WRITE);
      write_back_from = offset_;
    }
    free_.try_send(boost::system::error_code{}, index);
  }
}

}  // namespace qiro::net
