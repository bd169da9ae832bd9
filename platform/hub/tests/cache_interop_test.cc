// The cache this client writes is read by the hub's own JavaScript client
// (an independent implementation of the layout), and a cache that client
// writes is found by ours.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qiro/hub/cache.h"
#include "qiro/hub/client.h"
#include "qiro/json/reader.h"
#include "qiro/json/writer.h"
#include "qiro/net/testing/fake_hub.h"
#include "qiro/os/process.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::hub {
namespace {

using qiro::test::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::testing::FakeContent;

// Forty lowercase hex digits, the form a commit must have; it also names the snapshot folder in
// the paths expected below.
const std::string kCommit = "89abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kHubDeps = QIRO_HUB_DEPS;
constexpr const char* kScript = QIRO_CACHE_CHECK;

// Runs the check script and returns the JSON it prints last. A run that fails to start, or a last
// line that isn't JSON, records a failure and gives a default value, so callers assert is_object()
// before looking inside. A nonzero exit is recorded too, but the output is still parsed.
json::Value run_node(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"node", kScript};
  argv.insert(argv.end(), args.begin(), args.end());
  // HOME names a folder that shouldn't exist, which keeps the developer's own home folder, with
  // its token and cache, out of the run.
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"HUB_DEPS", kHubDeps}, {"HOME", "/nonexistent"}};
  auto r = os::run_process({.argv = argv, .env = env}, {}, 120s);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  if (!r) return {};
  EXPECT_EQ(r->status.code, 0) << r->out << r->err;
  // The package logs on standard output too; the answer is the last line.
  std::string out = r->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // For "log\n{}" the last newline is at 3, so the text from 4 is taken; a single line has no
  // newline and is taken whole. Trailing newlines had to go first, or this would be empty.
  auto line = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  auto v = json::parse(line);
  EXPECT_TRUE(v) << r->out << r->err;
  return v ? *v : json::Value();
}

class CacheInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp returns at once and GoogleTest then skips the test body, so the
    // members left null are not used.
    if (!fs::exists(std::string(kHubDeps) + "/@huggingface/hub")) {
      FAIL() << "the npm package @huggingface/hub is missing: run scripts/setup.d/hub.sh";
    }
    // The file host starts first because the hub is given a pointer to it.
    files_ = std::move(*net::testing::FakeFileHost::start());
    hub_ = std::move(*net::testing::FakeHub::start(files_.get()));
    net::testing::FakeRepo repo{"owner/model", kCommit, {}, ""};
    // The two files differ in the third field, and the first test expects their blobs under
    // different names: this one by its git blob SHA-1, the other by the SHA-256 of its content.
    repo.files.push_back({"config.json", FakeContent::literal("{\"x\":2}"), false, ""});
    repo.files.push_back({"model.safetensors", FakeContent::pattern(100'000), true, ""});
    hub_->add_repo(repo);
    rt_ = std::move(*runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1}));
  }

  HubClient client(const std::string& cache) {
    HubClientOptions options{.endpoint = hub_->endpoint(), .cache_dir = cache, .progress = false};
    return *HubClient::create(rt_->executor(), options);
  }

  // Members are destroyed in reverse order: the runtime, then the hub, then the file host the hub
  // points to.
  std::unique_ptr<net::testing::FakeFileHost> files_;
  std::unique_ptr<net::testing::FakeHub> hub_;
  std::unique_ptr<runtime::Runtime> rt_;
};

TEST_F(CacheInteropTest, TheHubsOwnClientReadsOurCache) {
  TempDir cache;
  auto c = client(cache.path().string());
  ASSERT_TRUE(rt_->block_on(c.download("owner/model", "main", "model.safetensors")));
  ASSERT_TRUE(rt_->block_on(c.download("owner/model", "main", "config.json")));
  // Counted after our own downloads, so the equality at the end means that the scan sent neither
  // fake server a request.
  auto before = files_->requests().size() + hub_->requests().size();

  json::Value out = run_node({"scan", cache.path().string(), "owner/model", "model.safetensors", kCommit});
  ASSERT_TRUE(out.is_object());
  EXPECT_TRUE(out.find("warnings")->as_array()->empty()) << json::to_text(out);
  const auto& repos = *out.find("repos")->as_array();
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(*repos[0].find("id")->as_string(), "owner/model");
  EXPECT_EQ(*repos[0].find("type")->as_string(), "model");
  const auto& revisions = *repos[0].find("revisions")->as_array();
  ASSERT_EQ(revisions.size(), 1u);
  EXPECT_EQ(*revisions[0].find("commit")->as_string(), kCommit);
  EXPECT_EQ(json::to_text(*revisions[0].find("refs")), "[\"main\"]");
  // Keyed by bare file name, with the blob's path and size as the value. Dropping the folders is
  // fine here since both files sit at the top of the repository.
  std::map<std::string, std::pair<std::string, uint64_t>> seen;
  for (const auto& f : *revisions[0].find("files")->as_array()) {
    seen[fs::path(std::string(*f.find("path")->as_string())).filename()] = {
        std::string(*f.find("blob")->as_string()), *f.find("size")->as_u64()};
  }
  const std::string blobs = cache.path().string() + "/models--owner--model/blobs/";
  EXPECT_EQ(seen["model.safetensors"].first, blobs + net::testing::pattern_sha256_hex(100'000));
  EXPECT_EQ(seen["model.safetensors"].second, 100'000u);
  EXPECT_EQ(seen["config.json"].first, blobs + net::testing::git_blob_sha1_hex("{\"x\":2}"));
  EXPECT_EQ(seen["config.json"].second, 7u);
  // Found on disk, not downloaded again.
  EXPECT_EQ(*out.find("local")->as_string(),
            cache.path().string() + "/models--owner--model/snapshots/" + kCommit + "/model.safetensors");
  EXPECT_EQ(*out.find("size")->as_u64(), 100'000u);
  EXPECT_EQ(files_->requests().size() + hub_->requests().size(), before);
}

// The other direction: the script fills an empty cache from the fake hub, then our client must
// accept that layout as its own, returning the same snapshot path without fetching the content
// again.
TEST_F(CacheInteropTest, OurClientFindsACacheTheHubsClientWrote) {
  TempDir cache;
  json::Value out = run_node({"fetch", cache.path().string(), "owner/model", "model.safetensors", hub_->endpoint()});
  ASSERT_TRUE(out.is_object());
  const std::string pointer = cache.path().string() + "/models--owner--model/snapshots/" + kCommit + "/model.safetensors";
  EXPECT_EQ(*out.find("local")->as_string(), pointer);
  // A request for bytes=0-0 asks for the first byte alone, so it isn't counted as a transfer of
  // the file.
  size_t transfers = 0;
  for (const auto& r : files_->requests()) transfers += r.header("Range") != "bytes=0-0";
  // How many requests the content takes is left open, but there must be one: with none, the
  // equality below would prove nothing.
  ASSERT_GE(transfers, 1u);

  // Our download finds the file and transfers nothing more; it also
  // records refs/main, which lets the look-up by revision name find it.
  auto got = rt_->block_on(client(cache.path().string()).download("owner/model", "main", "model.safetensors"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, pointer);
  size_t after = 0;
  for (const auto& r : files_->requests()) after += r.header("Range") != "bytes=0-0";
  EXPECT_EQ(after, transfers);
  EXPECT_EQ(cached_file(cache.path().string(), "owner/model", "model.safetensors"), pointer);
  std::ifstream in(pointer, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.size(), 100'000u);
}

}  // namespace
}  // namespace qiro::hub
