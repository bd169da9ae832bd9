// The write transaction: rollback, the freed-page bookkeeping of its
// commit and the commit itself, durable or not.
#include "transaction/write_state.h"

#include <limits>

#include "qiro/base/try.h"
#include "transaction/page_list.h"
#include "transaction/system_tables.h"
#include "util/bytes.h"

namespace vask {

// Ends a write transaction by commit or by rollback, and does the page accounting that either
// needs. A commit finalizes the data tree, files the pages it freed under the transaction's id,
// then takes the durable or the non-durable path. Both paths first settle every change to the
// system tree and the freed tree, then seal the checksums and hand the roots to the store. Writing
// the page lists displaces pages too, so these go through shared vectors that must be empty when
// the commit ends. The destructor rolls back only a transaction that never began either.
WriteState::~WriteState() {
  guards->end();
  if (!completed && !store.io_failed() && !store.needs_recovery()) rollback();
  end_write_slot();
}

// The flag lets the slot be given up early: the destructor's later call then does nothing, and the
// tracker hears of the end once.
void WriteState::end_write_slot() {
  if (slot_released) return;
  slot_released = true;
  tracker.end_write_transaction(id);
}

// With no savepoint at this point, recording stops and what was gathered is dropped, so commit
// later gets an empty list of allocated pages.
void WriteState::mark_dirty() {
  dirty = true;
  if (data_tracker.state == PageTracker::State::kOpen && !tracker.has_savepoints()) {
    data_tracker.state = PageTracker::State::kOff;
    data_tracker.pages.clear();
  }
}

// Hands over the recorded pages and closes the tracker for good. A tracker that is off yields an
// empty list; closing twice is an internal fault, so callers check the state or call it once.
std::vector<PageNumber> WriteState::close_data_tracker() {
  std::vector<PageNumber> pages;
  if (data_tracker.state == PageTracker::State::kClosed) internal_fault("Page tracker is closed");
  if (data_tracker.state == PageTracker::State::kOpen) pages.assign(data_tracker.pages.begin(), data_tracker.pages.end());
  data_tracker.pages.clear();
  data_tracker.state = PageTracker::State::kClosed;
  return pages;
}

// Marks the transaction completed first, so the destructor does not roll back again. The guards
// end before the store takes the uncommitted pages back, because they may still hold some of them.
void WriteState::rollback() {
  completed = true;
  guards->end();
  data.discard();
  system.discard();
  // A commit may already have closed the tracker, and a second close would fault.
  if (data_tracker.state != PageTracker::State::kClosed) close_data_tracker();
  store.roll_back_uncommitted_pages();
  // Savepoints made here never reached the file.
  for (auto [savepoint_id, transaction_id] : created_savepoints) tracker.release_savepoint(savepoint_id, transaction_id);
  created_savepoints.clear();
}

// Sets `dirty` directly rather than through mark_dirty, so opening a system table leaves the data
// page tracker as it is. Storage errors pass through unchanged; other table errors are reported as
// a corrupted system table.
std::expected<SystemTable, StorageError> WriteState::open_system_table(const TableSpec& spec) {
  auto def = system.open(spec, true);
  if (!def) {
    if (def.error().kind() == TableError::Kind::kStorage) return std::unexpected(def.error().storage());
    return std::unexpected(def.error().into_storage_error("Internal error. System table is corrupted"));
  }
  dirty = true;
  // Both roots start equal; close_system_table compares them to tell whether the table changed.
  return SystemTable{spec.name, TreeParams{spec.key.width, spec.value.width, spec.key.compare}, def->root, def->root};
}

// Gives back the pages that the legacy freed tree lists under transactions
// below `bound` and removes their entries.
std::expected<void, StorageError> WriteState::release_legacy_pages(std::uint64_t bound) {
  // Pages of the freed tree that the drain itself displaces are collected in post_commit_frees,
  // not freed here, since the last durable state still uses them.
  MutationContext ctx{store, freed_tree_params(), nullptr, post_commit_frees, true};
  QIRO_TRY(pages, drain_page_lists_below(ctx, freed_root, bound));
  for (PageNumber p : pages) {
    if (auto r = store.free_page(p, nullptr); !r) return r;
  }
  return {};
}

// The same for one of the page-list system tables.
std::expected<void, StorageError> WriteState::release_listed_pages(const char* name, std::uint64_t bound) {
  QIRO_TRY(table, open_system_table(page_list_table(name)));
  auto ctx = system_context(table);
  auto drained = drain_page_list_table(ctx, table.root, bound,
                                       [&](const std::vector<PageNumber>& pages) -> std::expected<void, StorageError> {
                                         for (PageNumber p : pages) {
                                           if (auto r = store.free_page(p, nullptr); !r) return r;
                                         }
                                         return {};
                                       });
  // Staged even when the drain failed; the error is returned afterwards.
  close_system_table(table);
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
  // Pages displaced while writing land in the same list that is being written, so the list can
  // grow during the call.
  if (auto r = write_page_list(ctx, root, id, system_freed_pages, kSystemPagesPerEntry, counter); !r) return r;
  // The definition must carry the finalized root, so the checksums are settled before it is
  // encoded.
  QIRO_TRY(finalized, finalize_dirty_checksums(store, params, root));
  def->root = finalized;
  def->table_length = finalized ? finalized->length : 0;
  return btree_insert_inplace(store, TableTree::params(), system.root(), as_span(spec.name),
                              table_definition_to_bytes(*def));
}

// With `keep_recorded`, every displaced page ends up in a stored list and none is left to free
// after the commit. Without it, format 3 system pages and displaced freed-tree pages wait in
// post_commit_frees. The counters belong to the caller, so repeated calls for one transaction go
// on numbering instead of starting over.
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
  // Writing an entry can displace further pages of the freed tree. When those must be recorded
  // they rejoin the list, so 15 pages whose entry displaces 2 more lead to a second entry for
  // these 2.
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

// Saves the allocators inside the very file they describe. Space is first reserved with zeros,
// since inserting allocates pages and would outdate a state encoded earlier; once nothing more is
// allocated, the state is encoded again and written over the zeros in place.
std::expected<void, StorageError> WriteState::store_allocator_state() {
  const TableSpec spec = allocator_state_table();
  QIRO_TRY_VOID(open_system_table(spec));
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
      QIRO_TRY_VOID(btree_insert(ctx, root, allocator_key(0, i), zeros));
    }
    std::vector<std::uint8_t> tracker_zeros(tracker_state.size(), 0);
    QIRO_TRY_VOID(btree_insert(ctx, root, allocator_key(1, 0), tracker_zeros));
    QIRO_TRY_VOID(btree_insert(ctx, root, allocator_key(2, 0), u64_to_bytes(id)));
    // Must run before the final encoding, as it allocates pages too. Everything is recorded,
    // because a page freed after the commit would make the saved state wrong.
    if (auto r = record_system_freed_pages(true, legacy_counter, system_counter); !r) return r;
    // The inserts may have grown the file. If 3 regions became 4, the entries for 0 to 2 and the
    // two single ones are removed and the next pass reserves room for 4.
    if (store.region_count() != n) {
      for (std::uint32_t i = 0; i < n; ++i) (void)btree_remove(ctx, root, allocator_key(0, i));
      (void)btree_remove(ctx, root, allocator_key(1, 0));
      (void)btree_remove(ctx, root, allocator_key(2, 0));
      continue;
    }
    PageNumber tracker_page = store.header_copy().region_tracker;
    bool v2 = !format3;
    // The saved state shows the region tracker's page as free, while the running store keeps it
    // allocated: it is freed just for the encoding and marked again after.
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
  QIRO_TRY(finalized, finalize_dirty_checksums(store, params, root));
  QIRO_TRY(def, system.get(spec.name));
  def->root = finalized;
  def->table_length = finalized ? finalized->length : 0;
  return btree_insert_inplace(store, TableTree::params(), system.root(), as_span(spec.name),
                              table_definition_to_bytes(*def));
}

