#include "vask/database.h"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "btree/btree.h"
#include "page_store/page_manager.h"
#include "table/table_tree.h"
#include "util/bytes.h"

namespace vask {

namespace {

constexpr std::size_t kLegacyPagesPerEntry = 100;

const TreeParams& freed_tree_params() {
  static const TreeParams kParams{16, std::nullopt, pagination_compare};
  return kParams;
}

const TypeName kPaginationName{TypeName::Classification::Internal, "vask::TransactionIdWithPagination"};
const TypeName kPageListName{TypeName::Classification::Internal, "vask::PageList"};
const TypeName kAllocatorKeyName{TypeName::Classification::Internal, "vask::AllocatorStateKey"};

TableSpec page_list_table(std::string name) {
  return {std::move(name), {kPaginationName, 16, pagination_compare}, {kPageListName, std::nullopt}};
}
TableSpec allocator_state_table() {
  return {"allocator_state", {kAllocatorKeyName, 5, allocator_state_key_compare}, value_bytes()};
}

std::vector<std::uint8_t> pagination_key(std::uint64_t txn, std::uint64_t index) {
  std::vector<std::uint8_t> k(16);
  put_u64(k.data(), txn);
  put_u64(k.data() + 8, index);
  return k;
}

std::vector<std::uint8_t> allocator_key(std::uint8_t tag, std::uint32_t region) {
  std::vector<std::uint8_t> k(5, 0);
  k[0] = tag;
  put_u32(k.data() + 1, region);
  return k;
}

// Pages listed in a page-list value: a u16 count, then the page numbers.
std::expected<std::vector<PageNumber>, StorageError> decode_page_list(Bytes value) {
  if (value.size() < 2) return std::unexpected(StorageError::corrupted("page list shorter than its count"));
  std::size_t count = get_u16(value.data());
  if (2 + 8 * count > value.size()) {
    return std::unexpected(StorageError::corrupted("page list shorter than its count"));
  }
  std::vector<PageNumber> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(page_number_from_u64(get_u64(value.data() + 2 + 8 * i)));
  return out;
}

StorageError deadlock_error() { return StorageError::io(EDEADLK, "this thread already holds the write transaction"); }

}  // namespace

// ---- shared state ----

struct TransactionTracker {
  std::mutex mutex;
  std::condition_variable writer_done;
  std::map<std::uint64_t, std::uint64_t> readers;
  std::optional<std::uint64_t> writer;
  std::thread::id writer_thread;
  std::uint64_t last_id = 0;

  std::optional<std::uint64_t> oldest_reader() {
    std::lock_guard lock(mutex);
    if (readers.empty()) return std::nullopt;
    return readers.begin()->first;
  }
};

class DatabaseState {
 public:
  std::shared_ptr<PageManager> store;
  TransactionTracker tracker;
};

class ReadState {
 public:
  std::shared_ptr<DatabaseState> db;
  std::uint64_t id = 0;
  std::optional<TreeRoot> data_root;
  ~ReadState() {
    std::lock_guard lock(db->tracker.mutex);
    auto it = db->tracker.readers.find(id);
    if (it != db->tracker.readers.end() && --it->second == 0) db->tracker.readers.erase(it);
  }
};

class WriteState {
 public:
  WriteState(std::shared_ptr<DatabaseState> database, std::uint64_t txn)
      : db(std::move(database)),
        store(*db->store),
        id(txn),
        latest(store.latest_commit()),
        data(store, latest.data_root, freed_pages),
        system(store, latest.system_root, system_freed_pages),
        freed_root(latest.freed_root) {}
  ~WriteState();

  // Gives the write slot to the next writer (once).
  void end_write_slot();
  std::expected<void, StorageError> commit();
  void rollback();
  std::expected<void, StorageError> release_recorded_pages();
  std::expected<void, StorageError> touch_system_table(const TableSpec& spec);
  std::expected<void, StorageError> record_system_freed_pages(bool keep_recorded, std::uint64_t& counter);
  std::expected<void, StorageError> write_legacy_entry(std::uint64_t& counter);
  std::expected<void, StorageError> store_allocator_state();

