/*
 * Tests the database that holds the render queue and the user settings. Each test gets its own
 * folder, which also serves as HOME so that the key file used to seal the API key lands there.
 * Most tests go through the queue and settings functions; some write raw records in a transaction
 * of their own to imitate damaged or older data. Others close the database, then reopen it or read
 * the file directly to see what was really stored. The last test hands the files to a separate
 * process and compares a text dump of all records.
 */
#include "qiro/core/queue_db.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "qiro/base/bytes.h"
#include "qiro/core/stored.h"
#include "qiro/os/data_protection.h"
#include "qiro/os/process.h"
#include "qiro/testing/temp_dir.h"
#include "records_dump.h"
#include "vask/backend.h"

namespace qiro::core {
namespace {

namespace fs = std::filesystem;

// Commits without waiting for the disk. The many-writers test is about
// transactions and the counter, not about durability, and one disk sync per
// commit would otherwise be nearly all of its time.
class NoSyncBackend final : public vask::DatabaseBackend {
 public:
  // Takes ownership of the real backend. Apart from syncing, each call is passed on to it
  // unchanged.
  explicit NoSyncBackend(std::unique_ptr<vask::DatabaseBackend> inner) : inner_(std::move(inner)) {}
  std::string debug() const override { return inner_->debug(); }
  std::expected<uint64_t, vask::IoError> len() override { return inner_->len(); }
  std::expected<std::vector<uint8_t>, vask::IoError> read(uint64_t offset, size_t len) override {
    return inner_->read(offset, len);
  }
  std::expected<void, vask::IoError> set_len(uint64_t len) override { return inner_->set_len(len); }
  // Reports success at once, so commits go ahead as if the data had reached the disk.
  std::expected<void, vask::IoError> sync_data(bool) override { return {}; }
  std::expected<void, vask::IoError> write(uint64_t offset, ByteView data) override {
    return inner_->write(offset, data);
  }

