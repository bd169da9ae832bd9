// The split, merge and size thresholds of the trees, each on the exact byte
// count where the behaviour changes, over trees assembled page by page.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "btree/btree.h"
#include "btree/draining_range.h"
#include "btree/page_number_walk.h"
#include "page_store/page_manager.h"
#include "support/fault_backend.h"
#include "support/fault_page_store.h"
#include "table/multimap.h"
#include "util/bytes.h"
#include "qiro/testing/bytes.h"

namespace vask {
namespace {

using qiro::test::u8_bytes;

using testing::FaultBackend;
using testing::memory_file;

using Pair = std::pair<std::string, std::string>;
using Leaf = std::vector<Pair>;

// A key followed by filler up to `size` bytes of key plus value.
Pair sized(std::string key, std::size_t size) {
  std::size_t value = size - key.size();
  return {key, std::string(value, 'v')};
}

std::string text(ByteView b) { return {b.begin(), b.end()}; }

class Trees {
 public:
  explicit Trees(std::uint32_t page_size, TreeParams params = {std::nullopt, std::nullopt, bytes_compare})
      : params(params) {
    PageStoreOptions options;
    options.page_size = page_size;
    options.region_size = 1 << 22;
    store = *PageManager::open(std::make_unique<FaultBackend>(memory_file()), options);
  }

  // Writes one leaf page of at least `bytes` bytes (0: as small as fits).
  PageNumber leaf(const Leaf& pairs, std::size_t bytes = 0) {
    std::vector<std::vector<std::uint8_t>> keep;
    std::vector<Entry> entries;
    std::size_t kb = 0, vb = 0;
    for (const auto& [k, v] : pairs) {
      keep.push_back(u8_bytes(k));
      keep.push_back(u8_bytes(v));
      kb += k.size();
      vb += v.size();
    }
    for (std::size_t i = 0; i < keep.size(); i += 2) entries.push_back({keep[i], keep[i + 1]});
    auto page = *store->allocate_tracked_page(std::max(bytes, leaf_size(entries.size(), kb, vb, params)), nullptr);
    write_leaf(page.data_mut(), entries, params);
    return page.number();
  }

  // A root branch over leaves; each separator is the last key of its leaf.
  void build(const std::vector<Leaf>& leaves) {
    std::uint64_t count = 0;
    for (const auto& l : leaves) count += l.size();
    if (leaves.size() == 1) {
      root = TreeRoot{leaf(leaves[0]), kPendingChecksum, count};
      return;
    }
    std::vector<ChildRef> children;
    std::vector<std::vector<std::uint8_t>> keys;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      children.push_back({leaf(leaves[i]), kPendingChecksum});
      if (i + 1 < leaves.size()) keys.push_back(u8_bytes(leaves[i].back().first));
    }
    std::vector<ByteView> key_views(keys.begin(), keys.end());
    std::size_t kb = 0;
    for (auto k : key_views) kb += k.size();
    auto page = *store->allocate_tracked_page(branch_size(keys.size(), kb, params), nullptr);
    write_branch(page.data_mut(), children, key_views, params);
    root = TreeRoot{page.number(), kPendingChecksum, count};
  }

  void commit() {
    root = *finalize_dirty_checksums(*store, params, root);
    ASSERT_TRUE(store->durable_commit(root, std::nullopt, std::nullopt, ++txn, false, false));
    for (auto p : freed) ASSERT_TRUE(store->free_page(p, nullptr));
    freed.clear();
  }

  MutationContext ctx() { return {*store, params, nullptr, freed, true}; }
  void insert(const Pair& p) {
    auto c = ctx();
    ASSERT_TRUE(btree_insert(c, root, u8_bytes(p.first), u8_bytes(p.second)));
  }
  void insert(ByteView k, ByteView v) {
    auto c = ctx();
    ASSERT_TRUE(btree_insert(c, root, k, v));
  }
  void remove(ByteView k) {
    auto c = ctx();
    auto r = btree_remove(c, root, k);
    ASSERT_TRUE(r && *r);
  }
  void remove(const std::string& k) { remove(u8_bytes(k)); }

  ReadOnlyPage page(PageNumber p) { return *store->get_page(p); }
  bool is_leaf(PageNumber p) { return page(p).data()[0] == kLeafPage; }
  std::vector<PageNumber> children(PageNumber p) {
    auto read = page(p);
    auto b = *BranchView::make(read.data(), p, params);
    std::vector<PageNumber> out;
    for (std::size_t i = 0; i <= b.key_count(); ++i) out.push_back(b.child(i));
    return out;
  }
  std::vector<std::string> separators(PageNumber p) {
    auto read = page(p);
    auto b = *BranchView::make(read.data(), p, params);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < b.key_count(); ++i) out.push_back(text(*b.key(i)));
    return out;
  }
  std::vector<std::string> leaf_keys(PageNumber p) {
    auto read = page(p);
    auto l = *LeafView::make(read.data(), p, params);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < l.count(); ++i) out.push_back(text(*l.key(i)));
    return out;
  }
  int depth() {
    int d = 1;
    for (PageNumber p = root->root; !is_leaf(p); p = children(p)[0]) ++d;
    return d;
  }

  TreeParams params;
  std::shared_ptr<PageManager> store;
  std::optional<TreeRoot> root;
  std::vector<PageNumber> freed;
  std::uint64_t txn = 1;
};

