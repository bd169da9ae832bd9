/*
 * Plays a ComfyUI server inside the test process: prompts arrive over HTTP or from the test, wait
 * in pending_, and are run one at a time by the executor thread, which turns their scripted steps
 * into websocket messages. play() hands messages to deliver(), which puts them in the outbox of
 * the client's Session; that websocket's handler, serve_websocket(), takes them out and sends
 * them. Queue, sessions, history and flags share mutex_, and changed_ is the one condition
 * variable for all waits, so a state change that someone may wait for has to notify it. A finished
 * prompt moves to history_, which "/history/" answers from. stop() ends the waits and joins the
 * executor before it stops the server.
 */
#include "qiro/net/testing/fake_comfyui.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/json/reader.h"
#include "qiro/json/value.h"
#include "qiro/json/writer.h"
#include "qiro/net/url.h"

namespace qiro::net::testing {
namespace {

// Messages a session holds before the prompt that plays waits for it to send
// them, as a server waits on a slow connection.
constexpr std::size_t kOutboxLimit = 256;

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would match after each insertion without end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The result brings its own quotation marks, so the format strings below put a bare {} where a
// JSON string goes.
std::string quoted(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// The line breaks keep the parts apart: "a" in folder "bc" and "ab" in folder "c" get different
// keys. add_file() and the "/view" route must build the key alike.
std::string file_key(std::string_view filename, std::string_view subfolder, std::string_view type) {
  return fmt::format("{}\n{}\n{}", filename, subfolder, type);
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The "type" of a message as the server writes it ({"type":"...",...}),
// without reading the rest; empty for anything else.
std::string_view message_type(std::string_view text) {
  // The match is exact, so a space after the colon or another first member gives an empty type,
  // and play() then passes the text on without acting on it. The result points into `text` and
  // must be copied before that is moved.
  constexpr std::string_view kPrefix = R"({"type":")";
  if (!text.starts_with(kPrefix)) return {};
  const auto end = text.find('"', kPrefix.size());
  return end == std::string_view::npos ? std::string_view() : text.substr(kPrefix.size(), end - kPrefix.size());
}

bool is_terminal(std::string_view type) {
  return type == "execution_success" || type == "execution_error" || type == "execution_interrupted";
}

// A missing member and one that is not a string both give "", so callers cannot tell them from an
// empty string.
std::string text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  auto s = m ? m->as_string() : std::nullopt;
  return s ? std::string(*s) : std::string();
}

}  // namespace

// One queued prompt and what its run has produced so far. It sits in pending_, then in running_,
// and is dropped once execute() has written its history entry; access is under mutex_.
struct FakeComfyUI::Prompt {
  std::uint64_t number = 0;
  std::string id;
  std::string client_id;
  json::Value workflow;
  std::deque<ComfyStep> script;
  // Queued through "/prompt": its client opened its websocket first.
  bool from_client = false;
  // Set when deliver() has waited for the client's websocket, so that a prompt pays for this wait
  // at most once.
  bool waited_for_client = false;
  // The node of the latest "executing" message; an interruption reports it, and a client that
  // reconnects is told of it.
  std::string last_node;
  std::vector<std::string> executed;
  std::map<std::string, std::string> outputs;  // node id -> output object
  std::vector<std::string> messages;           // ["type", data] as the history lists them
  // Stays false after an interruption, which the history then shows as "error".
  bool succeeded = false;
  // The nodes' progress as the server's progress registry holds it, in the
  // order they started; every change is sent as "progress_state".
  struct NodeProgress {
    std::string node;
    std::uint64_t value = 0;
    std::uint64_t max = 1;
    bool finished = false;
  };
  std::vector<NodeProgress> progress;
};

// One websocket's mailbox. It is shared, because end_session() or a newer websocket can take it
// out of sessions_ while its handler still runs and deliver() still waits on it.
struct FakeComfyUI::Session {
  struct Out {
    bool binary = false;
    std::string data;
  };
  std::deque<Out> outbox;
  // Looked at by the handler only once the outbox is empty, so messages queued before the end
  // still go out.
  enum class End { kNone, kClose, kDrop } end = End::kNone;
  bool gone = false;  // its handler has returned
};

// Doubled braces in these format strings come out as single ones. The sid, when given, lands
// inside "data", next to "status".
std::string comfy_status_message(std::uint64_t queue_remaining, std::optional<std::string> sid) {
  return fmt::format(R"({{"type":"status","data":{{"status":{{"exec_info":{{"queue_remaining":{}}}}}{}}}}})",
                     queue_remaining, sid ? ",\"sid\":" + quoted(*sid) : std::string());
}
std::string comfy_progress_message(std::uint64_t value, std::uint64_t max, std::string_view node,
                                   std::string_view prompt_id) {
  return fmt::format(R"({{"type":"progress","data":{{"value":{},"max":{},"prompt_id":{},"node":{}}}}})", value, max,
                     quoted(prompt_id), quoted(node));
}
std::string comfy_executing_message(std::string_view node, std::string_view prompt_id) {
  return fmt::format(R"({{"type":"executing","data":{{"node":{},"display_node":{},"prompt_id":{}}}}})", quoted(node),
                     quoted(node), quoted(prompt_id));
}
// A null node says that nothing runs any more; play() sends this after a prompt's last message.
std::string comfy_executing_done_message(std::string_view prompt_id) {
  return fmt::format(R"({{"type":"executing","data":{{"node":null,"prompt_id":{}}}}})", quoted(prompt_id));
}
std::string comfy_executed_message(std::string_view node, std::string_view filename, std::string_view type,
                                   std::string_view prompt_id) {
  return fmt::format(
      R"({{"type":"executed","data":{{"node":{},"display_node":{},"output":{{"images":[{{"filename":{},"subfolder":"","type":{}}}]}},"prompt_id":{}}}}})",
      quoted(node), quoted(node), quoted(filename), quoted(type), quoted(prompt_id));
}
std::string comfy_success_message(std::string_view prompt_id) {
  return fmt::format(R"({{"type":"execution_success","data":{{"prompt_id":{},"timestamp":1}}}})", quoted(prompt_id));
}
// Only the prompt id, node id and exception text vary; the node type, inputs and outputs are fixed
// whatever the script's workflow holds.
std::string comfy_error_message(std::string_view node_id, std::string_view exception_message,
                                std::string_view prompt_id) {
  return fmt::format(
      R"({{"type":"execution_error","data":{{"prompt_id":{},"node_id":{},"node_type":"KSampler","executed":["1","2"],)"
      R"("exception_message":{},"exception_type":"RuntimeError",)"
      R"("traceback":["  File \"execution.py\", line 1, in execute\n"],)"
      R"("current_inputs":{{"seed":["0"],"steps":["2"]}},"current_outputs":["1","3","2"],"timestamp":1}}}})",
      quoted(prompt_id), quoted(node_id), quoted(exception_message));
}
std::string comfy_interrupted_message(std::string_view node_id, std::string_view prompt_id) {
  return fmt::format(
      R"({{"type":"execution_interrupted","data":{{"prompt_id":{},"node_id":{},"node_type":"KSampler","executed":[],"timestamp":1}}}})",
      quoted(prompt_id), quoted(node_id));
}

