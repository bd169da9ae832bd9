// The state behind the public database and transaction handles: the open
// database, a read transaction's snapshot, and the one write transaction
// with its commit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "btree/btree.h"
#include "btree/guard_ledger.h"
#include "page_store/page_manager.h"
#include "table/table_tree.h"
#include "transaction/savepoint.h"
#include "transaction/tracker.h"
#include "vask/database.h"

namespace vask {

// A system table opened inside a write transaction: its root as the
// transaction changes it. Closing it stages the root in the system tree.
struct SystemTable {
  std::string name;
  TreeParams params;
  std::optional<TreeRoot> root;
  std::optional<TreeRoot> opened_root;
};

class DatabaseState {
 public:
  DatabaseState();
  std::shared_ptr<PageManager> store;
  std::unique_ptr<TransactionTracker> tracker;
  std::optional<Database::RepairFallBack> fell_back;
  OpenedTableCache opened_tables;
  // Tells this database from any other open in the process, one that later
  // takes this object's address included.
  const std::uint64_t serial;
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
    data_tracker.state = format3 ? PageTracker::State::kOpen : PageTracker::State::kOff;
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
  CommitDurability durability = CommitDurability::kDurable;
};

}  // namespace vask
