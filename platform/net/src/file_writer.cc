#include "qiro/net/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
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

FileWriter::FileWriter(runtime::Executor executor, int fd, std::uint64_t offset, bool write_back,
                       FileWriterExtras extras)
    : fd_(fd),
      offset_(offset),
      positioned_(::lseek(fd, 0, SEEK_CUR) >= 0),
      write_back_(write_back && positioned_),
      memory_(std::make_unique_for_overwrite<char[]>(kBufferSize * kBuffers)),
      free_(std::move(executor), kBuffers),
      extras_(std::move(extras)),
      users_(std::make_unique<std::atomic<int>[]>(kBuffers)) {
  extras_.notice_other_writers = extras_.notice_other_writers && positioned_;
  if (extras_.notice_other_writers) {
    // What the file is like before the first write; a change from here on
    // is someone else's.
    (void)still_as_left();
  }
  for (std::size_t i = 0; i < kBuffers; ++i) free_.try_send(boost::system::error_code{}, i);
  writer_ = std::thread([this] { write_loop(); });
  if (extras_.inspect) inspector_ = std::thread([this] { inspect_loop(); });
}

FileWriter::~FileWriter() {
  for (Queue* queue : {&writes_, &inspections_}) {
    {
      std::lock_guard lock(queue->mutex);
      queue->closing = true;
    }
    queue->ready.notify_one();
  }
  writer_.join();
  if (inspector_.joinable()) inspector_.join();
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
  users_[current_].store(extras_.inspect ? 2 : 1, std::memory_order_relaxed);
  for (Queue* queue : {&writes_, &inspections_}) {
    if (queue == &inspections_ && !extras_.inspect) break;
    {
      std::lock_guard lock(queue->mutex);
      queue->items.emplace_back(current_, size);
    }
    queue->ready.notify_one();
  }
}

bool FileWriter::pop(Queue& queue, std::pair<std::size_t, std::size_t>& item) {
  std::unique_lock lock(queue.mutex);
  queue.ready.wait(lock, [&] { return queue.closing || !queue.items.empty(); });
  if (queue.items.empty()) return false;
  item = queue.items.front();
  queue.items.pop_front();
  return true;
}

void FileWriter::release(std::size_t index) {
  if (users_[index].fetch_sub(1, std::memory_order_acq_rel) == 1) free_.try_send(boost::system::error_code{}, index);
}

bool FileWriter::still_as_left() {
  struct stat st;
  std::lock_guard lock(left_mutex_);
  Left now;
  if (::fstat(fd_, &st) == 0) {
    now = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
           static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
           st.st_ctim.tv_nsec, true};
  }
  bool same = now.known && last_.known && now.dev == last_.dev && now.ino == last_.ino && now.size == last_.size &&
              now.mtime_s == last_.mtime_s && now.mtime_ns == last_.mtime_ns && now.ctime_s == last_.ctime_s &&
              now.ctime_ns == last_.ctime_ns;
  last_ = now;
  return same;
}

void FileWriter::inspect_loop() {
  std::pair<std::size_t, std::size_t> item;
  while (pop(inspections_, item)) {
    auto [index, size] = item;
    extras_.inspect(std::span<const char>(memory_.get() + index * kBufferSize, size));
    release(index);
  }
}

runtime::Task<int> FileWriter::drain() {
  // Every buffer back in the channel means every one was written.
  for (std::size_t i = 0; i < kBuffers; ++i) (void)co_await free_.async_receive(kTuple);
  for (std::size_t i = 0; i < kBuffers; ++i) free_.try_send(boost::system::error_code{}, i);
  if (extras_.notice_other_writers && !still_as_left()) other_writer_.store(true, std::memory_order_release);
  co_return error();
}

void FileWriter::write_loop() {
  std::uint64_t write_back_from = offset_;
  std::pair<std::size_t, std::size_t> item;
  while (pop(writes_, item)) {
    auto [index, size] = item;
    const char* data = memory_.get() + index * kBufferSize;
    // A change since the last write (or since the start) is another
    // writer's: this one writes nothing else to the file meanwhile.
    if (extras_.notice_other_writers && error() == 0 && !still_as_left()) {
      other_writer_.store(true, std::memory_order_release);
    }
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
    if (extras_.notice_other_writers) (void)still_as_left();
    if (write_back_ && error() == 0 && offset_ - write_back_from >= kWriteBackStep) {
      // Only a hint to start writing: the sync before publishing still
      // waits for every byte and reports any failure.
      ::sync_file_range(fd_, static_cast<off_t>(write_back_from), static_cast<off_t>(offset_ - write_back_from),
                        SYNC_FILE_RANGE_WRITE);
      write_back_from = offset_;
    }
    release(index);
  }
}

}  // namespace qiro::net
