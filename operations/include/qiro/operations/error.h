#pragma once
// ApiError: the one error of every operation that talks to the maker's web
// service or prepares data for it. It leaves the program as a compact JSON
// text or as its display text; each command chooses one form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qiro::operations {

enum class ApiErrorKind : uint8_t { Configuration, Network, Json, Io, Http, Boundary };

// "configuration", "network", "json", "io", "http", "boundary".
std::string_view api_error_kind_name(ApiErrorKind kind);

// A plain value; safe to move across threads.
struct ApiError {
  ApiErrorKind kind = ApiErrorKind::Configuration;
  // Present exactly for kind Http.
  std::optional<uint16_t> status;
  // The text of the JSON form.
  std::string message;
  // The text of the display form; equal to `message` unless the error was
  // converted from a client error.
  std::string display;

  // `kind`, no status, `message` as both texts.
  static ApiError make(ApiErrorKind kind, std::string message);
  static ApiError configuration(std::string message) { return make(ApiErrorKind::Configuration, std::move(message)); }
  static ApiError boundary(std::string message) { return make(ApiErrorKind::Boundary, std::move(message)); }
  static ApiError http(uint16_t status, std::string message);

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// {"kind":"…","status":N|null,"message":"…"}, compact, in that order; the
// display text is never part of it. Cannot fail.
std::string api_error_to_json(const ApiError& error);
// The display form: `display`, verbatim.
inline const std::string& api_error_display(const ApiError& error) { return error.display; }

}  // namespace qiro::operations
