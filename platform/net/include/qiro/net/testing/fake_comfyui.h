#pragma once
// A fake ComfyUI server on 127.0.0.1 for tests, speaking as a ComfyUI server
// does: "/prompt" queues a prompt, one prompt executes at a time in queue
// order (another client's prompt may run ahead of the test's), its events go
// only to the websocket of the client that queued it (a message for a client
// with no websocket open is lost), "/queue" lists, clears and deletes
// waiting prompts, "/interrupt" stops the prompt that executes (with
// {"prompt_id": id} only when that one executes), "/history/<id>" holds what
// a finished prompt produced, "/view" serves files and "/free" answers.
// A request to any other path is answered 404 (GET, HEAD) or 405 (other
// methods), as the server's static file route answers "//queue". A server
// started anew knows nothing of the prompts of the one before.
//
// What a prompt does is a script of steps, played on a thread of the
// server's own; it starts with "execution_start" as the server sends it and
// ends at the first scripted "execution_success", "execution_error" or
// "execution_interrupted" message, or when it is interrupted (the server
// then sends "execution_interrupted" itself). A script that ends without
// one of these leaves the prompt executing, like a node that never returns,
// until it is interrupted or the server stops. As the server's progress
// registry does, the fake sends "progress_state" (every node started so
// far, running or finished) when a scripted "executing" starts a node,
// before each scripted "progress" of the prompt, and when the last node
// finishes before "execution_success". Built on TestServer, so each
// connection runs on a thread of its own like an independent process.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qiro/net/testing/test_server.h"

namespace qiro::net::testing {

// One step of a prompt's script. In texts, "{prompt_id}" is replaced by the
// id of the prompt that plays the script.
struct ComfyStep {
  enum class Kind {
    kText,           // send `data` as a text message
    kBinary,         // send `data` as a binary message
    kPause,          // wait `pause` (an interrupt ends the wait)
    kWaitInterrupt,  // wait until the prompt is interrupted (or `pause` passes)
    kWaitReconnect,  // wait until the client opens a new websocket (or `pause` passes)
    kClose,          // close the client's websocket normally
    kDrop,           // drop the TCP connection of the client's websocket
  };
  Kind kind = Kind::kText;
  std::string data;
  std::chrono::milliseconds pause{0};

  static ComfyStep text(std::string data) { return {Kind::kText, std::move(data), {}}; }
  static ComfyStep binary(std::string data) { return {Kind::kBinary, std::move(data), {}}; }
  static ComfyStep wait(std::chrono::milliseconds pause) { return {Kind::kPause, {}, pause}; }
  static ComfyStep wait_interrupt(std::chrono::milliseconds limit) { return {Kind::kWaitInterrupt, {}, limit}; }
  static ComfyStep wait_reconnect(std::chrono::milliseconds limit) { return {Kind::kWaitReconnect, {}, limit}; }
  static ComfyStep close() { return {Kind::kClose, {}, {}}; }
  static ComfyStep drop() { return {Kind::kDrop, {}, {}}; }
};

// Event messages as the server writes them ("{prompt_id}" by default).
std::string comfy_status_message(std::uint64_t queue_remaining, std::optional<std::string> sid);
std::string comfy_progress_message(std::uint64_t value, std::uint64_t max, std::string_view node = "3",
                                   std::string_view prompt_id = "{prompt_id}");
// "executing" for `node`; the one without a node that ends a prompt.
std::string comfy_executing_message(std::string_view node, std::string_view prompt_id = "{prompt_id}");
std::string comfy_executing_done_message(std::string_view prompt_id = "{prompt_id}");
// A node's output of one image held in the server folder `type`.
std::string comfy_executed_message(std::string_view node, std::string_view filename, std::string_view type,
                                   std::string_view prompt_id = "{prompt_id}");
std::string comfy_success_message(std::string_view prompt_id = "{prompt_id}");
// As the server sends it: `current_outputs` is the array of the ids of the
// nodes whose outputs it holds, `current_inputs` the failed node's inputs.
std::string comfy_error_message(std::string_view node_id, std::string_view exception_message,
                                std::string_view prompt_id = "{prompt_id}");
std::string comfy_interrupted_message(std::string_view node_id, std::string_view prompt_id = "{prompt_id}");

// The server's 400 answer to "/prompt" for a workflow that fails
// validation: "error" with the reason and "node_errors" naming the node.
Reply comfy_validation_error_reply(std::string_view node_id, std::string_view class_type,
                                   std::string_view error_message, std::string_view details);

class FakeComfyUI {
 public:
  static std::expected<std::unique_ptr<FakeComfyUI>, std::string> start(ServerOptions options = {});
  ~FakeComfyUI();

