// The stored settings as the real qiro binary meets them at start-up, in a
// temporary home folder: an unreadable record, a sealed API key whose key
// file is gone, and a settings table that must not be wiped.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_session.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/stored.h"
#include "qiro/os/data_protection.h"
#include "qiro/os/process.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/loopback.h"
#include "qiro/testing/home.h"
#include "vask/database.h"

namespace qiro::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kBinary = QIRO_BINARY;
using testing::kIdleLine;
const vask::TableSpec kSettingsTable{"qiro_settings", vask::key_str(),
                                     vask::value_user_defined("Bincode<qiro_core::entities::qiro_api::QiroSettings>")};

using test::read_file;

class RecordsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records written by the test itself seal the key under the same home.
    home_ = home_dir_.str();
    config_ = home_dir_.config().string();
    system_db_ = config_ + "/system-v0.9.25.db";
  }

  os::SpawnOptions options() const {
    return {.argv = {kBinary, "--headless"},
            .env = {{{"HOME", home_}, {"PATH", "/usr/bin:/bin"}, {"QIRO_API_BASE_URL", test::kClosedLoopbackUrl}}}};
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

  test::FakeHome home_dir_{"qiro-records"};
  std::string home_, config_, system_db_;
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
  auto stored = core::settings_get(**db).value();
  // The network-render task marks the program READY once it runs; the rest
  // is the defaults.
  stored.status = core::qiro_settings_default().status;
  EXPECT_EQ(stored, core::qiro_settings_default());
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

// A first start killed before the new file's header was written leaves a
// file of zeros where the header belongs: it holds nothing, so the next
// start keeps it aside and creates the database anew instead of ending.
TEST_F(RecordsE2eTest, AFileWhoseCreationNeverFinishedIsSavedAsideAndMadeAnew) {
  const std::string queue_db = config_ + "/render-queue-v0.9.13.db";
  {
    auto db = vask::Database::create(system_db_);
    ASSERT_TRUE(db.has_value());
  }
  std::string image = read_file(system_db_);
  ASSERT_GT(image.size(), 320u);
  std::fill(image.begin(), image.begin() + 320, '\0');
  for (const std::string& path : {system_db_, queue_db}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << image;
  }
  auto r = run();
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const auto& [what, path] : {std::pair{"system", system_db_}, std::pair{"render-queue", queue_db}}) {
    EXPECT_NE(r.out.find(std::string("The ") + what + " database " + path +
                         " was never completely created; it was saved as " + path +
                         ".invalid and a new one was created\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(path + ".invalid"), image);
    auto db = vask::Database::create(path);
    EXPECT_TRUE(db.has_value()) << path;
  }
  EXPECT_NE(r.out.find(kIdleLine), std::string::npos);

  // Other damage is not taken for an unfinished file: the start still ends.
  std::string damaged = read_file(system_db_);
  damaged[3] = 'X';
  std::ofstream(system_db_, std::ios::binary | std::ios::trunc) << damaged;
  auto again = run();
  EXPECT_EQ(again.status.code, 101);
  EXPECT_NE(again.err.find("Could not open the system database " + system_db_), std::string::npos) << again.err;
  EXPECT_EQ(read_file(system_db_), damaged);
  EXPECT_FALSE(fs::exists(system_db_ + ".invalid.1"));
}

// The newest commit of a file left open by a killed process is damaged,
// either a page of its trees (one that never reached the disk) or a byte of
// its commit slot: the start opens the commit before, and says so, naming
// the database and both transactions.
TEST_F(RecordsE2eTest, ARepairThatFallsBackToThePreviousCommitIsAnnounced) {
  const std::string queue_db = config_ + "/render-queue-v0.9.13.db";
  const vask::TableSpec notes{"notes", vask::key_str(), vask::value_bytes()};
  std::uint64_t first = 0, second = 0;
  std::string crashed;
  {
    auto db = vask::Database::create(queue_db);
    ASSERT_TRUE(db.has_value());
    for (std::uint64_t* id : {&first, &second}) {
      auto tx = (*db)->begin_write();
      ASSERT_TRUE(tx.has_value());
      *id = (*tx)->id();
      {
        auto table = (*tx)->open_table(notes);
        ASSERT_TRUE(table.has_value());
        // The second commit holds 300 notes, as a queue that filled up.
        for (int n = 0; n < (id == &first ? 1 : 300); ++n) {
          ASSERT_TRUE(table->insert(vask::as_bytes(std::to_string(*id) + "/" + std::to_string(n)),
                                    std::vector<uint8_t>(100, 1))
                          .has_value());
        }
      }
      ASSERT_TRUE((*tx)->commit().has_value());
    }
    // The bytes while the file is open: what a killed process leaves.
    crashed = read_file(queue_db);
  }
  // Header: flags at 9 (bit 0: slot 1 is primary), page size at 12, region
  // header pages at 16, slots of 128 bytes at 64 and 192, each with the
  // data root's page number 8 bytes in and its checksum at 112.
  auto u32_at = [&](std::size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, crashed.data() + at, 4);
    return v;
  };
  const std::size_t slot = (crashed[9] & 1) ? 192 : 64;
  struct Damage {
    const char* name;
    std::size_t offset;
  };
  uint64_t root = 0;
  std::memcpy(&root, crashed.data() + slot + 8, 8);
  const uint32_t page_size = u32_at(12);
  // The primary slot's data root page (written by the second commit) lies
  // in region 0.
  ASSERT_EQ((root >> 20) & 0xFFFFF, 0u);
  const std::size_t root_page = page_size + std::size_t{u32_at(16)} * page_size +
                                (root & 0xFFFFF) * (std::size_t{page_size} << (root >> 59));
  ASSERT_LT(root_page + 8, crashed.size());
  for (const Damage& damage : {Damage{"a byte of the data root page", root_page + 8},
                               Damage{"a byte of the commit slot", slot + 112 + 5}}) {
    SCOPED_TRACE(damage.name);
    std::string image = crashed;
    image[damage.offset] ^= 0x55;
    std::ofstream(queue_db, std::ios::binary | std::ios::trunc) << image;

    auto r = run();
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_NE(r.out.find("The render-queue database " + queue_db +
                         " was not closed cleanly and its last commit (transaction " + std::to_string(second) +
                         ") was damaged; it was repaired back to transaction " + std::to_string(first) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(kIdleLine), std::string::npos);
    auto db = vask::Database::create(queue_db);
    ASSERT_TRUE(db.has_value());
    auto tx = (*db)->begin_read();
    auto table = (*tx)->open_table(notes);
    ASSERT_TRUE(table.has_value());
    EXPECT_TRUE(table->get(vask::as_bytes(std::to_string(first) + "/0")).value().has_value());
    EXPECT_EQ(table->len(), 1u);
  }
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
