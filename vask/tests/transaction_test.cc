// The transaction layer's bookkeeping: savepoint records and page lists
// pinned with bytes assembled here, the format-3 freed-page records, the
// open-time check of the records, and persistent savepoints end to end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "btree/btree.h"
#include "page_store/header.h"
#include "page_store/page_manager.h"
#include "support/fault_backend.h"
#include "table/multimap.h"
#include "table/table_tree.h"
#include "transaction/page_list.h"
#include "transaction/savepoint.h"
#include "vask/database.h"
#include "qiro/testing/bytes.h"

#include <fmt/format.h>

namespace vask {
namespace {

using qiro::test::put_le16;
using qiro::test::put_le32;
using qiro::test::put_le64;

using testing::FaultBackend;
using testing::MemoryFile;
using testing::memory_file;

// A stored page number: index in bits 0-19, region in bits 20-39, order in
// bits 59-63.
std::uint64_t stored_page(std::uint32_t region, std::uint32_t index, std::uint8_t order) {
  // Region and order are widened before the shift, because shifting a 32-bit value by 59 is
  // undefined. Nothing is masked, so an index of 2^20 or more would spill into the region. Region
  // 2, index 5, order 0 gives 2 * 2^20 + 5 = 2097157.
  return index | (static_cast<std::uint64_t>(region) << 20) | (static_cast<std::uint64_t>(order) << 59);
}

// A root record at `at`: presence byte, page, checksum (low half first),
// entry count.
void put_root(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t page, std::uint64_t checksum_low,
              std::uint64_t checksum_high, std::uint64_t length) {
  // The record takes 33 bytes (1 + 8 + 8 + 8 + 8), so one placed at 17 ends at byte 49. The vector
  // must already be long enough to hold it.
  b[at] = 1;
  put_le64(b, at + 1, page);
  put_le64(b, at + 9, checksum_low);
  put_le64(b, at + 17, checksum_high);
  put_le64(b, at + 25, length);
}

TreeRoot root_of(PageNumber page, std::uint64_t low, std::uint64_t high, std::uint64_t length) {
  // The high half is widened to 128 bits before the shift, or its bits would be lost.
  return TreeRoot{page, (static_cast<Checksum128>(high) << 64) | low, length};
}

TEST(SavepointRecord, BothVersionsMatchGoldenBytes) {
  // Version 3: 50 bytes, the data root only.
  std::vector<std::uint8_t> v3(50, 0);
  // The layout is the version in byte 0, the id in bytes 1 to 8, the transaction in 9 to 16 and
  // the data root from 17, which adds up to the 50 bytes.
  v3[0] = 3;
  put_le64(v3, 1, 7);
  put_le64(v3, 9, 0x0102030405060708ull);
  put_root(v3, 17, stored_page(2, 5, 0), 0x1111, 0x2222, 42);
  Savepoint s3;
  s3.version = 3;
  s3.id = 7;
  s3.transaction_id = 0x0102030405060708ull;
  s3.data_root = root_of({2, 5, 0}, 0x1111, 0x2222, 42);
  EXPECT_EQ(savepoint_to_bytes(s3), v3);
  auto back3 = savepoint_from_bytes(v3);
  ASSERT_TRUE(back3) << back3.error().message();
  EXPECT_EQ(*back3, s3);

  // Version 2: three roots (the system root absent, its bytes ignored),
  // then 3 region states of 5 bytes: 139 bytes.
  std::vector<std::uint8_t> v2(139, 0);
  v2[0] = 2;
  put_le64(v2, 1, 1);
  put_le64(v2, 9, 99);
  // The three 33-byte roots start at 17, 50 and 83. The number of region states follows at 116,
  // the length of one state at 120 and the states themselves at 124, so 124 + 3 * 5 = 139.
  put_root(v2, 17, stored_page(0, 3, 1), 5, 6, 10);
  for (std::size_t i = 51; i < 83; ++i) v2[i] = 0xEE;  // not_null 0 at byte 50
  put_root(v2, 83, stored_page(1, 0x1FFFF, 3), 7, 8, 11);
  put_le32(v2, 116, 3);
  put_le32(v2, 120, 5);
  for (std::size_t i = 0; i < 15; ++i) v2[124 + i] = static_cast<std::uint8_t>(i);
  auto back2 = savepoint_from_bytes(v2);
  ASSERT_TRUE(back2) << back2.error().message();
  EXPECT_EQ(back2->version, 2);
  EXPECT_EQ(back2->id, 1u);
  EXPECT_EQ(back2->transaction_id, 99u);
  EXPECT_EQ(back2->data_root, root_of({0, 3, 1}, 5, 6, 10));
  EXPECT_FALSE(back2->system_root);
  EXPECT_EQ(back2->freed_root, root_of({1, 0x1FFFF, 3}, 7, 8, 11));
  ASSERT_EQ(back2->region_states.size(), 3u);
  // State 2 starts at byte 124 + 2 * 5 = 134. The filler there counts up from 0 at byte 124, so
  // its five bytes are 10 to 14.
  EXPECT_EQ(back2->region_states[2], (std::vector<std::uint8_t>{10, 11, 12, 13, 14}));
  // The encoder writes zeros for an absent root, so the filler put into bytes 51 to 82 doesn't
  // survive the round trip and the expected bytes have to be cleared first.
  auto clean = v2;
  for (std::size_t i = 51; i < 83; ++i) clean[i] = 0;
  EXPECT_EQ(savepoint_to_bytes(*back2), clean);

  // Version 2 with no region state is exactly 124 bytes.
  Savepoint empty2;
  // The version isn't set here, so this also pins that a default Savepoint is encoded as version
  // 2.
  empty2.id = 4;
  std::vector<std::uint8_t> golden_empty(124, 0);
  golden_empty[0] = 2;
  put_le64(golden_empty, 1, 4);
  EXPECT_EQ(savepoint_to_bytes(empty2), golden_empty);
  ASSERT_TRUE(savepoint_from_bytes(golden_empty));
}

TEST(SavepointRecord, BrokenRecordsAreCorrupted) {
  std::vector<std::uint8_t> v3(50, 0);
  v3[0] = 3;
  std::vector<std::uint8_t> v2(139, 0);
  v2[0] = 2;
  put_le32(v2, 116, 3);
  put_le32(v2, 120, 5);
  std::vector<std::vector<std::uint8_t>> bad;
  for (std::uint8_t version : {0, 1, 4, 255}) {
    bad.push_back(v3);
    bad.back()[0] = version;
  }
  bad.push_back(v3);
  bad.back()[17] = 2;  // not_null 2
  bad.push_back(v3);
  bad.back().push_back(0);  // a 51st byte
  bad.push_back(v2);
  // Byte 83 is the presence byte of the freed root, the last of the three, so this shows that the
  // check isn't limited to the first root.
  bad.back()[83] = 7;
  bad.push_back(v2);
  bad.back().push_back(0);  // past the last state
  bad.push_back(v2);
  put_le32(bad.back(), 116, 4);  // one state more than there are bytes
  // With a state length of 0 the states take 0 bytes whatever their count, so the record's 124
  // bytes agree with the sizes it claims. The count has to be refused on its own, before anything
  // is allocated for it.
  bad.push_back(std::vector<std::uint8_t>(124, 0));
  bad.back()[0] = 2;
  put_le32(bad.back(), 116, 0xFFFFFFFFu);  // empty states, absurd count
  // Each proper prefix of both records is tried, the empty one included, so a decoder that reads a
  // field before checking the length is caught at whichever field it is.
  for (std::size_t n = 0; n < v2.size(); ++n) bad.emplace_back(v2.begin(), v2.begin() + n);
  for (std::size_t n = 0; n < v3.size(); ++n) bad.emplace_back(v3.begin(), v3.begin() + n);
  for (const auto& record : bad) {
    auto decoded = savepoint_from_bytes(record);
    // This has to be a fatal check, since error() below may not be called on a result that holds a
    // value.
    ASSERT_FALSE(decoded) << "length " << record.size();
    EXPECT_EQ(decoded.error().kind(), StorageError::Kind::kCorrupted);
  }
}

// A page store over an empty in-memory file with one tree of page lists in it. Tests pass ctx()
// and root to the page-list functions, which update root, and then read the tree back with
// entries().
struct PageListHarness {
  std::shared_ptr<PageManager> store = *PageManager::open(std::make_unique<FaultBackend>(memory_file()), {});
  TreeParams params{16, std::nullopt, pagination_compare};
  std::optional<TreeRoot> root;
  std::vector<PageNumber> freed;
  MutationContext ctx() { return MutationContext{*store, params, nullptr, freed, true}; }

