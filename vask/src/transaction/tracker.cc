/*
 * Hands the write slot to one transaction at a time and counts what still holds on to each
 * transaction id. Readers, unflushed commits and savepoints share the same counts, so each
 * registration needs exactly one release with the same id. The lowest id still counted is what
 * oldest_read_transaction reports.
 */
#include "transaction/tracker.h"

#include <algorithm>

#include "transaction/savepoint.h"
#include "checksum.h"

namespace vask {

namespace {

// A binary search, so the entries must be sorted by id; count_reader_locked keeps them so.
template <typename Counts>
auto first_at_or_after(Counts& counts, std::uint64_t id) {
  return std::lower_bound(counts.begin(), counts.end(), id,
                          [](const auto& entry, std::uint64_t key) { return entry.first < key; });
}

}  // namespace

std::optional<std::uint64_t> TransactionTracker::start_write_transaction() {
  std::unique_lock lock(mutex_);
  if (write_slot_ && writer_thread_ == std::this_thread::get_id()) return std::nullopt;
  // The wait gives up the lock while it sleeps and tests the slot again on each wake-up, so an
  // early wake-up hands out nothing.
  write_slot_free_.wait(lock, [&] { return !write_slot_.has_value(); });
  write_slot_ = ++transaction_counter_;
  writer_thread_ = std::this_thread::get_id();
  return *write_slot_;
}

void TransactionTracker::end_write_transaction(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // An empty slot does not equal any id either, so ending the same transaction twice also faults.
  if (write_slot_ != id) internal_fault("write slot released by a transaction that does not hold it");
  write_slot_.reset();
  writer_thread_ = {};
  write_slot_free_.notify_one();
}

bool TransactionTracker::write_slot_taken() {
  std::lock_guard lock(mutex_);
  return write_slot_.has_value();
}

void TransactionTracker::count_reader_locked(std::uint64_t id) {
  // The newest id goes at the end without a search.
  if (reader_counts_.empty() || reader_counts_.back().first < id) {
    reader_counts_.emplace_back(id, 1);
    return;
  }
  auto it = first_at_or_after(reader_counts_, id);
  if (it != reader_counts_.end() && it->first == id) {
    ++it->second;
  } else {
    // An older id is put in its place: 7 goes between 5 and 9.
    reader_counts_.insert(it, {id, 1});
  }
}

void TransactionTracker::deallocate_locked(std::uint64_t id) {
  auto it = first_at_or_after(reader_counts_, id);
  // The search may stop at the next higher id, so the id itself must be compared.
  if (it == reader_counts_.end() || it->first != id) {
    internal_fault("released a read transaction that is not registered");
  }
  // Entries with no readers are erased at once, which is why front() is the oldest id in use.
  if (--it->second == 0) reader_counts_.erase(it);
}

void TransactionTracker::deallocate_read_transaction(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  deallocate_locked(id);
}

std::optional<std::uint64_t> TransactionTracker::oldest_read_transaction() {
  std::lock_guard lock(mutex_);
  if (reader_counts_.empty()) return std::nullopt;
  return reader_counts_.front().first;
}

void TransactionTracker::register_unflushed_commit(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Commit 8 pins id 7. Id 0 has no predecessor, and the subtraction would wrap around.
  // release_unflushed_commits must apply the same rule to find the same counts.
  if (id != 0) count_reader_locked(id - 1);
  unflushed_commits_.push_back(id);
}

void TransactionTracker::release_unflushed_commits() {
  std::lock_guard lock(mutex_);
  for (std::uint64_t id : unflushed_commits_) {
    if (id != 0) deallocate_locked(id - 1);
  }
  unflushed_commits_.clear();
}

bool TransactionTracker::has_savepoints() {
  std::lock_guard lock(mutex_);
  return !valid_savepoints_.empty();
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> TransactionTracker::oldest_savepoint() {
  std::lock_guard lock(mutex_);
  if (valid_savepoints_.empty()) return std::nullopt;
  return *valid_savepoints_.begin();
}

void TransactionTracker::register_persistent_savepoint(const Savepoint& savepoint) {
  std::lock_guard lock(mutex_);
  count_reader_locked(savepoint.transaction_id);
  valid_savepoints_[savepoint.id] = savepoint.transaction_id;
}

void TransactionTracker::release_savepoint(std::uint64_t savepoint_id, std::uint64_t transaction_id) {
  {
    // The block gives the lock back before deallocate_read_transaction takes it, as the mutex is
    // not recursive. Erasing an unknown savepoint does nothing, but its transaction must still be
    // counted.
    std::lock_guard lock(mutex_);
    valid_savepoints_.erase(savepoint_id);
  }
  deallocate_read_transaction(transaction_id);
}

void TransactionTracker::restore_savepoint_counter(std::uint64_t next) {
  std::lock_guard lock(mutex_);
  // Moving the counter while savepoints are registered could hand out the id of one of them again.
  if (!valid_savepoints_.empty()) internal_fault("assertion failed: state.valid_savepoints.is_empty()");
  next_savepoint_id_ = next;
}

std::uint64_t TransactionTracker::allocate_savepoint_id() {
  std::lock_guard lock(mutex_);
  return next_savepoint_id_++;
}

}  // namespace vask
