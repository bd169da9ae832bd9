// The database: stored table definitions, transactions against an
// in-memory model, crash safety against power cuts and killed processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "page_store/page_manager.h"
#include "qiro/testing/temp_dir.h"
#include "support/fault_backend.h"
#include "table/table_definition.h"
#include "vask/database.h"

namespace vask {
namespace {

using testing::FaultBackend;
using testing::MemoryFile;
using testing::memory_file;
using qiro::test::TempDir;

const TableSpec kCounts{"queue_count", key_string(), value_u32()};
const TableSpec kQueue{"queue", key_string(),
                       value_user_defined("Bincode<qiro_core::entities::queue::RenderModelV3>")};

TEST(TableDefinition, QueueCountDefinitionIsSeventyFiveBytes) {
  std::vector<std::uint8_t> expected(75, 0);
  expected[0] = 3;                       // ordinary table
  expected[47] = 1;                      // fixed value width present
  expected[48] = 4;                      // ... 4
  expected[52] = 1;                      // key alignment
  expected[56] = 1;                      // value alignment
  expected[60] = 7;                      // key type name field length
  expected[64] = 1;                      // Internal
  std::memcpy(expected.data() + 65, "String", 6);
  expected[71] = 1;                      // Internal
  std::memcpy(expected.data() + 72, "u32", 3);
  StoredTableDefinition def;
  def.value_width = 4;
  def.key_type = kCounts.key.name;
  def.value_type = kCounts.value.name;
  EXPECT_EQ(table_definition_to_bytes(def), expected);
  auto back = table_definition_from_bytes(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, def);
  // Refusals: wrong type bytes, bad classification, an empty value name.
  for (std::uint8_t kind : {0, 1, 2, 5}) {
    auto bad = expected;
    bad[0] = kind;
    EXPECT_FALSE(table_definition_from_bytes(bad)) << int(kind);
  }
  for (std::uint8_t cls : {0, 3}) {
    auto bad = expected;
    bad[64] = cls;
    EXPECT_FALSE(table_definition_from_bytes(bad));
  }
  EXPECT_FALSE(table_definition_from_bytes(std::span(expected).first(71)));
  auto only_class = std::vector<std::uint8_t>(expected.begin(), expected.begin() + 72);
  auto empty_name = table_definition_from_bytes(only_class);
  ASSERT_TRUE(empty_name);
  EXPECT_EQ(empty_name->value_type.name, "");
  auto with_root = expected;
  with_root[9] = 2;
  with_root[10] = 5;
  with_root[17] = 0x18;  // order 3: the index keeps 17 bits
  auto rooted = table_definition_from_bytes(with_root);
  ASSERT_TRUE(rooted && rooted->root);
  EXPECT_EQ(rooted->root->root, (PageNumber{0, 5, 3}));
}

TEST(TableErrors, OpeningWithOtherTypesIsRefused) {
  auto file = memory_file();
  auto db = *Database::open_backend(std::make_unique<FaultBackend>(file));
  {
    auto tx = *db->begin_write();
    auto t = tx->open_table(kCounts);
    ASSERT_TRUE(t);
    auto again = tx->open_table(kCounts);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), TableError::Kind::kTableAlreadyOpen);
    EXPECT_NE(again.error().message().find("Table 'queue_count' already opened at: "), std::string::npos);
    ASSERT_TRUE(t->insert(as_bytes("n"), u32_to_bytes(1)));
    t = std::unexpected(TableError::does_not_exist("released"));
    ASSERT_TRUE(tx->commit());
  }
  {
    auto tx = *db->begin_write();
    auto wrong = tx->open_table({"queue_count", key_string(), value_u64()});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "queue_count is of type Table<String, u32>");
    ASSERT_TRUE(tx->commit());
  }
  auto rx = *db->begin_read();
  auto missing = rx->open_table(kQueue);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Table 'queue' does not exist");
}