namespace {

// The "progress_state" message of `p`: every node that has started, with
// its value, its max and whether it runs or has finished.
std::string progress_state_message(const FakeComfyUI::Prompt& p) {
  std::string nodes;
  for (const auto& n : p.progress) {
    if (!nodes.empty()) nodes += ',';
    // The node id is the key and is repeated as display and real id. A node at step 3 of 20 reads
    // "4":{"value":3,"max":20,"state":"running",...}.
    nodes += fmt::format(
        R"({}:{{"value":{},"max":{},"state":"{}","node_id":{},"prompt_id":{},"display_node_id":{},)"
        R"("parent_node_id":null,"real_node_id":{}}})",
        quoted(n.node), n.value, n.max, n.finished ? "finished" : "running", quoted(n.node), quoted(p.id),
        quoted(n.node), quoted(n.node));
  }
  return fmt::format(R"({{"type":"progress_state","data":{{"prompt_id":{},"nodes":{{{}}}}}}})", quoted(p.id), nodes);
}

}  // namespace

// The 400 answer to a prompt with one invalid node: the general error comes first, then
// "node_errors" keyed by `node_id`.
Reply comfy_validation_error_reply(std::string_view node_id, std::string_view class_type,
                                   std::string_view error_message, std::string_view details) {
  return Reply::text(
      400,
      fmt::format(R"({{"error":{{"type":"prompt_outputs_failed_validation","message":"Prompt outputs failed validation",)"
                  R"("details":"","extra_info":{{}}}},"node_errors":{{{}:{{"errors":[{{"type":"value_not_in_list",)"
                  R"("message":{},"details":{},"extra_info":{{}}}}],"dependent_outputs":["9"],"class_type":{}}}}}}})",
                  quoted(node_id), quoted(error_message), quoted(details), quoted(class_type)),
      "application/json");
}

