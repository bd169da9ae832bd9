#include "qiro/comfyui/client.h"

#include <fmt/format.h>

#include <array>

#include "qiro/json/record.h"
#include "qiro/json/writer.h"
#include "qiro/net/uuid.h"
#include "qiro/os/debug_text.h"

namespace qiro::json {
static const std::array kPromptStatus{
    field<&comfyui::PromptStatus::prompt_id, TextKind>("prompt_id", Presence::kRequired),
    field<&comfyui::PromptStatus::number, U64Kind>("number", Presence::kRequired),
    field<&comfyui::PromptStatus::node_errors, MapKind<AnyValueKind>>("node_errors", Presence::kRequired)};
QIRO_JSON_RECORD_DESC(comfyui::PromptStatus, "PromptStatus", kPromptStatus)
}  // namespace qiro::json

namespace qiro::comfyui {
namespace {

using Kind = ComfyClientError::Kind;

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::kUrlParse: return "UrlParse";
    case Kind::kHttp: return "Http";
    case Kind::kWebSocket: return "WebSocket";
    case Kind::kJson: return "Json";
    case Kind::kSetWsScheme: return "SetWsScheme";
    case Kind::kApi: return "Api";
  }
  return "";
}

net::Request make_request(const ComfyClient& client, net::Method method, std::string url) {
  net::Request request;
  request.method = method;
  request.url = std::move(url);
  request.timeouts = client.options.timeouts;
  return request;
}

}  // namespace

ComfyClientError ComfyClientError::url_parse(const net::UrlError& e) { return {Kind::kUrlParse, e.message, {}, {}}; }
ComfyClientError ComfyClientError::http(const net::Error& e) { return {Kind::kHttp, e.message, e.kind, {}}; }
ComfyClientError ComfyClientError::websocket(const net::Error& e) {
  return {Kind::kWebSocket, e.message, e.kind, {}};
}
ComfyClientError ComfyClientError::json(const json::JsonReadError& e) { return {Kind::kJson, e.to_string(), {}, {}}; }
ComfyClientError ComfyClientError::set_ws_scheme() { return {Kind::kSetWsScheme, {}, {}, {}}; }
ComfyClientError ComfyClientError::api_error(ComfyApiError e) { return {Kind::kApi, {}, {}, std::move(e)}; }

std::string to_string(const ComfyClientError& e) {
  switch (e.kind) {
    case Kind::kSetWsScheme: return "set websocket scheme failed";
    case Kind::kApi: return "api error";
    default: return e.message;
  }
}

std::string debug_text(const ComfyClientError& e) {
  std::string out(kind_name(e.kind));
  if (e.kind == Kind::kSetWsScheme) return out;
  out += "(";
  if (e.kind == Kind::kApi && e.api) {
    out += fmt::format("ComfyApiError {{ status: {}, body: ", e.api->status);
    if (e.api->body.kind == ComfyApiErrorBody::Kind::kJson) {
      out += "Json(";
      json::append_value(out, e.api->body.json);
    } else {
      out += "Text(";
      os::append_debug_quoted(out, e.api->body.text);
    }
    out += ") }";
  } else if (e.net_kind) {
    out += fmt::format("Error {{ kind: {}, message: ", net::error_kind_name(*e.net_kind));
    os::append_debug_quoted(out, e.message);
    out += " }";
  } else {
    out += "Error { message: ";
    os::append_debug_quoted(out, e.message);
    out += " }";
  }
  out += ")";
  return out;
}

std::expected<ComfyClient, ComfyClientError> comfy_client_new(runtime::Executor executor, std::string_view address,
                                                              ComfyClientOptions options) {
  auto base = net::Url::parse(address);
  if (!base) return std::unexpected(ComfyClientError::url_parse(base.error()));
  net::ClientOptions client_options;
  client_options.timeouts = options.timeouts;
  client_options.tls = options.tls;
  auto http = net::Client::create(std::move(executor), std::move(client_options));
  if (!http) return std::unexpected(ComfyClientError::http(http.error()));
  return ComfyClient{net::uuid_v4(), std::move(*base), std::move(*http), std::move(options)};
}

