// The model-hub commands against the fake hub and file host on 127.0.0.1,
// with HF_HOME and HF_ENDPOINT pointing at a temporary cache and the fake.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <atomic>

#include <gtest/gtest.h>

#include "command_support.h"
#include "handlers/huggingface.h"
#include "handlers/model.h"
#include "qiro/operations/configuration.h"
#include "qiro/json/reader.h"
#include "qiro/net/testing/fake_hub.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/home.h"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;
using net::testing::FakeContent;
using net::testing::Reply;
using qiro::test::read_file;

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

void set_mtime(const std::string& path, time_t seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

class HubCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_.str();
    hf_home_ = home_ + "/hf";
    fs::create_directories(hf_home_);
    files_ = std::move(*net::testing::FakeFileHost::start());
    hub_ = std::move(*net::testing::FakeHub::start(files_.get()));
    net::testing::FakeRepo repo{"owner/model", kCommit, {}, ""};
    repo.files.push_back({"config.json", FakeContent::literal("{\"a\":1}"), false, ""});
    repo.files.push_back({"unet/w.safetensors", FakeContent::pattern(5000), true, ""});
    repo.files.push_back({"vae/w.safetensors", FakeContent::pattern(3000), true, ""});
    hub_->add_repo(repo);
    temp_.set_env("HF_HOME", hf_home_);
    temp_.set_env("HF_ENDPOINT", hub_->endpoint());
    rt_ = std::move(*runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1}));
  }
  template <class T>
  T run(runtime::Task<T> task) {
    return rt_->block_on(std::move(task));
  }

  std::string cache() const { return hf_home_ + "/hub"; }

  test::FakeHome temp_{"qiro-hfcmd"};
  std::string home_, hf_home_;
  std::unique_ptr<net::testing::FakeFileHost> files_;
  std::unique_ptr<net::testing::FakeHub> hub_;
  std::unique_ptr<runtime::Runtime> rt_;
};

