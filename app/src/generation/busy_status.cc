/*
 * Keeps the stored status in step with a count of running renders. enter and leave write only when
 * the count leaves or reaches zero, and the mutex covers both the count and the write.
 */
#include "generation/busy_status.h"

#include "lib/console.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/settings.h"

namespace qiro::app {

namespace {

std::expected<void, std::string> store_status(vask::Database& system_db, const char* status) {
  auto stored = core::settings_update(system_db, [status](core::QiroSettings& s) { s.status = status; });
  if (!stored) return std::unexpected(stored.error().message);
  return {};
}

}  // namespace

std::expected<void, std::string> BusyStatus::enter(vask::Database& system_db) {
  std::lock_guard lock(mutex_);
  if (busy_ == 0) {
    // Stored before counting, so after a failure the count is still 0 and the next enter tries
    // again.
    if (auto stored = store_status(system_db, "RENDERING"); !stored) return stored;
  }
  ++busy_;
  return {};
}

void BusyStatus::leave(vask::Database& system_db) {
  std::lock_guard lock(mutex_);
  // Going from 2 to 1 writes nothing, from 1 to 0 stores "READY". Call this once per successful
  // enter: a negative count would make the next enter skip its write.
  if (--busy_ > 0) return;
  if (auto stored = store_status(system_db, "READY"); !stored) {
    say_error("Could not store the READY status: " + stored.error());
  }
}

std::expected<void, std::string> BusyStatus::settle(vask::Database& system_db) {
  std::lock_guard lock(mutex_);
  if (busy_ > 0) return {};
  return store_status(system_db, "READY");
}

int BusyStatus::busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

}  // namespace qiro::app
