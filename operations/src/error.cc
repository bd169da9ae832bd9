/*
 * Builds ApiError values and writes them as JSON. The named constructors go through make, which
 * sets the same text as display and message; http then adds the status. The JSON carries message,
 * not display, so a later change to display does not show there.
 */
#include "qiro/operations/error.h"

#include <array>

#include "qiro/json/writer.h"
#include "qiro/net/common.h"

namespace qiro::operations {

// Indexed by the enumerator's value, so the names must keep the order of ApiErrorKind, and a new
// kind needs its name added here.
std::string_view api_error_kind_name(ApiErrorKind kind) {
  static constexpr std::array<std::string_view, 6> kNames = {"configuration", "network", "json",
                                                             "io",            "http",    "boundary"};
  return kNames[static_cast<size_t>(kind)];
}

ApiError ApiError::make(ApiErrorKind kind, std::string message) {
  ApiError e;
  e.kind = kind;
  // Copied before the next line moves the text away; the other order would leave display without
  // it.
  e.display = message;
  e.message = std::move(message);
  return e;
}

ApiError ApiError::http(uint16_t status, std::string message) {
  ApiError e = make(ApiErrorKind::kHttp, std::move(message));
  e.status = status;
  return e;
}

ApiError ApiError::network(net::Error error) { return make(ApiErrorKind::kNetwork, std::move(error.message)); }

ApiError ApiError::io(std::error_code error) { return make(ApiErrorKind::kIo, error.message()); }

std::string api_error_to_json(const ApiError& error) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("kind");
  w.string(api_error_kind_name(error.kind));
  w.key("status");
  // The key is written in both cases, as null when there is no status, so a reader can rely on it
  // being there.
  if (error.status) {
    w.u64(*error.status);
  } else {
    w.null();
  }
  w.key("message");
  w.string(error.message);
  w.end_object();
  return out;
}

}  // namespace qiro::operations
