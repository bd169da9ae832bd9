// In-place leaf and branch changes: hand-assembled bytes for the layouts
// that matter, the room check on its exact thresholds, and long random runs
// where every change must leave the bytes a freshly written leaf of the
// same entries would have.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "btree/mutator.h"
#include "util/bytes.h"
#include "qiro/testing/bytes.h"

namespace vask {
namespace {

using qiro::test::u8_bytes;

using Page = std::vector<std::uint8_t>;


// A writable page over a copy of `bytes`, padded with 0xEE to `size`.
MutablePage page_of(const Page& bytes, std::size_t size, PageNumber number = {0, 1, 0}) {
  // The padding is a marker value: a change that writes past its last byte shows up where an
  // expected page reaches beyond the leaf. The size must be at least that of the bytes, since a
  // smaller resize would cut the leaf.
  Page padded = bytes;
  padded.resize(size, 0xEE);
  auto buffer = make_page_buffer(padded);
  return MutablePage(number, 0, std::move(buffer), nullptr);
}

// The caller chooses how much to compare; n must not exceed the page length.
Page prefix(const MutablePage& page, std::size_t n) { return {page.data().begin(), page.data().begin() + n}; }

// The first two fields are the key and value width. Without a width the leaf stores a four-byte
// end offset per entry, so these four cover both offset arrays, either one alone, and none.
const TreeParams kVarVar{std::nullopt, std::nullopt, bytes_compare};
const TreeParams kFixedKey{2, std::nullopt, bytes_compare};
const TreeParams kFixedValue{std::nullopt, 2, bytes_compare};
const TreeParams kFixedFixed{2, 2, bytes_compare};

// Two entries "ab" -> "x", "cd" -> "yz" (fixed values: "xy", "zw").
const Page kTwoVarVar = {1, 0, 2, 0, 22, 0, 0, 0, 24, 0, 0, 0, 25, 0, 0, 0, 27, 0, 0, 0,
                         'a', 'b', 'c', 'd', 'x', 'y', 'z'};
// End offsets count from the start of the page. With fixed keys only the value ends remain: 4
// header bytes plus two slots put the keys at 12 and the values at 16, so the values end at 17 and
// 19.
const Page kTwoFixedKey = {1, 0, 2, 0, 17, 0, 0, 0, 19, 0, 0, 0, 'a', 'b', 'c', 'd', 'x', 'y', 'z'};
const Page kTwoFixedValue = {1, 0, 2, 0, 14, 0, 0, 0, 16, 0, 0, 0, 'a', 'b', 'c', 'd', 'x', 'y', 'z', 'w'};
const Page kTwoFixedFixed = {1, 0, 2, 0, 'a', 'b', 'c', 'd', 'x', 'y', 'z', 'w'};

TEST(LeafMutator, ChangesGiveTheHandAssembledBytes) {
  struct Case {
    const char* name;
    TreeParams params;
    Page before;
    enum class Op { kInsert, kOverwrite, kRemove } op;
    std::size_t index;
    std::string key, value;
    Page after;  // the page's first after.size() bytes, stale tail included
  };
  using Op = Case::Op;
  // Inserting "b" -> "q" at 1 shows how an entry's place decides its shift. The key end before it
  // moves only by the new slots, 22 to 30, and the one after by the key as well, 24 to 33. The
  // value end before it moves by slots and key, 25 to 34, and the last by the new value too, 27 to
  // 37.
  const std::vector<Case> cases = {
      // Every old key end grows by 8 + klen, every value end by 8 + klen +
      // vlen; the new key starts at 12 + 8n.
      {"insert at 0, variable widths", kVarVar, kTwoVarVar, Op::kInsert, 0, "0", "vvv",
       {1, 0, 3, 0, 29, 0, 0, 0, 31, 0, 0, 0, 33, 0, 0, 0, 36, 0, 0, 0, 37, 0, 0, 0, 39, 0, 0, 0,
        '0', 'a', 'b', 'c', 'd', 'v', 'v', 'v', 'x', 'y', 'z'}},
      {"insert in the middle, variable widths", kVarVar, kTwoVarVar, Op::kInsert, 1, "b", "q",
       {1, 0, 3, 0, 30, 0, 0, 0, 31, 0, 0, 0, 33, 0, 0, 0, 34, 0, 0, 0, 35, 0, 0, 0, 37, 0, 0, 0,
        'a', 'b', 'b', 'c', 'd', 'x', 'q', 'y', 'z'}},
      {"append with an empty value", kVarVar, kTwoVarVar, Op::kInsert, 2, "e", "",
       {1, 0, 3, 0, 30, 0, 0, 0, 32, 0, 0, 0, 33, 0, 0, 0, 34, 0, 0, 0, 36, 0, 0, 0, 36, 0, 0, 0,
        'a', 'b', 'c', 'd', 'e', 'x', 'y', 'z'}},
      {"insert in the middle, fixed keys", kFixedKey, kTwoFixedKey, Op::kInsert, 1, "bb", "q",
       {1, 0, 3, 0, 23, 0, 0, 0, 24, 0, 0, 0, 26, 0, 0, 0, 'a', 'b', 'b', 'b', 'c', 'd', 'x', 'q', 'y', 'z'}},
      {"insert at 0, fixed widths", kFixedFixed, kTwoFixedFixed, Op::kInsert, 0, "00", "qq",
       {1, 0, 3, 0, '0', '0', 'a', 'b', 'c', 'd', 'q', 'q', 'x', 'y', 'z', 'w'}},
      {"overwrite with a shorter value", kVarVar, kTwoVarVar, Op::kOverwrite, 0, "ab", "",
       {1, 0, 2, 0, 22, 0, 0, 0, 24, 0, 0, 0, 24, 0, 0, 0, 26, 0, 0, 0, 'a', 'b', 'c', 'd', 'y', 'z', 'z'}},
      {"overwrite the last value with a longer one", kVarVar, kTwoVarVar, Op::kOverwrite, 1, "cd", "LONG",
       {1, 0, 2, 0, 22, 0, 0, 0, 24, 0, 0, 0, 25, 0, 0, 0, 29, 0, 0, 0, 'a', 'b', 'c', 'd', 'x', 'L', 'O', 'N', 'G'}},
      {"overwrite with the same length", kFixedValue, kTwoFixedValue, Op::kOverwrite, 0, "ab", "QR",
       {1, 0, 2, 0, 14, 0, 0, 0, 16, 0, 0, 0, 'a', 'b', 'c', 'd', 'Q', 'R', 'z', 'w', 0xEE}},
      {"remove the first entry, variable widths", kVarVar, kTwoVarVar, Op::kRemove, 0, "", "",
       // The offsets change in their old slots before the moves: the stale
       // copy of the second value end already holds its new value.
       {1, 0, 1, 0, 14, 0, 0, 0, 16, 0, 0, 0, 'c', 'd', 'y', 'z', 16, 0, 0, 0, 'a', 'b', 'c', 'd', 'x', 'y', 'z'}},
      {"remove the last entry, variable widths", kVarVar, kTwoVarVar, Op::kRemove, 1, "", "",
       {1, 0, 1, 0, 14, 0, 0, 0, 15, 0, 0, 0, 'a', 'b', 'x', 0, 27, 0, 0, 0, 'a', 'b', 'c', 'd', 'x', 'y', 'z'}},
      {"remove the last entry, fixed values", kFixedValue, kTwoFixedValue, Op::kRemove, 1, "", "",
       {1, 0, 1, 0, 10, 0, 0, 0, 'a', 'b', 'x', 'y', 'a', 'b', 'c', 'd', 'x', 'y', 'z', 'w'}},
      {"remove the first entry, fixed widths", kFixedFixed, kTwoFixedFixed, Op::kRemove, 0, "", "",
       {1, 0, 1, 0, 'c', 'd', 'z', 'w', 'x', 'y', 'z', 'w'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MutablePage page = page_of(c.before, 64);
    auto key = u8_bytes(c.key), value = u8_bytes(c.value);
    // An insertion or overwrite is made only after the room check agrees, the same order the
    // random test follows. A removal only shrinks the leaf, so it needs no check.
    if (c.op != Case::Op::kRemove) {
      ASSERT_TRUE(LeafMutator::has_room(page.data(), page.number(), c.index, c.op == Case::Op::kOverwrite, c.params,
                                        key, value));
    }
    LeafMutator m(page, c.params);
    if (c.op == Case::Op::kRemove) {
      m.remove(c.index);
    } else {
      m.insert(c.index, c.op == Case::Op::kOverwrite, key, value);
    }
    // Bytes behind the live entries are compared too where a case lists them, so changing the
    // order of the moves inside the mutator can fail here even if the leaf still reads correctly.
    EXPECT_EQ(prefix(page, c.after.size()), c.after);
  }
}

TEST(LeafMutator, RoomIsCountedToTheByte) {
  // "ab" -> "x", "cd" -> "yz" uses 27 bytes; the page length sets the room.
  struct Case {
    const char* name;
    TreeParams params;
    Page leaf;
    // The free space is this length minus the bytes the leaf uses; nothing in the leaf itself
    // records it.
    std::size_t page_length;
    PageNumber number;
    std::size_t index;
    bool overwrite;
    std::string key, value;
    bool room;
  };
  // The last field is the page order. The two base numbers differ only in it, and the order comes
  // from the number, not from the page length: the order 1 cases also use 64 bytes. That leaves 37
  // free, so the refused insertion of "b" is due to its position and not to space.
  const PageNumber base{0, 1, 0}, order1{0, 1, 1};
  // An insertion with variable widths costs key, value and two four-byte slots: "e" and "ff" need
  // 1 + 2 + 8 = 11. An overwrite costs only the growth of the value: "wxyz" over "yz" needs 2,
  // which 29 - 27 just provides, while "vwxyz" needs 3. An empty leaf is refused even with 60
  // bytes free.
  const std::vector<Case> cases = {
      {"variable: entry plus 8 slot bytes fits", kVarVar, kTwoVarVar, 27 + 11, base, 2, false, "e", "ff", true},
      {"variable: one byte short", kVarVar, kTwoVarVar, 27 + 10, base, 2, false, "e", "ff", false},
      {"fixed: exactly the entry", kFixedFixed, kTwoFixedFixed, 12 + 4, base, 0, false, "00", "qq", true},
      {"fixed: one byte short", kFixedFixed, kTwoFixedFixed, 12 + 3, base, 0, false, "00", "qq", false},
      {"shorter value on a full page", kVarVar, kTwoVarVar, 27, base, 1, true, "cd", "y", true},
      {"longer value, growth equals the free bytes", kVarVar, kTwoVarVar, 29, base, 1, true, "cd", "wxyz", true},
      {"longer value, one byte more than free", kVarVar, kTwoVarVar, 29, base, 1, true, "cd", "vwxyz", false},
      {"higher order: append fits", kVarVar, kTwoVarVar, 64, order1, 2, false, "e", "f", true},
      {"higher order: insertion before the last entry", kVarVar, kTwoVarVar, 64, order1, 1, false, "b", "f",
       false},
      {"higher order: overwrite anywhere", kVarVar, kTwoVarVar, 64, order1, 0, true, "ab", "xyz", true},
      {"empty leaf", kVarVar, {1, 0, 0, 0}, 64, base, 0, false, "a", "b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MutablePage page = page_of(c.leaf, c.page_length, c.number);
    EXPECT_EQ(LeafMutator::has_room(page.data(), c.number, c.index, c.overwrite, c.params, u8_bytes(c.key),
                                    u8_bytes(c.value)),
              c.room);
  }
}

TEST(LeafMutator, NoInsertionPastTheLargestEntryCount) {
  // Fixed two-byte keys and empty values: a leaf of 65,535 entries.
  const TreeParams params{2, 0, bytes_compare};
  std::vector<std::vector<std::uint8_t>> keys;
  // The high byte comes first, so the keys ascend in byte order. The last one is ff fe, which
  // leaves ff ff free as a key that belongs at the very end.
  for (std::size_t i = 0; i < kMaxPageEntries; ++i) keys.push_back({std::uint8_t(i >> 8), std::uint8_t(i)});
  std::vector<Entry> entries;
  for (const auto& k : keys) entries.push_back({k, {}});
  // The leaf takes 4 + 65,535 * 2 = 131,074 of these 262,144 bytes. Space is plentiful, so only
  // the entry count, held in two bytes of the header, can cause the refusal.
  Page full(1 << 18, 0);
  write_leaf(full, entries, params);
  const std::vector<std::uint8_t> key{0xff, 0xff}, none;
  EXPECT_FALSE(LeafMutator::has_room(full, {0, 1, 0}, kMaxPageEntries, false, params, key, none));
  // With one entry fewer, the same key on the same page must be accepted, which pins the limit
  // from both sides.
  entries.pop_back();
  write_leaf(full, entries, params);
  EXPECT_TRUE(LeafMutator::has_room(full, {0, 1, 0}, kMaxPageEntries - 1, false, params, key, none));
}

// Random changes on one page, each compared with a leaf written afresh
// from the expected entries (whose layout the page format tests pin).
TEST(LeafMutator, RandomChangesMatchAFreshlyWrittenLeaf) {
  for (const TreeParams& params : {kVarVar, kFixedKey, kFixedValue, kFixedFixed}) {
    SCOPED_TRACE(testing::Message() << "key width " << params.key_width.value_or(0) << ", value width "
                                    << params.value_width.value_or(0));
    // The fixed seed makes a failing step repeatable, and each width combination starts from it
    // again.
    std::mt19937 rng(7);
    // A fixed width gives exactly that length; otherwise the length runs from 0 to max inclusive,
    // so empty keys and values occur as well.
    auto random_text = [&](std::optional<std::uint32_t> width, std::size_t max) {
      std::size_t n = width ? *width : rng() % (max + 1);
      std::vector<std::uint8_t> out(n);
      for (auto& b : out) b = static_cast<std::uint8_t>('a' + rng() % 26);
      return out;
    };
    // The map keeps its keys in byte order, so a position in the map is also the entry's index in
    // the leaf.
    std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> model;
    auto first = random_text(params.key_width, 6);
    model[first] = random_text(params.value_width, 12);
    std::vector<Entry> entries;
    // Refills the shared entry list from the model and writes it into a page of exactly the
    // computed leaf size, so the result has no tail and its length says how much of the changed
    // page is live.
    auto expected_layout = [&] {
      entries.clear();
      std::size_t kb = 0, vb = 0;
      for (const auto& [k, v] : model) {
        entries.push_back({k, v});
        kb += k.size();
        vb += v.size();
      }
      Page fresh(leaf_size(entries.size(), kb, vb, params), 0);
      write_leaf(fresh, entries, params);
      return fresh;
    };
    MutablePage page = page_of(expected_layout(), 512);
    for (int step = 0; step < 3000; ++step) {
      auto leaf = *LeafView::make(page.data(), page.number(), params);
      // 0 writes a random key, which may already exist, 1 overwrites an existing key, and 2
      // removes one. With a single entry left, 2 falls through to a random key, so the leaf never
      // becomes empty.
      const int op = static_cast<int>(rng() % 3);
      if (op == 2 && model.size() > 1) {
        auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
        // The index must be taken before the erase, which invalidates the iterator.
        std::size_t i = static_cast<std::size_t>(std::distance(model.begin(), it));
        model.erase(it);
        LeafMutator(page, params).remove(i);
      } else {
        auto key = op == 1 ? std::next(model.begin(), static_cast<long>(rng() % model.size()))->first
                           : random_text(params.key_width, 6);
        auto value = random_text(params.value_width, 12);
        // The search gives the insertion position or the index of the equal key, and its found
        // flag serves as the overwrite flag for both calls below.
        auto [i, found] = *leaf.search(key);
        // A full page skips the step before the model changes, so model and page stay in
        // agreement.
        if (!LeafMutator::has_room(page.data(), page.number(), i, found, params, key, value)) continue;
        LeafMutator(page, params).insert(i, found, key, value);
        model[key] = value;
      }
      Page want = expected_layout();
      // Only live bytes are compared, because a fresh leaf has no stale tail to match. The
      // assertion stops at the first step that differs, before later changes blur the cause.
      ASSERT_EQ(prefix(page, want.size()), want) << "step " << step;
    }
  }
}

TEST(BranchMutator, RewritesOneChildSlotOnly) {
  // One separator "k": checksums at 8 and 24, page numbers at 40 and 48,
  // the key end offset at 56 and the key at 60.
  Page before(61, 0);
  before[0] = 2;
  before[2] = 1;
  // Each byte holds its own offset, so a write to the wrong slot or a shifted copy is visible.
  for (std::size_t i = 8; i < 56; ++i) before[i] = static_cast<std::uint8_t>(i);
  before[56] = 61;
  before[60] = 'k';
  MutablePage page = page_of(before, 61);
  const PageNumber child{1, 2, 3};
  // Child 1 is the second of two: its checksum lies at 8 + 16 = 24 and its page number at 40 + 8 =
  // 48.
  BranchMutator(page).write_child(1, child, (static_cast<Checksum128>(0x0102030405060708ull) << 64) | 999);
  Page after = before;
  // Little-endian, low half first: 999 is 0x03e7, giving e7 03, and the high half follows from 08
  // down to 01.
  const std::uint8_t checksum[16] = {0xe7, 3, 0, 0, 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  std::copy(std::begin(checksum), std::end(checksum), after.begin() + 24);
  // The expected number goes through the same conversion helper, so this pins where it is stored,
  // not how its fields are packed.
  put_u64(after.data() + 48, page_number_to_u64(child));
  EXPECT_EQ(prefix(page, 61), after);
}

}  // namespace
}  // namespace vask
