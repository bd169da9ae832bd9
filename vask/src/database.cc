/*
 * Opens a database, runs its read and write transactions and serves the tables opened in them.
 * Opening restores or repairs the allocator state, then registers the stored savepoints through a
 * write transaction that is aborted. A reader works on one snapshot, named by transaction id and
 * data root, and looks for a table definition in a per-thread list, then a shared cache, then the
 * table tree. A written table stages its root after each change. The first storage failure of a
 * change is kept in the write state, blocks later changes and turns the commit into a rollback.
 */
#include "vask/database.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "btree/btree.h"
#include "qiro/base/try.h"
#include "repair.h"
#include "transaction/read_state.h"
#include "transaction/system_tables.h"
#include "transaction/write_state.h"
#include "util/block_cache.h"

namespace vask {

// ---- tables ----

namespace {

// The iterator over the entries within `bounds`; none when the bounds
// hold no key, without reading a page.
std::expected<std::optional<RangeIter>, StorageError> open_range(PageStore& store, const TreeParams& params,
                                                                const std::optional<TreeRoot>& root,
                                                                const RangeBounds& bounds, ReadHint hint) {
  // A start above the end holds nothing, and neither do equal bounds with the end left out: from
  // "k" up to but without "k" is empty, while "k" to "k" inclusive can hold one entry.
  if (bounds.start && bounds.end) {
    int c = params.compare(*bounds.start, *bounds.end);
    if (c > 0 || (c == 0 && !bounds.end_inclusive)) return std::nullopt;
  }
  Bound start = bounds.start ? Bound::included(*bounds.start) : Bound::unbounded();
  Bound end = !bounds.end ? Bound::unbounded()
                          : (bounds.end_inclusive ? Bound::included(*bounds.end) : Bound::excluded(*bounds.end));
  QIRO_TRY(it, RangeIter::open(store, params, root, std::move(start), std::move(end), hint));
  return it;
}

std::expected<std::vector<KeyValue>, StorageError> collect_range(PageStore& store, const TreeParams& params,
                                                                 const std::optional<TreeRoot>& root,
                                                                 const RangeBounds& bounds, ReadHint hint) {
  auto it = open_range(store, params, root, bounds, hint);
  // Two layers to tell apart: an outer error is a storage failure, an inner null is a range that
  // holds no key.
  if (!it) return std::unexpected(it.error());
  if (!*it) return std::vector<KeyValue>{};
  std::vector<KeyValue> out;
  // A whole table's entry count is known: reserve it (bounded, as the
  // count comes from the file).
  if (root && !bounds.start && !bounds.end) out.reserve(std::min<std::uint64_t>(root->length, 1u << 20));
  while (true) {
    QIRO_TRY(item, (*it)->next_view());
    if (!item) break;
    // Copies both views, as the result outlives the iterator and its pages.
    out.push_back({ByteVector(item->key.begin(), item->key.end()), ByteVector(item->value.begin(), item->value.end())});
  }
  return out;
}

std::optional<ByteVector> copy_guard(const std::optional<ValueGuard>& g) {
  if (!g) return std::nullopt;
  return g->to_vector();
}

// The tables this thread last opened in read transactions, in front of
// the database's shared cache (OpenedTableCache): a reader that opens the
// same table of the same snapshot again takes no lock. An entry is keyed
// by the database's serial and the snapshot, whose definitions never
// change; the definition is still checked against each reader's spec.
struct RecentTable {
  // Serials start at 1, so a slot still at 0 matches no open database.
  std::uint64_t database = 0;
  std::uint64_t transaction_id = 0;
  std::optional<TreeRoot> data_root;
  std::string name;
  StoredTableDefinition definition;
  ReadOnlyPage root_page;  // empty until a lookup on this thread read it
};

// A ring of four entries, replaced in the order they were written. A hit does not move an entry,
// so a table in steady use is still overwritten after four later calls of remember().
class RecentTables {
 public:
  RecentTable* find(std::uint64_t database, std::uint64_t transaction_id, const std::optional<TreeRoot>& data_root,
                    const std::string& name) {
    for (RecentTable& table : tables_) {
      if (table.database == database && table.transaction_id == transaction_id && table.name == name &&
          table.data_root == data_root) {
        return &table;
      }
    }
    return nullptr;
  }
  void remember(std::uint64_t database, std::uint64_t transaction_id, const std::optional<TreeRoot>& data_root,
                const std::string& name, const StoredTableDefinition& definition, const ReadOnlyPage& root_page) {
    RecentTable& table = tables_[next_];
    // Wraps from slot 3 back to slot 0.
    next_ = (next_ + 1) % tables_.size();
    table.database = database;
    table.transaction_id = transaction_id;
    table.data_root = data_root;
    table.name = name;
    table.definition = definition;
    table.root_page = root_page;
  }
  // Keeps `page` beside the entries of that snapshot whose tree it roots.
  void remember_root_page(std::uint64_t database, std::uint64_t transaction_id,
                          const std::optional<TreeRoot>& data_root, const TreeRoot& root, const ReadOnlyPage& page) {
    for (RecentTable& table : tables_) {
      if (table.database == database && table.transaction_id == transaction_id && table.definition.root == root &&
          table.data_root == data_root) {
        table.root_page = page;
      }
    }
  }