TEST(SplitRules, LeafSplitPointFollowsTheByteCounts) {
  // Page size 512; sizes are key plus value bytes.
  struct Case {
    const char* name;
    Leaf existing;
    Pair inserted;
    std::vector<std::string> left, right;
  };
  const std::vector<Case> cases = {
      {"two that overflow go one per page", {sized("a", 300)}, sized("b", 300), {"a"}, {"b"}},
      {"half point capped at n-1", {sized("a", 10), sized("b", 10)}, sized("c", 1000), {"a", "b"}, {"c"}},
      {"first entry reaches the half", {sized("b", 10), sized("c", 10)}, sized("a", 600), {"a"}, {"b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trees t(512);
    t.build({c.existing});
    t.commit();
    t.insert(c.inserted);
    ASSERT_FALSE(t.is_leaf(t.root->root));
    auto kids = t.children(t.root->root);
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(t.leaf_keys(kids[0]), c.left);
    EXPECT_EQ(t.leaf_keys(kids[1]), c.right);
    // The separator is the last key of the left page.
    EXPECT_EQ(t.separators(t.root->root), std::vector<std::string>{c.left.back()});
  }
}

TEST(SplitRules, LoneEntryThatFillsABasePageStaysWhereItIs) {
  // With a used length of exactly the page size the old leaf is kept under
  // its own number; one byte less and it is rebuilt like any other.
  struct Case {
    std::size_t used;
    std::string new_key;
    bool kept;
  };
  for (const Case& c : {Case{512, "a", true}, Case{512, "z", true}, Case{511, "a", false}, Case{511, "z", false}}) {
    SCOPED_TRACE(fmt::format("used {} new key {}", c.used, c.new_key));
    Trees t(512);
    t.build({{sized("m", c.used - 12)}});  // 4 header + 8 offsets
    ASSERT_EQ(*LeafView::make(t.page(t.root->root).data(), t.root->root, t.params)->total_length(), c.used);
    t.commit();
    const PageNumber old_leaf = t.root->root;
    const Checksum128 old_checksum = t.root->checksum;
    t.insert(sized(c.new_key, 20));
    auto kids = t.children(t.root->root);
    ASSERT_EQ(kids.size(), 2u);
    std::size_t old_index = c.new_key < "m" ? 1 : 0;
    if (c.kept) {
      EXPECT_EQ(kids[old_index], old_leaf);
      auto root_page = t.page(t.root->root);
      EXPECT_EQ(BranchView::make(root_page.data(), t.root->root, t.params)->child_checksum(old_index), old_checksum);
      EXPECT_TRUE(t.freed.empty());
    } else {
      EXPECT_NE(kids[0], old_leaf);
      EXPECT_NE(kids[1], old_leaf);
      EXPECT_EQ(t.freed, std::vector<PageNumber>{old_leaf});
    }
    // The separator is the smaller key either way.
    EXPECT_EQ(t.separators(t.root->root), std::vector<std::string>{std::min(c.new_key, std::string("m"))});
  }
}

TEST(SplitRules, AnEntryLargerThanAPageGetsAPageOfHigherOrder) {
  Trees t(512);
  t.insert(sized("k", 1500));
  EXPECT_EQ(t.root->root.order, 2);  // 1512 bytes: four base pages
  t.insert(sized("k", 3000));
  EXPECT_EQ(t.root->root.order, 3);
  EXPECT_TRUE(t.is_leaf(t.root->root));
}

TEST(SplitRules, InPlaceInsertNeedsExactlyTheBytesOfTheEntry) {
  // An uncommitted leaf changes in place (same page number) when its free
  // bytes hold the entry and its offset slots, and is rebuilt otherwise.
  auto two_bytes = [](int i) { return std::string{static_cast<char>(i >> 8), static_cast<char>(i & 0xff)}; };
  struct Case {
    const char* name;
    TreeParams params;
    Leaf leaf;
    Pair inserted;
    bool in_place;
  };
  Leaf fixed_126, fixed_127;  // 4 + 4n bytes
  for (int i = 0; i < 127; ++i) {
    if (i < 126) fixed_126.push_back({two_bytes(i), "vv"});
    fixed_127.push_back({two_bytes(i), "vv"});
  }
  const TreeParams var{std::nullopt, std::nullopt, bytes_compare};
  const TreeParams fixed{2, 2, bytes_compare};
  const std::vector<Case> cases = {
      // 4 + 8 + 1 + 483 = 496 used: 16 free for "zz", 6 value bytes, 8 offset bytes.
      {"variable, exact room", var, {sized("m", 484)}, sized("zz", 8), true},
      {"variable, one byte short", var, {sized("m", 485)}, sized("zz", 8), false},
      {"fixed, exact room", fixed, fixed_126, {two_bytes(0xffff), "vv"}, true},
      {"fixed, one entry more", fixed, fixed_127, {two_bytes(0xffff), "vv"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trees t(512, c.params);
    t.build({c.leaf});
    const PageNumber before = t.root->root;
    const std::uint64_t allocated = t.store->count_allocated_pages();
    t.insert(c.inserted);
    // A rebuild frees the old leaf at once, so its number may come back;
    // only an in-place change allocates nothing.
    EXPECT_EQ(t.root->root == before && t.store->count_allocated_pages() == allocated, c.in_place);
    EXPECT_EQ(t.root->length, c.leaf.size() + 1);
  }
}

// A committed leaf with room is copied and changed in the copy; one whose
// value offsets run backwards (a damaged file) must be reported, never
// handed to the in-place writers.
TEST(SplitRules, CommittedLeafIsCopiedUnlessItsOffsetsAreDamaged) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    Trees t(512);
    t.build({{{"b", "1111"}, {"d", "2222"}, {"f", "3333"}, {"h", "4444"}}});
    if (damaged) {
      // value_end(2) becomes smaller than value_end(1).
      auto page = *t.store->get_page_mut(t.root->root);
      const std::size_t slot = 4 + 4 * 4 + 4 * 2;
      put_u32(page.data_mut().data() + slot, get_u32(page.data().data() + slot) - 6);
    }
    t.commit();
    const PageNumber before = t.root->root;
    auto c = t.ctx();
    auto r = btree_insert(c, t.root, u8_bytes("c"), u8_bytes("55"));
    if (damaged) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), StorageError::Kind::kCorrupted);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_NE(t.root->root, before);
    EXPECT_EQ(t.leaf_keys(t.root->root), (std::vector<std::string>{"b", "c", "d", "f", "h"}));
    auto read = t.page(t.root->root);
    auto leaf = *LeafView::make(read.data(), t.root->root, t.params);
    EXPECT_EQ(text(leaf.entry(1)->value), "55");
    EXPECT_EQ(text(leaf.entry(4)->value), "4444");
  }
}