// Readers of one snapshot open a table from the definition an earlier
// reader found: the types are still checked, and a commit in between (a new
// root, a deleted table) is seen by the next reader.
TEST(TableErrors, ReadersOfOneSnapshotAndOfTheNextOpenTheRightTable) {
  auto file = memory_file();
  auto db = *Database::open_backend(std::make_unique<FaultBackend>(file));
  auto write = [&](std::uint32_t n) {
    auto tx = *db->begin_write();
    auto t = tx->open_table(kCounts);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->insert(as_bytes("n"), u32_to_bytes(n)));
    t = std::unexpected(TableError::does_not_exist("released"));
    ASSERT_TRUE(tx->commit());
  };
  auto read = [&]() -> std::optional<ByteVector> {
    auto rx = *db->begin_read();
    auto t = rx->open_table(kCounts);
    if (!t) return std::nullopt;
    return *t->get(as_bytes("n"));
  };
  write(1);
  auto first = *db->begin_read();
  ASSERT_TRUE(first->open_table(kCounts));
  for (int round = 0; round < 2; ++round) {
    auto rx = *db->begin_read();
    auto wrong = rx->open_table({"queue_count", key_string(), value_u64()});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "queue_count is of type Table<String, u32>");
  }
  EXPECT_EQ(read(), std::optional<ByteVector>(u32_to_bytes(1)));
  write(2);
  EXPECT_EQ(read(), std::optional<ByteVector>(u32_to_bytes(2)));
  EXPECT_EQ(*(*first->open_table(kCounts)).get(as_bytes("n")), std::optional<ByteVector>(u32_to_bytes(1)));
  {
    auto tx = *db->begin_write();
    ASSERT_TRUE(tx->delete_table(kCounts.name));
    ASSERT_TRUE(tx->commit());
  }
  auto rx = *db->begin_read();
  auto gone = rx->open_table(kCounts);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Table 'queue_count' does not exist");
}

// Lookups start at the root page an earlier reader of the same snapshot
// read. Across commits that rewrite a tree of several levels and hand its
// old pages out again, every reader sees exactly its own snapshot: a reader
// held open from the start, and fresh readers of each new one.
TEST(TableErrors, LookupsOfEachSnapshotStartAtItsOwnRootPage) {
  auto file = memory_file();
  auto db = *Database::open_backend(std::make_unique<FaultBackend>(file));
  const TableSpec spec{"entries", key_string(), value_bytes()};
  auto key = [](int i) { return std::string("key-") + std::to_string(i * 7919 % 1000); };
  auto value = [](int i, int round) { return std::string(150, static_cast<char>('a' + round % 26)) + std::to_string(i); };
  auto write = [&](int round) {
    auto tx = *db->begin_write();
    auto t = tx->open_table(spec);
    ASSERT_TRUE(t);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(t->insert(as_bytes(key(i)), as_bytes(value(i, round))));
    t = std::unexpected(TableError::does_not_exist("released"));
    ASSERT_TRUE(tx->commit());
  };
  auto expect_round = [&](ReadTransaction& rx, int round) {
    auto t = rx.open_table(spec);
    ASSERT_TRUE(t);
    for (int i = 0; i < 1000; i += 37) {
      auto got = t->get(as_bytes(key(i)));
      ASSERT_TRUE(got);
      std::string want = value(i, round);
      ASSERT_EQ(*got, std::optional<ByteVector>(ByteVector(want.begin(), want.end()))) << round << " " << i;
    }
  };
  write(0);
  auto held = *db->begin_read();
  expect_round(*held, 0);
  for (int round = 1; round < 12; ++round) {
    write(round);
    for (int reader = 0; reader < 2; ++reader) {
      auto rx = *db->begin_read();
      expect_round(*rx, round);
    }
    expect_round(*held, 0);
  }
}

