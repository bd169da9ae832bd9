#include "qiro/operations/configuration.h"

#include <cstdlib>

namespace qiro::operations {

namespace {

std::expected<std::shared_ptr<net::Client>, ApiError> make_client(runtime::Executor executor,
                                                                   net::ClientOptions options) {
  auto client = net::Client::create(std::move(executor), std::move(options));
  if (!client) return std::unexpected(ApiError::network(std::move(client.error())));
  return std::move(*client);
}

ApiError not_signed_in() { return ApiError::http(401, kSignInMessage); }

}  // namespace

std::string api_base_path() {
  const char* value = std::getenv(kApiBasePathVariable);
  std::string base = value && *value ? value : std::string(kDefaultApiBasePath);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::expected<ApiConfiguration, ApiError> default_api_configuration(runtime::Executor executor) {
  // The client's own connect and stall time-outs stay: a silent service
  // must not hold a background task for ever.
  net::ClientOptions options;
  options.redirects = net::RedirectPolicy::follow(10);
  auto client = make_client(std::move(executor), std::move(options));
  if (!client) return std::unexpected(client.error());
  return ApiConfiguration{api_base_path(), std::string(kApiUserAgent), std::move(*client), std::nullopt};
}

std::expected<ApiConfiguration, ApiError> api_configuration_with_key(runtime::Executor executor,
                                                                     std::optional<std::string> key) {
  auto config = default_api_configuration(std::move(executor));
  if (config && key) config->api_key = ApiKey{std::nullopt, std::move(*key)};
  return config;
}

std::expected<std::string, ApiError> api_key_header_value(const ApiConfiguration& config) {
  if (!config.api_key || config.api_key->key.empty()) return std::unexpected(not_signed_in());
  const ApiKey& key = *config.api_key;
  std::string value = key.prefix ? *key.prefix + " " + key.key : key.key;
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return std::unexpected(not_signed_in());
  }
  return value;
}

std::expected<ApiConfiguration, ApiError> authenticated_api_configuration(const ApiConfiguration& config,
                                                                          runtime::Executor executor) {
  auto value = api_key_header_value(config);
  if (!value) return std::unexpected(value.error());
  if (net::check_header("X-API-Key", *value)) {
    return std::unexpected(ApiError::configuration(kInvalidApiKeyHeaderMessage));
  }
  net::ClientOptions options;
  options.default_headers.push_back({"X-API-Key", std::move(*value)});
  options.default_headers.push_back({"Cache-Control", "no-store"});
  options.redirects = net::RedirectPolicy::none();
  auto client = make_client(std::move(executor), std::move(options));
  if (!client) return std::unexpected(client.error());
  ApiConfiguration out{config.base_path, config.user_agent, std::move(*client), config.api_key};
  return out;
}

}  // namespace qiro::operations