TEST(SplitRules, PagesOfHigherOrderOnlyTakeAppendsInPlace) {
  Trees t(512);
  PageNumber big = t.leaf({sized("b", 300), sized("d", 300)}, 1024);
  ASSERT_EQ(big.order, 1);
  t.root = TreeRoot{big, kPendingChecksum, 2};
  t.insert(sized("e", 50));  // after the last entry: in place
  EXPECT_EQ(t.root->root, big);
  t.insert(sized("c", 50));  // before it: rebuilt, and split as it exceeds a base page
  EXPECT_NE(t.root->root, big);
  EXPECT_FALSE(t.is_leaf(t.root->root));
}

TEST(SplitRules, BranchSplitsOnlyFromThreeKeys) {
  // Keys of 300 bytes: every leaf holds one entry and every insert adds a
  // separator. A branch of two such keys outgrows the page but stays one
  // page; three split into one and one with the middle key moving up.
  struct Step {
    int inserted;
    int depth;
    std::vector<int> root_keys;  // indexes of the separators of the root
  };
  auto key = [](int i) { return std::string(1, static_cast<char>('a' + i)) + std::string(299, '.'); };
  Trees t(512);
  const std::vector<Step> steps = {{1, 1, {}}, {2, 2, {0}}, {3, 2, {0, 1}}, {4, 3, {1}}, {5, 3, {1}}, {6, 3, {1, 3}}};
  int inserted = 0;
  for (const auto& s : steps) {
    while (inserted < s.inserted) t.insert(Pair{key(inserted++), "v"});
    SCOPED_TRACE(s.inserted);
    EXPECT_EQ(t.depth(), s.depth);
    if (s.depth == 1) continue;
    std::vector<std::string> expected;
    for (int i : s.root_keys) expected.push_back(key(i));
    EXPECT_EQ(t.separators(t.root->root), expected);
  }
  // Two 300-byte separators outgrow a base page without a split.
  EXPECT_EQ(t.root->root.order, 1);
}

TEST(SplitRules, BranchOfFixedKeysSplitsPastItsPage) {
  // 8-byte keys: a branch of k keys uses 32 + 32k bytes, so 15 keys fill a
  // 512-byte page exactly and a 16th splits it 8 + 7 with key 8 moving up.
  Trees t(512, TreeParams{8, 8, u64_compare});
  std::vector<std::uint8_t> k(8), v(8);
  std::size_t most_root_keys = 0;
  for (std::uint64_t i = 0; t.root == std::nullopt || t.depth() < 3; ++i) {
    put_u64(k.data(), i);
    t.insert(k, v);
    if (t.depth() == 2) most_root_keys = t.separators(t.root->root).size();
  }
  EXPECT_EQ(most_root_keys, 15u);
  auto halves = t.children(t.root->root);
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_EQ(t.separators(halves[0]).size(), 8u);
  EXPECT_EQ(t.separators(halves[1]).size(), 7u);
}

TEST(SplitRules, NoLeafHoldsMoreThan65535Entries) {
  // An uncommitted leaf of 65535 entries on a page with room to spare: the
  // next entry cannot go in place, and the rebuilt halves stay in bounds.
  Trees t(512, TreeParams{2, 0, bytes_compare});
  Leaf entries;
  for (int i = 0; i < 65535; ++i) {
    entries.push_back({std::string{static_cast<char>(i >> 8), static_cast<char>(i & 0xff)}, ""});
  }
  PageNumber full = t.leaf(entries, 4 * 131072);
  t.root = TreeRoot{full, kPendingChecksum, 65535};
  t.insert(Pair{"\xff\xff", ""});
  ASSERT_FALSE(t.is_leaf(t.root->root));
  std::size_t total = 0;
  for (PageNumber leaf : t.children(t.root->root)) {
    std::size_t n = t.leaf_keys(leaf).size();
    EXPECT_LE(n, 65535u);
    total += n;
  }
  EXPECT_EQ(total, 65536u);
}

