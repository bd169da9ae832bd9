// Repair after a crash: the progress points and their order, the fall back
// to the older commit slot when the newer one's trees are damaged, the
// errors when that is not allowed or not possible, and aborting.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "page_store/cached_file.h"
#include "page_store/header.h"
#include "page_store/region.h"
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

DatabaseHeader header_of(const Image& image) {
  return parse_database_header(std::span<const std::uint8_t, kDbHeaderSize>(image.data(), kDbHeaderSize))->first;
}

Image read_image(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_image(const std::string& path, const Image& image) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
}

// A file left by a process killed inside a write transaction that had grown
// it: the header lays out what the three commits before needed, the file is
// longer, and the repair gives the new pages up again by shrinking it.
Image grown_then_crashed(bool v3) {
  auto file = memory_file(crashed_after(3, v3));
  EngineSettings settings;
  settings.create_with_version_3 = v3;
  auto db = Database::open_backend(std::make_unique<FaultBackend>(file), settings);
  EXPECT_TRUE(db);
  auto tx = *(*db)->begin_write();
  {
    auto t = *tx->open_table(kLog);
    for (std::uint64_t k = 100; k < 1600; ++k) EXPECT_TRUE(t.insert(u64_to_bytes(k), ByteVector(1000, 7)));
  }
  Image image = file->after_power_cut([](std::size_t) { return true; });
  EXPECT_GT(image.size(), header_of(image).layout().len());
  return image;
}

// The real file under a database, calling `after_change` once each write,
// length change and sync is done (`shortened`: a length change that cut
// the file).
class WatchedFile final : public DatabaseBackend {
 public:
  WatchedFile(std::unique_ptr<DatabaseBackend> file, std::function<void(bool shortened)> after_change)
      : file_(std::move(file)), after_change_(std::move(after_change)) {}
  std::string debug() const override { return file_->debug(); }
  std::expected<std::uint64_t, IoError> len() override { return file_->len(); }
  std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset, std::size_t len) override {
    return file_->read(offset, len);
  }
  std::expected<void, IoError> read_into(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return file_->read_into(offset, out);
  }
  std::expected<void, IoError> set_len(std::uint64_t len) override {
    auto before = file_->len();
    return changed(file_->set_len(len), before && len < *before);
  }
  std::expected<void, IoError> sync_data(bool eventual) override { return changed(file_->sync_data(eventual)); }
  std::expected<void, IoError> write(std::uint64_t offset, ByteView data) override {
    return changed(file_->write(offset, data));
  }
  std::expected<void, IoError> write_pieces(std::uint64_t offset, std::span<const ByteView> pieces) override {
    return changed(file_->write_pieces(offset, pieces));
  }
  std::expected<void, IoError> write_batch(std::span<const WriteAt> writes) override {
    return changed(file_->write_batch(writes));
  }

 private:
  std::expected<void, IoError> changed(std::expected<void, IoError> done, bool shortened = false) {
    if (done) after_change_(shortened);
    return done;
  }
  std::unique_ptr<DatabaseBackend> file_;
  std::function<void(bool)> after_change_;
};

