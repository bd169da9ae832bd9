// The hub client against the fake hub and its file host on 127.0.0.1, over
// plain HTTP and over TLS.
#include "qiro/hub/client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "qiro/hub/cache.h"
#include "qiro/hub/progress.h"
#include "qiro/net/testing/fake_hub.h"
#include "qiro/net/testing/nginx.h"
#include "qiro/os/process.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::hub {
namespace {

using qiro::test::read_file;
using qiro::test::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::testing::FakeContent;
using net::testing::FakeFileHost;
using net::testing::FakeHub;
using net::testing::FakeHubFile;
using net::testing::FakeRepo;
using net::testing::Reply;

// Forty hex digits, the shape of a git commit. The tests expect it as the reported commit hash, as
// the directory name under `snapshots/` and as the whole content of `refs/main`.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kToken = "hf_secret_token";

// Builds in memory the bytes that the file host generates for a pattern file of this size,
// starting at offset 0, so a downloaded file can be compared whole.
std::string pattern_bytes(std::uint64_t size) {
  std::string s(size, '\0');
  net::testing::fill_pattern(0, std::span<char>(s.data(), s.size()));
  return s;
}

// Looks only at whether the header is present, so a token of any value, even a wrong or empty one,
// counts as sent.
bool has_authorization(const net::testing::ReceivedRequest& r) { return r.header("Authorization").has_value(); }

// The parameter picks the transport: false runs both servers over plain HTTP, true over TLS. Every
// test gets its own servers, runtime and cache directory, so cache state and request logs start
// empty.
class HubClientTest : public ::testing::TestWithParam<bool> {
 protected:
  void expect_other_writer_refused(const std::function<void(const std::string&)>& change);
  // The order matters: the server options point at `certs_`, so the certificates are made first,
  // and the hub is given a raw pointer to the file host, so that host must already run. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    if (GetParam()) {
      auto certs = net::testing::make_test_certificates();
      ASSERT_TRUE(certs) << certs.error();
      certs_ = *certs;
    }
    net::testing::ServerOptions server;
    server.tls = GetParam() ? &certs_ : nullptr;
    auto files = FakeFileHost::start(server);
    ASSERT_TRUE(files) << files.error();
    files_ = std::move(*files);
    auto hub = FakeHub::start(files_.get(), server);
    ASSERT_TRUE(hub) << hub.error();
    hub_ = std::move(*hub);
    auto rt = runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
  }
  // The hub goes first because it was given a raw pointer to the file host. Doing this here also
  // ends both servers before the runtime and the cache directory are destroyed with the fixture.
  void TearDown() override {
    hub_.reset();
    files_.reset();
  }

  // Each call makes a new client on the same cache directory and runtime. A test that downloads
  // twice through two calls therefore shows what the second client takes from disk, not from the
  // first client's memory.
  HubClient client(std::optional<std::string> token = kToken) {
    HubClientOptions options;
    options.endpoint = hub_->endpoint();
    options.cache_dir = cache_.path().string();
    options.token = token;
    options.progress = false;
    // The test certificates come from a CA made for this run, so the client has to be told of it
    // or the TLS handshake would fail.
    if (GetParam()) options.tls.extra_ca_pem = certs_.ca_pem;
    auto c = HubClient::create(rt_->executor(), options);
    EXPECT_TRUE(c);
    return *c;
  }

  // Blocks the calling thread until the task ends. The progress test calls it from a second thread
  // so that its own thread stays free to poll.
  template <class T>
  T run(runtime::Task<T> task) {
    return rt_->block_on(std::move(task));
  }

  // The tests rely on the order: `files[1]` is the large file whose content or announced hash they
  // replace. Its `true` flag makes the hub redirect to the file host; `config.json`, with `false`,
  // is answered by the hub itself.
  FakeRepo standard_repo() {
    FakeRepo repo;
    repo.id = "owner/model";
    repo.commit = kCommit;
    repo.files.push_back({"config.json", FakeContent::literal("{\"a\":1}"), false, ""});
    repo.files.push_back({"unet/model.safetensors", FakeContent::pattern(300'000), true, ""});
    return repo;
  }

  // The cache turns "owner/model" into "models--owner--model". This path is fixed to the id that
  // `standard_repo` uses, so changing one means changing the other.
  std::string repo_folder() const { return cache_.path().string() + "/models--owner--model"; }

  // Declared before the servers so that it outlives them, since their options hold its address.
  net::testing::TestCertificates certs_;
  std::unique_ptr<FakeFileHost> files_;
  std::unique_ptr<FakeHub> hub_;
  std::unique_ptr<runtime::Runtime> rt_;
  TempDir cache_;
};

// The large file's metadata takes two hops, hub then file host. The token must go on the first and
// be absent on the second, because the redirect leads to another server.
TEST_P(HubClientTest, MetadataThroughTheRedirectWithholdsTheToken) {
  hub_->add_repo(standard_repo());
  auto c = client();
  auto meta = run(c.file_metadata("owner/model", "main", "unet/model.safetensors"));
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(meta->commit_hash, kCommit);
  // The two files have different kinds of etag: the redirected one carries the SHA-256 of its
  // content, while `config.json` below carries its git blob SHA-1.
  EXPECT_EQ(meta->etag, net::testing::pattern_sha256_hex(300'000));
  EXPECT_EQ(meta->size, 300'000u);

  auto small = run(c.file_metadata("owner/model", "main", "config.json"));
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_EQ(small->etag, net::testing::git_blob_sha1_hex("{\"a\":1}"));
  EXPECT_EQ(small->size, 7u);

  for (const auto& r : hub_->requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken) << r.target;
    // Asking for the first byte alone is enough to learn the size, since a partial answer states
    // the total in Content-Range: "bytes 0-0/300000" gives 300000.
    EXPECT_EQ(r.header("Range"), "bytes=0-0");
  }
  auto cdn = files_->requests();
  // Two files were asked for but only one request arrives here, because `config.json` is never
  // redirected.
  ASSERT_EQ(cdn.size(), 1u);
  EXPECT_FALSE(has_authorization(cdn[0]));
  EXPECT_EQ(cdn[0].header("Range"), "bytes=0-0");
}

TEST_P(HubClientTest, DownloadWritesBlobsSnapshotAndRef) {
  hub_->add_repo(standard_repo());
  auto c = client();
  auto big = run(c.download("owner/model", "main", "unet/model.safetensors"));
  ASSERT_TRUE(big) << big.error().text();
  auto small = run(c.download("owner/model", "main", "config.json"));
  ASSERT_TRUE(small) << small.error().text();

  const std::string snapshot = repo_folder() + "/snapshots/" + kCommit;
  EXPECT_EQ(*big, snapshot + "/unet/model.safetensors");
  EXPECT_EQ(*small, snapshot + "/config.json");
  EXPECT_EQ(read_file(*big), pattern_bytes(300'000));
  EXPECT_EQ(read_file(*small), "{\"a\":1}");
  const std::string sha = net::testing::pattern_sha256_hex(300'000);
  // The link is relative, with one ".." for each directory between it and the repository folder.
  // `unet/model.safetensors` lies under `snapshots/<commit>/unet`, so it needs three;
  // `config.json` lies one level higher and needs two.
  EXPECT_EQ(fs::read_symlink(*big), "../../../blobs/" + sha);
  EXPECT_EQ(fs::read_symlink(*small), "../../blobs/" + net::testing::git_blob_sha1_hex("{\"a\":1}"));
  EXPECT_EQ(read_file(repo_folder() + "/refs/main"), kCommit);
  EXPECT_TRUE(fs::is_regular_file(repo_folder() + "/blobs/" + sha));
  // The partial name must be gone once the blob stands under its final name, or a later run could
  // take it for an unfinished download.
  EXPECT_FALSE(fs::exists(repo_folder() + "/blobs/" + sha + ".incomplete"));
  // The lookup gets only the cache directory, the repository and the file name, so it must find
  // the commit through what the download left on disk.
  EXPECT_EQ(cached_file(cache_.path().string(), "owner/model", "unet/model.safetensors"), *big);

  for (const auto& r : files_->requests()) EXPECT_FALSE(has_authorization(r)) << r.target;

  // A second download finds the file: no transfer beyond the metadata.
  auto before = files_->requests().size();
  auto again = run(c.download("owner/model", "main", "unet/model.safetensors"));
  ASSERT_TRUE(again);
  auto after = files_->requests();
  // Starting at `before` leaves out the first download's transfer. Requests for the one byte "0-0"
  // are metadata probes and are allowed; any other range, or none, would mean the content was
  // fetched again.
  for (size_t i = before; i < after.size(); ++i) EXPECT_EQ(after[i].header("Range"), "bytes=0-0");
}

TEST_P(HubClientTest, WrongSha256IsRefusedAndNothingPublished) {
  FakeRepo repo = standard_repo();
  // The hub announces a hash that the content cannot have, while the transfer itself runs to its
  // end. The refusal must therefore come from checking the bytes, not from a broken connection.
  repo.files[1].announced_sha256 = std::string(64, 'e');
  hub_->add_repo(repo);
  auto got = run(client().download("owner/model", "main", "unet/model.safetensors"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("SHA-256"), std::string::npos) << got.error().text();
  EXPECT_FALSE(fs::exists(repo_folder() + "/snapshots/" + kCommit + "/unet/model.safetensors"));
  EXPECT_FALSE(fs::exists(repo_folder() + "/blobs/" + std::string(64, 'e')));
  // The partial file has to go too: its bytes are known to be wrong, and a kept one would be
  // resumed by the next download.
  EXPECT_FALSE(fs::exists(repo_folder() + "/blobs/" + std::string(64, 'e') + ".incomplete"));
  EXPECT_FALSE(fs::exists(repo_folder() + "/refs/main"));
}

// Another program (the hub's own libraries take no lock) changes the
// incomplete file with `change` while our transfer still runs, once our
// writer has put some of it on disk: the bytes received are right, the
// file is not, and it must not become the blob. Left alone, the next
// download publishes the right bytes.
void HubClientTest::expect_other_writer_refused(const std::function<void(const std::string&)>& change) {
  // 8 MiB, twice the 4 MiB offset at which the change is made, so that much of the transfer is
  // still to come when the file is altered.
  constexpr std::uint64_t kSize = 8u << 20;
  const std::string sha = net::testing::pattern_sha256_hex(kSize);
  const std::string incomplete = repo_folder() + "/blobs/" + sha + ".incomplete";
  // Shared, because the lambda is copied into the content and the test reads the flag afterwards.
  // It lets the change happen once, which leaves the second download undisturbed.
  auto armed = std::make_shared<std::atomic<bool>>(true);
  FakeContent content;
  content.generated_size = kSize;
  content.generate = [armed, incomplete, change](std::uint64_t offset, std::span<char> out) {
    net::testing::fill_pattern(offset, out);
    // The offset is tested first, so pieces before 4 MiB return without touching the flag.
    // `exchange(false)` then lets exactly one later call through, even if several run at once.
    if (offset < (4u << 20) || !armed->exchange(false)) return;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    std::error_code ec;
    while (std::chrono::steady_clock::now() < deadline && fs::file_size(incomplete, ec) < (1u << 20)) {
      std::this_thread::sleep_for(5ms);
    }
    // Runs before the generator returns, so the piece being generated cannot have been sent yet
    // and the client's transfer is surely unfinished.
    change(incomplete);
  };
  FakeRepo repo = standard_repo();
  repo.files[1].content = content;
  // The announced hash is the right one for the bytes sent, so a SHA-256 error can only come from
  // what ended up in the file.
  repo.files[1].announced_sha256 = sha;
  hub_->add_repo(repo);

  auto got = run(client().download("owner/model", "main", "unet/model.safetensors"));
  // Without this check the test could fail for another reason, or pass, without the file ever
  // having been changed.
  EXPECT_FALSE(armed->load()) << "the other writer never ran";
  ASSERT_FALSE(got) << "published " << *got;
  EXPECT_NE(got.error().text().find("SHA-256"), std::string::npos) << got.error().text();
  EXPECT_FALSE(fs::exists(repo_folder() + "/blobs/" + sha));
  // Removing the altered partial file is what makes the next download start from nothing; resuming
  // it would keep the foreign bytes.
  EXPECT_FALSE(fs::exists(incomplete));
  EXPECT_FALSE(fs::exists(repo_folder() + "/snapshots/" + kCommit + "/unet/model.safetensors"));

  auto again = run(client().download("owner/model", "main", "unet/model.safetensors"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(read_file(*again), pattern_bytes(kSize));
}

// The other writer starts over on the same name.
TEST_P(HubClientTest, AFileRewrittenByAnotherWriterIsNotPublished) {
  expect_other_writer_refused([](const std::string& incomplete) {
    // O_TRUNC empties the file under the client, which still has it open, and the write leaves
    // 4096 foreign bytes at its start.
    int fd = ::open(incomplete.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string other(4096, 'Z');
    ASSERT_EQ(::write(fd, other.data(), other.size()), ssize_t(other.size()));
    ::close(fd);
  });
}

// The other writer overwrites bytes in place, the file's size unchanged:
// the bytes received hash right, the file does not.
TEST_P(HubClientTest, AFileOverwrittenInPlaceByAnotherWriterIsNotPublished) {
  expect_other_writer_refused([](const std::string& incomplete) {
    // Without O_TRUNC the length stays as it is, and `pwrite` at offset 0 replaces only the first
    // 4096 bytes. A check of the file's size alone would therefore miss the change.
    int fd = ::open(incomplete.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string other(4096, 'Z');
    ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), ssize_t(other.size()));
    ::close(fd);
  });
}

TEST_P(HubClientTest, ModelInfoErrorsFollowTheHubsHeaders) {
  struct Case {
    int status;
    // An empty string means that the header is not sent. The fourth case has no code, so the
    // client must recognise it by its message alone.
    std::string code, message;
    std::string prefix;  // of the answered text, before the address
    // True where the specific text is expected only over TLS; over plain HTTP the same answer must
    // come back as a general request error.
    bool needs_tls;
  } cases[] = {
      {404, "RevisionNotFound", "", "Revision Not Found for url: ", false},
      {404, "EntryNotFound", "", "Entry Not Found for url: ", false},
      {403, "GatedRepo", "", "Cannot access gated repo for url: ", false},
      {403, "", "Access to this resource is disabled.", "Cannot access repo - access to resource is disabled for url: ",
       false},
      {401, "RepoNotFound", "", "Repository Not Found for url: ", true},
  };
  auto c = client();
  int n = 0;
  for (const auto& k : cases) {
    // Each case gets a repository of its own, "owner/r0" to "owner/r4", so one case's route cannot
    // answer for another.
    std::string repo = "owner/r" + std::to_string(n++);
    hub_->server().route("GET", "/api/models/" + repo + "/revision/main", [k](const auto&) {
      Reply r = Reply::text(k.status, "{\"error\":\"no\"}", "application/json");
      if (!k.code.empty()) r.headers.push_back({"X-Error-Code", k.code});
      if (!k.message.empty()) r.headers.push_back({"X-Error-Message", k.message});
      return r;
    });
    auto got = run(c.model_info(repo, "main"));
    ASSERT_FALSE(got);
    std::string url = c.model_info_url(repo, "main");
    if (k.needs_tls && !GetParam()) {
      // Over plain HTTP the repository error is a request error with the body.
      EXPECT_TRUE(got.error().text().starts_with("request error: Request error: HTTP status 401"))
          << got.error().text();
      EXPECT_NE(got.error().text().find("\nResponse body:\n{\"error\":\"no\"}\n"), std::string::npos);
    } else {
      // The whole text is compared: the case's prefix followed by the address the client itself
      // reports for this request, with nothing after it.
      EXPECT_EQ(got.error().text(), k.prefix + url);
    }
  }
}

// The cases fix these rules: X-Linked-Etag wins over ETag, surrounding quotes are dropped, and the
// size is the number after the slash in Content-Range. "+9" reads as 9, while "*" and "-1" are
// errors. A missing commit, etag or range is named in the error, and an etag with non-ASCII bytes
// is refused.
TEST_P(HubClientTest, MetadataHeaderRules) {
  struct Case {
    net::Headers headers;
    std::string expect;  // error text, or "etag=…,size=…"
  } cases[] = {
      {{{"X-Repo-Commit", kCommit}, {"ETag", "\"abc\""}, {"Content-Range", "bytes 0-0/1234"}}, "etag=abc,size=1234"},
      {{{"X-Repo-Commit", kCommit}, {"ETag", "\"e\""}, {"X-Linked-Etag", "\"linked\""}, {"Content-Range", "bytes 0-0/+9"}},
       "etag=linked,size=9"},
      {{{"X-Repo-Commit", kCommit}, {"ETag", "e"}}, "Header content-range is missing"},
      {{{"X-Repo-Commit", kCommit}, {"ETag", "e"}, {"Content-Range", "bytes 0-0/*"}}, "Cannot parse int"},
      {{{"X-Repo-Commit", kCommit}, {"ETag", "e"}, {"Content-Range", "bytes 0-0/-1"}}, "Cannot parse int"},
      {{{"X-Repo-Commit", kCommit}, {"Content-Range", "bytes 0-0/1"}}, "Header etag is missing"},
      {{{"ETag", "e"}, {"Content-Range", "bytes 0-0/1"}}, "Header x-repo-commit is missing"},
      {{{"X-Repo-Commit", kCommit}, {"ETag", "\xC3\xA9"}, {"Content-Range", "bytes 0-0/1"}},
       "header value is not a string"},
  };
  auto c = client();
  int n = 0;
  for (const auto& k : cases) {
    std::string file = "f" + std::to_string(n++);
    hub_->server().route("GET", "/owner/m/resolve/main/" + file, [k](const auto&) {
      // The body is one byte in every case, so an expected size such as 1234 can only have come
      // from the Content-Range header.
      Reply r = Reply::text(206, "x", "application/octet-stream");
      for (const auto& h : k.headers) r.headers.push_back(h);
      return r;
    });
    auto got = run(c.file_metadata("owner/m", "main", file));
    // Folds success and failure into one string, so each case needs a single comparison and a
    // failure where success was expected prints its error text.
    std::string text = got ? "etag=" + got->etag + ",size=" + std::to_string(got->size) : got.error().text();
    EXPECT_EQ(text, k.expect) << file;
  }
  // A file the hub lacks is a request error (its status), not the entry error.
  auto missing = run(c.file_metadata("owner/m", "main", "nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("request error: ")) << missing.error().text();
}

TEST_P(HubClientTest, NamesAreCheckedBeforeTheyBecomePaths) {
  hub_->add_repo(standard_repo());
  auto c = client();
  // Covers a file name that climbs out, a repository name that climbs out, an absolute path and a
  // backslash. Each must fail by its kind, before a request is made or a directory created.
  for (auto [repo, file] : {std::pair{"owner/model", "../../../escape"}, std::pair{"../x", "config.json"},
                            std::pair{"owner/model", "/etc/passwd"}, std::pair{"owner/model", "a\\b"}}) {
    auto got = run(c.download(repo, "main", file));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, HubError::Kind::kInvalidName);
  }
  // A hub that answers a commit or etag that is no safe name is refused.
  hub_->server().route("GET", "/owner/model/resolve/main/evil", [](const auto&) {
    Reply r = Reply::text(206, "x");
    // The commit would become a directory under `snapshots/`, so this one would lead out of the
    // cache. The headers are replaced as a whole, and the other two are valid, which leaves the
    // commit as the only cause of refusal.
    r.headers = {{"X-Repo-Commit", "../../../../tmp"}, {"ETag", "\"x\""}, {"Content-Range", "bytes 0-0/1"}};
    return r;
  });
  auto evil = run(c.download("owner/model", "main", "evil"));
  ASSERT_FALSE(evil);
  EXPECT_EQ(evil.error().kind, HubError::Kind::kInvalidResponse);
  EXPECT_FALSE(fs::exists(repo_folder()));
  // The single request is the one for "evil". Had any of the four bad names reached the hub, the
  // count would be higher.
  EXPECT_EQ(hub_->requests().size(), 1u);
}

TEST_P(HubClientTest, KilledDownloadIsCompletedByTheNextRun) {
  constexpr std::uint64_t kSize = 8u << 20;
  FakeRepo repo = standard_repo();
  repo.files[1].content = FakeContent::pattern(kSize);
  hub_->add_repo(repo);
  const std::string sha = net::testing::pattern_sha256_hex(kSize);
  // The host sends 3 MiB (3145728 bytes) of 8 MiB and then holds back the rest for 60 s, which
  // gives the test time to kill the child while its file is incomplete.
  files_->set_transfer(sha, {.pause_at = 3u << 20, .pause = 60s});
  // The arguments follow the child's order: endpoint, cache, repository, file and, over TLS, the
  // CA file. The child sets no token.
  os::SpawnOptions spawn{.argv = {HUB_DOWNLOAD_CHILD, hub_->endpoint(), cache_.path().string(), "owner/model",
                                  "unet/model.safetensors"}};
  if (GetParam()) {
    // The child trusts the test's CA through a file of its own.
    const std::string ca = cache_.file("test-ca.pem");
    // The temporary stream is destroyed at the end of the statement, so the file is written out
    // and closed before the child starts and reads it.
    std::ofstream(ca) << certs_.ca_pem;
    spawn.argv.push_back(ca);
  }
  auto child = os::Subprocess::spawn(spawn);
  ASSERT_TRUE(child) << child.error();
  const std::string incomplete = repo_folder() + "/blobs/" + sha + ".incomplete";
  // The host stalls after 3 MiB; wait until the child has written what it
  // received and stopped, then kill it mid-transfer.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  std::error_code ec;
  std::uintmax_t size = 0, last = 0;
  // Counts polls in a row that saw the same size of at least 2 MiB. Ten of them at 50 ms mean
  // about half a second without growth; any growth sets the count back to 0.
  int stable = 0;
  while (std::chrono::steady_clock::now() < deadline && stable < 10) {
    std::this_thread::sleep_for(50ms);
    // The file does not exist until the child starts to write, and that counts as size 0, which
    // keeps `stable` at 0.
    size = fs::exists(incomplete, ec) ? fs::file_size(incomplete, ec) : 0;
    stable = size >= (2u << 20) && size == last ? stable + 1 : 0;
    last = size;
  }
  ASSERT_GE(size, 2u << 20);
  ASSERT_LE(size, 3u << 20);
  // SIGKILL cannot be caught, so the child gets no chance to tidy up. What remains on disk is what
  // a crash would leave.
  child->send_signal(SIGKILL);
  // Once the child has ended nothing more is written, so `size` is still the file's length when
  // the next download resumes it.
  child->wait(10s);
  const std::string pointer_dir = repo_folder() + "/snapshots/" + kCommit + "/unet";
  EXPECT_FALSE(fs::exists(pointer_dir + "/model.safetensors"));

  // Had the copy died between writing its ref or its link under a temporary
  // name and renaming it, these would be left. The next download removes
  // them once they are old and nobody holds them; a temporary that another
  // process holds or that was just written stays, and so does every other
  // name.
  const std::string refs = repo_folder() + "/refs/";
  const std::string pid = std::to_string(child->pid());
  // Sets both times 180 s back. One of the paths is a symlink to a blob that does not exist yet,
  // so AT_SYMLINK_NOFOLLOW is needed to change the link itself; following it would fail.
  auto aged = [](const std::string& path) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 180;
    times[1] = times[0];
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  // Both have the shape that the cleanup removes: a base name, ".tmp-", two numbers and eight hex
  // digits. One stands for a ref, the other for a snapshot link.
  const std::vector<std::string> left = {refs + "main.tmp-" + pid + "-0-0badf00d",
                                         pointer_dir + "/model.safetensors.tmp-" + pid + "-1-0badf00e"};
  ASSERT_TRUE(test::write_file(left[0], kCommit));
  fs::create_symlink("../../../blobs/" + sha, left[1]);
  const std::string held = refs + "main.tmp-" + pid + "-2-0badf00f";
  const std::string fresh = refs + "main.tmp-" + pid + "-3-0badf010";
  // The first two have the right shape and are saved by their state, one locked and one new. The
  // others are old but differ in name: "zz" is not hex, one number is missing, there is no base
  // name before ".tmp-", and "abc" is too short.
  std::vector<std::string> kept = {held, fresh, refs + "main.tmp-1-2-0badf0zz", refs + "main.tmp-1-0badf011",
                                   refs + ".tmp-1-2-0badf012", pointer_dir + "/notes.tmp-1-2-abc"};
  for (const auto& path : kept) ASSERT_TRUE(test::write_file(path, "x"));
  for (const auto& path : left) aged(path);
  for (const auto& path : kept) {
    // `fresh` keeps its present time, so only its age protects it. `held` is made old, so only its
    // lock does.
    if (path != fresh) aged(path);
  }
  // `flock` runs the shell only after it has the lock, so the word "held" proves that the lock is
  // taken. `exec sleep` then keeps the lock for longer than the download needs.
  auto holder = os::Subprocess::spawn({.argv = {"flock", "--exclusive", held, "sh", "-c", "echo held; exec sleep 60"}});
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE(holder->read_until("held", 10s)) << holder->err();

  // Clears the stall, since a resumed transfer would otherwise be subject to the same settings.
  files_->set_transfer(sha, {});
  auto got = run(client().download("owner/model", "main", "unet/model.safetensors"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(read_file(*got), pattern_bytes(kSize));
  EXPECT_FALSE(fs::exists(incomplete));
  bool resumed = false;
  // The new run must continue exactly where the killed one stopped: with 3145728 bytes on disk the
  // request carries "bytes=3145728-". Metadata probes are in the log too, so one match is enough.
  for (const auto& r : files_->requests()) resumed |= r.header("Range") == "bytes=" + std::to_string(size) + "-";
  EXPECT_TRUE(resumed);
  // `symlink_status` looks at the link itself. A plain `exists` follows it and would also report
  // false for a link that is still there but whose target is missing.
  for (const auto& path : left) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(read_file(refs + "main"), kCommit);
}

// A slow link with a stall in the middle: while the file downloads, the
// registry shows how far it is and how fast it goes, and the stall shows as
// time without bytes; once done, the download is no longer listed.
TEST_P(HubClientTest, ARunningDownloadShowsItsBytesRateAndStalls) {
  constexpr std::uint64_t kSize = 1u << 20;
  constexpr std::uint64_t kPiece = 32u << 10;
  constexpr auto kPause = 20ms;
  // The fastest the host can send: one piece per pause.
  constexpr double kMostPerSecond = double(kPiece) / 0.020;
  FakeRepo repo = standard_repo();
  repo.files[1].content = FakeContent::pattern(kSize);
  hub_->add_repo(repo);
  const std::string sha = net::testing::pattern_sha256_hex(kSize);
  // The 1 MiB goes out in 32 pieces 20 ms apart, about 0.64 s, plus a stall of 1.5 s after 524288
  // bytes. Polling every 20 ms thus gets many looks at the movement and at the stall.
  files_->set_transfer(sha, {.pause_at = kSize / 2, .pause = 1500ms, .piece_size = kPiece, .piece_pause = kPause});

  const std::string cache = cache_.path().string();
  EXPECT_TRUE(running_downloads(cache, "owner/model").empty());
  std::atomic<bool> finished{false};
  // Holds an error until the thread stores the real result, so a download that never ran cannot
  // pass for a success. It is read only after `join`, so it needs no lock.
  HubResult<std::string> got = std::unexpected(HubError{HubError::Kind::kIo, "not run"});
  std::thread downloader([&] {
    got = run(client().download("owner/model", "main", "unet/model.safetensors"));
    finished = true;
  });
  std::vector<DownloadSnapshot> seen;
  // Only collects; the checks wait until the thread is joined, because a failed ASSERT in here
  // would leave the test with the thread still running.
  while (!finished) {
    for (auto& s : running_downloads(cache, "owner/model")) seen.push_back(std::move(s));
    std::this_thread::sleep_for(20ms);
  }
  downloader.join();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(running_downloads(cache, "owner/model").empty());
  EXPECT_TRUE(running_downloads(cache, "owner/other").empty());

  ASSERT_FALSE(seen.empty());
  // Each of these needs just one snapshot to show it, since how the polls fall against the
  // transfer varies from run to run.
  bool midway = false, moving = false, stalled = false;
  std::uint64_t last = 0;
  for (const auto& s : seen) {
    EXPECT_EQ(s.path, "unet/model.safetensors");
    EXPECT_EQ(s.etag, sha);
    EXPECT_EQ(s.total, kSize);
    EXPECT_GE(s.done, last) << "the count went back";
    EXPECT_LE(s.done, kSize);
    last = s.done;
    midway |= s.done > 0 && s.done < kSize;
    moving |= s.rate > 0;
    // Bytes held up in the socket while the client waited for a thread can
    // arrive at once, so only a gross error (units) shows here.
    EXPECT_LE(s.rate, 4 * kMostPerSecond) << "faster than the host sends";
    // The count must stand at exactly 524288 while the idle time grows. Asking for 1 s of a 1.5 s
    // stall leaves about 500 ms in which a poll can see it.
    stalled |= s.done == kSize / 2 && s.idle >= 1000ms;
  }
  EXPECT_TRUE(midway) << "never seen part-way";
  EXPECT_TRUE(moving) << "never a rate";
  EXPECT_TRUE(stalled) << "the stall never showed";
}

// The file host drops the connection part-way: the error says how far the
// download got and that another download resumes it, and names the hub the
// client was given, not the file server. The bytes stay as a partial file,
// which the next download completes.
TEST_P(HubClientTest, ACutDownloadSaysHowFarItGotAndTheNextOneResumes) {
  constexpr std::uint64_t kSize = 4u << 20;
  FakeRepo repo = standard_repo();
  repo.files[1].content = FakeContent::pattern(kSize);
  hub_->add_repo(repo);
  const std::string sha = net::testing::pattern_sha256_hex(kSize);
  // Cuts the connection after 2621440 + 1000 = 2622440 bytes. The odd 1000 makes sure that a tail
  // which fills no whole block is kept as well.
  files_->set_transfer(sha, {.drop_after = (5u << 19) + 1000});
  const std::string cache = cache_.path().string();

  auto got = run(client().download("owner/model", "main", "unet/model.safetensors"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HubError::Kind::kTransfer);
  // Every byte that arrived is kept.
  constexpr std::uint64_t kKept = (5u << 19) + 1000;
  // Sizes are in decimal megabytes: 2622440 bytes read as 2.62 MB and 4194304 as 4.19 MB.
  EXPECT_EQ(got.error().text(), "The download of unet/model.safetensors from the Hugging Face HUB at " +
                                    hub_->endpoint() +
                                    " stopped after 2.62 MB of 4.19 MB: the connection closed before the end of the "
                                    "body. Downloading it again resumes from there.");
  EXPECT_EQ(got.error().text().find(files_->url("")), std::string::npos);
  EXPECT_EQ(partial_blobs(cache, "owner/model"), (std::vector<PartialBlob>{{sha, kKept}}));
  EXPECT_TRUE(running_downloads(cache, "owner/model").empty());

  files_->set_transfer(sha, {});
  auto again = run(client().download("owner/model", "main", "unet/model.safetensors"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(read_file(*again), pattern_bytes(kSize));
  // The last request is the transfer itself, which comes after the metadata probe, and it starts
  // at the first missing byte: "bytes=2622440-".
  EXPECT_EQ(files_->requests().back().header("Range"), "bytes=" + std::to_string(kKept) + "-");
  EXPECT_TRUE(partial_blobs(cache, "owner/model").empty());
}

// The hub answers but the file server it redirects to does not: the error
// names that server as the hub's, and the hub.
TEST_P(HubClientTest, AnUnreachableFileServerIsNamedWithTheHub) {
  hub_->add_repo(standard_repo());
  // Taken while the host still runs, because the error must name this address after the host has
  // stopped.
  const std::string origin = files_->url("");
  files_->server().stop();
  auto got = run(client().download("owner/model", "main", "unet/model.safetensors"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HubError::Kind::kTransfer);
  // Only the start is compared, as the reason after the colon depends on how the connection
  // failed.
  EXPECT_TRUE(got.error().text().starts_with("Could not reach the file server at " + origin +
                                             " that the Hugging Face HUB at " + hub_->endpoint() +
                                             " sent unet/model.safetensors to: "))
      << got.error().text();
}

// Runs every TEST_P above twice, with "Plain" or "Tls" at the end of its name.
INSTANTIATE_TEST_SUITE_P(Transport, HubClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// Several files of one repository at once into a fresh cache, served by
// nginx with the hub's headers: every download succeeds and the cache ends
// with one ref and no temporary files.
TEST(HubClientParallel, DownloadsOfOneRepositoryAtOnce) {
  if (!net::testing::Nginx::available()) GTEST_SKIP() << "nginx is not installed";
  TempDir www("qiro-hub-www");
  // The directories mirror the address path of a hub download, so nginx finds each file under its
  // root without any rewriting.
  const fs::path served = www.path() / "owner/model/resolve/main";
  fs::create_directories(served);
  const std::vector<std::string> names = {"a.bin", "b.bin", "c.bin"};
  std::map<std::string, std::string> bytes;
  std::string locations;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string body(150'000 + 1000 * i, '\0');
    // Each file takes the pattern from another offset (7919, 15838, 23757) and has another length
    // (150000, 151000, 152000 bytes), so content stored under the wrong name would be noticed.
    net::testing::fill_pattern(7919 * (i + 1), std::span<char>(body.data(), body.size()));
    std::ofstream(served / names[i], std::ios::binary) << body;
    // An exact-match location per file adds the two headers the client needs from a hub: the
    // commit, and the SHA-256 of this very body as the linked etag. The hash is taken before
    // `body` is moved away below.
    locations += "    location = /owner/model/resolve/main/" + names[i] + " {\n      add_header X-Repo-Commit " +
                 kCommit + ";\n      add_header X-Linked-Etag \"" + net::testing::sha256_hex(body) + "\";\n    }\n";
    bytes[names[i]] = std::move(body);
  }
  auto nginx = net::testing::Nginx::start({.root = www.path(), .server_config = locations});
  ASSERT_TRUE(nginx) << nginx.error();
  std::string endpoint = (*nginx)->url("/");
  // Drops the trailing slash, since the request paths begin with one of their own.
  endpoint.pop_back();
  auto rt = runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
  ASSERT_TRUE(rt);
  TempDir caches;
  // Each name once, and the first twice: four downloads per round.
  std::vector<std::string> wanted = names;
  // The repeated name makes two downloads compete for the same blob, partial file and link, while
  // all four compete for the ref.
  wanted.push_back(names[0]);
  // Whether a race shows depends on timing, so the same contest is repeated, each time in a cache
  // that does not exist yet.
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    const std::string cache = caches.file("cache-" + std::to_string(round));
    std::barrier start(std::ptrdiff_t(wanted.size()));
    // Sized before the threads start, and each thread writes only its own slot, so no lock is
    // needed.
    std::vector<HubResult<std::string>> results(wanted.size(), std::unexpected(HubError{HubError::Kind::kIo, "not run"}));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < wanted.size(); ++i) {
      threads.emplace_back([&, i] {
        HubClientOptions options{.endpoint = endpoint, .cache_dir = cache, .progress = false};
        auto c = HubClient::create((*rt)->executor(), options);
        // Every thread must arrive here or the others would wait forever, which is why a client
        // that could not be created is only noticed after the barrier.
        start.arrive_and_wait();
        if (c) results[i] = (*rt)->block_on(c->download("owner/model", "main", wanted[i]));
      });
    }
    for (auto& t : threads) t.join();
    const std::string folder = cache + "/models--owner--model";
    for (size_t i = 0; i < wanted.size(); ++i) {
      ASSERT_TRUE(results[i]) << "round " << round << ", " << wanted[i] << ": " << results[i].error().text();
      EXPECT_EQ(read_file(*results[i]), bytes[wanted[i]]);
    }
    EXPECT_EQ(read_file(folder + "/refs/main"), kCommit);
    std::vector<std::string> refs;
    // Lists the whole directory instead of looking for known names, so a leftover temporary ref of
    // any name fails the comparison.
    for (const auto& e : fs::directory_iterator(folder + "/refs")) refs.push_back(e.path().filename().string());
    EXPECT_EQ(refs, std::vector<std::string>{"main"}) << "round " << round;
    for (const auto& e : fs::recursive_directory_iterator(folder + "/snapshots")) {
      EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
    }
  }
}

TEST(HubClientTls, NoRedirectFromHttpsToHttp) {
  auto certs = net::testing::make_test_certificates();
  ASSERT_TRUE(certs);
  // Started without options, so this host speaks plain HTTP while the hub below speaks TLS; the
  // redirect between them is the downgrade under test.
  auto plain_files = FakeFileHost::start();
  ASSERT_TRUE(plain_files);
  net::testing::ServerOptions tls;
  tls.tls = &*certs;
  auto hub = FakeHub::start(plain_files->get(), tls);
  ASSERT_TRUE(hub);
  FakeRepo repo{"owner/model", kCommit, {{"w.bin", FakeContent::pattern(1000), true, ""}}, ""};
  (*hub)->add_repo(repo);
  auto rt = runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
  TempDir cache;
  HubClientOptions options{.endpoint = (*hub)->endpoint(), .cache_dir = cache.path().string(), .token = kToken,
                           .progress = false};
  // With the CA known, the hub's own certificate is accepted, so the failure below comes from the
  // redirect and not from the handshake.
  options.tls.extra_ca_pem = certs->ca_pem;
  auto c = HubClient::create((*rt)->executor(), options);
  ASSERT_TRUE(c);
  auto got = (*rt)->block_on(c->download("owner/model", "main", "w.bin"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("https to http"), std::string::npos) << got.error().text();
  // The refusal must come before anything is sent: no request, with or without a token, may reach
  // the plain host.
  EXPECT_TRUE((*plain_files)->requests().empty());
}

}  // namespace
}  // namespace qiro::hub
