#include "qiro/core/queue_db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

namespace qiro::core {
namespace {

class QueueDb : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qiro_queue_db_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    open();
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  void open() {
    auto db = vask::Database::create((dir_ / "queue.vask").string());
    ASSERT_TRUE(db.has_value()) << db.error().debug();
    db_ = *db;
  }
  static RenderModelV3 record(std::optional<std::string> id, std::string status = "QUEUED") {
    RenderModelV3 r;
    r.id = std::move(id);
    r.status = std::move(status);
    r.img2imgstrength = 0.5;
    return r;
  }

  std::filesystem::path dir_;
  std::shared_ptr<vask::Database> db_;
};

TEST_F(QueueDb, StoresFetchesListsAndDeletes) {
  EXPECT_EQ(queue_table_get(*db_, "7").error(), "TableDoesNotExist(\"queue\")");
  EXPECT_EQ(queue_table_load(*db_)->size(), 0u);
  for (std::string id : {"9", "1", "2", "10"}) ASSERT_TRUE(queue_table_put(*db_, record(id)).has_value());
  EXPECT_EQ(queue_table_get(*db_, "7").error(), "Get Render Not Found 7");
  ASSERT_TRUE(queue_table_put(*db_, record("2", "FINISHED")).has_value());
  EXPECT_EQ(queue_table_get(*db_, "2")->status, "FINISHED");
  auto all = queue_table_load(*db_);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> ids;
  for (const auto& r : *all) ids.push_back(*r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "10", "2", "9"}));
  ASSERT_TRUE(queue_table_delete(*db_, "10").has_value());
  EXPECT_EQ(queue_table_get(*db_, "10").error(), "Get Render Not Found 10");
  EXPECT_FALSE(queue_table_put(*db_, record(std::nullopt)).has_value());
  RenderModelV3 nan = record("5");
  nan.img2imgstrength = NAN;
  EXPECT_FALSE(queue_table_put(*db_, nan).has_value());

  db_.reset();
  open();
  EXPECT_EQ(queue_table_load(*db_)->size(), 3u);
  EXPECT_EQ(queue_table_get(*db_, "9")->status, "QUEUED");
}

TEST_F(QueueDb, NewRendersGetDistinctNumbers) {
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

  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> made(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &made] {
      for (int i = 0; i < kEach; ++i) {
        auto r = queue_create_render(*db_, record(std::nullopt));
        if (r) made[t].push_back(*r->id);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> ids;
  for (const auto& m : made) ids.insert(m.begin(), m.end());
  EXPECT_EQ(ids.size(), size_t{kThreads * kEach});
  EXPECT_EQ(queue_table_load(*db_)->size(), size_t{kThreads * kEach + 5});
}

TEST_F(QueueDb, CancelSurvivesConcurrentProgress) {
  ASSERT_TRUE(queue_table_put(*db_, record("1", "RENDERING")).has_value());
  std::thread progress([this] {
    for (uint64_t step = 1; step <= 30; ++step) {
      (void)queue_table_update(*db_, "1", [step](RenderModelV3& r) {
        r.step = step;
        if (r.status != "CANCEL" && r.status != "CANCELED") r.status = "RENDERING";
      });
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(queue_table_update(*db_, "1", [](RenderModelV3& r) { r.status = "CANCEL"; }).has_value());
  progress.join();
  auto r = queue_table_get(*db_, "1");
  EXPECT_EQ(r->status, "CANCEL");
  EXPECT_EQ(r->step, 30u);
}

TEST_F(QueueDb, SettingsDefaultsAndUpdates) {
  auto s = settings_get(*db_);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(*s, qiro_settings_default());
  QiroSettings changed = *s;
  changed.render_location = RenderLocation::Network;
  changed.tovanel_settings = {"me", "pw", "key"};
  ASSERT_TRUE(settings_put(*db_, changed).has_value());
  changed.tovanel_settings.password = "";
  EXPECT_EQ(*settings_get(*db_), changed);
  auto updated = settings_update(*db_, [](QiroSettings& x) { x.num_previews = 9; });
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(settings_get(*db_)->num_previews, 9u);
  EXPECT_EQ(settings_get(*db_)->render_location, RenderLocation::Network);
  ASSERT_TRUE(settings_reset(*db_).has_value());
  EXPECT_EQ(*settings_get(*db_), qiro_settings_default());
}

}  // namespace
}  // namespace qiro::core