TEST_F(HubCommandsTest, DownloadThenFindTheSnapshotAndListTheCache) {
  ::testing::internal::CaptureStdout();
  auto missing = run(hf_download_file("owner/model", "nope.bin"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("request error: ")) << missing.error();

  ::testing::internal::CaptureStdout();
  auto done = run(hf_download_file("owner/model", "unet/w.safetensors"));
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "null");
  const std::string snapshot = cache() + "/models--owner--model/snapshots/" + kCommit;
  EXPECT_EQ(out, "Downloaded to your HF .cache folder\n \"" + snapshot + "/unet/w.safetensors\"\n");

  EXPECT_EQ(hf_repo_to_local_folder("owner/model").value(), "\"" + snapshot + "\"");
  EXPECT_EQ(hf_repo_to_local_folder("owner/model/extra").value(), "\"" + snapshot + "\"");
  // The newest snapshot wins, whatever refs/main says; hidden ones never.
  const std::string older = cache() + "/models--owner--model/snapshots/" + std::string(40, 'a');
  const std::string hidden = cache() + "/models--owner--model/snapshots/.zzz";
  fs::create_directories(older);
  fs::create_directories(hidden);
  set_mtime(snapshot, 1'000'000'000);
  set_mtime(older, 1'500'000'000);
  set_mtime(hidden, 2'000'000'000);
  EXPECT_EQ(hf_repo_to_local_folder("owner/model").value(), "\"" + older + "\"");

  EXPECT_EQ(hf_repo_to_local_folder("owner/other").error(), "not found");
  EXPECT_FALSE(fs::exists(cache() + "/models--owner--other"));
  fs::create_directories(cache() + "/models--owner--empty/snapshots");
  EXPECT_EQ(hf_repo_to_local_folder("owner/empty").error(), "not found");
  EXPECT_FALSE(hf_repo_to_local_folder("noslash"));
  EXPECT_FALSE(hf_repo_to_local_folder("../x"));

  fs::create_directories(cache() + "/notes");
  set_mtime(cache() + "/notes", 1'000);
  set_mtime(cache() + "/models--owner--model", 3'000'000'000);
  set_mtime(cache() + "/models--owner--empty", 2'000'000'000);
  EXPECT_EQ(list_huggingface_cache().value(), "[\"" + cache() + "/models--owner--model\",\"" + cache() +
                                                  "/models--owner--empty\",\"" + cache() + "/notes\"]");
}

// What the repository view shows while the hub cannot be reached: the
// files of the snapshot on disk, with no request sent.
TEST_F(HubCommandsTest, CachedRepoFilesAreTheSnapshotsFilesWithoutTheHub) {
  EXPECT_EQ(hf_cached_repo_files("owner/model").value(), "[]");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run(hf_download_file("owner/model", "unet/w.safetensors")));
  ASSERT_TRUE(run(hf_download_file("owner/model", "config.json")));
  ::testing::internal::GetCapturedStdout();
  const std::string snapshot = cache() + "/models--owner--model/snapshots/" + kCommit;
  // A link whose blob went, and a link to a folder, are no files of it.
  fs::create_symlink("../../blobs/gone", snapshot + "/vae.safetensors");
  fs::create_directory_symlink(cache(), snapshot + "/loop");
  // The hub is gone: nothing is asked of it.
  hub_.reset();
  EXPECT_EQ(hf_cached_repo_files("owner/model").value(), R"(["config.json","unet/w.safetensors"])");
  EXPECT_EQ(hf_cached_repo_files("owner/model/tree").value(), R"(["config.json","unet/w.safetensors"])");
  EXPECT_EQ(hf_cached_repo_files("owner/other").value(), "[]");
  for (const char* refused : {"noslash", "../x", "owner/.."}) EXPECT_FALSE(hf_cached_repo_files(refused)) << refused;

  testing::CommandHost host(2);
  EXPECT_EQ(host.call("hf_cached_repo_files", R"({"reponame":"owner/model"})"),
            testing::ok(R"(["config.json","unet/w.safetensors"])"));
}

TEST_F(HubCommandsTest, ListingCreatesOnlyTheHubFolder) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(list_huggingface_cache().value(), "[]");
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::is_directory(cache()));
  temp_.set_env("HF_HOME", home_ + "/absent/hf");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(list_huggingface_cache());
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(home_ + "/absent"));
}

TEST_F(HubCommandsTest, InformationCommands) {
  EXPECT_EQ(run(hf_repo_files("owner/model")).value(),
            R"(["config.json","unet/w.safetensors","vae/w.safetensors"])");
  EXPECT_EQ(run(hf_file_info("unet/w.safetensors", "owner/model")).value(),
            R"({"commit_hash":")" + kCommit + R"(","etag":")" + net::testing::pattern_sha256_hex(5000) +
                R"(","size":5000})");
  // One file's metadata fails: the sum leaves it out.
  hub_->server().route("GET", "/owner/model/resolve/main/vae/w.safetensors",
                       [](const auto&) { return Reply::text(500, "broken"); });
  EXPECT_EQ(run(hf_repo_info("owner/model")).value(), R"({"organization":"owner","model":"model","size":5007})");

  hub_->server().route("GET", "/api/models/solo/revision/main", [](const auto&) {
    return Reply::text(200, R"({"id":"solo","sha":"x","siblings":[]})", "application/json");
  });
  ::testing::internal::CaptureStdout();
  auto solo = run(hf_repo_info("solo"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), " no repo found\n");
  EXPECT_EQ(solo.error(), "No Repo Found");
  EXPECT_EQ(run(hf_repo_files("solo")).value(), "[]");

  auto info = run(hf_model_info("owner/model"));
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->starts_with(R"({"_id":"0","model_id":null,"id":"owner/model","author":null,"sha":")" + kCommit))
      << *info;

  hub_->server().route("GET", "/api/models/owner/gone/revision/main", [](const auto&) {
    Reply r = Reply::text(401, "{\"error\":\"Repository not found\"}", "application/json");
    r.headers.push_back({"X-Error-Code", "RepoNotFound"});
    return r;
  });
  ::testing::internal::CaptureStdout();
  auto gone = run(hf_model_info("owner/gone"));
  std::string line = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(line.starts_with("error getting model info HubError { kind: RequestError")) << line;
  // Plain HTTP: the repository error needs an https address.
  EXPECT_TRUE(gone.error().starts_with("request error: Request error: HTTP status 401")) << gone.error();
}

TEST_F(HubCommandsTest, SearchSendsTheQueryAndMapsFailures) {
  std::vector<std::string> queries;
  std::mutex mutex;
  int status = 200;
  std::string body = R"([{"id":"a/b","downloads":5}])";
  hub_->set_search([&](const net::testing::ReceivedRequest& r) {
    std::lock_guard lock(mutex);
    queries.push_back(r.target);
    return Reply::text(status, body, "application/json");
  });
  core::ModelsListParams p;
  auto got = run(hf_list_models(p));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->starts_with(R"([{"id":"a/b","author":null)")) << *got;
  p.search = "a b&c";
  p.limit = 5;
  p.config = false;
  ASSERT_TRUE(run(hf_list_models(p)));
  EXPECT_EQ(queries.at(0), "/api/models");
  EXPECT_EQ(queries.at(1), "/api/models?search=a+b%26c&limit=5&config=false");

  status = 500;
  EXPECT_EQ(run(hf_list_models({})).error(), "API error: API request failed with status: 500 Internal Server Error");
  status = 599;
  EXPECT_EQ(run(hf_list_models({})).error(), "API error: API request failed with status: 599 <unknown status code>");
  status = 200;
  body = R"({"id":"a"})";
  EXPECT_EQ(run(hf_list_models({})).error(), "HTTP error: error decoding response body");
}

