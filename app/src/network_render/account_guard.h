#pragma once
// The account guard of the network-render commands: a web request that
// runs while the signed-in account changes (a sign-out, another sign-in) is
// abandoned and answered "Account changed during request", so nothing the
// old account asked for reaches the new one.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "huggingface/media_requests.h"
#include "qiro/operations/configuration.h"
#include "qiro/operations/error.h"
#include "qiro/runtime/runtime.h"
#include "vask/database.h"

namespace qiro::app {

inline constexpr std::string_view kAccountChangedMessage = "Account changed during request";

struct AccountWatchState {
  std::atomic<bool> finished{false};
  std::atomic<bool> changed{false};
};

// Looks at the account every 100 ms until `state->finished`; on a change it
// sets `state->changed` and cancels `cancel`. A task of its own.
runtime::Task<void> watch_account_for(std::shared_ptr<AccountWatchState> state, net::CancelToken cancel,
                                      std::shared_ptr<vask::Database> system_db,
                                      operations::ApiConfiguration captured);

// Runs `work` with a copy of `config` whose requests carry a token of this
// guard's, checking the account before, every 100 ms during (cancelling the
// request in flight) and after the work; a change at any point replaces
// the result with the boundary error `message`.
template <class T>
runtime::Task<std::expected<T, operations::ApiError>> run_guarded(
    std::shared_ptr<vask::Database> system_db, operations::ApiConfiguration config,
    std::function<runtime::Task<std::expected<T, operations::ApiError>>(operations::ApiConfiguration)> work,
    std::string message = std::string(kAccountChangedMessage)) {
  using operations::ApiError;
  if (!account_unchanged(*system_db, config)) co_return std::unexpected(ApiError::boundary(message));
  config.cancel = net::CancelToken();
  auto state = std::make_shared<AccountWatchState>();
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        watch_account_for(state, config.cancel, system_db, config), boost::asio::detached);
  auto result = co_await work(config);
  state->finished.store(true);
  if (state->changed.load() || !account_unchanged(*system_db, config)) {
    co_return std::unexpected(ApiError::boundary(message));
  }
  co_return result;
}

}  // namespace qiro::app
