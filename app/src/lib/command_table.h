#pragma once
// The front end's commands: their fixed names, the calls that carry them,
// the readers of a call's arguments, and the table that binds each name to
// its handler.
//
// Binding a group of commands: write `bind_<group>_commands(CommandTable&)`
// in app/src/handlers/<group>.cc, declare it in handlers/handlers.h and call
// it from `bind_all_commands` (handlers/all.cc). A handler reads its
// arguments through the `CommandContext` in the order its command lists
// them and returns early with the first failure, through `QIRO_CO_TRY`
// (`QIRO_CO_TRY_VOID` where only the failure matters):
//
//   table.bind("get_render", [](CommandContext& ctx) -> runtime::Task<CommandReply> {
//     QIRO_CO_TRY(id, ctx.text("id"));
//     QIRO_CO_TRY(db, ctx.queue_db());
//     ...
//     co_return reply_json(text);  // or reply_null(), reply_string(s), std::unexpected(error text)
//   });
//
// Handlers are coroutines that run on the runtime's workers: heavy or
// blocking work goes to `ctx.runtime().spawn_blocking`. A handler object
// lives as long as its table; it should capture nothing that dies sooner.
// A command that is not bound answers "{name} is not available in this
// build".

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/shared_state.h"
#include "qiro/base/try.h"
#include "qiro/json/reader.h"
#include "qiro/json/value.h"
#include "qiro/runtime/runtime.h"

namespace qiro::app {

// Every command name, in the order of the front end's table.
inline constexpr std::array<std::string_view, 84> kCommandNames = {
    "get_qiro_settings",
    "update_qiro_settings",
    "generate",
    "get_queue",
    "get_render",
    "update_render",
    "delete_render",
    "vae_encode_decode",
    "app_dir",
    "list_render_dir",
    "list_loras_dir",
    "list_app_sub_dir",
    "list_directories",
    "list_render_directories",
    "list_dir",
    "move_to_project",
    "create_render_project",
    "png_load_metadata",
    "get_image_metadata",
    "file_metadata",
    "delete_file",
    "delete_directory",
    "delete_render_file",
    "open_file_in_app",
    "open_finder",
    "reset_venv",
    "system_info",
    "image_resize",
    "find_edges",
    "luma_map",
    "gaussian_blur",
    "invert_image",
    "rotate_image",
    "add_noise_to_image",
    "model_list",
    "hf_list_models",
    "hf_model_info",
    "hf_repo_info",
    "hf_repo_files",
    "hf_file_info",
    "hf_download_file",
    "hf_repo_to_local_folder",
    "hf_cached_repo_files",
    "hf_download_progress",
    "hf_incomplete_downloads",
    "list_huggingface_cache",
    "get_huggingface_token",
    "set_huggingface_token",
    "chat",
    "api_login",
    "api_register",
    "api_get_me",
    "api_update_me",
    "api_logout",
    "set_password",
    "request_reset_password",
    "api_get_user_by_id",
    "get_all_users",
    "api_get_profile_image",
    "api_transfer_credit",
    "network_render_create",
    "network_render_update",
    "network_render_get_by_id",
    "network_render_get_all",
    "network_render_get_all_ids",
    "network_render_delete",
    "network_render_file",
    "network_render_stream",
    "network_render_stream_release",
    "network_render_upload_reference",
    "network_render_retry_reference",
    "worker_create",
    "worker_update",
    "worker_delete",
    "worker_get_by_id",
    "my_workers",
    "worker_available_cloud_gpus",
    "farm_create",
    "my_farms",
    "farm_get_by_id",
    "farm_update",
    "farm_add_user",
    "farm_update_user_access",
    "farm_delete",
};
inline constexpr size_t kCommandCount = kCommandNames.size();

// The only command carried out on the calling thread instead of as a task.
inline constexpr std::string_view kImmediateCommand = "open_finder";

// Commands whose handlers answer from memory or from one point read of a
// database page the cache holds, without waiting on anything: a caller whose
// own thread hands the answer on (the window's) may run them there
// (CommandDispatcher::invoke_in_place) and save two thread hand-offs.
inline constexpr std::array<std::string_view, 2> kInPlaceCommands = {"get_render", "app_dir"};

// The position of the command named exactly `name` (byte for byte, case
// sensitive) in `kCommandNames`. Allocates nothing.
std::optional<size_t> command_index(std::string_view name);

// A call's arguments: a parsed JSON value (an object whose keys are the
// argument names) or a raw byte payload, which no argument accepts.
struct CommandPayload {
  std::variant<json::Value, std::vector<uint8_t>> body;

