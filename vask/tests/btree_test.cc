// B-tree pages pinned with hand-assembled bytes, and the tree operations
// driven at random against std::map with a structural check after each.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "btree/btree.h"
#include "page_store/page_manager.h"
#include "support/fault_backend.h"
#include "support/fault_page_store.h"
#include "qiro/testing/bytes.h"

namespace vask {
namespace {

using qiro::test::u8_bytes;

using testing::FaultBackend;
using testing::memory_file;


// A checksum as `xxhsum -H2` prints it: the high half, then the low half.
constexpr Checksum128 xxh128_printed(std::uint64_t high, std::uint64_t low) {
  // Widening to 128 bits has to come before the shift, since shifting a 64-bit value by 64 is
  // undefined. With high 1 and low 2 the result is 2^64 + 2.
  return (static_cast<Checksum128>(high) << 64) | low;
}

// End offsets count from the start of the page, not from the start of the data. With both widths
// variable, the 4 header bytes and four 4-byte ends take 20 bytes, so "ab" ends at 22, "cd" at 24,
// "x" at 25 and "yz" at 27. A fixed width drops its end table and moves everything after it
// forward: with keys fixed at 2, the data starts at 12 and the value ends become 17 and 19.
TEST(PageFormat, LeafLayoutsOfEveryWidthCombination) {
  struct Case {
    // An empty width means variable length and puts a table of ends in the page. A set width
    // leaves the table out, because positions follow from the index.
    std::optional<std::uint32_t> kw, vw;
    std::vector<std::uint8_t> expected;
    Checksum128 checksum;  // xxhsum -H2 over `expected`, taken once by hand
  };
  // Two entries: keys "ab","cd", values "x","yz" (variable) or "xy","zw" (fixed 2).
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt,
       {1, 0, 2, 0, /*key ends*/ 22, 0, 0, 0, 24, 0, 0, 0, /*value ends*/ 25, 0, 0, 0, 27, 0, 0, 0,
        'a', 'b', 'c', 'd', 'x', 'y', 'z'},
       xxh128_printed(0xac2bd5ec0e36cc26, 0xec8a16a33406b55c)},
      {2, std::nullopt,
       {1, 0, 2, 0, /*value ends*/ 17, 0, 0, 0, 19, 0, 0, 0, 'a', 'b', 'c', 'd', 'x', 'y', 'z'},
       xxh128_printed(0x45d5018be039cda6, 0x9e40aa341e9282af)},
      {std::nullopt, 2,
       {1, 0, 2, 0, /*key ends*/ 14, 0, 0, 0, 16, 0, 0, 0, 'a', 'b', 'c', 'd', 'x', 'y', 'z', 'w'},
       xxh128_printed(0x9d8dabe9d6399077, 0x46303a59159adb55)},
      {2, 2, {1, 0, 2, 0, 'a', 'b', 'c', 'd', 'x', 'y', 'z', 'w'},
       xxh128_printed(0x753bd5c5759889a8, 0xd52b04b9c4db669e)},
  };
  for (const auto& c : cases) {
    TreeParams p{c.kw, c.vw, bytes_compare};
    auto v0 = c.vw ? u8_bytes("xy") : u8_bytes("x");
    auto v1 = c.vw ? u8_bytes("zw") : u8_bytes("yz");
    auto k0 = u8_bytes("ab"), k1 = u8_bytes("cd");
    Entry entries[2] = {{k0, v0}, {k1, v1}};
    // The longest layout uses 27 bytes, so 64 leaves a tail in each case for the checks on unused
    // bytes below.
    std::vector<std::uint8_t> page(64, 0);
    write_leaf(page, entries, p);
    EXPECT_EQ(std::vector<std::uint8_t>(page.begin(), page.begin() + c.expected.size()), c.expected);
    auto view = LeafView::make(page, {0, 7, 0}, p);
    ASSERT_TRUE(view);
    EXPECT_EQ(*view->total_length(), c.expected.size());
    auto e1 = view->entry(1);
    EXPECT_EQ(std::vector<std::uint8_t>(e1->value.begin(), e1->value.end()), v1);
    // The checksum covers exactly the used bytes: the unused tail may hold
    // anything, the reserved byte may not.
    EXPECT_EQ(*leaf_checksum(page, {0, 7, 0}, p), c.checksum);
    // The first byte past the data and the last byte of the page are both changed, so a checksum
    // that ran over by one byte or covered the whole page would differ.
    page[c.expected.size()] = 0x5A;
    page.back() = 0xA5;
    EXPECT_EQ(*leaf_checksum(page, {0, 7, 0}, p), c.checksum);
    page[1] = 0xAA;
    EXPECT_NE(*leaf_checksum(page, {0, 7, 0}, p), c.checksum);
  }
}