std::expected<void, StorageError> WriteState::commit() {
  // Set before the first step that can fail, so the destructor leaves a commit that has begun
  // alone.
  completed = true;
  bool two_phase = quick_repair;
  auto data_root = data.finalize();
  // Taken after finalizing, so pages allocated there are included, and closed even if finalizing
  // failed.
  std::vector<PageNumber> allocated = close_data_tracker();
  if (!data_root) return std::unexpected(data_root.error());
  std::vector<PageNumber> freed = std::move(freed_pages);
  freed_pages.clear();

  // Where this transaction's freed data pages wait until no reader can see
  // them.
  if (format3) {
    QIRO_TRY(table, open_system_table(page_list_table(kDataPagesUnreachable)));
    auto ctx = system_context(table);
    std::uint64_t counter = 0;
    auto written = write_page_list(ctx, table.root, id, freed, kDataPagesPerEntry, counter);
    close_system_table(table);
    if (!written) return written;
  } else {
    legacy_freed_pages.insert(legacy_freed_pages.end(), freed.begin(), freed.end());
  }

  // Data pages allocated while a savepoint may want them, kept for as long
  // as a savepoint older than their transaction exists.
  {
    QIRO_TRY(table, open_system_table(page_list_table(kDataPagesAllocated)));
    auto ctx = system_context(table);
    std::uint64_t counter = 0;
    auto written = write_page_list(ctx, table.root, id, allocated, kDataPagesPerEntry, counter);
    if (written) {
      auto oldest = tracker.oldest_savepoint();
      // The empty callback drops entries without freeing their pages, which may hold live data. If
      // the oldest savepoint is of transaction 40, entries below 40 go; with no savepoint, all go.
      written = drain_page_list_table(ctx, table.root,
                                      oldest ? oldest->second : std::numeric_limits<std::uint64_t>::max(), {});
    }
    close_system_table(table);
    if (!written) return written;
  }

  if (auto r = durability == CommitDurability::kNotDurable ? commit_non_durably(*data_root)
                                                           : commit_durably(*data_root, two_phase);
      !r) {
    return r;
  }

  // Deleted savepoints are released only now, because a failed commit must not lose them.
  for (auto [savepoint_id, transaction_id] : deleted_savepoints) tracker.release_savepoint(savepoint_id, transaction_id);
  deleted_savepoints.clear();
  created_savepoints.clear();
  // A page left in a list here would be neither recorded nor freed.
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
  // Reader 7 gives bound 8: pages freed by transaction 7 are already out of its snapshot, those
  // freed by 8 are not. With no reader, the bound leaves out this transaction's own entries, whose
  // pages the last durable state still needs.
  std::uint64_t bound = oldest_reader ? *oldest_reader + 1 : id;
  if (auto r = release_legacy_pages(bound); !r) return r;
  if (auto r = release_listed_pages(kDataPagesUnreachable, bound); !r) return r;
  if (auto r = release_listed_pages(kSystemPagesUnreachable, bound); !r) return r;

  // Comes after the releases, which stage roots, and before the freed pages are recorded, which
  // edits table definitions directly.
  if (auto r = system.flush_staged_roots(); !r) return r;
  // Any allocator state saved by an earlier commit no longer fits; only the quick-repair branch
  // writes a new one.
  QIRO_TRY_VOID(system.remove_table(kAllocatorStateTable));
  if (!quick_repair) {
    std::uint64_t legacy_counter = 0;
    std::uint64_t system_counter = 0;
    if (auto r = record_system_freed_pages(tracker.has_savepoints(), legacy_counter, system_counter); !r) return r;
  } else {
    if (auto r = store_allocator_state(); !r) return r;
  }
  QIRO_TRY(system_root, system.finalize());
  QIRO_TRY(final_freed, finalize_dirty_checksums(store, freed_tree_params(), freed_root));
  const bool relaxed = durability == CommitDurability::kDurableRelaxed;
  if (auto r = store.durable_commit(data_root, system_root, final_freed, id, relaxed, two_phase); !r) return r;
  tracker.release_unflushed_commits();
  // Reached only once the new state is durable; until then the previous state may still need these
  // pages.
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
  // Always records, as this path has no later step that would free what is left in
  // post_commit_frees.
  if (auto r = record_system_freed_pages(true, legacy_counter, system_counter); !r) return r;
  QIRO_TRY(system_root, system.finalize());
  QIRO_TRY(final_freed, finalize_dirty_checksums(store, freed_tree_params(), freed_root));
  if (auto r = store.non_durable_commit(data_root, system_root, final_freed, id); !r) return r;
  tracker.register_unflushed_commit(id);
  return {};
}

}  // namespace vask
