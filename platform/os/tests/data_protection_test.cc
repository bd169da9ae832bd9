/*
 * Seals secrets with protect_text and opens them with unprotect_text, both given the path of a key
 * file, and checks the path that user_key_file builds from HOME. The fixture gives each test its
 * own temporary folder and a key path where nothing exists yet, so the first sealing has to create
 * the key and its folder. Failures are told apart by ProtectionError::Kind, so damaged text, a
 * missing key and an unusable key file each keep their own answer.
 */
#include "qiro/os/data_protection.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qiro/testing/temp_dir.h"

namespace qiro::os {
namespace {

namespace fs = std::filesystem;
using Kind = ProtectionError::Kind;

class DataProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path().string();
    key_ = dir_ + "/.qiro-keys/user-secret.key";
  }

  // Keeps only the nine permission bits, so results compare directly with values such as 0600. If
  // stat fails, the zeroed struct yields 0 beside the recorded failure.
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  test::TempDir tmp_{"qiro-protect"};
  std::string dir_, key_;
};

TEST_F(DataProtection, SealsUnderAPrivateKeyFileAndOpensAgain) {
  const std::string secret = "sk-live-0123456789abcdef";
  EXPECT_FALSE(fs::exists(key_));
  auto sealed = protect_text(key_, secret, "api_key");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message;
  EXPECT_TRUE(sealed->starts_with(kProtectedMarker));
  EXPECT_TRUE(is_protected_text(*sealed));
  EXPECT_FALSE(is_protected_text(secret));
  EXPECT_EQ(sealed->find(secret), std::string::npos);
  EXPECT_EQ(mode_of(key_), 0600u);
  EXPECT_EQ(mode_of(dir_ + "/.qiro-keys"), 0700u);
  EXPECT_EQ(fs::file_size(key_), 32u);

  // Every sealing takes a fresh nonce; both open to the same secret.
  auto again = protect_text(key_, secret, "api_key");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *sealed);
  EXPECT_EQ(unprotect_text(key_, *sealed, "api_key").value(), secret);
  EXPECT_EQ(unprotect_text(key_, *again, "api_key").value(), secret);

  // The empty secret needs no key and stays empty.
  EXPECT_EQ(protect_text(dir_ + "/none/key", "", "api_key").value(), "");
  EXPECT_EQ(unprotect_text(dir_ + "/none/key", "", "api_key").value(), "");
  EXPECT_FALSE(fs::exists(dir_ + "/none"));

  // Only the file's owner key opens it, and only for the same purpose.
  EXPECT_EQ(unprotect_text(key_, *sealed, "password").error().kind, Kind::kWrongKey);
  const std::string other = dir_ + "/other/.qiro-keys/user-secret.key";
  fs::create_directories(dir_ + "/other");
  // Sealing anything here creates a second, valid key, so the open below fails on the key's
  // content and not on a missing file.
  ASSERT_TRUE(protect_text(other, "x", "api_key").has_value());
  auto wrong = unprotect_text(other, *sealed, "api_key");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, Kind::kWrongKey);
  EXPECT_EQ(wrong.error().message.find(secret), std::string::npos);
}

TEST_F(DataProtection, RefusesDamagedTextsAndMissingOrBadKeys) {
  auto sealed = protect_text(key_, "secret value", "api_key");
  ASSERT_TRUE(sealed.has_value());
  std::string flipped = *sealed;
  // Picking between A and B guarantees a change: an A becomes B, and any other character becomes
  // A. Both are base64 characters, so the text still decodes and has to fail later, as kWrongKey.
  flipped[kProtectedMarker.size() + 40] = flipped[kProtectedMarker.size() + 40] == 'A' ? 'B' : 'A';

  // Text that cannot be decoded or is too short is kMalformed. Cutting four characters removes one
  // whole base64 group, so that case still decodes and ends as kWrongKey.
  struct Case {
    std::string text;
    Kind kind;
  } cases[] = {
      {"plain-key", Kind::kMalformed},
      {std::string(kProtectedMarker), Kind::kMalformed},
      {std::string(kProtectedMarker) + "not base64!", Kind::kMalformed},
      {std::string(kProtectedMarker) + "AAAA", Kind::kMalformed},  // shorter than nonce and tag
      {sealed->substr(0, sealed->size() - 4), Kind::kWrongKey},
      {flipped, Kind::kWrongKey},
  };
  for (const auto& c : cases) {
    auto r = unprotect_text(key_, c.text, "api_key");
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().message;
  }

  // A missing key file is never created by a read.
  fs::remove(key_);
  auto missing = unprotect_text(key_, *sealed, "api_key");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::kNoKeyFile);
  EXPECT_FALSE(fs::exists(key_));

  // A key file of the wrong size is not a key, for reading or for sealing.
  std::ofstream(key_) << "short";
  // Five bytes stand where a key has 32. Sealing must fail as well, not go on with a short key.
  EXPECT_EQ(unprotect_text(key_, *sealed, "api_key").error().kind, Kind::kBadKeyFile);
  EXPECT_EQ(protect_text(key_, "x", "api_key").error().kind, Kind::kBadKeyFile);

  // A folder that cannot be made is an error, not a clear-text fallback.
  std::ofstream(dir_ + "/blocker") << "a file";
  // A regular file stands where a folder is needed. That stops even a root user, whom permission
  // bits would not.
  auto blocked = protect_text(dir_ + "/blocker/.qiro-keys/user-secret.key", "x", "api_key");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, Kind::kIo);
}

TEST_F(DataProtection, ConcurrentFirstUsesAgreeOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own preallocated element, so no lock is needed; t is copied
    // because the loop changes it. A failed sealing becomes an empty text, which cannot open to
    // "value 0" and so fails below.
    threads.emplace_back([&, t] { sealed[t] = protect_text(key_, "value " + std::to_string(t), "api_key").value_or(""); });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    // Had two threads kept different keys, the text sealed under the one not on disk would give
    // "?" here.
    EXPECT_EQ(unprotect_text(key_, sealed[t], "api_key").value_or("?"), "value " + std::to_string(t));
  }
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/.qiro-keys"), fs::directory_iterator{}), 1);
}

TEST_F(DataProtection, TheUserKeyFileLivesInAHiddenFolderOfHome) {
  const char* old = std::getenv("HOME");
  // Copied first, because setenv may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  ::setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(user_key_file().value(), dir_ + "/.qiro-keys/user-secret.key");
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace qiro::os
