#pragma once
// The one request pattern every endpoint function of the web-service client
// follows: the URL from the configuration's base address, the user agent,
// the API key on secured endpoints, a JSON body where the endpoint takes
// one; then the answer judged by its status and content type and read into
// the endpoint's record, or turned into the endpoint's ClientError.
//
// Nothing here retries or sets a time-out of its own: the configuration's
// client carries both (its connect and stall limits).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiro/json/reader.h"
#include "qiro/net/http.h"
#include "qiro/net/url.h"
#include "qiro/operations/client_error.h"
#include "qiro/operations/configuration.h"
#include "qiro/runtime/runtime.h"

namespace qiro::api {

using operations::ApiConfiguration;
using operations::ClientError;
using operations::ResponseContent;

// The sort order of list queries.
enum class SortDirection : uint8_t { kAsc, kDesc };
// "ASC", "DESC".
std::string_view sort_direction_name(SortDirection d);
// Reads "ASC" or "DESC"; anything else is none.
std::optional<SortDirection> sort_direction_from_name(std::string_view name);

// The class of an answer's content type (bytes compared exactly).
struct ContentType {
  enum class Kind : uint8_t { kJson, kText, kUnsupported };
  Kind kind = Kind::kUnsupported;
  // The content-type text, kept for the kUnsupported message.
  std::string text;

  // "application…json…" is JSON, "text/plain…" is text, anything else
  // (the empty text included) unsupported.
  static ContentType from(std::string_view content_type);
};

// The Content-Type of an answer, or "application/octet-stream" when it is
// missing or holds a byte outside 32..126 other than tab.
std::string answer_content_type(const net::Response& response);

// "Received `<type>` content type response that cannot be converted to
// `<target>`" ("text/plain" for the text class).
std::string content_type_message(const ContentType& type, std::string_view target);

// Path segments and query pairs are form-encoded by the URL layer's encoder.
using net::form_encode;

// "." and "..": ids that the encoding leaves as they are, and that would
// then name another path (a server or proxy removes such dot segments, and
// "/farms/.." becomes "/"). No record has one for its id; an endpoint
// whose path ends in one fails as Http (kInvalidRequest) without sending.
bool is_dot_segment(std::string_view id);

// One query pair list, in the order the pairs are sent.
using Query = std::vector<std::pair<std::string, std::string>>;

// One request of an endpoint function.
struct EndpointCall {
  net::Method method = net::Method::kGet;
  // Appended to the base address; ids already form-encoded.
  std::string path;
  Query query;
  // The JSON body, sent as "application/json".
  std::optional<std::string> json_body;
  // Sends X-API-Key when the configuration has a key.
  bool keyed = false;
};

// The request as sent: method, URL with the encoded query, headers, body.
net::Request build_endpoint_request(const ApiConfiguration& config, const EndpointCall& call);

namespace detail {
runtime::Task<std::expected<net::Response, net::Error>> send_endpoint(const ApiConfiguration& config,
                                                                      EndpointCall call);
bool is_refusal(int status);
// A 3xx answer to a PUT or DELETE that carries no result was not carried
// out: the service redirected it elsewhere and nothing followed.
bool unfollowed_change(net::Method method, int status);
}  // namespace detail

// The failure of a refused request: status, body text and the body read as
// the endpoint's error type when it is one JSON value.
template <typename E>
ClientError<E> refusal_of(const net::Response& response) {
  std::string text = response.text();
  auto entity = operations::read_endpoint_error<E>(text);
  return ClientError<E>(ResponseContent<E>{static_cast<uint16_t>(response.status), std::move(text), std::move(entity)});
}

// Endpoints without a result: success is any status below 400 (but for the
// unfollowed change above); the body of a success is never judged.
template <typename E>
runtime::Task<std::expected<void, ClientError<E>>> call_endpoint(const ApiConfiguration& config, EndpointCall call) {
  const net::Method method = call.method;
  auto response = co_await detail::send_endpoint(config, std::move(call));
  if (!response) co_return std::unexpected(ClientError<E>(std::move(response.error())));
  if (detail::is_refusal(response->status) || detail::unfollowed_change(method, response->status)) {
    co_return std::unexpected(refusal_of<E>(*response));
  }
  co_return std::expected<void, ClientError<E>>();
}

// Endpoints with a result read by `read` (JSON text to T); `target` names T
// in the content-type messages ("models::User").
template <typename T, typename E>
runtime::Task<std::expected<T, ClientError<E>>> call_endpoint(const ApiConfiguration& config, EndpointCall call,
                                                              std::string_view target,
                                                              json::Result<T> (*read)(std::string_view)) {
  auto response = co_await detail::send_endpoint(config, std::move(call));
  if (!response) co_return std::unexpected(ClientError<E>(std::move(response.error())));
  if (detail::is_refusal(response->status)) co_return std::unexpected(refusal_of<E>(*response));
  ContentType type = ContentType::from(answer_content_type(*response));
  std::string text = std::move(*response).text();
  if (type.kind != ContentType::Kind::kJson) {
    co_return std::unexpected(ClientError<E>(json::JsonReadError{content_type_message(type, target), 0, 0}));
  }
  auto value = read(text);
  if (!value) co_return std::unexpected(ClientError<E>(std::move(value.error())));
  co_return std::move(*value);
}

// Query pairs of the list endpoints, each only when present.
void add_pair(Query& q, std::string_view key, const std::optional<int32_t>& v);
void add_pair(Query& q, std::string_view key, const std::optional<std::string>& v);
void add_pair(Query& q, std::string_view key, const std::optional<SortDirection>& v);

}  // namespace qiro::api