TEST(PageFormat, ChecksumsMatchTheReferenceToolOnEveryInputLength) {
  // Short, medium and long inputs take different paths through XXH3; the
  // expected values come from xxhsum -H2 over the same hand-assembled bytes.
  TreeParams var{std::nullopt, std::nullopt, bytes_compare};
  // This is the 27-byte variable layout again with 0xAA in the reserved byte, so its expected
  // checksum differs from the one for a zero there.
  std::vector<std::uint8_t> reserved = {1, 0xAA, 2, 0, 22, 0, 0, 0, 24, 0, 0, 0, 25, 0, 0, 0, 27, 0, 0, 0,
                                        'a', 'b', 'c', 'd', 'x', 'y', 'z'};
  // The zeros added here lie past the last value end, 27, and so do not enter the checksum.
  reserved.resize(4096, 0);
  EXPECT_EQ(*leaf_checksum(reserved, {0, 7, 0}, var), xxh128_printed(0xe8de02a6a2a54cc9, 0x398b71093b362abb));

  TreeParams fixed{8, 8, u64_compare};
  struct Case {
    std::uint16_t n;
    Checksum128 checksum;
  };
  // A page of n pairs uses 4 + 16n bytes: 324 for n = 20 and 3204 for n = 200. Both are above the
  // 240 bytes where XXH3 switches to its long-input loop, and the second also spans several of its
  // 1024-byte blocks.
  for (const Case& c : {Case{20, xxh128_printed(0xf31400db4cc51be9, 0xd79f2a63ffb4cc24)},
                        Case{200, xxh128_printed(0x198acdacf58b3dcd, 0x1ed54ad35468ee21)}}) {
    // Keys 0..n-1 and values 10 times the key, all u64 little-endian.
    std::vector<std::uint8_t> page(4096, 0xEE);
    // The bytes the loop does not overwrite keep the 0xEE fill, so hashing beyond the used length
    // would give a different result.
    page[0] = 1;
    page[1] = 0;
    page[2] = static_cast<std::uint8_t>(c.n);
    page[3] = static_cast<std::uint8_t>(c.n >> 8);
    for (std::uint64_t i = 0; i < c.n; ++i) {
      for (int b = 0; b < 8; ++b) {
        page[4 + 8 * i + b] = static_cast<std::uint8_t>(i >> (8 * b));
        // The values begin only after all n keys. For n = 20, key 3 sits at 4 + 24 = 28 and its
        // value 30 at 4 + 160 + 24 = 188.
        page[4 + 8 * c.n + 8 * i + b] = static_cast<std::uint8_t>((i * 10) >> (8 * b));
      }
    }
    EXPECT_EQ(*leaf_checksum(page, {0, 7, 0}, fixed), c.checksum) << c.n;
  }

  // Stored form: low half first, each half little-endian.
  std::array<std::uint8_t, 16> stored{};
  // The low half ends in 669e, so the stored bytes start 9e 66; the high half begins at byte 8
  // with a8.
  checksum_to_le_bytes(xxh128_printed(0x753bd5c5759889a8, 0xd52b04b9c4db669e), stored);
  const std::array<std::uint8_t, 16> expected = {0x9e, 0x66, 0xdb, 0xc4, 0xb9, 0x04, 0x2b, 0xd5,
                                                 0xa8, 0x89, 0x98, 0x75, 0xc5, 0xd5, 0x3b, 0x75};
  EXPECT_EQ(stored, expected);
}

