// The media request registry, the account watch, safe file names, and the
// media download against a loopback server.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "huggingface/media_requests.h"
#include "media_download/media_download.h"
#include "qiro/api/account.h"
#include "qiro/operations/configuration.h"
#include "qiro/core/queue_db.h"
#include "qiro/net/http.h"
#include "qiro/net/testing/test_server.h"
#include "qiro/os/process.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/home.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::testing::Reply;
using qiro::test::read_file;

// A configuration carrying `key`; its client runs on a context that is
// never run (only the key is looked at).
operations::ApiConfiguration config_with_key(std::optional<std::string> key) {
  // Static because the returned configuration's client keeps an executor of this context, which
  // must stay valid after the function returns. Every call shares the one context.
  static boost::asio::io_context unused;
  return *operations::api_configuration_with_key(unused.get_executor(), std::move(key));
}

// The number is padded with zeros to twelve digits, so 3 gives an id ending in 000000000003. The
// text is 36 characters long and fits the buffer with its closing zero.
std::string request_id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-0000-0000-%012d", n);
  return buf;
}

// A new folder inside `root`, for a preview folder the media registry takes
// over and deletes.
std::string make_folder(const test::TempDir& root, std::string_view name) {
  const std::string dir = root.file(name);
  fs::create_directory(dir);
  return dir;
}

// The registry is reached through free functions and outlives a single test. It is reset on both
// sides of each test, so that active or cancelled ids do not count against the limits of the next
// one.
class MediaRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_media_requests_for_testing(); }
  void TearDown() override { reset_media_requests_for_testing(); }
};

TEST_F(MediaRegistryTest, AtMostEightActiveAndCancelledIdsAreRefused) {
  std::vector<CancelReceiver> held;
  for (int i = 0; i < 8; ++i) {
    auto r = register_media_request(request_id(i));
    ASSERT_TRUE(r) << i;
    held.push_back(std::move(*r));
  }
  // Ids 0 to 7 hold all eight places, so the ninth is refused. The message is shared by both
  // reasons for a refusal, the limit and a cancelled id.
  EXPECT_EQ(register_media_request(request_id(8)).error(), "Media request canceled or limit reached");
  cancel_media_request(request_id(3));
  // Cancelling id 3 freed one place, which id 8 now takes. The receiver returned here is dropped
  // at once, yet the id stays registered, as the next line shows.
  EXPECT_TRUE(register_media_request(request_id(8)));
  EXPECT_FALSE(register_media_request(request_id(8)));  // active
  EXPECT_FALSE(register_media_request(request_id(3)));  // cancelled a moment ago
  // A release that arrives before its stream registered wins.
  cancel_media_request(request_id(50));
  // Frees a place, leaving seven active, so that the refusal of id 50 below comes from its
  // recorded cancellation and not from the limit.
  cancel_media_request(request_id(4));
  EXPECT_FALSE(register_media_request(request_id(50)));
}

TEST_F(MediaRegistryTest, TheCancelledTableHoldsAtMost64Ids) {
  // None of these ids is registered, so each cancellation is recorded as an early release, and the
  // 64 of them fill the table.
  for (int i = 0; i < 64; ++i) cancel_media_request(request_id(100 + i));
  ASSERT_TRUE(register_media_request(request_id(1)));
  cancel_media_request(request_id(1));  // removes the entry, records nothing
  // With the table full, the cancellation of id 1 left no record, so the id can be registered
  // again. With room in the table it would be refused, as id 3 is in the test above.
  EXPECT_TRUE(register_media_request(request_id(1)));
}