  std::shared_ptr<DatabaseState> db;
  PageManager& store;
  std::uint64_t id;
  CommitSlot latest;
  std::vector<PageNumber> freed_pages, system_freed_pages, post_commit_frees, legacy_freed_pages;
  TableTree data;
  TableTree system;
  std::optional<TreeRoot> freed_root;
  std::map<std::string, SourceLocation> open_tables;
  std::optional<StorageError> failure;
  bool completed = false;
  bool quick_repair = false;
  bool slot_released = false;
};

WriteState::~WriteState() {
  if (!completed && !store.io_failed() && !store.needs_recovery()) rollback();
  end_write_slot();
}

void WriteState::end_write_slot() {
  if (slot_released) return;
  slot_released = true;
  std::lock_guard lock(db->tracker.mutex);
  db->tracker.writer.reset();
  db->tracker.writer_done.notify_one();
}

void WriteState::rollback() {
  completed = true;
  data.discard();
  system.discard();
  store.roll_back_uncommitted_pages();
}

std::expected<void, StorageError> WriteState::touch_system_table(const TableSpec& spec) {
  auto def = system.open(spec, true);
  if (!def) {
    if (def.error().kind() == TableError::Kind::Storage) return std::unexpected(def.error().storage());
    return std::unexpected(StorageError::corrupted("Internal error. System table is corrupted: " + def.error().message()));
  }
  return {};
}

std::expected<void, StorageError> WriteState::write_legacy_entry(std::uint64_t& counter) {
  std::size_t take = std::min(legacy_freed_pages.size(), kLegacyPagesPerEntry);
  std::vector<std::uint8_t> value(2 + 8 * kLegacyPagesPerEntry, 0);
  put_u16(value.data(), static_cast<std::uint16_t>(take));
  std::size_t first = legacy_freed_pages.size() - take;
  for (std::size_t i = 0; i < take; ++i) {
    put_u64(value.data() + 2 + 8 * i, page_number_to_u64(legacy_freed_pages[first + i]));
  }
  legacy_freed_pages.resize(first);
  MutationContext ctx{store, freed_tree_params(), nullptr, post_commit_frees, true};
  auto key = pagination_key(id, counter++);
  if (auto r = btree_insert(ctx, freed_root, key, value); !r) return std::unexpected(r.error());
  return {};
}

std::expected<void, StorageError> WriteState::record_system_freed_pages(bool keep_recorded,
                                                                        std::uint64_t& counter) {
  legacy_freed_pages.insert(legacy_freed_pages.end(), system_freed_pages.begin(), system_freed_pages.end());
  system_freed_pages.clear();
  if (keep_recorded) {
    legacy_freed_pages.insert(legacy_freed_pages.end(), post_commit_frees.begin(), post_commit_frees.end());
    post_commit_frees.clear();
  }
  while (!legacy_freed_pages.empty()) {
    if (auto r = write_legacy_entry(counter); !r) return r;
    if (keep_recorded) {
      legacy_freed_pages.insert(legacy_freed_pages.end(), post_commit_frees.begin(), post_commit_frees.end());
      post_commit_frees.clear();
    }
  }
  return {};
}

std::expected<void, StorageError> WriteState::release_recorded_pages() {
  auto oldest = db->tracker.oldest_reader();
  std::uint64_t bound = oldest ? *oldest + 1 : id;
  std::vector<std::vector<std::uint8_t>> keys;
  std::vector<PageNumber> to_free;
  {
    auto it = RangeIter::open(store, freed_tree_params(), freed_root, Bound::unbounded(),
                              Bound::excluded(pagination_key(bound, 0)));
    if (!it) return std::unexpected(it.error());
    while (true) {
      auto item = it->next();
      if (!item) return std::unexpected(item.error());
      if (!*item) break;
      auto pages = decode_page_list((*item)->value.value());
      if (!pages) return std::unexpected(pages.error());
      to_free.insert(to_free.end(), pages->begin(), pages->end());
      keys.push_back((*item)->key.to_vector());
    }
  }
  for (PageNumber p : to_free) {
    if (auto r = store.free_page(p, nullptr); !r) return r;
  }
  MutationContext ctx{store, freed_tree_params(), nullptr, post_commit_frees, true};
  for (const auto& key : keys) {
    if (auto r = btree_remove(ctx, freed_root, key); !r) return std::unexpected(r.error());
  }
  return {};
}

std::expected<void, StorageError> WriteState::store_allocator_state() {
  const TableSpec spec = allocator_state_table();
  if (auto r = touch_system_table(spec); !r) return r;
  TreeParams params{5, std::nullopt, allocator_state_key_compare};
  std::optional<TreeRoot> root;
  std::uint64_t counter = 0;
  while (true) {
    auto [regions, tracker] = store.encode_allocator_state();
    std::uint32_t n = static_cast<std::uint32_t>(regions.size());
    MutationContext ctx{store, params, nullptr, system_freed_pages, true};
    for (std::uint32_t i = 0; i < n; ++i) {
      std::vector<std::uint8_t> zeros(regions[i].size(), 0);
      if (auto r = btree_insert(ctx, root, allocator_key(0, i), zeros); !r) return std::unexpected(r.error());
    }
    std::vector<std::uint8_t> tracker_zeros(tracker.size(), 0);
    if (auto r = btree_insert(ctx, root, allocator_key(1, 0), tracker_zeros); !r) return std::unexpected(r.error());
    if (auto r = btree_insert(ctx, root, allocator_key(2, 0), u64_to_bytes(id)); !r) return std::unexpected(r.error());
    if (auto r = record_system_freed_pages(true, counter); !r) return r;
    if (store.region_count() != n) {
      for (std::uint32_t i = 0; i < n; ++i) (void)btree_remove(ctx, root, allocator_key(0, i));
      (void)btree_remove(ctx, root, allocator_key(1, 0));
      (void)btree_remove(ctx, root, allocator_key(2, 0));
      continue;
    }
    PageNumber tracker_page = store.header_copy().region_tracker;
    bool v2 = store.format_version() == kFileFormatVersion2;
    if (v2) {
      if (auto r = store.free_page(tracker_page, nullptr); !r) return r;
    }
    auto [final_regions, final_tracker] = store.encode_allocator_state();
    if (v2) {
      if (auto r = store.mark_page_allocated(tracker_page); !r) return r;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      if (auto r = btree_insert_inplace(store, params, root, allocator_key(0, i), final_regions[i]); !r) return r;
    }
    if (auto r = btree_insert_inplace(store, params, root, allocator_key(1, 0), final_tracker); !r) return r;
    break;
  }
  auto finalized = finalize_dirty_checksums(store, params, root);
  if (!finalized) return std::unexpected(finalized.error());
  auto def = system.get(spec.name);
  if (!def) return std::unexpected(def.error());
  (*def)->root = *finalized;
  (*def)->table_length = *finalized ? (*finalized)->length : 0;
  return btree_insert_inplace(store, TableTree::params(), system.root(), as_span(spec.name),
                              table_definition_to_bytes(**def));
}

std::expected<void, StorageError> WriteState::commit() {
  completed = true;
  bool two_phase = quick_repair;
  auto data_root = data.finalize();
  if (!data_root) return std::unexpected(data_root.error());
  legacy_freed_pages.insert(legacy_freed_pages.end(), freed_pages.begin(), freed_pages.end());
  freed_pages.clear();
  if (auto r = touch_system_table(page_list_table("data_pages_allocated")); !r) return r;
  if (auto r = release_recorded_pages(); !r) return r;
  if (auto r = touch_system_table(page_list_table("data_pages_unreachable")); !r) return r;
  if (auto r = touch_system_table(page_list_table("system_pages_unreachable")); !r) return r;
  if (auto r = system.flush_staged_roots(); !r) return r;
  if (auto r = system.remove_table("allocator_state"); !r) return std::unexpected(r.error());
  std::uint64_t counter = 0;
  if (!quick_repair) {
    if (auto r = record_system_freed_pages(false, counter); !r) return r;
  } else {
    if (auto r = store_allocator_state(); !r) return r;
  }
  auto system_root = system.finalize();
  if (!system_root) return std::unexpected(system_root.error());
  auto final_freed = finalize_dirty_checksums(store, freed_tree_params(), freed_root);
  if (!final_freed) return std::unexpected(final_freed.error());
  if (auto r = store.durable_commit(*data_root, *system_root, *final_freed, id, false, two_phase); !r) return r;
  for (PageNumber p : post_commit_frees) {
    if (auto r = store.free_page(p, nullptr); !r) return r;
  }
  post_commit_frees.clear();
  if (!legacy_freed_pages.empty() || !system_freed_pages.empty() || !freed_pages.empty()) {
    internal_fault("freed-page lists not empty after commit");
  }
  return {};
}

// ---- tables ----

namespace {

std::expected<std::vector<KeyValue>, StorageError> collect_range(PageStore& store, const TreeParams& params,
                                                                 const std::optional<TreeRoot>& root,
                                                                 const RangeBounds& bounds, ReadHint hint) {
  Bound start = bounds.start ? Bound::included(*bounds.start) : Bound::unbounded();
  Bound end = !bounds.end ? Bound::unbounded()
                          : (bounds.end_inclusive ? Bound::included(*bounds.end) : Bound::excluded(*bounds.end));
  if (bounds.start && bounds.end) {
    int c = params.compare(*bounds.start, *bounds.end);
    if (c > 0 || (c == 0 && !bounds.end_inclusive)) return std::vector<KeyValue>{};
  }
  auto it = RangeIter::open(store, params, root, std::move(start), std::move(end), hint);
  if (!it) return std::unexpected(it.error());
  std::vector<KeyValue> out;
  while (true) {
    auto item = it->next();
    if (!item) return std::unexpected(item.error());
    if (!*item) break;
    out.push_back({(*item)->key.to_vector(), (*item)->value.to_vector()});
  }
  return out;
}

std::optional<ByteVector> copy_guard(const std::optional<ValueGuard>& g) {
  if (!g) return std::nullopt;
  return g->to_vector();
}

}  // namespace

struct ReadOnlyTable::Impl {
  std::shared_ptr<ReadState> read;
  TreeParams params;
  std::optional<TreeRoot> root;
};

std::expected<std::optional<ByteVector>, StorageError> ReadOnlyTable::get(ByteView key) const {
  auto found = btree_get(*impl_->read->db->store, impl_->params, impl_->root, key, ReadHint::Clean);
  if (!found) return std::unexpected(found.error());
  return copy_guard(*found);
}

std::expected<std::vector<KeyValue>, StorageError> ReadOnlyTable::range(const RangeBounds& bounds) const {
  return collect_range(*impl_->read->db->store, impl_->params, impl_->root, bounds, ReadHint::Clean);
}

std::uint64_t ReadOnlyTable::len() const { return impl_->root ? impl_->root->length : 0; }

struct Table::Impl {
  WriteState* tx;
  std::string name;
  TreeParams params;
  std::optional<TreeRoot> root;

