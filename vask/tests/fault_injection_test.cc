// Failures the disk can hand the engine on its bulk paths: a batched write
// that fails part-way with pieces written out of order, a failed read into
// a page buffer, writes torn at a sector boundary by a power cut, and the
// operation and path that an I/O error names.
#include <gtest/gtest.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <random>
#include <string>

#include "qiro/testing/temp_dir.h"
#include "support/db_fixture.h"
#include "support/fault_backend.h"
#include "vask/database.h"

namespace vask {
namespace {

using testing::DbFixture;
using testing::FaultBackend;
using testing::MemoryFile;
using testing::memory_file;
using qiro::test::TempDir;

const TableSpec kLog{"log", key_u64(), value_bytes()};

// Key 0 holds the number of the commit that wrote the table last; every
// other key k holds a value filled with the byte of the commit that wrote
// it. Returns that number, failing the test on any entry that is not whole.
std::uint64_t check_log(DbFixture& f) {
  auto rx = f.db().begin_read();
  if (!rx) {
    ADD_FAILURE() << rx.error().message();
    return 0;
  }
  auto t = (*rx)->open_table(kLog);
  if (!t) return 0;
  auto all = t->range({});
  if (!all) {
    ADD_FAILURE() << all.error().message();
    return 0;
  }
  std::uint64_t last = 0;
  for (const KeyValue& kv : *all) {
    const std::uint64_t key = *u64_from_bytes(kv.key);
    if (key == 0) {
      last = *u64_from_bytes(kv.value);
      continue;
    }
    EXPECT_FALSE(kv.value.empty()) << "key " << key;
    for (std::uint8_t b : kv.value) {
      if (b != kv.value[0]) {
        ADD_FAILURE() << "key " << key << " holds a value of two commits";
        break;
      }
    }
  }
  return last;
}

// Commit `i`: rewrites a few keys with long values, drops an old one.
std::expected<void, std::string> write_commit(Database& db, std::uint64_t i, std::mt19937_64& rng, bool durable) {
  auto tx = db.begin_write();
  if (!tx) return std::unexpected(tx.error().message());
  (*tx)->set_durability(durable ? CommitDurability::kDurable : CommitDurability::kNotDurable);
  {
    auto t = (*tx)->open_table(kLog);
    if (!t) return std::unexpected(t.error().message());
    for (int k = 0; k < 6; ++k) {
      auto r = t->insert(u64_to_bytes(1 + rng() % 40), ByteVector(300 + rng() % 1500, static_cast<std::uint8_t>(i)));
      if (!r) return std::unexpected(r.error().message());
    }
    if (auto r = t->insert(u64_to_bytes(0), u64_to_bytes(i)); !r) return std::unexpected(r.error().message());
    if (auto r = t->remove(u64_to_bytes(1 + rng() % 40)); !r) return std::unexpected(r.error().message());
  }
  if (auto r = (*tx)->commit(); !r) return std::unexpected(r.error().message());
  return {};
}

class Formats : public ::testing::TestWithParam<bool> {
 protected:
  EngineSettings settings() const {
    EngineSettings s;
    s.create_with_version_3 = GetParam();
    return s;
  }
};

// The power goes at a random moment of a run of commits, and every write
// not yet synced may be lost, kept, or kept only up to a sector boundary:
// the file opens to a durable commit (the last acknowledged or the one in
// flight) with every entry whole, and every page accounted for.
TEST_P(Formats, TornWritesAtAPowerCutOpenToADurableCommit) {
  std::mt19937_64 rng(GetParam() ? 71 : 70);
  int torn_opens = 0;
  for (int round = 0; round < 8; ++round) {
    auto file = memory_file();
    std::uint64_t acknowledged = 0, in_flight = 0;
    {
      DbFixture f(settings(), file);
      for (std::uint64_t i = 1; i <= 4; ++i) {
        ASSERT_TRUE(write_commit(f.db(), i, rng, true));
        acknowledged = i;
      }
      // Nothing reaches the disk after this operation.
      file->fail_at = file->op_count + 1 + rng() % 50;
      file->fail_after_first = true;
      for (std::uint64_t i = 5; i <= 10; ++i) {
        const bool durable = rng() % 3 != 0;
        if (durable) in_flight = i;
        if (!write_commit(f.db(), i, rng, durable)) break;
        if (durable) acknowledged = i;
      }
    }
    for (int cut = 0; cut < 2; ++cut) {
      DbFixture crashed(settings(), memory_file(file->after_torn_power_cut(rng)));
      ASSERT_TRUE(crashed.opened()) << " round " << round;
      const std::uint64_t seen = check_log(crashed);
      EXPECT_TRUE(seen == acknowledged || seen == in_flight)
          << seen << " vs " << acknowledged << "/" << in_flight << " round " << round;
      EXPECT_TRUE(crashed.pages_accounted()) << " round " << round;
      // The repaired file takes commits again.
      EXPECT_TRUE(write_commit(crashed.db(), 99, rng, true)) << " round " << round;
      EXPECT_EQ(check_log(crashed), 99u);
      ++torn_opens;
    }
  }
  EXPECT_EQ(torn_opens, 16);
}

// The sync of a commit fails and then the power goes: every write of the
// commit reached the disk but one, which kept only its first sector. For
// each write in turn the file opens to the commit before or this one, with
// every entry whole: a torn page is caught however little of it is old.
TEST_P(Formats, AWriteKeptOnlyToItsFirstSectorIsCaught) {
  constexpr std::uint64_t kSector = 512;
  std::mt19937_64 rng(9);
  auto file = memory_file();
  std::vector<std::vector<std::uint8_t>> images;
  {
    DbFixture f(settings(), file);
    for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(write_commit(f.db(), i, rng, true));
    file->fail_syncs = true;
    ASSERT_FALSE(write_commit(f.db(), 4, rng, true));
    for (std::size_t torn = 0; torn < file->unsynced.size(); ++torn) {
      const MemoryFile::Op& op = file->unsynced[torn];
      const std::uint64_t first_sector_end = (op.offset / kSector + 1) * kSector;
      if (op.is_resize || first_sector_end >= op.offset + op.data.size()) continue;
      images.push_back(file->after_power_cut_bytes([&](std::size_t i, const MemoryFile::Op& o) -> std::size_t {
        return i == torn ? first_sector_end - o.offset : o.data.size() + 1;
      }));
    }
  }
  ASSERT_GE(images.size(), 3u);
  for (std::size_t k = 0; k < images.size(); ++k) {
    DbFixture reopened(settings(), memory_file(images[k]));
    ASSERT_TRUE(reopened.opened()) << "torn write " << k;
    const std::uint64_t seen = check_log(reopened);
    EXPECT_TRUE(seen == 3 || seen == 4) << seen << " torn write " << k;
    EXPECT_TRUE(reopened.pages_accounted()) << "torn write " << k;
  }
}

// A commit whose batched write of dirty pages fails at each of its pieces
// in turn (the pieces after the failure written out of order, as a kernel
// completing them in any order may leave them): the commit reports the
// I/O error, later writers get the previous-I/O error, and the file, as it
// is and after a power cut, opens to the commit before or the failed one,
// whole. The disk either fails everything from that piece on, or only that
// piece, so that the sync after it succeeds: a batch error the engine let
// pass would then show as a commit reported done.
TEST_P(Formats, ABatchedWriteFailingPartWayLosesNothingCommitted) {
  std::mt19937_64 rng(5);
  auto base_file = memory_file();
  {
    DbFixture f(settings(), base_file);
    for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(write_commit(f.db(), i, rng, true));
  }
  const std::vector<std::uint8_t> base = base_file->current;
  // A run without failures shows which operations of the commit are
  // pieces of a batch; each of those (a dozen at most, spread over all of
  // them) then fails in a run of its own.
  std::vector<std::uint64_t> steps;
  {
    auto file = memory_file(base);
    DbFixture f(settings(), file);
    const std::uint64_t start = file->op_count;
    file->batch_ops.clear();
    std::mt19937_64 commit_rng(4);
    ASSERT_TRUE(write_commit(f.db(), 4, commit_rng, true));
    for (auto [first, last] : file->batch_ops) {
      for (std::uint64_t op = first; op <= last; ++op) steps.push_back(op - start);
    }
  }
  ASSERT_FALSE(steps.empty());
  const std::size_t stride = (steps.size() + 11) / 12;
  int failed_in_batch = 0;
  for (std::size_t at = 0; at < steps.size(); at += stride) {
    for (const bool only_that_piece : {false, true}) {
      const std::uint64_t step = steps[at];
      const std::string where = "step " + std::to_string(step) + (only_that_piece ? ", that piece only" : "");
      auto file = memory_file(base);
      {
        DbFixture f(settings(), file);
        file->failed_batches = 0;
        file->fail_at = file->op_count + step;
        file->fail_after_first = !only_that_piece;
        std::mt19937_64 commit_rng(4);
        auto committed = write_commit(f.db(), 4, commit_rng, true);
        ASSERT_EQ(file->failed_batches, 1u) << where;
        ++failed_in_batch;
        ASSERT_FALSE(committed) << where;
        EXPECT_EQ(committed.error(), "I/O error: injected failure") << where;
        auto again = f.db().begin_write();
        ASSERT_FALSE(again) << where;
        EXPECT_EQ(again.error().storage().kind(), StorageError::Kind::kPreviousIo) << where;
      }
      for (int cut = 0; cut < 2; ++cut) {
        auto image = cut == 0 ? file->after_power_cut([](std::size_t) { return true; })
                              : file->after_random_power_cut(rng);
        DbFixture reopened(settings(), memory_file(image));
        ASSERT_TRUE(reopened.opened()) << where;
        const std::uint64_t seen = check_log(reopened);
        EXPECT_TRUE(seen == 3 || seen == 4) << seen << " " << where;
        EXPECT_TRUE(reopened.pages_accounted()) << where;
      }
    }
  }
  // The commit's page writes and its header go out in batches of several
  // pieces: several steps must have failed inside one.
  EXPECT_GE(failed_in_batch, 3);
}

// A page read that misses the cache fails: the reader gets the I/O error,
// the file is poisoned for writers, and nothing stored is touched.
TEST_P(Formats, AFailedReadIntoAPageBufferPoisonsTheFile) {
  DbFixture f(settings());
  for (int k = 0; k < 200; ++k) ASSERT_TRUE(f.put("key" + std::to_string(k), std::string(500, 'a' + k % 26)));
  f.reopen();
  auto file = f.file();
  const std::uint64_t reads_before = file->reads_into;
  EXPECT_EQ(f.get("key7"), std::string(500, 'a' + 7));
  EXPECT_GT(file->reads_into, reads_before) << "page reads go through read_into";
  file->fail_at = file->op_count + 1;
  {
    auto rx = *f.db().begin_read();
    auto t = rx->open_table(DbFixture::kTable);
    // The table tree's root is cached by now; the leaf of key150 is not.
    if (t) {
      auto v = t->get(as_bytes("key150"));
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), "I/O error: injected failure");
    } else {
      EXPECT_EQ(t.error().message(), "I/O error: injected failure");
    }
  }
  auto tx = f.db().begin_write();
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().message(), "Previous I/O error occurred. Please close and re-open the database.");
  file->fail_at.reset();
  f.reopen();
  EXPECT_EQ(f.contents().size(), 200u);
  EXPECT_EQ(f.get("key150"), std::string(500, 'a' + 150 % 26));
}