// The keys go in as "cd" then "ab", so the leaf matches the reference bytes only if the insert
// keeps entries in key order rather than in order of arrival.
TEST(PageFormat, FinalisedRootOfOneLeafCarriesTheReferenceChecksum) {
  auto store = *PageManager::open(std::make_unique<FaultBackend>(memory_file()), PageStoreOptions{});
  TreeParams params{std::nullopt, std::nullopt, bytes_compare};
  std::optional<TreeRoot> root;
  std::vector<PageNumber> freed;
  MutationContext ctx{*store, params, nullptr, freed, true};
  ASSERT_TRUE(btree_insert(ctx, root, u8_bytes("cd"), u8_bytes("yz")));
  ASSERT_TRUE(btree_insert(ctx, root, u8_bytes("ab"), u8_bytes("x")));
  // Inserts leave a placeholder in the root, and the real checksum exists only once
  // finalize_dirty_checksums has run.
  EXPECT_EQ(root->checksum, kPendingChecksum);
  auto fin = finalize_dirty_checksums(*store, params, root);
  // The outer check is for a storage error, the inner one for an empty tree, which has no root.
  ASSERT_TRUE(fin && *fin);
  // The leaf is the two-entry variable page above, byte for byte.
  EXPECT_EQ((*fin)->checksum, xxh128_printed(0xac2bd5ec0e36cc26, 0xec8a16a33406b55c));
  // Finalising fills in the checksum and leaves the root on the page it already had.
  EXPECT_EQ((*fin)->root, root->root);
  EXPECT_EQ((*fin)->length, 2u);
  EXPECT_TRUE(*verify_checksum(*store, params, *fin));
  auto wrong = *fin;
  // A mismatch comes back as the value false, not as an error, so the result can still be
  // dereferenced here.
  wrong->checksum = kPendingChecksum;
  EXPECT_FALSE(*verify_checksum(*store, params, wrong));
}

// A branch with n keys has n + 1 children. After 8 header bytes come 16 bytes of checksum per
// child, 8 bytes of page number per child, the 4-byte key ends and then the key bytes. For one key
// that is 8 + 32 + 16 + 4 = 60, so "m" is at 60 and ends at 61.
TEST(PageFormat, BranchLayoutAndChecksumReference) {
  TreeParams p{std::nullopt, std::nullopt, bytes_compare};
  ChildRef children[2] = {{{0, 1, 0}, 0x11}, {{0, 2, 0}, 0x22}};
  auto key = u8_bytes("m");
  ByteView keys[1] = {key};
  std::vector<std::uint8_t> page(4096, 0);
  write_branch(page, children, keys, p);
  std::vector<std::uint8_t> expected(61, 0);
  expected[0] = 2;
  // The stored count is the number of keys, not of children, so two children give 1.
  expected[2] = 1;
  expected[8] = 0x11;   // checksum of child 0
  expected[24] = 0x22;  // checksum of child 1
  expected[40] = 1;     // page number r0.1/0
  expected[48] = 2;     // page number r0.2/0
  expected[56] = 61;    // end of key 0
  expected[60] = 'm';
  EXPECT_EQ(std::vector<std::uint8_t>(page.begin(), page.begin() + 61), expected);
  // xxhsum -H2 over these 61 bytes: taken once from the reference tool.
  EXPECT_EQ(*branch_checksum(page, {0, 9, 0}, p), xxh128_printed(0xbf57642638271ad9, 0x9e551a4c3938d7f2));
  auto view = BranchView::make(page, {0, 9, 0}, p);
  // A key equal to the separator goes left: a separator is an inclusive upper bound for the child
  // before it. Only keys above "m" reach child 1.
  EXPECT_EQ(*view->search(u8_bytes("m")), 0u);
  EXPECT_EQ(*view->search(u8_bytes("a")), 0u);
  EXPECT_EQ(*view->search(u8_bytes("z")), 1u);
  std::array<std::uint8_t, 16> stored{};
  checksum_to_le_bytes(kPendingChecksum, stored);
  // The placeholder is written low byte first as well, so these two bytes mean its low 16 bits are
  // 0x03E7.
  EXPECT_EQ(stored[0], 0xE7);
  EXPECT_EQ(stored[1], 0x03);
}