TEST(MergeRules, LeafRemovalInPlaceRebuiltOrMerged) {
  // Page size 4096: removing "a0" leaves R = 4 + 16 + 1002 + (2 + v) bytes
  // in the leaf. At least half a page stays in place (own pages only),
  // at least a third is rebuilt, less merges with the neighbour.
  // The removed value's guard: in place it still reads the entry in its
  // leaf; a leaf of this transaction freed at once leaves it the counted
  // buffer; a committed leaf stays intact and is shared read-only.
  struct Case {
    std::size_t remaining;
    bool committed;
    const char* outcome;
    GuardMemory memory;
  };
  for (const Case& c : {Case{2048, false, "in place", GuardMemory::kWritablePage},
                        Case{2047, false, "rebuilt", GuardMemory::kCountedBytes},
                        Case{4000, true, "rebuilt", GuardMemory::kReadOnlyPage},
                        Case{1365, false, "rebuilt", GuardMemory::kCountedBytes},
                        Case{1365, true, "rebuilt", GuardMemory::kReadOnlyPage},
                        Case{1364, false, "merged", GuardMemory::kCountedBytes},
                        Case{1364, true, "merged", GuardMemory::kReadOnlyPage}}) {
    SCOPED_TRACE(fmt::format("R {} committed {}", c.remaining, c.committed));
    Trees t(4096);
    t.build({{sized("a0", 10), sized("a1", 1002), sized("a2", c.remaining - 1022)}, {sized("b0", 12)}});
    if (c.committed) t.commit();
    const PageNumber leaf = t.children(t.root->root)[0];
    {
      auto ctx = t.ctx();
      auto removed = btree_remove(ctx, t.root, u8_bytes("a0"));
      ASSERT_TRUE(removed && *removed);
      EXPECT_EQ((*removed)->memory(), c.memory);
      EXPECT_EQ((*removed)->removes_on_release(), c.memory == GuardMemory::kWritablePage);
      EXPECT_EQ(text((*removed)->value()), sized("a0", 10).second);
    }
    const std::string outcome = t.is_leaf(t.root->root)                 ? "merged"
                                : t.children(t.root->root)[0] == leaf ? "in place"
                                                                        : "rebuilt";
    EXPECT_EQ(outcome, c.outcome);
    if (outcome == "merged") {
      EXPECT_EQ(t.leaf_keys(t.root->root), (std::vector<std::string>{"a1", "a2", "b0"}));
    }
  }
}

TEST(MergeRules, RemovalInPlaceTakesEffectWhenItsGuardIsReleased) {
  // A root leaf of this transaction that keeps half a page: the root
  // record counts the entry gone at once, the page still holds it until
  // the guard goes, and then holds exactly the other entries.
  for (std::size_t victim : {0u, 1u, 2u}) {
    SCOPED_TRACE(victim);
    Trees t(4096);
    const Leaf pairs = {sized("a0", 1000), sized("a1", 1100), sized("a2", 1200)};
    t.build({pairs});
    const PageNumber leaf = t.root->root;
    const std::vector<std::uint8_t> before(t.page(leaf).data().begin(), t.page(leaf).data().end());
    auto ctx = t.ctx();
    auto removed = btree_remove(ctx, t.root, u8_bytes(pairs[victim].first));
    ASSERT_TRUE(removed && *removed);
    ValueGuard guard = std::move(**removed);
    EXPECT_EQ(t.root->root, leaf);
    EXPECT_EQ(t.root->checksum, kPendingChecksum);
    EXPECT_EQ(t.root->length, 2u);
    EXPECT_EQ(text(guard.value()), pairs[victim].second);
    guard.release();
    EXPECT_FALSE(guard.removes_on_release());
    Leaf rest = pairs;
    rest.erase(rest.begin() + victim);
    Trees expected(4096);
    expected.build({rest});
    auto got = t.page(leaf).data();
    auto want = expected.page(expected.root->root).data();
    auto used = *LeafView::make(want, expected.root->root, t.params)->total_length();
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + used, got.begin()));
    // Past the new used length the old bytes stay as they were.
    auto old_used = *LeafView::make(before, leaf, t.params)->total_length();
    EXPECT_TRUE(std::equal(before.begin() + used, before.begin() + old_used, got.begin() + used));
    EXPECT_FALSE(*btree_get(*t.store, t.params, t.root, u8_bytes(pairs[victim].first)));
    EXPECT_EQ(t.leaf_keys(leaf).size(), 2u);
  }
}

TEST(MergeRules, PartnerIsTheLeftNeighbourExceptForTheFirstChild) {
  struct Case {
    const char* removed;
    std::vector<std::vector<std::string>> leaves_after;
    std::vector<int> untouched;  // indexes of the original leaves still in place
  };
  const std::vector<Case> cases = {
      // The right neighbour is smaller, yet the left one is taken.
      {"b0", {{"a0", "a1", "b1"}, {"c0"}}, {2}},
      {"a0", {{"a1", "b0", "b1"}, {"c0"}}, {2}},
      {"c0", {{"a0", "a1"}, {"b0", "b1"}}, {0, 1}},  // the emptied leaf is dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removed);
    Trees t(4096);
    t.build({{sized("a0", 2500), sized("a1", 500)}, {sized("b0", 500), sized("b1", 20)}, {sized("c0", 10)}});
    t.commit();
    const auto before = t.children(t.root->root);
    t.remove(c.removed);
    auto kids = t.children(t.root->root);
    std::vector<std::vector<std::string>> got;
    for (auto k : kids) got.push_back(t.leaf_keys(k));
    EXPECT_EQ(got, c.leaves_after);
    for (int i : c.untouched) EXPECT_NE(std::find(kids.begin(), kids.end(), before[i]), kids.end());
  }
}

TEST(MergeRules, PartnerOfALargeLoneEntryIsLeftAlone) {
  Trees t(4096);
  t.build({{sized("a0", 4200)}, {sized("b0", 2000), sized("b1", 20)}, {sized("c0", 10)}});
  t.commit();
  const auto before = t.children(t.root->root);
  t.remove("b0");
  auto kids = t.children(t.root->root);
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(kids[0], before[0]);
  EXPECT_EQ(t.leaf_keys(kids[1]), std::vector<std::string>{"b1"});
  EXPECT_EQ(kids[2], before[2]);
  EXPECT_EQ(std::count(t.freed.begin(), t.freed.end(), before[0]), 0);
}

