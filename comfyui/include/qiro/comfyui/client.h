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
#include <utility>
#include <vector>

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

// The base address with `path` after its own path, exactly one "/"
// between them whether the base ends in "/" or not; a path prefix is kept
// ("https://h/comfy" and "https://h/comfy/" both give "/comfy/queue"), the
// base's query and fragment are dropped.
std::expected<net::Url, net::UrlError> join_path(const net::Url& base, std::string_view path);
// The same for an address held as text; an address that does not parse is
// returned with "/" and the path appended, for the HTTP client to refuse.
std::string join_path(std::string_view address, std::string_view path);

// "wss" for an https base, "ws" for every other scheme; the path "ws"
// joined to the base; the one query pair "clientId".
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

// The text a stored render keeps of a failure: the display text, and for
// Api the status with what the server said ("error"'s message and details,
// each node error with its node and class), as in "api error: HTTP 400 Bad
// Request: Prompt outputs failed validation; node 4 (CheckpointLoaderSimple):
// Value not in list: ckpt_name: 'x' not in []".
std::string error_note(const ComfyClientError& e);

// Queues the workflow (JSON text) with POST "prompt".
runtime::Task<std::expected<PromptStatus, ComfyClientError>> queue_prompt(const ComfyClient& client,
                                                                          std::string workflow);
// Fetches the bytes of one file with GET "view?filename=..&subfolder=..&type=..".
runtime::Task<std::expected<std::string, ComfyClientError>> view_file(const ComfyClient& client, FileInfo file);

// Asks the server to stop `prompt_id` (POST "interrupt" with {"prompt_id":
// id}). A server older than the prompt id field stops whatever it
// executes: send it only while that prompt is the one executing.
runtime::Task<std::expected<void, ComfyClientError>> interrupt_prompt(const ComfyClient& client,
                                                                      std::string prompt_id);
// Takes `prompt_id` out of the server's queue while it waits there (POST
// "queue" with {"delete": [id]}); a prompt that executes is not touched.
runtime::Task<std::expected<void, ComfyClientError>> delete_queued_prompt(const ComfyClient& client,
                                                                          std::string prompt_id);

// The prompt ids in the server's queue (GET "queue"): the one executing and
// those waiting, in order.
struct ComfyQueue {
  std::vector<std::string> running;
  std::vector<std::string> pending;
  bool holds(std::string_view prompt_id) const;
  bool runs(std::string_view prompt_id) const;
};
runtime::Task<std::expected<ComfyQueue, ComfyClientError>> get_queue(const ComfyClient& client);

// What the server keeps of a prompt that ended (GET "history/<id>").
struct ComfyHistoryEntry {
  // The output of every node that produced one, by node id.
  std::vector<std::pair<std::string, ExecutedOutput>> outputs;
  // "success" or "error"; absent when the server gave none.
  std::optional<std::string> status_str;
  // The events the server kept, as (type, data): "execution_error" and
  // "execution_interrupted" among them.
  std::vector<std::pair<std::string, json::Value>> messages;
};
// None when the server does not know the prompt (or has not finished it).
runtime::Task<std::expected<std::optional<ComfyHistoryEntry>, ComfyClientError>> prompt_history(
    const ComfyClient& client, std::string prompt_id);

}  // namespace qiro::comfyui

namespace qiro::json {
QIRO_JSON_RECORD_INFO(comfyui::PromptStatus)
}
