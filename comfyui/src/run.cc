#include "qiro/comfyui/run.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "qiro/comfyui/maintenance.h"
#include "qiro/comfyui/stream.h"
#include "qiro/core/console.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/render_run/render_run.h"
#include "qiro/json/record.h"
#include "qiro/json/writer.h"
#include "qiro/os/debug_text.h"

namespace qiro::comfyui {
namespace {

namespace asio = boost::asio;
using Outcome = std::expected<void, std::string>;

using core::StepVerdict;

std::string execution_error_note(std::string_view node_id, std::string_view node_type, std::string_view exception_type,
                                 std::string_view exception_message) {
  return fmt::format("ComfyUI execution error in node {} ({}): {}: {}", node_id, node_type, exception_type,
                     exception_message);
}
std::string execution_interrupted_note(std::string_view node_id, std::string_view node_type) {
  return fmt::format("ComfyUI execution interrupted at node {} ({})", node_id, node_type);
}

// The same from an event's data as it came (the server's history, or a
// form that did not read), each field that is missing shown as "?".
std::string text_or_unknown(const json::Value& data, std::string_view key) {
  const json::Value* v = data.find(key);
  auto s = v ? v->as_string() : std::nullopt;
  return s ? std::string(*s) : std::string("?");
}
std::string execution_error_note(const json::Value& data) {
  return execution_error_note(text_or_unknown(data, "node_id"), text_or_unknown(data, "node_type"),
                              text_or_unknown(data, "exception_type"), text_or_unknown(data, "exception_message"));
}
std::string execution_interrupted_note(const json::Value& data) {
  return execution_interrupted_note(text_or_unknown(data, "node_id"), text_or_unknown(data, "node_type"));
}

// The record writes of the render-run module as this run takes them: true
// when the run must stop for a cancellation.
std::expected<bool, std::string> cancelled_by(const core::RunResult<StepVerdict>& verdict) {
  if (!verdict) return std::unexpected(verdict.error().message);
  return *verdict == StepVerdict::kCancelled;
}

// Written through a synced temporary file and a rename (save_run_output).
runtime::Task<Outcome> write_task(std::string path, std::string bytes) {
  co_return core::run_outcome_text(core::save_run_output(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
}

// Takes one progress step to where it goes (the stored record, the
// network-render job): true when the run must stop as after a cancel, or
// why it failed. Called by one writer at a time, on the blocking pool.
using StepWrite = std::function<std::expected<bool, std::string>(std::uint64_t step)>;

// The progress steps of a run on their way into the stored record and to
// the network-render job. The run notes each step as it arrives and never
// waits for the disk or the web service; one writer on the blocking pool
// takes the newest step noted by the time it gets to write, so a burst of
// events costs one durable commit (or one report) per commit time instead
// of one per event, and a step that a newer one replaced before it was
// written is never stored. Every write stays a durable commit.
class ProgressMirror {
 public:
  ProgressMirror(StepWrite write, runtime::Executor blocking)
      : shared_(std::make_shared<Shared>(std::move(write))), blocking_(std::move(blocking)) {}

  // Notes `step` as the newest; starts the writer when none runs. False
  // when the writes so far found a cancellation or failed (see below).
  bool note(std::uint64_t step) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->ended()) return false;
      shared_->newest = step;
      if (shared_->writing) return true;
      shared_->writing = true;
    }
    asio::post(blocking_, [s = shared_] { drain(*s); });
    return true;
  }