// A checksum needs the entry count and the last end offset to know how many bytes to cover. A page
// where these make no sense must therefore yield an error naming the page, not a checksum over
// some other range.
TEST(PageFormat, CorruptionTexts) {
  TreeParams var{std::nullopt, std::nullopt, bytes_compare};
  TreeParams fixed{8, 8, u64_compare};
  std::vector<std::uint8_t> empty_leaf(4096, 0);
  empty_leaf[0] = 1;
  std::vector<std::uint8_t> empty_branch(4096, 0);
  empty_branch[0] = 2;
  std::vector<std::uint8_t> far_leaf(4096, 0);
  far_leaf[0] = 1;
  far_leaf[2] = 1;
  // With one pair and both widths variable, the key end is at byte 4 and the value end at byte 8.
  far_leaf[8] = 0xFF;
  far_leaf[9] = 0xFF;  // value end 65535
  std::vector<std::uint8_t> far_branch(4096, 0);
  far_branch[0] = 2;
  far_branch[2] = 1;
  // With one key the two children take 2 * 24 bytes after the 8-byte header, which puts the end of
  // key 0 at 56.
  far_branch[56] = 0xFF;
  far_branch[57] = 0xFF;
  // The count claims 200 entries in a page of 4 bytes, so the end of the last one, index 199, lies
  // outside the data.
  std::vector<std::uint8_t> tiny_leaf = {1, 0, 200, 0};
  std::vector<std::uint8_t> tiny_branch = {2, 0, 200, 0};
  struct Case {
    std::expected<Checksum128, StorageError> got;
    std::string expected;
  };
  PageNumber p7{0, 7, 0};
  const std::vector<Case> cases = {
      {leaf_checksum(empty_leaf, p7, var), "DB corrupted: Leaf page r0.7/0 corrupted. Number of pairs is zero"},
      {branch_checksum(empty_branch, p7, var), "DB corrupted: Branch page r0.7/0 corrupted. Number of keys is zero"},
      {leaf_checksum(far_leaf, p7, var), "DB corrupted: Leaf page r0.7/0 corrupted. Last offset 65535 beyond end of data 4096"},
      {branch_checksum(far_branch, p7, var), "DB corrupted: Branch page r0.7/0 corrupted. Last offset 65535 beyond end of data 4096"},
      {leaf_checksum(tiny_leaf, p7, var), "DB corrupted: Leaf page r0.7/0 corrupted. Couldn't find offset for pair 199"},
      {branch_checksum(tiny_branch, p7, var), "DB corrupted: Branch page r0.7/0 corrupted. Can't find offset for key 199"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), c.expected);
  }
  // With both widths fixed there is no end table. Bytes 8 and 9 are then part of the 8-byte key at
  // 4, and the used length is 4 + 16 = 20, so the same page is well formed.
  EXPECT_TRUE(leaf_checksum(far_leaf, p7, fixed));
}

// Carries one tree's store, root and list of freed pages from one operation to the next. Pages in
// the freed list still count as allocated until commit() hands them back.
struct TreeHarness {
  std::shared_ptr<PageManager> store;
  TreeParams params;
  std::optional<TreeRoot> root;
  std::vector<PageNumber> freed;
  // commit() increments before use, so the first commit is transaction 2.
  std::uint64_t txn = 1;

  explicit TreeHarness(TreeParams p, std::uint32_t page_size = 4096) : params(p) {
    PageStoreOptions options;
    options.page_size = page_size;
    store = *PageManager::open(std::make_unique<FaultBackend>(memory_file()), options);
  }
  // A context can be made afresh for each operation, because the freed pages collect in the
  // harness's own list and outlive it.
  MutationContext ctx() { return MutationContext{*store, params, nullptr, freed, true}; }

  // Key order, separators, counts, no empty leaf; returns base pages used.
  std::uint64_t validate(const std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>>& model) {
    std::vector<std::vector<std::uint8_t>> keys;
    std::uint64_t pages = 0;
    // Catches a page that two parents point to, or a cycle, which would otherwise recurse without
    // end.
    std::set<PageNumber> seen;
    // A subtree may hold keys above low, exclusive, up to high, inclusive; a null pointer means no
    // limit on that side. The ASSERT macros inside return from one call of walk only, so siblings
    // are still visited and the caller has to test for a fatal failure.
    std::function<void(PageNumber, const std::vector<std::uint8_t>*, const std::vector<std::uint8_t>*)> walk =
        [&](PageNumber page, const std::vector<std::uint8_t>* low, const std::vector<std::uint8_t>* high) {
          ASSERT_TRUE(seen.insert(page).second) << "page reached twice";
          // A page of order k covers 2^k base pages, so one of order 3 counts as 8. The sum is in
          // the same unit as count_allocated_pages().
          pages += 1ull << page.order;
          auto read = store->get_page(page);
          ASSERT_TRUE(read);
          ByteView b = read->data();
          if (b[0] == kLeafPage) {
            auto leaf = LeafView::make(b, page, params);
            ASSERT_TRUE(leaf) << leaf.error().message();
            for (std::size_t i = 0; i < leaf->count(); ++i) {
              auto e = leaf->entry(i);
              ASSERT_TRUE(e);
              std::vector<std::uint8_t> k(e->key.begin(), e->key.end());
              if (low) {
                ASSERT_GT(params.compare(k, *low), 0);
              }
              if (high) {
                ASSERT_LE(params.compare(k, *high), 0);
              }
              auto it = model.find(k);
              ASSERT_NE(it, model.end());
              ASSERT_EQ(std::vector<std::uint8_t>(e->value.begin(), e->value.end()), it->second);
              keys.push_back(k);
            }
            return;
          }
          auto branch = BranchView::make(b, page, params);
          ASSERT_TRUE(branch);
          std::vector<std::vector<std::uint8_t>> seps;
          for (std::size_t i = 0; i < branch->key_count(); ++i) {
            auto k = branch->key(i);
            seps.emplace_back(k->begin(), k->end());
            if (i > 0) {
              ASSERT_LT(params.compare(seps[i - 1], seps[i]), 0);
            }
          }
          // The recursion gets pointers into seps, so this loop must not start until seps has
          // stopped growing. With separators d and m, child 0 gets (low, d], child 1 (d, m] and
          // child 2 (m, high].
          for (std::size_t i = 0; i <= branch->key_count(); ++i) {
            walk(branch->child(i), i == 0 ? low : &seps[i - 1], i == branch->key_count() ? high : &seps[i]);
          }
        };
    if (root) walk(root->root, nullptr, nullptr);
    // Each key walked was found in the model and the keys are checked below to be strictly
    // ascending, so equal counts mean that none is missing.
    EXPECT_EQ(keys.size(), model.size());
    EXPECT_EQ(root ? root->length : 0, model.size());
    for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_LT(params.compare(keys[i - 1], keys[i]), 0);
    return pages;
  }

