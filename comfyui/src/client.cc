/*
 * Builds the client for one ComfyUI server and makes its HTTP requests: queue a workflow, fetch a
 * file, interrupt or delete a prompt, and read the queue and the history. A request joins its
 * route to the client's base address, is sent with the client's timeouts, and its answer passes
 * read_json_response, so an HTTP error status is an Api error before a body is decoded. Failures
 * of every stage end as one ComfyClientError, which to_string, debug_text and error_note turn into
 * text. The id made by comfy_client_new goes both into the websocket address and into each queued
 * prompt, which ties the server's events to this client.
 */
#include "qiro/comfyui/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "qiro/comfyui/maintenance.h"
#include "qiro/json/record.h"
#include "qiro/json/writer.h"
#include "qiro/net/uuid.h"
#include "qiro/os/debug_text.h"

namespace qiro::json {
// All three members are required, so queue_prompt refuses an answer that lacks one, even when it
// carries a prompt id. The values of `node_errors` are kept as they came, whatever their shape.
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

// Every request of this file starts here, so a change of the client's timeouts policy belongs in
// this place. Headers and body stay unset; a caller that has a body adds both.
net::Request make_request(const ComfyClient& client, net::Method method, std::string url) {
  net::Request request;
  request.method = method;
  request.url = std::move(url);
  request.timeouts = client.options.timeouts;
  return request;
}

// For an answer that arrived but does not have the expected shape. It is an Http error of kind
// kProtocol, which keeps it apart from kJson, used in this file for a workflow text that is not
// JSON.
ComfyClientError decoding_error(std::string_view what) {
  return ComfyClientError::http(net::Error{net::ErrorKind::kProtocol, "error decoding response body: " + std::string(what)});
}

// A path segment that stays one segment: every byte but ASCII letters,
// digits, "-" and "_" escaped, so an id can name no other route.
std::string path_segment(std::string_view text) {
  std::string out;
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values, and so
  // that a byte above 127 prints as two hex digits. "a/b" becomes "a%2Fb", and ".." becomes
  // "%2E%2E".
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Sends `method` to `path` under the base (with a JSON body when one is
// given) and passes the answer through read_json_response.
runtime::Task<std::expected<net::Response, ComfyClientError>> exchange(const ComfyClient& client, net::Method method,
                                                                       std::string path,
                                                                       std::optional<std::string> body) {
  // `client` is held by reference across the suspension below, so it must outlive the task; `path`
  // and `body` are taken by value and live in the coroutine itself.
  auto url = join_path(client.base, path);
  if (!url) co_return std::unexpected(ComfyClientError::url_parse(url.error()));
  net::Request request = make_request(client, method, url->str());
  // No body means no Content-Type either, as for the GET requests. An empty text would still count
  // as a body.
  if (body) {
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(*body);
  }
  auto response = co_await client.http->send(std::move(request));
  if (!response) co_return std::unexpected(ComfyClientError::http(response.error()));
  co_return read_json_response(std::move(*response));
}

// The text of a member that is one, else empty.
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  auto s = m ? m->as_string() : std::nullopt;
  return s ? std::string(*s) : std::string();
}

// "message: details" of an error object, either part left out when empty
// or the same as the other.
std::string message_and_details(const json::Value& error) {
  // The error may be a plain text instead of an object; it is then the whole message.
  if (auto s = error.as_string()) return std::string(*s);
  std::string message = text_of(error, "message");
  const std::string details = text_of(error, "details");
  // "Bad" with details "x" gives "Bad: x"; "Bad" with details "Bad" gives "Bad"; with neither the
  // result is empty, and the callers leave such an entry out.
  if (message.empty()) return details;
  if (!details.empty() && details != message) message += ": " + details;
  return message;
}

// What the server said in an error answer, as one line.
std::string api_reason(const ComfyApiError& api) {
  // Counted in bytes before the "..." is added, so a shortened text is 303 bytes long. It bounds a
  // text body and a JSON body shown whole; a reason put together from `parts` is not shortened.
  constexpr size_t kMaxText = 300;
  if (api.body.kind == ComfyApiErrorBody::Kind::kText) {
    std::string text = api.body.text;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (text.size() > kMaxText) text = text.substr(0, kMaxText) + "...";
    return text;
  }
  const json::Value& body = api.body.json;
  // One part for "error", then one for each node. An error "Invalid" and a node "4" of class
  // "Loader" whose error has message "Missing" and details "ckpt" give "Invalid; node 4 (Loader):
  // Missing: ckpt".
  std::vector<std::string> parts;
  if (const json::Value* error = body.find("error")) {
    if (auto said = message_and_details(*error); !said.empty()) parts.push_back(std::move(said));
  }
  if (const json::Value* nodes = body.find("node_errors"); nodes && nodes->as_object()) {
    for (const auto& [node, entry] : *nodes->as_object()) {
      std::string line = "node " + node;
      if (auto class_type = text_of(entry, "class_type"); !class_type.empty()) line += " (" + class_type + ")";
      std::vector<std::string> said;
      if (const json::Value* errors = entry.find("errors"); errors && errors->as_array()) {
        for (const auto& e : *errors->as_array()) {
          if (auto m = message_and_details(e); !m.empty()) said.push_back(std::move(m));
        }
      }
      for (size_t i = 0; i < said.size(); ++i) line += (i == 0 ? ": " : "; ") + said[i];
      // Added even when the node's entry named no error, so the note still tells which node was
      // refused.
      parts.push_back(std::move(line));
    }
  }
  // JSON without a usable "error" or "node_errors" is shown as compact JSON, so the server's
  // answer is not lost.
  if (parts.empty()) {
    std::string text = json::to_text(body);
    if (text.size() > kMaxText) text = text.substr(0, kMaxText) + "...";
    return text;
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : "; ") + parts[i];
  return out;
}

}  // namespace

// Keeps a path prefix of the base: "/comfy/" with "/queue" gives "/comfy/queue", and a bare "/"
// gives "/queue". The text handed to resolve starts with "/", so it replaces the whole path; a
// relative "queue" would replace only what follows the last slash.
std::expected<net::Url, net::UrlError> join_path(const net::Url& base, std::string_view path) {
  std::string prefix = base.path();
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // A prefix that began with "//" would be read as a host.
  while (prefix.starts_with("//")) prefix.erase(0, 1);
  while (path.starts_with('/')) path.remove_prefix(1);
  return net::resolve(base, prefix + "/" + std::string(path));
}

// The form for an address that is still text. It has no error to return: an address that does not
// parse is joined as plain text instead.
std::string join_path(std::string_view address, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  auto base = net::Url::parse(address);
  if (base) {
    if (auto joined = join_path(*base, path)) return joined->str();
  }
  return std::string(address) + "/" + std::string(path);
}

// The braces fill kind, message, net_kind and api in that order. Only http and websocket set
// `net_kind`, and only api_error sets `api`; debug_text chooses its form by these, so a new maker
// has to keep to the pattern.
ComfyClientError ComfyClientError::url_parse(const net::UrlError& e) { return {Kind::kUrlParse, e.message, {}, {}}; }
ComfyClientError ComfyClientError::http(const net::Error& e) { return {Kind::kHttp, e.message, e.kind, {}}; }
ComfyClientError ComfyClientError::websocket(const net::Error& e) {
  return {Kind::kWebSocket, e.message, e.kind, {}};
}
ComfyClientError ComfyClientError::json(const json::JsonReadError& e) { return {Kind::kJson, e.to_string(), {}, {}}; }
ComfyClientError ComfyClientError::set_ws_scheme() { return {Kind::kSetWsScheme, {}, {}, {}}; }
ComfyClientError ComfyClientError::api_error(ComfyApiError e) { return {Kind::kApi, {}, {}, std::move(e)}; }

// The two kinds with fixed texts are those built with an empty message. For an Api error the
// status and the server's reason are missing here; error_note adds them.
std::string to_string(const ComfyClientError& e) {
  switch (e.kind) {
    case Kind::kSetWsScheme: return "set websocket scheme failed";
    case Kind::kApi: return "api error";
    default: return e.message;
  }
}

// For example `Api(ComfyApiError { status: 404, body: Text("gone") })`. SetWsScheme has nothing to
// show and is printed without parentheses.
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
  // The timeouts and TLS options are copied, not moved, because `options` itself moves into the
  // client below and make_request reads its timeouts again for each request.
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
  auto url = join_path(base, "ws");
  if (!url) return std::unexpected(ComfyClientError::url_parse(url.error()));
  net::append_query_pair(*url, "clientId", client_id);
  return std::move(*url);
}