 private:
  std::array<RecentTable, 4> tables_;
  std::size_t next_ = 0;
};

// One list per thread, which is why its methods take no lock.
RecentTables& recent_tables() {
  thread_local RecentTables tables;
  return tables;
}

std::atomic<std::uint64_t> g_next_database_serial{1};

}  // namespace

// Relaxed order is enough because only uniqueness counts. A fresh serial keeps a thread's list
// from answering for a database opened later with the same transaction id and roots.
DatabaseState::DatabaseState() : serial(g_next_database_serial.fetch_add(1, std::memory_order_relaxed)) {}

// Reads the root page on the first lookup and shares it with later ones. The table must have a
// root. The returned pointer stays good while the Impl lives, because root_page is not written
// again once root_page_ready is set.
std::expected<const ReadOnlyPage*, StorageError> ReadOnlyTable::Impl::root_page_for_lookup() {
  // Pairs with the release store below: a thread that sees true also sees the finished root_page.
  if (root_page_ready.load(std::memory_order_acquire)) return &root_page;
  PageManager& store = *read->db->store;
  // Read outside the mutex, so a slow read holds up no other thread. Two threads may both read the
  // page, but only the first one stores it.
  QIRO_TRY(page, store.get_page_with_hint(root->root, ReadHint::kClean));
  std::lock_guard lock(root_page_mutex);
  if (!root_page_ready.load(std::memory_order_relaxed)) {
    root_page = page;
    root_page_ready.store(true, std::memory_order_release);
    // Also handed to the shared cache and this thread's list, so that opening the table again in
    // this snapshot starts with the page at hand.
    read->db->opened_tables.remember_root_page(read->id, read->data_root, *root, page);
    recent_tables().remember_root_page(read->db->serial, read->id, read->data_root, *root, page);
  }
  return &root_page;
}

std::expected<std::optional<ByteVector>, StorageError> ReadOnlyTable::get(ByteView key) const {
  // An empty table has no root, and root_page_for_lookup() would dereference it.
  if (!impl_->root) return std::nullopt;
  QIRO_TRY(page, impl_->root_page_for_lookup());
  return btree_copy_from(*impl_->read->db->store, impl_->params, *page, key, ReadHint::kClean);
}

std::expected<std::vector<KeyValue>, StorageError> ReadOnlyTable::range(const RangeBounds& bounds) const {
  return collect_range(*impl_->read->db->store, impl_->params, impl_->root, bounds, ReadHint::kClean);
}

std::uint64_t ReadOnlyTable::len() const { return impl_->root ? impl_->root->length : 0; }

struct TableRange::Impl {
  // Declared before the iterator and so destroyed after it: the snapshot stays held until the
  // iterator is gone.
  std::shared_ptr<ReadOnlyTable::Impl> table;  // the snapshot and the tree's parameters
  std::optional<RangeIter> entries;            // none for an empty range
};

TableRange::TableRange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TableRange::TableRange(TableRange&&) noexcept = default;
TableRange& TableRange::operator=(TableRange&&) noexcept = default;
TableRange::~TableRange() = default;

// Steps to the next entry and hands its page to the guard. At the end or on an error the iterator
// is dropped, so an error is reported once and later calls return null.
std::expected<std::optional<EntryGuard>, StorageError> TableRange::next() {
  if (!impl_->entries) return std::nullopt;
  auto entry = impl_->entries->next_entry();
  if (!entry || !*entry) {
    impl_->entries.reset();
    if (!entry) return std::unexpected(entry.error());
    return std::nullopt;
  }
  EntryGuard guard;
  guard.page_ = std::move((*entry)->page);
  // Taken from the guard's own page, since the entry's page has just been moved from. The starts
  // and lengths below are offsets into these bytes.
  guard.base_ = guard.page_->data();
  guard.key_start_ = (*entry)->key_start;
  guard.key_length_ = (*entry)->key_length;
  guard.value_start_ = (*entry)->value_start;
  guard.value_length_ = (*entry)->value_length;
  return guard;
}

std::expected<TableRange, StorageError> ReadOnlyTable::table_range(const RangeBounds& bounds) const {
  auto impl = std::make_unique<TableRange::Impl>();
  impl->table = impl_;
  QIRO_TRY(it, open_range(*impl_->read->db->store, impl_->params, impl_->root, bounds, ReadHint::kClean));
  impl->entries = std::move(it);
  return TableRange(std::move(impl));
}

// Holds a plain pointer to the write state, so the transaction must outlive its tables. The name
// is the key for open_tables, the guard ledger and the staged root.
struct Table::Impl {
  WriteState* tx;
  std::string name;
  TreeParams params;
  std::optional<TreeRoot> root;

