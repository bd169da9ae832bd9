#include "qiro/os/abandoned_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "qiro/testing/bytes.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets the last-written time of `path` itself (not of a link's target)
// `age` into the past.
void age_by(const fs::path& path, std::chrono::seconds age) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::map<std::string, bool> present(const fs::path& dir) {
  std::map<std::string, bool> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = true;
  return out;
}

// Another open file of the same path holds it as a writer in another
// process would: flock locks of different open files exclude each other.
TEST(AbandonedFiles, OnlyOldFilesOfTheNameThatNobodyHoldsAreRemoved) {
  test::TempDir dir("qiro-abandoned");
  const auto old = std::chrono::seconds(kAbandonedFileAge) + 60s;
  auto make = [&](const std::string& name, bool aged) {
    ASSERT_TRUE(test::write_file(dir / name, "partial"));
    if (aged) age_by(dir / name, old);
  };
  make(".part-left01", true);
  make(".part-fresh1", false);
  make(".part-held01", true);
  make(".part-dupd01", true);
  make(".part-toolong", true);
  make(".part-ab-def", true);
  make("x.part-abcdef", true);
  make("target", true);
  fs::create_directory(dir / ".part-folder");
  age_by(dir / ".part-folder", old);
  fs::create_symlink("target", dir / ".part-link01");
  age_by(dir / ".part-link01", old);
  ASSERT_EQ(::mkfifo(dir.file(".part-fifo01").c_str(), 0600), 0);
  age_by(dir / ".part-fifo01", old);

  const int held = ::open(dir.file(".part-held01").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(hold_while_written(held));
  // Held through a second descriptor of the open file after the first is
  // closed: closing before the rename keeps the file held.
  const int written = ::open(dir.file(".part-dupd01").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(written, 0);
  ASSERT_TRUE(hold_while_written(written));
  const int still = ::fcntl(written, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(still, 0);
  ::close(written);

  AbandonedFiles which{.named = [](std::string_view name) { return is_prefix_and_random(name, ".part-", 6); }};
  auto before = present(dir.path());
  EXPECT_EQ(remove_abandoned_files(dir.path().string(), which), 1u);
  before.erase(".part-left01");
  EXPECT_EQ(present(dir.path()), before);

  which.links = true;
  EXPECT_EQ(remove_abandoned_files(dir.path().string(), which), 1u);
  before.erase(".part-link01");
  EXPECT_EQ(present(dir.path()), before);
  EXPECT_EQ(test::read_file(dir / "target"), "partial");

  // Once their writers let go, the held files go too, and a younger limit
  // takes the fresh one.
  ::close(held);
  ::close(still);
  which.min_age = 0ms;
  EXPECT_EQ(remove_abandoned_files(dir.path().string(), which), 3u);
  for (const char* name : {".part-held01", ".part-dupd01", ".part-fresh1"}) before.erase(name);
  EXPECT_EQ(present(dir.path()), before);

  EXPECT_EQ(remove_abandoned_files(dir.file("missing"), which), 0u);
}

TEST(AbandonedFiles, TemporaryNames) {
  struct Case {
    std::string_view name;
    bool taken;
  } cases[] = {
      {".tmp-aZ09xy", true}, {".tmp-aZ09x", false}, {".tmp-aZ09xyz", false}, {".tmp-aZ-9xy", false},
      {".tmp-aZ\xC3\xA9yz", false}, {"x.tmp-aZ09xy", false}, {".tmp-", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_prefix_and_random(c.name, ".tmp-", 6), c.taken) << c.name;
  EXPECT_TRUE(is_prefix_and_random(".tmp-", ".tmp-", 0));
}

}  // namespace
}  // namespace qiro::os
