// Commits that are not synced: visible at once, lost by a crash (and only
// they), made durable by the next durable commit, and never a reason to
// give a page away that the last durable state still needs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "page_store/header.h"
#include "qiro/testing/temp_dir.h"
#include "support/fault_backend.h"
#include "transaction/tracker.h"
#include "vask/database.h"

namespace vask {
namespace {

using testing::FaultBackend;
using testing::MemoryFile;
using testing::memory_file;
using qiro::test::TempDir;

const TableSpec kLog{"log", key_u64(), value_bytes()};

std::shared_ptr<Database> open_db(std::shared_ptr<MemoryFile> file, bool v3) {
  EngineSettings settings;
  settings.create_with_version_3 = v3;
  auto db = Database::open_backend(std::make_unique<FaultBackend>(std::move(file)), settings);
  EXPECT_TRUE(db) << db.error().debug();
  return db ? *db : nullptr;
}

// Rewrites keys 0..29 with `fill`, committing with `durability`.
void rewrite(Database& db, std::uint8_t fill, CommitDurability durability) {
  auto tx = *db.begin_write();
  tx->set_durability(durability);
  {
    auto t = *tx->open_table(kLog);
    for (std::uint64_t k = 0; k < 30; ++k) ASSERT_TRUE(t.insert(u64_to_bytes(k), ByteVector(400, fill)));
  }
  ASSERT_TRUE(tx->commit());
}

// The fill of key 7 as a reader sees it now.
std::uint8_t fill_seen(Database& db) {
  auto rx = *db.begin_read();
  auto t = rx->open_table(kLog);
  if (!t) return 0;
  auto v = t->get(u64_to_bytes(7));
  return v && *v ? (**v)[0] : 0;
}

void expect_accounted(Database& db) {
  auto reachable = db.reachable_pages();
  ASSERT_TRUE(reachable) << reachable.error().message();
  EXPECT_EQ(db.allocated_pages(), *reachable);
}

std::uint64_t primary_id(const std::vector<std::uint8_t>& image) {
  auto parsed = parse_database_header(std::span<const std::uint8_t, kDbHeaderSize>(image.data(), kDbHeaderSize));
  return parsed->first.primary().transaction_id;
}

TEST(TransactionTracker, UnflushedCommitsPinTheirPredecessorsUntilReleased) {
  TransactionTracker tracker(7);
  tracker.register_unflushed_commit(10);
  tracker.register_unflushed_commit(11);
  EXPECT_EQ(tracker.oldest_read_transaction(), 9u);
  std::uint64_t reader = tracker.register_read_transaction([] { return 11; });
  tracker.release_unflushed_commits();
  EXPECT_EQ(tracker.oldest_read_transaction(), 11u);
  tracker.deallocate_read_transaction(reader);
  EXPECT_EQ(tracker.oldest_read_transaction(), std::nullopt);
  // Id 0 has no predecessor: listed, pinning nothing, skipped on release.
  tracker.register_unflushed_commit(0);
  EXPECT_EQ(tracker.oldest_read_transaction(), std::nullopt);
  tracker.release_unflushed_commits();
  EXPECT_EQ(tracker.oldest_read_transaction(), std::nullopt);
}

class Formats : public ::testing::TestWithParam<bool> {};

TEST_P(Formats, NotDurableCommitsAreSeenLostOnlyByACrashAndKeptByTheNextDurableOne) {
  const bool v3 = GetParam();
  std::mt19937_64 rng(11);
  auto file = memory_file();
  auto db = open_db(file, v3);
  for (std::uint8_t fill = 1; fill <= 3; ++fill) rewrite(*db, fill, CommitDurability::kDurable);
  const std::uint64_t durable_id = primary_id(file->current);
  const std::uint64_t steady = db->allocated_pages();
  auto old_reader = *db->begin_read();

  std::uint64_t allocated = steady;
  for (std::uint8_t fill = 10; fill < 16; ++fill) {
    rewrite(*db, fill, CommitDurability::kNotDurable);
    // Seen by new readers at once; the old snapshot stays as it was.
    EXPECT_EQ(fill_seen(*db), fill);
    // Nothing is given back, nothing written to the header.
    EXPECT_GE(db->allocated_pages(), allocated);
    allocated = db->allocated_pages();
    expect_accounted(*db);
    EXPECT_EQ(primary_id(file->current), durable_id);
    // A crash now opens the last durable commit, whatever reached the disk.
    for (int cut = 0; cut < 2; ++cut) {
      auto image = cut == 0 ? file->after_power_cut([](std::size_t) { return true; })
                            : file->after_random_power_cut(rng);
      auto crashed = open_db(memory_file(image), v3);
      ASSERT_TRUE(crashed);
      EXPECT_EQ(fill_seen(*crashed), 3);
      expect_accounted(*crashed);
    }
  }
  {
    auto t = *old_reader->open_table(kLog);
    EXPECT_EQ((**t.get(u64_to_bytes(7)))[0], 3);
  }
  old_reader.reset();

  // The next durable commit keeps what the unsynced ones changed...
  {
    auto tx = *db->begin_write();
    {
      auto t = *tx->open_table(kLog);
      ASSERT_TRUE(t.insert(u64_to_bytes(1000), u64_to_bytes(1)));
    }
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_GT(primary_id(file->current), durable_id);
  for (int cut = 0; cut < 3; ++cut) {
    auto crashed = open_db(memory_file(file->after_random_power_cut(rng)), v3);
    ASSERT_TRUE(crashed);
    EXPECT_EQ(fill_seen(*crashed), 15);
    expect_accounted(*crashed);
  }
  // ...but gives back only what was freed before them: the unsynced
  // commits pinned their predecessors while it computed its bound.
  expect_accounted(*db);
  const std::uint64_t after_first = db->allocated_pages();
  EXPECT_GT(after_first, steady + 20);
  rewrite(*db, 20, CommitDurability::kDurable);
  rewrite(*db, 21, CommitDurability::kDurable);
  expect_accounted(*db);
  EXPECT_LT(db->allocated_pages() + 20, after_first);
  EXPECT_LE(db->allocated_pages(), steady + 8);

  // Closing makes everything durable too.
  rewrite(*db, 30, CommitDurability::kNotDurable);
  db.reset();
  auto reopened = open_db(file, v3);
  EXPECT_EQ(fill_seen(*reopened), 30);
  expect_accounted(*reopened);
}

// Power cut at a random operation of a random mix of commits: the file
// opens to the last acknowledged durable commit, or to a durable one in
// flight.
TEST_P(Formats, PowerCutInAMixOfCommits) {
  const bool v3 = GetParam();
  std::mt19937_64 rng(23);
  for (int round = 0; round < 10; ++round) {
    auto file = memory_file();
    std::uint64_t durable_ack = 0;
    std::uint64_t in_flight_durable = 0;
    {
      auto db = open_db(file, v3);
      file->fail_at = file->op_count + 1 + rng() % 60;
      file->fail_after_first = true;
      for (std::uint64_t i = 1; i <= 12; ++i) {
        auto tx = db->begin_write();
        if (!tx) break;
        const bool durable = rng() % 3 == 0;
        (*tx)->set_durability(durable ? CommitDurability::kDurable : CommitDurability::kNotDurable);
        {
          auto t = (*tx)->open_table(kLog);
          if (!t) break;
          (void)t->insert(u64_to_bytes(i), ByteVector(100 + rng() % 2000, static_cast<std::uint8_t>(i)));
          (void)t->insert(u64_to_bytes(0), u64_to_bytes(i));
          if (i > 3) (void)t->remove(u64_to_bytes(i - 3));
        }
        if (durable) in_flight_durable = i;
        if (!(*tx)->commit()) break;
        if (durable) durable_ack = i;
      }
    }
    auto image = file->after_random_power_cut(rng);
    auto db = open_db(memory_file(image), v3);
    ASSERT_TRUE(db) << " round " << round;
    auto rx = *db->begin_read();
    auto t = rx->open_table(kLog);
    std::uint64_t seen = 0;
    if (t) seen = *u64_from_bytes(**t->get(u64_to_bytes(0)));
    EXPECT_TRUE(seen == durable_ack || seen == in_flight_durable)
        << seen << " vs " << durable_ack << "/" << in_flight_durable << " round " << round;
    rx.reset();
    expect_accounted(*db);
  }
}

// A real process that commits every fourth transaction durably and the
// others not, killed at random moments: the file opens to a durable commit,
// the last acknowledged one or the one in flight, never to an unsynced one.
TEST(NotDurable, KilledProcessOpensToADurableCommit) {
  TempDir dir;
  const int rounds = std::getenv("VASK_KILL_ROUNDS") ? std::atoi(std::getenv("VASK_KILL_ROUNDS")) / 4 : 8;
  std::mt19937_64 rng(41);
  for (int round = 0; round < rounds; ++round) {
    const bool v3 = round % 2 == 1;
    const std::string path = dir.file(v3 ? "db3" : "db2");
    const std::string ack = path + ".ack";
    std::uint64_t before = 0;
    std::ifstream(ack) >> before;
    EngineSettings settings;
    settings.create_with_version_3 = v3;
    pid_t child = ::fork();
    if (child == 0) {
      auto db = Database::create(path, settings);
      if (!db) ::_exit(3);
      for (std::uint64_t i = before + 1;; ++i) {
        auto tx = *(*db)->begin_write();
        const bool durable = i % 4 == 0;
        if (!durable) tx->set_durability(CommitDurability::kNotDurable);
        {
          auto t = *tx->open_table(kLog);
          (void)t.insert(u64_to_bytes(i % 64 + 1), ByteVector(100 + i % 900, static_cast<std::uint8_t>(i)));
          (void)t.insert(u64_to_bytes(0), u64_to_bytes(i));
        }
        if (!tx->commit()) ::_exit(4);
        if (durable) {
          { std::ofstream(ack + ".tmp", std::ios::trunc) << i; }
          std::filesystem::rename(ack + ".tmp", ack);
        }
      }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::uint64_t seen = 0;
      std::ifstream(ack) >> seen;
      if (seen > before) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 10000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::uint64_t acknowledged = 0;
    std::ifstream(ack) >> acknowledged;
    auto db = Database::create(path, settings);
    ASSERT_TRUE(db) << db.error().debug() << " round " << round;
    expect_accounted(**db);
    auto rx = *(*db)->begin_read();
    auto t = rx->open_table(kLog);
    ASSERT_TRUE(t) << " round " << round;
    std::uint64_t committed = *u64_from_bytes(**t->get(u64_to_bytes(0)));
    EXPECT_EQ(committed % 4, 0u) << committed << " round " << round;
    EXPECT_GE(committed, acknowledged) << " round " << round;
    EXPECT_LE(committed, acknowledged + 4) << " round " << round;
    // The next child starts after what the file holds.
    { std::ofstream(ack, std::ios::trunc) << committed; }
  }
}

INSTANTIATE_TEST_SUITE_P(Vask, Formats, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Version3" : "Version2"; });

}  // namespace
}  // namespace vask
