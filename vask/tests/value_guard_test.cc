// Value guards handed out by a table's removals: a removal in place waits
// for its guard, the transaction refuses to commit and the table to close
// meanwhile, and every guard stays readable however its transaction ends
// and whatever later transactions do with its page.
#include <gtest/gtest.h>

#include <string>

#include "support/fault_backend.h"
#include "vask/database.h"

namespace vask {
namespace {

using testing::FaultBackend;
using testing::memory_file;

const TableSpec kTable{"items", key_string(), value_bytes()};

std::string text(ByteView b) { return {b.begin(), b.end()}; }
// Four entries fill one leaf; after one is removed the rest still fill
// more than half a page, so the removal can happen in place.
std::string value_of(const std::string& key) { return std::string(700, key.back()); }

void put(WriteTransaction& tx, std::initializer_list<std::string> keys) {
  auto t = tx.open_table(kTable);
  ASSERT_TRUE(t);
  for (const auto& k : keys) ASSERT_TRUE(t->insert(as_bytes(k), as_bytes(value_of(k))));
}

std::vector<std::string> keys_in(Database& db) {
  auto rx = *db.begin_read();
  auto t = rx->open_table(kTable);
  std::vector<std::string> out;
  if (!t) return out;
  auto all = t->range({});
  for (const auto& kv : *all) out.push_back(text(kv.key));
  return out;
}

// Churns the file: many commits that free pages and hand them out again.
void churn(Database& db) {
  for (int round = 0; round < 6; ++round) {
    auto tx = *db.begin_write();
    {
      auto t = *tx->open_table({"churn", key_string(), value_bytes()});
      for (int i = 0; i < 40; ++i) {
        std::string k = "c" + std::to_string(i);
        if (round % 2) {
          ASSERT_TRUE(t.remove(as_bytes(k)));
        } else {
          ASSERT_TRUE(t.insert(as_bytes(k), as_bytes(std::string(900, static_cast<char>('a' + round)))));
        }
      }
    }
    ASSERT_TRUE(tx->commit());
  }
}

TEST(ValueGuards, RemovalInPlaceWaitsForItsGuard) {
  auto db = *Database::open_backend(std::make_unique<FaultBackend>(memory_file()));
  auto tx = *db->begin_write();
  auto t = *tx->open_table(kTable);
  for (std::string k : {"k1", "k2", "k3", "k4"}) ASSERT_TRUE(t.insert(as_bytes(k), as_bytes(value_of(k))));

  auto removed = t.remove(as_bytes("k2"));
  ASSERT_TRUE(removed && *removed);
  ValueGuard& guard = **removed;
  EXPECT_EQ(guard.memory(), GuardMemory::kWritablePage);
  EXPECT_TRUE(guard.removes_on_release());
  EXPECT_EQ(text(guard.value()), value_of("k2"));
  EXPECT_EQ(t.len(), 3u);

  // Commit and close are refused and change nothing; the transaction goes
  // on.
  auto refused = tx->commit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CommitError::Kind::kValueGuardAlive);
  EXPECT_EQ(refused.error().message(), "A value guard of table 'items' is still alive: release it first");
  auto not_closed = t.close();
  ASSERT_FALSE(not_closed);
  EXPECT_EQ(not_closed.error().kind(), TableError::Kind::kValueGuardAlive);
  EXPECT_EQ(not_closed.error().message(), "A value guard of table 'items' is still alive: release it first");
  EXPECT_EQ(not_closed.error().debug(), "ValueGuardAlive(\"items\")");
  EXPECT_FALSE(tx->open_table(kTable));  // still open

  guard.release();
  EXPECT_FALSE(guard.removes_on_release());
  EXPECT_FALSE(*t.get(as_bytes("k2")));
  ASSERT_TRUE(t.insert(as_bytes("k5"), as_bytes(value_of("k5"))));
  ASSERT_TRUE(t.close());
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(keys_in(*db), (std::vector<std::string>{"k1", "k3", "k4", "k5"}));
}

TEST(ValueGuards, StayReadableHoweverTheirTransactionEnds) {
  // Each way of going on while a guard of a removal still lives. The
  // guard keeps its bytes through it and through later transactions that
  // free its page and use it again (AddressSanitizer watches the reads).
  enum class Then { kTableCall, kTableDropped, kAbort, kTransactionDropped, kCommitAfterRelease, kCommitted };
  struct Case {
    const char* name;
    bool in_place;  // the leaf is this transaction's own
    Then then;
    std::vector<std::string> keys_after;
  };
  const std::vector<Case> cases = {
      {"table call settles the removal", true, Then::kTableCall, {"k1", "k3", "k4"}},
      {"dropping the table settles it", true, Then::kTableDropped, {"k1", "k3", "k4"}},
      {"abort rolls it back", true, Then::kAbort, {"k1", "k2", "k3"}},
      {"dropping the transaction rolls it back", true, Then::kTransactionDropped, {"k1", "k2", "k3"}},
      {"released before the commit", true, Then::kCommitAfterRelease, {"k1", "k3", "k4"}},
      {"committed page, guard kept past the commit", false, Then::kCommitted, {"k1", "k3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = *Database::open_backend(std::make_unique<FaultBackend>(memory_file()));
    {
      auto tx = *db->begin_write();
      put(*tx, {"k1", "k2", "k3"});
      ASSERT_TRUE(tx->commit());
    }
    std::optional<ValueGuard> guard;
    {
      auto tx = *db->begin_write();
      std::optional<Table> t(*tx->open_table(kTable));
      // A new key first makes the leaf this transaction's own.
      if (c.in_place) {
        ASSERT_TRUE(t->insert(as_bytes("k4"), as_bytes(value_of("k4"))));
      }
      auto removed = t->remove(as_bytes("k2"));
      ASSERT_TRUE(removed && *removed);
      guard = std::move(**removed);
      EXPECT_EQ(guard->memory(), c.in_place ? GuardMemory::kWritablePage : GuardMemory::kReadOnlyPage);
      switch (c.then) {
        case Then::kTableCall:
          EXPECT_FALSE(*t->get(as_bytes("k2")));
          t.reset();
          ASSERT_TRUE(tx->commit());
          break;
        case Then::kTableDropped:
          t.reset();
          ASSERT_TRUE(tx->commit());
          break;
        case Then::kAbort:
          t.reset();
          ASSERT_TRUE(tx->abort());
          break;
        case Then::kTransactionDropped:
          t.reset();
          tx.reset();
          break;
        case Then::kCommitAfterRelease:
          EXPECT_FALSE(tx->commit());
          EXPECT_EQ(text(guard->value()), value_of("k2"));
          guard.reset();
          t.reset();
          ASSERT_TRUE(tx->commit());
          break;
        case Then::kCommitted:
          t.reset();
          ASSERT_TRUE(tx->commit());
          break;
      }
    }
    if (guard) {
      EXPECT_FALSE(guard->removes_on_release());
      EXPECT_EQ(text(guard->value()), value_of("k2"));
    }
    churn(*db);
    if (guard) {
      EXPECT_EQ(text(guard->value()), value_of("k2"));
    }
    guard.reset();
    EXPECT_EQ(keys_in(*db), c.keys_after);
  }
}

}  // namespace
}  // namespace vask