 private:
  std::unique_ptr<vask::DatabaseBackend> inner_;
};

class QueueDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user's key file for the API key lives under the home folder.
    const char* home = std::getenv("HOME");
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    saved_home_ = home ? home : "";
    ::setenv("HOME", dir_.c_str(), 1);
    open();
  }
  void TearDown() override {
    // The database is closed here, before the temporary folder is removed with the fixture's
    // members.
    db_.reset();
    ::setenv("HOME", saved_home_.c_str(), 1);
  }
  void open() {
    // Also opens a file that already exists, which the tests rely on when they reset db_ and call
    // this again.
    auto db = vask::Database::create((dir_ / "queue.vask").string());
    ASSERT_TRUE(db.has_value()) << db.error().debug();
    db_ = *db;
  }
  void open_without_sync() {
    // The old handle must be released before the same file is opened again.
    db_.reset();
    auto file = vask::FileBackend::open((dir_ / "queue.vask").string());
    ASSERT_TRUE(file.has_value());
    auto db = vask::Database::open_backend(std::make_unique<NoSyncBackend>(std::move(*file)));
    ASSERT_TRUE(db.has_value()) << db.error().debug();
    db_ = *db;
  }
  std::string file_bytes() const {
    // Reads the file without the database engine. Tests close the database first so that
    // everything written is in the file.
    std::ifstream in(dir_ / "queue.vask", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string key_file() const { return (dir_ / ".qiro-keys" / "user-secret.key").string(); }
  // The api_key text as it sits in the stored settings record.
  std::string stored_api_key() const {
    auto bytes = settings_stored_bytes(*db_);
    EXPECT_TRUE(bytes.has_value() && bytes->has_value());
    // A question mark instead of an empty string, because an empty key is a valid stored value and
    // would hide the failure.
    if (!bytes || !*bytes) return "?";
    // Decoding the bytes does not open the sealed key, so the text comes back exactly as stored,
    // unlike with settings_get.
    auto s = settings_from_bytes(**bytes);
    EXPECT_TRUE(s.has_value());
    return s ? s->tovanel_settings.api_key : "?";
  }
  static RenderModelV3 record(std::optional<std::string> id, std::string status = "QUEUED") {
    RenderModelV3 r;
    r.id = std::move(id);
    r.status = std::move(status);
    r.img2imgstrength = 0.5;
    return r;
  }

  // The folder path is taken from tmp_, so tmp_ has to be declared first.
  test::TempDir tmp_{"qiro-queue-db"};
  fs::path dir_ = tmp_.path();
  std::string saved_home_;
  std::shared_ptr<vask::Database> db_;
};

TEST_F(QueueDb, StoresFetchesListsAndDeletes) {
  // Until the first put there is no table. A get reports that by name, while a load treats it as
  // an empty queue.
  EXPECT_EQ(queue_table_get(*db_, "7").error(), (Error{ErrorKind::kNotFound, "TableDoesNotExist(\"queue\")"}));
  EXPECT_EQ(queue_table_load(*db_)->size(), 0u);
  for (std::string id : {"9", "1", "2", "10"}) ASSERT_TRUE(queue_table_put(*db_, record(id)).has_value());
  EXPECT_EQ(queue_table_get(*db_, "7").error(), (Error{ErrorKind::kNotFound, "Get Render Not Found 7"}));
  ASSERT_TRUE(queue_table_put(*db_, record("2", "FINISHED")).has_value());
  EXPECT_EQ(queue_table_get(*db_, "2")->status, "FINISHED");
  auto all = queue_table_load(*db_);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> ids;
  for (const auto& r : *all) ids.push_back(*r.id);
  // Ids are ordered as text and not as numbers, so "10" comes before "2".
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "10", "2", "9"}));
  ASSERT_TRUE(queue_table_delete(*db_, "10").has_value());
  EXPECT_EQ(queue_table_get(*db_, "10").error(), (Error{ErrorKind::kNotFound, "Get Render Not Found 10"}));
  // A plain put needs an id from the caller; only queue_create_render assigns one.
  EXPECT_FALSE(queue_table_put(*db_, record(std::nullopt)).has_value());
  RenderModelV3 nan = record("5");
  nan.img2imgstrength = NAN;
  // NaN is refused before anything is stored, which the count of records after the reopen
  // confirms.
  EXPECT_FALSE(queue_table_put(*db_, nan).has_value());
  // A LoRA strength beyond the 32-bit range reads from JSON as an infinity,
  // which the record's JSON form cannot carry back.
  auto huge = render_model_v3_from_json_text(
      R"({"status":"QUEUED","img2imgstrength":0.5,"loras":[{"repo":"a","files":["b"],"strength":1e39}]})");
  ASSERT_TRUE(huge.has_value());
  huge->id = "6";
  EXPECT_EQ(queue_table_put(*db_, *huge).error(),
            (Error{ErrorKind::kInvalid, "a LoRA strength must be a finite number"}));
  // The id is cleared so that this takes the path that assigns a number. The strength is checked
  // there as well.
  huge->id.reset();
  EXPECT_EQ(queue_create_render(*db_, *huge).error(),
            (Error{ErrorKind::kInvalid, "a LoRA strength must be a finite number"}));

  db_.reset();
  open();
  // 1, 2 and 9 are left: 10 was deleted, and the records with ids 5 and 6 were refused.
  EXPECT_EQ(queue_table_load(*db_)->size(), 3u);
  EXPECT_EQ(queue_table_get(*db_, "9")->status, "QUEUED");
}