std::expected<net::Url, ComfyClientError> comfy_ws_url(net::Url base, std::string_view client_id) {
  const std::string scheme = base.scheme() == "https" ? "wss" : "ws";
  if (!net::set_scheme(base, scheme)) return std::unexpected(ComfyClientError::set_ws_scheme());
  auto url = net::resolve(base, "ws");
  if (!url) return std::unexpected(ComfyClientError::url_parse(url.error()));
  net::append_query_pair(*url, "clientId", client_id);
  return std::move(*url);
}

std::expected<net::Response, ComfyClientError> read_json_response(net::Response response) {
  if (response.status < 400 || response.status > 599) return response;
  ComfyApiError api{static_cast<std::uint16_t>(response.status), {}};
  std::string text = response.text();
  if (auto value = json::parse(text)) {
    api.body.kind = ComfyApiErrorBody::Kind::kJson;
    api.body.json = std::move(*value);
  } else {
    api.body.kind = ComfyApiErrorBody::Kind::kText;
    api.body.text = std::move(text);
  }
  return std::unexpected(ComfyClientError::api_error(std::move(api)));
}

std::expected<std::string, ComfyClientError> prompt_request_body(std::string_view client_id,
                                                                 std::string_view workflow) {
  auto value = json::parse(workflow);
  if (!value) return std::unexpected(ComfyClientError::json(value.error()));
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("client_id");
  w.string(client_id);
  w.key("prompt");
  w.value(*value);
  w.end_object();
  return body;
}

runtime::Task<std::expected<PromptStatus, ComfyClientError>> queue_prompt(const ComfyClient& client,
                                                                          std::string workflow) {
  auto body = prompt_request_body(client.client_id, workflow);
  if (!body) co_return std::unexpected(body.error());
  auto url = net::resolve(client.base, "prompt");
  if (!url) co_return std::unexpected(ComfyClientError::url_parse(url.error()));
  net::Request request = make_request(client, net::Method::kPost, url->str());
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(*body);
  auto response = co_await client.http->send(std::move(request));
  if (!response) co_return std::unexpected(ComfyClientError::http(response.error()));
  auto checked = read_json_response(std::move(*response));
  if (!checked) co_return std::unexpected(checked.error());
  auto status = json::record_from_text<PromptStatus>(checked->body);
  if (!status) {
    co_return std::unexpected(ComfyClientError::http(
        net::Error{net::ErrorKind::kProtocol, "error decoding response body: " + status.error().to_string()}));
  }
  co_return std::move(*status);
}

runtime::Task<std::expected<std::string, ComfyClientError>> view_file(const ComfyClient& client, FileInfo file) {
  auto url = net::resolve(client.base, "view");
  if (!url) co_return std::unexpected(ComfyClientError::url_parse(url.error()));
  for (const auto& [key, value] : file_info_query(file)) net::append_query_pair(*url, key, value);
  net::Request request = make_request(client, net::Method::kGet, url->str());
  auto response = co_await client.http->send(std::move(request));
  if (!response) co_return std::unexpected(ComfyClientError::http(response.error()));
  auto checked = read_json_response(std::move(*response));
  if (!checked) co_return std::unexpected(checked.error());
  co_return std::move(checked->body);
}

runtime::Task<std::expected<void, ComfyClientError>> interrupt_prompt(const ComfyClient& client) {
  auto url = net::resolve(client.base, "interrupt");
  if (!url) co_return std::unexpected(ComfyClientError::url_parse(url.error()));
  net::Request request = make_request(client, net::Method::kPost, url->str());
  request.headers = {{"Content-Type", "application/json"}};
  request.body = "{}";
  auto response = co_await client.http->send(std::move(request));
  if (!response) co_return std::unexpected(ComfyClientError::http(response.error()));
  auto checked = read_json_response(std::move(*response));
  if (!checked) co_return std::unexpected(checked.error());
  co_return std::expected<void, ComfyClientError>{};
}

}  // namespace qiro::comfyui
