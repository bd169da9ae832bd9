#pragma once
// ClientError: the failure of every endpoint function of the web-service
// client, generic over the endpoint's own error type, and the endpoint error
// types read from the body of a refused request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "qiro/json/reader.h"
#include "qiro/json/value.h"
#include "qiro/net/common.h"
#include "qiro/operations/error.h"

namespace qiro::operations {

// A refused request: its status, its body text (possibly empty) and the body
// read as the endpoint's error type, absent when the body is not one
// well-formed JSON value.
template <typename E>
struct ResponseContent {
  uint16_t status = 0;
  std::string content;
  std::optional<E> entity;
};

// The four ways an endpoint call fails, in this order: the HTTP client, the
// JSON reader, local I/O, and a status that is not a success. A plain value.
template <typename E>
struct ClientError {
  using Http = net::Error;
  using Json = json::JsonReadError;
  using Io = std::error_code;
  using ResponseError = ResponseContent<E>;
  std::variant<Http, Json, Io, ResponseError> value;

  ClientError(net::Error e) : value(std::in_place_index<0>, std::move(e)) {}
  ClientError(json::JsonReadError e) : value(std::in_place_index<1>, std::move(e)) {}
  ClientError(std::error_code e) : value(std::in_place_index<2>, e) {}
  ClientError(ResponseContent<E> e) : value(std::in_place_index<3>, std::move(e)) {}
};

// "Not Found" for 404; none for a number without a standard reason phrase.
std::optional<std::string_view> status_reason_phrase(uint16_t status);
// "404 Not Found"; "599 <unknown status code>" without a standard phrase.
std::string status_line(uint16_t status);

namespace detail {
// Display texts of the variants, kept out of the template.
std::string client_display_http(const net::Error& e);
std::string client_display_json(const json::JsonReadError& e);
std::string client_display_io(const std::error_code& e);
std::string client_display_response(uint16_t status);
// "<N bytes>": how diagnostic texts show a body they must not print.
std::string diagnostic_text(std::string_view text);
}  // namespace detail

// "error in <layer>: <inner text>". A refused request shows its status line
// only ("error in response: status code 503 Service Unavailable"); its body
// never appears here.
template <typename E>
std::string api_error_display(const ClientError<E>& error) {
  switch (error.value.index()) {
    case 0: return detail::client_display_http(std::get<0>(error.value));
    case 1: return detail::client_display_json(std::get<1>(error.value));
    case 2: return detail::client_display_io(std::get<2>(error.value));
    default: return detail::client_display_response(std::get<3>(error.value).status);
  }
}

template <typename E>
ApiError ApiError::from_client_error(ClientError<E> error) {
  std::string display = api_error_display(error);
  ApiError out;
  switch (error.value.index()) {
    case 0: out = make(ApiErrorKind::kNetwork, std::move(std::get<0>(error.value).message)); break;
    case 1: out = make(ApiErrorKind::kJson, std::get<1>(error.value).to_string()); break;
    case 2: out = make(ApiErrorKind::kIo, std::get<2>(error.value).message()); break;
    default: {
      auto& response = std::get<3>(error.value);
      // The server's own body becomes the message; its parsed form is dropped.
      out = http(response.status, std::move(response.content));
      break;
    }
  }
  out.display = std::move(display);
  return out;
}

// ---------------------------------------------------------------------------
// Endpoint error types. Each is read from a body by trying its variants in
// order; the last, UnknownValue, holds any JSON value.

// Names of the typed variants in diagnostic texts; a tag may rename it.
template <typename Tag>
inline constexpr std::string_view kTypedVariantName = "Text";

// Shape A: UnknownValue only.
template <typename Tag>
struct UnknownOnlyError {
  json::Value unknown;
  static UnknownOnlyError from_value(json::Value v) { return {std::move(v)}; }
  std::string diagnostic() const { return "UnknownValue(<hidden>)"; }
};

// Shape B: a JSON string as the typed text variant, else UnknownValue.
template <typename Tag>
struct TextOrUnknownError {
  std::variant<std::string, json::Value> value;
  static TextOrUnknownError from_value(json::Value v) {
    if (auto s = v.as_string()) return {std::string(*s)};
    return {std::move(v)};
  }
  std::string diagnostic() const {
    if (value.index() == 0) return std::string(kTypedVariantName<Tag>) + "(<hidden>)";
    return "UnknownValue(<hidden>)";
  }
};

// Shape C: exactly an empty JSON array as the typed variant without content,
// else UnknownValue.
template <typename Tag>
struct EmptyOrUnknownError {
  std::variant<std::monostate, json::Value> value;
  static EmptyOrUnknownError from_value(json::Value v) {
    if (const auto* items = v.as_array(); items && items->empty()) return {std::monostate{}};
    return {std::move(v)};
  }
  std::string diagnostic() const {
    return value.index() == 0 ? "Empty" : "UnknownValue(<hidden>)";
  }
};

// The body of a refused request read as E. The whole body must be one JSON
// value, blanks around it allowed; anything else leaves the entity absent.
template <typename E>
std::optional<E> read_endpoint_error(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return std::nullopt;
  return E::from_value(std::move(*value));
}

// The diagnostic form printed by command-line actions: the variant name and
// its payload, a refused request as ResponseContent with its fields by name.
// Bodies can carry account data, so they show as their size only.
template <typename E>
std::string client_error_diagnostic(const ClientError<E>& error) {
  switch (error.value.index()) {
    case 0: return "Http(" + std::get<0>(error.value).message + ")";
    case 1: return "Json(" + std::get<1>(error.value).to_string() + ")";
    case 2: return "Io(" + std::get<2>(error.value).message() + ")";
    default: {
      const auto& r = std::get<3>(error.value);
      return "ResponseError(ResponseContent { status: " + std::to_string(r.status) +
             ", content: " + detail::diagnostic_text(r.content) +
             ", entity: " + (r.entity ? "Some(" + r.entity->diagnostic() + ")" : std::string("None")) + " })";
    }
  }
}

namespace tags {
struct NetworkRendersIdPut;
}
template <>
inline constexpr std::string_view kTypedVariantName<tags::NetworkRendersIdPut> = "Status404";

using ApiLoginPostError = UnknownOnlyError<struct ApiLoginPostTag>;
using ApiMeGetError = TextOrUnknownError<struct ApiMeGetTag>;
using ApiMeUpdatePostError = TextOrUnknownError<struct ApiMeUpdatePostTag>;
using LogoutPostError = UnknownOnlyError<struct LogoutPostTag>;
using RegisterPostError = EmptyOrUnknownError<struct RegisterPostTag>;
using PasswordResetPostError = UnknownOnlyError<struct PasswordResetPostTag>;
using PasswordSetPostError = TextOrUnknownError<struct PasswordSetPostTag>;
using UsersGetError = UnknownOnlyError<struct UsersGetTag>;
using UsersIdGetError = TextOrUnknownError<struct UsersIdGetTag>;
using ApiTransferCreditsPostError = UnknownOnlyError<struct ApiTransferCreditsPostTag>;
using ProfileImageIdGetError = EmptyOrUnknownError<struct ProfileImageIdGetTag>;
using FarmPostError = UnknownOnlyError<struct FarmPostTag>;
using FarmUserPostError = UnknownOnlyError<struct FarmUserPostTag>;
using FarmUserUpdatePostError = UnknownOnlyError<struct FarmUserUpdatePostTag>;
using FarmsGetError = UnknownOnlyError<struct FarmsGetTag>;
using FarmsIdGetError = TextOrUnknownError<struct FarmsIdGetTag>;
using FarmsIdPutError = TextOrUnknownError<struct FarmsIdPutTag>;
using FarmsIdDeleteError = UnknownOnlyError<struct FarmsIdDeleteTag>;
using WorkerPostError = TextOrUnknownError<struct WorkerPostTag>;
using WorkersGetError = UnknownOnlyError<struct WorkersGetTag>;
using WorkersIdGetError = TextOrUnknownError<struct WorkersIdGetTag>;
using WorkersIdPutError = TextOrUnknownError<struct WorkersIdPutTag>;
using WorkersIdDeleteError = UnknownOnlyError<struct WorkersIdDeleteTag>;
using WorkersAvailableCloudGpusGetError = UnknownOnlyError<struct WorkersAvailableCloudGpusGetTag>;
using NetworkRenderPostError = UnknownOnlyError<struct NetworkRenderPostTag>;
using NetworkRendersGetError = UnknownOnlyError<struct NetworkRendersGetTag>;
using NetworkRenderIdsGetError = UnknownOnlyError<struct NetworkRenderIdsGetTag>;
using NetworkRendersIdGetError = TextOrUnknownError<struct NetworkRendersIdGetTag>;
using NetworkRendersIdPutError = TextOrUnknownError<tags::NetworkRendersIdPut>;
using NetworkRendersIdDeleteError = UnknownOnlyError<struct NetworkRendersIdDeleteTag>;
using NetworkRendersReadyGetError = UnknownOnlyError<struct NetworkRendersReadyGetTag>;
using ModelsGetError = TextOrUnknownError<struct ModelsGetTag>;

}  // namespace qiro::operations
