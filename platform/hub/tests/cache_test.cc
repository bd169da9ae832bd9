// The cache layout's names, paths, refs and the token file.
#include "qiro/hub/cache.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace qiro::hub {
namespace {

using qiro::test::read_file;
using qiro::test::TempDir;

namespace fs = std::filesystem;

// Makes the missing parent folders and replaces what the file held. The stream is a temporary, so
// it is flushed and closed when the statement ends and the next line can read the file.
void write_file(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value unsets the variable. The old value is copied before the change, since setenv may
  // invalidate the pointer getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // An empty old_ means the variable was not set at all, which is restored by unsetting it; one
  // that was set to "" gets "" back.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, not copied, so the name must outlive the object; the string literals used
  // here do.
  const char* name_;
  std::optional<std::string> old_;
};

// An id has one slash with a usable name on each side. "--" is refused because it stands for the
// slash in the cache folder's name: own--er/name would share models--own--er--name with
// own/er--name. The last row gives its length, 4, since a plain literal would end at the NUL and
// test only "a".
TEST(HubNames, RepositoryIds) {
  struct Case {
    std::string_view id;
    bool valid;
  } cases[] = {
      {"owner/name", true},           {"stabilityai/sdxl-turbo", true}, {"A.b_c-d/x.y", true},
      {"noslash", false},             {"a/b/c", false},                  {"/name", false},
      {"owner/", false},              {"../x", false},                   {"owner/..", false},
      {"owner/.", false},             {"own--er/name", false},           {"owner/na..me", false},
      {"owner/na me", false},         {"owner/na\\me", false},           {"owner/name?x", false},
      {std::string_view("a\0/b", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_repo_id(c.id), c.valid) << c.id;
}

TEST(HubNames, CommitsEtagsAndFiles) {
  EXPECT_TRUE(is_valid_commit(std::string(40, 'a')));
  EXPECT_FALSE(is_valid_commit(std::string(40, 'A')));
  EXPECT_FALSE(is_valid_commit(std::string(39, 'a')));
  EXPECT_FALSE(is_valid_commit("../../../../../../../../../../../etc/pass"));

  EXPECT_TRUE(is_valid_etag(std::string(64, 'f')));
  EXPECT_TRUE(is_sha256_etag(std::string(64, 'f')));
  EXPECT_FALSE(is_sha256_etag(std::string(40, 'f')));
  // An etag becomes a file name under blobs/, so separators, leading dots and the empty name are
  // refused.
  for (std::string_view bad : {"", ".hidden", "a/b", "..", "a b", "x\"y"}) EXPECT_FALSE(is_valid_etag(bad)) << bad;

  // Unlike an etag, a file's path may have folders, but each part between slashes must be a real
  // name: empty parts, "." and ".." are refused. The byte 0xff can't occur in UTF-8.
  struct Case {
    std::string_view path;
    bool valid;
  } files[] = {
      {"model.safetensors", true}, {"unet/diffusion_pytorch_model.safetensors", true},
      {"", false},                 {"/etc/passwd", false},
      {"a//b", false},             {"a/../b", false},
      {"..", false},               {"./a", false},
      {"a/", false},               {"a\\b", false},
      {"\xff.bin", false},
  };
  for (const auto& c : files) EXPECT_EQ(is_valid_repo_file(c.path), c.valid) << c.path;
}

TEST(HubCacheDir, FromHfHomeOrTheHomeFolder) {
  {
    // Each case has its own block, so its variables are restored before the next one sets them.
    ScopedEnv hf("HF_HOME", "/data/hf");
    EXPECT_EQ(hub_cache_dir().value(), "/data/hf/hub");
    EXPECT_EQ(hub_token_path().value(), "/data/hf/token");
  }
  {
    ScopedEnv hf("HF_HOME", nullptr);
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(hub_cache_dir().value(), "/home/someone/.cache/huggingface/hub");
    EXPECT_EQ(hub_token_path().value(), "/home/someone/.cache/huggingface/token");
  }
  {
    // Not valid Unicode: the home folder rule applies.
    ScopedEnv hf("HF_HOME", "/data/\xff");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(hub_cache_dir().value(), "/home/someone/.cache/huggingface/hub");
  }
  EXPECT_EQ(repo_dir("/c", "owner/name"), "/c/models--owner--name");
}

// Builds the layout by hand, one piece at a time, to show which piece each look-up depends on.
TEST(HubCache, CachedFileFollowsTheRefAndNeedsTheBlob) {
  TempDir dir;
  const std::string commit(40, 'c');
  const std::string repo = dir.path().string() + "/models--o--n";
  EXPECT_EQ(cached_file(dir.path().string(), "o/n", "a.txt"), std::nullopt);
  write_file(repo + "/blobs/e1", "hello");
  fs::create_directories(repo + "/snapshots/" + commit + "/sub");
  // A relative link is resolved from its own folder: two levels up from snapshots/<commit> is the
  // repository folder. The link in sub/ lies one level deeper and needs three; its blob is never
  // written, so it dangles.
  fs::create_symlink("../../blobs/e1", repo + "/snapshots/" + commit + "/a.txt");
  fs::create_symlink("../../../blobs/gone", repo + "/snapshots/" + commit + "/sub/b.txt");
  // No ref yet: only the commit finds it.
  EXPECT_EQ(cached_file(dir.path().string(), "o/n", "a.txt"), std::nullopt);
  // The answer is the path of the link in the snapshot, not that of the blob behind it.
  EXPECT_EQ(cached_file(dir.path().string(), "o/n", "a.txt", commit), repo + "/snapshots/" + commit + "/a.txt");
  // A look-up that names no revision goes through refs/main, so the call that found nothing above
  // now succeeds.
  write_file(repo + "/refs/main", commit);
  auto found = cached_file(dir.path().string(), "o/n", "a.txt");
  ASSERT_TRUE(found);
  EXPECT_EQ(read_file(*found), "hello");
  // A dangling link is no copy; bad names never reach the disk.
  EXPECT_EQ(cached_file(dir.path().string(), "o/n", "sub/b.txt"), std::nullopt);
  EXPECT_EQ(cached_file(dir.path().string(), "o/n", "../refs/main"), std::nullopt);
  // A ref's text is checked as well as its name: anything but a commit reads as no ref, so it
  // can't steer a path out of snapshots/.
  write_file(repo + "/refs/bad", "../../x");
  EXPECT_EQ(read_ref(repo, "bad"), std::nullopt);
  EXPECT_EQ(read_ref(repo, "main"), commit);
}

TEST(HubToken, ReadTrimsWhiteSpaceAndBlankIsNone) {
  TempDir dir;
  const std::string path = dir.path().string() + "/token";
  EXPECT_EQ(read_token_file(path), std::nullopt);
  struct Case {
    std::string_view text;
    std::optional<std::string> token;
  } cases[] = {
      {"hf_abc", "hf_abc"},
      {"hf_abc\n", "hf_abc"},
      {"\r\n\t hf_abc \r\n", "hf_abc"},
      {"\xC2\xA0hf_a b\xE3\x80\x80", "hf_a b"},  // no-break and ideographic spaces
      {"  \n\t", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    EXPECT_EQ(read_token_file(path), c.token) << c.text;
  }
}

TEST(HubToken, WriteReplacesTheWholeFileWithMode0600) {
  TempDir dir;
  const std::string path = dir.path().string() + "/token";
  // The first token is the longer one, so that a write over the old bytes without truncation would
  // leave its tail after "hf_short".
  ASSERT_TRUE(write_token_file(path, "hf_a_much_longer_earlier_token"));
  ASSERT_TRUE(write_token_file(path, "hf_short"));
  EXPECT_EQ(read_file(path), "hf_short");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the token file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path().string()), fs::directory_iterator()), 1);

  // The writer doesn't make missing folders, so this fails at creating the file and reports that
  // step.
  auto missing = write_token_file(dir.path().string() + "/no/such/token", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, TokenWriteError::Kind::kCreate);
}

}  // namespace
}  // namespace qiro::hub