  std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> entries() {
    std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> out;
    // Walks the whole tree in key order. The outer dereference unwraps the result of next(), and
    // the inner optional ends the loop when it is empty. Keys and values are copied out, so the
    // returned list doesn't depend on the iterator.
    auto it = *RangeIter::open(*store, params, root, Bound::unbounded(), Bound::unbounded());
    while (auto item = *it.next()) out.emplace_back(item->key.to_vector(), item->value.to_vector());
    return out;
  }
};

// Both halves are little-endian, so comparing the bytes directly would give the wrong order: 256
// starts with a 0 byte and would come before 1. That is why the tree is given pagination_compare.
std::vector<std::uint8_t> golden_key(std::uint64_t txn, std::uint64_t pagination) {
  std::vector<std::uint8_t> k(16, 0);
  put_le64(k, 0, txn);
  put_le64(k, 8, pagination);
  return k;
}

// A page-list value of `capacity` pages holding pages[first, last).
std::vector<std::uint8_t> golden_list(const std::vector<PageNumber>& pages, std::size_t first, std::size_t last,
                                      std::size_t capacity) {
  // The value has its full size however few pages it holds: a 2-byte count, then 8 bytes for each
  // page of the capacity, with unused places left zero. A capacity of 400 gives 3202 bytes and one
  // of 200 gives 1602.
  std::vector<std::uint8_t> v(2 + 8 * capacity, 0);
  put_le16(v, 0, static_cast<std::uint16_t>(last - first));
  for (std::size_t i = first; i < last; ++i) {
    put_le64(v, 2 + 8 * (i - first), stored_page(pages[i].region, pages[i].index, pages[i].order));
  }
  return v;
}

std::vector<PageNumber> some_pages(std::size_t n) {
  std::vector<PageNumber> pages;
  // Each page has an index of its own, so a page that is lost, repeated or moved shows up in a
  // comparison. Regions cycle through 0 to 2 and orders through 0 to 3 so that all three fields of
  // the stored form are exercised.
  for (std::size_t i = 0; i < n; ++i) {
    pages.push_back(PageNumber{static_cast<std::uint32_t>(i % 3), static_cast<std::uint32_t>(1000 + i),
                               static_cast<std::uint8_t>(i % 4)});
  }
  return pages;
}

TEST(PageList, ChunkingExamplesMatchGoldenBytes) {
  {
    // 401 pages freed by transaction 17, 400 per entry.
    PageListHarness h;
    auto pages = some_pages(401);
    // write_page_list empties the list it is given, so the untouched original is kept to build the
    // expected bytes from.
    auto list = pages;
    std::uint64_t counter = 0;
    auto ctx = h.ctx();
    ASSERT_TRUE(write_page_list(ctx, h.root, 17, list, kDataPagesPerEntry, counter));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(counter, 2u);
    auto entries = h.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, golden_key(17, 0));
    // Chunks are cut from the end of the list: the first entry takes positions 1 to 400 and the
    // second the one page left at position 0. Within a chunk the pages keep their order.
    EXPECT_EQ(entries[0].second, golden_list(pages, 1, 401, 400));
    EXPECT_EQ(entries[1].first, golden_key(17, 1));
    EXPECT_EQ(entries[1].second, golden_list(pages, 0, 1, 400));
    EXPECT_EQ(entries[1].second.size(), 3202u);
  }
  {
    // 450 pages, 200 per entry, counter starting at 5: the last 200, then
    // positions 50 to 249, then 0 to 49.
    PageListHarness h;
    auto pages = some_pages(450);
    auto list = pages;
    std::uint64_t counter = 5;
    auto ctx = h.ctx();
    ASSERT_TRUE(write_page_list(ctx, h.root, 9, list, kSystemPagesPerEntry, counter));
    // Each entry written moves the counter on by one, so three entries from 5 use the pagination
    // numbers 5, 6 and 7 and leave 8 for the next call.
    EXPECT_EQ(counter, 8u);
    auto entries = h.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].first, golden_key(9, 5));
    EXPECT_EQ(entries[0].second, golden_list(pages, 250, 450, 200));
    EXPECT_EQ(entries[1].first, golden_key(9, 6));
    EXPECT_EQ(entries[1].second, golden_list(pages, 50, 250, 200));
    EXPECT_EQ(entries[2].first, golden_key(9, 7));
    EXPECT_EQ(entries[2].second, golden_list(pages, 0, 50, 200));
    EXPECT_EQ(entries[2].second.size(), 1602u);

