/*
 * Polls the signed-in account beside a running request and cancels that request when the account
 * no longer matches.
 */
#include "network_render/account_guard.h"

namespace qiro::app {

runtime::Task<void> watch_account_for(std::shared_ptr<AccountWatchState> state, net::CancelToken cancel,
                                      std::shared_ptr<vask::Database> system_db,
                                      operations::ApiConfiguration captured) {
  while (!state->finished.load()) {
    if (!account_unchanged(*system_db, captured)) {
      // Stored before the cancel, so work woken by it finds the flag set.
      state->changed.store(true);
      cancel.cancel();
      co_return;
    }
    co_await runtime::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace qiro::app
