#include "qiro/net/testing/fake_comfyui.h"

#include <iterator>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/net/url.h"

namespace qiro::net::testing {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string file_key(std::string_view filename, std::string_view subfolder, std::string_view type) {
  return fmt::format("{}\n{}\n{}", filename, subfolder, type);
}

// The value of "client_id" in a compact prompt body.
std::string client_id_of(std::string_view body) {
  constexpr std::string_view kKey = "\"client_id\":\"";
  auto at = body.find(kKey);
  if (at == std::string_view::npos) return {};
  at += kKey.size();
  auto end = body.find('"', at);
  return end == std::string_view::npos ? std::string() : std::string(body.substr(at, end - at));
}

}  // namespace

std::string comfy_status_message(std::uint64_t queue_remaining, std::optional<std::string> sid) {
  return fmt::format(R"({{"type":"status","data":{{"status":{{"exec_info":{{"queue_remaining":{}}}}}}}{}}})",
                     queue_remaining, sid ? ",\"sid\":" + quoted(*sid) : std::string());
}
std::string comfy_progress_message(std::uint64_t value, std::uint64_t max) {
  return fmt::format(R"({{"type":"progress","data":{{"value":{},"max":{}}}}})", value, max);
}
std::string comfy_executing_message(std::string_view node, std::string_view prompt_id) {
  return fmt::format(R"({{"type":"executing","data":{{"node":{},"display_node":{},"prompt_id":{}}}}})", quoted(node),
                     quoted(node), quoted(prompt_id));
}
std::string comfy_executed_message(std::string_view node, std::string_view filename, std::string_view type,
                                   std::string_view prompt_id) {
  return fmt::format(
      R"({{"type":"executed","data":{{"node":{},"prompt_id":{},"output":{{"images":[{{"filename":{},"subfolder":"","type":{}}}]}}}}}})",
      quoted(node), quoted(prompt_id), quoted(filename), quoted(type));
}
std::string comfy_success_message(std::string_view prompt_id) {
  return fmt::format(R"({{"type":"execution_success","data":{{"prompt_id":{},"timestamp":1}}}})", quoted(prompt_id));
}
std::string comfy_error_message(std::string_view node_id, std::string_view exception_message,
                                std::string_view prompt_id) {
  return fmt::format(
      R"({{"type":"execution_error","data":{{"prompt_id":{},"node_id":{},"node_type":"KSampler","executed":[],)"
      R"("exception_message":{},"exception_type":"RuntimeError","traceback":["line 1"],)"
      R"("current_inputs":{{}},"current_outputs":{{}}}}}})",
      quoted(prompt_id), quoted(node_id), quoted(exception_message));
}
std::string comfy_interrupted_message(std::string_view node_id, std::string_view prompt_id) {
  return fmt::format(
      R"({{"type":"execution_interrupted","data":{{"prompt_id":{},"node_id":{},"node_type":"KSampler","executed":[]}}}})",
      quoted(prompt_id), quoted(node_id));
}