    // Exactly 200 pages fill one whole value; an empty list writes nothing.
    auto full = some_pages(200);
    auto full_list = full;
    // Starting again from 0 can't clash with the entries above, because the transaction number is
    // part of the key.
    counter = 0;
    ASSERT_TRUE(write_page_list(ctx, h.root, 10, full_list, kSystemPagesPerEntry, counter));
    std::vector<PageNumber> none;
    ASSERT_TRUE(write_page_list(ctx, h.root, 11, none, kSystemPagesPerEntry, counter));
    // The counter stands at 1 after both calls: the full list wrote one entry with no empty one
    // after it, and the empty list added none.
    EXPECT_EQ(counter, 1u);
    entries = h.entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[3].first, golden_key(10, 0));
    EXPECT_EQ(entries[3].second, golden_list(full, 0, 200, 200));

    // Draining below transaction 10 gives back the pages of transaction 9
    // in key order and leaves the entry of transaction 10.
    auto drained = drain_page_lists_below(ctx, h.root, 10);
    ASSERT_TRUE(drained);
    // The limit is exclusive, so transaction 10 itself stays. Since chunks were cut from the end,
    // key order returns positions 250 to 449, then 50 to 249, then 0 to 49, not the order in which
    // the pages were first listed.
    std::vector<PageNumber> expected(pages.begin() + 250, pages.end());
    expected.insert(expected.end(), pages.begin() + 50, pages.begin() + 250);
    expected.insert(expected.end(), pages.begin(), pages.begin() + 50);
    EXPECT_EQ(*drained, expected);
    entries = h.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, golden_key(10, 0));
  }
  // Keys order by transaction, then pagination; a list shorter than its
  // count is corrupt.
  EXPECT_LT(pagination_compare(golden_key(5, 1), golden_key(6, 0)), 0);
  EXPECT_LT(pagination_compare(golden_key(6, 0), golden_key(6, 1)), 0);
  auto short_list = golden_list(some_pages(3), 0, 3, 3);
  // The list is 2 + 3 * 8 = 26 bytes long. Without its last byte the third page that the count
  // promises is incomplete.
  short_list.pop_back();
  EXPECT_FALSE(decode_page_list(short_list));
  // Room for 5 pages with a count of 3: the decoder has to stop at the count and not return the
  // two zero places as pages.
  auto decoded = decode_page_list(golden_list(some_pages(3), 0, 3, 5));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, some_pages(3));
}

// ---- databases ----

ByteVector bytes(std::string_view s) { return {s.begin(), s.end()}; }
const TableSpec kLog{"log", key_u64(), value_bytes()};

// The backend shares `file` with the caller, so a test can look at file->current while the
// database is open. A failed open is reported and returns null. When `repairs` is given it has to
// outlive the use of the callback, which keeps the pointer.
std::shared_ptr<Database> open_db(std::shared_ptr<MemoryFile> file, bool v3, int* repairs = nullptr) {
  EngineSettings settings;
  settings.create_with_version_3 = v3;
  settings.repair_callback = [repairs](RepairSession& s) {
    // The callback may run repeatedly during one repair. Counting just the call at progress 0
    // makes this a count of repairs and not of progress steps.
    if (repairs && s.progress == 0.0) ++*repairs;
  };
  auto db = Database::open_backend(std::make_unique<FaultBackend>(file), settings);
  EXPECT_TRUE(db) << db.error().debug();
  return db ? *db : nullptr;
}

// Gives keys 0 to keys - 1 new 400-byte values in one commit. Keys from `keys` upwards keep what
// they had, so a later call with a smaller number doesn't shrink the table. A fatal check in here
// ends this helper and not the test that called it.
void rewrite(Database& db, std::uint64_t keys, std::uint8_t fill) {
  auto tx = *db.begin_write();
  auto t = *tx->open_table(kLog);
  for (std::uint64_t k = 0; k < keys; ++k) ASSERT_TRUE(t.insert(u64_to_bytes(k), ByteVector(400, fill)));
  ASSERT_TRUE(tx->commit());
}

void expect_accounted(Database& db) {
  auto reachable = db.reachable_pages();
  ASSERT_TRUE(reachable) << reachable.error().message();
  // The two counts must be equal, not just close. A page that was leaked makes the allocated count
  // too high, and one freed while a tree or record still refers to it makes it too low.
  EXPECT_EQ(db.allocated_pages(), *reachable);
}

DatabaseHeader header_of(const std::vector<std::uint8_t>& image) {
  // The image must hold at least kDbHeaderSize bytes and a header that parses, because the result
  // is used without a check.
  return parse_database_header(std::span<const std::uint8_t, kDbHeaderSize>(image.data(), kDbHeaderSize))->first;
}

// The image with both commit slots claiming `version`.
std::vector<std::uint8_t> with_version(std::vector<std::uint8_t> image, std::uint8_t version) {
  DatabaseHeader h = header_of(image);
  // Both slots are changed so that the claim holds whichever of them is the primary. The bytes
  // after the header stay as they are, which leaves the records of the real format in place.
  h.slots[0].version = version;
  h.slots[1].version = version;
  auto raw = h.to_bytes(true);
  std::memcpy(image.data(), raw.data(), raw.size());
  return image;
}

// Entries of a system table in the latest commit of a file image.
std::uint64_t system_table_length(const std::vector<std::uint8_t>& image, const std::string& name) {
  // Opens a second in-memory file made from the image, so looking into it can't disturb a database
  // that is still using the original. A table that doesn't exist counts as 0 entries, the same as
  // an empty one.
  auto store = *PageManager::open(std::make_unique<FaultBackend>(memory_file(image)), {});
  std::vector<PageNumber> freed;
  TableTree system(*store, store->get_system_root(), freed);
  auto def = system.get(name);
  EXPECT_TRUE(def);
  return def && *def ? (**def).table_length : 0;
}

// The parameter is true for format 3 and false for format 2.
class Formats : public ::testing::TestWithParam<bool> {};