TEST(MergeRules, MergedLeafThatOverflowsIsSplitAgain) {
  Trees t(4096);
  t.build({{sized("a0", 1502), sized("a1", 1502), sized("a2", 1002)}, {sized("b0", 2000), sized("b1", 302)},
           {sized("c0", 10)}});
  t.commit();
  t.remove("b0");
  auto kids = t.children(t.root->root);
  ASSERT_EQ(kids.size(), 3u);
  // 4308 bytes of pairs: the left half takes entries up to 2154 bytes.
  EXPECT_EQ(t.leaf_keys(kids[0]), (std::vector<std::string>{"a0", "a1"}));
  EXPECT_EQ(t.leaf_keys(kids[1]), (std::vector<std::string>{"a2", "b1"}));
  // The split's separator takes the place of the one between the pair.
  EXPECT_EQ(t.separators(t.root->root), (std::vector<std::string>{"a1", "b1"}));
}

TEST(MergeRules, EmptiedLeafDropsItsSeparator) {
  struct Case {
    const char* removed;
    std::vector<std::string> separators;
    std::vector<int> children;  // original leaves that remain, in order
  };
  for (const Case& c : {Case{"a", {"b"}, {1, 2}}, Case{"b", {"a"}, {0, 2}}, Case{"c", {"a"}, {0, 1}}}) {
    SCOPED_TRACE(c.removed);
    Trees t(4096);
    t.build({{{"a", "1"}}, {{"b", "2"}}, {{"c", "3"}}});
    t.commit();
    const auto before = t.children(t.root->root);
    t.remove(c.removed);
    EXPECT_EQ(t.separators(t.root->root), c.separators);
    std::vector<PageNumber> expected;
    for (int i : c.children) expected.push_back(before[i]);
    EXPECT_EQ(t.children(t.root->root), expected);
  }
  // With one separator left the root branch gives way to its other child.
  Trees t(4096);
  t.build({{{"a", "1"}}, {{"b", "2"}}});
  t.commit();
  const auto before = t.children(t.root->root);
  t.remove("a");
  EXPECT_EQ(t.root->root, before[1]);
  EXPECT_EQ(t.root->length, 1u);
}

TEST(MergeRules, BranchUnderfullBelowAThirdOfAPage) {
  // 16-byte keys with values of 3000 bytes: one entry per leaf, and a
  // branch of m keys uses 32 + 40m bytes. At 34 keys (1392 bytes) a rebuilt
  // branch stands; at 33 (1352 < 1365) it merges with its neighbour, which
  // here empties the root.
  Trees t(4096, TreeParams{16, std::nullopt, pagination_compare});
  std::vector<std::uint8_t> value(3000, 'v');
  auto key = [](std::uint64_t i) {
    std::vector<std::uint8_t> k(16, 0);
    put_u64(k.data(), i);
    return k;
  };
  std::uint64_t n = 0;
  while (n == 0 || t.depth() < 3) t.insert(key(n++), value);
  t.commit();
  auto left = t.children(t.root->root)[0];
  ASSERT_EQ(t.separators(left).size(), 51u);
  std::uint64_t next = 0;
  while (t.separators(t.children(t.root->root)[0]).size() > 34) t.remove(key(next++));
  EXPECT_EQ(t.depth(), 3);
  t.remove(key(next++));
  EXPECT_EQ(t.depth(), 2);
  EXPECT_EQ(t.separators(t.root->root).size(), 33u + 1 + 50);
}

TEST(PageWalk, VisitsEachPageBeforeItsChildrenWithItsPath) {
  auto walk = [](Trees& t, PageStore& store) {
    std::vector<VisitPath> paths;
    auto r = btree_visit_pages(store, t.params, {t.root->root}, [&](const VisitPath& path) {
      paths.push_back(path);
      return std::expected<void, StorageError>{};
    });
    return std::pair{r, paths};
  };
  {
    Trees t(4096);
    EXPECT_TRUE(visit_tree_pages(*t.store, t.params, std::nullopt, [](const ReadOnlyPage&) -> std::expected<void, StorageError> {
      ADD_FAILURE() << "an empty tree has no pages";
      return {};
    }));
    t.build({{{"a", "1"}}});
    auto [r, paths] = walk(t, *t.store);
    ASSERT_TRUE(r);
    EXPECT_EQ(paths, std::vector<VisitPath>{{t.root->root}});
  }
  Trees t(4096);
  t.build({{{"a", "1"}}, {{"b", "2"}}, {{"c", "3"}}, {{"d", "4"}}});
  const PageNumber root = t.root->root;
  const auto leaves = t.children(root);
  {
    // Three keys: the root, then its four leaves in slot order.
    auto [r, paths] = walk(t, *t.store);
    ASSERT_TRUE(r);
    EXPECT_EQ(paths, (std::vector<VisitPath>{{root}, {root, leaves[0]}, {root, leaves[1]}, {root, leaves[2]},
                                            {root, leaves[3]}}));
  }
  {
    // The read of the second leaf fails: it was handed to the visitor, the
    // later ones were not.
    testing::FaultPageStore failing(*t.store);
    failing.fail_at(3);
    auto [r, paths] = walk(t, failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), testing::injected_failure().message());
    EXPECT_EQ(paths, (std::vector<VisitPath>{{root}, {root, leaves[0]}, {root, leaves[1]}}));
  }
}

// A multimap table as a file may hold it: an outer leaf with an inline
// entry and two nested trees.
struct MultimapFile {
  Trees t{4096};
  StoredTableDefinition def;
  std::optional<TreeRoot> small, large;  // one leaf; a branch over leaves

