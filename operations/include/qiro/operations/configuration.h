#pragma once
// ApiConfiguration: what every request to the maker's web service takes.
// Built fresh for every operation, so a key stored or removed by sign-in or
// sign-out counts from the next operation on.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qiro/net/http.h"
#include "qiro/operations/error.h"
#include "qiro/runtime/runtime.h"

namespace qiro::operations {

// The service's base address when no setting overrides it: scheme and host,
// no path, no trailing slash.
inline constexpr std::string_view kDefaultApiBasePath = "https://api.tovanel.com";
// The environment setting that overrides the base address (a test service,
// a staging host).
inline constexpr const char* kApiBasePathVariable = "QIRO_API_BASE_URL";
inline constexpr std::string_view kApiUserAgent = "OpenAPI-Generator/0.2.1/cpp";
inline constexpr const char* kSignInMessage = "Sign in to continue";
inline constexpr const char* kInvalidApiKeyHeaderMessage = "Invalid API key header";
inline constexpr const char* kInvalidOutputFileIdMessage = "Invalid output file ID";
// Output file identifiers the service hands out are 1 to this many bytes.
inline constexpr size_t kMaxOutputFileIdBytes = 256;

struct ApiKey {
  // No caller sets one; when set, the header value is "<prefix> <key>".
  std::optional<std::string> prefix;
  std::string key;
};

// A plain value: copies share the HTTP client (one connection pool), which
// many tasks may use at once.
struct ApiConfiguration {
  std::string base_path;
  std::optional<std::string> user_agent;
  std::shared_ptr<net::Client> client;
  std::optional<ApiKey> api_key;
  // Every endpoint request made with this configuration carries this token:
  // a guard that cancels it abandons whatever request is in flight.
  net::CancelToken cancel;
};

// The base address: the environment setting kApiBasePathVariable when set
// and not empty, else kDefaultApiBasePath; trailing slashes removed.
std::string api_base_path();

// No key; a client on `executor` that sends Accept "*/*", follows up to 10
// redirects (never from https to http, and never carrying the API key to
// another origin), and has the client's connect and stall time-outs. Fails
// with kind network when the client cannot be built.
std::expected<ApiConfiguration, ApiError> default_api_configuration(runtime::Executor executor);

// The default configuration with `key` (no prefix) when one is given, an
// empty key included; without one, no key.
std::expected<ApiConfiguration, ApiError> api_configuration_with_key(runtime::Executor executor,
                                                                     std::optional<std::string> key);

// The X-API-Key value: the key, or prefix, one space and key. No key, an
// empty key, or a value holding a byte below 32 other than tab or the byte
// 127 is kind http, status 401, kSignInMessage: such a configuration is not
// signed in.
std::expected<std::string, ApiError> api_key_header_value(const ApiConfiguration& config);

// A copy of `config` whose new client (on `executor`) sends X-API-Key and
// Cache-Control "no-store" on every request by itself and follows no
// redirect: a 3xx answer reaches the caller. A header set on one request
// replaces the default of the same name. Fails as api_key_header_value, or
// with kind network when the client cannot be built.
std::expected<ApiConfiguration, ApiError> authenticated_api_configuration(const ApiConfiguration& config,
                                                                          runtime::Executor executor);

// A request the caller sends with its own client.
struct FileRequest {
  std::string url;
  net::Headers headers;
};

// The download of a network render's output file: the base address without
// trailing slashes, "/network_renders_file/" and the identifier
// form-urlencoded ("a b/c" -> "a+b%2Fc"), with the headers X-API-Key and
// Cache-Control "no-store". An identifier outside 1..kMaxOutputFileIdBytes
// bytes, or "." or ".." (a dot segment, naming another path), is the
// boundary error kInvalidOutputFileIdMessage, checked before the key; then
// the failures of api_key_header_value.
std::expected<FileRequest, ApiError> network_render_file_request(const ApiConfiguration& config,
                                                                 std::string_view output_file_id);

}  // namespace qiro::operations
