// The registry of one database's live transactions: the single write slot,
// the read registrations per transaction id and the persistent savepoints.
// Every method takes the tracker's lock for its own run only; any thread
// may call any of them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vask {

struct Savepoint;

class TransactionTracker {
 public:
  // `last_committed` is the id of the file's latest commit; the first
  // write slot handed out is last_committed + 2.
  explicit TransactionTracker(std::uint64_t last_committed) : transaction_counter_(last_committed + 1) {}
  TransactionTracker(const TransactionTracker&) = delete;
  TransactionTracker& operator=(const TransactionTracker&) = delete;

  // Waits until no write transaction lives, then hands out the next id.
  // None, without waiting, when the calling thread itself holds the slot
  // (it would wait for itself forever).
  std::optional<std::uint64_t> start_write_transaction();
  // `id` must hold the slot; frees it and wakes one waiting writer.
  void end_write_transaction(std::uint64_t id);
  bool write_slot_taken();

  // Counts a reader of the id that `latest_id` gives, read under the lock
  // so no commit computes its free bound in between; returns that id.
  template <typename LatestId>
  std::uint64_t register_read_transaction(LatestId latest_id) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = latest_id();
    count_reader_locked(id);
    return id;
  }
  // `id` must be registered.
  void deallocate_read_transaction(std::uint64_t id);
  std::optional<std::uint64_t> oldest_read_transaction();

  // A commit that was not synced: until the next durable commit its
  // predecessor counts as a reader, so no page that a crash would bring
  // back into use is given away. Id 0 pins nothing but is listed.
  void register_unflushed_commit(std::uint64_t id);
  // After a durable commit: drops the pins of every listed commit.
  void release_unflushed_commits();

  bool has_savepoints();
  // (savepoint id, transaction id) of the lowest savepoint id.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> oldest_savepoint();
  // Counts the savepoint's transaction as a reader and records it.
  void register_persistent_savepoint(const Savepoint& savepoint);
  // Forgets the savepoint (when known) and releases its reader count.
  void release_savepoint(std::uint64_t savepoint_id, std::uint64_t transaction_id);
  // Only before any savepoint is registered.
  void restore_savepoint_counter(std::uint64_t next);
  // Hands out the next savepoint id.
  std::uint64_t allocate_savepoint_id();

 private:
  void count_reader_locked(std::uint64_t id);
  void deallocate_locked(std::uint64_t id);

  std::mutex mutex_;
  std::condition_variable write_slot_free_;
  std::optional<std::uint64_t> write_slot_;
  std::thread::id writer_thread_;
  std::vector<std::uint64_t> unflushed_commits_;
  std::uint64_t next_savepoint_id_ = 0;
  // (transaction id, readers) in id order. Few ids have readers at once
  // and a new reader nearly always reads the newest, so a vector keeps
  // begin and end of a read transaction free of allocations.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reader_counts_;
  std::uint64_t transaction_counter_;
  std::map<std::uint64_t, std::uint64_t> valid_savepoints_;
};

}  // namespace vask
