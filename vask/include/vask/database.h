// The embedded database: one file, named tables of typed keys and values,
// any number of read transactions beside one write transaction, and
// crash-safe durable commits.
//
//   auto db = vask::Database::create("queue.vask");
//   auto tx = (*db)->begin_write();
//   {
//     auto table = (*tx)->open_table({"queue_count", vask::key_string(), vask::value_u32()});
//     (*table).insert(bytes("count"), vask::u32_to_bytes(7));
//   }
//   (*tx)->commit();
//
// Keys and values travel as bytes in the table's stored encoding (see
// vask/types.h for the built-in encodings). Values handed out are copies,
// or value guards over the stored bytes; both stay valid whatever happens
// to the database afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "vask/backend.h"
#include "vask/database_error.h"
#include "vask/types.h"
#include "vask/value_guard.h"

namespace vask {

using ByteVector = std::vector<std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct RepairSession {
  double progress = 0.0;
  bool aborted = false;
};

// How a write transaction's commit reaches the file. NotDurable: later
// transactions see the commit at once, but it is not synced; a crash loses
// it (and every NotDurable commit after the last durable one), never more,
// and the next durable commit makes it durable. Durable and DurableRelaxed
// sync before the commit returns (a back end may sync the relaxed kind
// more cheaply).
enum class CommitDurability : std::uint8_t { kNotDurable = 0, kDurableRelaxed = 1, kDurable = 2 };

// The default cache budgets: one GiB in all, a tenth of it (2^30 / 10,
// remainder dropped) for the write buffer of a transaction's dirty pages
// and nine times that for the read cache.
inline constexpr std::size_t kDefaultWriteCacheBytes = (std::size_t{1} << 30) / 10;
inline constexpr std::size_t kDefaultReadCacheBytes = 9 * kDefaultWriteCacheBytes;
static_assert(kDefaultWriteCacheBytes == 107374182 && kDefaultReadCacheBytes == 966367638);

struct EngineSettings {
  // Base page size of a new file; an existing file must have been made
  // with the same.
  std::uint32_t page_size = 4096;
  // Data bytes of a region of a new file; none: 4 GiB (at most page_size
  // x 2^20 in any case).
  std::optional<std::uint64_t> region_size;
  std::size_t read_cache_bytes = kDefaultReadCacheBytes;
  std::size_t write_cache_bytes = kDefaultWriteCacheBytes;
  std::function<void(RepairSession&)> repair_callback;
  bool create_with_version_3 = false;
};

class Database;
class DatabaseState;
class WriteState;
class ReadState;

// One key/value pair from a range.
struct KeyValue {
  ByteVector key;
  ByteVector value;
};

struct RangeBounds {
  std::optional<ByteVector> start;  // included
  std::optional<ByteVector> end;    // excluded
  bool end_inclusive = false;
};

// One entry of a range: its key and value bytes inside the page that holds
// them, which the guard shares. Stays readable after the range, its table
// and its transaction are gone; copies share the page.
class EntryGuard {
 public:
  ByteView key() const { return {base_ + key_start_, key_length_}; }
  ByteView value() const { return {base_ + value_start_, value_length_}; }

 private:
  friend class TableRange;
  std::shared_ptr<const PageBytes> page_;
  const std::uint8_t* base_ = nullptr;  // the page's first byte
  std::size_t key_start_ = 0, key_length_ = 0;
  std::size_t value_start_ = 0, value_length_ = 0;
};

// The entries of a read-only table between two bounds, read lazily in key
// order: each page is read when the walk reaches it, and nothing is copied.
// Keeps the read transaction's snapshot alive. One caller at a time.
class TableRange {
 public:
  TableRange(TableRange&&) noexcept;
  TableRange& operator=(TableRange&&) noexcept;
  ~TableRange();
  // The next entry; none at the end and on every call after it. A failed
  // page read is returned once; the range has ended after it.
  std::expected<std::optional<EntryGuard>, StorageError> next();

