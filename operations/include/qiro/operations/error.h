#pragma once
// ApiError: the one error of every operation that talks to the maker's web
// service or prepares data for it. It leaves the program as a compact JSON
// text or as its display text; each command chooses one form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qiro::net {
struct Error;
}

namespace qiro::operations {

template <typename E>
struct ClientError;

enum class ApiErrorKind : uint8_t { kConfiguration, kNetwork, kJson, kIo, kHttp, kBoundary };

// "configuration", "network", "json", "io", "http", "boundary".
std::string_view api_error_kind_name(ApiErrorKind kind);

// A plain value; safe to move across threads.
struct ApiError {
  ApiErrorKind kind = ApiErrorKind::kConfiguration;
  // Present exactly for kind Http.
  std::optional<uint16_t> status;
  // The text of the JSON form.
  std::string message;
  // The text of the display form; equal to `message` unless the error was
  // converted from a client error.
  std::string display;

  // `kind`, no status, `message` as both texts.
  static ApiError make(ApiErrorKind kind, std::string message);
  static ApiError configuration(std::string message) { return make(ApiErrorKind::kConfiguration, std::move(message)); }
  static ApiError boundary(std::string message) { return make(ApiErrorKind::kBoundary, std::move(message)); }
  static ApiError http(uint16_t status, std::string message);
  // Kind network with the HTTP client's own text.
  static ApiError network(net::Error error);
  // Kind io with the error's own text.
  static ApiError io(std::error_code error);
  // Display text "error in <layer>: ..." of the client error; the message is
  // the inner error's text or, for a refused request, the server's body
  // unchanged, with the status. Defined in client_error.h.
  template <typename E>
  static ApiError from_client_error(ClientError<E> error);

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// {"kind":"…","status":N|null,"message":"…"}, compact, in that order; the
// display text is never part of it. Cannot fail.
std::string api_error_to_json(const ApiError& error);
// The display form: `display`, verbatim.
inline const std::string& api_error_display(const ApiError& error) { return error.display; }

}  // namespace qiro::operations
