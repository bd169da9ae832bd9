// Self-update against a loopback update server, with keys and signatures
// made by the minisign tool: only a package whose signature verifies is
// installed, and the program is restarted only then.
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qiro/net/testing/test_server.h"
#include "qiro/os/process.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/output.h"
#include "qiro/testing/temp_dir.h"
#include "shell/minisign.h"
#include "shell/updater.h"

namespace qiro::app::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using net::testing::ReceivedRequest;
using net::testing::Reply;

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Runs the minisign tool; the test fails when it does.
void minisign(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"minisign"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = os::Subprocess::spawn({.argv = argv});
  ASSERT_TRUE(run.has_value()) << "minisign is not installed";
  auto status = run->wait(30s);
  ASSERT_EQ(status.code, 0) << run->out() << run->err();
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    for (const char* name : {"maker", "stranger"}) {
      minisign({"-G", "-W", "-p", dir_.file(std::string(name) + ".pub"), "-s", dir_.file(std::string(name) + ".sec")});
    }
    ASSERT_TRUE(test::write_file(installed_, "old program"));
    auto server = net::testing::TestServer::start();
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    auto rt = runtime::Runtime::create({.worker_threads = 2});
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);
  }

  // The Base64 signature field for `package` signed by `key` with the
  // trusted comment `comment` ("-l": the legacy form over the data itself).
  std::string signature(const std::string& package, const std::string& key, bool legacy = false,
                        const std::string& comment = "qiro 0.13.0") {
    const std::string file = dir_.file("package.bin");
    EXPECT_TRUE(test::write_file(file, package));
    return signature_of_file(file, key, legacy, comment);
  }
  std::string signature_of_file(const std::string& file, const std::string& key, bool legacy = false,
                                const std::string& comment = "qiro 0.13.0") {
    std::vector<std::string> args = {"-S", "-s", dir_.file(key + ".sec"), "-m", file, "-t", comment};
    if (legacy) args.push_back("-l");
    minisign(args);
    return base64(test::read_file(file + ".minisig"));
  }

  // Serves an offer of 0.13.0 whose package is `served` and whose
  // signature field is `signature` (left out when empty).
  void offer(std::string served, std::string signature, Reply package_reply = {}) {
    server_->route("GET", "/update/linux/x86_64/0.12.0", [this, signature](const ReceivedRequest&) {
      std::string platform = R"({"url":")" + server_->url("/package") + "\"";
      if (!signature.empty()) platform += R"(,"signature":")" + signature + "\"";
      platform += "}";
      return Reply::text(200,
                         R"({"version":"0.13.0","notes":"Faster","pub_date":"2026-12-01T00:00:00Z",)"
                         R"("platforms":{"linux-x86_64":)" + platform + "}}",
                         "application/json");
    });
    package_reply.body = std::move(served);
    if (package_reply.status == 0) package_reply.status = 200;
    server_->route("GET", "/package", [package_reply](const ReceivedRequest&) { return package_reply; });
  }

  // The updater of a start that runs 0.12.0, with `tweak` applied to its
  // configuration.
  std::shared_ptr<const Updater> make_updater(const std::function<void(UpdateConfig&)>& tweak = {}) {
    UpdateConfig config{.endpoint = server_->url("/update/{{target}}/{{arch}}/{{current_version}}"),
                        .public_key = base64(test::read_file(dir_.file("maker.pub"))),
                        .current_version = "0.12.0"};
    if (tweak) tweak(config);
    auto client = net::Client::create(rt_->executor());
    EXPECT_TRUE(client.has_value());
    return std::make_shared<const Updater>(*client, config, installed_, [this] { ++restarts_; });
  }

  // Runs the update of a start; returns what it printed.
  std::string run_update(std::shared_ptr<const Updater> updater = nullptr) {
    if (!updater) updater = make_updater();
    return test::printed([&] { rt_->block_on(app_update(updater)); });
  }

  // Nothing but the installed program in its folder.
  void expect_untouched() {
    EXPECT_EQ(test::read_file(installed_), "old program");
    EXPECT_EQ(restarts_, 0);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_ / "bin")) ++entries;
    EXPECT_EQ(entries, 1u);
  }

  test::TempDir dir_{"qiro-update"};
  std::string installed_ = [this] {
    fs::create_directories(dir_ / "bin");
    return dir_.file("bin/qiro");
  }();
  std::unique_ptr<net::testing::TestServer> server_;
  std::unique_ptr<runtime::Runtime> rt_;
  int restarts_ = 0;
};