std::expected<net::Response, ComfyClientError> read_json_response(net::Response response) {
  // Only 400 to 599 counts as an error; any other status passes through unchanged for the caller
  // to decode. The range also ensures that the status fits the 16 bits it is stored in.
  if (response.status < 400 || response.status > 599) return response;
  ComfyApiError api{static_cast<std::uint16_t>(response.status), {}};
  std::string text = response.text();
  // The text is moved only when parsing failed, since the parse needs it first. An error page in
  // HTML therefore ends up as a text body.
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
  // The workflow is parsed and written again as a JSON value, not as a quoted text. A malformed
  // one fails here, before anything is sent, and cannot spoil the object around it.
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
  auto checked = co_await exchange(client, net::Method::kPost, "prompt", std::move(*body));
  if (!checked) co_return std::unexpected(checked.error());
  // A successful status is not enough: without a readable prompt id the caller could neither
  // follow the prompt's events nor take it off the server, so an unreadable answer is an error.
  auto status = json::record_from_text<PromptStatus>(checked->body);
  if (!status) co_return std::unexpected(decoding_error(status.error().to_string()));
  co_return std::move(*status);
}

// Repeats the steps of `exchange`, which takes a path but no query pairs. The body is returned as
// the server sent it, without decoding, so an empty one is a success with an empty text.
runtime::Task<std::expected<std::string, ComfyClientError>> view_file(const ComfyClient& client, FileInfo file) {
  auto url = join_path(client.base, "view");
  if (!url) co_return std::unexpected(ComfyClientError::url_parse(url.error()));
  for (const auto& [key, value] : file_info_query(file)) net::append_query_pair(*url, key, value);
  net::Request request = make_request(client, net::Method::kGet, url->str());
  auto response = co_await client.http->send(std::move(request));
  if (!response) co_return std::unexpected(ComfyClientError::http(response.error()));
  auto checked = read_json_response(std::move(*response));
  if (!checked) co_return std::unexpected(checked.error());
  co_return std::move(checked->body);
}

