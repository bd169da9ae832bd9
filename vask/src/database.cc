#include "vask/database.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "btree/btree.h"
#include "btree/guard_ledger.h"
#include "btree/page_number_walk.h"
#include "page_store/page_manager.h"
#include "btree/page_format.h"
#include "table/multimap.h"
#include "table/table_tree.h"
#include "transaction/page_list.h"
#include "transaction/savepoint.h"
#include "transaction/tracker.h"
#include "util/bytes.h"

namespace vask {

namespace {

const TreeParams& freed_tree_params() {
  static const TreeParams kParams{16, std::nullopt, pagination_compare};
  return kParams;
}

const TypeName kPaginationName{TypeName::Classification::Internal, "vask::TransactionIdWithPagination"};
const TypeName kPageListName{TypeName::Classification::Internal, "vask::PageList"};
const TypeName kAllocatorKeyName{TypeName::Classification::Internal, "vask::AllocatorStateKey"};
const TypeName kSavepointIdName{TypeName::Classification::Internal, "vask::SavepointId"};
const TypeName kSerializedSavepointName{TypeName::Classification::Internal, "vask::SerializedSavepoint"};
const TypeName kUnitName{TypeName::Classification::Internal, "()"};

const char* const kDataPagesAllocated = "data_pages_allocated";
const char* const kDataPagesUnreachable = "data_pages_unreachable";
const char* const kSystemPagesUnreachable = "system_pages_unreachable";

TableSpec page_list_table(std::string name) {
  return {std::move(name), {kPaginationName, 16, pagination_compare}, {kPageListName, std::nullopt}};
}
TableSpec allocator_state_table() {
  return {"allocator_state", {kAllocatorKeyName, 5, allocator_state_key_compare}, value_bytes()};
}
TableSpec savepoints_table() {
  return {"persistent_savepoints", {kSavepointIdName, 8, u64_compare}, {kSerializedSavepointName, std::nullopt}};
}
TableSpec next_savepoint_table() {
  return {"next_savepoint_id", {kUnitName, 0, unit_compare}, {kSavepointIdName, 8}};
}

std::vector<std::uint8_t> allocator_key(std::uint8_t tag, std::uint32_t region) {
  std::vector<std::uint8_t> k(5, 0);
  k[0] = tag;
  put_u32(k.data() + 1, region);
  return k;
}

StorageError deadlock_error() { return StorageError::io(EDEADLK, "this thread already holds the write transaction"); }

// A system table opened inside a write transaction: its root as the
// transaction changes it. Closing it stages the root in the system tree.
struct SystemTable {
  std::string name;
  TreeParams params;
  std::optional<TreeRoot> root;
  std::optional<TreeRoot> opened_root;
};

}  // namespace

// ---- shared state ----

class DatabaseState {
 public:
  std::shared_ptr<PageManager> store;
  std::unique_ptr<TransactionTracker> tracker;
};

class ReadState {
 public:
  std::shared_ptr<DatabaseState> db;
  std::uint64_t id = 0;
  std::optional<TreeRoot> data_root;
  ~ReadState() { db->tracker->deallocate_read_transaction(id); }
};

class WriteState {
 public:
  WriteState(std::shared_ptr<DatabaseState> database, std::uint64_t txn)
      : db(std::move(database)),
        store(*db->store),
        tracker(*db->tracker),
        id(txn),
        latest(store.latest_commit()),
        format3(store.format_version() == kFileFormatVersion3),
        data(store, latest.data_root, freed_pages, &data_tracker),
        system(store, latest.system_root, system_freed_pages),
        freed_root(latest.freed_root) {
    // Allocated data pages are recorded only in format 3, and only while a
    // savepoint may want them (mark_dirty decides at the first table).
    data_tracker.state = format3 ? PageTracker::State::Open : PageTracker::State::Off;
  }
  ~WriteState();

  // Gives the write slot to the next writer (once).
  void end_write_slot();
  void mark_dirty();
  std::expected<void, StorageError> commit();
  std::expected<void, StorageError> commit_durably(const std::optional<TreeRoot>& data_root, bool two_phase);
  std::expected<void, StorageError> commit_non_durably(const std::optional<TreeRoot>& data_root);
  void rollback();
  std::vector<PageNumber> close_data_tracker();

  std::expected<SystemTable, StorageError> open_system_table(const TableSpec& spec);
  // A table whose committed root is still the one it was opened with has
  // not changed: leaving it unstaged spares the system tree a rewrite.
  void close_system_table(const SystemTable& table) {
    if (table.root == table.opened_root && (!table.root || !store.is_uncommitted(table.root->root))) return;
    system.stage(table.name, table.root, table.params);
  }
  MutationContext system_context(const SystemTable& table) {
    return MutationContext{store, table.params, nullptr, system_freed_pages, true};
  }

  std::expected<void, StorageError> release_legacy_pages(std::uint64_t bound);
  std::expected<void, StorageError> release_listed_pages(const char* name, std::uint64_t bound);
  std::expected<void, StorageError> record_system_freed_pages(bool keep_recorded, std::uint64_t& legacy_counter,
                                                              std::uint64_t& system_counter);
  std::expected<void, StorageError> store_page_list(const char* name, std::uint64_t& counter);
  std::expected<void, StorageError> store_allocator_state();

  std::expected<std::optional<std::uint64_t>, StorageError> next_persistent_savepoint_id();
  std::expected<std::vector<std::uint64_t>, StorageError> list_persistent_savepoints();
  std::expected<std::optional<Savepoint>, StorageError> get_persistent_savepoint(std::uint64_t savepoint_id);
  std::expected<bool, StorageError> delete_persistent_savepoint(std::uint64_t savepoint_id);
  std::expected<std::uint64_t, StorageError> create_persistent_savepoint();
  std::expected<void, StorageError> verify_allocator_tables_empty();