TEST_F(MediaRegistryTest, CancelWakesTheStreamAndDeletesItsPreview) {
  auto rt = std::move(*runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1}));
  auto receiver = register_media_request(request_id(1));
  ASSERT_TRUE(receiver);
  test::TempDir root("qiro-preview");
  std::string dir = make_folder(root, "first");
  std::ofstream(dir + "/p.png") << "x";
  // The registry takes the folder over here. One request holds one preview folder, so the second
  // attach below drops the first, which deletes it from disk.
  ASSERT_TRUE(attach_preview_dir(request_id(1), TempFolder(dir)));
  std::string second = make_folder(root, "second");
  ASSERT_TRUE(attach_preview_dir(request_id(1), TempFolder(second)));
  EXPECT_FALSE(fs::exists(dir));  // replaced, so deleted
  // The cancellation comes from another thread because block_on holds this one until the receiver
  // reports a change. The delay gives the wait time to begin first.
  std::thread canceller([] {
    std::this_thread::sleep_for(50ms);
    cancel_media_request(request_id(1));
  });
  EXPECT_TRUE(rt->block_on(receiver->changed()));
  EXPECT_TRUE(receiver->value());
  // Joined before the folder is checked: the receiver may wake while the cancelling call is still
  // running, and only its return tells that the deletion is over.
  canceller.join();
  EXPECT_FALSE(fs::exists(second));
  EXPECT_FALSE(rt->block_on(receiver->changed()));  // the sender is gone

  std::string late = make_folder(root, "late");
  // Ownership passes even when the attach is refused. The folder of a cancelled request is deleted
  // with the TempFolder argument, so the caller has nothing to clean up.
  EXPECT_EQ(attach_preview_dir(request_id(1), TempFolder(late)).error(), "Media canceled");
  EXPECT_FALSE(fs::exists(late));
}

TEST(SafeFileName, Table) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"Old Town, final.b.png", "Old_Town__final_b.png"},
      {"report.pdf", "report.pdf"},
      {"con.txt", ".txt"},
      {"COM7", ""},
      {"lpt1.tar.gz", ".gz"},  // the stem "lpt1.tar" counts as the device name
      {"...", ""},
      {"a/b\\c.png", "c.png"},
      {"x.p:ng", "x.png"},
      {"  spaced\xE2\x80\xAFname  .jpg", "spaced_name.jpg"},
      {"tab\there\x01.png", "tabhere.png"},
      {"trail... .png", "trail.png"},
      {".hidden", "_hidden"},
      {"dir/..", ""},
      {"bad\xC2\x85"
       "ctl.png",
       "badctl.png"},
  };
  // The name is what follows the last slash of either kind, and its extension starts at the last
  // dot. In the stem, spaces, commas and inner dots become underscores, so "Old Town, final.b"
  // gives "Old_Town__final_b", while control characters vanish. The "bad" row is written as two
  // literals because a hex escape swallows every hex digit after it, and the c of "ctl" is one.
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.in), c.out) << c.in;
  std::string long_stem(300, 'a');
  // The limit of 255 bytes applies to the stem alone. The extension is added after the cut, so the
  // whole name is 259 bytes long here.
  EXPECT_EQ(safe_file_name(long_stem + ".png"), std::string(255, 'a') + ".png");
  // The cut never splits a character.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";
  // Each of the 200 characters takes two bytes, so byte 255 falls in the middle of the 128th. The
  // cut steps back to 127 whole characters, which are 254 bytes.
  EXPECT_EQ(safe_file_name(wide + "x"), wide.substr(0, 254));
}