  MultimapFile() {
    def.kind = StoredTableDefinition::Kind::kMultimap;
    def.key_type = key_string().name;
    def.value_type = value_u64().name;
    def.value_width = 8;
  }
  std::optional<TreeRoot> nested(std::uint64_t values) {
    std::optional<TreeRoot> root;
    MutationContext ctx{*t.store, multimap_nested_params(def), nullptr, t.freed, true};
    std::vector<std::uint8_t> v(8);
    for (std::uint64_t i = 0; i < values; ++i) {
      put_u64(v.data(), i);
      EXPECT_TRUE(btree_insert(ctx, root, v, {}));
    }
    return root;
  }
  void outer() {
    auto small_ref = nested_tree_value_to_bytes(*small);
    auto large_ref = nested_tree_value_to_bytes(*large);
    t.build({{{"a", std::string("\x01\x07\0\0\0\0\0\0\0", 9)},
              {"b", std::string(small_ref.begin(), small_ref.end())},
              {"c", std::string(large_ref.begin(), large_ref.end())}}});
    def.root = t.root;
  }
};

TEST(PageWalk, MultimapNestedTreesFollowTheirLeaf) {
  MultimapFile m;
  m.small = m.nested(3);
  m.large = m.nested(600);
  m.outer();
  const auto large_leaves = m.t.children(m.large->root);
  ASSERT_EQ(large_leaves.size(), 2u);
  std::vector<PageNumber> visits;
  ASSERT_TRUE(visit_multimap_pages(*m.t.store, m.def, [&](PageNumber p) {
    visits.push_back(p);
    return std::expected<void, StorageError>{};
  }));
  EXPECT_EQ(visits, (std::vector<PageNumber>{m.def.root->root, m.small->root, m.large->root, large_leaves[0],
                                             large_leaves[1]}));
}

TEST(MultimapChecksums, NestedTreeReferenceBytes) {
  TreeRoot root{PageNumber{1, 2, 3}, (static_cast<Checksum128>(0x1112131415161718) << 64) | 0x0102030405060708, 5};
  const std::array<std::uint8_t, 33> expected = {
      3,                                               // kind: nested tree
      0x02, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x18,  // r1.2/3: index | region << 20 | order << 59
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // checksum, low half first
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,
      5,    0,    0,    0,    0,    0,    0,    0};    // entry count
  EXPECT_EQ(nested_tree_value_to_bytes(root), expected);
}

TEST(MultimapChecksums, FinalisationRewritesOnlyReferencesToChangedNestedTrees) {
  MultimapFile m;
  m.small = m.nested(3);
  m.small = *finalize_dirty_checksums(*m.t.store, multimap_nested_params(m.def), m.small);
  m.t.root = m.small;
  m.t.commit();  // the small nested tree is now committed
  m.large = m.nested(600);
  ASSERT_EQ(m.large->checksum, kPendingChecksum);
  m.outer();
  auto before = m.t.page(m.def.root->root);
  const std::vector<std::uint8_t> leaf_before(before.data().begin(), before.data().end());
  before = ReadOnlyPage();

  auto finalized = finalize_multimap_checksums(*m.t.store, m.def);
  ASSERT_TRUE(finalized && *finalized);
  EXPECT_TRUE(m.t.freed.empty());
  auto after = m.t.page(m.def.root->root);
  const TreeParams outer = multimap_outer_params(m.def);
  auto leaf = *LeafView::make(after.data(), m.def.root->root, outer);
  // Only bytes 9 to 24 of the changed reference differ: its checksum.
  const std::size_t changed = leaf.value_range(2)->first;
  for (std::size_t i = 0; i < leaf_before.size(); ++i) {
    if (i >= changed + 9 && i < changed + 25) continue;
    ASSERT_EQ(after.data()[i], leaf_before[i]) << "byte " << i;
  }
  TreeRoot large_final = tree_root_from_le_bytes(leaf.entry(2)->value.subspan<1, 32>());
  EXPECT_NE(large_final.checksum, kPendingChecksum);
  EXPECT_TRUE(*verify_checksum(*m.t.store, multimap_nested_params(m.def), large_final));
  // The outer leaf was hashed after the rewrite.
  EXPECT_EQ((*finalized)->checksum, *leaf_checksum(after.data(), m.def.root->root, outer));
  m.def.root = *finalized;
  EXPECT_TRUE(*verify_multimap_checksums(*m.t.store, m.def));

  // Once committed, finalising reads nothing and changes nothing.
  m.t.root = *finalized;
  m.t.commit();
  testing::FaultPageStore counting(*m.t.store);
  EXPECT_EQ(*finalize_multimap_checksums(counting, m.def), m.def.root);
  EXPECT_EQ(counting.steps(), 0u);
  // A stale reference fails verification rather than erroring.
  StoredTableDefinition stale = m.def;
  stale.root->checksum = kPendingChecksum;
  EXPECT_FALSE(*verify_multimap_checksums(*m.t.store, stale));
}

