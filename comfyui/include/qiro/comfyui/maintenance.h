#pragma once
// The ComfyUI server's address and the two maintenance requests sent around
// renders: clear the server's queue and free its GPU memory. Each request
// builds its own HTTP client and is bounded in time (10 s to connect, 10 s
// for any wait: a running server answers both at once), since callers
// ignore or only print the outcome.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/net/common.h"
#include "qiro/runtime/runtime.h"

namespace vask {
class Database;
}

namespace qiro::comfyui {

// "https://localhost:8188".
inline constexpr std::string_view kDefaultComfyUrl = "https://localhost:8188";

// The address stored in the settings (used as it is, even empty), else the
// default; without a database the default. Prints "Comfy URL {}" on
// success; a settings read failure is returned and nothing printed.
std::expected<std::string, std::string> comfy_url_from_settings(vask::Database* system_db);

struct MaintenanceOptions {
  net::Timeouts timeouts{.connect = std::chrono::seconds(10), .idle = std::chrono::seconds(10)};
  net::TlsOptions tls;
};

// The prompts of this process that are left in a server's queue: a run
// that ended before its prompt had finished notes it here. Only these are
// ever cleared from a server's queue, which other programs (and this
// program's other runs) share. Thread-safe; at most kLeftBehindLimit are
// kept, the oldest dropped first.
inline constexpr size_t kLeftBehindLimit = 256;
void note_prompt_left_behind(std::string prompt_id);
std::vector<std::string> prompts_left_behind();

// POST "queue" under the address (joined with one "/", so "http://h/" and
// "http://h" both give "http://h/queue") with {"delete":[...]}, the prompts
// left behind (an empty list when there are none): a waiting prompt of
// another client, or of a run still waiting for it, stays. On 2xx forgets
// the prompts sent, prints "Queue cleared successfully" and returns the
// body; otherwise "Failed to clear queue: HTTP {status} {reason} - {body}",
// or the HTTP client's error text.
runtime::Task<std::expected<std::string, std::string>> comfyui_clear_queue(std::string address,
                                                                            MaintenanceOptions options);
// The start of the failure of a clear that the server answered with a
// status outside 2xx.
inline constexpr std::string_view kClearQueueRefusedPrefix = "Failed to clear queue: HTTP ";
// Whether a failure of comfyui_clear_queue came with an answer of the
// server; false when the server is gone or gave no answer in time.
bool comfy_server_answered(std::string_view clear_failure);
// POST "free" under the address, joined the same way, with
// {"free_memory":true,"unload_models":[]}. On 2xx
// returns the body; otherwise "HTTP Error: {status} {reason} - {body}".
runtime::Task<std::expected<std::string, std::string>> comfyui_free_memory(std::string address,
                                                                            MaintenanceOptions options);

// The same with the default options. (Not default arguments: g++ 12
// mishandles a temporary aggregate handed to a coroutine.)
runtime::Task<std::expected<std::string, std::string>> comfyui_clear_queue(std::string address);
runtime::Task<std::expected<std::string, std::string>> comfyui_free_memory(std::string address);

// "404 Not Found": the code and its standard reason phrase.
std::string status_with_reason(int status);

}  // namespace qiro::comfyui