  std::expected<void, StorageError> fail(StorageError e) {
    // The first failure is kept, so a later one that merely follows from it does not hide the
    // cause.
    if (!tx->failure) tx->failure = e;
    return std::unexpected(std::move(e));
  }
};

Table::Table(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Table::Table(Table&&) noexcept = default;
Table& Table::operator=(Table&&) noexcept = default;
Table::~Table() {
  // A table that was moved from or closed has nothing left to give back.
  if (!impl_) return;
  // Pending removals are carried out before the name is free to be opened again.
  impl_->tx->guards->settle(impl_->name);
  impl_->tx->open_tables.erase(impl_->name);
}

// Unlike the destructor, this refuses while a value guard of the table is alive and leaves the
// table open, so the caller can drop the guard and close again. Closing twice succeeds.
std::expected<void, TableError> Table::close() {
  if (!impl_) return {};
  if (impl_->tx->guards->pending(impl_->name)) return std::unexpected(TableError::value_guard_alive(impl_->name));
  impl_->tx->open_tables.erase(impl_->name);
  impl_.reset();
  return {};
}

std::expected<std::optional<ByteVector>, StorageError> Table::get(ByteView key) const {
  // A pending removal still has its leaf page lent out with the old entry in it, so it must be
  // finished before the tree is read.
  impl_->tx->guards->settle(impl_->name);
  QIRO_TRY(found, btree_get(impl_->tx->store, impl_->params, impl_->root, key));
  return copy_guard(found);
}

std::expected<std::optional<ByteVector>, StorageError> Table::insert(ByteView key, ByteView value) {
  // The length and width checks come before any change and do not touch tx->failure: after a
  // refused key or value the transaction can go on.
  if (auto e = check_insert_lengths(key.size(), value.size())) return std::unexpected(std::move(*e));
  if ((impl_->params.key_width && key.size() != *impl_->params.key_width) ||
      (impl_->params.value_width && value.size() != *impl_->params.value_width)) {
    return std::unexpected(StorageError::corrupted("key or value does not have the table's fixed width"));
  }
  if (impl_->tx->failure) return std::unexpected(*impl_->tx->failure);
  impl_->tx->guards->settle(impl_->name);
  MutationContext ctx{impl_->tx->store, impl_->params, &impl_->tx->data_tracker, impl_->tx->freed_pages, true};
  auto old = btree_insert(ctx, impl_->root, key, value);
  // Staged before the result is checked, so the transaction also learns of a root changed by a
  // failed insert. The failure recorded next keeps that root from being committed.
  impl_->tx->data.stage(impl_->name, impl_->root, impl_->params);
  if (!old) return std::unexpected(impl_->fail(old.error()).error());
  return copy_guard(*old);
}

// Returns the old value as a guard, which may still have the leaf page on loan. The entry then
// leaves the page when the guard is released or when the next get, insert, remove or range on this
// table settles it.
std::expected<std::optional<ValueGuard>, StorageError> Table::remove(ByteView key) {
  if (impl_->tx->failure) return std::unexpected(*impl_->tx->failure);
  impl_->tx->guards->settle(impl_->name);
  MutationContext ctx{impl_->tx->store, impl_->params, &impl_->tx->data_tracker, impl_->tx->freed_pages, true};
  auto old = btree_remove(ctx, impl_->root, key);
  impl_->tx->data.stage(impl_->name, impl_->root, impl_->params);
  if (!old) return std::unexpected(impl_->fail(old.error()).error());
  // Enters the guard under this table's name, without which settle() and the commit check could
  // not find it.
  if (*old) impl_->tx->guards->adopt(**old, impl_->name);
  return std::move(*old);
}

std::expected<std::vector<KeyValue>, StorageError> Table::range(const RangeBounds& bounds) const {
  impl_->tx->guards->settle(impl_->name);
  return collect_range(impl_->tx->store, impl_->params, impl_->root, bounds, ReadHint::kMaybeDirty);
}

// Needs no settling: the length in the root already leaves out an entry whose removal waits for
// its guard.
std::uint64_t Table::len() const { return impl_->root ? impl_->root->length : 0; }

// ---- transactions ----

ReadTransaction::~ReadTransaction() = default;

void* ReadTransaction::operator new(std::size_t size) {
  // The cache holds blocks of exactly this size; any other size goes to the global allocator.
  if (size != sizeof(ReadTransaction)) return ::operator new(size);
  return BlockCache<sizeof(ReadTransaction)>::take();
}

void ReadTransaction::operator delete(void* block, std::size_t size) {
  // Must make the same choice as operator new, or a block would go back to the wrong allocator.
  if (size != sizeof(ReadTransaction)) return ::operator delete(block, size);
  BlockCache<sizeof(ReadTransaction)>::give(block);
}

// Finds the definition in the cheapest place that has it and fills the faster places on the way.
// Each of the three paths checks it against the caller's spec, since a cached definition may have
// been opened with other types. The handle returned shares ownership of the read state, so the
// snapshot outlives the transaction object if a table is still held.
std::expected<ReadOnlyTable, TableError> ReadTransaction::open_table(const TableSpec& spec) const {
  ReadState& read = *state_;
  const TreeParams params{spec.key.width, spec.value.width, spec.key.compare};
  // The comparison function counts too: tables of equal widths may still order their keys
  // differently.
  auto same_params = [&](const ReadOnlyTable::Impl& impl) {
    return impl.params.key_width == params.key_width && impl.params.value_width == params.value_width &&
           impl.params.compare == params.compare;
  };
  std::optional<TreeRoot> root;
  ReadOnlyPage root_page;
  RecentTables& recent = recent_tables();
  if (RecentTable* found = recent.find(read.db->serial, read.id, read.data_root, spec.name)) {
    QIRO_TRY_VOID(check_opened_definition(found->definition, spec));
    root = found->definition.root;
    root_page = found->root_page;
  } else if (auto cached = read.db->opened_tables.find(read.id, read.data_root, spec)) {
    // The outer null meant that nothing was cached; an error inside belongs to this open and is
    // returned without trying the tree.
    if (!*cached) return std::unexpected(cached->error());
    root = (*cached)->definition.root;
    root_page = (*cached)->root_page;
    recent.remember(read.db->serial, read.id, read.data_root, spec.name, (*cached)->definition, root_page);
  } else {
    std::vector<PageNumber> unused;
    TableTree tree(*read.db->store, read.data_root, unused);
    QIRO_TRY(def, tree.open(spec, false));
    read.db->opened_tables.remember(read.id, read.data_root, spec.name, def);
    // No root page is known yet; the first lookup reads it and adds it through
    // remember_root_page().
    recent.remember(read.db->serial, read.id, read.data_root, spec.name, def, {});
    root = def.root;
  }
  ReadOnlyTable table;
  if (read.first_table && same_params(*read.first_table) && read.first_table->root == root) {
    // Opened before in this transaction (no two tables share a root page;
    // two empty tables of the same types behave alike): the same again.
    table.impl_ = std::shared_ptr<ReadOnlyTable::Impl>(state_, &*read.first_table);
  } else if (!read.first_table) {
    // The null stands where the other branch passes state_. This Impl lives inside the read state,
    // and an owning pointer back to it would be a cycle that keeps the state alive for good.
    read.first_table.emplace(&read, nullptr, params, root, std::move(root_page));
    // Points at first_table but shares the ownership of state_, so the first table needs no
    // allocation of its own.
    table.impl_ = std::shared_ptr<ReadOnlyTable::Impl>(state_, &*read.first_table);
  } else {
    // A further table gets its own block and holds state_ itself, because nothing else ties its
    // lifetime to the snapshot.
    table.impl_ = std::allocate_shared<ReadOnlyTable::Impl>(BlockAllocator<ReadOnlyTable::Impl>(), &read, state_, params,
                                                            root, std::move(root_page));
  }
  return table;
}

std::expected<std::vector<std::string>, StorageError> ReadTransaction::list_tables() const {
  std::vector<PageNumber> unused;
  TableTree tree(*state_->db->store, state_->data_root, unused);
  return tree.names();
}

WriteTransaction::~WriteTransaction() = default;

std::uint64_t WriteTransaction::id() const { return state_->id; }

std::expected<Table, TableError> WriteTransaction::open_table(const TableSpec& spec, std::source_location where) {
  // One handle per table name at a time: two would each keep a root and overwrite the other's
  // staged changes. The error names the place of the first open.
  if (auto it = state_->open_tables.find(spec.name); it != state_->open_tables.end()) {
    return std::unexpected(TableError::already_open(spec.name, it->second));
  }
  if (state_->failure) return std::unexpected(TableError(*state_->failure));
  auto def = state_->data.open(spec, true);
  if (!def) {
    // Only storage errors end the transaction's usefulness. A definition that does not fit the
    // spec is reported, and other tables can still be opened.
    if (def.error().kind() == TableError::Kind::kStorage && !state_->failure) state_->failure = def.error().storage();
    return std::unexpected(def.error());
  }
  state_->mark_dirty();
  // Stays until the table is closed or destroyed, both of which erase the name.
  state_->open_tables[spec.name] = SourceLocation{where.file_name(), where.line(), where.column()};
  auto impl = std::make_unique<Table::Impl>(
      Table::Impl{state_.get(), spec.name, TreeParams{spec.key.width, spec.value.width, spec.key.compare}, def->root});
  return Table(std::move(impl));
}

std::expected<bool, TableError> WriteTransaction::delete_table(const std::string& name) {
  // A table still open would stage its old root again after the deletion, so it has to be closed
  // first.
  if (auto it = state_->open_tables.find(name); it != state_->open_tables.end()) {
    return std::unexpected(TableError::already_open(name, it->second));
  }
  if (state_->failure) return std::unexpected(TableError(*state_->failure));
  auto r = state_->data.remove_table(name);
  // Marked before the result is looked at, so a removal that failed part way also counts as a
  // change.
  state_->mark_dirty();
  if (!r) {
    if (!state_->failure) state_->failure = r.error();
    return std::unexpected(TableError(r.error()));
  }
  return *r;
}

std::expected<std::vector<std::string>, StorageError> WriteTransaction::list_tables() {
  return state_->data.names();
}

namespace {

// Passes the result through unchanged and records its error if the transaction has none yet.
template <typename T>
std::expected<T, StorageError> note_failure(WriteState& state, std::expected<T, StorageError> result) {
  if (!result && !state.failure) state.failure = result.error();
  return result;
}

}  // namespace

std::expected<std::uint64_t, StorageError> WriteTransaction::persistent_savepoint() {
  if (state_->failure) return std::unexpected(*state_->failure);
  return note_failure(*state_, state_->create_persistent_savepoint());
}

std::expected<bool, StorageError> WriteTransaction::delete_persistent_savepoint(std::uint64_t id) {
  if (state_->failure) return std::unexpected(*state_->failure);
  return note_failure(*state_, state_->delete_persistent_savepoint(id));
}

std::expected<std::vector<std::uint64_t>, StorageError> WriteTransaction::list_persistent_savepoints() {
  if (state_->failure) return std::unexpected(*state_->failure);
  return note_failure(*state_, state_->list_persistent_savepoints());
}

// Finishes the transaction. With a recorded failure it rolls back and returns that failure. With a
// value guard still alive it returns an error but keeps the transaction and its write slot, so the
// caller can drop the guard and commit again.
std::expected<void, CommitError> WriteTransaction::commit() {
  if (state_->completed) {
    return std::unexpected(CommitError(StorageError::corrupted("transaction already finished")));
  }
  if (state_->failure) {
    // Copied out first, since the error lives in the state that the rollback works on.
    StorageError e = *state_->failure;
    state_->rollback();
    state_->end_write_slot();
    return std::unexpected(CommitError(e));
  }
  // A removal still waiting for its guard has a leaf page out of the write
  // buffer: committing now would write the entry it already counts gone.
  if (auto table = state_->guards->any_pending()) return std::unexpected(CommitError::value_guard_alive(*table));
  auto r = state_->commit();
  // Given back whether or not the commit succeeded, so that a failed one does not block the next
  // writer.
  state_->end_write_slot();
  if (!r) return std::unexpected(CommitError(r.error()));
  return {};
}

void WriteTransaction::set_durability(CommitDurability durability) { state_->durability = durability; }

std::expected<void, StorageError> WriteTransaction::abort() {
  // After a finished commit there is nothing to roll back, and only the slot is seen to.
  if (!state_->completed) state_->rollback();
  state_->end_write_slot();
  return {};
}

std::expected<std::shared_ptr<Database>, DatabaseError> Database::create(const std::string& path,
                                                                         EngineSettings settings) {
  auto backend = FileBackend::open(path);
  if (!backend) {
    // A file already open gets its own error kind; other failures pass on the system's code,
    // operation and path.
    if (backend.error().first == OpenFileError::kAlreadyOpen) return std::unexpected(DatabaseError::already_open());
    const IoError& e = backend.error().second;
    return std::unexpected(DatabaseError(StorageError::io(e.code, e.message, e.operation, e.path)));
  }
  return open_backend(std::move(*backend), std::move(settings));
}

// Opens the store, brings its allocator state in order, and only then builds the Database around
// it. The order matters: the tracker starts from the last committed id, which the commit after a
// repair has raised, and restoring the savepoints needs both store and tracker.
std::expected<std::shared_ptr<Database>, DatabaseError> Database::open_backend(
    std::unique_ptr<DatabaseBackend> backend, EngineSettings settings) {
  PageStoreOptions options;
  options.page_size = settings.page_size;
  options.region_size = settings.region_size;
  options.read_cache_bytes = settings.read_cache_bytes;
  options.write_cache_bytes = settings.write_cache_bytes;
  options.create_with_version_3 = settings.create_with_version_3;
  QIRO_TRY(opened, PageManager::open(std::move(backend), options));
  std::shared_ptr<PageManager> store = opened;
  std::optional<RepairFallBack> fell_back;
  // A damaged newest commit slot is given up as early as the header is
  // read; the caller hears of it as of any other fall back.
  if (auto damaged = store->slot_given_up_at_open()) {
    fell_back = RepairFallBack{*damaged, store->last_committed_transaction_id()};
  }
  if (store->needs_repair() || store->format_version() == kFileFormatVersion3) {
    // The saved state is tried first; the full repair runs only when it cannot be used. An error
    // here ends the opening instead of leading to a repair.
    auto restored = restore_saved_allocator_state(*store);
    if (!restored) return std::unexpected(DatabaseError(restored.error()));
    if (!*restored) {
      QIRO_TRY_VOID(repair_database(*store, settings, fell_back));
      // Commits the repaired roots again under the next id: if the latest commit is 41, this one
      // is 42.
      CommitSlot latest = store->latest_commit();
      if (auto r = store->durable_commit(latest.data_root, latest.system_root, latest.freed_root,
                                         latest.transaction_id + 1, false, true);
          !r) {
        return std::unexpected(DatabaseError(r.error()));
      }
    }
  }
  // Comes after the repair's commit and before the first transaction can begin.
  if (auto r = store->mark_recovery_required(); !r) return std::unexpected(DatabaseError(r.error()));
  // Lookups pass through the same few branch pages again and again; the
  // leaves below them are too many for a reader's small table of recent
  // pages and would only push the branches out.
  store->keep_recent_pages([](ByteView page) { return !page.empty() && page[0] == kBranchPage; });
  std::shared_ptr<Database> db(new Database());
  db->state_ = std::make_shared<DatabaseState>();
  db->state_->store = store;
  db->state_->fell_back = fell_back;
  db->state_->tracker = std::make_unique<TransactionTracker>(store->last_committed_transaction_id());
  if (auto r = db->restore_savepoints(); !r) return std::unexpected(DatabaseError(r.error()));
  return db;
}

// The start-up transaction: registers the stored savepoints with the
// tracker and checks the page bookkeeping; it commits nothing.
std::expected<void, StorageError> Database::restore_savepoints() {
  auto tx = begin_write();
  if (!tx) {
    // No other transaction can exist yet, so a refusal for any reason but storage is a fault of
    // the engine.
    if (tx.error().kind() != TransactionError::Kind::kStorage) internal_fault("start-up transaction refused");
    return std::unexpected(tx.error().storage());
  }
  WriteState& state = *(*tx)->state_;
  QIRO_TRY(next, state.next_persistent_savepoint_id());
  // Done before the savepoints are registered, so that the tracker's counter goes on from the
  // stored one.
  if (next) state_->tracker->restore_savepoint_counter(*next);
  QIRO_TRY(ids, state.list_persistent_savepoints());
  for (std::uint64_t id : ids) {
    auto savepoint = state.get_persistent_savepoint(id);
    if (!savepoint) return std::unexpected(savepoint.error());
    // The ids were listed in this same transaction, so each must still have its record.
    if (!*savepoint) internal_fault("listed savepoint has no record");
    state_->tracker->register_persistent_savepoint(**savepoint);
  }
  if (auto r = state.verify_allocator_tables_empty(); !r) return r;
  return (*tx)->abort();
}

// Makes a closing commit when the allocator state saved in the file cannot be restored. It is left
// out when a write transaction is still running, after an I/O failure, or when the store needs
// recovery.
Database::~Database() {
  if (!state_) return;
  PageManager& store = *state_->store;
  if (!state_->tracker->write_slot_taken() && !store.io_failed() && !store.needs_recovery()) {
    auto current = restore_saved_allocator_state(store, false);
    if (!current || !*current) {
      auto tx = begin_write();
      if (tx) {
        (*tx)->state_->quick_repair = true;
        if (auto r = (*tx)->commit(); !r) {
          // A destructor cannot return an error, so it is only printed.
          std::fprintf(stderr, "vask: closing commit failed: %s\n", r.error().message().c_str());
        }
      } else {
        std::fprintf(stderr, "vask: closing commit failed: %s\n", tx.error().message().c_str());
      }
    }
  }
  state_.reset();
}

std::expected<std::unique_ptr<ReadTransaction>, TransactionError> Database::begin_read() {
  PageManager& store = *state_->store;
  std::optional<TreeRoot> data_root;
  // The id and the root come from one latest_data() call and so belong to the same commit. Reading
  // them inside the callback leaves no gap between choosing the snapshot and registering it, in
  // which a writer could take its pages for free.
  std::uint64_t id = state_->tracker->register_read_transaction([&] {
    PageManager::LatestData latest = store.latest_data();
    data_root = latest.data_root;
    return latest.transaction_id;
  });
  auto tx = std::unique_ptr<ReadTransaction>(new ReadTransaction());
  tx->state_ = std::allocate_shared<ReadState>(BlockAllocator<ReadState>(), state_, id, data_root);
  return tx;
}

std::expected<std::unique_ptr<WriteTransaction>, TransactionError> Database::begin_write() {
  // After an I/O failure no new writer starts; this is checked before the write slot is taken, so
  // nothing has to be given back.
  if (state_->store->io_failed()) return std::unexpected(TransactionError(StorageError::previous_io()));
  auto id = state_->tracker->start_write_transaction();
  // Null means that this thread already holds the slot; waiting for it would be waiting for
  // itself.
  if (!id) return std::unexpected(TransactionError::held_by_this_thread());
  auto tx = std::unique_ptr<WriteTransaction>(new WriteTransaction());
  tx->state_ = std::make_shared<WriteState>(state_, *id);
  return tx;
}

std::optional<Database::RepairFallBack> Database::repair_fell_back() const { return state_->fell_back; }

// Tells whether the file holds only what an interrupted creation leaves: a magic number still zero
// and two commit slots without a commit. Both slots must pass. A file that cannot be opened or is
// shorter than the header gives false.
bool is_unfinished_creation(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<std::uint8_t, kDbHeaderSize> header{};
  if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return false;
  auto zero = [](ByteView bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
  };
  // A file with any magic number byte set is either finished or not ours.
  if (!zero(std::span(header).first(kMagicNumber.size()))) return false;
  // A slot as creation writes it (version, no roots, transaction 0), or
  // still all zero when the process ended before the first header write.
  for (std::size_t at : {kSlot0Offset, kSlot1Offset}) {
    ByteView slot = std::span(header).subspan(at, kCommitSlotSize);
    if (zero(slot)) continue;
    if (slot[0] != kFileFormatVersion2 && slot[0] != kFileFormatVersion3) return false;
    // The three bytes after the version and the transaction id must be zero: a slot with id 7 has
    // seen a commit, so the file holds data and the answer is false.
    if (!zero(slot.subspan(1, 3)) || !zero(slot.subspan(kSlotTransactionIdOffset, 8))) return false;
  }
  return true;
}

std::uint64_t Database::allocated_pages() const { return state_->store->count_allocated_pages(); }

std::expected<std::uint64_t, StorageError> Database::reachable_pages() const {
  return count_reachable_pages(*state_->store);
}


}  // namespace vask
