/*
 * Turns an EndpointCall into an HTTP request, sends it through the configuration's client, and
 * supplies the tests by which the `call_endpoint` templates judge the answer. The status is looked
 * at first; only endpoints with a result go on to the content type and the body.
 */
#include "qiro/api/endpoint.h"

namespace qiro::api {

std::string_view sort_direction_name(SortDirection d) { return d == SortDirection::kAsc ? "ASC" : "DESC"; }

std::optional<SortDirection> sort_direction_from_name(std::string_view name) {
  if (name == "ASC") return SortDirection::kAsc;
  if (name == "DESC") return SortDirection::kDesc;
  return std::nullopt;
}

ContentType ContentType::from(std::string_view content_type) {
  // Both tests must hold and case counts: "application/problem+json" is JSON, while "text/json"
  // and "Application/json" are unsupported.
  if (content_type.starts_with("application") && content_type.find("json") != std::string_view::npos) {
    return {Kind::kJson, std::string(content_type)};
  }
  if (content_type.starts_with("text/plain")) return {Kind::kText, std::string(content_type)};
  return {Kind::kUnsupported, std::string(content_type)};
}

std::string answer_content_type(const net::Response& response) {
  auto value = response.header("content-type");
  if (!value) return "application/octet-stream";
  // One bad byte discards the whole value; the replacement has no "json" in it, so the answer then
  // classes as unsupported.
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 32 || c > 126)) return "application/octet-stream";
  }
  return *value;
}

std::string content_type_message(const ContentType& type, std::string_view target) {
  std::string shown = type.kind == ContentType::Kind::kText ? "text/plain" : type.text;
  return "Received `" + shown + "` content type response that cannot be converted to `" + std::string(target) + "`";
}

net::Request build_endpoint_request(const ApiConfiguration& config, const EndpointCall& call) {
  net::Request request;
  request.method = call.method;
  request.url = config.base_path + call.path;
  request.cancel = config.cancel;
  // The "?" is added here, so `path` must not bring a query of its own.
  if (!call.query.empty()) request.url += "?" + net::form_encode_pairs(call.query);
  if (config.user_agent) request.headers.push_back({"User-Agent", *config.user_agent});
  if (call.keyed && config.api_key) {
    const auto& key = *config.api_key;
    // With prefix "Bearer" and key "abc" the header value is "Bearer abc"; without a prefix it is
    // "abc".
    request.headers.push_back({"X-API-Key", key.prefix ? *key.prefix + " " + key.key : key.key});
  }
  if (call.json_body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = *call.json_body;
  }
  return request;
}

bool is_dot_segment(std::string_view id) { return id == "." || id == ".."; }

namespace detail {

// `config` is held by reference across the suspension, so it must outlive the task; `call` is the
// coroutine's own copy.
runtime::Task<std::expected<net::Response, net::Error>> send_endpoint(const ApiConfiguration& config,
                                                                      EndpointCall call) {
  // Ids are form-encoded, so "." and ".." reach the path as they are.
  std::string_view path = call.path;
  // "/farms/.." yields "..". Without a slash, `rfind` gives npos, and adding 1 wraps to 0, so the
  // whole path is tested.
  const std::string_view last = path.substr(path.rfind('/') + 1);
  if (is_dot_segment(last)) {
    co_return std::unexpected(net::Error{net::ErrorKind::kInvalidRequest,
                                         "The id \"" + std::string(last) + "\" would go out as a dot segment of " +
                                             std::string(path) + ", which names another path"});
  }
  net::Request request = build_endpoint_request(config, call);
  auto response = co_await config.client->send(std::move(request));
  co_return response;
}

bool is_refusal(int status) { return status >= 400 && status <= 599; }

// A 302 to a PUT counts as failed, but a 302 to a POST does not.
bool unfollowed_change(net::Method method, int status) {
  return (method == net::Method::kPut || method == net::Method::kDelete) && status >= 300 && status < 400;
}

}  // namespace detail

void add_pair(Query& q, std::string_view key, const std::optional<int32_t>& v) {
  // Presence decides, not the value: a limit of 0 is still sent as "0".
  if (v) q.emplace_back(std::string(key), std::to_string(*v));
}
void add_pair(Query& q, std::string_view key, const std::optional<std::string>& v) {
  // An empty string that is present is sent as a pair with an empty value.
  if (v) q.emplace_back(std::string(key), *v);
}
void add_pair(Query& q, std::string_view key, const std::optional<SortDirection>& v) {
  if (v) q.emplace_back(std::string(key), std::string(sort_direction_name(*v)));
}

}  // namespace qiro::api