  // "http://127.0.0.1:<port>" (https with TLS), no trailing slash.
  std::string url() const;
  std::uint16_t port() const;
  TestServer& server() { return *server_; }

  // The script of the next prompt that a client queues through "/prompt";
  // a prompt queued with no script set does nothing until interrupted.
  void set_script(std::vector<ComfyStep> steps);
  // Queues a prompt for another client (one with no websocket here, unless
  // it opens one), as if it had posted it; its id.
  std::string queue_prompt_of(std::string client_id, std::vector<ComfyStep> steps);
  // Replaces the answer to "/prompt" (to script errors); nothing is queued.
  void set_prompt_reply(std::optional<Reply> reply);
  // A file served by "/view" for its filename, subfolder and type.
  void add_file(std::string filename, std::string subfolder, std::string type, std::string bytes);
  // Replaces the answers to POST "/queue" and "/free", which then do
  // nothing (by default both act and answer 200 with an empty body).
  void set_maintenance_reply(Reply reply);

  // Stops answering, as a server whose process is stopped (not dead) does:
  // connections are still taken, but no request is answered and the
  // prompt's script stands still until thaw() (or stop()).
  void freeze();
  void thaw();

  std::vector<ReceivedRequest> requests() const { return server_->requests(); }
  // Websocket sessions whose handler still runs.
  int open_websockets() const { return open_websockets_.load(); }
  int websockets_accepted() const { return websockets_accepted_.load(); }
  // The clientId of every websocket opened, in order.
  std::vector<std::string> websocket_client_ids() const;
  // POST "/interrupt" requests received.
  int interrupts() const { return interrupts_.load(); }
  // The ids of the prompts queued, in order ("prompt-1", ...).
  std::vector<std::string> prompt_ids() const;
  // The prompt executing now; the prompts waiting, in order; the prompts
  // that an interrupt stopped, and every prompt that ended, in order.
  std::optional<std::string> running_prompt() const;
  std::vector<std::string> pending_prompts() const;
  std::vector<std::string> interrupted_prompts() const;
  std::vector<std::string> finished_prompts() const;
  // Waits until `prompt_id` executes (true) or `limit` passes.
  bool wait_running(std::string_view prompt_id, std::chrono::milliseconds limit) const;
  void stop();

  struct Prompt;
  struct Session;

 private:
  struct HistoryEntry {
    std::string prompt;   // the queue item, as "/queue" lists it
    std::string outputs;  // the JSON object of the nodes' outputs
    std::string status;   // the JSON object of the outcome and its messages
  };

  FakeComfyUI() = default;
  void serve_websocket(WsSession& session);
  Reply answer_prompt(const ReceivedRequest& request);
  Reply answer_queue(const ReceivedRequest& request);
  Reply answer_interrupt(const ReceivedRequest& request);
  Reply answer_other(const ReceivedRequest& request);
  // The following run with mutex_ held (through `lock` where they wait).
  std::string queue_json() const;
  std::string enqueue(std::string client_id, std::string prompt_json, std::vector<ComfyStep> steps,
                      bool from_client);
  void execute();
  void play(std::unique_lock<std::mutex>& lock, Prompt& prompt);
  void deliver(std::unique_lock<std::mutex>& lock, Prompt& prompt, bool binary, std::string data);
  void end_session(const std::string& client_id, bool drop);
  void broadcast_status();
  // Returns once the server is not frozen (or stops).
  void wait_thawed() const;

  std::unique_ptr<TestServer> server_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ComfyStep> next_script_;
  std::optional<Reply> prompt_reply_;
  std::optional<Reply> maintenance_reply_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> client_ids_;
  std::vector<std::string> prompt_ids_;
  std::deque<std::shared_ptr<Prompt>> pending_;
  std::shared_ptr<Prompt> running_;
  bool interrupt_running_ = false;
  std::map<std::string, HistoryEntry> history_;
  std::vector<std::string> interrupted_;
  std::vector<std::string> finished_;
  // The websocket each client id receives its messages on (the newest it
  // opened), and how many it has opened.
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<std::string, int> sessions_opened_;
  std::uint64_t number_ = 0;
  bool stopping_ = false;
  bool frozen_ = false;
  std::thread executor_;
  std::atomic<int> open_websockets_{0};
  std::atomic<int> websockets_accepted_{0};
  std::atomic<int> interrupts_{0};
};

}  // namespace qiro::net::testing
