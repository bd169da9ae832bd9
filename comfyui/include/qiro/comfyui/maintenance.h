#pragma once
// The ComfyUI server's address and the two maintenance requests sent around
// renders: clear the server's queue and free its GPU memory. Each request
// builds its own HTTP client and is bounded in time (10 s to connect, 30 s
// for any wait), since callers ignore or only print the outcome.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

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
  net::Timeouts timeouts{.connect = std::chrono::seconds(10), .idle = std::chrono::seconds(30)};
  net::TlsOptions tls;
};

// POST "queue" under the address (joined with one "/", so "http://h/" and
// "http://h" both give "http://h/queue") with {"clear":true}. On 2xx prints "Queue cleared
// successfully" and returns the body; otherwise "Failed to clear queue: HTTP
// {status} {reason} - {body}", or the HTTP client's error text.
runtime::Task<std::expected<std::string, std::string>> comfyui_clear_queue(std::string address,
                                                                            MaintenanceOptions options);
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
