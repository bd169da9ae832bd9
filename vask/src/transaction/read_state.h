// A read transaction's snapshot and the tables opened in it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "btree/btree.h"
#include "transaction/write_state.h"
#include "vask/database.h"

namespace vask {

// A table opened in a read transaction. Its snapshot's root never changes;
// the root's page is read by the first lookup that needs it.
struct ReadOnlyTable::Impl {
  Impl(ReadState* r, std::shared_ptr<ReadState> keep, TreeParams p, std::optional<TreeRoot> t, ReadOnlyPage page)
      : read(r), owner(std::move(keep)), params(p), root(t), root_page(std::move(page)) {
    root_page_ready.store(root_page.buffer() != nullptr, std::memory_order_relaxed);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The root's page once some lookup has read it: written once, under the
  // mutex, before the flag is set, and never changed after.
  std::expected<const ReadOnlyPage*, StorageError> root_page_for_lookup();

  ReadState* read;
  // Keeps the transaction's state for a table allocated on its own; empty
  // for the table that lives inside the state.
  std::shared_ptr<ReadState> owner;
  TreeParams params;
  std::optional<TreeRoot> root;
  std::mutex root_page_mutex;
  std::atomic<bool> root_page_ready{false};
  ReadOnlyPage root_page;
};

class ReadState {
 public:
  ReadState(std::shared_ptr<DatabaseState> database, std::uint64_t transaction_id,
            std::optional<TreeRoot> root)
      : db(std::move(database)), id(transaction_id), data_root(root) {}
  ReadState(const ReadState&) = delete;
  ReadState& operator=(const ReadState&) = delete;
  ~ReadState() {
    first_table.reset();
    db->tracker->deallocate_read_transaction(id);
  }

  std::shared_ptr<DatabaseState> db;
  std::uint64_t id = 0;
  std::optional<TreeRoot> data_root;
  // The first table opened lives inside the state (most readers open one),
  // and opening it again hands out the same: no allocation of its own.
  std::optional<ReadOnlyTable::Impl> first_table;
};

}  // namespace vask