// The routes and the executor hold a plain pointer to the fake, so it must stay at its address and
// outlive them; the destructor calls stop() for that reason. The executor thread starts last, when
// the members it uses are set.
std::expected<std::unique_ptr<FakeComfyUI>, std::string> FakeComfyUI::start(ServerOptions options) {
  QIRO_TRY(server, TestServer::start(options));
  std::unique_ptr<FakeComfyUI> fake(new FakeComfyUI());
  fake->server_ = std::move(server);
  FakeComfyUI* self = fake.get();
  // Added first, so every route below answers before it.
  self->server_->route("*", "*", [self](const ReceivedRequest& r) {
    self->wait_thawed();
    return self->answer_other(r);
  });
  self->server_->route("POST", "/prompt", [self](const ReceivedRequest& r) {
    self->wait_thawed();
    return self->answer_prompt(r);
  });
  self->server_->route("GET", "/view", [self](const ReceivedRequest& r) {
    self->wait_thawed();
    // Parameters left out stay empty and still count in the key; of a repeated one the last value
    // wins.
    auto pairs = form_decode_pairs(r.query);
    std::string filename, subfolder, type;
    for (const auto& [k, v] : pairs) {
      if (k == "filename") filename = v;
      if (k == "subfolder") subfolder = v;
      if (k == "type") type = v;
    }
    std::lock_guard lock(self->mutex_);
    auto it = self->files_.find(file_key(filename, subfolder, type));
    if (it == self->files_.end()) return Reply::text(404, "404: Not Found");
    return Reply::text(200, it->second, "image/png");
  });
  self->server_->route("GET", "/queue", [self](const ReceivedRequest&) {
    self->wait_thawed();
    std::lock_guard lock(self->mutex_);
    return Reply::text(200, self->queue_json(), "application/json");
  });
  self->server_->route("POST", "/queue", [self](const ReceivedRequest& r) {
    self->wait_thawed();
    return self->answer_queue(r);
  });
  self->server_->route("POST", "/free", [self](const ReceivedRequest&) {
    self->wait_thawed();
    std::lock_guard lock(self->mutex_);
    // The same canned reply also answers posts to "/queue".
    return self->maintenance_reply_.value_or(Reply::text(200, ""));
  });
  self->server_->route("POST", "/interrupt", [self](const ReceivedRequest& r) {
    self->wait_thawed();
    return self->answer_interrupt(r);
  });
  // This route does not wait for a thaw: a frozen server still accepts websockets, sends what is
  // in their outboxes and pings them, while HTTP requests and script steps stand still.
  self->server_->websocket("/ws", [self](WsSession& s) { self->serve_websocket(s); });
  self->executor_ = std::thread([self] { self->execute(); });
  return fake;
}

FakeComfyUI::~FakeComfyUI() { stop(); }

void FakeComfyUI::stop() {
  {
    // Set under the mutex, so that a thread between checking its condition and falling asleep
    // cannot miss the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // joinable() is false after the first call, which lets the destructor call stop() again after a
  // test has.
  if (executor_.joinable()) executor_.join();
  if (server_) server_->stop();
}

// Needs no notification, as nobody waits for a freeze to begin. Requests that arrive from now on
// are held, and the running script stops before its next step.
void FakeComfyUI::freeze() {
  std::lock_guard lock(mutex_);
  frozen_ = true;
}

void FakeComfyUI::thaw() {
  {
    std::lock_guard lock(mutex_);
    frozen_ = false;
  }
  changed_.notify_all();
}

void FakeComfyUI::wait_thawed() const {
  std::unique_lock lock(mutex_);
  // Stopping releases held requests too; otherwise their handlers would sit here while the server
  // shuts down.
  changed_.wait(lock, [&] { return !frozen_ || stopping_; });
}

std::string FakeComfyUI::url() const {
  std::string u = server_->url("/");
  // Drops the trailing slash, so that callers can append paths that start with one.
  u.pop_back();
  return u;
}
std::uint16_t FakeComfyUI::port() const { return server_->port(); }

// Applies to the next prompt accepted through "/prompt" and is used up by it. A prompt queued
// without a new script has no steps and hangs until it is interrupted or the server stops.
void FakeComfyUI::set_script(std::vector<ComfyStep> steps) {
  std::lock_guard lock(mutex_);
  next_script_ = std::move(steps);
}
// Queues a prompt as if from some other client. It does not count as from_client, so deliver()
// will not wait for a websocket that may never open.
std::string FakeComfyUI::queue_prompt_of(std::string client_id, std::vector<ComfyStep> steps) {
  std::string id;
  {
    std::lock_guard lock(mutex_);
    id = enqueue(std::move(client_id), "{}", std::move(steps), false);
  }
  changed_.notify_all();
  return id;
}
void FakeComfyUI::set_prompt_reply(std::optional<Reply> reply) {
  std::lock_guard lock(mutex_);
  // Stays in force until reset with nullopt. While set, "/prompt" queues nothing and leaves the
  // waiting script untouched.
  prompt_reply_ = std::move(reply);
}
void FakeComfyUI::add_file(std::string filename, std::string subfolder, std::string type, std::string bytes) {
  std::lock_guard lock(mutex_);
  files_[file_key(filename, subfolder, type)] = std::move(bytes);
}
void FakeComfyUI::set_maintenance_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  // From now on posts to "/queue" get this reply without changing the queue.
  maintenance_reply_ = std::move(reply);
}
std::vector<std::string> FakeComfyUI::websocket_client_ids() const {
  std::lock_guard lock(mutex_);
  // One entry per accepted websocket, in order, so a client that reconnects appears again.
  return client_ids_;
}
std::vector<std::string> FakeComfyUI::prompt_ids() const {
  std::lock_guard lock(mutex_);
  return prompt_ids_;
}
std::optional<std::string> FakeComfyUI::running_prompt() const {
  std::lock_guard lock(mutex_);
  if (!running_) return std::nullopt;
  return running_->id;
}
std::vector<std::string> FakeComfyUI::pending_prompts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& p : pending_) out.push_back(p->id);
  return out;
}
std::vector<std::string> FakeComfyUI::interrupted_prompts() const {
  std::lock_guard lock(mutex_);
  return interrupted_;
}
std::vector<std::string> FakeComfyUI::finished_prompts() const {
  std::lock_guard lock(mutex_);
  return finished_;
}
bool FakeComfyUI::wait_running(std::string_view prompt_id, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Tests only whether the prompt runs now: for one that has already finished this waits out the
  // limit and returns false.
  return changed_.wait_for(lock, limit, [&] { return running_ && running_->id == prompt_id; });
}

