#pragma once
// The settings `status` of this installation, owned by the native side:
// "RENDERING" while any render runs, "READY" when none does. Several renders
// may run at once (a local one and a network one), so a count of running
// renders decides, and every writer of the field goes through it.

#include <expected>
#include <mutex>
#include <string>

#include "vask/database.h"

namespace qiro::app {

// Thread safe. Each write stores only the `status` field, in one
// transaction, and is made while the count is held, so a "READY" never
// lands after (or between) the "RENDERING" of a render that still runs.
// The calls block on the database: run them on the blocking pool.
class BusyStatus {
 public:
  // A render starts; the first of several stores "RENDERING". On a failed
  // write the render does not count as started and the error's text is
  // returned.
  std::expected<void, std::string> enter(vask::Database& system_db);
  // A render ended; the last one running stores "READY". A failed write is
  // printed, and the count goes down all the same.
  void leave(vask::Database& system_db);
  // Stores "READY" unless a render runs (the network-render worker's start,
  // which must not clear the mark of a render already under way).
  std::expected<void, std::string> settle(vask::Database& system_db);
  // How many renders run now.
  int busy() const;

 private:
  mutable std::mutex mutex_;
  int busy_ = 0;
};

}  // namespace qiro::app