  // What the writes so far found: the record stored as CANCELED (a CANCEL
  // found, or CANCELED already there) or the network job withdrawn, or why
  // a write failed. After either, nothing more is written.
  bool cancelled() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->cancelled;
  }
  std::optional<std::string> failure() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->failure;
  }

  // Waits until no write is under way and the newest noted step is stored.
  runtime::Task<void> settle() { co_await asio::co_spawn(blocking_, settle_task(shared_), asio::use_awaitable); }

 private:
  struct Shared {
    explicit Shared(StepWrite w) : write(std::move(w)) {}
    bool ended() const { return cancelled || failure.has_value(); }

    StepWrite write;  // used by the one writer that has `writing` set
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::optional<std::uint64_t> newest;  // noted, not yet being written
    bool writing = false;                 // a writer owns the store
    bool cancelled = false;
    std::optional<std::string> failure;
  };

  // Stores the newest step until none is left; runs on the blocking pool
  // with `writing` set, and clears it.
  static void drain(Shared& s) {
    std::unique_lock lock(s.mutex);
    while (s.newest && !s.ended()) {
      const std::uint64_t step = *s.newest;
      s.newest.reset();
      lock.unlock();
      auto stored = s.write(step);
      lock.lock();
      if (!stored) {
        s.failure = std::move(stored.error());
      } else {
        s.cancelled = s.cancelled || *stored;
      }
    }
    s.writing = false;
    s.idle.notify_all();
  }

  // On the blocking pool: waits for a writer under way (it was posted
  // before this task, so it runs or has run), then writes what is left.
  static runtime::Task<void> settle_task(std::shared_ptr<Shared> s) {
    {
      std::unique_lock lock(s->mutex);
      s->idle.wait(lock, [&] { return !s->writing; });
      if (!s->newest || s->ended()) co_return;
      s->writing = true;
    }
    drain(*s);
  }

  std::shared_ptr<Shared> shared_;
  runtime::Executor blocking_;
};

class Run {
 public:
  Run(ComfyRunInput input, runtime::Executor blocking)
      : in_(std::move(input)),
        blocking_(std::move(blocking)),
        network_(core::RunTarget{.network_render_id = in_.network_render_id, .reporter = in_.reporter}) {}

  runtime::Task<Outcome> go();
  // The id of the prompt queued; empty before.
  const std::string& prompt_id() const { return prompt_id_; }
  // Waits until the progress noted so far is stored; the run's caller
  // records the outcome next, and no step may land after it.
  runtime::Task<void> settle() {
    if (progress_) co_await progress_->settle();
  }
  // Gives the stored record back the note that the reconnecting note
  // replaced, if that still stands.
  void clear_unreachable();

 private:
  // Applies `change` to the stored record unless it holds CANCEL or
  // CANCELED; true when the run must stop for a cancellation.
  std::expected<bool, std::string> mirror(
      const std::function<core::RunResult<StepVerdict>(vask::Database&, std::string_view)>& write);
  // Reads the stored record; true when a cancellation was asked for.
  std::expected<bool, std::string> cancel_requested();
  runtime::Task<Outcome> cancel();
  bool stopping() const { return in_.stop_requested && in_.stop_requested(); }
  runtime::Task<Outcome> stop();
  // Takes this run's prompt off the server: out of its queue while it
  // waits, interrupted while it executes; never another client's prompt.
  runtime::Task<void> withdraw_prompt();
  // The reconnecting state in the stored record's note: set at a failed
  // reconnection (once), taken back when connected again or at the end.
  void note_unreachable(const ComfyClientError& error);
  runtime::Task<Outcome> save_images(const std::string& node, const ExecutedOutput& output);
  // Follows what the events say of this run's prompt: executing or not.
  void note_execution(const ComfyEvent& event);
  // After a reconnection events may have been lost, and a restarted server
  // forgets its prompts: asks the server. Nothing while the prompt is
  // queued or executes; otherwise how the run ends.
  runtime::Task<std::optional<Outcome>> ask_after_reconnect();
  runtime::Task<Outcome> finish_success();
  runtime::Task<std::optional<ComfyStreamItem>> next_or_tick(ComfyEventReceiver& events);
  // Notes a progress step for the stored record; false when the progress
  // writes have something to report (progress_finding).
  bool note_progress(std::uint64_t step);
  // What the progress writes found: an error to end with, or Cancelled.
  runtime::Task<std::optional<Outcome>> progress_finding();

  ComfyRunInput in_;
  runtime::Executor blocking_;
  // The network half of the render-run module: the job's step reports.
  core::RenderRun network_;
  std::optional<ComfyClient> client_;
  std::optional<ProgressMirror> progress_;
  std::string prompt_id_;
  std::string address_;
  // The prompt executes on the server (its execution started and has not
  // ended), as the events tell.
  bool executing_ = false;
  size_t images_saved_ = 0;
  // Nodes whose images are saved: a prompt whose end was missed saves the
  // others from the server's history.
  std::set<std::string> saved_nodes_;
  bool tick_ = false;
  std::string line_;  // the progress line, its buffer kept across events
  std::chrono::steady_clock::time_point cancel_checked_ = std::chrono::steady_clock::now();
  // While the reconnecting note stands: the note it replaced, and its text.
  std::optional<std::optional<std::string>> note_before_;
  std::string unreachable_note_;
};