// Freed pages wait in the records of their format while a reader holds the
// snapshot that reaches them, and go back once it is gone.
TEST_P(Formats, FreedPagesWaitForTheirReaderInTheirFormatsRecords) {
  const bool v3 = GetParam();
  auto file = memory_file();
  auto db = open_db(file, v3);
  rewrite(*db, 30, 1);
  // Taken after the first rewrite, so this snapshot holds values filled with 1. The 20 rewrites
  // that follow use the fills 2 to 21.
  auto reader = *db->begin_read();
  for (int i = 0; i < 20; ++i) {
    rewrite(*db, 30, static_cast<std::uint8_t>(2 + i));
    expect_accounted(*db);
    auto h = header_of(file->current);
    EXPECT_EQ(h.primary().version, v3 ? 3 : 2);
    // Format 3 keeps its legacy freed tree empty; format 2 records there.
    if (v3) {
      // Either no root at all or a root with no entries counts as an empty tree.
      EXPECT_TRUE(!h.primary().freed_root || h.primary().freed_root->length == 0);
    } else {
      ASSERT_TRUE(h.primary().freed_root);
      EXPECT_GT(h.primary().freed_root->length, 0u);
    }
  }
  std::uint64_t pinned = db->allocated_pages();
  {
    auto t = *reader->open_table(kLog);
    // The table handle lives in a scope of its own so that it is gone before the reader is reset
    // further down.
    EXPECT_EQ(**t.get(u64_to_bytes(7)), ByteVector(400, 1));
  }
  // An abandoned process leaves the records to the repair, which keeps
  // every listed page.
  {
    // The copy is taken while the first database is still open, so it lacks whatever a clean close
    // would have written. The first database goes on with its own file.
    auto copy = open_db(memory_file(file->current), v3);
    expect_accounted(*copy);
    auto rx = *copy->begin_read();
    EXPECT_EQ(**rx->open_table(kLog)->get(u64_to_bytes(0)), ByteVector(400, 21));
  }
  // The reader has to go before these two commits. While it lives the pages of its snapshot can't
  // be reused, and the drop checked below would not appear.
  reader.reset();
  rewrite(*db, 30, 50);
  rewrite(*db, 30, 51);
  expect_accounted(*db);
  // More than 40 pages must have come back: with 200 pages while the reader lived, at most 159 may
  // be left.
  EXPECT_LT(db->allocated_pages() + 40, pinned);
  // A file that keeps rewriting stays small once nothing pins old pages.
  std::size_t size_after_warmup = 0;
  for (int i = 0; i < 300; ++i) {
    rewrite(*db, 3, static_cast<std::uint8_t>(i));
    // The size is taken after the 51st of the 300 rewrites. The other 249 may not make the file
    // longer, so they have to live on pages that earlier commits freed.
    if (i == 50) size_after_warmup = file->current.size();
  }
  EXPECT_LE(file->current.size(), size_after_warmup);
  // Closed before the file is opened again, so that two databases don't work on the same bytes.
  db.reset();
  auto reopened = open_db(file, v3);
  expect_accounted(*reopened);
}

// Records of the other format make the open fail as corrupted.
TEST_P(Formats, RecordsOfTheOtherFormatAreRefusedAtOpen) {
  const bool v3 = GetParam();
  auto file = memory_file();
  auto db = open_db(file, v3);
  rewrite(*db, 30, 1);
  // The reader is there so that the rewrites after it leave entries in the freed-page records.
  // Without such entries the changed version would have nothing to contradict.
  auto reader = *db->begin_read();
  rewrite(*db, 30, 2);
  rewrite(*db, 30, 3);
  // The image is taken with the reader and the database still open, while the records are filled.
  // A format-3 file is made to claim version 2 and the other way round.
  auto image = with_version(file->current, v3 ? 2 : 3);
  auto opened = Database::open_backend(std::make_unique<FaultBackend>(memory_file(image)));
  ASSERT_FALSE(opened);
  ASSERT_EQ(opened.error().kind(), DatabaseError::Kind::kStorage);
  EXPECT_EQ(opened.error().storage().kind(), StorageError::Kind::kCorrupted) << opened.error().debug();
  EXPECT_NE(opened.error().storage().text().find(v3 ? "format-2 file holds entries in data_pages_unreachable"
                                                    : "format-3 file holds entries in the legacy freed tree"),
            std::string::npos)
      << opened.error().debug();
}

