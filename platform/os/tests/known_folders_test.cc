/*
 * Checks that home_dir takes its path from HOME and refuses one that is not UTF-8, and that
 * is_valid_utf8 rejects overlong, surrogate, out-of-range and incomplete sequences.
 */
#include "qiro/os/known_folders.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "qiro/os/utf8.h"

namespace qiro::os {
namespace {

TEST(KnownFoldersTest, HomeComesFromTheEnvironment) {
  // Copied into a string before setenv, which may invalidate what getenv returned.
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", "/tmp/some home", 1);
  EXPECT_EQ(home_dir().value(), "/tmp/some home");
  // The byte 0xff occurs nowhere in well-formed UTF-8, so the rest of the path cannot matter.
  setenv("HOME", "/tmp/\xff", 1);
  EXPECT_EQ(home_dir().error(), KnownFolderError::kNotUnicode);
  setenv("HOME", saved.c_str(), 1);
}

TEST(Utf8Test, AcceptsWellFormedAndRejectsMalformed) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},            // é
      {"\xe6\x97\xa5", true},        // 日
      {"\xf0\x9f\x98\x80", true},    // emoji
      {"\xc0\xaf", false},           // overlong
      {"\xe0\x80\xaf", false},       // overlong
      {"\xed\xa0\x80", false},       // surrogate
      {"\xf4\x90\x80\x80", false},   // past U+10FFFF
      {"\xc3", false},               // cut short
      {"\x80", false},               // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace qiro::os