std::expected<bool, std::string> Run::mirror(
    const std::function<core::RunResult<StepVerdict>(vask::Database&, std::string_view)>& write) {
  auto id = core::run_record_id(in_.queue_db, in_.queue_render_id);
  if (!id) return false;
  return cancelled_by(write(*in_.queue_db, *id));
}

std::expected<bool, std::string> Run::cancel_requested() {
  if (!in_.queue_db || !in_.queue_render_id) return false;
  auto asked = core::run_cancel_asked(*in_.queue_db, *in_.queue_render_id);
  if (!asked) return std::unexpected(asked.error().message);
  return *asked;
}

bool Run::note_progress(std::uint64_t step) {
  auto id = core::run_record_id(in_.queue_db, in_.queue_render_id);
  if (!id && !network_.reports_network()) return true;
  if (!progress_) {
    // The local record first, then the job, as the render-run module
    // orders a step. The module sends the job only a rising step: a later
    // node's bar that starts again from 1 (a second sampler, a tiled
    // decode) is not reported, nor a bar held at its end.
    std::optional<std::string> record;
    if (id) record = std::string(*id);
    StepWrite write = [db = in_.queue_db, record = std::move(record), network = network_](std::uint64_t i) mutable
        -> std::expected<bool, std::string> {
      if (record) {
        auto stored = cancelled_by(core::store_run_step(*db, *record, i, core::RenderStatus::kRendering));
        if (!stored || *stored) return stored;
      }
      return network.report_network_step(i) == StepVerdict::kCancelled;
    };
    progress_.emplace(std::move(write), blocking_);
  }
  return progress_->note(step);
}

runtime::Task<std::optional<Outcome>> Run::progress_finding() {
  if (!progress_) co_return std::nullopt;
  if (auto failure = progress_->failure()) co_return Outcome(std::unexpected(std::move(*failure)));
  if (progress_->cancelled()) co_return co_await cancel();
  co_return std::nullopt;
}

runtime::Task<Outcome> Run::cancel() {
  // No progress write may follow; then CANCELED is stored before the
  // server is told: it may be slow to answer.
  co_await settle();
  auto stored = mirror(core::store_run_cancel_check);
  co_await withdraw_prompt();
  if (!stored) co_return std::unexpected(stored.error());
  co_return std::unexpected(std::string(core::kRunCancelledText));
}

void Run::note_unreachable(const ComfyClientError& error) {
  if (note_before_) return;
  auto id = core::run_record_id(in_.queue_db, in_.queue_render_id);
  if (!id) return;
  const std::string note = comfy_unreachable_note(address_, to_string(error));
  std::optional<std::string> before;
  auto stored = core::queue_table_update_if(*in_.queue_db, *id, [&](core::RenderModelV3& r) {
    if (core::is_settled(r)) return false;
    before = r.notes;
    r.notes = note;
    return true;
  });
  if (!stored) {
    core::say_error("The render's note could not be stored: " + stored.error().message);
    return;
  }
  if (stored->outcome == core::UpdateOutcome::kStored) {
    note_before_ = std::move(before);
    unreachable_note_ = note;
  }
}

void Run::clear_unreachable() {
  if (!note_before_) return;
  auto id = core::run_record_id(in_.queue_db, in_.queue_render_id);
  std::optional<std::string> before = std::move(*note_before_);
  note_before_.reset();
  if (!id) return;
  // Only the note this run wrote goes: one written since (the runner's, a
  // user's) stays.
  auto stored = core::queue_table_update_if(*in_.queue_db, *id, [&](core::RenderModelV3& r) {
    if (r.notes != unreachable_note_) return false;
    r.notes = before;
    return true;
  });
  if (!stored) core::say_error("The render's note could not be stored: " + stored.error().message);
}

runtime::Task<Outcome> Run::stop() {
  // The render is queued again and renders anew: nothing should keep the
  // server busy with this prompt meanwhile.
  co_await withdraw_prompt();
  co_return std::unexpected(std::string(kComfyStoppedText));
}

