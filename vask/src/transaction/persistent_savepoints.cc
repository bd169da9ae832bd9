// Persistent savepoints inside the write transaction: their records in the
// system tree, the counter of their ids, and the start-up check that the
// page bookkeeping tables of a format-2 file are empty.
#include <fmt/format.h>

#include "qiro/base/try.h"
#include "transaction/page_list.h"
#include "transaction/system_tables.h"
#include "transaction/write_state.h"

namespace vask {

// The table has one row, stored under the empty key, hence the lookup with {}. None means that no
// counter has been stored yet, which callers must tell apart from a stored 0.
std::expected<std::optional<std::uint64_t>, StorageError> WriteState::next_persistent_savepoint_id() {
  QIRO_TRY(table, open_system_table(next_savepoint_table()));
  close_system_table(table);
  auto found = btree_get(store, table.params, table.root, {});
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  auto next = u64_from_bytes((*found)->value());
  if (!next) return std::unexpected(StorageError::corrupted("stored next savepoint id is not 8 bytes"));
  return *next;
}

// The ids come in the table's key order. An error at any record fails the whole call, and the ids
// read so far are dropped.
std::expected<std::vector<std::uint64_t>, StorageError> WriteState::list_persistent_savepoints() {
  QIRO_TRY(table, open_system_table(savepoints_table()));
  close_system_table(table);
  std::vector<std::uint64_t> ids;
  QIRO_TRY(it, RangeIter::open(store, table.params, table.root, Bound::unbounded(), Bound::unbounded()));
  while (true) {
    QIRO_TRY(item, it.next());
    if (!item) return ids;
    auto key = u64_from_bytes(item->key.value());
    if (!key) return std::unexpected(StorageError::corrupted("stored savepoint id is not 8 bytes"));
    ids.push_back(*key);
  }
}

std::expected<std::optional<Savepoint>, StorageError> WriteState::get_persistent_savepoint(
    std::uint64_t savepoint_id) {
  QIRO_TRY(table, open_system_table(savepoints_table()));
  close_system_table(table);
  QIRO_TRY(found, btree_get(store, table.params, table.root, u64_to_bytes(savepoint_id)));
  // An unknown id is an empty result, not an error; a record that is there but does not decode is
  // an error.
  if (!found) return std::nullopt;
  QIRO_TRY(savepoint, savepoint_from_bytes(found->value()));
  return savepoint;
}

std::expected<bool, StorageError> WriteState::delete_persistent_savepoint(std::uint64_t savepoint_id) {
  QIRO_TRY(table, open_system_table(savepoints_table()));
  auto ctx = system_context(table);
  auto removed = btree_remove(ctx, table.root, u64_to_bytes(savepoint_id));
  // Closing comes after the removal, which may change table.root, and before the error check, so a
  // failed removal closes the table too.
  close_system_table(table);
  if (!removed) return std::unexpected(removed.error());
  if (!*removed) return false;
  QIRO_TRY(savepoint, savepoint_from_bytes((*removed)->value()));
  // The transaction id is taken from the removed record, as the caller gives only the savepoint
  // id. The tracker is not told here, so its reader count for that transaction outlasts this call.
  deleted_savepoints.emplace_back(savepoint.id, savepoint.transaction_id);
  return true;
}

// Writes the record, then the id counter, and only then registers the savepoint with the tracker.
std::expected<std::uint64_t, StorageError> WriteState::create_persistent_savepoint() {
  Savepoint savepoint;
  savepoint.version = format3 ? kFileFormatVersion3 : kFileFormatVersion2;
  // The id is used up here even if an insert below fails, so stored ids may have gaps.
  savepoint.id = tracker.allocate_savepoint_id();
  savepoint.transaction_id = latest.transaction_id;
  savepoint.data_root = latest.data_root;
  // Only a version-2 record has room for these two roots. region_states stays empty in both
  // formats, so a version-2 record is written with a region count and state length of 0, 124 bytes
  // in all.
  if (!format3) {
    savepoint.system_root = latest.system_root;
    savepoint.freed_root = latest.freed_root;
  }
  {
    QIRO_TRY(table, open_system_table(savepoints_table()));
    auto ctx = system_context(table);
    auto inserted = btree_insert(ctx, table.root, u64_to_bytes(savepoint.id), savepoint_to_bytes(savepoint));
    close_system_table(table);
    if (!inserted) return std::unexpected(inserted.error());
  }
  {
    QIRO_TRY(table, open_system_table(next_savepoint_table()));
    auto ctx = system_context(table);
    // The empty key makes this the table's single row: after savepoint 4 it holds 5, the value
    // next_persistent_savepoint_id returns.
    auto inserted = btree_insert(ctx, table.root, {}, u64_to_bytes(savepoint.id + 1));
    close_system_table(table);
    if (!inserted) return std::unexpected(inserted.error());
  }
  // Reached only when both inserts succeeded, so a failed call leaves no reader count behind in
  // the tracker.
  tracker.register_persistent_savepoint(savepoint);
  created_savepoints.emplace_back(savepoint.id, savepoint.transaction_id);
  return savepoint.id;
}

// Each format is checked for what belongs to the other: format 3 by the entry count in the legacy
// freed root, format 2 by looking into the three page-list tables.
std::expected<void, StorageError> WriteState::verify_allocator_tables_empty() {
  if (format3) {
    if (freed_root && freed_root->length != 0) {
      return std::unexpected(StorageError::corrupted("a format-3 file holds entries in the legacy freed tree"));
    }
    return {};
  }
  for (const char* name : {kDataPagesAllocated, kDataPagesUnreachable, kSystemPagesUnreachable}) {
    QIRO_TRY(table, open_system_table(page_list_table(name)));
    close_system_table(table);
    QIRO_TRY(it, RangeIter::open(store, table.params, table.root, Bound::unbounded(), Bound::unbounded()));
    // One entry is enough to refuse the file, so the walk stops at the first.
    QIRO_TRY(first, it.next());
    if (first) {
      return std::unexpected(StorageError::corrupted(fmt::format("a format-2 file holds entries in {}", name)));
    }
  }
  return {};
}

}  // namespace vask
