#pragma once
// The one error value of every operation on the maker's web service: which
// layer failed, the HTTP status where a server answered, the text of the
// JSON form and the display text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qiro::api {

enum class ApiErrorKind { kConfiguration, kNetwork, kJson, kIo, kHttp, kBoundary };
// "configuration", "network", "json", "io", "http", "boundary".
std::string_view api_error_kind_name(ApiErrorKind kind);

struct ApiError {
  ApiErrorKind kind = ApiErrorKind::kNetwork;
  std::optional<uint16_t> status;  // present exactly for kHttp
  std::string message;             // the JSON form's text
  std::string display;             // the display text; never in the JSON form

  static ApiError make(ApiErrorKind kind, std::string message);
  static ApiError configuration(std::string message) { return make(ApiErrorKind::kConfiguration, std::move(message)); }
  static ApiError boundary(std::string message) { return make(ApiErrorKind::kBoundary, std::move(message)); }
  static ApiError network(std::string message) { return make(ApiErrorKind::kNetwork, std::move(message)); }
  static ApiError io(std::string message) { return make(ApiErrorKind::kIo, std::move(message)); }
  static ApiError http(uint16_t status, std::string message);

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// {"kind":…,"status":…,"message":…}, compact. Cannot fail.
std::string api_error_to_json(const ApiError& e);

// The standard reason phrase of an HTTP status ("Not Found"), or
// "<unknown status code>" for a code without one.
std::string_view http_reason_phrase(int status);

// The failure of one endpoint call of the generated client.
struct ClientError {
  enum class Kind { kHttp, kJson, kIo, kResponse };
  Kind kind;
  std::string text;  // the inner error's text; for kResponse the body
  uint16_t status = 0;
  std::string reason;  // kResponse: the status's reason phrase
};
// "error in <layer>: <text>" ("status code 404 Not Found" for a response).
std::string client_error_display(const ClientError& e);
ApiError api_error_from_client_error(ClientError e);

}  // namespace qiro::api