runtime::Task<void> Run::withdraw_prompt() {
  if (!client_ || prompt_id_.empty()) co_return;
  // A server that stopped answering gets a short wait for each request,
  // and nothing more once one has timed out.
  ComfyClient client = *client_;
  client.options.timeouts = in_.withdraw_timeouts;
  auto warn = [](std::string_view what, const ComfyClientError& e) {
    core::say(fmt::format("WARNING could not {} the ComfyUI prompt: {}", what, error_note(e)));
    return e.net_kind == net::ErrorKind::kTimeout;
  };
  bool interrupt = executing_;
  if (!interrupt) {
    // Waiting behind other prompts, or just started without our having
    // heard of it yet: the queue tells which once it is out of the queue.
    auto deleted = co_await delete_queued_prompt(client, prompt_id_);
    if (!deleted && warn("remove", deleted.error())) co_return;
    auto queue = co_await get_queue(client);
    if (!queue && warn("look for", queue.error())) co_return;
    interrupt = queue && queue->runs(prompt_id_);
  }
  if (interrupt) {
    auto interrupted = co_await interrupt_prompt(client, prompt_id_);
    if (!interrupted) warn("interrupt", interrupted.error());
  }
}

void Run::note_execution(const ComfyEvent& event) {
  if (auto* e = std::get_if<ExecutionStartEvent>(&event)) {
    if (e->data.prompt_id == prompt_id_) executing_ = true;
  } else if (auto* e = std::get_if<ExecutingEvent>(&event)) {
    // A node of this prompt executes; none: the prompt has ended.
    if (e->data.prompt_id == prompt_id_) executing_ = e->data.node.has_value();
  } else if (auto* e = std::get_if<ExecutionCachedEvent>(&event)) {
    if (e->data.prompt_id == prompt_id_) executing_ = true;
  }
}

runtime::Task<Outcome> Run::finish_success() {
  // The server is trusted for these as for the run itself.
  MaintenanceOptions maintenance;
  maintenance.tls = in_.client_options.tls;
  co_await comfyui_clear_queue(address_, maintenance);
  auto freed = co_await comfyui_free_memory(address_, maintenance);
  if (freed) {
    core::say("Memory freed successfully: " + *freed);
  } else {
    core::say_error("Error freeing memory: " + freed.error());
  }
  co_return Outcome{};
}

runtime::Task<std::optional<Outcome>> Run::ask_after_reconnect() {
  if (!client_ || prompt_id_.empty()) co_return std::nullopt;
  // The queue first: a prompt leaves it and enters the history at once, so
  // one found in neither has been forgotten.
  auto queue = co_await get_queue(*client_);
  if (!queue) {
    core::say("WARNING could not ask ComfyUI about the prompt: " + error_note(queue.error()));
    co_return std::nullopt;
  }
  if (queue->holds(prompt_id_)) {
    executing_ = queue->runs(prompt_id_);
    co_return std::nullopt;
  }
  executing_ = false;
  auto history = co_await prompt_history(*client_, prompt_id_);
  if (!history) {
    core::say("WARNING could not ask ComfyUI about the prompt: " + error_note(history.error()));
    co_return std::nullopt;
  }
  if (!*history) {
    co_return Outcome(std::unexpected(std::string(kComfyPromptForgottenText)));
  }
  const ComfyHistoryEntry& entry = **history;
  for (const auto& [type, data] : entry.messages) {
    if (type == "execution_error") co_return Outcome(std::unexpected(execution_error_note(data)));
    if (type == "execution_interrupted") co_return Outcome(std::unexpected(execution_interrupted_note(data)));
  }
  if (entry.status_str && *entry.status_str != "success") {
    co_return Outcome(std::unexpected(fmt::format("ComfyUI ended the prompt with the status {}", *entry.status_str)));
  }
  for (const auto& [node, output] : entry.outputs) {
    if (saved_nodes_.contains(node)) continue;
    auto saved = co_await save_images(node, output);
    if (!saved) co_return saved;
  }
  co_return co_await finish_success();
}

