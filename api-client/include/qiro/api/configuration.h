#pragma once
// Where the maker's web service is and who is calling it: built fresh for
// every operation, so a key stored or removed by sign-in or sign-out applies
// from the next operation on.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiro/net/common.h"
#include "vask/database.h"

namespace qiro::api {

// The web service's base address (the operations layer's setting).
std::string default_base_path();
inline constexpr std::string_view kUserAgent = "OpenAPI-Generator/0.2.1/cpp";

struct ApiKey {
  std::optional<std::string> prefix;
  std::string key;
  friend bool operator==(const ApiKey&, const ApiKey&) = default;
};

struct ApiConfiguration {
  std::string base_path = default_base_path();
  std::optional<std::string> user_agent = std::string(kUserAgent);
  std::optional<ApiKey> api_key;
  // Trust of the HTTP client that carries the requests (tests add their CA).
  net::TlsOptions tls;
};

// The defaults with `key` as API key (no prefix), or without a key.
ApiConfiguration api_configuration_with_key(std::optional<std::string> key);

// The defaults with the key stored in the settings record of `system_db`
// (none when the stored key is empty). Fails with the settings read's text.
std::expected<ApiConfiguration, std::string> api_configuration_from_settings(vask::Database& system_db);

}  // namespace qiro::api
