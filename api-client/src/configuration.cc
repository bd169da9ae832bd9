/*
 * Builds the plain configuration from its defaults, with a given key or the stored one.
 */
#include "qiro/api/configuration.h"

#include "qiro/core/queue_db.h"
#include "qiro/operations/configuration.h"

namespace qiro::api {

std::string default_base_path() { return operations::api_base_path(); }

ApiConfiguration api_configuration_with_key(std::optional<std::string> key) {
  ApiConfiguration c;
  if (key) c.api_key = ApiKey{std::nullopt, std::move(*key)};
  return c;
}

std::expected<ApiConfiguration, std::string> api_configuration_from_settings(vask::Database& system_db) {
  auto settings = core::settings_get(system_db);
  if (!settings) return std::unexpected(settings.error().message);
  std::optional<std::string> key;
  // An empty stored key becomes no key, so `api_key` stays unset; `account_api_configuration`
  // passes the empty key on instead.
  if (!settings->tovanel_settings.api_key.empty()) key = settings->tovanel_settings.api_key;
  return api_configuration_with_key(std::move(key));
}

}  // namespace qiro::api