  static CommandPayload from_value(json::Value value) { return {std::move(value)}; }
  static CommandPayload from_bytes(std::vector<uint8_t> bytes) { return {std::move(bytes)}; }
  // Parses a JSON text; an empty text stands for no arguments ({}).
  static std::expected<CommandPayload, std::string> from_json_text(std::string_view text);
};

// The answer to one call, as JSON text: a success's result, or a failure's
// value (a JSON string holding the error text).
struct CommandAnswer {
  bool ok = false;
  std::string json;

  friend bool operator==(const CommandAnswer&, const CommandAnswer&) = default;
};

// Receives the one answer of a call. Called exactly once for a call that
// was taken, from whatever thread finished it.
using Responder = std::function<void(CommandAnswer)>;
// The per-call stream of a command's answer to the front end (the page's
// `CommandChannel`); may be empty. Each call sends one piece, a JSON text,
// which reaches the channel's handler on the page as its parsed value.
// Pieces sent from one thread (or otherwise one after another) arrive in
// the order sent, and all of them before the call's answer: the stream ends
// when the handler answers, and pieces sent after that are dropped. Safe to
// call from any thread; it never waits for the page. It returns false once
// the stream is closed (the page that opened it was reloaded, left or
// closed): the piece is dropped, and long work for the page can stop.
//
//   auto reader = ctx.channel("reader");
//   if (!reader) co_return std::unexpected(reader.error());
//   if (!(*reader)(R"({"msg":"Hello","status":"Thinking"})")) co_return reply_null();
using StreamSink = std::function<bool(std::string)>;

// One call as the bridge delivers it.
struct CommandCall {
  std::string name;
  CommandPayload payload;
  Responder respond;
  StreamSink stream;
};

// What a handler returns: the JSON text of its result, or its error text
// (answered as a JSON string).
using CommandReply = std::expected<std::string, std::string>;

CommandReply reply_null();
CommandReply reply_json(std::string json_text);
// `text` as a JSON string.
CommandReply reply_string(std::string_view text);

// An argument, or the whole failure text of the call.
template <class T>
using Arg = std::expected<T, std::string>;

// What a handler sees of its call: the argument readers, the shared state
// and the runtime. Every reader returns the whole failure answer on error:
// "invalid args `{key}` for command `{name}`: {reason}".
class CommandContext {
 public:
  CommandContext(std::string_view name, std::shared_ptr<const CommandPayload> payload,
                 std::shared_ptr<const SharedState> state, runtime::Runtime& rt, StreamSink stream = {});

  std::string_view name() const { return name_; }
  runtime::Runtime& runtime() const { return *runtime_; }
  const SharedState& shared() const { return *state_; }

  // A JSON string; absent or null fails.
  Arg<std::string> text(std::string_view key) const;
  // A view into the call's JSON, valid while the context lives.
  Arg<std::string_view> borrowed_text(std::string_view key) const;
  // A JSON string that goes into a request path as one segment: "." and
  // ".." are refused, as they would name another path there.
  Arg<std::string> path_id(std::string_view key) const;
  // A JSON string; absent and null are no value.
  Arg<std::optional<std::string>> optional_text(std::string_view key) const;
  // true or false only.
  Arg<bool> boolean(std::string_view key) const;
  // Integers in the type's range; a number with a fraction or an exponent
  // is refused.
  Arg<uint8_t> u8(std::string_view key) const;
  Arg<uint32_t> u32(std::string_view key) const;
  Arg<uint64_t> u64(std::string_view key) const;
  Arg<int32_t> i32(std::string_view key) const;
  Arg<std::optional<int32_t>> optional_i32(std::string_view key) const;
  // Any number, narrowed to a 32-bit float.
  Arg<float> f32(std::string_view key) const;
  Arg<std::optional<float>> optional_f32(std::string_view key) const;
  // A JSON array of strings; absent and null are no value.
  Arg<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;