TEST(Reserve, ValuesAreFilledInPlaceThroughTheGuard) {
  // Page-list keys: 16 bytes fixed, values variable. In an empty tree the
  // value starts at byte 24: header, one value end offset, the key.
  Trees t(4096, TreeParams{16, std::nullopt, pagination_compare});
  auto key = [](std::uint64_t i) {
    std::vector<std::uint8_t> k(16, 0);
    put_u64(k.data(), i);
    return k;
  };
  {
    auto c = t.ctx();
    auto guard = btree_insert_reserve(c, t.root, key(0), 802);
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->offset(), 24u);
    EXPECT_EQ(guard->page(), t.root->root);
    EXPECT_EQ(t.root->length, 1u);
    EXPECT_EQ(t.root->checksum, kPendingChecksum);
    auto bytes = guard->value();
    ASSERT_EQ(bytes.size(), 802u);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
  }
  // Unwritten, a reserved value reads as zeros.
  EXPECT_EQ((*btree_get(*t.store, t.params, t.root, key(0)))->to_vector(), std::vector<std::uint8_t>(802, 0));
  // Many reservations: leaves split and pages are replaced, yet each guard
  // writes into the page that keeps the entry.
  t.commit();
  for (std::uint64_t i = 1; i < 60; ++i) {
    auto c = t.ctx();
    auto guard = btree_insert_reserve(c, t.root, key(i), 1602);
    ASSERT_TRUE(guard);
    std::fill(guard->value().begin(), guard->value().end(), static_cast<std::uint8_t>(i));
  }
  EXPECT_GT(t.depth(), 1);
  for (std::uint64_t i = 1; i < 60; ++i) {
    EXPECT_EQ((*btree_get(*t.store, t.params, t.root, key(i)))->to_vector(),
              std::vector<std::uint8_t>(1602, static_cast<std::uint8_t>(i)));
  }
  t.commit();
  EXPECT_TRUE(*verify_checksum(*t.store, t.params, t.root));
}

TEST(InPlaceOverwrite, MarksThePathPendingAndMovesLaterValues) {
  // Three levels of pages of this transaction, all with real checksums.
  Trees t(512);
  for (int i = 0; i < 400; ++i) t.insert(sized(fmt::format("k{:03}", i), 40));
  ASSERT_EQ(t.depth(), 3);
  t.root = *finalize_dirty_checksums(*t.store, t.params, t.root);
  auto slots = [&](PageNumber p) {
    auto read = t.page(p);
    auto b = *BranchView::make(read.data(), p, t.params);
    std::vector<Checksum128> out;
    for (std::size_t i = 0; i <= b.key_count(); ++i) out.push_back(b.child_checksum(i));
    return out;
  };
  const std::string key = "k200";
  const PageNumber top = t.root->root;
  const auto before_top = slots(top);
  const std::size_t c1 = *(*BranchView::make(t.page(top).data(), top, t.params)).search(u8_bytes(key));
  const PageNumber mid = t.children(top)[c1];
  const auto before_mid = slots(mid);
  const std::size_t c2 = *(*BranchView::make(t.page(mid).data(), mid, t.params)).search(u8_bytes(key));
  const PageNumber leaf = t.children(mid)[c2];
  const auto before_leaf = *LeafView::make(t.page(leaf).data(), leaf, t.params);
  const std::size_t count = before_leaf.count();
  const std::uint64_t allocated = t.store->count_allocated_pages();

  ASSERT_TRUE(btree_insert_inplace(*t.store, t.params, t.root, u8_bytes(key), u8_bytes("short")));
  EXPECT_EQ(t.store->count_allocated_pages(), allocated);
  EXPECT_EQ((*btree_get(*t.store, t.params, t.root, u8_bytes(key)))->to_vector(), u8_bytes("short"));
  EXPECT_EQ((*btree_get(*t.store, t.params, t.root, u8_bytes("k201")))->to_vector(),
            u8_bytes(sized("k201", 40).second));
  EXPECT_EQ((*LeafView::make(t.page(leaf).data(), leaf, t.params)).count(), count);
  for (auto [page, before, slot] : {std::tuple{top, before_top, c1}, std::tuple{mid, before_mid, c2}}) {
    auto after = slots(page);
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i], i == slot ? kPendingChecksum : before[i]) << "slot " << i;
    }
  }
  t.commit();
  EXPECT_TRUE(*verify_checksum(*t.store, t.params, t.root));
}

// Pages reachable from a root, branches and leaves.
std::set<PageNumber> pages_of(Trees& t, const std::optional<TreeRoot>& root) {
  std::set<PageNumber> out;
  EXPECT_TRUE(visit_tree_pages(*t.store, t.params, root, [&](const ReadOnlyPage& p) -> std::expected<void, StorageError> {
    out.insert(p.number());
    return {};
  }));
  return out;
}