// Several tables of one read transaction, the same table opened again in
// it, and tables kept after their transaction and their database handle:
// each reads its own snapshot; the same table again is checked against the
// spec it is opened with; and the snapshot stays registered until the last
// table goes.
TEST(TableErrors, TablesOfOneReadTransactionReadTheirOwnTreesAndOutliveIt) {
  auto file = memory_file();
  auto db = *Database::open_backend(std::make_unique<FaultBackend>(file));
  const TableSpec other{"other", key_string(), value_bytes()};
  auto write = [&](std::uint32_t n) {
    auto tx = *db->begin_write();
    {
      auto counts = tx->open_table(kCounts);
      ASSERT_TRUE(counts);
      ASSERT_TRUE(counts->insert(as_bytes("n"), u32_to_bytes(n)));
    }
    {
      auto t = tx->open_table(other);
      ASSERT_TRUE(t);
      for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(t->insert(as_bytes(fmt::format("k{:04}", i)), as_bytes(std::string(100, 'a' + n % 26))));
      }
    }
    ASSERT_TRUE(tx->commit());
  };
  write(1);
  std::optional<ReadOnlyTable> kept_counts, kept_other;
  {
    auto rx = *db->begin_read();
    auto counts = rx->open_table(kCounts);
    auto t = rx->open_table(other);
    auto counts_again = rx->open_table(kCounts);
    ASSERT_TRUE(counts && t && counts_again);
    EXPECT_EQ(*counts->get(as_bytes("n")), std::optional<ByteVector>(u32_to_bytes(1)));
    EXPECT_EQ(*counts_again->get(as_bytes("n")), std::optional<ByteVector>(u32_to_bytes(1)));
    EXPECT_EQ(t->len(), 300u);
    EXPECT_EQ(*t->get(as_bytes("n")), std::nullopt);
    auto wrong = rx->open_table({"queue_count", key_string(), value_u64()});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "queue_count is of type Table<String, u32>");
    auto missing = rx->open_table(kQueue);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Table 'queue' does not exist");
    kept_counts = *counts;
    kept_other = *t;
  }
  // Later commits rewrite and free the pages of that snapshot's trees.
  for (std::uint32_t n = 2; n < 6; ++n) write(n);
  db.reset();
  EXPECT_EQ(*kept_counts->get(as_bytes("n")), std::optional<ByteVector>(u32_to_bytes(1)));
  auto entries = kept_other->range({});
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 300u);
  EXPECT_EQ((*entries)[299].value, ByteVector(100, 'b'));
  kept_counts.reset();
  kept_other.reset();
  db = *Database::open_backend(std::make_unique<FaultBackend>(file));
  auto rx = *db->begin_read();
  auto counts = rx->open_table(kCounts);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts->get(as_bytes("n")), std::optional<ByteVector>(u32_to_bytes(5)));
}