// A caller tells a missing record from a value it must not store, from
// stored bytes that do not decode and from a database that fails.
TEST_F(QueueDb, ErrorsSayWhatKindOfFailureTheyAre) {
  EXPECT_EQ(queue_table_put(*db_, record(std::nullopt)).error().kind, ErrorKind::kInvalid);
  {
    auto tx = db_->begin_write();
    ASSERT_TRUE(tx.has_value());
    {
      // The name and both types have to match what the queue functions use, or they could not open
      // the table. The handle is limited to this block so that it is closed before the commit.
      auto table = (*tx)->open_table(vask::TableSpec{"queue", vask::key_string(),
                                                     vask::value_user_defined(
                                                         "Bincode<qiro_core::entities::queue::RenderModelV3>")});
      ASSERT_TRUE(table.has_value());
      // Too short to be a full record, and written directly because queue_table_put stores only
      // properly encoded ones.
      const std::vector<uint8_t> garbage{2, 0, 0, 0, 9};
      ASSERT_TRUE(table->insert(vask::as_bytes("3"), garbage).has_value());
    }
    ASSERT_TRUE((*tx)->commit().has_value());
  }
  EXPECT_EQ(queue_table_get(*db_, "4").error().kind, ErrorKind::kNotFound);
  auto corrupt = queue_table_get(*db_, "3");
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error().kind, ErrorKind::kCorrupt) << corrupt.error().message;
  // An update has to decode the record before it can change it, so it fails in the same way as a
  // get.
  EXPECT_EQ(queue_table_update(*db_, "3", [](RenderModelV3&) {}).error().kind, ErrorKind::kCorrupt);

  // The settings table under another key type: the engine refuses to open it.
  {
    auto tx = db_->begin_write();
    ASSERT_TRUE(tx.has_value());
    // No settings have been written in this test yet, so this creates the table with number keys
    // instead of text keys.
    ASSERT_TRUE((*tx)->open_table(vask::TableSpec{"qiro_settings", vask::key_u64(), vask::value_u32()}).has_value());
    ASSERT_TRUE((*tx)->commit().has_value());
  }
  auto settings = settings_get(*db_);
  ASSERT_FALSE(settings.has_value());
  EXPECT_EQ(settings.error().kind, ErrorKind::kStorage) << settings.error().message;
  EXPECT_EQ(error_kind_name(ErrorKind::kNotFound), "not_found");
  EXPECT_EQ(error_kind_name(ErrorKind::kStorage), "storage");
}

