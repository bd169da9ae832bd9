// Files of the model-hub cache at a named revision (the T5 configuration
// is read at "refs/pr/2"): found through the revision's ref, fetched at that
// revision when missing, names checked before any path is made.
#include <gtest/gtest.h>

#include <filesystem>

#include "qiro/core/models/common/hub_files.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::models {
namespace {

// Forty characters is the length of a hexadecimal SHA-1 commit id. The two ids differ so that a
// lookup ending in the wrong snapshot is noticed.
const std::string kCommit(40, 'a');
const std::string kMainCommit(40, 'b');

// Builds a two-revision cache by hand. A revision is turned into a commit by reading the file of
// that name under "refs", and the commit names the directory under "snapshots". No fetcher is set
// here, so a test that wants one assigns source_.fetch_at itself.
class HubFilesAt : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto repo = dir_ / "models--google--t5-v1_1-xxl";
    std::filesystem::create_directories(repo / "refs/refs/pr");
    // "refs" appears twice because the revision "refs/pr/2" is itself appended to the "refs"
    // directory.
    ASSERT_TRUE(test::write_file(repo / "refs/refs/pr/2", kCommit));
    ASSERT_TRUE(test::write_file(repo / "refs/main", kMainCommit));
    std::filesystem::create_directories(repo / "snapshots" / kCommit);
    std::filesystem::create_directories(repo / "snapshots" / kMainCommit);
    ASSERT_TRUE(test::write_file(repo / "snapshots" / kCommit / "config.json", "{\"pr\": 2}"));
    ASSERT_TRUE(test::write_file(repo / "snapshots" / kMainCommit / "config.json", "{\"main\": 1}"));
    source_.cache_dir = dir_.path().string();
  }
  test::TempDir dir_{"hub-files"};
  HubFileSource source_;
};

TEST_F(HubFilesAt, FindsTheFileOfTheRevision) {
  auto pr = hub_model_file_at(source_, "google/t5-v1_1-xxl", "config.json", "refs/pr/2");
  ASSERT_TRUE(pr) << pr.error().message;
  EXPECT_EQ(test::read_file(*pr), "{\"pr\": 2}");
  auto main = hub_model_file_at(source_, "google/t5-v1_1-xxl", "config.json", "main");
  ASSERT_TRUE(main) << main.error().message;
  EXPECT_EQ(test::read_file(*main), "{\"main\": 1}");
  // No ref file bears the commit's name, so this passes only when the revision is also tried as a
  // snapshot directory. The path must equal the one reached through the ref.
  auto by_commit = hub_model_file_at(source_, "google/t5-v1_1-xxl", "config.json", kCommit);
  ASSERT_TRUE(by_commit) << by_commit.error().message;
  EXPECT_EQ(*by_commit, *pr);
}

TEST_F(HubFilesAt, FetchesAMissingFileAtTheRevision) {
  auto missing = hub_model_file_at(source_, "google/t5-v1_1-xxl", "config.json", "refs/pr/3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Model file config.json of google/t5-v1_1-xxl at refs/pr/3 is not in the model cache " +
                                         source_.cache_dir);
  std::vector<std::string> asked;
  // Records its arguments, so the test can tell that the revision arrives as given and that one
  // call is made.
  source_.fetch_at = [&](const std::string& repo, const std::string& revision, const std::string& file) -> Result<std::string> {
    asked.push_back(repo + " " + revision + " " + file);
    return std::string("/fetched");
  };
  auto got = hub_model_file_at(source_, "google/t5-v1_1-xxl", "config.json", "refs/pr/3");
  ASSERT_TRUE(got) << got.error().message;
  // Nothing exists at this path: the fetcher's answer is returned as it is, without looking for
  // the file.
  EXPECT_EQ(*got, "/fetched");
  EXPECT_EQ(asked, std::vector<std::string>{"google/t5-v1_1-xxl refs/pr/3 config.json"});
}

TEST_F(HubFilesAt, RefusesNamesThatWouldLeaveTheCache) {
  bool fetched = false;
  // This fetcher would succeed, so a name that slipped past the checks would give a result and set
  // the flag.
  source_.fetch_at = [&](const std::string&, const std::string&, const std::string&) -> Result<std::string> {
    fetched = true;
    return std::string("/x");
  };
  struct Case {
    const char *repo, *file, *revision, *error;
  };
  // Each row has one bad part and valid others, so the message shows which check refused it.
  const Case cases[] = {
      {"google/t5-v1_1-xxl", "config.json", "../../../../etc", "Invalid model revision Some(\"../../../../etc\") of google/t5-v1_1-xxl"},
      {"google/t5-v1_1-xxl", "config.json", "/abs", "Invalid model revision Some(\"/abs\") of google/t5-v1_1-xxl"},
      {"google/t5-v1_1-xxl", "../config.json", "refs/pr/2", "Invalid model file name Some(\"../config.json\") in google/t5-v1_1-xxl"},
      {"google/../x", "config.json", "refs/pr/2", "Invalid model repository Some(\"google/../x\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision);
    auto got = hub_model_file_at(source_, c.repo, c.file, c.revision);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
  }
  EXPECT_FALSE(fetched);
}

}  // namespace
}  // namespace qiro::models