  // A record read from the argument's JSON value by `read`, which returns
  // json::Result<T> or std::expected<T, std::string>; its error message is
  // the reason.
  template <class T, class Read>
  Arg<T> record(std::string_view key, Read read) const {
    QIRO_TRY(value, required(key));
    auto r = read(*value);
    if (!r) return std::unexpected(failure(key, error_message(r.error())));
    return std::move(*r);
  }
  template <class T, class Read>
  Arg<std::optional<T>> optional_record(std::string_view key, Read read) const {
    QIRO_TRY(value, optional(key));
    if (value == nullptr) return std::optional<T>();
    auto r = read(*value);
    if (!r) return std::unexpected(failure(key, error_message(r.error())));
    return std::optional<T>(std::move(*r));
  }

  // The shared value of type T; `key` names it only in the failure text.
  template <class T>
  Arg<std::shared_ptr<T>> state(std::string_view key) const {
    auto value = state_->get<T>();
    if (!value) return std::unexpected(missing_state(key));
    return value;
  }
  // The two database handles ("queueDb", "systemDb") and the data root.
  Arg<std::shared_ptr<vask::Database>> queue_db() const;
  Arg<std::shared_ptr<vask::Database>> system_db() const;
  Arg<std::string> data_root() const;
  // The call's stream; fails when the call carries none.
  Arg<StreamSink> channel(std::string_view key) const;

  // "invalid args `{key}` for command `{name}`: {reason}"
  std::string failure(std::string_view key, std::string_view reason) const;

 private:
  // The value under `key`: a failure when the key is absent or the payload
  // is bytes; null is returned as a value.
  Arg<const json::Value*> required(std::string_view key) const;
  // The same with absent and null both given as nullptr.
  Arg<const json::Value*> optional(std::string_view key) const;
  const json::Value* find(std::string_view key) const;
  std::string missing_state(std::string_view key) const;
  static std::string error_message(const std::string& e) { return e; }
  static std::string error_message(const json::JsonReadError& e) { return e.message; }

  std::string name_;
  std::shared_ptr<const CommandPayload> payload_;
  std::shared_ptr<const SharedState> state_;
  runtime::Runtime* runtime_;
  StreamSink stream_;
};

// A command's work: started as its own task with the call's context, which
// lives until the task ends.
using CommandHandler = std::function<runtime::Task<CommandReply>(CommandContext&)>;
// The handler of the command run at once on the calling thread.
using ImmediateHandler = std::function<CommandReply(CommandContext&)>;

// The table of all commands with the handler bound to each. Bind at
// start-up, before the table is shared; afterwards it is read-only and
// safe to read from any thread.
class CommandTable {
 public:
  CommandTable();

  // Binds (or rebinds) the handler of `name`. A name outside the table, or
  // the wrong kind of handler for it, is a programming error: the process
  // stops with a message.
  void bind(std::string_view name, CommandHandler handler);
  void bind_immediate(std::string_view name, ImmediateHandler handler);

  bool is_bound(std::string_view name) const;
  const CommandHandler& handler(size_t index) const { return handlers_[index]; }
  const ImmediateHandler& immediate_handler() const { return immediate_; }

 private:
  std::array<CommandHandler, kCommandCount> handlers_;
  ImmediateHandler immediate_;
};

// Runs `fn` (returning a CommandReply) on the runtime's blocking pool: the
// database work of a command, which waits on the disk. Name the lambda
// before the co_await: g++ 12 destroys the captures of a lambda written
// inside a co_await expression twice.
template <class F>
runtime::Task<CommandReply> blocking(CommandContext& ctx, F fn) {
  return ctx.runtime().spawn_blocking(std::move(fn));
}

}  // namespace qiro::app
