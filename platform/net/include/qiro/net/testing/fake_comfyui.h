#pragma once
// A fake ComfyUI server on 127.0.0.1 for tests: it speaks the routes a
// ComfyUI client uses ("/prompt", "/view", "/queue", "/free", "/interrupt")
// and its websocket "/ws?clientId=...", and plays a script of websocket
// messages once a prompt is queued. Built on TestServer, so each connection
// runs on a thread of its own like an independent process.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/net/testing/test_server.h"

namespace qiro::net::testing {

// One step of the websocket script. In texts, "{prompt_id}" is replaced by
// the id of the prompt that started the script.
struct ComfyStep {
  enum class Kind {
    kText,             // send `data` as a text message
    kBinary,           // send `data` as a binary message
    kPause,            // wait `pause`
    kWaitInterrupt,    // wait until "/interrupt" is posted (or `pause` passes)
    kClose,            // close the websocket normally and end the session
    kDrop,             // drop the TCP connection and end the session
  };
  Kind kind = Kind::kText;
  std::string data;
  std::chrono::milliseconds pause{0};

  static ComfyStep text(std::string data) { return {Kind::kText, std::move(data), {}}; }
  static ComfyStep binary(std::string data) { return {Kind::kBinary, std::move(data), {}}; }
  static ComfyStep wait(std::chrono::milliseconds pause) { return {Kind::kPause, {}, pause}; }
  static ComfyStep wait_interrupt(std::chrono::milliseconds limit) { return {Kind::kWaitInterrupt, {}, limit}; }
  static ComfyStep close() { return {Kind::kClose, {}, {}}; }
  static ComfyStep drop() { return {Kind::kDrop, {}, {}}; }
};

// Event messages as the server writes them.
std::string comfy_status_message(std::uint64_t queue_remaining, std::optional<std::string> sid);
std::string comfy_progress_message(std::uint64_t value, std::uint64_t max);
std::string comfy_executing_message(std::string_view node, std::string_view prompt_id = "{prompt_id}");
std::string comfy_executed_message(std::string_view node, std::string_view filename, std::string_view type,
                                   std::string_view prompt_id = "{prompt_id}");
std::string comfy_success_message(std::string_view prompt_id = "{prompt_id}");
std::string comfy_error_message(std::string_view node_id, std::string_view exception_message,
                                std::string_view prompt_id = "{prompt_id}");
std::string comfy_interrupted_message(std::string_view node_id, std::string_view prompt_id = "{prompt_id}");

class FakeComfyUI {
 public:
  static std::expected<std::unique_ptr<FakeComfyUI>, std::string> start(ServerOptions options = {});
  ~FakeComfyUI();

  // "http://127.0.0.1:<port>" (https with TLS), no trailing slash.
  std::string url() const;
  std::uint16_t port() const;
  TestServer& server() { return *server_; }

  // The script played on every websocket of the client that queued a prompt,
  // from the moment it is queued. Set before the prompt is queued.
  void set_script(std::vector<ComfyStep> steps);
  // Marks `prompt_id` as queued by `client_id`, as if this server had
  // queued it: a server restarted mid-run goes on with the client's prompt.
  void resume_prompt(std::string client_id, std::string prompt_id);
  // Replaces the answer to "/prompt" (to script errors).
  void set_prompt_reply(std::optional<Reply> reply);
  // A file served by "/view" for its filename, subfolder and type.
  void add_file(std::string filename, std::string subfolder, std::string type, std::string bytes);
  // The answer to "/queue" and "/free" (200 with "{}" by default).
  void set_maintenance_reply(Reply reply);

  std::vector<ReceivedRequest> requests() const { return server_->requests(); }
  // Websocket sessions whose handler still runs.
  int open_websockets() const { return open_websockets_.load(); }
  int websockets_accepted() const { return websockets_accepted_.load(); }
  // The clientId of every websocket opened, in order.
  std::vector<std::string> websocket_client_ids() const;
  int interrupts() const { return interrupts_.load(); }
  // The prompt ids given out, in order ("prompt-1", ...).
  std::vector<std::string> prompt_ids() const;
  void stop();

 private:
  FakeComfyUI() = default;
  void serve_websocket(WsSession& session);
  Reply answer_prompt(const ReceivedRequest& request);

  std::unique_ptr<TestServer> server_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Taken from the front, one step at a time: a deque, so that long
  // scripts (benchmarks play hundreds of thousands of steps) stay linear.
  std::deque<ComfyStep> script_;
  std::optional<Reply> prompt_reply_;
  Reply maintenance_reply_ = Reply::text(200, "{}", "application/json");
  std::map<std::string, std::string> files_;
  std::vector<std::string> client_ids_;
  std::vector<std::string> prompt_ids_;
  // The prompt each client id last queued (the script starts on it).
  std::map<std::string, std::string> queued_;
  bool stopping_ = false;
  std::atomic<int> open_websockets_{0};
  std::atomic<int> websockets_accepted_{0};
  std::atomic<int> interrupts_{0};
};

}  // namespace qiro::net::testing