// Success means that the server accepted the request; the answer's body is not looked at, so it
// does not tell whether the prompt was executing.
runtime::Task<std::expected<void, ComfyClientError>> interrupt_prompt(const ComfyClient& client,
                                                                      std::string prompt_id) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("prompt_id");
  w.string(prompt_id);
  w.end_object();
  auto checked = co_await exchange(client, net::Method::kPost, "interrupt", std::move(body));
  if (!checked) co_return std::unexpected(checked.error());
  co_return std::expected<void, ComfyClientError>{};
}

// Sends a list of one id, which removes the prompt only while it waits. Success does not show that
// it was still waiting; get_queue afterwards tells whether it executes and needs interrupt_prompt
// instead.
runtime::Task<std::expected<void, ComfyClientError>> delete_queued_prompt(const ComfyClient& client,
                                                                          std::string prompt_id) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("delete");
  w.begin_array();
  w.string(prompt_id);
  w.end_array();
  w.end_object();
  auto checked = co_await exchange(client, net::Method::kPost, "queue", std::move(body));
  if (!checked) co_return std::unexpected(checked.error());
  co_return std::expected<void, ComfyClientError>{};
}

// True for a waiting prompt as well as an executing one. `runs` is the narrower question, needed
// because an executing prompt has to be interrupted rather than deleted.
bool ComfyQueue::holds(std::string_view prompt_id) const {
  return runs(prompt_id) || std::find(pending.begin(), pending.end(), prompt_id) != pending.end();
}
bool ComfyQueue::runs(std::string_view prompt_id) const {
  return std::find(running.begin(), running.end(), prompt_id) != running.end();
}