runtime::Task<Outcome> Run::save_images(const std::string& node, const ExecutedOutput& output) {
  saved_nodes_.insert(node);
  if (!output.images) co_return Outcome{};
  for (const FileInfo& file : *output.images) {
    auto bytes = co_await view_file(*client_, file);
    if (!bytes) co_return std::unexpected(error_note(bytes.error()));
    if (!in_.render.filename) co_return std::unexpected(std::string("The render has no output file name"));
    const auto path = core::run_output_path(*in_.render.filename, images_saved_);
    auto written = co_await asio::co_spawn(blocking_, write_task(path, std::move(*bytes)), asio::use_awaitable);
    if (!written) co_return written;
    ++images_saved_;
  }
  co_return Outcome{};
}

runtime::Task<std::optional<ComfyStreamItem>> Run::next_or_tick(ComfyEventReceiver& events) {
  // Short waits when someone may ask the program to stop; the stored record
  // is still read only every `cancel_poll`.
  auto limit = in_.stop_requested ? std::min(in_.cancel_poll, in_.stop_poll) : in_.cancel_poll;
  auto wait = co_await next_stream_item_within(events, limit);
  tick_ = wait.timed_out;
  co_return std::move(wait.item);
}

runtime::Task<Outcome> Run::go() {
  if (!in_.render.json_data) co_return std::unexpected(std::string("No workflow"));
  const std::string workflow = *in_.render.json_data;
  core::say("in comfyui run for \n\n " + workflow);
  auto loading = mirror([](vask::Database& db, std::string_view id) {
    return core::store_run_status(db, id, core::RenderStatus::kLoading);
  });
  if (!loading) co_return std::unexpected(loading.error());
  if (*loading) co_return std::unexpected(std::string(core::kRunCancelledText));

  if (stopping()) co_return co_await stop();
  auto address = comfy_url_from_settings(in_.system_db.get());
  if (!address) co_return std::unexpected(address.error());
  address_ = *address;
  auto executor = co_await asio::this_coro::executor;
  auto connection =
      co_await comfy_client_connect(in_.events_executor.value_or(executor), *address, in_.client_options);
  if (!connection) co_return std::unexpected(error_note(connection.error()));
  client_ = (*connection)->client;
  ComfyEventReceiver events = std::move((*connection)->events);
  auto prompt = co_await queue_prompt(*client_, workflow);
  if (!prompt) co_return std::unexpected(error_note(prompt.error()));
  prompt_id_ = prompt->prompt_id;

  for (;;) {
    // Events already waiting are taken without suspending.
    tick_ = false;
    auto item = try_next_stream_item(events);
    if (!item) item = co_await next_or_tick(events);
    if (stopping()) co_return co_await stop();
    if (tick_) {
      // A cancel or a withdrawn job that the last step's write found, while
      // the server is silent after it.
      if (auto found = co_await progress_finding()) co_return std::move(*found);
      const auto now = std::chrono::steady_clock::now();
      if (now - cancel_checked_ < in_.cancel_poll) continue;
      cancel_checked_ = now;
      auto asked = cancel_requested();
      if (!asked) co_return std::unexpected(asked.error());
      if (*asked) co_return co_await cancel();
      continue;
    }
    if (!item) break;
    if (auto* error = std::get_if<ComfyClientError>(&*item)) co_return std::unexpected(to_string(*error));
    if (auto* connection_event = std::get_if<ComfyConnectionEvent>(&*item)) {
      core::say("WARNING receive connection event " + debug_text(*connection_event));
      if (connection_event->kind == ComfyConnectionEvent::Kind::kWSReconnectError && connection_event->error) {
        note_unreachable(*connection_event->error);
      }
      if (connection_event->kind == ComfyConnectionEvent::Kind::kWSReconnectSuccess) {
        clear_unreachable();
        if (auto ended = co_await ask_after_reconnect()) {
          if (!*ended) co_return std::move(*ended);
          break;
        }
      }
      continue;
    }
    auto& event = std::get<ComfyEvent>(*item);
    note_execution(event);
    if (auto* p = std::get_if<ProgressEvent>(&event)) {
      line_.assign("receive process event ");
      json::append_record_debug(line_, p->data);
      line_ += ' ';
      core::say(line_);
      if (!note_progress(p->data.value)) {
        if (auto found = co_await progress_finding()) co_return std::move(*found);
      }
    } else if (auto* e = std::get_if<ExecutedEvent>(&event)) {
      if (e->data.prompt_id != prompt_id_ || !e->data.output) continue;
      auto saved = co_await save_images(e->data.node, *e->data.output);
      if (!saved) co_return saved;
    } else if (auto* e = std::get_if<ExecutionErrorEvent>(&event)) {
      if (e->data.prompt_id != prompt_id_) continue;
      co_return std::unexpected(execution_error_note(e->data.node_id, e->data.node_type, e->data.exception_type,
                                                     e->data.exception_message));
    } else if (auto* e = std::get_if<ExecutionInterruptedEvent>(&event)) {
      if (e->data.prompt_id != prompt_id_) continue;
      co_return std::unexpected(execution_interrupted_note(e->data.node_id, e->data.node_type));
    } else if (auto* e = std::get_if<ExecutionSuccessEvent>(&event)) {
      if (e->data.prompt_id != prompt_id_) continue;
      co_await finish_success();
      break;
    } else if (auto* u = std::get_if<UnknownEvent>(&event)) {
      const json::Value* type = u->value.find("type");
      const auto type_text = type ? type->as_string() : std::nullopt;
      if (type_text == std::optional<std::string_view>("crystools.monitor")) continue;
      core::say("WARNING receive unknown comfy event " + json_value_debug(u->value));
      // An ending of this prompt in a form not read above still ends the
      // run: waiting on would hang the queue.
      const json::Value* data = u->value.find("data");
      const json::Value* prompt = data ? data->find("prompt_id") : nullptr;
      if (!type_text || !prompt || prompt->as_string() != std::optional<std::string_view>(prompt_id_)) continue;
      if (*type_text == "execution_error") co_return std::unexpected(execution_error_note(*data));
      if (*type_text == "execution_interrupted") co_return std::unexpected(execution_interrupted_note(*data));
      if (*type_text == "execution_success") {
        co_await finish_success();
        break;
      }
    }
  }
  // The newest step is stored before the run counts as done.
  co_await settle();
  if (progress_) {
    if (auto failure = progress_->failure()) co_return std::unexpected(std::move(*failure));
    // The server has finished: nothing is left to interrupt there.
    if (progress_->cancelled()) co_return std::unexpected(std::string(core::kRunCancelledText));
  }
  if (images_saved_ == 0) co_return std::unexpected(std::string("ComfyUI finished without an image"));
  co_return Outcome{};
}

}  // namespace

