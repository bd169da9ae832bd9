// The step reports and preview uploads of a network render against a fake
// web service on 127.0.0.1.
#include "generation/network_report.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qiro/core/queue_db.h"
#include "qiro/net/testing/multipart_reader.h"
#include "qiro/net/testing/test_server.h"
#include "qiro/testing/home.h"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;
using net::testing::Reply;
using net::testing::TestServer;

constexpr const char* kKey = "secret-key-123";

// Each test gets its own home directory, database, server and reporter. The server answers only
// the routes a test registers and keeps the requests it received, so a test can check both what
// the reporter returned and what it sent.
class NetworkReport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = vask::Database::create(dir_.file("system.vask"));
    ASSERT_TRUE(db);
    db_ = *db;
    set_key(kKey);
    server_ = std::move(*TestServer::start());
    // The port is known only once the server runs, so the base URL is set after the start and
    // before a reporter is made.
    dir_.set_env("QIRO_API_BASE_URL", server_->url("/") + "/");
    // The short idle time keeps the timeout tests quick: their answers are delayed by 3000 ms, ten
    // times this limit.
    reporter_ = *make_network_render_reporter(
        db_, {.connect_timeout = std::chrono::milliseconds(2000), .idle_timeout = std::chrono::milliseconds(300)});
  }
  // The reporter goes before the server it talks to. The database and then the home directory
  // follow as members, in reverse order of declaration.
  void TearDown() override {
    reporter_.reset();
    server_.reset();
  }
  // Writes a whole default settings record with this key, so any other setting stored before is
  // replaced. An empty key stands for being signed out.
  void set_key(const std::string& key) {
    auto s = core::qiro_settings_default();
    s.tovanel_settings.api_key = key;
    ASSERT_TRUE(core::settings_put(*db_, s));
  }
  // The temporary stream closes at the end of its statement, so the bytes are on disk before the
  // path is returned. Empty bytes still create the file, with size zero.
  std::string preview(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_.file(name);
  }

  test::FakeHome dir_{"network-report"};
  std::shared_ptr<vask::Database> db_;
  std::unique_ptr<TestServer> server_;
  std::shared_ptr<models::NetworkRenderReporter> reporter_;
};