TEST(DrainingRange, RemovesWhatItYieldsAndReleasesReplacedPagesAtTheEnd) {
  // Keys k00..k59 over several leaves. Each case drains the keys below an
  // excluded end, stopping after `taken` entries (-1: to the end).
  struct Case {
    const char* name;
    bool committed;  // the tree was committed before the drain
    std::string end;
    int taken;
    int yielded;  // entries the drain yields
  };
  const std::vector<Case> cases = {
      {"empty range", true, "a", -1, 0},
      {"everything, committed tree", true, "z", -1, 60},
      {"everything, tree of this transaction", false, "z", -1, 60},
      {"below a bound", true, "k25", -1, 25},
      {"given up part way", true, "z", 10, 10},
  };
  auto key = [](int i) { return fmt::format("k{:02}", i); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trees t(4096);
    for (int i = 0; i < 60; ++i) t.insert(sized(key(i), 200));
    if (c.committed) t.commit();
    const auto before = t.root;
    const std::set<PageNumber> original = pages_of(t, t.root);
    const std::uint64_t allocated = t.store->count_allocated_pages();
    std::vector<PageNumber> freed;
    {
      auto drain = DrainingRange::make(*t.store, t.params, t.root, Bound::unbounded(), Bound::excluded(u8_bytes(c.end)),
                                       freed, nullptr);
      ASSERT_TRUE(drain);
      int yielded = 0;
      while (c.taken < 0 || yielded < c.taken) {
        auto item = drain->next();
        ASSERT_TRUE(item) << item.error().message();
        if (!*item) break;
        EXPECT_EQ(text((*item)->key.value()), key(yielded));
        // Gone from the tree, still readable through the entry.
        EXPECT_FALSE(*btree_get(*t.store, t.params, t.root, (*item)->key.value()));
        EXPECT_EQ(text((*item)->value.value()), sized(key(yielded), 200).second);
        ++yielded;
      }
      EXPECT_EQ(yielded, c.yielded);
      // Until the release every page of the old tree is still there and
      // unchanged: the walk reads it as it stood.
      for (PageNumber p : original) EXPECT_TRUE(t.store->is_allocated(p));
      EXPECT_TRUE(freed.empty());
      ASSERT_TRUE(drain->release());
    }
    EXPECT_EQ(t.root ? t.root->length : 0u, 60u - c.yielded);
    for (int i = 0; i < 60; ++i) {
      EXPECT_EQ(bool(*btree_get(*t.store, t.params, t.root, u8_bytes(key(i)))), i >= c.yielded) << key(i);
    }
    if (c.yielded == 0) {
      EXPECT_EQ(t.root->root, before->root);
      EXPECT_TRUE(freed.empty());
      EXPECT_EQ(t.store->count_allocated_pages(), allocated);
      continue;
    }
    // Replaced pages of the committed tree wait in the freed list; pages of
    // this transaction (the old tree's, or the drain's own) are freed.
    const std::set<PageNumber> listed(freed.begin(), freed.end());
    EXPECT_EQ(listed.size(), freed.size());
    const std::set<PageNumber> kept = pages_of(t, t.root);
    for (PageNumber p : listed) {
      EXPECT_TRUE(original.count(p));
      EXPECT_FALSE(kept.count(p));
    }
    if (!c.committed) {
      EXPECT_TRUE(freed.empty());
    }
    if (c.yielded == 60) {
      EXPECT_FALSE(t.root);
      if (c.committed) {
        EXPECT_EQ(listed, original);
      }
    }
    // Allocated now: what the tree reaches plus what waits in the list.
    EXPECT_EQ(t.store->count_allocated_pages(), allocated - original.size() + kept.size() + listed.size());
  }
}

TEST(DrainingRange, LeafOfThisTransactionKeepsItsBytesUntilTheRelease) {
  Trees t(4096);
  const Leaf pairs = {sized("a0", 800), sized("a1", 800), sized("a2", 800)};
  t.build({pairs});
  const PageNumber leaf = t.root->root;
  const std::vector<std::uint8_t> before(t.page(leaf).data().begin(), t.page(leaf).data().end());
  std::vector<PageNumber> freed;
  auto drain = DrainingRange::make(*t.store, t.params, t.root, Bound::unbounded(), Bound::excluded(u8_bytes("a1")),
                                   freed, nullptr);
  ASSERT_TRUE(drain);
  auto item = drain->next();
  ASSERT_TRUE(item && *item);
  EXPECT_NE(t.root->root, leaf);
  EXPECT_EQ(t.root->length, 2u);
  const auto now = t.page(leaf).data();
  EXPECT_TRUE(std::equal(before.begin(), before.end(), now.begin()));
  EXPECT_TRUE(t.store->is_allocated(leaf));
  auto end = drain->next();
  ASSERT_TRUE(end && !*end);
  ASSERT_TRUE(drain->release());
  EXPECT_FALSE(t.store->is_allocated(leaf));
  EXPECT_TRUE(freed.empty());
  EXPECT_EQ(t.leaf_keys(t.root->root), (std::vector<std::string>{"a1", "a2"}));
}

TEST(PageNumberWalk, ReportsEachPageOnceRootFirstAndEndsAfterAFailedRead) {
  struct Case {
    const char* name;
    std::vector<Leaf> leaves;
    std::optional<std::uint64_t> fail_read;  // the n-th page read fails
    std::size_t reported;                    // page numbers before the end or the error
  };
  const std::vector<Case> cases = {
      {"one leaf", {{{"a", "1"}}}, std::nullopt, 1},
      {"root branch, two leaves", {{{"a", "1"}}, {{"b", "2"}}}, std::nullopt, 3},
      {"first page unreadable", {{{"a", "1"}}, {{"b", "2"}}}, 1, 0},
      {"second leaf unreadable", {{{"a", "1"}}, {{"b", "2"}}}, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trees t(4096);
    t.build(c.leaves);
    std::vector<PageNumber> expected = {t.root->root};
    if (c.leaves.size() > 1) {
      for (PageNumber p : t.children(t.root->root)) expected.push_back(p);
    }
    testing::FaultPageStore faulty(*t.store);
    faulty.fail_at(c.fail_read);
    std::vector<PageNumber> got;
    auto walk = PageNumberWalk::load(t.root->root, t.params, faulty);
    if (!walk) {
      EXPECT_EQ(c.reported, 0u);
      EXPECT_EQ(walk.error(), testing::injected_failure());
      continue;
    }
    std::optional<StorageError> error;
    while (true) {
      auto page = walk->next();
      if (!page) {
        error = page.error();
        break;
      }
      if (!*page) break;
      got.push_back(**page);
    }
    EXPECT_EQ(got, std::vector<PageNumber>(expected.begin(), expected.begin() + c.reported));
    EXPECT_EQ(error.has_value(), c.fail_read.has_value());
    // After the end or the error, the end.
    auto after = walk->next();
    EXPECT_TRUE(after && !*after);
  }
}

}  // namespace
}  // namespace vask