// Opens and closes the database file `path` in a child process that
// SIGKILLs itself once `kill_now(shortened)` says so after a change of the
// file. True when the child was killed, false when it ran to its end.
bool open_in_killed_child(const std::string& path, bool v3, const std::function<bool(bool)>& kill_now) {
  pid_t child = ::fork();
  if (child == 0) {
    auto file = FileBackend::open(path);
    if (!file) ::_exit(3);
    auto watched = std::make_unique<WatchedFile>(std::move(*file), [&](bool shortened) {
      if (kill_now(shortened)) ::kill(::getpid(), SIGKILL);
    });
    EngineSettings settings;
    settings.create_with_version_3 = v3;
    auto db = Database::open_backend(std::move(watched), settings);
    if (!db) ::_exit(4);
    db->reset();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return false;
}

// Whether a version-2 file that says it was closed cleanly holds an
// allocator state that fits its layout (the state the next open trusts
// without a repair); the reason when not.
std::optional<std::string> stale_allocator_state(const Image& image) {
  DatabaseHeader header = header_of(image);
  if (header.recovery_required || image.size() != header.layout().len()) return std::nullopt;
  if (header.primary().version != kFileFormatVersion2) return std::nullopt;
  CachedFile storage(std::make_unique<FaultBackend>(memory_file(image)), header.page_size, 1 << 20, 1 << 20);
  auto loaded = allocators_from_file(header, header.layout(), storage);
  if (loaded) return std::nullopt;
  return loaded.error().message();
}

class Formats : public ::testing::TestWithParam<bool> {};

// A real process repairing a file is killed after each change it makes to
// the file in turn (every write, length change and sync of the repair, of
// the shrinking commit after it, of marking the file in use and of the
// closing): the file never says it was closed cleanly while its allocator
// state is stale, and every kill leaves a file that opens to the last
// commit with every page accounted for.
TEST_P(Formats, AKillAtAnyStepOfARepairAndItsShrinkLeavesAFileThatOpens) {
  const bool v3 = GetParam();
  const Image crashed = grown_then_crashed(v3);
  qiro::test::TempDir dir;
  const std::string path = dir.file("db");
  EngineSettings settings;
  settings.create_with_version_3 = v3;
  bool killed_after_shrink = false;
  for (int kill_at = 1;; ++kill_at) {
    ASSERT_LT(kill_at, 1000) << "the open never ended";
    write_image(path, crashed);
    int changes = 0;
    const bool killed = open_in_killed_child(path, v3, [&](bool) { return ++changes == kill_at; });
    const Image left = read_image(path);
    EXPECT_EQ(stale_allocator_state(left), std::nullopt) << "killed after change " << kill_at;
    killed_after_shrink |= killed && left.size() < crashed.size();
    auto db = Database::create(path, settings);
    ASSERT_TRUE(db) << db.error().debug() << ", killed after change " << kill_at;
    EXPECT_EQ(last_commit(**db), 3u);
    expect_accounted(**db);
    if (!killed) break;
  }
  EXPECT_TRUE(killed_after_shrink) << "no kill came after the repair's commit shrank the file";
}

// The file that such a kill left while the repair cleared the file's
// in-use mark before the shrinking commit: the header says closed cleanly,
// its last commit is the repair's own, and the region header still lays
// out the pages that the shrink gave up. It is repaired, not refused.
TEST(StaleAllocatorState, AFileThatLooksCleanButIsStaleIsRepaired) {
  qiro::test::TempDir dir;
  const std::string path = dir.file("db");
  write_image(path, grown_then_crashed(false));
  ASSERT_TRUE(open_in_killed_child(path, false, [](bool shortened) { return shortened; }));
  Image stale = read_image(path);
  stale[9] &= ~2;  // the in-use flag
  write_image(path, stale);
  ASSERT_EQ(stale_allocator_state(stale), "DB corrupted: region allocator does not match the layout");
  EXPECT_TRUE(header_of(stale).two_phase_commit);
  {
    auto db = Database::create(path);
    ASSERT_TRUE(db) << db.error().debug();
    EXPECT_EQ(last_commit(**db), 3u);
    expect_accounted(**db);
  }
  const Image closed = read_image(path);
  EXPECT_FALSE(header_of(closed).recovery_required);
  EXPECT_EQ(stale_allocator_state(closed), std::nullopt);
  auto again = Database::create(path);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(last_commit(**again), 3u);
  expect_accounted(**again);
}

// A byte of the newest commit slot damaged in a file that was not closed
// cleanly: the open takes the slot before it, and says so as it does when
// the newest slot's trees are damaged.
TEST_P(Formats, ADamagedNewestCommitSlotIsReportedAsAFallBack) {
  const bool v3 = GetParam();
  const Image crashed = crashed_after(5, v3);
  const DatabaseHeader header = header_of(crashed);
  const std::size_t slot = header.primary_slot == 0 ? kSlot0Offset : kSlot1Offset;
  for (std::size_t at : {std::size_t{5}, std::size_t{8 + 3}, std::size_t{40 + 20}, kSlotChecksumOffset + 7}) {
    Image damaged = crashed;
    damaged[slot + at] ^= 0x21;
    auto opened = open_image(damaged);
    ASSERT_TRUE(opened.db) << opened.db.error().message() << ", byte " << at;
    EXPECT_EQ(last_commit(**opened.db), 4u);
    auto fell_back = (*opened.db)->repair_fell_back();
    ASSERT_TRUE(fell_back) << "byte " << at;
    EXPECT_EQ(fell_back->damaged_transaction, header.primary().transaction_id);
    EXPECT_EQ(fell_back->transaction, header.secondary().transaction_id);
    expect_accounted(**opened.db);
  }
  // When the trees of the slot before are damaged too, the repair does not
  // go back to the slot that failed its checksum.
  Image both = crashed;
  both[slot + 5] ^= 0x21;
  damage_data_root(both, false);
  auto opened = open_image(both);
  ASSERT_FALSE(opened.db);
  EXPECT_EQ(opened.db.error().debug(), R"(Storage(Corrupted("Failed to repair database. All roots are corrupted")))");
}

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
    if (c.unfinished) {
      EXPECT_FALSE(Database::create(path)) << c.name << ": opening still refuses it";
    }
  }
  EXPECT_FALSE(is_unfinished_creation(dir.file("missing")));
}

INSTANTIATE_TEST_SUITE_P(Vask, Formats, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Version3" : "Version2"; });

}  // namespace
}  // namespace vask