// The caller holds mutex_ and must notify changed_ afterwards: broadcast_status() notifies only
// when a session's outbox was empty, and the executor has to wake even with no client connected.
std::string FakeComfyUI::enqueue(std::string client_id, std::string prompt_json, std::vector<ComfyStep> steps,
                                 bool from_client) {
  auto p = std::make_shared<Prompt>();
  p->number = number_++;
  // Numbers start at 0 and ids at 1, so the first prompt is number 0 with id "prompt-1".
  // prompt_ids_ keeps deleted prompts, which keeps ids unique.
  p->id = fmt::format("prompt-{}", prompt_ids_.size() + 1);
  p->client_id = std::move(client_id);
  // Text that does not parse becomes an empty object, so lookups and the queue listing still have
  // an object to work on.
  p->workflow = json::parse(prompt_json).value_or(json::Value(json::Object()));
  p->script.assign(std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
  p->from_client = from_client;
  prompt_ids_.push_back(p->id);
  pending_.push_back(p);
  // After the push, so the count sent to the clients includes this prompt.
  broadcast_status();
  return p->id;
}

// Items as the server lists them: [number, id, workflow, extra data, output
// node ids].
std::string FakeComfyUI::queue_json() const {
  // Needs mutex_ held. execute() cuts the running item out of this text by its literal start and
  // the "queue_pending" part, so a change to the layout must be made there too.
  auto item = [](const Prompt& p) {
    std::string out = fmt::format("[{},{},", p.number, quoted(p.id));
    json::append_value(out, p.workflow);
    out += fmt::format(R"(,{{"client_id":{}}},[]])", quoted(p.client_id));
    return out;
  };
  std::string out = R"({"queue_running":[)";
  if (running_) out += item(*running_);
  out += R"(],"queue_pending":[)";
  for (size_t i = 0; i < pending_.size(); ++i) out += (i ? "," : "") + item(*pending_[i]);
  return out + "]}";
}

Reply FakeComfyUI::answer_prompt(const ReceivedRequest& request) {
  std::string id;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    if (prompt_reply_) return *prompt_reply_;
    auto body = json::parse(request.body);
    const json::Value* prompt = body ? body->find("prompt") : nullptr;
    if (prompt == nullptr) {
      return Reply::text(400,
                         R"({"error":{"type":"no_prompt","message":"No prompt provided","details":"No prompt provided",)"
                         R"("extra_info":{}},"node_errors":{}})",
                         "application/json");
    }
    // Read before enqueue() advances it; the lock held across both makes it the number this prompt
    // gets.
    number = number_;
    id = enqueue(text_member(*body, "client_id"), json::to_text(*prompt), std::move(next_script_), true);
    // A moved-from vector has unspecified contents; clearing it makes sure the next prompt does
    // not inherit steps.
    next_script_.clear();
  }
  changed_.notify_all();
  return Reply::text(200, fmt::format(R"({{"prompt_id":{},"number":{},"node_errors":{{}}}})", quoted(id), number),
                     "application/json");
}