// The lazy range of a read-only table: key order, bounds, guards that
// outlive everything, and a failed page read that ends the walk.
TEST(TableRange, WalksLazilyAndEndsAfterAFailedRead) {
  auto file = memory_file();
  std::vector<std::string> ids;
  {
    auto db = *Database::open_backend(std::make_unique<FaultBackend>(file));
    auto tx = *db->begin_write();
    {
      auto t = *tx->open_table(kQueue);
      for (int i = 1; i <= 300; ++i) {
        ids.push_back(std::to_string(i));
        ASSERT_TRUE(t.insert(as_bytes(ids.back()), as_bytes(std::string(100, static_cast<char>('a' + i % 26)))));
      }
      (void)*tx->open_table(kCounts);
    }
    ASSERT_TRUE(tx->commit());
  }
  std::sort(ids.begin(), ids.end());  // "1", "10", "100", "101", ...
  auto text = [](ByteView b) { return std::string(b.begin(), b.end()); };
  auto walk = [&](const ReadOnlyTable& t, const RangeBounds& bounds) {
    std::vector<std::string> out;
    auto range = t.table_range(bounds);
    EXPECT_TRUE(range);
    while (auto e = range->next()) {
      if (!*e) break;
      out.push_back(text((*e)->key()));
    }
    EXPECT_FALSE(*range->next());
    return out;
  };
  auto db = *Database::open_backend(std::make_unique<FaultBackend>(file));
  std::optional<EntryGuard> kept;
  {
    auto rx = *db->begin_read();
    auto t = *rx->open_table(kQueue);
    EXPECT_EQ(walk(t, {}), ids);
    EXPECT_TRUE(walk(*rx->open_table(kCounts), {}).empty());
    const ByteVector b10 = {'1', '0'}, b2 = {'2'}, b9 = {'9'}, past = {'9', '9', '9'};
    struct Case {
      RangeBounds bounds;
      std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {{b10, b2, false}, std::vector<std::string>(ids.begin() + 1, std::find(ids.begin(), ids.end(), "2"))},
        {{b2, b2, true}, {"2"}},
        {{b2, b2, false}, {}},
        {{b9, b2, true}, {}},
        {{past, std::nullopt, false}, {}},
        {{std::nullopt, ByteVector{'1'}, false}, {}},
        {{std::nullopt, ByteVector{'1'}, true}, {"1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(walk(t, c.bounds), c.want);
    auto range = *t.table_range({});
    kept = **range.next();
  }
  // The guard holds its page after the range, the table and the snapshot.
  EXPECT_EQ(text(kept->key()), "1");
  EXPECT_EQ(text(kept->value()), std::string(100, 'b'));

  // The next leaf's read fails: that call is the error, every later one the
  // end. Reopened, so that no page is cached yet.
  db.reset();
  db = *Database::open_backend(std::make_unique<FaultBackend>(file));
  auto rx = *db->begin_read();
  auto t = *rx->open_table(kQueue);
  auto range = *t.table_range({});
  ASSERT_TRUE(*range.next());
  {
    std::lock_guard lock(file->mutex);
    file->fail_at = file->op_count + 1;
    file->fail_after_first = true;
  }
  std::size_t yielded = 1;
  while (true) {
    auto e = range.next();
    if (!e) break;
    ASSERT_TRUE(*e) << "the walk ended without the failed read";
    ++yielded;
  }
  EXPECT_LT(yielded, ids.size());
  EXPECT_FALSE(*range.next());
  std::lock_guard lock(file->mutex);
  file->fail_at.reset();
  file->fail_after_first = false;
}

TEST(Database, CleanCloseRestoresWithoutRepair) {
  TempDir dir;
  std::string path = dir.file("db");
  {
    auto db = Database::create(path);
    ASSERT_TRUE(db);
    auto tx = *(*db)->begin_write();
    EXPECT_EQ(tx->id(), 3u);
    auto t = *tx->open_table(kCounts);
    ASSERT_TRUE(t.insert(as_bytes("a"), u32_to_bytes(1)));
    ASSERT_TRUE(tx->commit());
    auto again = Database::create(path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), DatabaseError::Kind::kDatabaseAlreadyOpen);
  }
  int repairs = 0;
  EngineSettings settings;
  settings.repair_callback = [&](RepairSession&) { ++repairs; };
  {
    auto db = Database::create(path, settings);
    ASSERT_TRUE(db);
    EXPECT_EQ(repairs, 0);
    auto rx = *(*db)->begin_read();
    auto t = rx->open_table(kCounts);
    ASSERT_TRUE(t);
    EXPECT_EQ(**t->get(as_bytes("a")), u32_to_bytes(1));
  }
}

// A crash right after the closing commit saved the allocator state: the
// next open restores it instead of walking the trees; a crash after later
// commits repairs again.
TEST(Database, SavedAllocatorStateAfterACrashAtClose) {
  // Stop the disk after the k-th sync of the close: the first k whose image
  // holds the two-phase closing commit but not the page store's own close.
  std::shared_ptr<MemoryFile> file;
  for (int k = 1; k < 10; ++k) {
    file = memory_file();
    {
      auto db = *Database::open_backend(std::make_unique<FaultBackend>(file));
      for (int i = 0; i < 20; ++i) {
        auto tx = *db->begin_write();
        auto t = *tx->open_table(kQueue);
        ASSERT_TRUE(t.insert(as_bytes("k" + std::to_string(i)), ByteVector(300, 'x')));
        ASSERT_TRUE(tx->commit());
      }
      file->fail_after_syncs = file->syncs + k;
    }
    auto h = parse_database_header(std::span<const std::uint8_t, 320>(file->durable.data(), 320));
    if (h->first.two_phase_commit && h->first.recovery_required) break;
  }
  int repairs = 0;
  EngineSettings settings;
  settings.repair_callback = [&](RepairSession& s) {
    if (s.progress == 0.0) ++repairs;
  };
  auto image = memory_file(file->durable);
  {
    auto parsed = parse_database_header(std::span<const std::uint8_t, 320>(image->durable.data(), 320));
    ASSERT_TRUE(parsed->first.recovery_required);
    ASSERT_TRUE(parsed->first.two_phase_commit);
  }
  auto db = Database::open_backend(std::make_unique<FaultBackend>(image), settings);
  ASSERT_TRUE(db) << db.error().debug();
  EXPECT_EQ(repairs, 0);
  EXPECT_EQ((*db)->allocated_pages(), *(*db)->reachable_pages());
  {
    auto tx = *(*db)->begin_write();
    auto t = *tx->open_table(kQueue);
    EXPECT_EQ(t.len(), 20u);
    ASSERT_TRUE(t.insert(as_bytes("after"), ByteVector(300, 'y')));
    ASSERT_TRUE(tx->commit());
  }
  auto abandoned = memory_file(image->current);
  auto again = Database::open_backend(std::make_unique<FaultBackend>(abandoned), settings);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(repairs, 1);
  auto rx = *(*again)->begin_read();
  EXPECT_EQ(rx->open_table(kQueue)->len(), 21u);
  EXPECT_EQ((*again)->allocated_pages(), *(*again)->reachable_pages());
}

// Run `body` in a child that is killed at a random moment; returns after
// the child is gone.
template <typename Body, typename Ready>
void run_and_kill(Body body, Ready ready, std::chrono::microseconds after) {
  pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  // Let the child get going, then kill it at a random moment.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::this_thread::sleep_for(after);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (std::getenv("VASK_DEBUG") && WIFEXITED(status)) fprintf(stderr, "child exit %d\n", WEXITSTATUS(status));
}

TEST(Database, SurvivesSigkillDuringCommits) {
  // Two files, one of each format, killed in turn.
  TempDir dir;
  const int rounds = std::getenv("VASK_KILL_ROUNDS") ? std::atoi(std::getenv("VASK_KILL_ROUNDS")) : 30;
  std::mt19937_64 rng(5);
  std::uint64_t counters[2] = {0, 0};
  int repaired = 0;
  for (int round = 0; round < rounds; ++round) {
    const bool v3 = round % 2 == 1;
    const std::string path = dir.file(v3 ? "db3" : "db2");
    const std::string ack = path + ".ack";
    std::uint64_t& counter = counters[v3];
    EngineSettings settings;
    settings.create_with_version_3 = v3;
    run_and_kill(
        [&] {
          auto db = Database::create(path, settings);
          if (!db) ::_exit(3);
          for (std::uint64_t i = counter + 1;; ++i) {
            auto tx = *(*db)->begin_write();
            auto t = *tx->open_table({"log", key_u64(), value_bytes()});
            (void)t.insert(u64_to_bytes(i), ByteVector(100 + i % 900, static_cast<std::uint8_t>(i)));
            (void)t.insert(u64_to_bytes(0), u64_to_bytes(i));
            if (i > 50) (void)t.remove(u64_to_bytes(i - 50));
            if (!tx->commit()) ::_exit(4);
            // Acknowledge only after the commit returned.
            { std::ofstream(ack + ".tmp", std::ios::trunc) << i; }
            std::filesystem::rename(ack + ".tmp", ack);
          }
        },
        [&] {
          std::uint64_t seen = 0;
          std::ifstream(ack) >> seen;
          return seen > counter;
        },
        std::chrono::microseconds(rng() % 15000));
    std::uint64_t acknowledged = 0;
    std::ifstream(ack) >> acknowledged;
    if (std::getenv("VASK_DEBUG")) fprintf(stderr, "round %d ack %lu\n", round, (unsigned long)acknowledged);
    settings.repair_callback = [&](RepairSession& s) {
      if (s.progress == 0.0) ++repaired;
    };
    auto db = Database::create(path, settings);
    ASSERT_TRUE(db) << db.error().debug() << " round " << round;
    EXPECT_EQ((*db)->allocated_pages(), *(*db)->reachable_pages()) << " round " << round;
    auto rx = *(*db)->begin_read();
    auto t = rx->open_table({"log", key_u64(), value_bytes()});
    if (acknowledged == 0) {
      if (!t) continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    auto last = t->get(u64_to_bytes(0));
    ASSERT_TRUE(last && *last);
    std::uint64_t committed = *u64_from_bytes(**last);
    // The last acknowledged commit is there; at most the one in flight more.
    ASSERT_GE(committed, acknowledged);
    ASSERT_LE(committed, acknowledged + 1);
    auto all = t->range({});
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), std::min<std::uint64_t>(committed, 50) + 1);
    counter = committed;
    rx.reset();
    auto reachable = (*db)->reachable_pages();
    ASSERT_TRUE(reachable);
    EXPECT_EQ((*db)->allocated_pages(), *reachable);
  }
  EXPECT_GT(repaired, 0);
}

// Power cut after every operation of a commit, in files of both formats:
// the file reopens to the last acknowledged commit or the one in flight.
TEST(Database, PowerCutAtEveryStep) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 12; ++round) {
    auto file = memory_file();
    std::uint64_t acknowledged = 0;
    EngineSettings settings;
    settings.create_with_version_3 = round % 2 == 1;
    {
      auto db = *Database::open_backend(std::make_unique<FaultBackend>(file), settings);
      for (std::uint64_t i = 1; i <= 3; ++i) {
        auto tx = *db->begin_write();
        auto t = *tx->open_table(kCounts);
        ASSERT_TRUE(t.insert(as_bytes("n"), u32_to_bytes(static_cast<std::uint32_t>(i))));
        ASSERT_TRUE(tx->commit());
        acknowledged = i;
      }
      file->fail_at = file->op_count + 1 + rng() % 12;
      file->fail_after_first = true;
      auto tx = db->begin_write();
      if (tx) {
        {
          auto t = (*tx)->open_table(kCounts);
          if (t) (void)t->insert(as_bytes("n"), u32_to_bytes(4));
        }
        if ((*tx)->commit()) {
          acknowledged = 4;
        } else {
          // A failed write poisons the file for writers until it is reopened.
          tx->reset();
          auto again = db->begin_write();
          ASSERT_FALSE(again);
          EXPECT_EQ(again.error().message(), "Previous I/O error occurred. Please close and re-open the database.");
        }
      }
    }
    auto image = file->after_random_power_cut(rng);
    auto db = Database::open_backend(std::make_unique<FaultBackend>(memory_file(image)));
    ASSERT_TRUE(db) << db.error().debug() << " round " << round;
    auto rx = *(*db)->begin_read();
    auto t = rx->open_table(kCounts);
    ASSERT_TRUE(t);
    auto n = u32_from_bytes(**t->get(as_bytes("n")));
    EXPECT_TRUE(*n == acknowledged || *n == acknowledged + 1) << *n << " vs " << acknowledged;
    rx.reset();
    EXPECT_EQ((*db)->allocated_pages(), *(*db)->reachable_pages()) << " round " << round;
  }
}