std::expected<std::unique_ptr<FakeComfyUI>, std::string> FakeComfyUI::start(ServerOptions options) {
  QIRO_TRY(server, TestServer::start(options));
  std::unique_ptr<FakeComfyUI> fake(new FakeComfyUI());
  fake->server_ = std::move(server);
  FakeComfyUI* self = fake.get();
  self->server_->route("POST", "/prompt", [self](const ReceivedRequest& r) { return self->answer_prompt(r); });
  self->server_->route("GET", "/view", [self](const ReceivedRequest& r) {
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
  for (const char* path : {"/queue", "/free"}) {
    self->server_->route("POST", path, [self](const ReceivedRequest&) {
      std::lock_guard lock(self->mutex_);
      return self->maintenance_reply_;
    });
  }
  self->server_->route("POST", "/interrupt", [self](const ReceivedRequest&) {
    {
      std::lock_guard lock(self->mutex_);
      self->interrupts_++;
    }
    self->changed_.notify_all();
    return Reply::text(200, "", "application/json");
  });
  self->server_->websocket("/ws", [self](WsSession& s) { self->serve_websocket(s); });
  return fake;
}

FakeComfyUI::~FakeComfyUI() { stop(); }

void FakeComfyUI::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (server_) server_->stop();
}

std::string FakeComfyUI::url() const {
  std::string u = server_->url("/");
  u.pop_back();
  return u;
}
std::uint16_t FakeComfyUI::port() const { return server_->port(); }

void FakeComfyUI::set_script(std::vector<ComfyStep> steps) {
  std::lock_guard lock(mutex_);
  script_.assign(std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
}
void FakeComfyUI::resume_prompt(std::string client_id, std::string prompt_id) {
  {
    std::lock_guard lock(mutex_);
    queued_[std::move(client_id)] = std::move(prompt_id);
  }
  changed_.notify_all();
}
void FakeComfyUI::set_prompt_reply(std::optional<Reply> reply) {
  std::lock_guard lock(mutex_);
  prompt_reply_ = std::move(reply);
}
void FakeComfyUI::add_file(std::string filename, std::string subfolder, std::string type, std::string bytes) {
  std::lock_guard lock(mutex_);
  files_[file_key(filename, subfolder, type)] = std::move(bytes);
}
void FakeComfyUI::set_maintenance_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  maintenance_reply_ = std::move(reply);
}
std::vector<std::string> FakeComfyUI::websocket_client_ids() const {
  std::lock_guard lock(mutex_);
  return client_ids_;
}
std::vector<std::string> FakeComfyUI::prompt_ids() const {
  std::lock_guard lock(mutex_);
  return prompt_ids_;
}

Reply FakeComfyUI::answer_prompt(const ReceivedRequest& request) {
  std::string prompt_id;
  {
    std::lock_guard lock(mutex_);
    if (prompt_reply_) return *prompt_reply_;
    prompt_id = fmt::format("prompt-{}", prompt_ids_.size() + 1);
    prompt_ids_.push_back(prompt_id);
    queued_[client_id_of(request.body)] = prompt_id;
  }
  changed_.notify_all();
  return Reply::text(200,
                     fmt::format(R"({{"prompt_id":"{}","number":{},"node_errors":{{}}}})", prompt_id,
                                 prompt_ids().size()),
                     "application/json");
}

void FakeComfyUI::serve_websocket(WsSession& session) {
  struct Open {
    std::atomic<int>& n;
    explicit Open(std::atomic<int>& c) : n(c) { ++n; }
    ~Open() { --n; }
  } open(open_websockets_);
  ++websockets_accepted_;
  std::string client_id;
  for (const auto& [k, v] : form_decode_pairs(session.upgrade_request().query)) {
    if (k == "clientId") client_id = v;
  }
  {
    std::lock_guard lock(mutex_);
    client_ids_.push_back(client_id);
  }
  if (!session.send({false, comfy_status_message(0, client_id)})) return;

  // Wait for this client's prompt; the pings find out whether the client
  // went away meanwhile (a write to a closed peer fails).
  std::string prompt_id;
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopping_) return;
      if (auto it = queued_.find(client_id); it != queued_.end()) {
        prompt_id = it->second;
        break;
      }
      changed_.wait_for(lock, std::chrono::milliseconds(100));
      lock.unlock();
      const bool alive = session.ping("alive");
      lock.lock();
      if (!alive) return;
    }
  }

  // Steps are taken from the shared script, so a client that reconnects
  // continues where the broken connection stopped.
  for (;;) {
    ComfyStep step;
    int interrupts_seen = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || script_.empty()) break;
      step = std::move(script_.front());
      script_.pop_front();
      interrupts_seen = interrupts_.load();
    }
    switch (step.kind) {
      case ComfyStep::Kind::kText:
        if (!session.send({false, replace_all(step.data, "{prompt_id}", prompt_id)})) return;
        break;
      case ComfyStep::Kind::kBinary:
        if (!session.send({true, step.data})) return;
        break;
      case ComfyStep::Kind::kPause: {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, step.pause, [&] { return stopping_; });
        break;
      }
      case ComfyStep::Kind::kWaitInterrupt: {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, step.pause, [&] { return stopping_ || interrupts_.load() != interrupts_seen; });
        break;
      }
      case ComfyStep::Kind::kClose: session.close(); return;
      case ComfyStep::Kind::kDrop: session.drop(); return;
    }
  }
  while (session.read()) {
  }
}

}  // namespace qiro::net::testing