const std::string kPackage = "#!/bin/sh\necho qiro 0.13.0\n";

TEST_F(UpdaterTest, AGoodSignatureInstallsAndRestarts) {
  offer(kPackage, signature(kPackage, "maker"));
  const std::string out = run_update();
  EXPECT_EQ(out, fmt::format("downloaded {0} from Some({0})\ndownload finished\nupdate installed\nOk(())\n",
                             kPackage.size()));
  EXPECT_EQ(test::read_file(installed_), kPackage);
  struct stat info {};
  ASSERT_EQ(::stat(installed_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(restarts_, 1);
}

TEST_F(UpdaterTest, ALegacySignatureAndAServerWithoutTotalAlsoInstall) {
  offer(kPackage, signature(kPackage, "maker", /*legacy=*/true), Reply{.chunked = true});
  const std::string out = run_update();
  EXPECT_NE(out.find(fmt::format("downloaded {} from None\n", kPackage.size())), std::string::npos) << out;
  EXPECT_EQ(test::read_file(installed_), kPackage);
  EXPECT_EQ(restarts_, 1);
}

TEST_F(UpdaterTest, AnythingButAGoodSignatureWritesNothingAndSaysWhy) {
  struct Case {
    const char* what;
    std::string signature;
    const char* error;
  };
  const Case cases[] = {
      {"another package's", signature("#!/bin/sh\necho evil\n", "maker"),
       "The update's signature is refused: the signature does not match the package"},
      {"missing", "", "The update carries no signature"},
      {"another key's", signature(kPackage, "stranger"), "The update's signature is refused: the signature was made with key "},
      {"not Base64", "%%%", "The update's signature is not Base64 text"},
  };
  for (const auto& c : cases) {
    offer(kPackage, c.signature);
    const std::string out = run_update();
    EXPECT_NE(out.find("download finished\nErr(\"" + std::string(c.error)), std::string::npos) << c.what << "\n" << out;
    EXPECT_EQ(out.find("update installed"), std::string::npos) << c.what;
    expect_untouched();
  }
}

TEST_F(UpdaterTest, NoNewerVersionOrAFailedDownloadEndsTheRun) {
  server_->route("GET", "/update/linux/x86_64/0.12.0", [](const ReceivedRequest&) { return Reply::text(204, ""); });
  EXPECT_EQ(run_update(), "Ok(())\n");
  server_->route("GET", "/update/linux/x86_64/0.12.0", [](const ReceivedRequest&) {
    return Reply::text(200, R"({"version":"0.12.0","url":"http://127.0.0.1:9/x","signature":"x"})", "application/json");
  });
  EXPECT_EQ(run_update(), "Ok(())\n");
  offer(kPackage, signature(kPackage, "maker"), Reply{.status = 404});
  EXPECT_EQ(run_update(), "Err(\"Download request failed with status: 404\")\n");
  server_->route("GET", "/update/linux/x86_64/0.12.0", [](const ReceivedRequest&) { return Reply::text(500, "down"); });
  EXPECT_EQ(run_update(), "Err(\"Update check failed with status: 500\")\n");
  expect_untouched();
}

// The offer's version is the server's unsigned word; only the version the
// signed trusted comment names counts, and it must be the one offered.
TEST_F(UpdaterTest, OnlyThePackageSignedAsTheOfferedVersionIsInstalled) {
  struct Case {
    std::string comment;
    const char* error;  // nullptr: installed
  };
  const Case cases[] = {
      // A real older release offered as newer.
      {"qiro 0.11.0", "The update is signed as version 0.11.0, not as the offered 0.13.0"},
      {"qiro 0.12.0", "The update is signed as version 0.12.0, not as the offered 0.13.0"},
      {"timestamp:1765000000\tfile:qiro\thashed", "The update's signed comment names no version"},
      {"qiro 0.13.0 or 0.11.0", "The update's signed comment names no version"},
      {"qiro-0.13.0.tar.gz", "The update's signed comment names no version"},
      {"timestamp:1765000000\tversion:0.13.0", nullptr},
      {"release v0.13.0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    restarts_ = 0;
    ASSERT_TRUE(test::write_file(installed_, "old program"));
    offer(kPackage, signature(kPackage, "maker", false, c.comment));
    const std::string out = run_update();
    if (c.error) {
      EXPECT_NE(out.find("download finished\nErr(\"" + std::string(c.error)), std::string::npos) << out;
      expect_untouched();
    } else {
      EXPECT_TRUE(out.ends_with("update installed\nOk(())\n")) << out;
      EXPECT_EQ(test::read_file(installed_), kPackage);
      EXPECT_EQ(restarts_, 1);
    }
  }
}

// The highest mark of this process's resident memory since the last reset.
uint64_t peak_resident_kib() {
  const std::string status = test::read_file("/proc/self/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6));
}
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The package goes to disk piece by piece: memory stays flat for a large
// package that installs and for an endless body that is refused, whose
// file is removed.
TEST_F(UpdaterTest, APackageIsStreamedToDiskAndAnOversizedOneRefused) {
  constexpr uint64_t kMiB = 1ull << 20;
  const std::string big = dir_.file("big.bin");
  {
    std::string bytes(48 * kMiB, '\0');
    net::testing::fill_pattern(0, std::span(bytes.data(), bytes.size()));
    ASSERT_TRUE(test::write_file(big, bytes));
  }
  offer("", signature_of_file(big, "maker"), Reply::pattern(48 * kMiB));
  reset_peak_resident();
  uint64_t before = peak_resident_kib();
  std::string out = run_update();
  EXPECT_LT(peak_resident_kib() - before, 24 * 1024u) << "KiB more at the peak";
  EXPECT_TRUE(out.ends_with("update installed\nOk(())\n")) << out.substr(out.size() - std::min<size_t>(out.size(), 300));
  EXPECT_EQ(fs::file_size(installed_), 48 * kMiB);
  EXPECT_TRUE(test::read_file(installed_) == test::read_file(big));

  // No length announced, and no end: refused at the limit.
  ASSERT_TRUE(test::write_file(installed_, "old program"));
  restarts_ = 0;
  Reply endless = Reply::pattern(160 * kMiB);
  endless.chunked = true;
  offer("", signature(kPackage, "maker"), endless);
  reset_peak_resident();
  before = peak_resident_kib();
  out = run_update(make_updater([](UpdateConfig& c) { c.max_package = 96 * kMiB; }));
  EXPECT_TRUE(out.ends_with("Err(\"The package is larger than 100663296 bytes\")\n"))
      << out.substr(out.size() - std::min<size_t>(out.size(), 300));
  EXPECT_LT(peak_resident_kib() - before, 24 * 1024u) << "KiB more at the peak";
  expect_untouched();

  // A length over the limit is refused before any of the body is read.
  offer("", signature(kPackage, "maker"), Reply::pattern(160 * kMiB));
  out = run_update(make_updater([](UpdateConfig& c) { c.max_package = 96 * kMiB; }));
  EXPECT_EQ(out, "Err(\"The package is larger than 100663296 bytes\")\n");
  expect_untouched();
}

// A server that sends a byte every two seconds: the whole download has a
// deadline; and a stop (the program ending) ends a download at once. The
// package being received is a 0600 file beside the program, gone after.
TEST_F(UpdaterTest, ASlowDownloadEndsAtItsDeadlineOrWhenTheProgramStops) {
  Reply slow{.piece_size = 1, .piece_pause = 2s};
  offer(std::string(64, 'x'), signature(std::string(64, 'x'), "maker"), slow);
  auto started = std::chrono::steady_clock::now();
  std::string out = run_update(make_updater([](UpdateConfig& c) { c.download_deadline = 3s; }));
  EXPECT_TRUE(out.ends_with("Err(\"Download did not finish within 3 s and was stopped\")\n")) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  expect_untouched();

  auto updater = make_updater();
  std::promise<void> ended;
  std::optional<unsigned> mode;
  out = test::printed([&] {
    rt_->spawn([](std::shared_ptr<const Updater> u, std::promise<void>& done) -> runtime::Task<void> {
      co_await app_update(u);
      done.set_value();
    }(updater, ended));
    for (int i = 0; i < 200 && !mode; ++i) {
      std::this_thread::sleep_for(50ms);
      for (const auto& entry : fs::directory_iterator(dir_ / "bin")) {
        struct stat info {};
        if (entry.path() != installed_ && ::stat(entry.path().c_str(), &info) == 0) mode = info.st_mode & 0777;
      }
    }
    std::this_thread::sleep_for(2500ms);
    started = std::chrono::steady_clock::now();
    updater->stop();
    EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(mode, 0600u);
  EXPECT_NE(out.find("downloaded 1 from Some(64)\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("Err(\"" + std::string(kUpdateStoppedText) + "\")\n")) << out;
  expect_untouched();
  // Nothing starts once stopped.
  EXPECT_EQ(run_update(updater), "Err(\"" + std::string(kUpdateStoppedText) + "\")\n");
}

// The copy of the program that the test below kills mid-download: run by
// that test as a child process of this test program, skipped otherwise.
TEST(UpdaterChild, DownloadsUntilKilled) {
  const char* url = std::getenv("QIRO_UPDATER_CHILD_PACKAGE");
  const char* install = std::getenv("QIRO_UPDATER_CHILD_INSTALL");
  if (url == nullptr || install == nullptr) GTEST_SKIP() << "run by KilledMidDownload only";
  auto rt = runtime::Runtime::create({.worker_threads = 1});
  ASSERT_TRUE(rt.has_value());
  auto client = net::Client::create((*rt)->executor());
  ASSERT_TRUE(client.has_value());
  auto updater = std::make_shared<const Updater>(*client, UpdateConfig{.current_version = "0.12.0"}, install, [] {});
  const UpdateOffer offer{.version = "0.13.0", .url = url, .signature = "unused"};
  (void)(*rt)->block_on(updater->download(offer, nullptr, nullptr));
}

// A copy killed while it downloads leaves its package file beside the
// program. A check of another copy removes it then, but not while the
// downloading copy still runs, and it leaves every other file alone.
TEST_F(UpdaterTest, APackageLeftByACopyKilledMidDownloadIsRemovedAtTheNextCheck) {
  server_->route("GET", "/update/linux/x86_64/0.12.0", [](const ReceivedRequest&) { return Reply::text(204, ""); });
  Reply slow = Reply::pattern(1 << 20);
  slow.piece_size = 512;
  slow.piece_pause = 100ms;
  server_->route("GET", "/package", [slow](const ReceivedRequest&) { return slow; });
  auto others = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_ / "bin")) {
      if (e.path() != installed_) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // Files a sweep must not take: other names.
  for (const char* name : {"qiro.update-notes.txt", "qiro.updat-abcdef", "other.update-abcdef"}) {
    ASSERT_TRUE(test::write_file((dir_ / "bin" / name).string(), "x"));
  }
  auto kept = others();
  auto check = [&](std::chrono::milliseconds age) {
    return test::printed([&] {
      auto checked = rt_->block_on(make_updater([&](UpdateConfig& c) { c.stale_download_age = age; })->check());
      EXPECT_TRUE(checked.has_value() && !checked->has_value());
    });
  };

  auto child = os::Subprocess::spawn(
      {.argv = {"/proc/self/exe", "--gtest_filter=UpdaterChild.DownloadsUntilKilled"},
       .env = std::map<std::string, std::string>{{"QIRO_UPDATER_CHILD_PACKAGE", server_->url("/package")},
                                                 {"QIRO_UPDATER_CHILD_INSTALL", installed_},
                                                 {"PATH", "/usr/bin:/bin"}}});
  ASSERT_TRUE(child.has_value()) << child.error();
  fs::path partial;
  for (int i = 0; i < 300 && partial.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    for (const auto& p : others()) {
      std::error_code ec;
      if (std::find(kept.begin(), kept.end(), p) == kept.end() && fs::file_size(p, ec) > 0) partial = p;
    }
  }
  ASSERT_FALSE(partial.empty()) << child->out() << child->err();
  // The copy still writes: its file stays, even to a sweep that takes
  // files of any age.
  check(0ms);
  EXPECT_TRUE(fs::exists(partial));

  ASSERT_TRUE(child->send_signal(SIGKILL));
  EXPECT_EQ(child->wait(10s).signal, SIGKILL);
  const uintmax_t size = fs::file_size(partial);
  EXPECT_GT(size, 0u);
  EXPECT_LT(size, 1u << 20);
  // Written a moment ago, so perhaps not yet locked by its copy: a check
  // with the program's own age leaves it, and a file just made as well.
  const fs::path fresh = dir_ / "bin" / "qiro.update-fresh1";
  ASSERT_TRUE(test::write_file(fresh.string(), "x"));
  kept = others();
  kept.erase(std::find(kept.begin(), kept.end(), partial));
  check(std::chrono::minutes(2));
  EXPECT_TRUE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(fresh));
  // Old enough and held by nobody: the next check removes it, and only it
  // of the files beside the program.
  const auto old = fs::last_write_time(partial) - std::chrono::minutes(3);
  fs::last_write_time(partial, old);
  const std::string said = check(std::chrono::minutes(2));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_NE(said.find("Removed 1 unfinished update download(s) left beside " + installed_), std::string::npos) << said;
  EXPECT_EQ(others(), kept);
  EXPECT_EQ(test::read_file(installed_), "old program");
}

TEST(Minisign, TheTrustedCommentIsBoundToTheSignature) {
  test::TempDir dir("qiro-minisign");
  minisign({"-G", "-W", "-p", dir.file("k.pub"), "-s", dir.file("k.sec")});
  ASSERT_TRUE(test::write_file(dir.file("data"), "payload"));
  minisign({"-S", "-s", dir.file("k.sec"), "-m", dir.file("data"), "-t", "release 0.13.0"});
  auto key = read_minisign_key(test::read_file(dir.file("k.pub")));
  ASSERT_TRUE(key.has_value()) << key.error();
  const std::string sig = test::read_file(dir.file("data.minisig"));
  const std::string_view data = "payload";
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  EXPECT_EQ(verify_minisign(*key, bytes, sig).value_or("<refused>"), "release 0.13.0");

  std::string tampered = sig;
  tampered.replace(tampered.find("release 0.13.0"), 14, "release 9.99.0");
  EXPECT_EQ(verify_minisign(*key, bytes, tampered).error(), "the signature's trusted comment does not match");
  EXPECT_FALSE(verify_minisign(*key, bytes, "untrusted comment: x\n").has_value());
  EXPECT_FALSE(read_minisign_key("untrusted comment: x\nnot a key\n").has_value());
}

TEST(UpdateVersions, OnlyANewerVersionIsOffered) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"0.13.0", "0.12.0", true},  {"0.12.1", "0.12.0", true},  {"1.0.0", "0.12.0", true},
      {"0.12.0", "0.12.0", false}, {"0.11.9", "0.12.0", false}, {"0.12.0", "0.12.0-beta", true},
      {"0.13.0-rc1", "0.12.0", true}, {"v0.13.0", "0.12.0", true}, {"junk", "0.12.0", false},
      {"0.13", "0.12.0", false},
  };
  for (const auto& [version, current, newer] : cases) EXPECT_EQ(is_newer_version(version, current), newer) << version;
  // The program's own key is a minisign key, 152 characters as configured.
  EXPECT_EQ(default_update_config().public_key.size(), 152u);
  EXPECT_TRUE(read_minisign_key_base64(default_update_config().public_key).has_value());
}

}  // namespace
}  // namespace qiro::app::shell