TEST(SafeFileName, TruncateAndContentDisposition) {
  std::string seventy;
  // Alternates a three-byte character with a one-byte one, so a limit counted in bytes would give
  // another result. The first 64 characters are 32 of each kind, 96 + 32 = 128 bytes.
  for (int i = 0; i < 70; ++i) seventy += i % 2 ? "a" : "\xE2\x82\xAC";
  std::string cut = truncate_chars(seventy, 64);
  EXPECT_EQ(cut.size(), 32u * 3 + 32u);
  EXPECT_EQ(truncate_chars("ten chars!", 64), "ten chars!");
  EXPECT_EQ(truncate_chars("x", 0), "");

  struct Case {
    std::string_view header;
    std::optional<std::string> name;
  } cases[] = {
      {R"(attachment; filename="a \"quoted\" name.png")", "a quoted name.png"},
      {"attachment; filename=c.png; size=3", "c.png"},
      {"attachment; filename*=UTF-8''x.png", std::nullopt},
      {"attachment; filename*=UTF-8''x.png; filename = y.png", "y.png"},
      {R"(attachment; filename="dots...")", "dots"},
      {R"(inline; filename="a/b:c.png")", "abc.png"},
      {R"(inline; filename="con.png")", ""},
      {"inline", std::nullopt},
  };
  // An absent plain filename gives none, and filename* does not count as one. A device name such
  // as "con.png" gives an empty string instead, so callers must tell the two apart. Slashes and
  // colons are removed and the parts joined, "a/b:c.png" to "abc.png", where safe_file_name would
  // keep only the part after the slash.
  for (const auto& c : cases) EXPECT_EQ(content_disposition_filename_regex(c.header), c.name) << c.header;
}

// The parameters are taken by value so that they live in the coroutine's frame while it is
// suspended; references to a caller's temporaries could dangle.
runtime::Task<std::expected<void, operations::ApiError>> fetch_media(std::string url, MediaDownload what,
                                                              std::shared_ptr<vask::Database> db,
                                                              operations::ApiConfiguration config) {
  // g++ 12 cannot take the default options inside the co_await expression.
  auto executor = co_await boost::asio::this_coro::executor;
  auto client = net::Client::create(executor);
  net::CancelToken cancel;
  net::Request request;
  request.url = std::move(url);
  request.cancel = cancel;
  auto stream = co_await (*client)->open(std::move(request));
  // Only a failure to open the stream is turned into a network error here. Errors of the download
  // itself are returned as they come, so the tests see its own kinds and messages.
  if (!stream) co_return std::unexpected(operations::ApiError::make(operations::ApiErrorKind::kNetwork, stream.error().message));
  auto done = co_await download_media_to_file(std::move(*stream), cancel, std::move(what), std::move(db),
                                              std::move(config));
  co_return done;
}

class MediaDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_.str();
    out_ = home_ + "/out";
    fs::create_directories(out_);
    db_ = *vask::Database::create(home_ + "/system.db");
    set_key("key-1");
    server_ = std::move(*net::testing::TestServer::start());
    rt_ = std::move(*runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1}));
  }
  // The runtime goes before the fixture's database handle, because the tasks it runs are handed
  // that same database.
  void TearDown() override {
    server_.reset();
    rt_.reset();
    db_.reset();
  }

  // Writes a full settings record made from the defaults, so two calls differ in the key alone. A
  // failed assertion leaves only this function; the calling test goes on.
  void set_key(const std::string& key) {
    auto s = core::qiro_settings_default();
    s.tovanel_settings.api_key = key;
    ASSERT_TRUE(core::settings_put(*db_, s));
  }

  // Reads the key stored at the moment of the call. A configuration taken earlier keeps the old
  // key after set_key, which is how a test sets up an account change.
  operations::ApiConfiguration captured() { return *api::api_configuration_from_settings(rt_->executor(), *db_); }

  // Opens `path` on the server and saves it with `what`.
  std::expected<void, operations::ApiError> fetch(const std::string& path, MediaDownload what,
                                           std::optional<operations::ApiConfiguration> config = std::nullopt) {
    return rt_->block_on(fetch_media(server_->url(path), std::move(what), db_, config ? *config : captured()));
  }

  // The files named ".qiro-download-" and six letters or digits.
  std::vector<std::string> temp_files() {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(out_)) {
      const std::string name = e.path().filename().string();
      // The prefix is 15 characters and the ending six, hence 21. The length is tested first, so
      // begin() + 15 is within the name. The lambda takes unsigned char because isalnum is
      // undefined for negative values.
      if (name.size() == 21 && name.starts_with(".qiro-download-") &&
          std::all_of(name.begin() + 15, name.end(), [](unsigned char c) { return std::isalnum(c); })) {
        found.push_back(e.path());
      }
    }
    return found;
  }

  // Declared first and so destroyed last, after the database whose file lies in this home.
  test::FakeHome temp_{"qiro-media"};
  std::string home_, out_;
  std::shared_ptr<vask::Database> db_;
  std::unique_ptr<net::testing::TestServer> server_;
  std::unique_ptr<runtime::Runtime> rt_;
};

