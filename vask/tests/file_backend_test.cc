// The file back end on a real file: writes split at its internal
// boundaries land byte for byte, growth reads back as zeros, and batches
// land as their pieces would, in this process and after a fork.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <random>

#include "qiro/testing/temp_dir.h"
#include "vask/backend.h"

namespace vask {
namespace {

using qiro::test::TempDir;

TEST(FileBackend, PiecesAcrossWriteBoundariesAndGrowth) {
  TempDir dir;
  {
    auto file = FileBackend::open(dir.file("db"));
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->set_len(200000));
    EXPECT_EQ(*(*file)->len(), 200000u);
    EXPECT_EQ(*(*file)->read(150000, 4096), std::vector<std::uint8_t>(4096, 0));
    std::vector<std::uint8_t> model(200000, 0);
    std::mt19937 rng(3);
    // Runs of pieces of odd sizes (empty ones too) at odd offsets, some
    // far longer than one write call takes.
    for (int round = 0; round < 40; ++round) {
      std::vector<std::vector<std::uint8_t>> pieces(1 + rng() % 6);
      std::size_t total = 0;
      for (auto& p : pieces) {
        p.resize(rng() % 3 == 0 ? 0 : rng() % (round % 2 ? 40000 : 5000));
        for (auto& b : p) b = static_cast<std::uint8_t>(rng());
        total += p.size();
      }
      const std::uint64_t offset = rng() % (model.size() - total);
      std::vector<ByteView> spans(pieces.begin(), pieces.end());
      if (pieces.size() == 1) {
        ASSERT_TRUE((*file)->write(offset, spans[0]));
      } else {
        ASSERT_TRUE((*file)->write_pieces(offset, spans));
      }
      std::uint64_t at = offset;
      for (const auto& p : pieces) {
        std::copy(p.begin(), p.end(), model.begin() + static_cast<long>(at));
        at += p.size();
      }
    }
    EXPECT_EQ(*(*file)->read(0, model.size()), model);
    ASSERT_TRUE((*file)->set_len(5000));
    EXPECT_EQ(*(*file)->len(), 5000u);
  }
}

// Pages written together in one call land exactly where writing them one by
// one would put them, empty pieces and all.
TEST(FileBackend, WritesPiecesInOrder) {
  TempDir dir;
  auto file = FileBackend::open(dir.file("db"));
  ASSERT_TRUE(file);
  std::vector<std::vector<std::uint8_t>> parts = {std::vector<std::uint8_t>(4096, 1), {},
                                                  std::vector<std::uint8_t>(300, 2),
                                                  std::vector<std::uint8_t>(8192, 3)};
  std::vector<ByteView> pieces(parts.begin(), parts.end());
  ASSERT_TRUE((*file)->write_pieces(100, pieces));
  auto back = (*file)->read(0, 100 + 4096 + 300 + 8192);
  ASSERT_TRUE(back);
  std::vector<std::uint8_t> expected(100, 0);
  for (const auto& p : parts) expected.insert(expected.end(), p.begin(), p.end());
  EXPECT_EQ(*back, expected);
}

// A batch given out of file order, with neighbours that join into one run,
// a gap, an empty piece and a piece past the end, leaves the bytes of
// writing each piece alone.
TEST(FileBackend, WritesBatchAtOffsets) {
  TempDir dir;
  auto file = FileBackend::open(dir.file("db"));
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write(0, std::vector<std::uint8_t>(20000, 9)));
  std::vector<std::vector<std::uint8_t>> parts = {std::vector<std::uint8_t>(4096, 1), std::vector<std::uint8_t>(4096, 2),
                                                  {}, std::vector<std::uint8_t>(100, 3),
                                                  std::vector<std::uint8_t>(4096, 4)};
  std::vector<WriteAt> batch = {{8192, parts[1]}, {24000, parts[4]}, {4096, parts[0]}, {500, parts[2]},
                                {16000, parts[3]}};
  ASSERT_TRUE((*file)->write_batch(batch));
  std::vector<std::uint8_t> expected(20000, 9);
  for (const WriteAt& w : batch) {
    if (expected.size() < w.offset + w.data.size()) expected.resize(w.offset + w.data.size(), 0);
    std::copy(w.data.begin(), w.data.end(), expected.begin() + static_cast<std::ptrdiff_t>(w.offset));
  }
  auto back = (*file)->read(0, expected.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, expected);
}

// A batch whose runs go to the kernel together still reports a run the
// system refuses (here past the file size limit) with its own error, and a
// file opened before a fork still writes batches in the child.
TEST(FileBackend, BatchReportsARefusedRunAndWorksAfterFork) {
  TempDir dir;
  auto file = FileBackend::open(dir.file("db"));
  ASSERT_TRUE(file);
  std::vector<std::uint8_t> a(4096, 1), b(4096, 2);
  ASSERT_TRUE((*file)->write_batch(std::vector<WriteAt>{{0, a}, {8192, b}}));
  pid_t child = ::fork();
  if (child == 0) {
    // Runs below the limit are written in the child; one past it fails.
    std::vector<std::uint8_t> c(4096, 3);
    bool ok = static_cast<bool>((*file)->write_batch(std::vector<WriteAt>{{4096, c}, {16384, c}}));
    auto back = (*file)->read(0, 16384 + 4096);
    ok = ok && back && (*back)[4096] == 3 && (*back)[16384] == 3 && (*back)[8192] == 2;
    // A file of the child's own, its batches going to the kernel together.
    auto own = FileBackend::open(dir.file("db2"));
    ok = ok && own && (*own)->write_batch(std::vector<WriteAt>{{0, c}, {8192, c}});
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{65536, 65536};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto refused = own ? (*own)->write_batch(std::vector<WriteAt>{{20480, c}, {1 << 20, c}})
                       : std::expected<void, IoError>{};
    auto own_back = own ? (*own)->read(20480, 4096) : std::expected<std::vector<std::uint8_t>, IoError>{};
    ok = ok && !refused && refused.error().code == EFBIG && own_back && (*own_back)[0] == 3;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}


}  // namespace
}  // namespace vask
