// A failed page read or allocation at any step of insert, overwrite and
// delete, with splits and merges: the tree keeps its root record, the
// committed tree stays intact, and the transaction cannot commit.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <set>

#include "btree/btree.h"
#include "page_store/page_manager.h"
#include "support/fault_backend.h"
#include "support/fault_page_store.h"
#include "vask/database.h"

namespace vask {
namespace {

using testing::FaultBackend;
using testing::FaultPageStore;
using testing::memory_file;

using Model = std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>>;

// Keys of 40 bytes keep pages of 512 bytes down to a handful of entries, so
// a few dozen operations split and merge leaves and branches.
std::vector<std::uint8_t> key_of(int i) {
  std::string k = fmt::format("key{:04}", i);
  k.resize(40, '.');
  return {k.begin(), k.end()};
}

struct Op {
  enum class Kind { kInsert, kRemove, kOverwrite, kReserve };
  Kind kind;
  int key;
  std::size_t value_length = 20;
  char fill = 'v';
};

Op put(int key, std::size_t length = 20, char fill = 'v') { return {Op::Kind::kInsert, key, length, fill}; }
Op del(int key) { return {Op::Kind::kRemove, key}; }
// Insert of zeros, then filled through the writable guard.
Op reserve(int key, std::size_t length, char fill) { return {Op::Kind::kReserve, key, length, fill}; }
// Same-length rewrite inside the transaction's own pages.
Op rewrite(int key, std::size_t length, char fill) { return {Op::Kind::kOverwrite, key, length, fill}; }

std::vector<Op> puts(int from, int to, int step, std::size_t length = 20) {
  std::vector<Op> out;
  for (int i = from; i < to; i += step) out.push_back(put(i, length));
  return out;
}
std::vector<Op> dels(std::initializer_list<std::vector<int>> groups) {
  std::vector<Op> out;
  for (const auto& g : groups) {
    for (int k : g) out.push_back(del(k));
  }
  return out;
}
std::vector<int> every(int from, int to, int step) {
  std::vector<int> out;
  for (int i = from; i < to; i += step) out.push_back(i);
  return out;
}

struct Scenario {
  const char* name;
  std::vector<Op> committed;  // applied and committed first
  std::vector<Op> pending;    // applied in the running transaction, unfailed
  std::vector<Op> ops;        // every step of these gets a failure in turn
  int depth_after_commit;
  int depth_after_ops;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class Fixture {
 public:
  Fixture() {
    PageStoreOptions options;
    options.page_size = 512;
    manager_ = *PageManager::open(std::make_unique<FaultBackend>(memory_file()), options);
    store_ = std::make_unique<FaultPageStore>(*manager_);
  }
  FaultPageStore& store() { return *store_; }
  PageManager& manager() { return *manager_; }

  std::expected<void, StorageError> apply(const Op& op, std::optional<TreeRoot>& root, Model* model) {
    MutationContext ctx{*store_, params, nullptr, freed, true};
    auto key = key_of(op.key);
    std::vector<std::uint8_t> value(op.value_length, static_cast<std::uint8_t>(op.fill));
    switch (op.kind) {
      case Op::Kind::kInsert: {
        auto r = btree_insert(ctx, root, key, value);
        if (!r) return std::unexpected(r.error());
        if (model) (*model)[key] = value;
        return {};
      }
      case Op::Kind::kOverwrite: {
        auto r = btree_insert_inplace(*store_, params, root, key, value);
        if (!r) return r;
        if (model) (*model)[key] = value;
        return {};
      }
      case Op::Kind::kReserve: {
        auto guard = btree_insert_reserve(ctx, root, key, static_cast<std::uint32_t>(op.value_length));
        if (!guard) return std::unexpected(guard.error());
        std::copy(value.begin(), value.end(), guard->value().begin());
        if (model) (*model)[key] = value;
        return {};
      }
      case Op::Kind::kRemove: {
        auto r = btree_remove(ctx, root, key);
        if (!r) return std::unexpected(r.error());
        if (model) model->erase(key);
        return {};
      }
    }
    return {};
  }

  void commit(std::optional<TreeRoot>& root) {
    root = *finalize_dirty_checksums(*manager_, params, root);
    ASSERT_TRUE(manager_->durable_commit(root, std::nullopt, std::nullopt, ++txn_, false, false));
    for (auto p : freed) ASSERT_TRUE(manager_->free_page(p, nullptr));
    freed.clear();
  }

  int depth(const std::optional<TreeRoot>& root) {
    if (!root) return 0;
    int d = 1;
    PageNumber page = root->root;
    while (true) {
      auto read = manager_->get_page(page);
      if (read->data()[0] == kLeafPage) return d;
      page = BranchView::make(read->data(), page, params)->child(0);
      ++d;
    }
  }

  Model contents(const std::optional<TreeRoot>& root) {
    Model out;
    auto it = RangeIter::open(*manager_, params, root, Bound::unbounded(), Bound::unbounded());
    EXPECT_TRUE(it);
    while (it) {
      auto item = it->next();
      EXPECT_TRUE(item);
      if (!item || !*item) break;
      out[(*item)->key.to_vector()] = (*item)->value.to_vector();
    }
    return out;
  }

  TreeParams params{std::nullopt, std::nullopt, bytes_compare};
  std::vector<PageNumber> freed;

 private:
  std::shared_ptr<PageManager> manager_;
  std::unique_ptr<FaultPageStore> store_;
  std::uint64_t txn_ = 1;
};

class FailureAtEveryStep : public ::testing::TestWithParam<Scenario> {};

TEST_P(FailureAtEveryStep, KeepsTheRootAndTheCommittedTree) {
  const Scenario& s = GetParam();
  Fixture f;
  std::optional<TreeRoot> root;
  Model committed;
  for (const auto& op : s.committed) ASSERT_TRUE(f.apply(op, root, &committed));
  f.commit(root);
  ASSERT_EQ(f.depth(root), s.depth_after_commit);
  const auto committed_root = root;
  const std::uint64_t allocated_at_commit = f.manager().count_allocated_pages();
  // Committed pages never change, so giving a transaction up returns the
  // store to this state and the next run starts from the same tree.
  auto give_up = [&] {
    f.store().fail_at(std::nullopt);
    f.manager().roll_back_uncommitted_pages();
    f.freed.clear();
    root = committed_root;
  };

  // A clean run counts the steps and shows that the scenario reshapes the
  // tree as intended.
  Model model = committed;
  for (const auto& op : s.pending) ASSERT_TRUE(f.apply(op, root, &model));
  f.store().fail_at(std::nullopt);
  for (const auto& op : s.ops) ASSERT_TRUE(f.apply(op, root, &model));
  const std::uint64_t total_steps = f.store().steps();
  ASSERT_EQ(f.depth(root), s.depth_after_ops);
  ASSERT_EQ(f.contents(root), model);
  give_up();

  std::set<FaultPageStore::Step> kinds;
  for (std::uint64_t step = 1; step <= total_steps; ++step) {
    SCOPED_TRACE(fmt::format("failure at step {} of {}", step, total_steps));
    for (const auto& op : s.pending) ASSERT_TRUE(f.apply(op, root, nullptr));
    f.store().fail_at(step);
    bool failed = false;
    for (const auto& op : s.ops) {
      const auto before = root;
      auto r = f.apply(op, root, nullptr);
      if (r) continue;
      failed = true;
      EXPECT_EQ(r.error().message(), testing::injected_failure().message());
      EXPECT_EQ(root, before) << "a failed operation replaced the root record";
      break;
    }
    ASSERT_TRUE(failed) << "the injected failure was never reported";
    ASSERT_TRUE(f.store().failed());
    kinds.insert(*f.store().failed());
    f.store().fail_at(std::nullopt);
    // Pages of the committed state were neither changed nor freed.
    auto verified = verify_checksum(f.manager(), f.params, committed_root);
    ASSERT_TRUE(verified);
    EXPECT_TRUE(*verified);
    EXPECT_EQ(f.contents(committed_root), committed);
    // Giving the transaction up returns every page it allocated.
    give_up();
    EXPECT_EQ(f.manager().count_allocated_pages(), allocated_at_commit);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_TRUE(kinds.contains(FaultPageStore::Step::kRead));
  EXPECT_TRUE(kinds.contains(FaultPageStore::Step::kAllocation));
  // In-place changes take pages of the transaction writable.
  if (!s.pending.empty()) {
    EXPECT_TRUE(kinds.contains(FaultPageStore::Step::kWritableRead));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mutations, FailureAtEveryStep,
    ::testing::Values(
        // Inserts between committed keys: leaf splits, a root branch split,
        // and replacements that grow and shrink values.
        Scenario{"committed_grow",
                 puts(0, 60, 2),
                 {},
                 [] {
                   auto ops = puts(1, 49, 2);
                   ops.push_back(put(10, 200, 'g'));
                   ops.push_back(put(12, 4, 's'));
                   return ops;
                 }(),
                 2, 3},
        // The same inside the transaction's own pages: in-place inserts,
        // in-place child slots, pages freed at once when replaced, and an
        // in-place overwrite.
        Scenario{"uncommitted_grow",
                 puts(0, 8, 1),
                 puts(100, 130, 1),
                 [] {
                   auto ops = puts(130, 160, 1);
                   ops.push_back(put(105, 20, 'r'));
                   ops.push_back(rewrite(107, 20, 'w'));
                   ops.push_back(rewrite(150, 20, 'w'));
                   ops.push_back(reserve(160, 40, 'q'));
                   ops.push_back(reserve(3, 40, 'q'));
                   return ops;
                 }(),
                 2, 3},
        // Deletes from a committed tree of three levels: leaf merges, merges
        // that split again, branch merges and the collapse of the root.
        Scenario{"committed_shrink",
                 puts(0, 80, 1),
                 {},
                 dels({every(0, 80, 3), every(1, 80, 3), every(2, 74, 3)}),
                 3, 1},
        // Deletes from pages of the transaction: removals in place and
        // pages freed at once.
        Scenario{"uncommitted_shrink",
                 puts(0, 30, 1),
                 puts(30, 70, 1),
                 dels({every(30, 70, 2), every(0, 30, 2), every(31, 60, 2)}),
                 2, 2},
        // Values larger than a page: lone entries in pages of higher order,
        // new keys placed beside them, and their removal.
        Scenario{"large_values",
                 {put(10, 1500), put(20, 1400), put(30, 900), put(40, 10)},
                 {},
                 {put(15, 20), put(25, 1100), put(5, 30), put(20, 30), del(10), del(25), del(30), del(40)},
                 2, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The same promise one level up: a table change that fails part-way fails
// the transaction, whose commit refuses; the file reopens to the last
// commit.
TEST(FailureAtEveryStep, FailsTheWriteTransaction) {
  const TableSpec spec{"t", key_string(), value_bytes()};
  auto file = memory_file();
  EngineSettings settings;
  settings.page_size = 512;
  settings.region_size = 1 << 20;
  settings.read_cache_bytes = 0;  // every page read reaches the file
  Model committed;
  {
    auto db = *Database::open_backend(std::make_unique<FaultBackend>(file), settings);
    auto tx = *db->begin_write();
    auto t = *tx->open_table(spec);
    for (int i = 0; i < 150; i += 2) {
      std::vector<std::uint8_t> value(60, static_cast<std::uint8_t>('a' + i % 26));
      ASSERT_TRUE(t.insert(key_of(i), value));
      committed[key_of(i)] = value;
    }
    ASSERT_TRUE(tx->commit());
  }
  const std::vector<std::uint8_t> image = file->durable;
  auto mutate = [](Table& t) -> std::expected<void, StorageError> {
    for (int i = 1; i < 40; i += 2) {
      if (auto r = t.insert(key_of(i), std::vector<std::uint8_t>(90, 'n')); !r) return std::unexpected(r.error());
    }
    for (int i = 0; i < 150; i += 4) {
      if (auto r = t.remove(key_of(i)); !r) return std::unexpected(r.error());
    }
    return {};
  };
  int failures = 0;
  for (std::uint64_t step = 1;; ++step) {
    SCOPED_TRACE(fmt::format("failure at file operation {}", step));
    auto copy = memory_file(image);
    {
      auto db = *Database::open_backend(std::make_unique<FaultBackend>(copy), settings);
      auto tx = *db->begin_write();
      auto t = *tx->open_table(spec);
      copy->fail_at = copy->op_count + step;
      auto r = mutate(t);
      copy->fail_at.reset();
      if (r) break;
      ++failures;
      // Further changes are refused with the first error, and so is the
      // commit.
      EXPECT_FALSE(t.insert(key_of(1), std::vector<std::uint8_t>(3, 'x')));
      auto c = tx->commit();
      EXPECT_FALSE(c);
    }
    auto reopened = Database::open_backend(std::make_unique<FaultBackend>(memory_file(copy->current)), settings);
    ASSERT_TRUE(reopened);
    auto rx = *(*reopened)->begin_read();
    auto t = rx->open_table(spec);
    ASSERT_TRUE(t);
    auto all = t->range({});
    ASSERT_TRUE(all);
    Model seen;
    for (auto& kv : *all) seen[kv.key] = kv.value;
    ASSERT_EQ(seen, committed);
  }
  EXPECT_GT(failures, 10);
}

}  // namespace
}  // namespace vask
