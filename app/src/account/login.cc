/*
 * Signs a user in from a single command-line value and reports the stored account at a start.
 * login_action goes from splitting the value through the login request to saving the returned
 * token, and each of its exits passes through outcome, which prints the result and gives the exit
 * status. report_account builds its configuration from the same settings database and asks the
 * service whose key it is.
 */
#include "account/login.h"

#include <boost/asio/this_coro.hpp>

#include "lib/console.h"
#include "qiro/api/account.h"
#include "qiro/api/user_api.h"
#include "qiro/core/queue_db.h"
#include "qiro/os/debug_text.h"

namespace qiro::app {

namespace {

constexpr std::string_view kLoginShape = "The sign-in value must be the e-mail address and the password, separated by a comma";

int outcome(const std::expected<void, std::string>& result) {
  if (result) {
    say("Ok(())");
    return 0;
  }
  say("Err(" + os::debug_quoted(result.error()) + ")");
  return 1;
}

}  // namespace

// Both arguments are taken by value so the coroutine frame owns them across its suspensions.
runtime::Task<int> login_action(std::shared_ptr<vask::Database> system_db, std::string value) {
  const size_t comma = value.find(',');
  if (comma == std::string::npos) co_return outcome(std::unexpected(std::string(kLoginShape)));
  core::ApiLoginRequest request{value.substr(0, comma), value.substr(comma + 1), std::nullopt};
  auto executor = co_await boost::asio::this_coro::executor;
  auto config = operations::api_configuration_with_key(executor, std::nullopt);
  if (!config) co_return outcome(std::unexpected(operations::api_error_to_json(config.error())));
  auto answer = co_await api::api_login_post(*config, request);
  if (!answer) {
    auto error = operations::ApiError::from_client_error(std::move(answer.error()));
    co_return outcome(std::unexpected(operations::api_error_to_json(error)));
  }
  auto stored = core::settings_update(
      *system_db, [&](core::QiroSettings& s) { s.tovanel_settings.api_key = answer->token; });
  // The service has already accepted the sign-in here, but without a stored key it still counts as
  // failed.
  if (!stored) co_return outcome(std::unexpected(std::string("Could not read account settings")));
  co_return outcome({});
}

runtime::Task<void> report_account(std::shared_ptr<vask::Database> system_db) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto config = api::account_api_configuration(executor, *system_db);
  if (!config) {
    say("The account could not be read: " + config.error());
    co_return;
  }
  // Nobody signed in: a start prints nothing more.
  if (!config->api_key || config->api_key->key.empty()) co_return;
  auto user = co_await api::api_me_get(*config);
  if (!user) {
    auto error = operations::ApiError::from_client_error(std::move(user.error()));
    // 401 means the key itself was refused; the stored key is left in place.
    if (error.status == 401) {
      say("Signed in, but the service no longer accepts the key: sign in again");
    } else {
      say("Signed in; the account could not be checked: " + error.display);
    }
    co_return;
  }
  say("Signed in as " + user->display_name + " <" + user->email.value_or("") + ">");
}

}  // namespace qiro::app
