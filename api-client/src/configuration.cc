#include "qiro/api/configuration.h"

#include "qiro/core/queue_db.h"

#ifndef QIRO_API_BASE_PATH
#define QIRO_API_BASE_PATH "https://api.qiro.app"
#endif

namespace qiro::api {

std::string_view default_base_path() { return QIRO_API_BASE_PATH; }

ApiConfiguration api_configuration_with_key(std::optional<std::string> key) {
  ApiConfiguration c;
  if (key) c.api_key = ApiKey{std::nullopt, std::move(*key)};
  return c;
}

std::expected<ApiConfiguration, std::string> api_configuration_from_settings(vask::Database& system_db) {
  auto settings = core::settings_get(system_db);
  if (!settings) return std::unexpected(settings.error());
  std::optional<std::string> key;
  if (!settings->tovanel_settings.api_key.empty()) key = settings->tovanel_settings.api_key;
  return api_configuration_with_key(std::move(key));
}

}  // namespace qiro::api