runtime::Task<std::expected<ComfyQueue, ComfyClientError>> get_queue(const ComfyClient& client) {
  auto checked = co_await exchange(client, net::Method::kGet, "queue", std::nullopt);
  if (!checked) co_return std::unexpected(checked.error());
  auto value = json::parse(checked->body);
  if (!value) co_return std::unexpected(decoding_error(value.error().to_string()));
  // Each item is [number, prompt id, workflow, extra data, output nodes].
  auto ids = [&](std::string_view key) -> std::expected<std::vector<std::string>, ComfyClientError> {
    std::vector<std::string> out;
    const json::Value* list = value->find(key);
    // An absent list and one that is no array give the same error text. An empty array is valid
    // and gives no ids.
    if (list == nullptr || !list->as_array()) return std::unexpected(decoding_error(fmt::format("missing field `{}`", key)));
    for (const auto& item : *list->as_array()) {
      const json::Array* fields = item.as_array();
      // The size is checked before the second field is read; further fields are not looked at, so
      // their number may vary.
      auto id = fields && fields->size() > 1 ? (*fields)[1].as_string() : std::nullopt;
      // One unreadable item fails the whole answer instead of being skipped: a skipped one could
      // be the caller's own prompt, which would then seem to be gone from the server.
      if (!id) return std::unexpected(decoding_error(fmt::format("a `{}` item without a prompt id", key)));
      out.emplace_back(*id);
    }
    return out;
  };
  ComfyQueue queue;
  auto running = ids("queue_running");
  if (!running) co_return std::unexpected(running.error());
  auto pending = ids("queue_pending");
  if (!pending) co_return std::unexpected(pending.error());
  queue.running = std::move(*running);
  queue.pending = std::move(*pending);
  co_return queue;
}

runtime::Task<std::expected<std::optional<ComfyHistoryEntry>, ComfyClientError>> prompt_history(
    const ComfyClient& client, std::string prompt_id) {
  // The id is escaped for the route only; the lookup in the answer below uses it unescaped, as the
  // server's key.
  auto checked = co_await exchange(client, net::Method::kGet, "history/" + path_segment(prompt_id), std::nullopt);
  if (!checked) co_return std::unexpected(checked.error());
  auto value = json::parse(checked->body);
  if (!value || !value->as_object()) {
    co_return std::unexpected(decoding_error(value ? "the history is not an object" : value.error().to_string()));
  }
  const json::Value* found = value->find(prompt_id);
  // No entry is a success holding an empty optional, so a caller can tell "the server does not
  // know this prompt" from "the server could not be asked".
  if (found == nullptr) co_return std::optional<ComfyHistoryEntry>();
  ComfyHistoryEntry entry;
  // A missing "outputs" leaves the list empty, but an output that does not read fails the call, so
  // a caller never takes a partial list of outputs for the full one.
  if (const json::Value* outputs = found->find("outputs"); outputs && outputs->as_object()) {
    for (const auto& [node, output] : *outputs->as_object()) {
      auto read = read_payload<ExecutedOutput>(output);
      if (!read) co_return std::unexpected(decoding_error(read.error().to_string()));
      entry.outputs.emplace_back(node, std::move(*read));
    }
  }
  // The status is read leniently: whatever is missing or of another type leaves its field as it
  // was, and the outputs are still returned.
  if (const json::Value* status = found->find("status")) {
    if (auto text = status->find("status_str") ? status->find("status_str")->as_string() : std::nullopt) {
      entry.status_str = std::string(*text);
    }
    if (const json::Value* messages = status->find("messages"); messages && messages->as_array()) {
      for (const auto& m : *messages->as_array()) {
        const json::Array* pair = m.as_array();
        // A message is a pair [type, data], the array form of the websocket events. Anything
        // without exactly two elements and a text in front is skipped; the rest keep their order.
        auto type = pair && pair->size() == 2 ? (*pair)[0].as_string() : std::nullopt;
        if (type) entry.messages.emplace_back(std::string(*type), (*pair)[1]);
      }
    }
  }
  co_return std::optional<ComfyHistoryEntry>(std::move(entry));
}

// Only an Api error gains from this over to_string. A 404 with the body "gone" gives "api error:
// HTTP 404 Not Found: gone"; with an empty body the note ends after the reason phrase.
std::string error_note(const ComfyClientError& e) {
  if (e.kind != Kind::kApi || !e.api) return to_string(e);
  std::string note = fmt::format("{}: HTTP {}", to_string(e), status_with_reason(e.api->status));
  if (auto reason = api_reason(*e.api); !reason.empty()) note += ": " + reason;
  return note;
}

}  // namespace qiro::comfyui
