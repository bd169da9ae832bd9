#include "qiro/net/file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qiro/testing/temp_dir.h"

namespace qiro::net {
namespace {

using namespace std::chrono_literals;

std::string pattern(std::size_t size, std::size_t seed = 0) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4093) & 0xff);
  return s;
}

std::string file_text(int fd) {
  std::string out;
  char buffer[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

class FileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1}));
    fd_ = ::open(dir_.file("out.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }

  // Writes `pieces` through one writer from `offset` of the file, each
  // drained before `between` runs with the number of the piece written;
  // whether the writer noticed another writer, and the bytes it showed.
  std::pair<bool, std::string> write(std::vector<std::string> pieces, std::uint64_t offset,
                                     std::function<void(std::size_t)> between = {}) {
    std::string seen;
    FileWriterExtras extras{.inspect = [&seen](std::span<const char> b) { seen.append(b.data(), b.size()); },
                            .notice_other_writers = true};
    bool other = runtime_->block_on(
        [](int fd, std::uint64_t offset, FileWriterExtras extras, std::vector<std::string> pieces,
           std::function<void(std::size_t)> between) -> runtime::Task<bool> {
          FileWriter writer(co_await boost::asio::this_coro::executor, fd, offset, true, std::move(extras));
          for (std::size_t p = 0; p < pieces.size(); ++p) {
            std::string_view rest = pieces[p];
            while (!rest.empty()) {
              auto buffer = co_await writer.take();
              std::size_t n = std::min(rest.size(), buffer.size());
              std::copy_n(rest.data(), n, buffer.data());
              writer.submit(n);
              rest.remove_prefix(n);
            }
            EXPECT_EQ(co_await writer.drain(), 0);
            if (between) between(p);
          }
          EXPECT_EQ(co_await writer.drain(), 0);
          co_return writer.other_writer();
        }(fd_, offset, std::move(extras), std::move(pieces), std::move(between)));
    return {other, seen};
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  test::TempDir dir_{"qiro-file-writer"};
  int fd_ = -1;
};

// Pieces of several buffers and not a whole number of them, appended
// after bytes already in the file: all written in place and shown to the
// inspector in order, and nothing else wrote the file.
TEST_F(FileWriterTest, WritesAndShowsEveryByteInOrder) {
  const std::string head = pattern(1000, 9);
  ASSERT_EQ(::pwrite(fd_, head.data(), head.size(), 0), ssize_t(head.size()));
  std::vector<std::string> pieces = {pattern(FileWriter::kBufferSize * 3 + 12345, 1), pattern(17, 2),
                                     pattern(FileWriter::kBufferSize * 9 + 1, 3)};
  auto [other, seen] = write(pieces, head.size());
  EXPECT_FALSE(other);
  const std::string all = pieces[0] + pieces[1] + pieces[2];
  EXPECT_TRUE(seen == all) << seen.size() << " of " << all.size() << " bytes shown";
  EXPECT_TRUE(file_text(fd_) == head + all);
}

// Another descriptor changes the file between two of the writer's writes
// or after its last one: the writer says so.
TEST_F(FileWriterTest, NoticesAnotherWriter) {
  struct Case {
    const char* name;
    std::size_t after_piece;  // 1: after the last piece
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"same-size overwrite", 0,
       [](const std::string& path) {
         int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_EQ(::pwrite(fd, "ZZZZ", 4, 10), 4);
         ::close(fd);
       }},
      {"truncation and rewrite", 0,
       [](const std::string& path) {
         int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
         ASSERT_EQ(::write(fd, "ZZZZ", 4), 4);
         ::close(fd);
       }},
      {"append", 0,
       [](const std::string& path) {
         int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_EQ(::write(fd, "ZZZZ", 4), 4);
         ::close(fd);
       }},
      {"overwrite after the last write", 1,
       [](const std::string& path) {
         int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_EQ(::pwrite(fd, "ZZZZ", 4, 10), 4);
         ::close(fd);
       }},
  };
  const std::string path = dir_.file("out.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    auto [other, seen] = write({pattern(300'000, 1), pattern(300'000, 2)}, 0, [&](std::size_t piece) {
      if (piece != c.after_piece) return;
      // Past the granularity of the file's change times, so that a
      // system without fine-grained times tells this change from ours.
      std::this_thread::sleep_for(20ms);
      c.change(path);
    });
    EXPECT_TRUE(other);
  }
}

}  // namespace
}  // namespace qiro::net
