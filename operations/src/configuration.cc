/*
 * Builds what a call to the web service needs: the base address, an HTTP client and the API key.
 * default_api_configuration makes a client without a key, and api_configuration_with_key adds the
 * key as data but not to the client's headers. authenticated_api_configuration then makes a second
 * client that sends the key by default, while network_render_file_request returns an address and
 * headers for someone else to send. Both of these take the key through api_key_header_value, so a
 * missing or unusable key gives the same sign-in error in either.
 */
#include "qiro/operations/configuration.h"

#include <cstdlib>

namespace qiro::operations {

namespace {

// Wraps the client's own error as an ApiError, so the functions below deal with one error type.
std::expected<std::shared_ptr<net::Client>, ApiError> make_client(runtime::Executor executor,
                                                                   net::ClientOptions options) {
  auto client = net::Client::create(std::move(executor), std::move(options));
  if (!client) return std::unexpected(ApiError::network(std::move(client.error())));
  return std::move(*client);
}

// Carries status 401 like an answer from the service, though no request was sent.
ApiError not_signed_in() { return ApiError::http(401, kSignInMessage); }

}  // namespace

// An unset variable and an empty one both give the default. Slashes at the end are dropped, so
// "/api//" becomes "/api" and a path can be joined with a single slash.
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

// No key leaves the configuration without one. An empty string is stored as it is and is refused
// later by api_key_header_value. A failed configuration is returned unchanged.
std::expected<ApiConfiguration, ApiError> api_configuration_with_key(runtime::Executor executor,
                                                                     std::optional<std::string> key) {
  auto config = default_api_configuration(std::move(executor));
  if (config && key) config->api_key = ApiKey{std::nullopt, std::move(*key)};
  return config;
}

// Joins prefix and key with one space, so prefix "Token" and key "abc" give "Token abc"; without a
// prefix the key stands alone.
std::expected<std::string, ApiError> api_key_header_value(const ApiConfiguration& config) {
  if (!config.api_key || config.api_key->key.empty()) return std::unexpected(not_signed_in());
  const ApiKey& key = *config.api_key;
  std::string value = key.prefix ? *key.prefix + " " + key.key : key.key;
  for (unsigned char c : value) {
    // Control characters, line breaks among them, would break the header apart. Tab is the one let
    // through; bytes from 128 up are not judged here.
    if ((c < 32 && c != '\t') || c == 127) return std::unexpected(not_signed_in());
  }
  return value;
}

std::expected<ApiConfiguration, ApiError> authenticated_api_configuration(const ApiConfiguration& config,
                                                                          runtime::Executor executor) {
  auto value = api_key_header_value(config);
  if (!value) return std::unexpected(value.error());
  // A set result means the header is refused. This must come before the value is moved into the
  // default headers.
  if (net::check_header("X-API-Key", *value)) {
    return std::unexpected(ApiError::configuration(kInvalidApiKeyHeaderMessage));
  }
  net::ClientOptions options;
  // The trust of the client it replaces carries over (a test's own CA).
  if (config.client) options.tls = config.client->options().tls;
  options.default_headers.push_back({"X-API-Key", std::move(*value)});
  options.default_headers.push_back({"Cache-Control", "no-store"});
  // Unlike the default client, which follows up to ten redirects, the client that carries the key
  // follows none, so the key is not sent on to an address named by a redirect.
  options.redirects = net::RedirectPolicy::none();
  auto client = make_client(std::move(executor), std::move(options));
  if (!client) return std::unexpected(client.error());
  // The four fields are listed by hand. Others, such as cancel, are not carried over, so a caller
  // that needs them reads them from its own configuration.
  ApiConfiguration out{config.base_path, config.user_agent, std::move(*client), config.api_key};
  return out;
}

// Sends nothing itself. The id is checked before the key, so a bad id is reported even when nobody
// is signed in.
std::expected<FileRequest, ApiError> network_render_file_request(const ApiConfiguration& config,
                                                                 std::string_view output_file_id) {
  // "." and ".." would go out as dot segments, naming another path.
  if (output_file_id.empty() || output_file_id.size() > kMaxOutputFileIdBytes || output_file_id == "." ||
      output_file_id == "..") {
    return std::unexpected(ApiError::boundary(kInvalidOutputFileIdMessage));
  }
  auto key = api_key_header_value(config);
  if (!key) return std::unexpected(key.error());

  std::string_view base = config.base_path;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // The id is encoded byte by byte, so "a b/c" becomes "a+b%2Fc" and stays one path segment. A
  // literal '+' goes out as %2B, which keeps it apart from a space. The dot is among the plain
  // characters, which is why "." and ".." had to be refused above.
  std::string url = std::string(base) + "/network_renders_file/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : output_file_id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                       c == '-' || c == '.' || c == '_';
    if (plain) {
      url += static_cast<char>(c);
    } else if (c == ' ') {
      url += '+';
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return FileRequest{std::move(url), {{"X-API-Key", std::move(*key)}, {"Cache-Control", "no-store"}}};
}

}  // namespace qiro::operations