TEST(Database, RewritingOneKeyKeepsTheFileSmall) {
  auto file = memory_file();
  auto db = *Database::open_backend(std::make_unique<FaultBackend>(file));
  std::uintmax_t after_thousand = 0;
  const int rewrites = std::getenv("VASK_REWRITES") ? std::atoi(std::getenv("VASK_REWRITES")) : 5000;
  for (int i = 1; i <= rewrites; ++i) {
    auto tx = *db->begin_write();
    auto t = *tx->open_table(kQueue);
    ASSERT_TRUE(t.insert(as_bytes("key"), ByteVector(400, static_cast<std::uint8_t>(i))));
    ASSERT_TRUE(tx->commit());
    if (i == 1000) after_thousand = file->current.size();
  }
  EXPECT_LE(file->current.size(), 2 * after_thousand);
}

TEST(Database, SizeLimitsAtTheLimitAndOneOver) {
  auto db = *Database::open_backend(std::make_unique<FaultBackend>(memory_file()));
  auto tx = *db->begin_write();
  auto t = *tx->open_table({"big", key_string(), value_bytes()});
  // A 3 GiB + 1 value is refused before anything is built; the span is
  // never read.
  static const std::uint8_t kByte = 0;
  ByteView huge(&kByte, kMaxValueLength + 1);
  auto r = t.insert(as_bytes("k"), huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The value (length=3221225473) being inserted exceeds the maximum of 3GiB");
  ByteView pair_over(&kByte, kMaxPairLength);
  auto r2 = t.insert(as_bytes("k"), pair_over);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), StorageError::Kind::kValueTooLarge);
}