INSTANTIATE_TEST_SUITE_P(Vask, Formats, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Version3" : "Version2"; });

// A failure of the real file names what was being done and the file.
TEST(IoErrors, NameTheOperationAndThePath) {
  TempDir dir;
  const std::string folder = dir.file("a-folder");
  std::filesystem::create_directories(folder);
  auto opened = Database::create(folder);
  ASSERT_FALSE(opened);
  ASSERT_EQ(opened.error().kind(), DatabaseError::Kind::kStorage);
  const StorageError& e = opened.error().storage();
  EXPECT_EQ(e.kind(), StorageError::Kind::kIo);
  EXPECT_EQ(e.io_code(), EISDIR);
  EXPECT_EQ(e.io_operation(), "open");
  EXPECT_EQ(e.io_path(), folder);
  EXPECT_EQ(e.message(), "I/O error: open " + folder + ": Is a directory (os error 21)");
  EXPECT_EQ(e.debug(), "Io(Os { code: 21, message: \"Is a directory (os error 21)\", operation: \"open\", path: \"" +
                           folder + "\" })");

  auto file = FileBackend::open(dir.file("short"));
  ASSERT_TRUE(file);
  auto read = (*file)->read(0, 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().operation, "read");
  EXPECT_EQ(read.error().path, dir.file("short"));
}

}  // namespace
}  // namespace vask
