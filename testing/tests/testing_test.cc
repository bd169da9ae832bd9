/*
 * Tests the helpers for temporary directories, environment variables, files, bytes and captured
 * output against the real file system and process environment. Where cleanup is under test, the
 * objects live in an inner block, and what they should have undone is checked after it. What those
 * checks need is therefore kept in variables outside the block.
 */
#include <sys/stat.h>

#include <optional>

#include <gtest/gtest.h>

#include "qiro/testing/bytes.h"
#include "qiro/testing/home.h"
#include "qiro/testing/output.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::test {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, TwoAreDistinctPrivateAndRemovedWithTheirContents) {
  fs::path kept;
  {
    TempDir a("qiro-support"), b("qiro-support");
    ASSERT_NE(a.path(), b.path());
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(a.path().filename().string().rfind("qiro-support-", 0), 0u) << a.path();
    struct stat st {};
    ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and keeps the nine permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(a / "sub" / "deeper");
    ASSERT_TRUE(write_file(a / "sub" / "deeper" / "f.bin", "x"));
    EXPECT_EQ(a.file("f"), (a.path() / "f").string());
    // Copied out because `a` no longer exists when the path is checked.
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

// A variable set twice comes back to its first value, and one that did not
// exist is removed again, so one test's HOME never leaks into the next.
TEST(ScopedEnv, RestoresOldValuesAndRemovesNewOnes) {
  ::setenv("QIRO_TEST_SET", "before", 1);
  ::unsetenv("QIRO_TEST_UNSET");
  fs::path home;
  // An unset HOME counts as empty here and in the check after the block, since a std::string
  // cannot be built from null.
  const std::string old_home = ::getenv("HOME") ? ::getenv("HOME") : "";
  {
    ScopedEnv env;
    env.set("QIRO_TEST_SET", "one");
    env.set("QIRO_TEST_SET", "two");
    env.set("QIRO_TEST_UNSET", "x");
    EXPECT_STREQ(::getenv("QIRO_TEST_SET"), "two");
    // Declared after `env` and so destroyed before it.
    FakeHome fake;
    home = fake.path();
    EXPECT_EQ(::getenv("HOME"), fake.str());
    EXPECT_TRUE(fs::is_directory(fake.config()));
    EXPECT_TRUE(fs::is_directory(fake.renders()));
  }
  EXPECT_STREQ(::getenv("QIRO_TEST_SET"), "before");
  EXPECT_EQ(::getenv("QIRO_TEST_UNSET"), nullptr);
  EXPECT_EQ(::getenv("HOME") ? std::string(::getenv("HOME")) : "", old_home);
  EXPECT_FALSE(fs::exists(home));
  ::unsetenv("QIRO_TEST_SET");
}

TEST(Bytes, FilesRoundTripEveryByteAndReplaceOldContents) {
  TempDir dir;
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Longer than the next write on purpose: without truncation, 744 of these bytes would remain
  // after the 256 new ones.
  ASSERT_TRUE(write_file(dir / "a", std::string(1000, 'z')));
  ASSERT_TRUE(write_file(dir / "a", all));
  EXPECT_EQ(read_file(dir / "a"), all);
  EXPECT_EQ(read_bytes(dir / "a").size(), 256u);
  EXPECT_EQ(read_bytes(dir / "a")[255], 255);
  // The explicit length keeps the leading zero byte, where a plain C string would end.
  ASSERT_TRUE(write_file(dir / "b", bytes_of(std::string_view("\0q", 2))));
  EXPECT_EQ(read_file(dir / "b"), std::string("\0q", 2));
  // The parent directory does not exist and write_file does not create it, so the open fails.
  EXPECT_FALSE(write_file(dir / "missing" / "c", "x"));
  EXPECT_EQ(read_file(dir / "missing" / "c"), "");
}

TEST(Bytes, LittleEndianFieldsAndHex) {
  std::vector<std::uint8_t> b;
  put_le32(b, 2, 0x01020304u);
  EXPECT_EQ(hex(b), "000004030201");
  put_le16(b, 0, 0xBEEF);
  // Overlaps the 32-bit field: its last two bytes, 02 and 01, are replaced, and the vector grows
  // from 6 to 12 bytes.
  put_le64(b, 4, 0x1122334455667788ull);
  EXPECT_EQ(hex(b), "efbe04038877665544332211");
  append_le32(b, 7);
  EXPECT_EQ(b.size(), 16u);
  EXPECT_EQ(hex(std::span(b).subspan(12)), "07000000");
  EXPECT_EQ(u8_bytes("AB"), (std::vector<std::uint8_t>{0x41, 0x42}));
}

TEST(Output, CapturesWhatWasPrinted) {
  EXPECT_EQ(printed([] { std::printf("line %d\n", 1); }), "line 1\n");
  EXPECT_EQ(printed_to_stderr([] { std::fputs("oops\n", stderr); }), "oops\n");
}

}  // namespace
}  // namespace qiro::test