// A persistent savepoint keeps its snapshot's pages through commits and
// reopening until its deletion is committed.
TEST_P(Formats, PersistentSavepointsPinTheirSnapshotUntilDeleted) {
  const bool v3 = GetParam();
  auto file = memory_file();
  auto db = open_db(file, v3);
  rewrite(*db, 20, 1);
  {
    // A savepoint of a rolled-back transaction never existed.
    auto tx = *db->begin_write();
    // The transaction ends without a commit, yet the id it handed out isn't given again: the next
    // transaction gets 1, with no savepoint listed before it.
    ASSERT_EQ(*tx->persistent_savepoint(), 0u);
  }
  {
    auto tx = *db->begin_write();
    EXPECT_TRUE(tx->list_persistent_savepoints()->empty());
    ASSERT_EQ(*tx->persistent_savepoint(), 1u);
    ASSERT_TRUE(tx->commit());
  }
  std::uint64_t before = db->allocated_pages();
  for (int i = 0; i < 40; ++i) rewrite(*db, 20, static_cast<std::uint8_t>(2 + i));
  expect_accounted(*db);
  std::uint64_t grown = db->allocated_pages();
  // Pages that the savepoint's snapshot reaches, or that later commits replaced, can't all be
  // reused, so 40 rewrites of the same 20 keys must add more than 40 pages, over one for each
  // commit.
  EXPECT_GT(grown, before + 40);
  // Format 3 records the data pages allocated since the savepoint and
  // the freed pages in its system tables; format 2 uses neither.
  EXPECT_EQ(system_table_length(file->current, "data_pages_allocated") > 0, v3);
  EXPECT_EQ(system_table_length(file->current, "data_pages_unreachable") > 0, v3);
  EXPECT_EQ(system_table_length(file->current, "system_pages_unreachable") > 0, v3);

  // Clean close and reopen (restoring the allocator state, no repair): the
  // savepoint is registered again and still pins; the id counter goes on.
  db.reset();
  // The database is closed one line earlier and `db` is then empty. Assigning the new one directly
  // would open the file while the old database still had it.
  int repairs = 0;
  db = open_db(file, v3, &repairs);
  EXPECT_EQ(repairs, 0);
  {
    auto tx = *db->begin_write();
    EXPECT_EQ(*tx->list_persistent_savepoints(), (std::vector<std::uint64_t>{1}));
    // Getting 2 here shows that the counter is stored in the file, since the process state that
    // handed out 1 is gone.
    EXPECT_EQ(*tx->persistent_savepoint(), 2u);
    ASSERT_TRUE(tx->commit());
  }
  for (int i = 0; i < 20; ++i) rewrite(*db, 20, static_cast<std::uint8_t>(60 + i));
  expect_accounted(*db);
  EXPECT_GT(db->allocated_pages(), grown);

  // After a crash the repair keeps the pinned pages too.
  {
    // The same counter is passed again, so going from 0 to 1 shows that this open needed a repair
    // where the clean one before it didn't.
    auto copy = open_db(memory_file(file->current), v3, &repairs);
    EXPECT_EQ(repairs, 1);
    expect_accounted(*copy);
    auto tx = *copy->begin_write();
    EXPECT_EQ(*tx->list_persistent_savepoints(), (std::vector<std::uint64_t>{1, 2}));
  }

  // A rolled-back deletion keeps the savepoint; a committed one frees.
  {
    auto tx = *db->begin_write();
    // The deletion reports success inside the transaction, but the abort undoes it, as the list in
    // the next transaction shows.
    EXPECT_TRUE(*tx->delete_persistent_savepoint(1));
    EXPECT_TRUE(tx->abort());
  }
  {
    auto tx = *db->begin_write();
    EXPECT_EQ(*tx->list_persistent_savepoints(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(*tx->delete_persistent_savepoint(1));
    EXPECT_TRUE(*tx->delete_persistent_savepoint(2));
    // A deletion takes effect within its own transaction, so repeating it before the commit finds
    // nothing. An id that was never handed out gives false as well and is not an error.
    EXPECT_FALSE(*tx->delete_persistent_savepoint(2));
    EXPECT_FALSE(*tx->delete_persistent_savepoint(9));
    ASSERT_TRUE(tx->commit());
  }
  // Two commits run after the deletion before pages are counted, so that those the savepoints had
  // pinned can be given back.
  rewrite(*db, 20, 90);
  rewrite(*db, 20, 91);
  expect_accounted(*db);
  EXPECT_LT(db->allocated_pages(), before + 20);
  // With no savepoint left, the record of pages allocated since one has to be empty. In format 2
  // the table was never filled, so the same check holds.
  EXPECT_EQ(system_table_length(file->current, "data_pages_allocated"), 0u);
  db.reset();
  db = open_db(file, v3);
  auto tx = *db->begin_write();
  EXPECT_TRUE(tx->list_persistent_savepoints()->empty());
}

// A system table stored with other types than the engine's makes the
// open fail as corrupted, with the table error's text.
TEST(SystemTables, WrongStoredTypesFailTheOpen) {
  // The first case stores a different value type name. The second has type names that pass and
  // differs in the width stored for the key, which is what its error text reports.
  const TypeName unit{TypeName::Classification::kInternal, "()"};
  const TypeName savepoint_id{TypeName::Classification::kInternal, "vask::SavepointId"};
  struct Case {
    TableSpec stored;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"persistent_savepoints", key_u64(), value_user_defined("vask::SerializedSavepoint")},
       "Internal error. System table is corrupted: persistent_savepoints is of type "
       "Table<u64, vask::SerializedSavepoint>"},
      {{"next_savepoint_id", {unit, 8, u64_compare}, {savepoint_id, 8}},
       "Internal error. System table is corrupted: Current definition of () does not match stored definition "
       "(width=Some(8), alignment=1)"},
  };
  for (const auto& c : cases) {
    auto file = memory_file();
    {
      // The table is written through the page store and the table tree directly, because going
      // through Database would store the engine's own types. The scope closes the store before the
      // file is opened as a database.
      auto store = *PageManager::open(std::make_unique<FaultBackend>(file), {});
      std::vector<PageNumber> freed;
      TableTree system(*store, store->get_system_root(), freed);
      ASSERT_TRUE(system.open(c.stored, true));
      auto root = system.finalize();
      ASSERT_TRUE(root);
      // Just the system root is committed. The data root and the freed root stay absent, so the
      // open can't fail on anything but the system table.
      ASSERT_TRUE(store->durable_commit(std::nullopt, *root, std::nullopt, 1, false, false));
    }
    auto opened = Database::open_backend(std::make_unique<FaultBackend>(file));
    ASSERT_FALSE(opened);
    ASSERT_EQ(opened.error().kind(), DatabaseError::Kind::kStorage);
    EXPECT_EQ(opened.error().storage().message(), "DB corrupted: " + c.error);
  }
}

// Stored type names and the text key order.
TEST(TypeNames, StoredFormsAndTextKeyOrder) {
  // The stored form is one byte for the classification (1 internal, 2 user defined) and then the
  // bytes of the name, with no length and no terminator.
  EXPECT_EQ(type_name_to_bytes(value_u32().name), (std::vector<std::uint8_t>{0x01, 0x75, 0x33, 0x32}));
  const std::string record = "Bincode<qiro_core::entities::queue::RenderModelV3>";
  std::vector<std::uint8_t> golden{0x02};
  golden.insert(golden.end(), record.begin(), record.end());
  ASSERT_EQ(golden.size(), 51u);
  EXPECT_EQ(type_name_to_bytes(value_user_defined(record).name), golden);
  auto back = type_name_from_bytes(golden);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value_user_defined(record).name);
  EXPECT_NE(key_str().name, key_string().name);
  // In order: no classification byte at all, two unknown classifications, a name that ends in the
  // middle of a UTF-8 sequence, and one holding a byte that UTF-8 never uses.
  for (const std::vector<std::uint8_t>& bad : std::vector<std::vector<std::uint8_t>>{
           {}, {0x00, 'a'}, {0x03, 'a'}, {0x01, 0xC3}, {0x02, 0xFF, 'a'}}) {
    auto decoded = type_name_from_bytes(bad);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), StorageError::Kind::kCorrupted);
  }
  // A user-defined type with an empty name is accepted, so just the classification byte is
  // required.
  ASSERT_TRUE(type_name_from_bytes(std::vector<std::uint8_t>{0x02}));
  auto compare = key_string().compare;
  // Text keys compare byte by byte and not as numbers, so "10" sorts before "9". A key that is a
  // prefix of another sorts before it, and the empty key comes first.
  EXPECT_LT(compare(bytes("10"), bytes("9")), 0);
  EXPECT_LT(compare(bytes("a"), bytes("ab")), 0);
  EXPECT_LT(compare(bytes(""), bytes("\x01")), 0);
  EXPECT_EQ(compare(bytes("ab"), bytes("ab")), 0);
  // Keys that are not UTF-8 still compare, as bytes.
  EXPECT_LT(compare(std::vector<std::uint8_t>{0xFF, 0x00}, std::vector<std::uint8_t>{0xFF, 0x01}), 0);
}