TEST_F(NetworkReport, StepGoesToTheJobWithTheKeyInItsHeader) {
  // The slash in the ID must be sent as %2F; left as it is, it would split "nr/7" into two path
  // segments and miss this route.
  server_->route("PUT", "/network_renders/nr%2F7", [](const auto&) { return Reply::text(200, "{}"); });
  ASSERT_TRUE(reporter_->report_step("nr/7", 3));
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-API-Key"), kKey);
  // The step alone: the job's status is its requester's while it renders.
  EXPECT_EQ(requests[0].body, R"({"step":3})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

  // No route is registered for this job, so the server answers 404 by itself.
  auto refused = reporter_->report_step("other", 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The step report was rejected with HTTP 404");
}

TEST_F(NetworkReport, AJobNoLongerRenderingOrGoneIsWithdrawn) {
  // The service answers a report with the job as it stands.
  struct Case {
    int status;
    std::string answer;
    bool withdrawn;
  };
  // Only a readable job with a status other than RENDERING, or a 404, withdraws the job. An empty
  // answer, one without a status and a 503 say nothing about the job, so the render goes on.
  const std::vector<Case> cases = {
      {200, R"({"id":"nr-1","created_at":1,"updated_at":2,"status":"RENDERING","user_id":"u","render":{}})", false},
      {200, R"({"id":"nr-1","created_at":1,"updated_at":2,"status":"PAUSED","user_id":"u","render":{}})", true},
      {200, R"({"id":"nr-1","created_at":1,"updated_at":2,"status":"ERROR","user_id":"u","render":{}})", true},
      {200, "", false},
      {200, "{}", false},
      {503, "busy", false},
      {404, R"("Network render not found")", true},
  };
  for (const Case& c : cases) {
    server_->route("PUT", "/network_renders/nr-1", [&](const auto&) { return Reply::text(c.status, c.answer, "application/json"); });
    // A new reporter for each case keeps a withdrawal noted in one case from showing in the next.
    auto reporter = *make_network_render_reporter(db_);
    (void)reporter->report_step("nr-1", 1);
    EXPECT_EQ(reporter->job_withdrawn("nr-1"), c.withdrawn) << c.status << " " << c.answer;
    // Withdrawal is kept per job: the answer about nr-1 must not touch another ID.
    EXPECT_FALSE(reporter->job_withdrawn("nr-2"));
  }
}

TEST_F(NetworkReport, SilentServiceTimesOutWithoutShowingTheKey) {
  server_->route("*", "/network_renders/nr-1", [](const auto&) {
    Reply r = Reply::text(200, "{}");
    r.delay = std::chrono::milliseconds(3000);
    return r;
  });
  server_->route("*", "/network_renders_image", [](const auto&) {
    Reply r = Reply::text(200, "{}");
    r.delay = std::chrono::milliseconds(3000);
    return r;
  });
  auto step = reporter_->report_step("nr-1", 0);
  ASSERT_FALSE(step);
  EXPECT_NE(step.error().find("timed out"), std::string::npos) << step.error();
  EXPECT_EQ(step.error().find(kKey), std::string::npos);
  auto upload = reporter_->upload_preview("nr-1", preview("p.png", "png bytes"));
  ASSERT_FALSE(upload);
  EXPECT_EQ(upload.error(), "Render upload timed out");
}

TEST_F(NetworkReport, ATrickledAnswerIsCutAtTheWholeRequestsLimit) {
  // Each byte comes within the idle time, so only the limit on the whole
  // report ends it; the render then goes on.
  server_->route("*", "/network_renders/nr-1", [](const auto&) {
    // One byte every 100 ms makes the full answer last about 10 seconds. The 500 ms limit ends it
    // long before, and the 5 second bound below tells a cut answer from one read to its end.
    Reply r = Reply::text(200, std::string(100, ' '));
    r.piece_size = 1;
    r.piece_pause = std::chrono::milliseconds(100);
    return r;
  });
  auto limited = *make_network_render_reporter(db_, {.connect_timeout = std::chrono::milliseconds(2000),
                                                      .idle_timeout = std::chrono::milliseconds(300),
                                                      .report_limit = std::chrono::milliseconds(500),
                                                      .upload_limit = std::chrono::milliseconds(500)});
  const auto start = std::chrono::steady_clock::now();
  auto step = limited->report_step("nr-1", 4);
  ASSERT_FALSE(step);
  EXPECT_NE(step.error().find("timed out"), std::string::npos) << step.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(NetworkReport, APreviewLongerThanOneReadArrivesWhole) {
  server_->route("POST", "/network_renders_image", [](const auto&) { return Reply::text(200, ""); });
  // 65537 is one byte more than 64 KiB.
  std::string bytes(65537, '\0');
  // The cast keeps the low eight bits, so the values run 3, 10, 17 and on through all 256, zero
  // included. Lost, shifted or text-converted bytes would show in the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  ASSERT_TRUE(reporter_->upload_preview("nr-1", preview("big.png", bytes)));
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(requests[0].body.size()));
  auto parts = net::testing::read_multipart(requests[0].body, *requests[0].header("Content-Type"));
  ASSERT_TRUE(parts && parts->size() == 3u);
  EXPECT_EQ((*parts)[2].body, bytes);
}

TEST_F(NetworkReport, PreviewUploadIsOneMultipartForm) {
  server_->route("POST", "/network_renders_image", [](const auto&) { return Reply::text(201, ""); });
  // The length is given because the data holds a zero byte: without it the string would end after
  // "PNG" and lose the last two of its six bytes.
  ASSERT_TRUE(reporter_->upload_preview("nr-1", preview("out.png", std::string("\x89PNG\0\1", 6))));
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-API-Key"), kKey);
  auto parts = net::testing::read_multipart(requests[0].body, *requests[0].header("Content-Type"));
  ASSERT_TRUE(parts) << parts.error();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "name");
  // The form carries the bare file name, not the local path the reporter was given.
  EXPECT_EQ((*parts)[0].body, "out.png");
  EXPECT_EQ((*parts)[1].name, "network_render_id");
  EXPECT_EQ((*parts)[1].body, "nr-1");
  EXPECT_EQ((*parts)[2].name, "file");
  EXPECT_EQ((*parts)[2].file_name, "out.png");
  EXPECT_EQ((*parts)[2].content_type, "application/octet-stream");
  EXPECT_EQ((*parts)[2].body, std::string("\x89PNG\0\1", 6));
}

TEST_F(NetworkReport, UploadRefusalsNameTheirReason) {
  server_->route("POST", "/network_renders_image", [](const auto&) { return Reply::text(500, "no"); });
  EXPECT_EQ(reporter_->upload_preview("nr-1", preview("a.png", "x")).error(), "Render upload rejected with HTTP 500");
  // An ID of blanks alone counts as missing.
  EXPECT_EQ(reporter_->upload_preview("  ", preview("a.png", "x")).error(), "Upload requires a render ID");
  EXPECT_EQ(reporter_->upload_preview("nr-1", preview("empty.png", "")).error(),
            "Render upload must be a nonempty file");
  EXPECT_EQ(reporter_->upload_preview("nr-1", preview("bad\x01.png", "x")).error(), "Invalid upload filename");
  EXPECT_EQ(reporter_->upload_preview("nr-1", dir_.file("missing.png")).error(), "Unable to open render upload");
  // The reporter was made while a key was stored, so the refusal below shows that it reads the key
  // at each upload. This comes last because the key stays cleared.
  set_key("");
  EXPECT_EQ(reporter_->upload_preview("nr-1", preview("a.png", "x")).error(), "Sign in before uploading a render");
  // Only the first upload, answered with 500, reached the server; the other refusals are decided
  // before anything is sent.
  EXPECT_EQ(server_->requests().size(), 1u);
}

}  // namespace
}  // namespace qiro::app