TEST_F(QueueDb, NewRendersGetDistinctNumbers) {
  // An explicit id does not move the counter, so the number 2 is still ahead of it.
  ASSERT_TRUE(queue_table_put(*db_, record("2")).has_value());
  auto a = queue_create_render(*db_, record(std::nullopt));
  auto b = queue_create_render(*db_, record(std::nullopt));
  auto c = queue_create_render(*db_, record("custom"));
  auto d = queue_create_render(*db_, record(std::nullopt));
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(*a->id, "1");
  EXPECT_EQ(*b->id, "3");  // 2 was taken by an explicit id
  EXPECT_EQ(*c->id, "custom");
  EXPECT_EQ(*d->id, "5");  // the counter advanced for the custom id as well

  // The full count by default; QIRO_RECORDS_RENDERS_PER_THREAD can change it.
  open_without_sync();
  int each = 500;
  if (const char* env = std::getenv("QIRO_RECORDS_RENDERS_PER_THREAD")) each = std::atoi(env);
  const int kThreads = 8, kEach = each;
  std::vector<std::thread> threads;
  // Each thread adds to a list of its own, so no lock is needed. The outer vector has its full
  // size before the threads start.
  std::vector<std::vector<std::string>> made(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, kEach, &made] {
      for (int i = 0; i < kEach; ++i) {
        auto r = queue_create_render(*db_, record(std::nullopt));
        // A failed create is not reported here but leaves an id missing from the count below.
        if (r) made[t].push_back(*r->id);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> ids;
  for (const auto& m : made) ids.insert(m.begin(), m.end());
  // A number handed out twice would collapse in the set and make it smaller than 8 x 500 = 4000.
  EXPECT_EQ(ids.size(), size_t(kThreads * kEach));
  // The extra 5 are the records from the first part of the test: 1, 2, 3, custom and 5.
  EXPECT_EQ(queue_table_load(*db_)->size(), size_t(kThreads * kEach + 5));
}

TEST_F(QueueDb, CancelSurvivesConcurrentProgress) {
  ASSERT_TRUE(queue_table_put(*db_, record("1", "RENDERING")).has_value());
  std::thread progress([this] {
    for (uint64_t step = 1; step <= 30; ++step) {
      (void)queue_table_update(*db_, "1", [step](RenderModelV3& r) {
        r.step = step;
        // A progress report must not undo a cancel. The function works on the record as currently
        // stored, so it sees a cancel that arrived in between.
        if (r.status != "CANCEL" && r.status != "CANCELED") r.status = "RENDERING";
      });
    }
  });
  // Gives the two threads a chance to overlap. The outcome is the same in either order: an earlier
  // cancel is respected by the check above, and a later one is the last write to the status.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(queue_table_update(*db_, "1", [](RenderModelV3& r) { r.status = "CANCEL"; }).has_value());
  progress.join();
  auto r = queue_table_get(*db_, "1");
  EXPECT_EQ(r->status, "CANCEL");
  // The cancel must not write back an old copy either, so the final step is still the last one
  // reported.
  EXPECT_EQ(r->step, 30u);
}

TEST_F(QueueDb, SettingsDefaultsAndUpdates) {
  auto s = settings_get(*db_);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  // With nothing stored yet, a read gives the defaults and no error.
  EXPECT_EQ(*s, qiro_settings_default());
  QiroSettings changed = *s;
  changed.render_location = RenderLocation::kNetwork;
  changed.tovanel_settings = {"me", "pw", "key"};
  ASSERT_TRUE(settings_put(*db_, changed).has_value());
  // The password is never kept, so it is cleared in the expected value before the comparison.
  changed.tovanel_settings.password = "";
  EXPECT_EQ(*settings_get(*db_), changed);
  auto updated = settings_update(*db_, [](QiroSettings& x) { x.num_previews = 9; });
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(settings_get(*db_)->num_previews, 9u);
  // An update changes just the fields its function touches; the location set earlier is still
  // there.
  EXPECT_EQ(settings_get(*db_)->render_location, RenderLocation::kNetwork);
  ASSERT_TRUE(settings_reset(*db_).has_value());
  EXPECT_EQ(*settings_get(*db_), qiro_settings_default());
  // A reset (a sign-out) keeps the status of a render that is running.
  ASSERT_TRUE(settings_update(*db_, [](QiroSettings& x) {
    x.status = "RENDERING";
    x.render_location = RenderLocation::kNetwork;
  }));
  ASSERT_TRUE(settings_reset(*db_).has_value());
  QiroSettings expected = qiro_settings_default();
  // Only the status survives the reset, while the render location set in the same update goes back
  // to its default.
  expected.status = "RENDERING";
  EXPECT_EQ(*settings_get(*db_), expected);
}

TEST_F(QueueDb, TheApiKeyIsSealedAtRestAndReadsBackInTheClear) {
  const std::string key = "sk-live-7f3a9c01d2e4b5a6";
  QiroSettings s = qiro_settings_default();
  s.tovanel_settings = {"me@example.com", "hunter2", key};
  ASSERT_TRUE(settings_put(*db_, s).has_value());
  EXPECT_TRUE(os::is_protected_text(stored_api_key()));
  // The update changes another field, but the whole record is written again, so the key must be
  // sealed again too.
  ASSERT_TRUE(settings_update(*db_, [](QiroSettings& x) { x.num_previews = 4; }).has_value());
  EXPECT_TRUE(os::is_protected_text(stored_api_key()));

  // Closing the database first makes sure the raw file holds everything that was written.
  db_.reset();
  const std::string bytes = file_bytes();
  EXPECT_EQ(bytes.find(key), std::string::npos);
  EXPECT_EQ(bytes.find("hunter2"), std::string::npos);
  EXPECT_NE(bytes.find("me@example.com"), std::string::npos);  // the search does find stored texts
  open();
  auto back = settings_get(*db_);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->tovanel_settings.api_key, key);
  // The password is dropped when stored, so it comes back empty even though the key beside it is
  // kept.
  EXPECT_EQ(back->tovanel_settings.password, "");
  EXPECT_EQ(back->num_previews, 4u);

  // A key that cannot be sealed is not stored at all, in the clear or not.
  fs::remove(key_file());
  fs::create_directories(key_file());  // a folder where the key should be
  auto refused = settings_put(*db_, s);
  ASSERT_FALSE(refused.has_value());
  // The error text must not show the key that it was unable to protect.
  EXPECT_EQ(refused.error().message.find(key), std::string::npos);
  fs::remove(key_file());
}

TEST_F(QueueDb, AClearKeyFromAnOlderVersionIsReadAndSealedOnTheNextWrite) {
  // An older version stored the key as it came.
  QiroSettings old = qiro_settings_default();
  old.tovanel_settings = {"me", "", "sk-old-clear-key-42"};
  {
    auto tx = (*db_).begin_write();
    ASSERT_TRUE(tx.has_value());
    // Goes around settings_put, which would seal the key. The table name and types match those of
    // the settings functions.
    auto table = (*tx)->open_table(
        {"qiro_settings", vask::key_str(), vask::value_user_defined("Bincode<qiro_core::entities::qiro_api::QiroSettings>")});
    ASSERT_TRUE(table.has_value());
    ASSERT_TRUE(table->insert(vask::as_bytes("qiro"), settings_to_bytes(old)).has_value());
    ASSERT_TRUE((*tx)->commit().has_value());
  }
  EXPECT_EQ(stored_api_key(), "sk-old-clear-key-42");
  EXPECT_EQ(settings_get(*db_)->tovanel_settings.api_key, "sk-old-clear-key-42");

  // Changing only the status is enough, because any write of the settings seals the key.
  ASSERT_TRUE(settings_update(*db_, [](QiroSettings& x) { x.status = "READY"; }).has_value());
  EXPECT_TRUE(os::is_protected_text(stored_api_key()));
  auto back = settings_get(*db_);
  EXPECT_EQ(back->tovanel_settings.api_key, "sk-old-clear-key-42");
  EXPECT_EQ(back->status, "READY");
}

TEST_F(QueueDb, AKeyThatCannotBeOpenedReadsAsSignedOutAndSaysWhy) {
  const std::string key = "sk-live-0000-do-not-show";
  QiroSettings s = qiro_settings_default();
  s.tovanel_settings = {"me", "", key};
  ASSERT_TRUE(settings_put(*db_, s).has_value());
  // Kept so that later writes can be compared with the exact stored text.
  const std::string sealed = stored_api_key();
  std::string saved_key_file;
  {
    std::ifstream in(key_file(), std::ios::binary);
    // The raw bytes of the key file, needed further down to bring the original key back.
    saved_key_file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Each case damages the key file in one way and gives the exact reason the user should see. They
  // run in order on one database, so the second starts with the file already missing and creates a
  // new one.
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string reason;
  } cases[] = {
      {"missing key file", [&] { fs::remove(key_file()); }, "the key file " + key_file() + " does not exist"},
      {"another user's key",
       [&] { std::ofstream(key_file(), std::ios::binary | std::ios::trunc) << std::string(32, 'k'); },
       "it was protected with another key than the one in " + key_file() + ", or altered"},
  };
  for (const auto& c : cases) {
    c.damage();
    ::testing::internal::CaptureStderr();
    auto signed_out = settings_get(*db_);
    // The read stays quiet; the reason is available through settings_api_key_problem instead.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
    ASSERT_TRUE(signed_out.has_value()) << c.what;
    // Only the key is lost. The read still succeeds and the other fields, such as the user name,
    // are intact.
    EXPECT_EQ(signed_out->tovanel_settings.api_key, "") << c.what;
    EXPECT_EQ(signed_out->tovanel_settings.username, "me") << c.what;
    auto problem = settings_api_key_problem(*db_);
    ASSERT_TRUE(problem.has_value()) << c.what;
    EXPECT_EQ(problem->value_or("(none)"), c.reason) << c.what;
    EXPECT_EQ(problem->value_or("").find(key), std::string::npos);

    // Other changes keep the sealed key as stored, so a restored key file
    // brings it back.
    ::testing::internal::CaptureStderr();
    // The function sees an empty key here and leaves it alone. Storing that empty value would
    // destroy the sealed text for good.
    ASSERT_TRUE(settings_update(*db_, [](QiroSettings& x) { ++x.num_previews; }).has_value());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(stored_api_key(), sealed) << c.what;
  }

  // With the original key file back, the untouched sealed text can be opened again.
  std::ofstream(key_file(), std::ios::binary | std::ios::trunc) << saved_key_file;
  EXPECT_EQ(settings_get(*db_)->tovanel_settings.api_key, key);
  EXPECT_EQ(settings_api_key_problem(*db_)->value_or("(none)"), "(none)");
  // Each of the two cases raised the number by one, so both updates were stored although the key
  // could not be read.
  EXPECT_EQ(settings_get(*db_)->num_previews, 4u);

  // Signing in anew with a lost key file replaces the old key.
  fs::remove(key_file());
  ::testing::internal::CaptureStderr();
  // A key set by the function does replace the sealed one, and it can be sealed and read even
  // though the old key file is gone.
  ASSERT_TRUE(settings_update(*db_, [](QiroSettings& x) { x.tovanel_settings.api_key = "sk-new"; }).has_value());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(settings_get(*db_)->tovanel_settings.api_key, "sk-new");
}

TEST_F(QueueDb, BothDatabasesReopenInANewProcessWithEverythingIntact) {
  // The settings go into a database of their own here, while the queue stays in the fixture's one.
  auto system = vask::Database::create((dir_ / "system.vask").string());
  ASSERT_TRUE(system.has_value());
  QiroSettings s = qiro_settings_default();
  s.render_location = RenderLocation::kNetwork;
  s.tovanel_settings = {"me", "", "sk-kept-across-processes"};
  s.comfy_url = "http://127.0.0.1:9000";
  ASSERT_TRUE(settings_put(**system, s).has_value());

  RenderModelV3 full = render_model_v3_default();
  full.id = "3";
  full.status = "FINISHED";
  full.pos = "a lighthouse, \u00e9t\u00e9";
  full.seed = 42;
  // Negative zero equals zero in a comparison, so only the text dump can show whether its sign was
  // kept.
  full.guidance = -0.0;
  full.loras = std::vector<LoraRepo>{{"repo/a", {"a.safetensors"}, 0.75f}};
  full.step_noise = NoiseTypeV1::kStudentT;
  full.frames = 16;
  ASSERT_TRUE(queue_table_put(*db_, full).has_value());
  // These take the numbers 1, 2 and 4, since 3 is already in use.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue_create_render(*db_, record(std::nullopt)).has_value());
  {
    // A record an older version stored, upgraded on every read.
    RenderModelV3 old = record("20", "FAILED");
    std::vector<uint8_t> bytes;
    // Encodes the record in the first format, which queue_table_put would not write, so it has to
    // be inserted directly.
    render_model_encode_version(old, RenderVersion::kV1, bytes);
    auto tx = (*db_).begin_write();
    {
      auto table = (*tx)->open_table(
          {"queue", vask::key_string(), vask::value_user_defined("Bincode<qiro_core::entities::queue::RenderModelV3>")});
      ASSERT_TRUE(table->insert(vask::as_bytes("20"), bytes).has_value());
    }
    ASSERT_TRUE((*tx)->commit().has_value());
  }
  const std::string before = testing::dump_records(*db_, **system);
  // Makes sure the dump contains the key and the old record; otherwise two dumps lacking them
  // could match and prove nothing.
  ASSERT_NE(before.find("sk-kept-across-processes"), std::string::npos);
  ASSERT_NE(before.find("\"id\":\"20\""), std::string::npos);
  // Both databases are closed before the other process opens the same files.
  db_.reset();
  system->reset();

  // HOME is passed on because the probe needs the key file in this folder to show the API key.
  os::SpawnOptions probe{.argv = {RECORDS_PROBE, (dir_ / "queue.vask").string(), (dir_ / "system.vask").string()},
                         .env = {{{"HOME", dir_.string()}}}};
  auto run = os::run_process(probe, {}, std::chrono::seconds(60));
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->status.code, 0) << run->err;
  // The probe's dump must match the one made here byte for byte. It then adds a render of its own,
  // which gets the next free number.
  EXPECT_EQ(run->out, "queue loaded\n" + before + "created 5\n");  // 1, 2 and 4 were created here, 3 was taken
  EXPECT_EQ(run->err, "");

  // And this process sees what the probe wrote.
  open();
  EXPECT_EQ(queue_table_get(*db_, "5")->pos, "made by the probe");
  // The counter is stored in the file, so numbering goes on after the render the other process
  // created.
  EXPECT_EQ(*queue_create_render(*db_, record(std::nullopt))->id, "6");
}

}  // namespace
}  // namespace qiro::core