// Removes waiting prompts only; the one that runs is reached through "/interrupt".
// {"delete":["prompt-2"]} drops that prompt and ignores unknown ids, and a body that is not JSON
// changes nothing but still gets a 200.
Reply FakeComfyUI::answer_queue(const ReceivedRequest& request) {
  {
    std::lock_guard lock(mutex_);
    if (maintenance_reply_) return *maintenance_reply_;
    auto body = json::parse(request.body);
    if (body) {
      const json::Value* clear = body->find("clear");
      if (clear && clear->as_bool() && *clear->as_bool()) pending_.clear();
      const json::Value* del = body->find("delete");
      if (const json::Array* ids = del ? del->as_array() : nullptr) {
        for (const auto& v : *ids) {
          auto id = v.as_string();
          if (!id) continue;
          std::erase_if(pending_, [&](const auto& p) { return p->id == *id; });
        }
      }
      broadcast_status();
    }
  }
  changed_.notify_all();
  return Reply::text(200, "");
}

Reply FakeComfyUI::answer_interrupt(const ReceivedRequest& request) {
  {
    std::lock_guard lock(mutex_);
    // Counts requests, including those that interrupt nothing.
    interrupts_++;
    // A body that is not JSON counts as none; a prompt id interrupts only
    // that prompt, and only while it executes.
    auto body = json::parse(request.body);
    const std::string target = body ? text_member(*body, "prompt_id") : std::string();
    // Only raises a flag: play() acts on it before its next step, and its waits for a step end
    // early because of it.
    if (running_ && (target.empty() || target == running_->id)) interrupt_running_ = true;
  }
  changed_.notify_all();
  return Reply::text(200, "");
}

Reply FakeComfyUI::answer_other(const ReceivedRequest& request) {
  constexpr std::string_view kHistory = "/history/";
  if (request.method == "GET" && request.path.starts_with(kHistory)) {
    const std::string id = form_decode(std::string_view(request.path).substr(kHistory.size()));
    std::lock_guard lock(mutex_);
    auto it = history_.find(id);
    // A prompt that still waits or runs looks the same as an unknown one, since history_ is filled
    // only when a prompt ends.
    if (it == history_.end()) return Reply::text(200, "{}", "application/json");
    // The three stored parts are JSON text already and go in without quoting.
    return Reply::text(200,
                       fmt::format(R"({{{}:{{"prompt":{},"outputs":{},"status":{},"meta":{{}}}}}})", quoted(id),
                                   it->second.prompt, it->second.outputs, it->second.status),
                       "application/json");
  }
  if (request.method == "GET" || request.method == "HEAD") return Reply::text(404, "404: Not Found");
  return Reply::text(405, "405: Method Not Allowed");
}

// Needs mutex_ held. It does not wait for room, so status messages may take an outbox past
// kOutboxLimit.
void FakeComfyUI::broadcast_status() {
  const std::uint64_t remaining = pending_.size() + (running_ ? 1 : 0);
  const std::string message = comfy_status_message(remaining, std::nullopt);
  for (auto& [client_id, session] : sessions_) {
    // A handler sleeps only while its outbox is empty, so a push onto a filled one needs no
    // wake-up.
    const bool was_empty = session->outbox.empty();
    session->outbox.push_back({false, message});
    if (was_empty) changed_.notify_all();
  }
}

