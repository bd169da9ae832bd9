// Stored forms of the file layer, pinned with bytes assembled here from the
// format's field tables (not by the encoders), and the error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "page_store/bitmap.h"
#include "page_store/buddy_allocator.h"
#include "page_store/header.h"
#include "page_store/layout.h"
#include "page_store/region.h"
#include "vask/database_error.h"
#include "qiro/testing/bytes.h"

namespace vask {
namespace {

using qiro::test::put_le32;
using qiro::test::put_le64;


// Takes bare lengths, so the 3GiB limits are tested without building such buffers. An empty result
// from the check becomes "accepted", which lets passing and refused lengths share one table. The
// key length comes first.
std::string length_check(std::uint64_t key, std::uint64_t value) {
  auto e = check_insert_lengths(key, value);
  return e ? e->message() : "accepted";
}

const TypeName kString{TypeName::Classification::kInternal, "String"};
const TypeName kU32{TypeName::Classification::kInternal, "u32"};
const TypeName kRecord{TypeName::Classification::kUserDefined, "X"};

// Every display text and diagnostic form, and the insert length limits at
// exactly the limit and one byte over.
TEST(ErrorText, EveryEngineErrorDisplaysItsText) {
  struct Case {
    std::string shown;
    std::string expected;
  };
  // This is 3 x 2^30, the largest single key or value. The pair limit is 805306368 + 3221225472 =
  // 4026531840, so adding one byte to either side is refused with the sum 4026531841. When key and
  // value are both too long, the value's length is the one reported.
  const std::uint64_t gib3 = 3221225472ull;
  const std::vector<Case> cases = {
      {StorageError::corrupted("x").message(), "DB corrupted: x"},
      {StorageError::corrupted("").message(), "DB corrupted: "},
      {StorageError::value_too_large(3221225473ull).message(),
       "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {StorageError::io(5, "Input/output error (os error 5)").message(),
       "I/O error: Input/output error (os error 5)"},
      {StorageError::previous_io().message(),
       "Previous I/O error occurred. Please close and re-open the database."},
      {StorageError::lock_poisoned({"src/db.rs", 10, 4}).message(),
       "Poisoned internal lock: src/db.rs:10:4"},
      {TableError::type_mismatch("t", kString, kU32).message(), "t is of type Table<String, u32>"},
      {TableError::is_multimap("t").message(), "t is a multimap table"},
      {TableError::is_not_multimap("t").message(), "t is not a multimap table"},
      {TableError::type_definition_changed(kRecord, 1, 8).message(),
       "Current definition of X does not match stored definition (width=Some(8), alignment=1)"},
      {TableError::type_definition_changed(kRecord, 1, std::nullopt).message(),
       "Current definition of X does not match stored definition (width=None, alignment=1)"},
      {TableError::does_not_exist("t").message(), "Table 't' does not exist"},
      {TableError::exists("t").message(), "Table 't' already exists"},
      {TableError::already_open("t", {"a.cc", 3, 7}).message(), "Table 't' already opened at: a.cc:3:7"},
      {TableError(StorageError::previous_io()).message(),
       "Previous I/O error occurred. Please close and re-open the database."},
      {TransactionError(StorageError::previous_io()).message(),
       "Previous I/O error occurred. Please close and re-open the database."},
      {TransactionError::still_in_use().message(), "Transaction still in use"},
      {CommitError(StorageError::previous_io()).message(),
       "Previous I/O error occurred. Please close and re-open the database."},
      {TableError::does_not_exist("allocator_state").into_storage_error("Unexpected TableError").message(),
       "DB corrupted: Unexpected TableError: Table 'allocator_state' does not exist"},
      {DatabaseError::already_open().debug(), "DatabaseAlreadyOpen"},
      {DatabaseError::upgrade_required(1).debug(), "UpgradeRequired(1)"},
      {DatabaseError(StorageError::corrupted("x")).debug(), "Storage(Corrupted(\"x\"))"},
      {DatabaseError::repair_aborted().debug(), "RepairAborted"},
      {StorageError::corrupted("say \"hi\"\n").debug(), "Corrupted(\"say \\\"hi\\\"\\n\")"},
      {StorageError::value_too_large(7).debug(), "ValueTooLarge(7)"},
      {StorageError::previous_io().debug(), "PreviousIo"},
      {StorageError::io(5, "Input/output error (os error 5)").debug(),
       "Io(Os { code: 5, message: \"Input/output error (os error 5)\" })"},
      {CommitError(StorageError::previous_io()).debug(), "Storage(PreviousIo)"},
      // Diagnostic forms of the table errors: variant name, then the
      // payload, named fields in braces.
      {TableError::type_mismatch("t", kString, kU32).debug(),
       "TableTypeMismatch { table: \"t\", key: TypeName { classification: Internal, name: \"String\" }, "
       "value: TypeName { classification: Internal, name: \"u32\" } }"},
      {TableError::is_multimap("t").debug(), "TableIsMultimap(\"t\")"},
      {TableError::is_not_multimap("t").debug(), "TableIsNotMultimap(\"t\")"},
      {TableError::type_definition_changed(kRecord, 2, std::nullopt).debug(),
       "TypeDefinitionChanged { name: TypeName { classification: UserDefined, name: \"X\" }, alignment: 2, "
       "width: None }"},
      {TableError::type_definition_changed(kU32, 1, 4).debug(),
       "TypeDefinitionChanged { name: TypeName { classification: Internal, name: \"u32\" }, alignment: 1, "
       "width: Some(4) }"},
      {TableError::does_not_exist("t").debug(), "TableDoesNotExist(\"t\")"},
      {TableError::exists("t").debug(), "TableExists(\"t\")"},
      {TableError::already_open("t", {"a.cc", 3, 7}).debug(),
       "TableAlreadyOpen(\"t\", Location { file: \"a.cc\", line: 3, column: 7 })"},
      {TableError(StorageError::corrupted("x")).debug(), "Storage(Corrupted(\"x\"))"},
      // Insert limits: value, key, then the pair; equal to a limit passes.
      {length_check(1, gib3), "accepted"},
      {length_check(1, gib3 + 1), "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {length_check(gib3, 0), "accepted"},
      {length_check(gib3 + 1, 0), "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {length_check(gib3 + 1, gib3 + 2), "The value (length=3221225474) being inserted exceeds the maximum of 3GiB"},
      {length_check(805306368, gib3), "accepted"},
      {length_check(805306369, gib3), "The value (length=4026531841) being inserted exceeds the maximum of 3GiB"},
      {length_check(gib3, 805306369), "The value (length=4026531841) being inserted exceeds the maximum of 3GiB"},
  };
  // EXPECT_EQ does not stop the test, so one run reports each wrong text.
  for (const auto& c : cases) EXPECT_EQ(c.shown, c.expected);
}

TEST(PageNumber, StoredAndTextForms) {
  // The stored form is one little-endian 64-bit word: the index from bit 0, the region from bit
  // 20, the order from bit 59. Here 7 + (3 << 20) + (2 << 59) = 0x1000000000300007, which gives
  // the bytes below.
  PageNumber p{3, 7, 2};
  std::array<std::uint8_t, 8> b{};
  page_number_to_le_bytes(p, b);
  EXPECT_EQ(b, (std::array<std::uint8_t, 8>{0x07, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x10}));
  EXPECT_EQ(page_number_text(p), "r3.7/2");
  EXPECT_EQ(page_number_from_le_bytes(b), p);
  // All 20 index bits are set with order 1, yet 524287 (19 bits) comes back. The usable index
  // range halves with each order, because a region holds half as many blocks of twice the size.
  std::array<std::uint8_t, 8> top{0xFF, 0xFF, 0x0F, 0, 0, 0, 0, 0x08};
  EXPECT_EQ(page_number_from_le_bytes(top), (PageNumber{0, 524287, 1}));
  // Bits 40 to 58 lie between the region and the order. Setting them all must not change the
  // decoded number.
  std::array<std::uint8_t, 8> junk{0x07, 0x00, 0x30, 0x00, 0x00, 0xFF, 0xFF, 0x10 | 0x07};
  EXPECT_EQ(page_number_from_le_bytes(junk), p);
}

// The worked sizes of the stored allocator forms and layouts.
TEST(Sizes, WorkedExamplesHold) {
  struct Case {
    const char* what;
    std::uint64_t got;
    std::uint64_t expected;
  };
  // 1052672 usable bytes are 257 pages of 4096. The file adds 130 region header pages and one more
  // page in front: 388 x 4096 = 1589248.
  FileLayout fresh = layout_for_usable_bytes(1052672, 1048576, 4096);
  RegionTracker tracker1000(1000, 21);
  RegionTracker tracker_grown(1000, 21);
  // Regions 0 to 999 exist already, so asking for region 1000 forces the tracker to grow.
  tracker_grown.ensure_region(1000);
  // The sizes follow from the bitmap encoding. A 1000-bit bitmap takes 156 bytes, so 21 orders
  // plus an 8-byte head give 21 x 156 + 8 = 3284. With 32 words in the bottom level a bitmap takes
  // 284 bytes, hence 5972. The 529312-byte allocator needs 130 pages, since 129 hold only 528384.
  // The maximum order depends on the capacity, not on the current length of 1: 2^9 = 512 is the
  // largest power of two within 1000, and 20 is the ceiling.
  const std::vector<Case> cases = {
      {"allocator 1024 pages", BuddyAllocator(1024, 1024).to_bytes().size(), 928},
      {"allocator 2^20 pages", BuddyAllocator(1048576, 1048576).to_bytes().size(), 529312},
      {"bitmap 1000 bits", [] { std::vector<std::uint8_t> b; HierarchicalBitmap(1000).encode(b); return b.size(); }(), 156},
      {"tracker 1000 regions", tracker1000.to_bytes().size(), 3284},
      {"tracker 2048 regions", tracker_grown.to_bytes().size(), 5972},
      {"header pages 4096/2^20", region_header_pages(4096, 1048576), 130},
      {"header pages 4096/1024", region_header_pages(4096, 1024), 1},
      {"fresh file length", fresh.len(), 1589248},
      {"fresh trailing pages", fresh.trailing->num_pages, 257},
      {"fresh full regions", fresh.full_regions, 0},
      {"max order cap 2^20", BuddyAllocator(1, 1048576).max_order(), 20},
      {"max order cap 2^21", BuddyAllocator(1, 2097152).max_order(), 20},
      {"max order cap 1000", BuddyAllocator(1, 1000).max_order(), 9},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  // Reopening has only the file length and the stored region sizes to go by, so the layout
  // computed from them must equal the one the file was created with.
  auto back = layout_from_file_length(1589248, 130, 1048576, 4096);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, fresh);
}

TEST(Bitmap, EncodingOfANewBitmapIsAllOnes) {
  // Layout: height, then one end offset per level (24 and 156), then each level as a 32-bit bit
  // count followed by 64-bit words. 1000 bits need 16 words, so the bottom level takes 4 + 128
  // bytes and the root has 16 bits. The remaining 0xFF bytes include the padding bits past bit
  // 1000, which must be stored as ones as well.
  std::vector<std::uint8_t> expected(156, 0xFF);
  put_le32(expected, 0, 2);
  put_le32(expected, 4, 24);
  put_le32(expected, 8, 156);
  put_le32(expected, 12, 16);   // root level: 16 bits
  put_le32(expected, 24, 1000); // bottom level: 1000 bits
  std::vector<std::uint8_t> got;
  HierarchicalBitmap(1000).encode(got);
  EXPECT_EQ(got, expected);
}

TEST(Bitmap, LevelsSearchAndPropagation) {
  // Each level has one bit per 64-bit word of the level below, and levels are added until one word
  // is enough. 1048576 bits need 16384, then 256, then 4 bits above them, so four levels. An empty
  // bitmap still has one.
  EXPECT_EQ(HierarchicalBitmap(64).height(), 1u);
  EXPECT_EQ(HierarchicalBitmap(65).height(), 2u);
  EXPECT_EQ(HierarchicalBitmap(0).height(), 1u);
  EXPECT_EQ(HierarchicalBitmap(1048576).height(), 4u);
  HierarchicalBitmap bm(1000);
  EXPECT_FALSE(bm.find_first_clear());
  bm.clear(5);
  // A root bit is set only while the whole word below it is full. Clearing bit 5 therefore clears
  // root bit 0, which is what leads the search to it; setting bit 5 again must restore the root
  // bit, or the search would descend into a full word.
  EXPECT_FALSE(bm.levels()[0].get(0));
  EXPECT_EQ(bm.find_first_clear(), 5u);
  bm.set(5);
  EXPECT_TRUE(bm.levels()[0].get(0));
  EXPECT_FALSE(bm.find_first_clear());
  // A level is a 4-byte count plus whole 8-byte words. 131 bytes leave 127 after the count, which
  // is not a multiple of 8, so the decoder must refuse them.
  std::vector<std::uint8_t> bad(131, 0);
  EXPECT_FALSE(WordBitmap::decode(bad));
}

// Lists the free blocks by parsing the encoded allocator directly, so tests can compare exact
// block structure and not just page counts. The argument is left unchanged.
std::vector<std::pair<std::uint32_t, std::uint32_t>> free_blocks(const BuddyAllocator& a) {
  // (first page, pages) of every free block, found by allocating everything
  // from a copy is not possible without mutating; use the stored form.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  auto bytes = a.to_bytes();
  auto decoded = BuddyAllocator::from_bytes(bytes);
  EXPECT_TRUE(decoded);
  std::uint8_t m = bytes[0];
  // Byte 0 holds the maximum order m. Two tables of m + 1 32-bit end offsets start at byte 8, and
  // the bitmaps follow them: for m = 10 they begin at byte 96. Only the first table, for the free
  // bitmaps, is read here.
  std::size_t start = 8 + 8 * (m + 1);
  for (std::uint8_t o = 0; o <= m; ++o) {
    // End offsets count from the start of the buffer, so each order's bitmap begins where the
    // previous one ended.
    std::uint32_t end = bytes[8 + 4 * o] | bytes[9 + 4 * o] << 8 | bytes[10 + 4 * o] << 16 |
                        bytes[11 + 4 * o] << 24;
    auto bm = HierarchicalBitmap::decode(std::span(bytes).subspan(start, end - start));
    for (std::uint32_t i = 0; i < bm->len(); ++i) {
      // A clear bit means a free block. Bit i of order o covers pages from i << o: bit 124 of
      // order 3 is the 8 pages from page 992.
      if (!bm->get(i)) out.emplace_back(i << o, 1u << o);
    }
    start = end;
  }
  // The loop yields blocks order by order; sorting puts them in page order, as the expected lists
  // are written.
  std::sort(out.begin(), out.end());
  return out;
}

using Blocks = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST(BuddyAllocator, WorkedExamples) {
  BuddyAllocator a(1000, 1024);
  EXPECT_EQ(a.max_order(), 10);
  // 1000 pages split into the largest aligned blocks that fit: 512 + 256 + 128 + 64 + 32 + 8. The
  // maximum order is 10 because the capacity is 1024, although no block of that order fits yet.
  const Blocks fresh = {{0, 512}, {512, 256}, {768, 128}, {896, 64}, {960, 32}, {992, 8}};
  EXPECT_EQ(free_blocks(a), fresh);
  {
    BuddyAllocator b = a;
    // The result is an index in units of the block size, so 124 means page 124 x 8 = 992. The
    // order-9 block at page 0 is still whole afterwards. Order 10 has no free block and order 11
    // is above the maximum; both give an empty result.
    EXPECT_EQ(b.alloc(3), 124u);
    EXPECT_EQ(b.alloc(9), 0u);
    EXPECT_FALSE(b.alloc(10));
    EXPECT_FALSE(b.alloc(11));
  }
  {
    BuddyAllocator b = a;
    // With no single page free, the smallest larger block (8 pages at 992) is split and its lower
    // half kept each time, leaving 996/4, 994/2 and 993/1 free.
    EXPECT_EQ(b.alloc(0), 992u);
    EXPECT_EQ(free_blocks(b), (Blocks{{0, 512}, {512, 256}, {768, 128}, {896, 64}, {960, 32},
                                      {993, 1}, {994, 2}, {996, 4}}));
    // Freeing must merge buddies all the way back: 992 with 993, then 994, then 996. It stops at 8
    // pages because the next buddy, at page 1000, lies beyond the length.
    ASSERT_TRUE(b.free(992, 0));
    EXPECT_EQ(free_blocks(b), fresh);
    EXPECT_FALSE(b.free(992, 0));  // not allocated any more
  }
  {
    BuddyAllocator b = a;
    // The 24 added pages must merge with the free blocks already there until one block of 1024
    // remains. Shrinking then has to split it again into the same blocks as a new allocator of
    // 1000 pages.
    b.resize(1024);
    EXPECT_EQ(free_blocks(b), (Blocks{{0, 1024}}));
    b.resize(1000);
    EXPECT_EQ(free_blocks(b), fresh);
  }
  BuddyAllocator c(700, 1024);
  EXPECT_EQ(free_blocks(c), (Blocks{{0, 512}, {512, 128}, {640, 32}, {672, 16}, {688, 8}, {696, 4}}));
  // Growth starts in the middle of a block: pages 700 to 703 complete the 8 pages at 696, and the
  // merging goes on up to the 256-page block at 512. The new tail, 1000 to 1002, becomes a block
  // of 2 and a block of 1.
  c.resize(1003);
  EXPECT_EQ(free_blocks(c), (Blocks{{0, 512}, {512, 256}, {768, 128}, {896, 64}, {960, 32},
                                    {992, 8}, {1000, 2}, {1002, 1}}));
}

// Allocate, record, free and resize at random against an array that says
// which block owns each page.
TEST(BuddyAllocator, RandomizedAgainstAPageOwnerModel) {
  // The fixed seed makes a failing step repeatable.
  std::mt19937_64 rng(42);
  for (int round = 0; round < 4; ++round) {
    std::uint32_t capacity = round % 2 ? 1024 : 1000;
    std::uint32_t len = 300 + rng() % (capacity - 300);
    BuddyAllocator a(len, capacity);
    std::vector<int> owner(capacity, -1);  // block id or -1
    std::vector<std::pair<std::uint32_t, std::uint8_t>> blocks;
    // Pages at or past the current length count as not free, so the model also refuses blocks that
    // stick out over the end.
    auto page_free = [&](std::uint32_t first, std::uint32_t n) {
      for (std::uint32_t p = first; p < first + n; ++p) {
        if (p >= len || owner[p] != -1) return false;
      }
      return true;
    };
    for (int step = 0; step < 3000; ++step) {
      int op = rng() % 10;
      // Orders run up to one above the maximum, so alloc is also asked for an order that can't
      // exist.
      std::uint8_t order = static_cast<std::uint8_t>(rng() % (a.max_order() + 2));
      if (op < 4) {
        auto got = a.alloc(order);
        bool possible = false;
        if (order <= a.max_order()) {
          // Tries each aligned block of this order. alloc must succeed exactly when one is wholly
          // free, which also tests merging: if buddies stayed apart after a free, the model would
          // find a block that alloc misses.
          for (std::uint32_t i = 0; ((i + 1) << order) <= len; ++i) {
            if (page_free(i << order, 1u << order)) possible = true;
          }
        }
        ASSERT_EQ(got.has_value(), possible) << "step " << step;
        if (got) {
          ASSERT_TRUE(page_free(*got << order, 1u << order));
          // The owner id is the index the block is about to get in `blocks`, so this must run
          // before emplace_back.
          for (std::uint32_t p = *got << order; p < (*got + 1) << order; ++p) owner[p] = blocks.size();
          blocks.emplace_back(*got, order);
        }
      } else if (op < 5 && order <= a.max_order()) {
        // len >> order is 0 when the block is longer than the region, for example 300 >> 9. The
        // max avoids a remainder by zero; i is then 0 and the model expects a refusal.
        std::uint32_t i = rng() % std::max<std::uint32_t>(1, len >> order);
        bool ok = ((i + 1) << order) <= len && page_free(i << order, 1u << order);
        auto r = a.record_alloc(i, order);
        ASSERT_EQ(r.has_value(), ok);
        if (ok) {
          for (std::uint32_t p = i << order; p < (i + 1) << order; ++p) owner[p] = blocks.size();
          blocks.emplace_back(i, order);
        }
      } else if (op < 8 && !blocks.empty()) {
        std::size_t k = rng() % blocks.size();
        auto [i, o] = blocks[k];
        // Order 255 marks a block that was already freed. Entries stay in the vector, since
        // erasing one would shift the ids held in `owner`.
        if (o == 255) continue;
        ASSERT_TRUE(a.free(i, o));
        for (std::uint32_t p = i << o; p < (i + 1) << o; ++p) owner[p] = -1;
        blocks[k].second = 255;
      } else if (op == 8) {
        std::uint32_t highest = 0;
        for (std::uint32_t p = 0; p < capacity; ++p) {
          if (owner[p] != -1) highest = p + 1;
        }
        // Picks a length from just past the last allocated page (at least 1) up to the full
        // capacity, so a shrink does not cut off an allocated block. With the last used page 599
        // and capacity 1000, the range is 600 to 1000.
        std::uint32_t target = std::max<std::uint32_t>(highest, 1) + rng() % (capacity - std::max<std::uint32_t>(highest, 1) + 1);
        a.resize(target);
        len = target;
      } else {
        // Also reached by the free operations while no block has been recorded yet. Decoding and
        // encoding again must reproduce the bytes exactly.
        auto decoded = BuddyAllocator::from_bytes(a.to_bytes());
        ASSERT_TRUE(decoded) << decoded.error().message();
        ASSERT_EQ(decoded->to_bytes(), a.to_bytes());
      }
      std::uint64_t used = 0;
      for (std::uint32_t p = 0; p < capacity; ++p) used += owner[p] != -1;
      // Runs after refused operations too, so a failed alloc or record_alloc that changed the
      // count is caught.
      ASSERT_EQ(a.count_allocated_pages(), used);
    }
  }
}

TEST(Decoders, CorruptionSweepNeverCrashes) {
  BuddyAllocator a(1000, 1024);
  (void)a.alloc(0);
  (void)a.alloc(4);
  const auto good = a.to_bytes();
  RegionTracker tracker(1000, 21);
  tracker.mark_free(3, 5);
  const auto good_tracker = tracker.to_bytes();
  std::mt19937_64 rng(7);
  int refused = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    auto bytes = good;
    // The mask lies between 1 and 255, so the byte really changes.
    bytes[i] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    auto d = BuddyAllocator::from_bytes(bytes);
    // Damage may go unnoticed by the decoder; what is required is that the accepted allocator can
    // still be used without a crash.
    if (!d) ++refused;
    else (void)d->alloc(0);
  }
  EXPECT_GT(refused, 0);
  // Unlike a changed byte, a shortened buffer must be refused at each length tried, the empty one
  // included.
  for (std::size_t cut = 0; cut < good.size(); cut += 7) {
    EXPECT_FALSE(BuddyAllocator::from_bytes(std::span(good).first(cut)));
  }
  for (std::size_t i = 0; i < good_tracker.size(); i += 3) {
    auto bytes = good_tracker;
    bytes[i] ^= 0xA5;
    auto d = RegionTracker::from_bytes(bytes);
    if (d) (void)d->find_region(0);
  }
}

// A fresh version-2 header as the page store writes it.
std::vector<std::uint8_t> golden_fresh_header() {
  // 64 bytes of fixed fields, then two 128-byte commit slots at 64 and 192: 320 in all.
  std::vector<std::uint8_t> h(320, 0);
  const std::uint8_t magic[9] = {'v', 'a', 's', 'k', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
  std::memcpy(h.data(), magic, 9);
  h[9] = 0x04;  // two-phase commit
  put_le32(h, 12, 4096);
  put_le32(h, 16, 130);
  put_le32(h, 20, 1048576);
  put_le32(h, 24, 0);
  put_le32(h, 28, 257);
  // Region 0 and order 0 add no bits, so the stored number is the index alone. 256 is the last of
  // the 257 data pages.
  put_le64(h, 32, 256);  // r0.256/0
  for (std::size_t slot : {64u, 192u}) {
    h[slot] = 2;
    // xxhsum -H2 of 0x02 followed by 111 zero bytes:
    // 4ca7048e71e219a786dbb7e9c93c73b6 (high half first)
    put_le64(h, slot + 112, 0x86dbb7e9c93c73b6ull);
    // The checksum covers the first 112 bytes of the slot and is stored low half first, the
    // reverse of the order in which the tool prints it.
    put_le64(h, slot + 120, 0x4ca7048e71e219a7ull);
  }
  return h;
}

TEST(Header, FreshHeaderEqualsGoldenBytes) {
  DatabaseHeader h;
  h.two_phase_commit = true;
  h.page_size = 4096;
  h.region_header_pages = 130;
  h.region_max_data_pages = 1048576;
  h.trailing_partial_region_pages = 257;
  h.region_tracker = {0, 256, 0};
  auto bytes = h.to_bytes(true);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), golden_fresh_header());
  auto parsed = parse_database_header(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->second.invalid_magic_number);
  EXPECT_FALSE(parsed->second.primary_corrupted);
  EXPECT_FALSE(parsed->second.secondary_corrupted);
  // The argument decides whether the magic number is written. A header without it still parses and
  // is only flagged, leaving the decision to the caller.
  auto no_magic = h.to_bytes(false);
  auto parsed2 = parse_database_header(no_magic);
  ASSERT_TRUE(parsed2);
  EXPECT_TRUE(parsed2->second.invalid_magic_number);
  auto golden = golden_fresh_header();
  // Bits 3 to 7 are dropped when parsing and not carried over: 0xFC goes in and 0x04 is written
  // back.
  golden[9] |= 0xF8;  // ignored flag bits
  auto parsed3 = parse_database_header(std::span<const std::uint8_t, 320>(golden.data(), 320));
  ASSERT_TRUE(parsed3);
  EXPECT_EQ(parsed3->first.to_bytes(true)[9], 0x04);
}

TEST(Header, EveryFlippedSlotByteIsDetected) {
  CommitSlot slot;
  slot.data_root = TreeRoot{{0, 5, 1}, 12345, 9};
  slot.transaction_id = 77;
  auto good = commit_slot_to_bytes(slot);
  // Starts at 1 because byte 0 is the format version, where a change can give an error and not a
  // corruption flag. The range includes the stored checksum itself, bytes 112 to 127.
  for (std::size_t i = 1; i < 128; ++i) {
    for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      auto bytes = good;
      bytes[i] ^= flip;
      auto parsed = parse_commit_slot(bytes);
      ASSERT_TRUE(parsed) << i;
      EXPECT_TRUE(parsed->second) << "byte " << i;
    }
  }
  // The version is judged before the checksum: neither changed copy has its checksum renewed, yet
  // the result names the version.
  auto v1 = good;
  v1[0] = 1;
  EXPECT_EQ(parse_commit_slot(v1).error().debug(), "UpgradeRequired(1)");
  auto v4 = good;
  v4[0] = 4;
  EXPECT_EQ(parse_commit_slot(v4).error().storage().message(),
            "DB corrupted: Expected file format version <= 3, found 4");
  auto absent = good;
  absent[1] = 0;  // presence byte 0: the root bytes are not looked at
  auto p = commit_slot_to_bytes(parse_commit_slot(absent)->first);
  EXPECT_EQ(p[1], 0);
  auto seven = good;
  // Any non-zero presence byte tested here counts as present, not just 1. The slot's content is
  // returned even though its checksum no longer matches.
  seven[1] = 7;
  EXPECT_TRUE(parse_commit_slot(seven)->first.data_root.has_value());
}

TEST(Header, PickCommitSlotTruthTable) {
  struct Case {
    bool two_phase, primary_bad, secondary_bad;
    std::uint64_t primary_id, secondary_id;
    int expected_primary;  // -1: error
    const char* error;
  };
  // With two-phase commit the primary stays, even if the secondary has a higher id, and a damaged
  // primary is an error. Without it, a damaged primary gives way to an intact secondary, and
  // between two intact slots the higher transaction id wins; a tie keeps the primary.
  const std::vector<Case> cases = {
      {true, false, false, 1, 2, 0, ""},
      {true, false, true, 1, 2, 0, ""},
      {true, true, false, 1, 2, -1, "DB corrupted: Primary is corrupted despite 2-phase commit"},
      {true, true, true, 1, 2, -1, "DB corrupted: Primary is corrupted despite 2-phase commit"},
      {false, true, false, 5, 4, 1, ""},
      {false, true, true, 5, 4, -1, "DB corrupted: Both commit slots are corrupted"},
      {false, false, false, 1, 2, 1, ""},
      {false, false, false, 2, 2, 0, ""},
      {false, false, false, 3, 2, 0, ""},
      {false, false, true, 1, 2, 0, ""},
  };
  for (const auto& c : cases) {
    DatabaseHeader h;
    h.two_phase_commit = c.two_phase;
    h.slots[0].transaction_id = c.primary_id;
    h.slots[1].transaction_id = c.secondary_id;
    HeaderCheck check{false, c.primary_bad, c.secondary_bad};
    // The choice is written into h.primary_slot; the return value only carries success or the
    // error. A new header starts with slot 0 as primary, which is why slots[0] gets the primary id
    // above.
    auto r = pick_commit_slot(h, check);
    if (c.expected_primary < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(h.primary_slot, c.expected_primary);
    }
  }
}

TEST(Checksum, MatchesTheReferenceTool) {
  // xxhsum -H2 of the empty input: 99aa06d3014798d86001c324468d497f
  Checksum128 empty = xxh3_128({});
  EXPECT_EQ(static_cast<std::uint64_t>(empty), 0x6001c324468d497full);
  EXPECT_EQ(static_cast<std::uint64_t>(empty >> 64), 0x99aa06d3014798d8ull);
}

}  // namespace
}  // namespace vask