  // The order matters: the root passed to the commit must already carry its final checksum, and
  // the freed pages go back to the store only after the commit has succeeded, as the previously
  // committed tree may still use them.
  void commit() {
    auto fin = finalize_dirty_checksums(*store, params, root);
    ASSERT_TRUE(fin);
    root = *fin;
    ASSERT_TRUE(*verify_checksum(*store, params, root));
    ASSERT_TRUE(store->durable_commit(root, std::nullopt, std::nullopt, ++txn, false, false));
    for (auto p : freed) ASSERT_TRUE(store->free_page(p, nullptr));
    // Without this the next commit would free the same pages a second time.
    freed.clear();
  }
};

std::vector<std::uint8_t> random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>('a' + rng() % 26);
  return v;
}

struct ModelCase {
  const char* name;
  std::optional<std::uint32_t> kw, vw;
  std::uint32_t page_size;
  // Exclusive limit on the length of the occasional long value; not used when the value width is
  // fixed.
  std::size_t max_value;
  int ops;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// messages.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class BtreeModel : public ::testing::TestWithParam<ModelCase> {};

// Each step applies one random operation to the tree and to the model, compares what the tree
// returned, then walks the whole tree and accounts for its pages. A failure thus shows up at the
// step that caused it.
TEST_P(BtreeModel, MatchesAMapWithAValidTreeAfterEveryOperation) {
  const ModelCase c = GetParam();
  // Fixed-width keys are compared as integers, which fits make_key: it builds 8-byte keys whenever
  // a key width is set.
  TreeHarness h(TreeParams{c.kw, c.vw, c.kw ? u64_compare : bytes_compare}, c.page_size);
  std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> model;
  auto less = [&](const auto& a, const auto& b) { return h.params.compare(a, b) < 0; };
  // The seed comes from the case name and not from a clock, so renaming a case changes its
  // sequence of operations.
  std::mt19937_64 rng(std::hash<std::string>{}(c.name));
  auto make_key = [&] {
    if (c.kw) {
      std::vector<std::uint8_t> k(8, 0);
      // Only 400 different keys exist, so inserts often replace a value and the tree both grows
      // and shrinks.
      std::uint64_t v = rng() % 400;
      std::memcpy(k.data(), &v, 8);
      return k;
    }
    return random_bytes(rng, 1 + rng() % 12);
  };
  auto make_value = [&] {
    if (c.vw) return random_bytes(rng, *c.vw);
    // About one value in eight may be long, up to max_value - 1; the others stay under 40 bytes,
    // and length 0 can occur. With a limit of 1500 and 512-byte pages, some values are larger than
    // a base page.
    std::size_t n = rng() % 8 == 0 ? rng() % c.max_value : rng() % 40;
    return random_bytes(rng, n);
  };
  // Taken before the first insert, so pages the store holds for itself are not mistaken for leaked
  // tree pages.
  std::uint64_t base_allocated = h.store->count_allocated_pages();
  for (int step = 0; step < c.ops; ++step) {
    // Out of ten steps, on average five insert, three remove, one scans a range and one commits.
    int op = rng() % 10;
    auto ctx = h.ctx();
    if (op < 5) {
      auto k = make_key();
      auto v = make_value();
      auto old = btree_insert(ctx, h.root, k, v);
      ASSERT_TRUE(old) << old.error().message();
      auto it = model.find(k);
      ASSERT_EQ(old->has_value(), it != model.end());
      if (it != model.end()) {
        ASSERT_EQ(old->value().to_vector(), it->second);
      }
      model[k] = v;
    } else if (op < 8) {
      std::vector<std::uint8_t> k;
      // Three out of four removals pick a key that is present; the rest draw a random one, which
      // also covers removing an absent key.
      if (!model.empty() && rng() % 4) {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        k = it->first;
      } else {
        k = make_key();
      }
      auto removed = btree_remove(ctx, h.root, k);
      ASSERT_TRUE(removed) << removed.error().message();
      auto it = model.find(k);
      ASSERT_EQ(removed->has_value(), it != model.end());
      if (it != model.end()) {
        ASSERT_EQ(removed->value().to_vector(), it->second);
        model.erase(it);
      }
    } else if (op < 9) {
      auto a = make_key(), b = make_key();
      // Puts the bounds in tree order. If both are equal, the half-open range is empty and so is
      // the expected list.
      if (less(b, a)) std::swap(a, b);
      auto iter = RangeIter::open(*h.store, h.params, h.root, Bound::included(a), Bound::excluded(b));
      ASSERT_TRUE(iter);
      std::vector<std::vector<std::uint8_t>> got, want;
      while (true) {
        auto item = iter->next();
        ASSERT_TRUE(item);
        if (!*item) break;
        got.push_back((*item)->key.to_vector());
      }
      for (const auto& [k, v] : model) {
        if (!less(k, a) && less(k, b)) want.push_back(k);
      }
      // The model orders keys by bytes, the tree by its own comparison. As little-endian integers,
      // 256 is stored as 00 01 and comes before 1, stored as 01 00, in the map, so the expected
      // keys need sorting again.
      std::sort(want.begin(), want.end(), less);
      ASSERT_EQ(got, want);
    } else {
      h.commit();
    }
    std::uint64_t reachable = h.validate(model);
    // An ASSERT that fails inside validate() or commit() leaves only that helper, so the test must
    // stop itself here.
    if (::testing::Test::HasFatalFailure()) return;
    // No page leaked: allocated = reachable + listed for the commit.
    std::uint64_t listed = 0;
    for (auto p : h.freed) listed += 1ull << p.order;
    // A page replaced by a copy stays allocated and listed while its successor becomes reachable,
    // so both are counted. Right after a commit the list is empty, and only the reachable pages
    // are left above the baseline.
    ASSERT_EQ(h.store->count_allocated_pages(), base_allocated + reachable + listed) << "step " << step;
    auto k = make_key();
    auto got = btree_get(*h.store, h.params, h.root, k);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->has_value(), model.contains(k));
    // The copying lookup from the root page finds the same.
    if (h.root) {
      auto root_page = h.store->get_page(h.root->root);
      ASSERT_TRUE(root_page);
      auto copied = btree_copy_from(*h.store, h.params, *root_page, k);
      ASSERT_TRUE(copied);
      ASSERT_EQ(copied->has_value(), got->has_value());
      if (*copied) ASSERT_EQ(**copied, (*got)->to_vector());
    }
  }
  // Changes made since the last random commit get their checksums computed and verified too.
  h.commit();
}