// A file holding a multimap table (which this engine never creates): its
// outer and nested trees are walked by the repair and the page count,
// verified, refused for ordinary opening and freed whole by deletion.
TEST(Multimap, TablesInAFileAreWalkedVerifiedAndDeleted) {
  auto file = memory_file();
  std::uint64_t nested_pages = 0;
  {
    // The file is built from the page store up: first a nested tree with the values of one key,
    // then the outer tree that refers to it, then the table definition that refers to the outer
    // tree. Each root must be final before the level above stores it.
    auto store = *PageManager::open(std::make_unique<FaultBackend>(file), {});
    std::vector<PageNumber> freed;
    StoredTableDefinition def;
    def.kind = StoredTableDefinition::Kind::kMultimap;
    def.key_type = key_string().name;
    def.value_type = value_u64().name;
    def.value_width = 8;
    TreeParams nested = multimap_nested_params(def);
    std::optional<TreeRoot> nested_root;
    MutationContext nested_ctx{*store, nested, nullptr, freed, true};
    // The values of a multimap key are the keys of its nested tree, and the values stored there
    // are empty.
    for (std::uint64_t v = 0; v < 1500; ++v) ASSERT_TRUE(btree_insert(nested_ctx, nested_root, u64_to_bytes(v), {}));
    // Checksums are settled before the root is copied into the outer tree. The root carries a
    // checksum, so a copy taken earlier would not match the finished pages.
    nested_root = *finalize_dirty_checksums(*store, nested, nested_root);
    ASSERT_TRUE(visit_tree_pages(*store, nested, nested_root, [&](const ReadOnlyPage&) {
      ++nested_pages;
      return std::expected<void, StorageError>{};
    }));
    // More than two pages means a branch with at least two leaves below it, so a walk that stops
    // at the nested root would miss pages and fail the later counts.
    ASSERT_GT(nested_pages, 2u);
    TreeParams outer = multimap_outer_params(def);
    std::optional<TreeRoot> outer_root;
    MutationContext outer_ctx{*store, outer, nullptr, freed, true};
    // Byte 0 is 3 and marks a nested tree. The other 32 bytes are filled with 3 as well at first,
    // but the root written on the next line replaces them.
    std::vector<std::uint8_t> tree_value(33, 3);
    tree_root_to_le_bytes(*nested_root, std::span<std::uint8_t, 32>(tree_value.data() + 1, 32));
    // Byte 0 is 1 here, which marks values held in place. Such an entry has no tree of its own, so
    // the check below must list just the nested root of "a".
    std::vector<std::uint8_t> inline_value{1, 0, 0, 0, 0, 0, 0, 0, 7};
    ASSERT_TRUE(btree_insert(outer_ctx, outer_root, bytes("a"), tree_value));
    ASSERT_TRUE(btree_insert(outer_ctx, outer_root, bytes("b"), inline_value));
    outer_root = *finalize_dirty_checksums(*store, outer, outer_root);
    auto leaf = *store->get_page(outer_root->root);
    auto subtrees = multimap_leaf_subtree_pages(leaf, outer);
    ASSERT_TRUE(subtrees);
    EXPECT_EQ(*subtrees, std::vector<TreeRoot>{*nested_root});
    def.root = outer_root;
    // The length counts values and not keys: 1500 under "a" and one under "b".
    def.table_length = 1501;
    TableTree data(*store, std::nullopt, freed);
    auto ctx = data.context();
    // The definition is inserted as raw bytes under the table's name, since the table tree's own
    // open wouldn't create a multimap.
    ASSERT_TRUE(btree_insert(ctx, data.root(), bytes("mm"), table_definition_to_bytes(def)));
    auto data_root = data.finalize();
    ASSERT_TRUE(data_root);
    ASSERT_TRUE(store->durable_commit(*data_root, std::nullopt, std::nullopt, 1, false, false));
  }
  auto db = open_db(file, false);
  expect_accounted(*db);
  {
    auto rx = *db->begin_read();
    auto opened = rx->open_table({"mm", key_string(), value_u64()});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "mm is a multimap table");
  }
  // After an abandoned process the repair verifies and walks it.
  auto repaired = open_db(memory_file(file->current), false);
  expect_accounted(*repaired);
  // The page count to compare with is taken after two empty commits, so that pages still waiting
  // to be given back after the repair don't blur it.
  ASSERT_TRUE((*repaired->begin_write())->commit());
  ASSERT_TRUE((*repaired->begin_write())->commit());
  std::uint64_t before = repaired->allocated_pages();
  {
    auto tx = *repaired->begin_write();
    EXPECT_TRUE(*tx->delete_table("mm"));
    ASSERT_TRUE(tx->commit());
  }
  // Deleting the table frees its pages in one commit, and another commit follows before they are
  // counted.
  ASSERT_TRUE((*repaired->begin_write())->commit());
  expect_accounted(*repaired);
  // The nested tree's pages and at least one page of the outer tree must be gone. Freeing the
  // outer tree alone would leave the count far too high.
  EXPECT_LE(repaired->allocated_pages() + nested_pages + 1, before);
}

TEST(Multimap, DamagedEntriesAreCorrupted) {
  auto store = *PageManager::open(std::make_unique<FaultBackend>(memory_file()), {});
  StoredTableDefinition def;
  def.kind = StoredTableDefinition::Kind::kMultimap;
  TreeParams outer = multimap_outer_params(def);
  std::vector<PageNumber> freed;
  MutationContext ctx{*store, outer, nullptr, freed, true};
  // The values are an unknown marker, a nested-tree marker with 2 bytes where a root needs 32, and
  // an empty value without a marker. Each goes into a new tree, so its one leaf holds nothing
  // else.
  for (const std::vector<std::uint8_t>& value : std::vector<std::vector<std::uint8_t>>{{2, 0}, {3, 1, 2}, {}}) {
    std::optional<TreeRoot> root;
    ASSERT_TRUE(btree_insert(ctx, root, bytes("k"), value));
    auto page = *store->get_page(root->root);
    auto nested = multimap_leaf_subtree_pages(page, outer);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().kind(), StorageError::Kind::kCorrupted);
  }
  // Type byte 7 is neither a leaf nor a branch and has to be refused. Type 2 below is a branch,
  // which holds no values, so it gives an empty list and no error.
  auto bad_type = make_page_buffer(64);
  (*bad_type)[0] = 7;
  EXPECT_FALSE(multimap_leaf_subtree_pages(ReadOnlyPage({0, 1, 0}, bad_type), outer));
  auto branch = make_page_buffer(64);
  (*branch)[0] = 2;
  auto none = multimap_leaf_subtree_pages(ReadOnlyPage({0, 1, 0}, branch), outer);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// ---- randomized against a model ----

using TableModel = std::map<ByteVector, ByteVector>;
using Model = std::map<std::string, TableModel>;