  std::shared_ptr<DatabaseState> db;
  PageManager& store;
  TransactionTracker& tracker;
  std::uint64_t id;
  CommitSlot latest;
  bool format3;
  std::vector<PageNumber> freed_pages, system_freed_pages, post_commit_frees, legacy_freed_pages;
  PageTracker data_tracker;
  TableTree data;
  TableTree system;
  std::optional<TreeRoot> freed_root;
  std::map<std::string, SourceLocation> open_tables;
  // (savepoint id, transaction id) of savepoints this transaction deleted
  // (released after its commit) and created (released by its rollback).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> deleted_savepoints, created_savepoints;
  std::optional<StorageError> failure;
  // Guards of the tables' removals that still hold one of our pages.
  std::shared_ptr<GuardLedger> guards = std::make_shared<GuardLedger>();
  bool dirty = false;
  bool completed = false;
  bool quick_repair = false;
  bool slot_released = false;
  CommitDurability durability = CommitDurability::Durable;
};

WriteState::~WriteState() {
  guards->end();
  if (!completed && !store.io_failed() && !store.needs_recovery()) rollback();
  end_write_slot();
}

void WriteState::end_write_slot() {
  if (slot_released) return;
  slot_released = true;
  tracker.end_write_transaction(id);
}

void WriteState::mark_dirty() {
  dirty = true;
  if (data_tracker.state == PageTracker::State::Open && !tracker.has_savepoints()) {
    data_tracker.state = PageTracker::State::Off;
    data_tracker.pages.clear();
  }
}

std::vector<PageNumber> WriteState::close_data_tracker() {
  std::vector<PageNumber> pages;
  if (data_tracker.state == PageTracker::State::Closed) internal_fault("Page tracker is closed");
  if (data_tracker.state == PageTracker::State::Open) pages.assign(data_tracker.pages.begin(), data_tracker.pages.end());
  data_tracker.pages.clear();
  data_tracker.state = PageTracker::State::Closed;
  return pages;
}

void WriteState::rollback() {
  completed = true;
  guards->end();
  data.discard();
  system.discard();
  if (data_tracker.state != PageTracker::State::Closed) close_data_tracker();
  store.roll_back_uncommitted_pages();
  // Savepoints made here never reached the file.
  for (auto [savepoint_id, transaction_id] : created_savepoints) tracker.release_savepoint(savepoint_id, transaction_id);
  created_savepoints.clear();
}

std::expected<SystemTable, StorageError> WriteState::open_system_table(const TableSpec& spec) {
  auto def = system.open(spec, true);
  if (!def) {
    if (def.error().kind() == TableError::Kind::Storage) return std::unexpected(def.error().storage());
    return std::unexpected(def.error().into_storage_error("Internal error. System table is corrupted"));
  }
  dirty = true;
  return SystemTable{spec.name, TreeParams{spec.key.width, spec.value.width, spec.key.compare}, def->root, def->root};
}

// Gives back the pages that the legacy freed tree lists under transactions
// below `bound` and removes their entries.
std::expected<void, StorageError> WriteState::release_legacy_pages(std::uint64_t bound) {
  MutationContext ctx{store, freed_tree_params(), nullptr, post_commit_frees, true};
  auto pages = drain_page_lists_below(ctx, freed_root, bound);
  if (!pages) return std::unexpected(pages.error());
  for (PageNumber p : *pages) {
    if (auto r = store.free_page(p, nullptr); !r) return r;
  }
  return {};
}

// The same for one of the page-list system tables.
std::expected<void, StorageError> WriteState::release_listed_pages(const char* name, std::uint64_t bound) {
  auto table = open_system_table(page_list_table(name));
  if (!table) return std::unexpected(table.error());
  auto ctx = system_context(*table);
  auto drained = drain_page_list_table(ctx, table->root, bound,
                                       [&](const std::vector<PageNumber>& pages) -> std::expected<void, StorageError> {
                                         for (PageNumber p : pages) {
                                           if (auto r = store.free_page(p, nullptr); !r) return r;
                                         }
                                         return {};
                                       });
  close_system_table(*table);
  return drained;
}

// Writes the system tree's freed pages into the page-list table `name`
// after the staged roots were flushed: the table's definition is rewritten
// in place at the end, so writing it frees no further page.
std::expected<void, StorageError> WriteState::store_page_list(const char* name, std::uint64_t& counter) {
  const TableSpec spec = page_list_table(name);
  auto def = system.open(spec, true);
  if (!def) return std::unexpected(def.error().into_storage_error("Internal error. System table is corrupted"));
  {
    // Copies the definition's path so the in-place rewrite below may
    // change it; the pages given up join the list being written.
    auto ctx = system.context();
    if (auto r = btree_insert(ctx, system.root(), as_span(spec.name), table_definition_to_bytes(*def)); !r) {
      return std::unexpected(r.error());
    }
  }
  TreeParams params{spec.key.width, spec.value.width, spec.key.compare};
  std::optional<TreeRoot> root = def->root;
  MutationContext ctx{store, params, nullptr, system_freed_pages, true};
  if (auto r = write_page_list(ctx, root, id, system_freed_pages, kSystemPagesPerEntry, counter); !r) return r;
  auto finalized = finalize_dirty_checksums(store, params, root);
  if (!finalized) return std::unexpected(finalized.error());
  def->root = *finalized;
  def->table_length = *finalized ? (*finalized)->length : 0;
  return btree_insert_inplace(store, TableTree::params(), system.root(), as_span(spec.name),
                              table_definition_to_bytes(*def));
}

std::expected<void, StorageError> WriteState::record_system_freed_pages(bool keep_recorded,
                                                                        std::uint64_t& legacy_counter,
                                                                        std::uint64_t& system_counter) {
  if (format3) {
    if (!keep_recorded) {
      // Nothing reads an older system tree: its pages go back right after
      // the commit is durable.
      post_commit_frees.insert(post_commit_frees.end(), system_freed_pages.begin(), system_freed_pages.end());
      system_freed_pages.clear();
    } else {
      if (auto r = store_page_list(kSystemPagesUnreachable, system_counter); !r) return r;
    }
  } else {
    legacy_freed_pages.insert(legacy_freed_pages.end(), system_freed_pages.begin(), system_freed_pages.end());
    system_freed_pages.clear();
  }
  if (keep_recorded) {
    legacy_freed_pages.insert(legacy_freed_pages.end(), post_commit_frees.begin(), post_commit_frees.end());
    post_commit_frees.clear();
  }
  MutationContext ctx{store, freed_tree_params(), nullptr, post_commit_frees, true};
  while (!legacy_freed_pages.empty()) {
    if (auto r = write_page_list_entry(ctx, freed_root, id, legacy_freed_pages, kLegacyPagesPerEntry, legacy_counter);
        !r) {
      return r;
    }
    if (keep_recorded) {
      legacy_freed_pages.insert(legacy_freed_pages.end(), post_commit_frees.begin(), post_commit_frees.end());
      post_commit_frees.clear();
    }
  }
  return {};
}

std::expected<void, StorageError> WriteState::store_allocator_state() {
  const TableSpec spec = allocator_state_table();
  if (auto r = open_system_table(spec); !r) return std::unexpected(r.error());
  TreeParams params{5, std::nullopt, allocator_state_key_compare};
  std::optional<TreeRoot> root;
  std::uint64_t legacy_counter = 0;
  std::uint64_t system_counter = 0;
  while (true) {
    auto [regions, tracker_state] = store.encode_allocator_state();
    std::uint32_t n = static_cast<std::uint32_t>(regions.size());
    MutationContext ctx{store, params, nullptr, system_freed_pages, true};
    for (std::uint32_t i = 0; i < n; ++i) {
      std::vector<std::uint8_t> zeros(regions[i].size(), 0);
      if (auto r = btree_insert(ctx, root, allocator_key(0, i), zeros); !r) return std::unexpected(r.error());
    }
    std::vector<std::uint8_t> tracker_zeros(tracker_state.size(), 0);
    if (auto r = btree_insert(ctx, root, allocator_key(1, 0), tracker_zeros); !r) return std::unexpected(r.error());
    if (auto r = btree_insert(ctx, root, allocator_key(2, 0), u64_to_bytes(id)); !r) return std::unexpected(r.error());
    if (auto r = record_system_freed_pages(true, legacy_counter, system_counter); !r) return r;
    if (store.region_count() != n) {
      for (std::uint32_t i = 0; i < n; ++i) (void)btree_remove(ctx, root, allocator_key(0, i));
      (void)btree_remove(ctx, root, allocator_key(1, 0));
      (void)btree_remove(ctx, root, allocator_key(2, 0));
      continue;
    }
    PageNumber tracker_page = store.header_copy().region_tracker;
    bool v2 = !format3;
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
  std::vector<PageNumber> allocated = close_data_tracker();
  if (!data_root) return std::unexpected(data_root.error());
  std::vector<PageNumber> freed = std::move(freed_pages);
  freed_pages.clear();

  // Where this transaction's freed data pages wait until no reader can see
  // them.
  if (format3) {
    auto table = open_system_table(page_list_table(kDataPagesUnreachable));
    if (!table) return std::unexpected(table.error());
    auto ctx = system_context(*table);
    std::uint64_t counter = 0;
    auto written = write_page_list(ctx, table->root, id, freed, kDataPagesPerEntry, counter);
    close_system_table(*table);
    if (!written) return written;
  } else {
    legacy_freed_pages.insert(legacy_freed_pages.end(), freed.begin(), freed.end());
  }

  // Data pages allocated while a savepoint may want them, kept for as long
  // as a savepoint older than their transaction exists.
  {
    auto table = open_system_table(page_list_table(kDataPagesAllocated));
    if (!table) return std::unexpected(table.error());
    auto ctx = system_context(*table);
    std::uint64_t counter = 0;
    auto written = write_page_list(ctx, table->root, id, allocated, kDataPagesPerEntry, counter);
    if (written) {
      auto oldest = tracker.oldest_savepoint();
      written = drain_page_list_table(ctx, table->root,
                                      oldest ? oldest->second : std::numeric_limits<std::uint64_t>::max(), {});
    }
    close_system_table(*table);
    if (!written) return written;
  }

  if (auto r = durability == CommitDurability::NotDurable ? commit_non_durably(*data_root)
                                                           : commit_durably(*data_root, two_phase);
      !r) {
    return r;
  }

  for (auto [savepoint_id, transaction_id] : deleted_savepoints) tracker.release_savepoint(savepoint_id, transaction_id);
  deleted_savepoints.clear();
  created_savepoints.clear();
  if (!legacy_freed_pages.empty() || !system_freed_pages.empty() || !freed_pages.empty() ||
      !post_commit_frees.empty()) {
    internal_fault("freed-page lists not empty after commit");
  }
  return {};
}

std::expected<void, StorageError> WriteState::commit_durably(const std::optional<TreeRoot>& data_root,
                                                             bool two_phase) {
  // Give back what no live reader, savepoint or unsynced commit can reach
  // any more.
  auto oldest_reader = tracker.oldest_read_transaction();
  std::uint64_t bound = oldest_reader ? *oldest_reader + 1 : id;
  if (auto r = release_legacy_pages(bound); !r) return r;
  if (auto r = release_listed_pages(kDataPagesUnreachable, bound); !r) return r;
  if (auto r = release_listed_pages(kSystemPagesUnreachable, bound); !r) return r;

  if (auto r = system.flush_staged_roots(); !r) return r;
  if (auto r = system.remove_table("allocator_state"); !r) return std::unexpected(r.error());
  if (!quick_repair) {
    std::uint64_t legacy_counter = 0;
    std::uint64_t system_counter = 0;
    if (auto r = record_system_freed_pages(tracker.has_savepoints(), legacy_counter, system_counter); !r) return r;
  } else {
    if (auto r = store_allocator_state(); !r) return r;
  }
  auto system_root = system.finalize();
  if (!system_root) return std::unexpected(system_root.error());
  auto final_freed = finalize_dirty_checksums(store, freed_tree_params(), freed_root);
  if (!final_freed) return std::unexpected(final_freed.error());
  const bool relaxed = durability == CommitDurability::DurableRelaxed;
  if (auto r = store.durable_commit(data_root, *system_root, *final_freed, id, relaxed, two_phase); !r) return r;
  tracker.release_unflushed_commits();
  for (PageNumber p : post_commit_frees) {
    if (auto r = store.free_page(p, nullptr); !r) return r;
  }
  post_commit_frees.clear();
  return {};
}

// Visible at once, synced by the next durable commit. It frees nothing: a
// crash brings back the last durable state, whose pages must all still be
// where it left them.
std::expected<void, StorageError> WriteState::commit_non_durably(const std::optional<TreeRoot>& data_root) {
  if (auto r = system.flush_staged_roots(); !r) return r;
  std::uint64_t legacy_counter = 0;
  std::uint64_t system_counter = 0;
  if (auto r = record_system_freed_pages(true, legacy_counter, system_counter); !r) return r;
  auto system_root = system.finalize();
  if (!system_root) return std::unexpected(system_root.error());
  auto final_freed = finalize_dirty_checksums(store, freed_tree_params(), freed_root);
  if (!final_freed) return std::unexpected(final_freed.error());
  if (auto r = store.non_durable_commit(data_root, *system_root, *final_freed, id); !r) return r;
  tracker.register_unflushed_commit(id);
  return {};
}

// ---- persistent savepoints ----

std::expected<std::optional<std::uint64_t>, StorageError> WriteState::next_persistent_savepoint_id() {
  auto table = open_system_table(next_savepoint_table());
  if (!table) return std::unexpected(table.error());
  close_system_table(*table);
  auto found = btree_get(store, table->params, table->root, {});
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  auto next = u64_from_bytes((*found)->value());
  if (!next) return std::unexpected(StorageError::corrupted("stored next savepoint id is not 8 bytes"));
  return *next;
}

std::expected<std::vector<std::uint64_t>, StorageError> WriteState::list_persistent_savepoints() {
  auto table = open_system_table(savepoints_table());
  if (!table) return std::unexpected(table.error());
  close_system_table(*table);
  std::vector<std::uint64_t> ids;
  auto it = RangeIter::open(store, table->params, table->root, Bound::unbounded(), Bound::unbounded());
  if (!it) return std::unexpected(it.error());
  while (true) {
    auto item = it->next();
    if (!item) return std::unexpected(item.error());
    if (!*item) return ids;
    auto key = u64_from_bytes((*item)->key.value());
    if (!key) return std::unexpected(StorageError::corrupted("stored savepoint id is not 8 bytes"));
    ids.push_back(*key);
  }
}

std::expected<std::optional<Savepoint>, StorageError> WriteState::get_persistent_savepoint(
    std::uint64_t savepoint_id) {
  auto table = open_system_table(savepoints_table());
  if (!table) return std::unexpected(table.error());
  close_system_table(*table);
  auto found = btree_get(store, table->params, table->root, u64_to_bytes(savepoint_id));
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  auto savepoint = savepoint_from_bytes((*found)->value());
  if (!savepoint) return std::unexpected(savepoint.error());
  return *savepoint;
}

std::expected<bool, StorageError> WriteState::delete_persistent_savepoint(std::uint64_t savepoint_id) {
  auto table = open_system_table(savepoints_table());
  if (!table) return std::unexpected(table.error());
  auto ctx = system_context(*table);
  auto removed = btree_remove(ctx, table->root, u64_to_bytes(savepoint_id));
  close_system_table(*table);
  if (!removed) return std::unexpected(removed.error());
  if (!*removed) return false;
  auto savepoint = savepoint_from_bytes((*removed)->value());
  if (!savepoint) return std::unexpected(savepoint.error());
  deleted_savepoints.emplace_back(savepoint->id, savepoint->transaction_id);
  return true;
}

std::expected<std::uint64_t, StorageError> WriteState::create_persistent_savepoint() {
  Savepoint savepoint;
  savepoint.version = format3 ? kFileFormatVersion3 : kFileFormatVersion2;
  savepoint.id = tracker.allocate_savepoint_id();
  savepoint.transaction_id = latest.transaction_id;
  savepoint.data_root = latest.data_root;
  if (!format3) {
    savepoint.system_root = latest.system_root;
    savepoint.freed_root = latest.freed_root;
  }
  {
    auto table = open_system_table(savepoints_table());
    if (!table) return std::unexpected(table.error());
    auto ctx = system_context(*table);
    auto inserted = btree_insert(ctx, table->root, u64_to_bytes(savepoint.id), savepoint_to_bytes(savepoint));
    close_system_table(*table);
    if (!inserted) return std::unexpected(inserted.error());
  }
  {
    auto table = open_system_table(next_savepoint_table());
    if (!table) return std::unexpected(table.error());
    auto ctx = system_context(*table);
    auto inserted = btree_insert(ctx, table->root, {}, u64_to_bytes(savepoint.id + 1));
    close_system_table(*table);
    if (!inserted) return std::unexpected(inserted.error());
  }
  tracker.register_persistent_savepoint(savepoint);
  created_savepoints.emplace_back(savepoint.id, savepoint.transaction_id);
  return savepoint.id;
}

std::expected<void, StorageError> WriteState::verify_allocator_tables_empty() {
  if (format3) {
    if (freed_root && freed_root->length != 0) {
      return std::unexpected(StorageError::corrupted("a format-3 file holds entries in the legacy freed tree"));
    }
    return {};
  }
  for (const char* name : {kDataPagesAllocated, kDataPagesUnreachable, kSystemPagesUnreachable}) {
    auto table = open_system_table(page_list_table(name));
    if (!table) return std::unexpected(table.error());
    close_system_table(*table);
    auto it = RangeIter::open(store, table->params, table->root, Bound::unbounded(), Bound::unbounded());
    if (!it) return std::unexpected(it.error());
    auto first = it->next();
    if (!first) return std::unexpected(first.error());
    if (*first) {
      return std::unexpected(StorageError::corrupted(fmt::format("a format-2 file holds entries in {}", name)));
    }
  }
  return {};
}

// ---- tables ----

namespace {

// The iterator over the entries within `bounds`; none when the bounds
// hold no key, without reading a page.
std::expected<std::optional<RangeIter>, StorageError> open_range(PageStore& store, const TreeParams& params,
                                                                const std::optional<TreeRoot>& root,
                                                                const RangeBounds& bounds, ReadHint hint) {
  if (bounds.start && bounds.end) {
    int c = params.compare(*bounds.start, *bounds.end);
    if (c > 0 || (c == 0 && !bounds.end_inclusive)) return std::nullopt;
  }
  Bound start = bounds.start ? Bound::included(*bounds.start) : Bound::unbounded();
  Bound end = !bounds.end ? Bound::unbounded()
                          : (bounds.end_inclusive ? Bound::included(*bounds.end) : Bound::excluded(*bounds.end));
  auto it = RangeIter::open(store, params, root, std::move(start), std::move(end), hint);
  if (!it) return std::unexpected(it.error());
  return std::move(*it);
}

std::expected<std::vector<KeyValue>, StorageError> collect_range(PageStore& store, const TreeParams& params,
                                                                 const std::optional<TreeRoot>& root,
                                                                 const RangeBounds& bounds, ReadHint hint) {
  auto it = open_range(store, params, root, bounds, hint);
  if (!it) return std::unexpected(it.error());
  if (!*it) return std::vector<KeyValue>{};
  std::vector<KeyValue> out;
  // A whole table's entry count is known: reserve it (bounded, as the
  // count comes from the file).
  if (root && !bounds.start && !bounds.end) out.reserve(std::min<std::uint64_t>(root->length, 1u << 20));
  while (true) {
    auto item = (*it)->next_view();
    if (!item) return std::unexpected(item.error());
    if (!*item) break;
    out.push_back({ByteVector((*item)->key.begin(), (*item)->key.end()),
                   ByteVector((*item)->value.begin(), (*item)->value.end())});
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

struct TableRange::Impl {
  std::shared_ptr<ReadOnlyTable::Impl> table;  // the snapshot and the tree's parameters
  std::optional<RangeIter> entries;            // none for an empty range
};

TableRange::TableRange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TableRange::TableRange(TableRange&&) noexcept = default;
TableRange& TableRange::operator=(TableRange&&) noexcept = default;
TableRange::~TableRange() = default;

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
  guard.key_start_ = (*entry)->key_start;
  guard.key_length_ = (*entry)->key_length;
  guard.value_start_ = (*entry)->value_start;
  guard.value_length_ = (*entry)->value_length;
  return guard;
}

std::expected<TableRange, StorageError> ReadOnlyTable::table_range(const RangeBounds& bounds) const {
  auto impl = std::make_unique<TableRange::Impl>();
  impl->table = impl_;
  auto it = open_range(*impl_->read->db->store, impl_->params, impl_->root, bounds, ReadHint::Clean);
  if (!it) return std::unexpected(it.error());
  impl->entries = std::move(*it);
  return TableRange(std::move(impl));
}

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
  if (!impl_) return;
  impl_->tx->guards->settle(impl_->name);
  impl_->tx->open_tables.erase(impl_->name);
}

std::expected<void, TableError> Table::close() {
  if (!impl_) return {};
  if (impl_->tx->guards->pending(impl_->name)) return std::unexpected(TableError::value_guard_alive(impl_->name));
  impl_->tx->open_tables.erase(impl_->name);
  impl_.reset();
  return {};
}

std::expected<std::optional<ByteVector>, StorageError> Table::get(ByteView key) const {
  impl_->tx->guards->settle(impl_->name);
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
  impl_->tx->guards->settle(impl_->name);
  MutationContext ctx{impl_->tx->store, impl_->params, &impl_->tx->data_tracker, impl_->tx->freed_pages, true};
  auto old = btree_insert(ctx, impl_->root, key, value);
  impl_->tx->data.stage(impl_->name, impl_->root, impl_->params);
  if (!old) return std::unexpected(impl_->fail(old.error()).error());
  return copy_guard(*old);
}

std::expected<std::optional<ValueGuard>, StorageError> Table::remove(ByteView key) {
  if (impl_->tx->failure) return std::unexpected(*impl_->tx->failure);
  impl_->tx->guards->settle(impl_->name);
  MutationContext ctx{impl_->tx->store, impl_->params, &impl_->tx->data_tracker, impl_->tx->freed_pages, true};
  auto old = btree_remove(ctx, impl_->root, key);
  impl_->tx->data.stage(impl_->name, impl_->root, impl_->params);
  if (!old) return std::unexpected(impl_->fail(old.error()).error());
  if (*old) impl_->tx->guards->adopt(**old, impl_->name);
  return std::move(*old);
}

std::expected<std::vector<KeyValue>, StorageError> Table::range(const RangeBounds& bounds) const {
  impl_->tx->guards->settle(impl_->name);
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
  state_->mark_dirty();
  state_->open_tables[spec.name] = SourceLocation{where.file_name(), where.line(), where.column()};
  auto impl = std::make_unique<Table::Impl>(
      Table::Impl{state_.get(), spec.name, TreeParams{spec.key.width, spec.value.width, spec.key.compare}, def->root});
  return Table(std::move(impl));
}

std::expected<bool, TableError> WriteTransaction::delete_table(const std::string& name) {
  if (auto it = state_->open_tables.find(name); it != state_->open_tables.end()) {
    return std::unexpected(TableError::already_open(name, it->second));
  }
  if (state_->failure) return std::unexpected(TableError(*state_->failure));
  auto r = state_->data.remove_table(name);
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
  // A removal still waiting for its guard has a leaf page out of the write
  // buffer: committing now would write the entry it already counts gone.
  if (auto table = state_->guards->any_pending()) return std::unexpected(CommitError::value_guard_alive(*table));
  auto r = state_->commit();
  state_->end_write_slot();
  if (!r) return std::unexpected(CommitError(r.error()));
  return {};
}

void WriteTransaction::set_durability(CommitDurability durability) { state_->durability = durability; }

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
    if (auto r = fn(*def); !r) return r;
  }
}

// Every page of a table tree and of each table listed in it.
std::expected<void, StorageError> visit_table_tree(PageStore& store, const std::optional<TreeRoot>& root,
                                                   const PageVisitor& visit) {
  if (auto r = walk_page_numbers(store, TableTree::params(), root, visit); !r) return r;
  return for_each_definition(store, root,
                             [&](const StoredTableDefinition& def) { return visit_table_pages(store, def, visit); });
}

// Every page listed in the entries of a page-list tree.
std::expected<void, StorageError> visit_listed(PageStore& store, const std::optional<TreeRoot>& root,
                                               const PageVisitor& visit) {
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

// Every page of the legacy freed tree and every page its entries list.
std::expected<void, StorageError> visit_freed_tree(PageStore& store, const std::optional<TreeRoot>& root,
                                                   const PageVisitor& visit) {
  if (auto r = walk_page_numbers(store, freed_tree_params(), root, visit); !r) return r;
  return visit_listed(store, root, visit);
}

// Every page listed in the page-list system tables of a system tree: freed
// pages that a reader or savepoint may still need.
std::expected<void, StorageError> visit_listed_pages(PageStore& store, const std::optional<TreeRoot>& system_root,
                                                     const PageVisitor& visit) {
  std::vector<PageNumber> unused;
  TableTree system(store, system_root, unused);
  for (const char* name : {kDataPagesUnreachable, kSystemPagesUnreachable}) {
    auto def = system.get(name);
    if (!def) return std::unexpected(def.error());
    if (!*def) continue;
    if ((*def)->kind != StoredTableDefinition::Kind::Normal || (*def)->key_type != kPaginationName ||
        (*def)->key_width != std::optional<std::uint32_t>(16)) {
      return std::unexpected(StorageError::corrupted(fmt::format("Unable to open {}", name)));
    }
    if (auto r = visit_listed(store, (*def)->root, visit); !r) return r;
  }
  return {};
}

// The repair's single pass over the trees of the trusted commit slot: each
// page is read once, straight from the file in runs of neighbouring pages,
// checked against the checksum its parent (or the root record) holds for it
// and marked allocated; the pages that page lists name are marked as their
// entries go by. A checksum that does not match makes the slot untrusted
// (`intact` false) and ends the walk; a page that cannot be marked in a tree
// whose checksums hold is damage that fails the repair (`damage`).
class RepairWalk {
 public:
  explicit RepairWalk(PageManager& store) : store_(store) {}

  bool intact = true;
  std::optional<StorageError> damage;

  // A table tree and every table it lists; with `system`, the entries of
  // the page-list tables are marked too.
  std::expected<void, StorageError> table_tree(const std::optional<TreeRoot>& root, bool system) {
    return tree(TableTree::params(), root, [&](const LeafView& leaf, auto) -> std::expected<void, StorageError> {
      for (std::size_t i = 0; i < leaf.count() && intact; ++i) {
        auto entry = leaf.entry(i);
        if (!entry) return no_longer_intact();
        auto def = table_definition_from_bytes(entry->value);
        // A definition that does not decode is damage like a bad checksum.
        if (!def) return no_longer_intact();
        std::string name(entry->key.begin(), entry->key.end());
        if (auto r = table(*def, system && (name == kDataPagesUnreachable || name == kSystemPagesUnreachable), name);
            !r) {
          return r;
        }
      }
      return {};
    });
  }

  // The legacy freed tree and the pages its entries list.
  std::expected<void, StorageError> freed_tree(const std::optional<TreeRoot>& root) {
    return tree(freed_tree_params(), root, [&](const LeafView& leaf, auto) { return mark_listed(leaf); });
  }

 private:
  using LeafHook = std::function<std::expected<void, StorageError>(const LeafView&, const ReadOnlyPage*)>;

  // Reads that cover at most this many bytes of neighbouring pages.
  static constexpr std::size_t kMaxRun = 1 << 20;

  std::expected<void, StorageError> no_longer_intact() {
    intact = false;
    return {};
  }

  void mark(PageNumber page) {
    if (damage) return;
    if (auto r = store_.mark_page_allocated(page); !r) damage = r.error();
  }

  std::expected<void, StorageError> mark_listed(const LeafView& leaf) {
    for (std::size_t i = 0; i < leaf.count() && !damage; ++i) {
      auto entry = leaf.entry(i);
      if (!entry) return no_longer_intact();
      auto pages = decode_page_list(entry->value);
      if (!pages) {
        damage = pages.error();
        break;
      }
      for (PageNumber p : *pages) mark(p);
    }
    return {};
  }

  std::expected<void, StorageError> table(const StoredTableDefinition& def, bool listed, const std::string& name) {
    if (def.kind == StoredTableDefinition::Kind::Multimap) {
      const TreeParams outer = multimap_outer_params(def);
      const TreeParams nested = multimap_nested_params(def);
      return tree(
          outer, def.root,
          [&](const LeafView&, const ReadOnlyPage* page) -> std::expected<void, StorageError> {
            auto roots = multimap_leaf_subtree_pages(*page, outer);
            if (!roots) return std::unexpected(roots.error());
            for (const TreeRoot& root : *roots) {
              if (auto r = tree(nested, root, nullptr); !r) return r;
            }
            return {};
          },
          true);
    }
    if (listed && (def.key_type != kPaginationName || def.key_width != std::optional<std::uint32_t>(16)) && !damage) {
      damage = StorageError::corrupted(fmt::format("Unable to open {}", name));
    }
    const TreeParams params = params_for(def, compare_for(def.key_type));
    if (!listed) return tree(params, def.root, nullptr);
    return tree(params, def.root, [&](const LeafView& leaf, auto) { return mark_listed(leaf); });
  }

  // `leaf_copies`: the hook also wants the leaf as a page of its own.
  std::expected<void, StorageError> tree(const TreeParams& params, const std::optional<TreeRoot>& root,
                                         const LeafHook& on_leaf, bool leaf_copies = false) {
    if (!root || !intact) return {};
    Walk w{params, on_leaf, leaf_copies};
    return children(w, {ChildRef{root->root, root->checksum}}, 0);
  }

  struct Walk {
    const TreeParams& params;
    const LeafHook& on_leaf;
    bool leaf_copies;
  };

  // Reads the pages in file order, runs of neighbours at once, and checks
  // each (and what lies under it).
  std::expected<void, StorageError> children(const Walk& w, std::vector<ChildRef> refs, int depth) {
    if (depth > kMaxTreeDepth) return std::unexpected(StorageError::corrupted("tree deeper than any the engine writes"));
    std::vector<std::pair<std::uint64_t, std::size_t>> order;
    order.reserve(refs.size());
    for (std::size_t i = 0; i < refs.size(); ++i) {
      auto offset = store_.page_offset(refs[i].page);
      if (!offset) return std::unexpected(offset.error());
      order.emplace_back(*offset, i);
    }
    std::sort(order.begin(), order.end());
    const std::uint64_t page_size = store_.page_size();
    // This call's buffer: one per call still running, nested walks (the
    // tables listed in a table tree's leaves) included.
    const std::size_t slot = nesting_++;
    struct Leave {
      std::size_t& nesting;
      ~Leave() { --nesting; }
    } leave{nesting_};
    if (buffers_.size() <= slot) buffers_.emplace_back();
    std::size_t at = 0;
    while (at < order.size() && intact) {
      std::size_t end = at + 1;
      std::uint64_t run = page_size << refs[order[at].second].page.order;
      while (end < order.size()) {
        std::uint64_t len = page_size << refs[order[end].second].page.order;
        if (order[end].first != order[at].first + run || run + len > kMaxRun) break;
        run += len;
        ++end;
      }
      // One buffer per level of nesting, reused run after run: the copy out
      // of the file then lands in memory the CPU cache still holds.
      std::vector<std::uint8_t>& buffer = buffers_[slot];
      if (buffer.size() < run) buffer.resize(run);
      std::uint8_t* bytes = buffer.data();
      if (auto r = store_.read_uncached_into(order[at].first, std::span(bytes, run)); !r) {
        return std::unexpected(r.error());
      }
      for (std::size_t k = at; k < end && intact; ++k) {
        const ChildRef& ref = refs[order[k].second];
        Bytes page(bytes + (order[k].first - order[at].first), page_size << ref.page.order);
        if (auto r = one(w, ref, page, depth); !r) return r;
      }
      at = end;
    }
    return {};
  }

  std::expected<void, StorageError> one(const Walk& w, const ChildRef& ref, Bytes page, int depth) {
    auto actual = page_checksum(page, ref.page, w.params);
    // A page that cannot even be parsed fails like a wrong checksum: after
    // a crash it is a page that never reached the disk.
    if (!actual || *actual != ref.checksum) return no_longer_intact();
    mark(ref.page);
    if (page[0] == kLeafPage) {
      if (!w.on_leaf) return {};
      auto leaf = LeafView::make(page, ref.page, w.params);
      if (!leaf) return no_longer_intact();
      if (!w.leaf_copies) return w.on_leaf(*leaf, nullptr);
      ReadOnlyPage copy(ref.page, make_page_buffer(page));
      return w.on_leaf(*leaf, &copy);
    }
    auto branch = BranchView::make(page, ref.page, w.params);
    if (!branch) return no_longer_intact();
    std::vector<ChildRef> refs;
    refs.reserve(branch->key_count() + 1);
    for (std::size_t i = 0; i <= branch->key_count(); ++i) refs.push_back({branch->child(i), branch->child_checksum(i)});
    return children(w, std::move(refs), depth + 1);
  }

  PageManager& store_;
  // A deque: growing it leaves the buffers of running calls where they are.
  std::deque<std::vector<std::uint8_t>> buffers_;
  std::size_t nesting_ = 0;
};

// Walks the trees of the primary slot once; false when a checksum fails.
std::expected<bool, StorageError> walk_primary(PageManager& store) {
  store.reset_allocators_for_repair();
  // The walk reads the trees in runs of neighbouring pages, mostly front to
  // back: let the file read ahead while it lasts.
  struct Sequential {
    PageManager& store;
    explicit Sequential(PageManager& s) : store(s) { store.advise_sequential(true); }
    ~Sequential() { store.advise_sequential(false); }
  } sequential(store);
  // A file that fits a quarter of the memory is read front to back in the
  // background while the walk goes on, at the disk's sequential rate; the
  // walk then mostly finds its pages in the page cache instead of waiting
  // for each run in tree order.
  const std::uint64_t file_len = store.header_copy().layout().len();
  const long pages = ::sysconf(_SC_PHYS_PAGES), page_bytes = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_bytes > 0 && file_len <= static_cast<std::uint64_t>(pages) * page_bytes / 4) {
    store.advise_will_need(0, file_len);
  }
  RepairWalk walk(store);
  CommitSlot slot = store.latest_commit();
  if (auto r = walk.table_tree(slot.system_root, true); !r) return std::unexpected(r.error());
  if (auto r = walk.freed_tree(slot.freed_root); !r) return std::unexpected(r.error());
  if (auto r = walk.table_tree(slot.data_root, false); !r) return std::unexpected(r.error());
  if (!walk.intact) return false;
  if (walk.damage) return std::unexpected(*walk.damage);
  return true;
}

std::expected<void, DatabaseError> call_back(EngineSettings& settings, double progress) {
  if (!settings.repair_callback) return {};
  RepairSession session{progress, false};
  settings.repair_callback(session);
  if (session.aborted) return std::unexpected(DatabaseError::repair_aborted());
  return {};
}

// Rebuilds the allocators from the pages that the trusted commit slot
// reaches, in one pass that also checks every page. The progress points
// come in their usual order: 0.3 only when the primary slot fails, 0.6 and
// 0.9 once the walk is done.
std::expected<void, DatabaseError> repair(PageManager& store, EngineSettings& settings) {
  auto ok = walk_primary(store);
  if (!ok) return std::unexpected(DatabaseError(ok.error()));
  if (!*ok) {
    if (store.last_commit_was_two_phase()) {
      return std::unexpected(DatabaseError(StorageError::corrupted("Primary is corrupted despite 2-phase commit")));
    }
    if (auto r = call_back(settings, 0.3); !r) return r;
    store.swap_primary_slot();
    store.read_cache_clear();
    auto again = walk_primary(store);
    if (!again) return std::unexpected(DatabaseError(again.error()));
    if (!*again) {
      return std::unexpected(
          DatabaseError(StorageError::corrupted("Failed to repair database. All roots are corrupted")));
    }
  }
  if (auto r = call_back(settings, 0.6); !r) return r;
  if (auto r = call_back(settings, 0.9); !r) return r;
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
  db->state_->tracker = std::make_unique<TransactionTracker>(store->last_committed_transaction_id());
  if (auto r = db->restore_savepoints(); !r) return std::unexpected(DatabaseError(r.error()));
  return db;
}

// The start-up transaction: registers the stored savepoints with the
// tracker and checks the page bookkeeping; it commits nothing.
std::expected<void, StorageError> Database::restore_savepoints() {
  auto tx = begin_write();
  if (!tx) return std::unexpected(tx.error().storage());
  WriteState& state = *(*tx)->state_;
  auto next = state.next_persistent_savepoint_id();
  if (!next) return std::unexpected(next.error());
  if (*next) state_->tracker->restore_savepoint_counter(**next);
  auto ids = state.list_persistent_savepoints();
  if (!ids) return std::unexpected(ids.error());
  for (std::uint64_t id : *ids) {
    auto savepoint = state.get_persistent_savepoint(id);
    if (!savepoint) return std::unexpected(savepoint.error());
    if (!*savepoint) internal_fault("listed savepoint has no record");
    state_->tracker->register_persistent_savepoint(**savepoint);
  }
  if (auto r = state.verify_allocator_tables_empty(); !r) return r;
  return (*tx)->abort();
}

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
  PageManager& store = *state_->store;
  read->id = state_->tracker->register_read_transaction([&] {
    CommitSlot latest = store.latest_commit();
    read->data_root = latest.data_root;
    return latest.transaction_id;
  });
  read->db = state_;
  auto tx = std::unique_ptr<ReadTransaction>(new ReadTransaction());
  tx->state_ = std::move(read);
  return tx;
}

std::expected<std::unique_ptr<WriteTransaction>, TransactionError> Database::begin_write() {
  if (state_->store->io_failed()) return std::unexpected(TransactionError(StorageError::previous_io()));
  auto id = state_->tracker->start_write_transaction();
  if (!id) return std::unexpected(TransactionError(deadlock_error()));
  auto tx = std::unique_ptr<WriteTransaction>(new WriteTransaction());
  tx->state_ = std::make_shared<WriteState>(state_, *id);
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
  if (auto r = visit_listed_pages(store, latest.system_root, count); !r) return std::unexpected(r.error());
  if (store.format_version() == kFileFormatVersion2) total += 1ull << store.header_copy().region_tracker.order;
  return total;
}

}  // namespace vask