// The name generator's results become part of the test names, so case names must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Widths, BtreeModel,
    ::testing::Values(ModelCase{"variable_4096", std::nullopt, std::nullopt, 4096, 12000, 1500},
                      ModelCase{"variable_512", std::nullopt, std::nullopt, 512, 1500, 2000},
                      ModelCase{"fixed_4096", 8, 8, 4096, 8, 4000},
                      ModelCase{"fixed_512", 8, 8, 512, 8, 4000},
                      ModelCase{"fixedkey_512", 8, std::nullopt, 512, 1500, 3000}),
    [](const auto& info) { return std::string(info.param.name); });

// Even keys from 0 to 2998 make 1500 entries. A 512-byte leaf with 8-byte keys and values holds at
// most (512 - 4) / 16 = 31 of them, which forces many leaves under several branches.
TEST(Btree, RangeBoundsAndAThreeLevelScanReadsEachLeafOnce) {
  TreeHarness h(TreeParams{8, 8, u64_compare}, 512);
  auto key = [](std::uint64_t v) {
    std::vector<std::uint8_t> k(8);
    std::memcpy(k.data(), &v, 8);
    return k;
  };
  for (std::uint64_t i = 0; i < 3000; i += 2) {
    auto ctx = h.ctx();
    ASSERT_TRUE(btree_insert(ctx, h.root, key(i), key(i * 10)));
  }
  testing::FaultPageStore counting(*h.store);
  // Reads go through the counting store. The checks are EXPECT because ASSERT cannot be used in a
  // lambda that returns a value, so the loop needs its own exit on an error.
  auto scan = [&](Bound start, Bound end) {
    std::vector<std::uint64_t> out;
    auto it = RangeIter::open(counting, h.params, h.root, std::move(start), std::move(end));
    EXPECT_TRUE(it);
    while (true) {
      auto item = it->next();
      EXPECT_TRUE(item);
      if (!item || !*item) break;
      std::uint64_t v;
      std::memcpy(&v, (*item)->key.value().data(), 8);
      out.push_back(v);
    }
    return out;
  };
  auto all = scan(Bound::unbounded(), Bound::unbounded());
  ASSERT_EQ(all.size(), 1500u);
  int leaves = 0, depth_pages = 0;
  // The counts must be looked at before the bounded scans below, which read the same pages again
  // through the same counter.
  for (auto [page, n] : counting.reads()) {
    EXPECT_EQ(n, 1) << page_number_text(page);
    // Reads from the underlying store, so this inspection does not add to the counts being
    // iterated.
    auto read = h.store->get_page(page);
    if (read->data()[0] == kLeafPage) ++leaves;
    else ++depth_pages;
  }
  EXPECT_GT(leaves, 30);
  EXPECT_GT(depth_pages, 2);  // a root and more than one branch below it
  struct Case {
    Bound start, end;
    std::vector<std::uint64_t> expected;
  };
  // Odd bounds such as 11 fall between stored keys and must land on the next one, 12. The empty
  // results cover a start at or past the last key, 2998, and an end before the first.
  const std::vector<Case> cases = {
      {Bound::included(key(10)), Bound::included(key(14)), {10, 12, 14}},
      {Bound::excluded(key(10)), Bound::excluded(key(14)), {12}},
      {Bound::included(key(11)), Bound::excluded(key(16)), {12, 14}},
      {Bound::excluded(key(2998)), Bound::unbounded(), {}},
      {Bound::unbounded(), Bound::excluded(key(0)), {}},
      {Bound::unbounded(), Bound::included(key(2)), {0, 2}},
      {Bound::included(key(5000)), Bound::unbounded(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.start, c.end), c.expected);
}

// Damaged pages of a committed three-level tree, read from the file: the
// copying lookup reports each as the lookup that keeps its page does, both
// when the page comes from the read cache and when it is read again from
// the thread's recent pages, and finds every key of the pages it passes.
TEST(Btree, CopyingLookupReportsDamagedPagesAsTheKeepingLookup) {
  enum class Damage { kLeafCount, kLeafKeyEnd, kBranchType, kBranchKeyEnd };
  for (Damage damage : {Damage::kLeafCount, Damage::kLeafKeyEnd, Damage::kBranchType, Damage::kBranchKeyEnd}) {
    SCOPED_TRACE(static_cast<int>(damage));
    auto file = memory_file();
    PageStoreOptions options;
    options.page_size = 512;
    auto store = *PageManager::open(std::make_unique<FaultBackend>(file), options);
    // Only branch pages qualify as recent pages; the test for an empty view guards the read of its
    // first byte.
    store->keep_recent_pages([](ByteView page) { return !page.empty() && page[0] == kBranchPage; });
    TreeParams params{std::nullopt, std::nullopt, bytes_compare};
    std::optional<TreeRoot> root;
    std::vector<PageNumber> freed;
    MutationContext ctx{*store, params, nullptr, freed, true};
    // Padding to four digits makes byte order follow numeric order, so key(0) is in the leftmost
    // leaf and key(399) in the rightmost.
    auto key = [](int i) { return u8_bytes(fmt::format("key{:04}", i)); };
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(btree_insert(ctx, root, key(i), u8_bytes(std::string(20, 'v'))));
    root = *finalize_dirty_checksums(*store, params, root);
    ASSERT_TRUE(store->durable_commit(root, std::nullopt, std::nullopt, 2, false, false));
    // Fetched before the damage and passed to each lookup below, so the descent starts from an
    // intact root and meets the damage further down.
    auto root_page = *store->get_page(root->root);
    ASSERT_EQ(root_page.data()[0], kBranchPage);
    // The way down to key 0: the root, a branch below it, its first leaf.
    auto top = *BranchView::make(root_page.data(), root_page.number(), params);
    PageNumber middle = top.child(0);
    auto middle_page = *store->get_page(middle);
    ASSERT_EQ(middle_page.data()[0], kBranchPage);
    PageNumber leaf = BranchView::make(middle_page.data(), middle, params)->child(0);
    const bool at_leaf = damage == Damage::kLeafCount || damage == Damage::kLeafKeyEnd;
    const std::uint64_t offset = *store->page_offset(at_leaf ? leaf : middle);
    {
      // The damage goes straight into the bytes behind the backend, under the file's own lock, and
      // the store is not told. Pages cached from before would hide it, hence the cache is cleared
      // afterwards.
      std::lock_guard lock(file->mutex);
      std::uint8_t* page = file->current.data() + offset;
      switch (damage) {
        case Damage::kLeafCount: page[2] = page[3] = 0; break;
        // Makes the end of the first key 65535, far beyond the 512-byte page.
        case Damage::kLeafKeyEnd: page[4] = 0xFF; page[5] = 0xFF; break;
        case Damage::kBranchType: page[0] = 7; break;
        case Damage::kBranchKeyEnd: {
          // The key ends follow 8 header bytes and 24 bytes for each of the n + 1 children, so
          // they start at 8 + 24 * (n + 1) = 32 + 24n. For n = 1 that is 56, as in the layout test
          // above.
          std::size_t n = page[2] | (page[3] << 8);
          page[32 + 24 * n] = 0xFF;
          page[33 + 24 * n] = 0xFF;
          break;
        }
      }
    }
    store->read_cache_clear();
    for (int round = 0; round < 2; ++round) {
      auto kept = btree_get_from(*store, params, root_page, key(0), ReadHint::kClean);
      auto copied = btree_copy_from(*store, params, root_page, key(0), ReadHint::kClean);
      ASSERT_FALSE(kept);
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error().kind(), StorageError::Kind::kCorrupted);
      // The keeping lookup supplies the expected text, so the two must agree whatever the wording
      // is.
      EXPECT_EQ(copied.error().message(), kept.error().message());
      // A key under another branch is still found.
      auto other = btree_copy_from(*store, params, root_page, key(399), ReadHint::kClean);
      ASSERT_TRUE(other);
      EXPECT_EQ(*other, std::optional(u8_bytes(std::string(20, 'v'))));
    }
  }
}