// Runs on the websocket's handler for as long as the connection lasts. The mutex is held except
// around sends, pings and the final close, so a slow peer does not block the executor or the HTTP
// routes.
void FakeComfyUI::serve_websocket(WsSession& ws) {
  // Counts the websocket as open for the length of this call, whichever way it returns.
  struct Open {
    std::atomic<int>& n;
    explicit Open(std::atomic<int>& c) : n(c) { ++n; }
    ~Open() { --n; }
  } open(open_websockets_);
  ++websockets_accepted_;
  std::string client_id;
  for (const auto& [k, v] : form_decode_pairs(ws.upgrade_request().query)) {
    if (k == "clientId") client_id = v;
  }
  auto me = std::make_shared<Session>();
  std::unique_lock lock(mutex_);
  // A client without an id gets one from the count of websockets accepted so far: if two came
  // before, it becomes "sid-3".
  if (client_id.empty()) client_id = fmt::format("sid-{}", client_ids_.size() + 1);
  client_ids_.push_back(client_id);
  // A client id seen before takes its messages over to the new websocket;
  // the old one stays open but hears nothing more.
  sessions_[client_id] = me;
  // Grows with each websocket of this id and is not lowered when one closes; deliver() and the
  // reconnect step use it to tell a new connection from an old one.
  sessions_opened_[client_id]++;
  // The greeting carries the sid inside "data"; a client whose prompt
  // executes hears the node, without the prompt's id.
  std::string greeting = fmt::format(
      R"({{"type":"status","data":{{"status":{{"exec_info":{{"queue_remaining":{}}}}},"sid":{}}}}})",
      pending_.size() + (running_ ? 1 : 0), quoted(client_id));
  // The lock has been held since the session was registered, so no message can get ahead of the
  // greeting.
  me->outbox.push_front({false, std::move(greeting)});
  if (running_ && running_->client_id == client_id && !running_->last_node.empty()) {
    me->outbox.insert(me->outbox.begin() + 1,
                      {false, fmt::format(R"({{"type":"executing","data":{{"node":{}}}}})", quoted(running_->last_node))});
  }
  // Wakes deliver() or a reconnect step that waits for this client.
  changed_.notify_all();

  Session::End end = Session::End::kNone;
  for (;;) {
    // Comes before the outbox check, so messages still queued at a stop are not sent.
    if (stopping_) break;
    if (!me->outbox.empty()) {
      std::deque<Session::Out> batch;
      // Takes all messages at once, so the sends run without the lock while new messages gather in
      // the emptied outbox.
      batch.swap(me->outbox);
      lock.unlock();
      // The outbox has room again: wakes a deliver() that waits at the limit.
      changed_.notify_all();
      bool sent = true;
      for (auto& m : batch) {
        if (!ws.send({m.binary, std::move(m.data)})) {
          sent = false;
          break;
        }
      }
      lock.lock();
      if (!sent) break;
      // More messages, or an end, may have arrived while the lock was released, so everything is
      // checked again before sleeping.
      continue;
    }
    if (me->end != Session::End::kNone) {
      end = me->end;
      break;
    }
    // Pings find out whether the client went away meanwhile (a write to a
    // closed peer fails).
    if (changed_.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout && me->outbox.empty() &&
        me->end == Session::End::kNone && !stopping_) {
      // Reached only after 100 ms with nothing to send.
      lock.unlock();
      const bool alive = ws.ping("alive");
      lock.lock();
      if (!alive) break;
    }
  }
  // A newer websocket may have taken over the client id; its entry must stay, hence the comparison
  // with `me`.
  if (auto it = sessions_.find(client_id); it != sessions_.end() && it->second == me) sessions_.erase(it);
  // Lets go a deliver() that still holds this session and waits for room no one would make.
  me->gone = true;
  lock.unlock();
  changed_.notify_all();
  // After a stop or a failed write `end` is still kNone, and the handler simply returns.
  if (end == Session::End::kClose) {
    ws.close();
  } else if (end == Session::End::kDrop) {
    ws.drop();
  }
}

// Queues one message for the prompt's client. Called with `lock` held, but the waits release it,
// so sessions, queue and flags may have changed when this returns; the prompt itself stays alive
// as running_.
void FakeComfyUI::deliver(std::unique_lock<std::mutex>& lock, Prompt& prompt, bool binary, std::string data) {
  // Looked up anew on each call, because the client may connect or be replaced during a wait.
  auto session_of = [&]() -> std::shared_ptr<Session> {
    auto it = sessions_.find(prompt.client_id);
    return it == sessions_.end() ? nullptr : it->second;
  };
  auto s = session_of();
  // Waits only if this client has had no websocket at all. One that connected and left again is
  // not waited for, and its messages are lost.
  if (!s && prompt.from_client && !prompt.waited_for_client && sessions_opened_[prompt.client_id] == 0) {
    // The client opened its websocket before it queued; its handler may
    // not have taken it in yet.
    prompt.waited_for_client = true;
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return stopping_ || session_of() != nullptr; });
    s = session_of();
  }
  if (!s) return;  // nobody listens: the message is lost, as on the server
  // With 256 messages queued, the next one waits here until the handler takes the batch, so a slow
  // client holds up the script. A session that ends or a server that stops breaks the wait.
  changed_.wait(lock, [&] { return stopping_ || s->gone || s->outbox.size() < kOutboxLimit; });
  if (stopping_ || s->gone) return;
  const bool was_empty = s->outbox.empty();
  s->outbox.push_back({binary, std::move(data)});
  if (was_empty) changed_.notify_all();
}