const std::vector<TableSpec>& random_specs() {
  // The order matters: the randomized test picks numeric keys and values for index 1, so "beta"
  // has to stay second.
  static const std::vector<TableSpec> specs = {{"alpha", key_string(), value_bytes()},
                                               {"beta", key_u64(), value_u64()},
                                               {"gamma", key_string(), value_user_defined("Record")}};
  return specs;
}

// Whether `tx` shows exactly `model`; the first difference is described.
std::string snapshot_difference(const ReadTransaction& tx, const Model& model) {
  for (const auto& spec : random_specs()) {
    auto table = tx.open_table(spec);
    auto it = model.find(spec.name);
    if (it == model.end()) {
      if (table) return spec.name + " exists but should not";
      continue;
    }
    if (!table) return spec.name + ": " + table.error().message();
    auto all = table->range({});
    if (!all) return spec.name + ": " + all.error().message();
    std::vector<std::pair<ByteVector, ByteVector>> want(it->second.begin(), it->second.end());
    // The model's map sorts keys by their bytes, while the table uses the comparison of its key
    // type. Sorting by the latter lets the entries be compared position by position.
    std::sort(want.begin(), want.end(),
              [&](const auto& x, const auto& y) { return spec.key.compare(x.first, y.first) < 0; });
    if (all->size() != want.size()) {
      return fmt::format("{}: {} entries instead of {}", spec.name, all->size(), want.size());
    }
    for (std::size_t i = 0; i < want.size(); ++i) {
      if ((*all)[i].key != want[i].first || (*all)[i].value != want[i].second) {
        return fmt::format("{}: entry {} differs", spec.name, i);
      }
    }
    // The length is asked for separately, so a count that has drifted from the entries the range
    // returns is noticed.
    if (table->len() != want.size()) return spec.name + ": wrong length";
  }
  return {};
}

// A reader on its own thread that checks its snapshot again and again
// while the writer goes on committing, freeing and reusing pages.
struct SnapshotReader {
  std::atomic<bool> stop{false};
  std::atomic<int> checks{0};
  // A plain string is enough: the reader's thread alone touches it until finish() has joined, and
  // it is read after that.
  std::string failure;
  std::thread thread;

  // The thread captures `this`, so the object must stay at its address and finish() must be called
  // before it is destroyed. The test therefore holds readers through unique_ptr, where erasing
  // from the vector moves just the pointers.
  SnapshotReader(std::unique_ptr<ReadTransaction> tx, Model model) {
    thread = std::thread([this, tx = std::move(tx), model = std::move(model)]() mutable {
      // A bounded number of checks while the writer goes on, then one
      // more at the end, so a reader does not starve the writer.
      while (failure.empty() && !stop.load() && checks < 20) {
        failure = snapshot_difference(*tx, model);
        checks++;
      }
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (failure.empty()) failure = snapshot_difference(*tx, model);
      // Released inside the thread, before it ends, which is what lets the join in finish()
      // guarantee that the snapshot is gone.
      tx.reset();
    });
  }
  // Stops the reader; its read transaction is gone when this returns.
  std::string finish() {
    // The flag has to be set before the join, because the thread waits for it and would otherwise
    // never end.
    stop = true;
    thread.join();
    return failure;
  }
};