 private:
  friend class ReadOnlyTable;
  struct Impl;
  explicit TableRange(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A table opened in a read transaction. Valid for as long as it lives,
// even after its transaction was dropped.
class ReadOnlyTable {
 public:
  std::expected<std::optional<ByteVector>, StorageError> get(ByteView key) const;
  // Entries with start <= key < end (or <= end), in key order, copied.
  std::expected<std::vector<KeyValue>, StorageError> range(const RangeBounds& bounds) const;
  // The same entries one by one, without copies. A failed read of the
  // first page is the error here.
  std::expected<TableRange, StorageError> table_range(const RangeBounds& bounds) const;
  std::uint64_t len() const;

 private:
  friend class ReadTransaction;
  friend class ReadState;
  friend class TableRange;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A table opened in a write transaction; lives no longer than it. Every
// change is part of the transaction. A failed change marks the transaction
// failed: it can then only be rolled back.
class Table {
 public:
  Table(Table&&) noexcept;
  Table& operator=(Table&&) noexcept;
  ~Table();

  std::expected<std::optional<ByteVector>, StorageError> get(ByteView key) const;
  // Inserts or replaces; returns the previous value. ValueTooLarge for a key
  // or value over 3 GiB or a pair over 4026531840 bytes.
  std::expected<std::optional<ByteVector>, StorageError> insert(ByteView key, ByteView value);
  // Removes `key`; returns a guard over the removed value. When the entry
  // could be removed in place, it leaves its page only when the guard is
  // released: until then the transaction refuses to commit and close()
  // refuses, while the table's own operations (and dropping the table)
  // first complete the removal, the guard still reading the old value.
  std::expected<std::optional<ValueGuard>, StorageError> remove(ByteView key);
  std::expected<std::vector<KeyValue>, StorageError> range(const RangeBounds& bounds) const;
  std::uint64_t len() const;
  // Closes the table (dropping it does the same). ValueGuardAlive while a
  // guard of remove() still holds its page; the table then stays open.
  // Once closed, the handle must not be used again.
  std::expected<void, TableError> close();

 private:
  friend class WriteTransaction;
  struct Impl;
  explicit Table(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class ReadTransaction {
 public:
  ~ReadTransaction();
  // A thread reuses the memory of the transactions it ended.
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size);
  // TableDoesNotExist when absent; TableTypeMismatch and friends when the
  // stored types differ from `spec`.
  std::expected<ReadOnlyTable, TableError> open_table(const TableSpec& spec) const;
  std::expected<std::vector<std::string>, StorageError> list_tables() const;

 private:
  friend class Database;
  std::shared_ptr<ReadState> state_;
};

// The single writer. Not thread-safe: use it from one thread at a time.
// Dropping it without commit rolls it back.
class WriteTransaction {
 public:
  ~WriteTransaction();
  // Opens the table, creating it when missing. TableAlreadyOpen while
  // another handle of the same table lives.
  std::expected<Table, TableError> open_table(
      const TableSpec& spec, std::source_location where = std::source_location::current());
  // True when the table existed.
  std::expected<bool, TableError> delete_table(const std::string& name);
  std::expected<std::vector<std::string>, StorageError> list_tables();

  // Persistent savepoints: each keeps the snapshot of the latest commit
  // before this transaction (its pages are not reused) until it is deleted
  // and that deletion committed. They outlive reopening. A savepoint made
  // here is dropped again when the transaction rolls back.
  std::expected<std::uint64_t, StorageError> persistent_savepoint();
  // True when the savepoint existed.
  std::expected<bool, StorageError> delete_persistent_savepoint(std::uint64_t id);
  // Ids of the stored savepoints, ascending.
  std::expected<std::vector<std::uint64_t>, StorageError> list_persistent_savepoints();

  // Durable unless set otherwise before the commit. A NotDurable commit
  // gives back no page: what it frees waits for the next durable commit.
  void set_durability(CommitDurability durability);

  // Makes every change visible and, by default, durable (one fsync for the
  // common case). Refused after a failed change; the transaction is then
  // rolled back. Refused with ValueGuardAlive, changing nothing, while a
  // guard of a table's remove() still holds its page. Guards alive when the
  // transaction ends any other way keep their bytes; their removals end
  // with it.
  std::expected<void, CommitError> commit();
  std::expected<void, StorageError> abort();
  std::uint64_t id() const;

 private:
  friend class Database;
  std::shared_ptr<WriteState> state_;
};

// Whether the file at `path` is one whose creation never finished: a
// process ended while it was being created, before its header got the
// magic bytes, which are written last. Such a file is at least a header
// long, its magic bytes are zero and neither commit slot names a tree or a
// transaction, so it holds no data; opening it fails. False for any other
// file, and when the file cannot be read.
bool is_unfinished_creation(const std::string& path);

// One open database file, shared between threads. The last release saves
// the allocator state (so a later open after a crash is quick) and closes
// the file cleanly; a failure of that final commit is printed on standard
// error.
class Database {
 public:
  // Opens `path` (created 0600 when absent), repairing it when it was not
  // closed cleanly. DatabaseAlreadyOpen when another open holds it.
  static std::expected<std::shared_ptr<Database>, DatabaseError> create(
      const std::string& path, EngineSettings settings = {});
  // The same over any back end (fault injection in tests).
  static std::expected<std::shared_ptr<Database>, DatabaseError> open_backend(
      std::unique_ptr<DatabaseBackend> backend, EngineSettings settings = {});
  ~Database();

  std::expected<std::unique_ptr<ReadTransaction>, TransactionError> begin_read();
  // Waits while another thread's write transaction lives; a thread that
  // already holds it gets an error instead of waiting for itself.
  std::expected<std::unique_ptr<WriteTransaction>, TransactionError> begin_write();

  // Set when the open found the file not closed cleanly, its newest commit
  // damaged (its commit slot or its trees: a commit cut short by a crash)
  // and repaired it from the commit before: what that newest commit stored
  // is gone, and a user should be told.
  struct RepairFallBack {
    std::uint64_t damaged_transaction = 0;  // the newest commit, given up
    std::uint64_t transaction = 0;          // the commit the file holds now
  };
  std::optional<RepairFallBack> repair_fell_back() const;

  // Checks: pages allocated in the file, and pages the committed trees
  // reach (for tests and the repair tool).
  std::uint64_t allocated_pages() const;
  std::expected<std::uint64_t, StorageError> reachable_pages() const;

 private:
  Database() = default;
  std::expected<void, StorageError> restore_savepoints();
  std::shared_ptr<DatabaseState> state_;
};

}  // namespace vask