// Needs mutex_ held. It only marks the session; the handler does the closing once it has sent what
// was queued. Without a connected client the step does nothing.
void FakeComfyUI::end_session(const std::string& client_id, bool drop) {
  auto it = sessions_.find(client_id);
  if (it == sessions_.end()) return;
  it->second->end = drop ? Session::End::kDrop : Session::End::kClose;
  // It hears nothing more from now on.
  sessions_.erase(it);
  changed_.notify_all();
}

// The executor thread: one prompt at a time, in queue order. The lock is released only inside
// waits, so what happens between two waits looks like a single step to other threads.
void FakeComfyUI::execute() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (stopping_) return;
    running_ = pending_.front();
    pending_.pop_front();
    // An interrupt may have come in while the previous prompt sent its last messages; it must not
    // hit this one.
    interrupt_running_ = false;
    // Wakes wait_running().
    changed_.notify_all();
    play(lock, *running_);
    // A prompt cut short by the stop gets no history entry.
    if (stopping_) return;
    Prompt& p = *running_;
    // Must run while running_ is still set, or the item would be missing.
    std::string queue_item = queue_json();
    // The item alone: queue_json lists it under "queue_running".
    queue_item = queue_item.substr(std::string_view(R"({"queue_running":[)").size());
    // From {"queue_running":[[0,"prompt-1",...]],"queue_pending":[]} this leaves
    // [0,"prompt-1",...].
    queue_item = queue_item.substr(0, queue_item.find(R"(],"queue_pending")"));
    std::string outputs = "{";
    for (const auto& [node, output] : p.outputs) outputs += (outputs.size() > 1 ? "," : "") + quoted(node) + ":" + output;
    outputs += "}";
    std::string messages;
    for (const auto& m : p.messages) messages += (messages.empty() ? "" : ",") + m;
    // play() queues its final message without releasing the lock afterwards, so the handler cannot
    // send it before this entry exists: a client that hears that no node runs finds the history
    // ready.
    history_[p.id] = {std::move(queue_item), std::move(outputs),
                      fmt::format(R"({{"status_str":{},"completed":{},"messages":[{}]}})",
                                  p.succeeded ? "\"success\"" : "\"error\"", p.succeeded, messages)};
    finished_.push_back(p.id);
    // `p` refers into running_, so nothing may use it past this line. The reset comes before the
    // broadcast, which then no longer counts this prompt.
    running_.reset();
    broadcast_status();
    changed_.notify_all();
  }
}

