// Repair after a crash: the progress points and their order, the fall back
// to the older commit slot when the newer one's trees are damaged, the
// errors when that is not allowed or not possible, and aborting.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "page_store/header.h"
#include "qiro/testing/temp_dir.h"
#include "support/fault_backend.h"
#include "vask/database.h"

namespace vask {
namespace {

using testing::FaultBackend;
using testing::memory_file;

const TableSpec kLog{"log", key_u64(), value_bytes()};
using Image = std::vector<std::uint8_t>;

struct Opened {
  std::expected<std::shared_ptr<Database>, DatabaseError> db;
  std::vector<double> progress;
};

// Opens `image`, stopping the repair at progress `abort_at` when given.
Opened open_image(const Image& image, std::optional<double> abort_at = std::nullopt,
                  std::shared_ptr<testing::MemoryFile> file = nullptr) {
  Opened out{std::unexpected(DatabaseError::repair_aborted()), {}};
  EngineSettings settings;
  settings.repair_callback = [&out, abort_at](RepairSession& s) {
    out.progress.push_back(s.progress);
    if (abort_at && s.progress == *abort_at) s.aborted = true;
  };
  out.db = Database::open_backend(std::make_unique<FaultBackend>(file ? file : memory_file(image)), settings);
  return out;
}

// A file after a crash that followed `commits` commits; each writes key 0 =
// its number and 40 values of 300 bytes.
Image crashed_after(int commits, bool v3) {
  auto file = memory_file();
  EngineSettings settings;
  settings.create_with_version_3 = v3;
  auto db = *Database::open_backend(std::make_unique<FaultBackend>(file), settings);
  for (std::uint64_t n = 1; n <= static_cast<std::uint64_t>(commits); ++n) {
    auto tx = *db->begin_write();
    {
      auto t = *tx->open_table(kLog);
      EXPECT_TRUE(t.insert(u64_to_bytes(0), u64_to_bytes(n)));
      for (std::uint64_t k = 1; k <= 40; ++k) EXPECT_TRUE(t.insert(u64_to_bytes(k), ByteVector(300, n)));
    }
    EXPECT_TRUE(tx->commit());
  }
  return file->after_power_cut([](std::size_t) { return true; });
}

std::uint64_t last_commit(Database& db) {
  auto rx = *db.begin_read();
  return *u64_from_bytes(**rx->open_table(kLog)->get(u64_to_bytes(0)));
}

void expect_accounted(Database& db) {
  auto reachable = db.reachable_pages();
  ASSERT_TRUE(reachable) << reachable.error().message();
  EXPECT_EQ(db.allocated_pages(), *reachable);
}

// Damages the root page of the data tree of the primary or secondary slot.
void damage_data_root(Image& image, bool primary) {
  auto header = parse_database_header(std::span<const std::uint8_t, kDbHeaderSize>(image.data(), kDbHeaderSize))->first;
  const CommitSlot& slot = primary ? header.primary() : header.secondary();
  ASSERT_TRUE(slot.data_root);
  image[header.layout().page_offset(slot.data_root->root) + 4] ^= 0xFF;
}

class Formats : public ::testing::TestWithParam<bool> {};

TEST_P(Formats, RepairReportsProgressInOrderAndFallsBackToTheOlderSlot) {
  const bool v3 = GetParam();
  const Image crashed = crashed_after(5, v3);
  {
    auto opened = open_image(crashed);
    ASSERT_TRUE(opened.db) << opened.db.error().message();
    EXPECT_EQ(opened.progress, (std::vector<double>{0.0, 0.6, 0.9}));
    EXPECT_EQ(last_commit(**opened.db), 5u);
    EXPECT_FALSE((*opened.db)->repair_fell_back()) << "a repair of the newest commit loses nothing";
    expect_accounted(**opened.db);
  }
  Image damaged = crashed;
  damage_data_root(damaged, true);
  {
    auto opened = open_image(damaged);
    ASSERT_TRUE(opened.db) << opened.db.error().message();
    EXPECT_EQ(opened.progress, (std::vector<double>{0.0, 0.3, 0.6, 0.9}));
    EXPECT_EQ(last_commit(**opened.db), 4u);
    // The caller learns which commit was given up and which one holds.
    auto header = parse_database_header(std::span<const std::uint8_t, kDbHeaderSize>(damaged.data(), kDbHeaderSize));
    auto fell_back = (*opened.db)->repair_fell_back();
    ASSERT_TRUE(fell_back);
    EXPECT_EQ(fell_back->damaged_transaction, header->first.primary().transaction_id);
    EXPECT_EQ(fell_back->transaction, header->first.secondary().transaction_id);
    EXPECT_LT(fell_back->transaction, fell_back->damaged_transaction);
    expect_accounted(**opened.db);
  }
  damage_data_root(damaged, false);
  {
    auto opened = open_image(damaged);
    ASSERT_FALSE(opened.db);
    EXPECT_EQ(opened.db.error().debug(), R"(Storage(Corrupted("Failed to repair database. All roots are corrupted")))");
  }
}

// After a two-phase commit (the repair's own) the newer slot must hold.
TEST_P(Formats, DamageAfterATwoPhaseCommitIsNotRepaired) {
  const bool v3 = GetParam();
  // Crash again right after the repair of a crash.
  Image image = crashed_after(3, v3);
  {
    auto again = memory_file(image);
    auto opened = open_image({}, std::nullopt, again);
    ASSERT_TRUE(opened.db);
    image = again->after_power_cut([](std::size_t) { return true; });
  }
  damage_data_root(image, true);
  auto opened = open_image(image);
  ASSERT_FALSE(opened.db);
  EXPECT_EQ(opened.db.error().debug(), R"(Storage(Corrupted("Primary is corrupted despite 2-phase commit")))");
}

TEST_P(Formats, AbortingAtAnyProgressPointLeavesTheFileToRepairLater) {
  const bool v3 = GetParam();
  Image damaged = crashed_after(4, v3);
  damage_data_root(damaged, true);
  for (double at : {0.0, 0.3, 0.6, 0.9}) {
    auto file = memory_file(damaged);
    auto aborted = open_image({}, at, file);
    ASSERT_FALSE(aborted.db);
    EXPECT_EQ(aborted.db.error().debug(), "RepairAborted");
    EXPECT_EQ(aborted.progress.back(), at);
    auto opened = open_image({}, std::nullopt, file);
    ASSERT_TRUE(opened.db) << opened.db.error().message();
    EXPECT_EQ(opened.progress.front(), 0.0);
    EXPECT_EQ(last_commit(**opened.db), 3u);
    expect_accounted(**opened.db);
  }
}

// Only a file whose header never got its magic, with no commit in it, is
// one whose creation never finished; every other damage is not.
TEST(UnfinishedCreation, IsToldApartFromOtherDamage) {
  qiro::test::TempDir dir;
  const std::string path = dir.file("db");
  {
    auto db = Database::create(path);
    ASSERT_TRUE(db);
  }
  std::ifstream in(path, std::ios::binary);
  const Image made((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto header = parse_database_header(std::span<const std::uint8_t, kDbHeaderSize>(made.data(), kDbHeaderSize));
  ASSERT_TRUE(header);
  // The header as creation writes it first: no magic, empty slots.
  DatabaseHeader fresh = header->first;
  fresh.slots = {CommitSlot{}, CommitSlot{}};
  fresh.primary_slot = 0;
  fresh.recovery_required = false;
  fresh.two_phase_commit = true;
  const auto unmagicked = fresh.to_bytes(false);
  struct Case {
    const char* name;
    std::function<void(Image&)> change;
    bool unfinished;
  };
  const Case cases[] = {
      {"finished file", [](Image&) {}, false},
      {"all-zero header", [](Image& i) { std::fill(i.begin(), i.begin() + kDbHeaderSize, 0); }, true},
      {"header without its magic",
       [&](Image& i) { std::copy(unmagicked.begin(), unmagicked.end(), i.begin()); }, true},
      {"zero magic over a committed slot",
       [](Image& i) {
         std::fill(i.begin(), i.begin() + 9, 0);
         i[kSlot0Offset + kSlotTransactionIdOffset] = 5;
       },
       false},
      {"zero magic over a slot with a root",
       [&](Image& i) {
         std::copy(unmagicked.begin(), unmagicked.end(), i.begin());
         i[kSlot1Offset + 1] = 1;
       },
       false},
      {"one magic byte damaged", [](Image& i) { i[2] ^= 1; }, false},
      {"shorter than a header", [](Image& i) { i.assign(100, 0); }, false},
  };
  for (const Case& c : cases) {
    Image image = made;
    c.change(image);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(image.data()),
                                                                 static_cast<std::streamsize>(image.size()));
    EXPECT_EQ(is_unfinished_creation(path), c.unfinished) << c.name;
    if (c.unfinished) EXPECT_FALSE(Database::create(path)) << c.name << ": opening still refuses it";
  }
  EXPECT_FALSE(is_unfinished_creation(dir.file("missing")));
}

INSTANTIATE_TEST_SUITE_P(Vask, Formats, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Version3" : "Version2"; });

}  // namespace
}  // namespace vask