TEST_F(MediaDownloadTest, CompleteBodiesLandAndFailuresLeaveNothing) {
  server_->route("GET", "/hello", [](const auto&) { return Reply::text(200, "hello"); });
  server_->route("GET", "/partial", [](const auto&) { return Reply::text(206, "hello"); });
  server_->route("GET", "/chunked", [](const auto&) {
    Reply r = Reply::text(200, std::string(10000, 'c'));
    r.chunked = true;
    return r;
  });
  server_->route("GET", "/short", [](const auto&) {
    Reply r = Reply::pattern(1000);
    // The connection ends after 600 of the 1000 bytes, which must count as a failure and not as a
    // short but finished file.
    r.drop_after = 600;
    return r;
  });
  server_->route("GET", "/stall", [](const auto&) {
    Reply r = Reply::pattern(3000);
    r.pause_at = 2000;
    r.pause = 3s;
    return r;
  });

  ASSERT_TRUE(fetch("/hello", {.target = out_ + "/a.png"}));
  EXPECT_EQ(read_file(out_ + "/a.png"), "hello");

  auto partial = fetch("/partial", {.target = out_ + "/b.png"});
  ASSERT_FALSE(partial);
  // 206 is a success status in HTTP, but it announces only a part of the file, so it is refused
  // like an error even though its body arrived whole.
  EXPECT_EQ(operations::api_error_to_json(partial.error()), R"({"kind":"http","status":206,"message":"Media request failed"})");

  // A chunked reply carries no length in advance, so completeness here rests on the closing chunk
  // and not on a byte count.
  ASSERT_TRUE(fetch("/chunked", {.target = out_ + "/c.bin"}));
  EXPECT_EQ(fs::file_size(out_ + "/c.bin"), 10000u);

  auto cut = fetch("/short", {.target = out_ + "/d.bin"});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "Incomplete media download");
  EXPECT_FALSE(fs::exists(out_ + "/d.bin"));

  // The limit of 300 ms lies far below the host's pause of 3 s, so the download gives up during
  // the pause, with 2000 bytes received.
  auto stalled = fetch("/stall", {.target = out_ + "/e.bin", .stall_limit = 300ms});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message, "Media download stalled");
  EXPECT_FALSE(fs::exists(out_ + "/e.bin"));

  auto nowhere = fetch("/hello", {.target = out_ + "/missing/f.png"});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind, operations::ApiErrorKind::kIo);
  // Checked once at the end for all the downloads above, so neither a success nor any of the
  // failures may leave a temporary file behind.
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(MediaDownloadTest, AnExistingTargetIsReplacedOnlyWhenAsked) {
  server_->route("GET", "/new", [](const auto&) { return Reply::text(200, "new"); });
  // The unnamed stream is closed at the end of this statement, so the old content is on disk
  // before the download starts.
  std::ofstream(out_ + "/t.png") << "old";
  auto refused = fetch("/new", {.target = out_ + "/t.png"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, operations::ApiErrorKind::kIo);
  EXPECT_EQ(read_file(out_ + "/t.png"), "old");
  ASSERT_TRUE(fetch("/new", {.target = out_ + "/t.png", .overwrite = true, .check_account = true}));
  EXPECT_EQ(read_file(out_ + "/t.png"), "new");
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(MediaDownloadTest, AnAccountChangeAbandonsTheDownload) {
  server_->route("GET", "/slow", [](const auto&) {
    Reply r = Reply::pattern(3000);
    r.pause_at = 1000;
    r.pause = 5s;
    return r;
  });
  // Taken before the thread starts, so it surely carries key-1 whenever the stored key changes.
  auto before = captured();
  std::thread change([this] {
    // By then the host has sent 1000 of the 3000 bytes and is pausing, so the change falls into
    // the middle of the transfer.
    std::this_thread::sleep_for(300ms);
    set_key("key-2");
  });
  auto start = std::chrono::steady_clock::now();
  auto got = fetch("/slow", {.target = out_ + "/s.bin"}, before);
  // Joined before the first assertion that can leave the test, since destroying a thread that is
  // still joinable ends the whole program.
  change.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(operations::api_error_to_json(got.error()),
            R"({"kind":"boundary","status":null,"message":"Media download canceled"})");
  // Staying below the pause shows that the key change itself interrupts the wait; a check made
  // only when more bytes arrive would take at least 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // the host pauses 5 s
  EXPECT_FALSE(fs::exists(out_ + "/s.bin"));
  EXPECT_TRUE(temp_files().empty());
}

// The copy of the program that the test below kills mid-download: run by
// that test as a child process of this test program (with its HOME), skipped
// otherwise.
TEST(MediaDownloadChild, DownloadsUntilKilled) {
  const char* url = std::getenv("QIRO_MEDIA_CHILD_URL");
  const char* target = std::getenv("QIRO_MEDIA_CHILD_TARGET");
  const char* db_path = std::getenv("QIRO_MEDIA_CHILD_DB");
  // An ordinary run of the test program sets none of these variables, so the test is skipped there
  // instead of failing.
  if (url == nullptr || target == nullptr || db_path == nullptr) GTEST_SKIP() << "run by KilledMidDownload only";
  auto rt = std::move(*runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1}));
  std::shared_ptr<vask::Database> db = *vask::Database::create(db_path);
  auto settings = core::qiro_settings_default();
  settings.tovanel_settings.api_key = "key-1";
  ASSERT_TRUE(core::settings_put(*db, settings));
  auto config = *api::api_configuration_from_settings(rt->executor(), *db);
  (void)rt->block_on(fetch_media(url, {.target = target}, db, config));
}