// Random inserts, removes and table deletions over several tables, ending
// in commits, aborts and dropped transactions, with reopenings (clean and
// after an abandoned process), savepoints and readers on other threads
// that hold old snapshots while later commits free and reuse their pages.
// VASK_RANDOM_OPS sets the number of operations per format.
TEST_P(Formats, RandomizedAgainstAModelWithConcurrentReaders) {
  const bool v3 = GetParam();
  // Text that doesn't start with a number is read as 0, and then no round runs at all.
  const std::uint64_t target = std::getenv("VASK_RANDOM_OPS") ? std::strtoull(std::getenv("VASK_RANDOM_OPS"), nullptr, 10)
                                                              : 3000;
  auto file = memory_file();
  EngineSettings settings;
  // Small pages make the trees split and merge after few operations, and the larger values, up to
  // 3599 bytes, don't fit into a single page.
  settings.page_size = 512;
  settings.create_with_version_3 = v3;
  auto db = *Database::open_backend(std::make_unique<FaultBackend>(file), settings);
  // The seeds are fixed, so each format gets the same sequence of operations on each run. What
  // varies is the timing of the reader threads.
  std::mt19937_64 rng(v3 ? 31 : 29);
  const auto& specs = random_specs();
  Model committed;
  std::vector<std::unique_ptr<SnapshotReader>> readers;
  // Runs in step with `readers`: entry k is the round from which reader k is to be ended.
  // finish_reader erases from both, so the positions stay matched.
  std::vector<int> reader_deadline;
  std::optional<std::uint64_t> savepoint;
  std::uint64_t ops = 0;
  int commits = 0, aborts = 0, reopens = 0, reader_count = 0;

  auto finish_reader = [&](std::size_t k) {
    std::string failure = readers[k]->finish();
    EXPECT_EQ(failure, "") << "reader " << k;
    readers.erase(readers.begin() + k);
    reader_deadline.erase(reader_deadline.begin() + k);
  };

  for (int round = 0; ops < target; ++round) {
    // Changes go to a copy of the model, and it replaces `committed` just when the commit
    // succeeds. An abort or a dropped transaction needs no undoing here.
    Model working = committed;
    auto tx = db->begin_write();
    ASSERT_TRUE(tx) << tx.error().message();
    {
      // Table handles are opened on first use and kept for the rest of the batch. The enclosing
      // scope closes them before the transaction is ended.
      std::vector<std::optional<Table>> tables(specs.size());
      int n = 1 + rng() % 60;
      for (int i = 0; i < n; ++i, ++ops) {
        std::size_t which = rng() % specs.size();
        const TableSpec& spec = specs[which];
        if (rng() % 200 == 0) {
          // Drop the whole table (closing it first).
          tables[which].reset();
          auto deleted = (*tx)->delete_table(spec.name);
          ASSERT_TRUE(deleted) << deleted.error().message();
          // The result must say whether the table existed, and a table first opened earlier in
          // this same transaction counts as existing.
          EXPECT_EQ(*deleted, working.count(spec.name) == 1);
          working.erase(spec.name);
          continue;
        }
        if (!tables[which]) {
          auto t = (*tx)->open_table(spec);
          ASSERT_TRUE(t) << t.error().message();
          tables[which].emplace(std::move(*t));
          // Opening a table creates it even when nothing is inserted, so the model needs an empty
          // entry. Without it the comparison would report a table that should not exist.
          working[spec.name];
        }
        Table& table = *tables[which];
        auto& m = working[spec.name];
        // Keys come from small ranges, 500 numbers or 300 names, so that removes, reads and
        // overwrites often meet an existing key.
        ByteVector key = which == 1 ? u64_to_bytes(rng() % 500) : bytes("k" + std::to_string(rng() % 300));
        auto it = m.find(key);
        // Of the eight outcomes 0 and 1 remove, 2 reads and 3 to 7 insert, so the tables tend to
        // fill up.
        int action = rng() % 8;
        if (action < 2) {
          auto old = table.remove(key);
          ASSERT_TRUE(old) << old.error().message();
          ASSERT_EQ(old->has_value(), it != m.end());
          if (it != m.end()) m.erase(it);
        } else if (action == 2) {
          auto got = table.get(key);
          ASSERT_TRUE(got);
          ASSERT_EQ(got->has_value(), it != m.end());
          if (it != m.end()) {
            ASSERT_EQ(**got, it->second);
          }
        } else {
          // About one value in 20 is large, 600 to 3599 bytes. The others have 0 to 59 bytes, so
          // empty values occur too.
          std::size_t length = rng() % 20 == 0 ? 600 + rng() % 3000 : rng() % 60;
          ByteVector value = which == 1 ? u64_to_bytes(rng()) : ByteVector(length, static_cast<std::uint8_t>(rng()));
          auto old = table.insert(key, value);
          ASSERT_TRUE(old) << old.error().message();
          ASSERT_EQ(old->has_value(), it != m.end());
          if (it != m.end()) {
            ASSERT_EQ(**old, it->second);
          }
          m[key] = value;
        }
      }
    }
    // Alternates between making and deleting, so at most one savepoint exists at a time. It is
    // part of the transaction above and shares its ending.
    if (rng() % 40 == 0) {
      if (savepoint) {
        ASSERT_TRUE(*(*tx)->delete_persistent_savepoint(*savepoint));
        savepoint.reset();
      } else {
        auto made = (*tx)->persistent_savepoint();
        ASSERT_TRUE(made);
        savepoint = *made;
      }
    }
    int ending = rng() % 10;
    if (ending == 0) {
      tx->reset();  // dropped: rolled back
      ++aborts;
      // The rolled-back transaction may have made or deleted the savepoint, so the variable can't
      // be relied on. The engine's own list gives the truth, and as it holds at most one, the last
      // is the right one.
      savepoint.reset();
      auto check = *db->begin_write();
      auto listed = *check->list_persistent_savepoints();
      if (!listed.empty()) savepoint = listed.back();
    } else if (ending == 1) {
      ASSERT_TRUE((*tx)->abort());
      tx->reset();
      ++aborts;
      savepoint.reset();
      auto check = *db->begin_write();
      auto listed = *check->list_persistent_savepoints();
      if (!listed.empty()) savepoint = listed.back();
    } else {
      auto r = (*tx)->commit();
      ASSERT_TRUE(r) << r.error().message();
      committed = working;
      ++commits;
    }
    tx->reset();

    if (readers.size() < 3 && rng() % 5 == 0) {
      // No write happens between the end of the last transaction and this begin_read, so the
      // reader's snapshot and its copy of `committed` describe the same state.
      readers.push_back(std::make_unique<SnapshotReader>(*db->begin_read(), committed));
      // The deadline lies 1 to 30 rounds ahead, so a reader lives through at least one more
      // transaction.
      reader_deadline.push_back(round + 1 + static_cast<int>(rng() % 30));
      ++reader_count;
    }
    for (std::size_t k = 0; k < readers.size();) {
      if (reader_deadline[k] <= round) {
        // Ending a reader removes its entry and the next one moves into position k, so k is
        // advanced just in the other branch.
        finish_reader(k);
      } else {
        ++k;
      }
    }
    // A difference found by a reader is recorded without stopping the test. Leaving the loop here
    // lets the remaining readers still be joined below.
    if (HasFailure()) break;

    if (round % 10 == 9) {
      auto reachable = db->reachable_pages();
      ASSERT_TRUE(reachable) << reachable.error().message();
      ASSERT_EQ(db->allocated_pages(), *reachable) << "round " << round;
    }
    // At rounds 36, 73 and so on. The readers are ended first, since their transactions belong to
    // the database that is about to be replaced.
    if (round % 37 == 36) {
      while (!readers.empty()) finish_reader(0);
      ++reopens;
      if (rng() % 2 == 0) {
        db.reset();
        auto again = Database::open_backend(std::make_unique<FaultBackend>(file), settings);
        ASSERT_TRUE(again) << again.error().debug();
        db = *again;
      } else {
        // The process is abandoned: the copy is repaired.
        auto copy = memory_file(file->current);
        // The copy above has to be made before this close, which would otherwise write its closing
        // state into the bytes and leave nothing to repair.
        db.reset();
        auto again = Database::open_backend(std::make_unique<FaultBackend>(copy), settings);
        ASSERT_TRUE(again) << again.error().debug();
        db = *again;
        // The later rounds go on with the copy, so the next reopening has to use it and not the
        // file left behind.
        file = copy;
      }
      auto rx = *db->begin_read();
      ASSERT_EQ(snapshot_difference(*rx, committed), "");
    }
  }
  while (!readers.empty()) finish_reader(0);
  {
    // Nothing holds old snapshots now: their pages come back, and the
    // file holds exactly what the trees and records reach.
    auto tx = *db->begin_write();
    // A savepoint that is still there would keep its snapshot's pages, so it is deleted before the
    // final count.
    if (savepoint) {
      ASSERT_TRUE(*tx->delete_persistent_savepoint(*savepoint));
    }
    ASSERT_TRUE(tx->commit());
  }
  // Two empty commits give the pages freed by the deletion the chance to go back before the count.
  ASSERT_TRUE((*db->begin_write())->commit());
  ASSERT_TRUE((*db->begin_write())->commit());
  auto reachable = db->reachable_pages();
  ASSERT_TRUE(reachable);
  EXPECT_EQ(db->allocated_pages(), *reachable);
  auto rx = *db->begin_read();
  EXPECT_EQ(snapshot_difference(*rx, committed), "");
  std::fprintf(stderr, "%llu operations, %d commits, %d aborts, %d reopenings, %d readers\n",
               static_cast<unsigned long long>(ops), commits, aborts, reopens, reader_count);
}

// Runs the tests of this suite once for each format, with the format in the test's name so that a
// failure shows which one it was.
INSTANTIATE_TEST_SUITE_P(Vask, Formats, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Format3" : "Format2"; });

}  // namespace
}  // namespace vask