TEST_F(HubCommandsTest, TokenCommands) {
  const std::string path = hf_home_ + "/token";
  EXPECT_EQ(get_huggingface_token().error(), "No Token");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(set_huggingface_token("hf_abcdefghijklmnop").value(), "null");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "token path \"" + path + "\"\nread dir ReadDir(\"" + hf_home_ + "\")\n");
  EXPECT_EQ(out.find("hf_abc"), std::string::npos);
  EXPECT_EQ(read_file(path), "hf_abcdefghijklmnop");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The page sees the token masked.
  EXPECT_EQ(get_huggingface_token().value(), "\"hf_****mnop\"");

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(set_huggingface_token("").value(), "null");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(read_file(path), "hf_abcdefghijklmnop");

  std::ofstream(path) << " \n\t";
  EXPECT_EQ(get_huggingface_token().error(), "No Token");

  // A missing folder is made (0700) when its parent exists.
  setenv("HF_HOME", (home_ + "/fresh").c_str(), 1);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(set_huggingface_token("hf_x"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(stat((home_ + "/fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(get_huggingface_token().value(), "\"****\"");
  setenv("HF_HOME", (home_ + "/no/parent").c_str(), 1);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(set_huggingface_token("hf_x"));
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(home_ + "/no"));
}

TEST_F(HubCommandsTest, TheStoredTokenReachesOnlyTheHub) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(set_huggingface_token("hf_stored_token_1234"));
  ASSERT_TRUE(run(hf_download_file("owner/model", "vae/w.safetensors")));
  ::testing::internal::GetCapturedStdout();
  for (const auto& r : hub_->requests()) EXPECT_EQ(r.header("Authorization"), "Bearer hf_stored_token_1234");
  ASSERT_FALSE(files_->requests().empty());
  for (const auto& r : files_->requests()) EXPECT_FALSE(r.header("Authorization")) << r.target;
}

// A download cut part-way leaves a partial file that both progress commands
// report; the next download, over a slow link, shows its bytes and rate
// while it runs (through the command table, as the page polls), resumes
// the partial file and leaves nothing incomplete.
TEST_F(HubCommandsTest, ProgressCommandsFollowACutAndAResumedDownload) {
  constexpr std::uint64_t kSize = 3u << 20;
  net::testing::FakeRepo big{"owner/big", kCommit, {{"w.bin", FakeContent::pattern(kSize), true, ""}}, ""};
  hub_->add_repo(big);
  const std::string sha = net::testing::pattern_sha256_hex(kSize);
  const std::string folder = cache() + "/models--owner--big";
  files_->set_transfer(sha, {.drop_after = 3u << 19});
  auto cut = run(hf_download_file("owner/big", "w.bin"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "The download of w.bin from the Hugging Face HUB at " + hub_->endpoint() +
                             " stopped after 1.57 MB of 3.15 MB: the connection closed before the end of the body. "
                             "Downloading it again resumes from there.");
  EXPECT_EQ(hf_download_progress("owner/big").value(),
            R"({"running":[],"partial":[{"etag":")" + sha + R"(","size":1572864}]})");
  EXPECT_EQ(hf_download_progress("owner/model").value(), R"({"running":[],"partial":[]})");
  EXPECT_EQ(hf_incomplete_downloads().value(),
            R"([{"folder":")" + folder + R"(","files":1,"bytes":1572864,"running":0}])");

  files_->set_transfer(sha, {.piece_size = 32u << 10, .piece_pause = std::chrono::milliseconds(20)});
  testing::CommandHost host(2);
  std::atomic<bool> finished{false};
  std::thread downloader([&] {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(host.call("hf_download_file", R"({"reponame":"owner/big","filename":"w.bin"})"), testing::ok("null"));
    ::testing::internal::GetCapturedStdout();
    finished = true;
  });
  bool seen_running = false, seen_listed = false;
  while (!finished) {
    auto answer = host.call("hf_download_progress", R"({"reponame":"owner/big"})");
    ASSERT_TRUE(answer.ok) << answer.json;
    auto value = json::parse(answer.json);
    ASSERT_TRUE(value);
    const json::Array* running = value->find("running")->as_array();
    ASSERT_NE(running, nullptr);
    if (!running->empty()) {
      const json::Value& d = running->front();
      seen_running = true;
      EXPECT_EQ(d.find("filename")->as_string(), "w.bin");
      EXPECT_EQ(d.find("etag")->as_string(), sha);
      EXPECT_EQ(d.find("total")->as_u64(), kSize);
      // The bytes kept from the cut count from the start.
      EXPECT_GE(d.find("done")->as_u64().value_or(0), 1572864u);
      EXPECT_TRUE(d.find("rate")->as_u64().has_value());
      EXPECT_TRUE(d.find("idle_ms")->as_u64().has_value());
    }
    auto listed = host.call("hf_incomplete_downloads");
    seen_listed |= listed.json.find(R"("running":1)") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  downloader.join();
  EXPECT_TRUE(seen_running);
  EXPECT_TRUE(seen_listed);
  EXPECT_EQ(read_file(folder + "/snapshots/" + kCommit + "/w.bin").size(), kSize);
  EXPECT_EQ(hf_download_progress("owner/big").value(), R"({"running":[],"partial":[]})");
  EXPECT_EQ(hf_incomplete_downloads().value(), "[]");
  for (const char* refused : {"noslash", "../x", "owner/.."}) EXPECT_FALSE(hf_download_progress(refused)) << refused;
}

TEST_F(HubCommandsTest, CalledThroughTheCommandTable) {
  testing::CommandHost host(2);
  using testing::err;
  using testing::ok;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(host.call("hf_download_file", R"({"reponame":"owner/model","filename":"config.json"})"), ok("null"));
  EXPECT_EQ(host.call("set_huggingface_token", R"({"token":"hf_through_the_table"})"), ok("null"));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(host.call("get_huggingface_token"), ok("\"hf_****able\""));
  EXPECT_EQ(host.call("hf_repo_to_local_folder", R"({"reponame":"owner/model"})"),
            ok("\"" + cache() + "/models--owner--model/snapshots/" + kCommit + "\""));
  EXPECT_EQ(host.call("hf_file_info", R"({"reponame":"owner/model"})"),
            err("invalid args `filename` for command `hf_file_info`: command hf_file_info missing required key "
                "filename"));
  EXPECT_EQ(host.call("hf_list_models", R"({"params":{"limit":4294967296}})"),
            err("invalid args `params` for command `hf_list_models`: invalid value: integer `4294967296`, "
                "expected u32"));
  EXPECT_TRUE(host.call("hf_list_models", R"({"params":{}})").ok == false);  // the fake has no search route
  EXPECT_EQ(hub_->requests().back().target, "/api/models");
}

TEST(ModelCatalogue, AnswersTheCatalogueOrTheApiErrorJson) {
  auto server = std::move(*net::testing::TestServer::start());
  const std::string catalogue =
      R"({"schema_version":2,"pipelines":["SDXL"],"models":[],"lora_groups":{},"lora_groups_by_pipeline":{}})";
  struct Case {
    int status;
    std::string content_type;  // none when empty
    std::string body;
    bool ok;
    std::string answer;
  } cases[] = {
      {200, "application/json", catalogue, true, catalogue},
      {200, "application/json", catalogue + "\r\n", true, catalogue},
      {200, "application/json", catalogue + "x", false, "json"},
      {200, "", catalogue, false,
       R"({"kind":"json","status":null,"message":"Received `application/octet-stream` content type response that )"
       R"(cannot be converted to `models::AvailableModels`"})"},
      {200, "text/plain; charset=utf-8", "hi", false,
       R"({"kind":"json","status":null,"message":"Received `text/plain` content type response that cannot be )"
       R"(converted to `models::AvailableModels`"})"},
      {200, "text/html", "<p>", false,
       R"({"kind":"json","status":null,"message":"Received `text/html` content type response that cannot be )"
       R"(converted to `models::AvailableModels`"})"},
      {404, "application/json", R"({"e":1})", false, R"({"kind":"http","status":404,"message":"{\"e\":1}"})"},
      {204, "application/json", "", false, "json"},
  };
  auto rt = std::move(*runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1}));
  for (const auto& c : cases) {
    server->route("GET", "/models", [c](const auto&) {
      Reply r;
      r.status = c.status;
      r.body = c.body;
      if (!c.content_type.empty()) r.headers.push_back({"Content-Type", c.content_type});
      return r;
    });
    auto config = *operations::api_configuration_with_key(rt->executor(), "stored-key");
    config.base_path = server->url("/");
    config.base_path.pop_back();
    auto got = rt->block_on(model_list(config));
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*got, c.answer);
    } else if (c.answer == "json") {
      EXPECT_TRUE(got.error().starts_with(R"({"kind":"json","status":null,"message":")")) << got.error();
    } else {
      EXPECT_EQ(got.error(), c.answer);
    }
  }
  // Public: no key goes out, the client names itself.
  for (const auto& r : server->requests()) {
    EXPECT_FALSE(r.header("X-API-Key"));
    EXPECT_EQ(r.header("User-Agent"), "OpenAPI-Generator/0.2.1/cpp");
  }
}

}  // namespace
}  // namespace qiro::app