// Runs one prompt's script until a terminal message, an interrupt or a stop. Steps are sent as
// written; messages about this prompt also update its progress, outputs and history on the way.
void FakeComfyUI::play(std::unique_lock<std::mutex>& lock, Prompt& p) {
  auto record = [&](std::string_view type, std::string_view data) {
    p.messages.push_back(fmt::format("[{},{}]", quoted(type), data));
  };
  auto send_state = [&] { deliver(lock, p, false, progress_state_message(p)); };
  // Finds the node's entry or adds one at 0 of 1. The reference holds only until the next entry is
  // added, as that may move the vector's elements.
  auto node_progress = [&](const std::string& node) -> Prompt::NodeProgress& {
    for (auto& n : p.progress) {
      if (n.node == node) return n;
    }
    p.progress.push_back({.node = node});
    return p.progress.back();
  };
  // Brings unfinished nodes to their maximum, so one at 3 of 20 ends at 20 of 20, and sends the
  // state only if that changed something.
  auto finish_running = [&] {
    bool changed = false;
    for (auto& n : p.progress) {
      if (n.finished) continue;
      n.value = n.max;
      n.finished = true;
      changed = true;
    }
    if (changed) send_state();
  };
  const std::string start = fmt::format(R"({{"prompt_id":{},"timestamp":{}}})", quoted(p.id), now_ms());
  record("execution_start", start);
  deliver(lock, p, false, fmt::format(R"({{"type":"execution_start","data":{}}})", start));
  // The server names the nodes it takes from its cache before it runs any;
  // nothing is cached here, and the message comes all the same.
  const std::string cached = fmt::format(R"({{"nodes":[],"prompt_id":{},"timestamp":{}}})", quoted(p.id), now_ms());
  record("execution_cached", cached);
  deliver(lock, p, false, fmt::format(R"({{"type":"execution_cached","data":{}}})", cached));
  for (;;) {
    // A freeze takes hold between steps; a message already queued still goes out.
    changed_.wait(lock, [&] { return stopping_ || !frozen_; });
    if (stopping_) return;
    if (interrupt_running_) {
      interrupted_.push_back(p.id);
      std::string node_type;
      // The type comes from the submitted workflow. Prompts from queue_prompt_of() have an empty
      // one, so their node type is reported as "".
      if (const json::Value* node = p.workflow.find(p.last_node)) node_type = text_member(*node, "class_type");
      std::string executed;
      for (const auto& n : p.executed) executed += (executed.empty() ? "" : ",") + quoted(n);
      const std::string data =
          fmt::format(R"({{"prompt_id":{},"node_id":{},"node_type":{},"executed":[{}],"timestamp":{}}})", quoted(p.id),
                      quoted(p.last_node), quoted(node_type), executed, now_ms());
      record("execution_interrupted", data);
      deliver(lock, p, false, fmt::format(R"({{"type":"execution_interrupted","data":{}}})", data));
      deliver(lock, p, false, comfy_executing_done_message(p.id));
      return;
    }
    if (p.script.empty()) {
      // A node that never returns: only an interrupt or the end of the
      // server moves it.
      changed_.wait(lock, [&] { return stopping_ || interrupt_running_; });
      continue;
    }
    ComfyStep step = std::move(p.script.front());
    p.script.pop_front();
    switch (step.kind) {
      case ComfyStep::Kind::kText: {
        // Scripts are written before the prompt has an id, so they hold a placeholder for it.
        std::string text = replace_all(std::move(step.data), "{prompt_id}", p.id);
        // A copy, since the view would point into `text`, which is moved away below.
        std::string type(message_type(text));
        std::string node;
        if (type == "executing" || type == "executed" || type == "progress" || is_terminal(type)) {
          auto value = json::parse(text);
          const json::Value* data = value ? value->find("data") : nullptr;
          // A scripted message of some other prompt's ending ends nothing.
          if (data == nullptr || text_member(*data, "prompt_id") != p.id) type.clear();
          if (data != nullptr && !type.empty()) {
            // The closing "executing" message has a null node, which reads as "" and so does not
            // count as a node starting.
            node = text_member(*data, "node");
            if (type == "executing" && !node.empty()) p.last_node = node;
            if (type == "executed") {
              p.executed.push_back(node);
              // A node that reports twice keeps only its latest output in the history, though it
              // is listed twice in `executed`.
              if (const json::Value* output = data->find("output")) p.outputs[node] = json::to_text(*output);
            }
            if (type == "progress") {
              // The server's progress hook updates its registry, which
              // sends the nodes' state, before it sends "progress".
              auto number = [&](std::string_view key) {
                // A missing member, or one that is not an unsigned integer, counts as 0.
                const json::Value* v = data->find(key);
                return v && v->as_u64() ? *v->as_u64() : 0;
              };
              Prompt::NodeProgress& n = node_progress(node);
              n.value = number("value");
              n.max = number("max");
              // Progress on a node that had finished sets it running again.
              n.finished = false;
              send_state();
            }
            if (is_terminal(type)) {
              record(type, json::to_text(*data));
              p.succeeded = type == "execution_success";
            }
          }
        }
        // A node ends before the next one starts and before the prompt
        // succeeds; a node that starts is registered at 0 of 1.
        if (type == "execution_success" || (type == "executing" && !node.empty())) finish_running();
        deliver(lock, p, false, std::move(text));
        if (type == "executing" && !node.empty()) {
          Prompt::NodeProgress& n = node_progress(node);
          // Starts over even if the node ran earlier in this prompt; its place in the order stays
          // the same.
          n = {node, 0, 1, false};
          send_state();
        }
        // However a prompt ends, the server then says that no node runs.
        if (is_terminal(type)) {
          deliver(lock, p, false, comfy_executing_done_message(p.id));
          // Steps after a terminal message are not played.
          return;
        }
        break;
      }
      case ComfyStep::Kind::kBinary: deliver(lock, p, true, std::move(step.data)); break;
      case ComfyStep::Kind::kPause:
      case ComfyStep::Kind::kWaitInterrupt:
        // Both kinds wait up to `pause`; an interrupt ends the wait early and is handled at the
        // top of the loop.
        changed_.wait_for(lock, step.pause, [&] { return stopping_ || interrupt_running_; });
        break;
      case ComfyStep::Kind::kWaitReconnect: {
        // Compares counts because the old session may still be registered. Only a websocket opened
        // after this step began ends the wait early; one that came back before it does not.
        const int seen = sessions_opened_[p.client_id];
        changed_.wait_for(lock, step.pause, [&] {
          return stopping_ || interrupt_running_ || (sessions_opened_[p.client_id] != seen && sessions_.contains(p.client_id));
        });
        break;
      }
      // The script goes on after a close or drop; messages up to the client's return find no
      // session and are lost.
      case ComfyStep::Kind::kClose: end_session(p.client_id, false); break;
      case ComfyStep::Kind::kDrop: end_session(p.client_id, true); break;
    }
  }
}

}  // namespace qiro::net::testing