std::string comfy_unreachable_note(std::string_view address, std::string_view failure) {
  return fmt::format("The ComfyUI server at {} cannot be reached; reconnecting every second ({})", address, failure);
}

std::string json_value_debug(const json::Value& v) {
  std::string out;
  switch (v.kind()) {
    case json::Kind::kNull: return "Null";
    case json::Kind::kBool: return *v.as_bool() ? "Bool(true)" : "Bool(false)";
    case json::Kind::kNumber:
      out = "Number(";
      json::append_value(out, v);
      return out + ")";
    case json::Kind::kString:
      out = "String(";
      os::append_debug_quoted(out, *v.as_string());
      return out + ")";
    case json::Kind::kArray: {
      out = "Array [";
      bool first = true;
      for (const auto& e : *v.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += json_value_debug(e);
      }
      return out + "]";
    }
    case json::Kind::kObject: {
      out = "Object {";
      bool first = true;
      for (const auto& [k, e] : *v.as_object()) {
        if (!first) out += ", ";
        first = false;
        os::append_debug_quoted(out, k);
        out += ": " + json_value_debug(e);
      }
      return out + "}";
    }
  }
  return out;
}

runtime::Task<std::expected<void, std::string>> comfyui_run(ComfyRunInput input, runtime::Executor blocking) {
  Run run(std::move(input), std::move(blocking));
  auto out = co_await run.go();
  run.clear_unreachable();
  // Whichever way the run ended, no step is written after its caller
  // stores the outcome.
  co_await run.settle();
  // A prompt whose run failed may still wait on the server (a lost
  // connection, a withdrawal that did not get through): the next clearing
  // of the queue removes it.
  if (!out) note_prompt_left_behind(run.prompt_id());
  co_return out;
}

}  // namespace qiro::comfyui
