#include "blob_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qiro::hub::detail {

namespace {

// Write-back is started for every this many bytes written. Without it the
// whole file would still be in memory, unwritten, when the download ends,
// and the sync before publishing it would wait for all of it.
constexpr std::uint64_t kWriteBackStep = 8u << 20;

constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace

BlobWriter::BlobWriter(runtime::Executor executor, int fd, std::uint64_t offset, Sha256* hash)
    : fd_(fd),
      offset_(offset),
      hash_(hash),
      memory_(std::make_unique_for_overwrite<char[]>(kBufferSize * kBuffers)),
      users_(kBuffers),
      free_(std::move(executor), kBuffers) {
  for (std::size_t i = 0; i < kBuffers; ++i) free_.try_send(boost::system::error_code{}, i);
  writer_ = std::thread([this] { write_loop(); });
  if (hash_) hasher_ = std::thread([this] { hash_loop(); });
}

BlobWriter::~BlobWriter() {
  for (Queue* q : {&writes_, &hashes_}) {
    {
      std::lock_guard lock(q->mutex);
      q->closing = true;
    }
    q->ready.notify_one();
  }
  writer_.join();
  if (hasher_.joinable()) hasher_.join();
}

runtime::Task<std::span<char>> BlobWriter::take() {
  auto [ec, index] = co_await free_.async_receive(kTuple);
  // The channel is neither closed nor cancelled while the writer lives.
  current_ = ec ? 0 : index;
  co_return std::span<char>(memory_.get() + current_ * kBufferSize, kBufferSize);
}

void BlobWriter::push(Queue& q, std::size_t index, std::size_t size) {
  {
    std::lock_guard lock(q.mutex);
    q.items.emplace_back(index, size);
  }
  q.ready.notify_one();
}

void BlobWriter::submit(std::size_t size) {
  if (size == 0) {
    free_.try_send(boost::system::error_code{}, current_);
    return;
  }
  users_[current_].store(hash_ ? 2 : 1, std::memory_order_relaxed);
  push(writes_, current_, size);
  if (hash_) push(hashes_, current_, size);
}

bool BlobWriter::pop(Queue& q, std::pair<std::size_t, std::size_t>& item) {
  std::unique_lock lock(q.mutex);
  q.ready.wait(lock, [&] { return q.closing || !q.items.empty(); });
  if (q.items.empty()) return false;
  item = q.items.front();
  q.items.pop_front();
  return true;
}

void BlobWriter::release(std::size_t index) {
  if (users_[index].fetch_sub(1, std::memory_order_acq_rel) == 1) {
    free_.try_send(boost::system::error_code{}, index);
  }
}

runtime::Task<int> BlobWriter::drain() {
  // Every buffer back in the channel means every one was written and hashed.
  for (std::size_t i = 0; i < kBuffers; ++i) (void)co_await free_.async_receive(kTuple);
  for (std::size_t i = 0; i < kBuffers; ++i) free_.try_send(boost::system::error_code{}, i);
  co_return error();
}

void BlobWriter::write_loop() {
  std::uint64_t write_back_from = offset_;
  std::pair<std::size_t, std::size_t> item;
  while (pop(writes_, item)) {
    auto [index, size] = item;
    const char* data = memory_.get() + index * kBufferSize;
    while (size > 0 && error() == 0) {
      ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_.store(n < 0 ? errno : EIO, std::memory_order_release);
        break;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
      offset_ += static_cast<std::uint64_t>(n);
    }
    if (error() == 0 && offset_ - write_back_from >= kWriteBackStep) {
      // Only a hint to start writing: the sync before publishing still
      // waits for every byte and reports any failure.
      ::sync_file_range(fd_, static_cast<off_t>(write_back_from), static_cast<off_t>(offset_ - write_back_from),
                        SYNC_FILE_RANGE_WRITE);
      write_back_from = offset_;
    }
    release(index);
  }
}

void BlobWriter::hash_loop() {
  std::pair<std::size_t, std::size_t> item;
  while (pop(hashes_, item)) {
    hash_->update(std::string_view(memory_.get() + item.first * kBufferSize, item.second));
    release(item.first);
  }
}

}  // namespace qiro::hub::detail