// The root is passed in and updated in place, so a failed insert or remove must return without
// having altered it.
TEST(Btree, InjectedReadFailureLeavesTheRootUnchanged) {
  auto file = memory_file();
  PageStoreOptions options;
  options.page_size = 512;
  auto store = *PageManager::open(std::make_unique<FaultBackend>(file), options);
  TreeParams params{std::nullopt, std::nullopt, bytes_compare};
  std::optional<TreeRoot> root;
  std::vector<PageNumber> freed;
  MutationContext ctx{*store, params, nullptr, freed, true};
  for (int i = 0; i < 200; ++i) {
    auto k = u8_bytes("key" + std::to_string(i));
    ASSERT_TRUE(btree_insert(ctx, root, k, k));
  }
  root = *finalize_dirty_checksums(*store, params, root);
  ASSERT_TRUE(store->durable_commit(root, std::nullopt, std::nullopt, 2, false, false));
  auto committed = root;
  // Every page read after this point fails: the commit flushed pages into
  // the read cache, so drop it to force file reads.
  store->read_cache_clear();
  // Selects the very next backend operation as the first to fail.
  file->fail_at = file->op_count + 1;
  file->fail_after_first = true;
  auto k = u8_bytes("key77");
  auto r = btree_insert(ctx, root, k, u8_bytes("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(root, committed);
  auto d = btree_remove(ctx, root, k);
  ASSERT_FALSE(d);
  // The remove runs on a store that has already seen the insert fail, and it reports that earlier
  // failure instead of a new one. The check depends on the insert coming first.
  EXPECT_EQ(d.error().kind(), StorageError::Kind::kPreviousIo);
  EXPECT_EQ(root, committed);
}

}  // namespace
}  // namespace vask