// A copy killed while it downloads leaves its temporary file in the target's
// folder. The next download into that folder removes it, but not while the
// downloading copy still runs nor while it was written a moment ago, and it
// leaves every other file alone.
TEST_F(MediaDownloadTest, ATemporaryFileLeftByACopyKilledMidDownloadIsRemovedByTheNextDownload) {
  server_->route("GET", "/slow", [](const auto&) {
    Reply r = Reply::pattern(1 << 20);
    // The first 64 KiB of the 1 MiB arrive at once and then nothing for 60 s, which leaves time to
    // look at the child's file and to kill the child in mid-download.
    r.pause_at = 64 << 10;
    r.pause = 60s;
    return r;
  });
  server_->route("GET", "/hello", [](const auto&) { return Reply::text(200, "hello"); });
  auto age = [](const std::string& path, std::chrono::minutes by) {
    std::error_code ec;
    fs::last_write_time(path, fs::file_time_type::clock::now() - by, ec);
    EXPECT_FALSE(ec) << path << ": " << ec.message();
  };
  // Not temporary names of a download: they stay, however old.
  const std::vector<std::string> others = {".qiro-download-abc12", ".qiro-download-abc1234", ".qiro-download-ab_de1",
                                           "qiro-download-abcdef", "keep.png"};
  // Each name misses the pattern in one way: five characters at the end, seven, an underscore
  // among the six, no leading dot, or another name altogether. All are made old, so that age
  // cannot be what spares them.
  for (const auto& name : others) {
    ASSERT_TRUE(test::write_file(out_ + "/" + name, "x"));
    age(out_ + "/" + name, 3min);
  }

  // Set before the child is spawned, because it reads them from its own environment. It gets a
  // database of its own and leaves the fixture's untouched.
  temp_.set_env("QIRO_MEDIA_CHILD_URL", server_->url("/slow"));
  temp_.set_env("QIRO_MEDIA_CHILD_TARGET", out_ + "/child.bin");
  temp_.set_env("QIRO_MEDIA_CHILD_DB", home_ + "/child.db");
  // On Linux this path names the program now running, so the child is this same test binary, and
  // the filter limits it to the one test.
  auto child = os::Subprocess::spawn({.argv = {"/proc/self/exe", "--gtest_filter=MediaDownloadChild.DownloadsUntilKilled"}});
  ASSERT_TRUE(child.has_value()) << child.error();
  std::string partial;
  std::error_code ec;
  // Waits up to 30 s, 600 rounds of 50 ms, for the child's file to appear.
  for (int i = 0; i < 600 && partial.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    for (const auto& p : temp_files()) {
      // Exactly 64 KiB means that everything sent before the pause is written. No later write can
      // then renew the file's time once the test has set it back. A failed size query gives the
      // largest value and so never matches.
      if (fs::file_size(p, ec) == (64u << 10)) partial = p;
    }
  }
  ASSERT_FALSE(partial.empty()) << child->out() << child->err();
  // The copy still writes (the host pauses): its file stays, even though it
  // looks as old as a left one.
  age(partial, 3min);
  ASSERT_TRUE(fetch("/hello", {.target = out_ + "/a.png"}));
  EXPECT_EQ(fs::file_size(partial, ec), 64u << 10);

  // SIGKILL cannot be caught, so the child has no chance to remove its file. Waiting for its end
  // matters too, since the system drops a process's file locks only when it goes.
  ASSERT_TRUE(child->send_signal(SIGKILL));
  EXPECT_EQ(child->wait(10s).signal, SIGKILL);
  // The target name appears only once a download is complete, so a killed one leaves nothing under
  // it.
  EXPECT_FALSE(fs::exists(out_ + "/child.bin"));
  // Written a moment ago, so perhaps by a copy that has not locked it yet.
  age(partial, 0min);
  ASSERT_TRUE(fetch("/hello", {.target = out_ + "/b.png"}));
  EXPECT_TRUE(fs::exists(partial));
  // Old enough and held by nobody: the next download removes it, and only it.
  age(partial, 3min);
  ASSERT_TRUE(fetch("/hello", {.target = out_ + "/c.png"}));
  EXPECT_TRUE(temp_files().empty());
  for (const auto& name : others) EXPECT_TRUE(fs::exists(out_ + "/" + name)) << name;
  for (const char* name : {"a.png", "b.png", "c.png"}) EXPECT_EQ(read_file(out_ + "/" + name), "hello") << name;
}

TEST(AccountWatch, ComparesKeysOnly) {
  test::FakeHome temp("qiro-acct");
  std::string home = temp.str();
  {
    auto db = *vask::Database::create(home + "/system.db");
    auto settings = core::qiro_settings_default();
    ASSERT_TRUE(core::settings_put(*db, settings));
    // No key on either side counts as the same account; a key on one side only counts as a change,
    // in both directions, as the checks below show.
    EXPECT_TRUE(account_unchanged(*db, config_with_key(std::nullopt)));
    EXPECT_FALSE(account_unchanged(*db, config_with_key("k")));
    settings.tovanel_settings.api_key = "k";
    ASSERT_TRUE(core::settings_put(*db, settings));
    auto with_prefix = config_with_key("k");
    with_prefix.api_key->prefix = "Bearer";
    // The prefix belongs to how the key is sent and not to whose it is, so a differing prefix is
    // no account change.
    EXPECT_TRUE(account_unchanged(*db, with_prefix));
    EXPECT_FALSE(account_unchanged(*db, config_with_key("other")));
    EXPECT_FALSE(account_unchanged(*db, config_with_key(std::nullopt)));
  }
}

}  // namespace
}  // namespace qiro::app
