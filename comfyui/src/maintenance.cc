/*
 * Sends housekeeping requests to a ComfyUI server: deleting this program's own prompts from its
 * queue and asking it to free memory. Both go through post_json and give the response's text for a
 * 2xx status, an error text otherwise. Ids of prompts that may still wait on the server are
 * gathered in one process-wide list under a mutex: note_prompt_left_behind adds to it, and
 * clearing the queue sends a copy and then removes the ids it sent. The server's address is read
 * from the settings here as well.
 */
#include "qiro/comfyui/maintenance.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "qiro/comfyui/client.h"
#include "qiro/core/queue_db.h"
#include "qiro/json/writer.h"
#include "qiro/net/http.h"

namespace qiro::comfyui {
namespace {

// For messages only; no decision rests on it. A code not listed, such as 418, gives the default
// text, and status_with_reason still shows its number.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

// Posts `body` to `address` + `path` with a client of its own; the status
// and the whole body, or the HTTP client's error text.
runtime::Task<std::expected<net::Response, std::string>> post_json(std::string address, std::string_view path,
                                                                   std::string body,
                                                                   const MaintenanceOptions& options) {
  // `path` is a view and `options` a reference, so what they refer to must outlive this coroutine.
  // The callers here await it at once, with a literal path and options kept in their own frames.
  auto executor = co_await boost::asio::this_coro::executor;
  net::ClientOptions client_options;
  client_options.timeouts = options.timeouts;
  client_options.tls = options.tls;
  auto client = net::Client::create(executor, std::move(client_options));
  if (!client) co_return std::unexpected(client.error().message);
  net::Request request;
  request.method = net::Method::kPost;
  // One "/" between address and path: the server answers "//queue" with
  // 405, and a path prefix of the address is kept.
  request.url = join_path(address, path);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  // A status such as 405 comes back as a response, not as an error; the callers judge it.
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  co_return std::move(*response);
}

// A function-local static is made at first use, and by one thread only, so the mutex is ready
// whoever calls first.
std::mutex& left_behind_mutex() {
  static std::mutex m;
  return m;
}
// Oldest first, with no empty or repeated id. Hold left_behind_mutex for as long as the returned
// reference is used.
std::vector<std::string>& left_behind() {
  static std::vector<std::string> ids;
  return ids;
}

}  // namespace

std::string status_with_reason(int status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// A null database or a missing setting gives kDefaultComfyUrl. Settings that cannot be read are an
// error and do not fall back to the default.
std::expected<std::string, std::string> comfy_url_from_settings(vask::Database* system_db) {
  std::string address(kDefaultComfyUrl);
  if (system_db != nullptr) {
    auto settings = core::settings_get(*system_db);
    if (!settings) return std::unexpected(settings.error().message);
    if (settings->comfy_url) address = *settings->comfy_url;
  }
  fmt::print("Comfy URL {}\n", address);
  std::fflush(stdout);
  return address;
}

// An empty id comes from a run that ended before its prompt was queued, so there is nothing to
// delete. A known id keeps its place. When the list is full, the oldest id is dropped to make
// room.
void note_prompt_left_behind(std::string prompt_id) {
  if (prompt_id.empty()) return;
  std::lock_guard lock(left_behind_mutex());
  auto& ids = left_behind();
  if (std::find(ids.begin(), ids.end(), prompt_id) != ids.end()) return;
  if (ids.size() >= kLeftBehindLimit) ids.erase(ids.begin());
  ids.push_back(std::move(prompt_id));
}

// Gives a copy, so a caller can use it across a co_await without holding the mutex.
std::vector<std::string> prompts_left_behind() {
  std::lock_guard lock(left_behind_mutex());
  return left_behind();
}

runtime::Task<std::expected<std::string, std::string>> comfyui_clear_queue(std::string address,
                                                                            MaintenanceOptions options) {
  // Never {"clear":true}: that empties the whole queue, every other
  // client's waiting prompts with it.
  const std::vector<std::string> ids = prompts_left_behind();
  // Ids a and b give `{"delete":["a","b"]}`. With no ids the list is empty and the request is
  // still sent, so the caller learns whether the server answers.
  std::string body = R"({"delete":[)";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) body += ',';
    json::append_string(body, ids[i]);
  }
  body += "]}";
  auto response = co_await post_json(std::move(address), "/queue", std::move(body), options);
  if (!response) co_return std::unexpected(response.error());
  if (response->status >= 200 && response->status <= 299) {
    {
      // Removes just the ids that were sent: one noted while the request was under way is not in
      // `ids` and stays for the next clearing. After a failure or a refusal the list is left
      // whole. The inner block gives the lock back before the printing.
      std::lock_guard lock(left_behind_mutex());
      std::erase_if(left_behind(), [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
    }
    fmt::print("Queue cleared successfully\n");
    std::fflush(stdout);
    co_return response->text();
  }
  // comfy_server_answered looks for this prefix at the start, so nothing may be put before it. The
  // HTTP client's own error above is returned without it.
  co_return std::unexpected(fmt::format("{}{} - {}", kClearQueueRefusedPrefix, status_with_reason(response->status),
                                        response->text()));
}

// Tells a server that answered with a refusal from a request that got no response, by the error
// text of comfyui_clear_queue alone.
bool comfy_server_answered(std::string_view clear_failure) { return clear_failure.starts_with(kClearQueueRefusedPrefix); }

// A refusal reads like `HTTP Error: 500 Internal Server Error - ` followed by the response's text.
// The list of left-behind prompts plays no part here.
runtime::Task<std::expected<std::string, std::string>> comfyui_free_memory(std::string address,
                                                                            MaintenanceOptions options) {
  auto response =
      co_await post_json(std::move(address), "/free", R"({"free_memory":true,"unload_models":[]})", options);
  if (!response) co_return std::unexpected(response.error());
  if (response->status >= 200 && response->status <= 299) co_return response->text();
  co_return std::unexpected(fmt::format("HTTP Error: {} - {}", status_with_reason(response->status), response->text()));
}

runtime::Task<std::expected<std::string, std::string>> comfyui_clear_queue(std::string address) {
  // A named value: g++ 12 mishandles a temporary aggregate handed to a
  // coroutine's by-value parameter.
  const MaintenanceOptions options;
  // This function is no coroutine: it hands on the other overload's task. `options` may be a local
  // because that overload takes it by value and keeps its own copy in its frame.
  return comfyui_clear_queue(std::move(address), options);
}
runtime::Task<std::expected<std::string, std::string>> comfyui_free_memory(std::string address) {
  // Named for the same reason as in comfyui_clear_queue above.
  const MaintenanceOptions options;
  return comfyui_free_memory(std::move(address), options);
}

}  // namespace qiro::comfyui
