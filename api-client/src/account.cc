/*
 * Builds the client configuration for one operation: the settings record is read first, then its
 * key and the executor go to the operations layer. Nothing is cached between calls.
 */
#include "qiro/api/account.h"

#include "qiro/core/queue_db.h"

namespace qiro::api {

std::expected<operations::ApiConfiguration, std::string> account_api_configuration(runtime::Executor executor,
                                                                                   vask::Database& system_db) {
  auto settings = core::settings_get(system_db);
  // Both failures shrink to their message text, so callers cannot tell them apart by type.
  if (!settings) return std::unexpected(settings.error().message);
  auto config = operations::api_configuration_with_key(std::move(executor), settings->tovanel_settings.api_key);
  if (!config) return std::unexpected(config.error().message);
  return std::move(*config);
}

std::expected<operations::ApiConfiguration, std::string> api_configuration_from_settings(runtime::Executor executor,
                                                                                         vask::Database& system_db) {
  return account_api_configuration(std::move(executor), system_db);
}

}  // namespace qiro::api
