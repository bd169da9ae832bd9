// The stored settings as the real qiro binary meets them at start-up, in a
// temporary home folder: an unreadable record, a sealed API key whose key
// file is gone, and a settings table that must not be wiped.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qiro/core/queue_db.h"
#include "qiro/core/stored.h"
#include "qiro/os/data_protection.h"
#include "qiro/os/process.h"
#include "vask/database.h"

namespace qiro::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kBinary = QIRO_BINARY;
constexpr const char* kIdleLine = "QIRO server started. ** Headless mode\n";
const vask::TableSpec kSettingsTable{"qiro_settings", vask::key_str(),
                                     vask::value_user_defined("Bincode<qiro_core::entities::qiro_api::QiroSettings>")};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RecordsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qiro-records-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    config_ = home_ + "/QIRO/config";
    system_db_ = config_ + "/system-v0.9.25.db";
    fs::create_directories(config_);
    const char* old = std::getenv("HOME");
    saved_home_ = old ? old : "";
    // Records written by the test itself seal the key under the same home.
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", saved_home_.c_str(), 1);
    fs::remove_all(home_);
  }

  os::SpawnOptions options() const {
    return {.argv = {kBinary, "--headless"}, .env = {{{"HOME", home_}, {"PATH", "/usr/bin:/bin"}}}};
  }

  // Starts `qiro --headless`, waits for it to idle (or end) and ends it.
  os::RunResult run() const {
    auto child = os::Subprocess::spawn(options());
    EXPECT_TRUE(child.has_value());
    if (!child) return {};
    if (child->read_until(kIdleLine, 60s)) child->send_signal(SIGTERM);
    auto status = child->wait(60s);
    return {status, child->out(), child->err()};
  }

  // Stores `bytes` as the settings record, as some earlier program did.
  void store_settings_bytes(const std::vector<uint8_t>& bytes, const vask::TableSpec& spec = kSettingsTable) const {
    auto db = vask::Database::create(system_db_);
    ASSERT_TRUE(db.has_value());
    auto tx = (*db)->begin_write();
    ASSERT_TRUE(tx.has_value());
    {
      auto table = (*tx)->open_table(spec);
      ASSERT_TRUE(table.has_value());
      ASSERT_TRUE(table->insert(vask::as_bytes("qiro"), bytes).has_value());
    }
    ASSERT_TRUE((*tx)->commit().has_value());
  }

  std::string home_, config_, system_db_, saved_home_;
};

TEST_F(RecordsE2eTest, AnUnreadableSettingsRecordIsSavedAsideBeforeTheDefaults) {
  // A record an older program stored with its key in the clear, damaged in
  // its first field.
  core::QiroSettings s = core::qiro_settings_default();
  s.num_previews = 7;
  s.tovanel_settings = {"me", "", "sk-clear-e2e-secret"};
  std::vector<uint8_t> bad = core::settings_to_bytes(s);
  bad[0] = 9;
  store_settings_bytes(bad);
  std::ofstream(system_db_ + ".settings.invalid") << "an older copy";

  auto r = run();
  EXPECT_EQ(r.status.code, 0) << r.err;
  const std::string aside = system_db_ + ".settings.invalid";
  EXPECT_NE(r.out.find("qiro settings Err(\"invalid value: integer `9`, expected variant index 0 <= i < 2\")\n"
                       "The stored settings could not be read; they were saved as " +
                       aside + " and the defaults were stored\nloading queue got db"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("sk-clear-e2e-secret"), std::string::npos);

  // The damaged bytes are kept whole and private; the older copy moved on.
  EXPECT_EQ(read_file(aside), std::string(bad.begin(), bad.end()));
  EXPECT_EQ(read_file(aside + ".1"), "an older copy");
  struct stat st {};
  ASSERT_EQ(::stat(aside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto db = vask::Database::create(system_db_);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(core::settings_get(**db).value(), core::qiro_settings_default());
  db->reset();

  // The next start reads the defaults and saves nothing more.
  auto again = run();
  EXPECT_EQ(again.out.find("could not be read"), std::string::npos) << again.out;
  EXPECT_FALSE(fs::exists(aside + ".2"));
}

TEST_F(RecordsE2eTest, SettingsThatCannotBeOpenedStopTheStartAndAreKept) {
  // The table holds a value of another type: not a record that fails to
  // decode, so the defaults must not replace it.
  const vask::TableSpec other{"qiro_settings", vask::key_str(), vask::value_user_defined("Bincode<Other>")};
  store_settings_bytes({1, 2, 3}, other);
  auto r = run();
  EXPECT_EQ(r.status.code, 101);
  EXPECT_TRUE(r.err.starts_with("Could not read the settings: ")) << r.err;
  EXPECT_EQ(r.out.find(kIdleLine), std::string::npos);
  EXPECT_FALSE(fs::exists(system_db_ + ".settings.invalid"));

  auto db = vask::Database::create(system_db_);
  ASSERT_TRUE(db.has_value());
  auto tx = (*db)->begin_read();
  auto table = (*tx)->open_table(other);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->get(vask::as_bytes("qiro")).value(), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(RecordsE2eTest, TheApiKeyStaysSealedAndALostKeyFileSignsOut) {
  const std::string key = "sk-live-e2e-4242-secret";
  {
    auto db = vask::Database::create(system_db_);
    ASSERT_TRUE(db.has_value());
    core::QiroSettings s = core::qiro_settings_default();
    s.tovanel_settings = {"me", "hunter2", key};
    ASSERT_TRUE(core::settings_put(**db, s).has_value());
  }
  EXPECT_EQ(read_file(system_db_).find(key), std::string::npos);

  auto signed_in = run();
  EXPECT_EQ(signed_in.status.code, 0);
  EXPECT_NE(signed_in.out.find("tovanel_settings: TovanelSettings { username: \"me\", password: \"\", api_key: "
                               "\"***\" }"),
            std::string::npos)
      << signed_in.out;
  EXPECT_EQ(signed_in.err, "");

  const std::string key_file = home_ + "/.qiro-keys/user-secret.key";
  ASSERT_TRUE(fs::remove(key_file));
  auto signed_out = run();
  EXPECT_EQ(signed_out.status.code, 0);
  EXPECT_NE(signed_out.out.find("username: \"me\", password: \"\", api_key: \"\" }"), std::string::npos)
      << signed_out.out;
  EXPECT_EQ(signed_out.err, "Warning: the stored API key could not be unlocked (the key file " + key_file +
                                " does not exist); you are signed out until you sign in again.\n");
  for (const auto& text : {signed_in.out, signed_in.err, signed_out.out, signed_out.err}) {
    EXPECT_EQ(text.find(key), std::string::npos);
  }
  EXPECT_EQ(read_file(system_db_).find(key), std::string::npos);
}

}  // namespace
}  // namespace qiro::app
