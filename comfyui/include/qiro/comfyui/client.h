#pragma once
// The HTTP side of the ComfyUI client: the client record, the websocket
// address, the check every answer passes, queueing a workflow and fetching a
// file the server produced, and the client's error type.
//
// Every request carries time-outs (connecting, and each wait for progress),
// so a silent server never stalls a run. https and wss servers are always
// verified against the trusted certificates.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qiro/comfyui/payloads.h"
#include "qiro/json/reader.h"
#include "qiro/json/value.h"
#include "qiro/net/common.h"
#include "qiro/net/http.h"
#include "qiro/net/url.h"
#include "qiro/runtime/runtime.h"

namespace qiro::comfyui {

// The body of an answer from 400 to 599: JSON when the whole body reads as
// one JSON value, else the text as received.
struct ComfyApiErrorBody {
  enum class Kind { kJson, kText };
  Kind kind = Kind::kText;
  json::Value json;
  std::string text;
};

struct ComfyApiError {
  std::uint16_t status = 0;
  ComfyApiErrorBody body;
};

// The error of every client operation. The four wrapping kinds show the
// carried error's text unchanged; SetWsScheme shows "set websocket scheme
// failed" and Api shows "api error" (neither status nor body).
struct ComfyClientError {
  enum class Kind { kUrlParse, kHttp, kWebSocket, kJson, kSetWsScheme, kApi };
  Kind kind = Kind::kHttp;
  // The carried error's text (UrlParse, Http, WebSocket, Json).
  std::string message;
  // The network error's kind (Http, WebSocket).
  std::optional<net::ErrorKind> net_kind;
  // Api only.
  std::optional<ComfyApiError> api;

  static ComfyClientError url_parse(const net::UrlError& e);
  static ComfyClientError http(const net::Error& e);
  static ComfyClientError websocket(const net::Error& e);
  static ComfyClientError json(const json::JsonReadError& e);
  static ComfyClientError set_ws_scheme();
  static ComfyClientError api_error(ComfyApiError e);
};

// The display text.
std::string to_string(const ComfyClientError& e);
// "SetWsScheme", "Api(ComfyApiError { status: 404, body: Json(...) })",
// "Http(Error { kind: connect, message: \"...\" })", ...
std::string debug_text(const ComfyClientError& e);

// Where requests go and how long they may take.
struct ComfyClientOptions {
  net::Timeouts timeouts{.connect = std::chrono::seconds(10), .idle = std::chrono::seconds(120)};
  // Extra trust for https/wss (tests use their own CA); verification itself
  // cannot be switched off.
  net::TlsOptions tls;
};

// One client; owned by the run that created it, used by one task at a time.
struct ComfyClient {
  std::string client_id;  // a random version-4 UUID, new for every client
  net::Url base;
  std::shared_ptr<net::Client> http;
  ComfyClientOptions options;
};

// Parses the server address (UrlParse), creates the HTTP client, draws the
// client id.
std::expected<ComfyClient, ComfyClientError> comfy_client_new(runtime::Executor executor, std::string_view address,
                                                              ComfyClientOptions options = {});

// "wss" for an https base, "ws" for every other scheme; the path "ws"
// resolved against the base; the one query pair "clientId".
std::expected<net::Url, ComfyClientError> comfy_ws_url(net::Url base, std::string_view client_id);

// An answer from 400 to 599 becomes Api (its body read as JSON or text);
// every other answer is handed back unchanged.
std::expected<net::Response, ComfyClientError> read_json_response(net::Response response);

// The server's answer to a queued workflow.
struct PromptStatus {
  std::string prompt_id;
  std::uint64_t number = 0;
  JsonMap node_errors;
};

// {"client_id":...,"prompt":<workflow written back compactly, keys sorted>}.
// Fails with Json when the workflow text is not one JSON value.
std::expected<std::string, ComfyClientError> prompt_request_body(std::string_view client_id,
                                                                 std::string_view workflow);

// Queues the workflow (JSON text) with POST "prompt".
runtime::Task<std::expected<PromptStatus, ComfyClientError>> queue_prompt(const ComfyClient& client,
                                                                          std::string workflow);
// Fetches the bytes of one file with GET "view?filename=..&subfolder=..&type=..".
runtime::Task<std::expected<std::string, ComfyClientError>> view_file(const ComfyClient& client, FileInfo file);
// Asks the server to stop the prompt it executes (POST "interrupt").
runtime::Task<std::expected<void, ComfyClientError>> interrupt_prompt(const ComfyClient& client);

}  // namespace qiro::comfyui

namespace qiro::json {
QIRO_JSON_RECORD_INFO(comfyui::PromptStatus)
}