TEST(Database, WriterOfTheSameThreadGetsAnError) {
  auto db = *Database::open_backend(std::make_unique<FaultBackend>(memory_file()));
  auto tx = *db->begin_write();
  auto second = db->begin_write();
  ASSERT_FALSE(second);
  // A usage error of the caller, not a failure of the file.
  EXPECT_EQ(second.error().kind(), TransactionError::Kind::kWriteTransactionHeldByThisThread);
  EXPECT_EQ(second.error().message(), "This thread already holds the write transaction");
  EXPECT_FALSE(db->begin_write()) << "asking again changes nothing";
  std::thread other([&] {
    auto waited = db->begin_write();
    EXPECT_TRUE(waited);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tx.reset();
  other.join();
}

}  // namespace
}  // namespace vask
namespace vask {
namespace {
TEST(Database, ReopenAfterAbandonedProcess) {
  auto file = memory_file();
  auto db = *Database::open_backend(std::make_unique<FaultBackend>(file));
  for (std::uint64_t i = 1; i < 12; ++i) {
    auto tx = *db->begin_write();
    auto t = *tx->open_table({"log", key_u64(), value_bytes()});
    ASSERT_TRUE(t.insert(u64_to_bytes(i), ByteVector(100 + i % 900, static_cast<std::uint8_t>(i))));
    ASSERT_TRUE(t.insert(u64_to_bytes(0), u64_to_bytes(i)));
    if (i > 50) {
      ASSERT_TRUE(t.remove(u64_to_bytes(i - 50)));
    }
    ASSERT_TRUE(tx->commit());
    auto copy = memory_file(file->current);
    auto reopened = Database::open_backend(std::make_unique<FaultBackend>(copy));
    ASSERT_TRUE(reopened) << reopened.error().debug() << " at " << i;
  }
}
}  // namespace
}  // namespace vask