  std::expected<void, StorageError> fail(StorageError e) {
    if (!tx->failure) tx->failure = e;
    return std::unexpected(std::move(e));
  }
};

Table::Table(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Table::Table(Table&&) noexcept = default;
Table& Table::operator=(Table&&) noexcept = default;
Table::~Table() {
  if (impl_) impl_->tx->open_tables.erase(impl_->name);
}

std::expected<std::optional<ByteVector>, StorageError> Table::get(ByteView key) const {
  auto found = btree_get(impl_->tx->store, impl_->params, impl_->root, key);
  if (!found) return std::unexpected(found.error());
  return copy_guard(*found);
}

std::expected<std::optional<ByteVector>, StorageError> Table::insert(ByteView key, ByteView value) {
  if (auto e = check_insert_lengths(key.size(), value.size())) return std::unexpected(std::move(*e));
  if ((impl_->params.key_width && key.size() != *impl_->params.key_width) ||
      (impl_->params.value_width && value.size() != *impl_->params.value_width)) {
    return std::unexpected(StorageError::corrupted("key or value does not have the table's fixed width"));
  }
  if (impl_->tx->failure) return std::unexpected(*impl_->tx->failure);
  MutationContext ctx{impl_->tx->store, impl_->params, nullptr, impl_->tx->freed_pages, true};
  auto old = btree_insert(ctx, impl_->root, key, value);
  impl_->tx->data.stage(impl_->name, impl_->root, impl_->params);
  if (!old) return std::unexpected(impl_->fail(old.error()).error());
  return copy_guard(*old);
}

std::expected<std::optional<ByteVector>, StorageError> Table::remove(ByteView key) {
  if (impl_->tx->failure) return std::unexpected(*impl_->tx->failure);
  MutationContext ctx{impl_->tx->store, impl_->params, nullptr, impl_->tx->freed_pages, true};
  auto old = btree_remove(ctx, impl_->root, key);
  impl_->tx->data.stage(impl_->name, impl_->root, impl_->params);
  if (!old) return std::unexpected(impl_->fail(old.error()).error());
  return copy_guard(*old);
}

std::expected<std::vector<KeyValue>, StorageError> Table::range(const RangeBounds& bounds) const {
  return collect_range(impl_->tx->store, impl_->params, impl_->root, bounds, ReadHint::MaybeDirty);
}

std::uint64_t Table::len() const { return impl_->root ? impl_->root->length : 0; }

// ---- transactions ----

ReadTransaction::~ReadTransaction() = default;

std::expected<ReadOnlyTable, TableError> ReadTransaction::open_table(const TableSpec& spec) const {
  std::vector<PageNumber> unused;
  TableTree tree(*state_->db->store, state_->data_root, unused);
  auto def = tree.open(spec, false);
  if (!def) return std::unexpected(def.error());
  ReadOnlyTable table;
  table.impl_ = std::make_shared<ReadOnlyTable::Impl>(
      ReadOnlyTable::Impl{state_, TreeParams{spec.key.width, spec.value.width, spec.key.compare}, def->root});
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
  if (auto it = state_->open_tables.find(spec.name); it != state_->open_tables.end()) {
    return std::unexpected(TableError::already_open(spec.name, it->second));
  }
  if (state_->failure) return std::unexpected(TableError(*state_->failure));
  auto def = state_->data.open(spec, true);
  if (!def) {
    if (def.error().kind() == TableError::Kind::Storage && !state_->failure) state_->failure = def.error().storage();
    return std::unexpected(def.error());
  }
  state_->open_tables[spec.name] = SourceLocation{where.file_name(), where.line(), where.column()};
  auto impl = std::make_unique<Table::Impl>(
      Table::Impl{state_.get(), spec.name, TreeParams{spec.key.width, spec.value.width, spec.key.compare}, def->root});
  return Table(std::move(impl));
}

std::expected<bool, TableError> WriteTransaction::delete_table(const std::string& name) {
  if (auto it = state_->open_tables.find(name); it != state_->open_tables.end()) {
    return std::unexpected(TableError::already_open(name, it->second));
  }
  auto r = state_->data.remove_table(name);
  if (!r) {
    if (!state_->failure) state_->failure = r.error();
    return std::unexpected(TableError(r.error()));
  }
  return *r;
}

std::expected<std::vector<std::string>, StorageError> WriteTransaction::list_tables() {
  return state_->data.names();
}

std::expected<void, CommitError> WriteTransaction::commit() {
  if (state_->completed) {
    return std::unexpected(CommitError(StorageError::corrupted("transaction already finished")));
  }
  if (state_->failure) {
    StorageError e = *state_->failure;
    state_->rollback();
    state_->end_write_slot();
    return std::unexpected(CommitError(e));
  }
  auto r = state_->commit();
  state_->end_write_slot();
  if (!r) return std::unexpected(CommitError(r.error()));
  return {};
}

std::expected<void, StorageError> WriteTransaction::abort() {
  if (!state_->completed) state_->rollback();
  state_->end_write_slot();
  return {};
}

// ---- database ----

namespace {

using PageVisitor = std::function<std::expected<void, StorageError>(PageNumber)>;

// Calls `fn` with the decoded definition of every table in a table tree.
std::expected<void, StorageError> for_each_definition(
    PageStore& store, const std::optional<TreeRoot>& root,
    const std::function<std::expected<void, StorageError>(const StoredTableDefinition&)>& fn) {
  auto it = RangeIter::open(store, TableTree::params(), root, Bound::unbounded(), Bound::unbounded());
  if (!it) return std::unexpected(it.error());
  while (true) {
    auto item = it->next();
    if (!item) return std::unexpected(item.error());
    if (!*item) return {};
    auto def = table_definition_from_bytes((*item)->value.value());
    if (!def) return std::unexpected(def.error());
    if (def->kind == StoredTableDefinition::Kind::Multimap) {
      return std::unexpected(StorageError::corrupted("multimap tables are not supported"));
    }
    if (auto r = fn(*def); !r) return r;
  }
}

// Every page of a table tree and of each table listed in it.
std::expected<void, StorageError> visit_table_tree(PageStore& store, const std::optional<TreeRoot>& root,
                                                   const PageVisitor& visit) {
  auto tree_pages = visit_tree_pages(store, TableTree::params(), root,
                                     [&](const ReadOnlyPage& p) { return visit(p.number()); });
  if (!tree_pages) return tree_pages;
  return for_each_definition(store, root, [&](const StoredTableDefinition& def) {
    return visit_tree_pages(store, params_for(def, compare_for(def.key_type)), def.root,
                            [&](const ReadOnlyPage& p) { return visit(p.number()); });
  });
}

// Every page of the legacy freed tree and every page its entries list.
std::expected<void, StorageError> visit_freed_tree(PageStore& store, const std::optional<TreeRoot>& root,
                                                   const PageVisitor& visit) {
  auto pages = visit_tree_pages(store, freed_tree_params(), root,
                                [&](const ReadOnlyPage& p) { return visit(p.number()); });
  if (!pages) return pages;
  auto it = RangeIter::open(store, freed_tree_params(), root, Bound::unbounded(), Bound::unbounded());
  if (!it) return std::unexpected(it.error());
  while (true) {
    auto item = it->next();
    if (!item) return std::unexpected(item.error());
    if (!*item) break;
    auto listed = decode_page_list((*item)->value.value());
    if (!listed) return std::unexpected(listed.error());
    for (PageNumber p : *listed) {
      if (auto r = visit(p); !r) return r;
    }
  }
  return {};
}

std::expected<bool, StorageError> verify_table_tree(PageStore& store, const std::optional<TreeRoot>& root) {
  auto ok = verify_checksum(store, TableTree::params(), root);
  if (!ok || !*ok) return ok;
  bool all_ok = true;
  auto walked = for_each_definition(store, root, [&](const StoredTableDefinition& def) -> std::expected<void, StorageError> {
    if (!all_ok) return {};
    auto table_ok = verify_checksum(store, params_for(def, compare_for(def.key_type)), def.root);
    if (!table_ok) return std::unexpected(table_ok.error());
    all_ok = *table_ok;
    return {};
  });
  if (!walked) {
    // A definition that does not decode is damage like a bad checksum.
    if (walked.error().kind() == StorageError::Kind::Corrupted) return false;
    return std::unexpected(walked.error());
  }
  return all_ok;
}

std::expected<bool, StorageError> verify_primary_checksums(PageManager& store) {
  auto data = verify_table_tree(store, store.get_data_root());
  if (!data || !*data) return data;
  auto system = verify_table_tree(store, store.get_system_root());
  if (!system || !*system) return system;
  return verify_checksum(store, freed_tree_params(), store.get_freed_root());
}

std::expected<void, DatabaseError> call_back(EngineSettings& settings, double progress) {
  if (!settings.repair_callback) return {};
  RepairSession session{progress, false};
  settings.repair_callback(session);
  if (session.aborted) return std::unexpected(DatabaseError::repair_aborted());
  return {};
}

std::expected<void, DatabaseError> repair(PageManager& store, EngineSettings& settings) {
  auto ok = verify_primary_checksums(store);
  if (!ok) return std::unexpected(DatabaseError(ok.error()));
  if (!*ok) {
    if (store.last_commit_was_two_phase()) {
      return std::unexpected(DatabaseError(StorageError::corrupted("Primary is corrupted despite 2-phase commit")));
    }
    if (auto r = call_back(settings, 0.3); !r) return r;
    store.swap_primary_slot();
    store.read_cache_clear();
    auto again = verify_primary_checksums(store);
    if (!again) return std::unexpected(DatabaseError(again.error()));
    if (!*again) {
      return std::unexpected(
          DatabaseError(StorageError::corrupted("Failed to repair database. All roots are corrupted")));
    }
  }
  if (auto r = call_back(settings, 0.6); !r) return r;
  store.reset_allocators_for_repair();
  PageVisitor mark = [&](PageNumber p) { return store.mark_page_allocated(p); };
  if (auto r = visit_table_tree(store, store.get_data_root(), mark); !r) return std::unexpected(DatabaseError(r.error()));
  if (auto r = visit_freed_tree(store, store.get_freed_root(), mark); !r) return std::unexpected(DatabaseError(r.error()));
  if (auto r = call_back(settings, 0.9); !r) return r;
  if (auto r = visit_table_tree(store, store.get_system_root(), mark); !r) return std::unexpected(DatabaseError(r.error()));
  if (auto r = store.finish_repair(); !r) return std::unexpected(DatabaseError(r.error()));
  store.read_cache_clear();
  return {};
}

// The allocator state saved by the last commit, when it is current.
std::expected<bool, StorageError> restore_saved_allocator_state(PageManager& store, bool restore = true) {
  if (!store.last_commit_was_two_phase()) return false;
  std::vector<PageNumber> unused;
  TableTree system(store, store.get_system_root(), unused);
  auto def = system.get("allocator_state");
  if (!def) return std::unexpected(def.error());
  if (!*def) return false;
  if ((*def)->key_type != kAllocatorKeyName || (*def)->key_width != std::optional<std::uint32_t>(5)) {
    return std::unexpected(StorageError::corrupted("Unexpected TableError: allocator_state has the wrong types"));
  }
  TreeParams params{5, std::nullopt, allocator_state_key_compare};
  auto saved_id = btree_get(store, params, (*def)->root, allocator_key(2, 0));
  if (!saved_id) return std::unexpected(saved_id.error());
  if (!*saved_id) return std::unexpected(StorageError::corrupted("allocator state has no transaction id"));
  auto id = u64_from_bytes((*saved_id)->value());
  if (!id) return std::unexpected(StorageError::corrupted("allocator state transaction id is not 8 bytes"));
  if (*id != store.last_committed_transaction_id()) return false;
  if (!restore) return true;
  std::vector<BuddyAllocator> regions;
  auto it = RangeIter::open(store, params, (*def)->root, Bound::included(allocator_key(0, 0)),
                            Bound::included(allocator_key(0, 0xFFFFFFFFu)));
  if (!it) return std::unexpected(it.error());
  while (true) {
    auto item = it->next();
    if (!item) return std::unexpected(item.error());
    if (!*item) break;
    auto key = (*item)->key.value();
    if (key.size() != 5 || get_u32(key.data() + 1) != regions.size()) {
      return std::unexpected(StorageError::corrupted("allocator state has a gap in its regions"));
    }
    auto region = BuddyAllocator::from_bytes((*item)->value.value());
    if (!region) return std::unexpected(region.error());
    regions.push_back(std::move(*region));
  }
  auto tracker_bytes = btree_get(store, params, (*def)->root, allocator_key(1, 0));
  if (!tracker_bytes) return std::unexpected(tracker_bytes.error());
  if (!*tracker_bytes) return std::unexpected(StorageError::corrupted("allocator state has no region tracker"));
  auto tracker = RegionTracker::from_bytes((*tracker_bytes)->value());
  if (!tracker) return std::unexpected(tracker.error());
  if (auto r = store.restore_allocators(std::move(regions), std::move(*tracker)); !r) return std::unexpected(r.error());
  return true;
}

}  // namespace

std::expected<std::shared_ptr<Database>, DatabaseError> Database::create(const std::string& path,
                                                                         EngineSettings settings) {
  auto backend = FileBackend::open(path);
  if (!backend) {
    if (backend.error().first == OpenFileError::AlreadyOpen) return std::unexpected(DatabaseError::already_open());
    return std::unexpected(DatabaseError(StorageError::io(backend.error().second.code, backend.error().second.message)));
  }
  return open_backend(std::move(*backend), std::move(settings));
}

std::expected<std::shared_ptr<Database>, DatabaseError> Database::open_backend(
    std::unique_ptr<DatabaseBackend> backend, EngineSettings settings) {
  PageStoreOptions options;
  options.page_size = settings.page_size;
  options.region_size = settings.region_size;
  options.read_cache_bytes = settings.read_cache_bytes;
  options.write_cache_bytes = settings.write_cache_bytes;
  options.create_with_version_3 = settings.create_with_version_3;
  auto opened = PageManager::open(std::move(backend), options);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<PageManager> store = *opened;
  if (store->needs_repair() || store->format_version() == kFileFormatVersion3) {
    auto restored = restore_saved_allocator_state(*store);
    if (!restored) return std::unexpected(DatabaseError(restored.error()));
    if (!*restored) {
      if (auto r = call_back(settings, 0.0); !r) return std::unexpected(r.error());
      if (auto r = repair(*store, settings); !r) return std::unexpected(r.error());
      CommitSlot latest = store->latest_commit();
      if (auto r = store->durable_commit(latest.data_root, latest.system_root, latest.freed_root,
                                         latest.transaction_id + 1, false, true);
          !r) {
        return std::unexpected(DatabaseError(r.error()));
      }
    }
  }
  if (auto r = store->mark_recovery_required(); !r) return std::unexpected(DatabaseError(r.error()));
  std::shared_ptr<Database> db(new Database());
  db->state_ = std::make_shared<DatabaseState>();
  db->state_->store = store;
  db->state_->tracker.last_id = store->last_committed_transaction_id() + 1;
  {
    // The start-up transaction: checks the bookkeeping tables and commits
    // nothing (it also keeps transaction ids in step with other writers).
    auto tx = db->begin_write();
    if (!tx) return std::unexpected(DatabaseError(tx.error().storage()));
    (void)(*tx)->abort();
  }
  return db;
}

Database::~Database() {
  if (!state_) return;
  PageManager& store = *state_->store;
  bool writer_live;
  {
    std::lock_guard lock(state_->tracker.mutex);
    writer_live = state_->tracker.writer.has_value();
  }
  if (!writer_live && !store.io_failed() && !store.needs_recovery()) {
    auto current = restore_saved_allocator_state(store, false);
    if (!current || !*current) {
      auto tx = begin_write();
      if (tx) {
        (*tx)->state_->quick_repair = true;
        if (auto r = (*tx)->commit(); !r) {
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
  auto read = std::make_shared<ReadState>();
  read->db = state_;
  {
    std::lock_guard lock(state_->tracker.mutex);
    CommitSlot latest = state_->store->latest_commit();
    read->id = latest.transaction_id;
    read->data_root = latest.data_root;
    state_->tracker.readers[read->id]++;
  }
  auto tx = std::unique_ptr<ReadTransaction>(new ReadTransaction());
  tx->state_ = std::move(read);
  return tx;
}

std::expected<std::unique_ptr<WriteTransaction>, TransactionError> Database::begin_write() {
  if (state_->store->io_failed()) return std::unexpected(TransactionError(StorageError::previous_io()));
  std::uint64_t id;
  {
    std::unique_lock lock(state_->tracker.mutex);
    if (state_->tracker.writer && state_->tracker.writer_thread == std::this_thread::get_id()) {
      return std::unexpected(TransactionError(deadlock_error()));
    }
    state_->tracker.writer_done.wait(lock, [&] { return !state_->tracker.writer.has_value(); });
    id = ++state_->tracker.last_id;
    state_->tracker.writer = id;
    state_->tracker.writer_thread = std::this_thread::get_id();
  }
  auto tx = std::unique_ptr<WriteTransaction>(new WriteTransaction());
  tx->state_ = std::make_shared<WriteState>(state_, id);
  return tx;
}

std::uint64_t Database::allocated_pages() const { return state_->store->count_allocated_pages(); }

std::expected<std::uint64_t, StorageError> Database::reachable_pages() const {
  PageManager& store = *state_->store;
  CommitSlot latest = store.latest_commit();
  std::uint64_t total = 0;
  PageVisitor count = [&](PageNumber p) {
    total += 1ull << p.order;
    return std::expected<void, StorageError>{};
  };
  if (auto r = visit_table_tree(store, latest.data_root, count); !r) return std::unexpected(r.error());
  if (auto r = visit_table_tree(store, latest.system_root, count); !r) return std::unexpected(r.error());
  if (auto r = visit_freed_tree(store, latest.freed_root, count); !r) return std::unexpected(r.error());
  if (store.format_version() == kFileFormatVersion2) total += 1ull << store.header_copy().region_tracker.order;
  return total;
}

}  // namespace vask
