/*
 * Turns a command name into its index in `kCommandNames`, reads a call's arguments with uniform
 * failure texts, and keeps the handler bound to each command. Lookup goes through an index grouped
 * by name length at compile time, which `bind` and `is_bound` share. The typed argument readers
 * all end in `required` or `optional`, which tell a byte payload from a missing key, and `failure`
 * adds the key and command name to the reason. Handlers get the databases and data root from the
 * shared state, which must be published before a command that needs them runs.
 */
#include "lib/command_table.h"

#include <fmt/format.h>

#include <cstdlib>

#include "lib/console.h"
#include "qiro/base/try.h"
#include "qiro/json/record.h"
#include "qiro/json/writer.h"

namespace qiro::app {

namespace {

constexpr size_t kMaxNameLength = 31;

// The command indices grouped by name length, built at compile time: a
// lookup compares the name only with the commands of its own length.
struct NamesByLength {
  // Positions in `kCommandNames`, shortest names first and in table order within one length.
  std::array<uint8_t, kCommandCount> order{};
  // Names of length n occupy `order[start[n]]` up to but excluding `order[start[n + 1]]`. The
  // extra last entry gives length 31 an end too.
  std::array<uint8_t, kMaxNameLength + 2> start{};
};

// One pass over the names per length. "chat" is the only name of 4 bytes and "app_dir" the only
// one of 7, so `order` begins 48, 8 and `start[4]` is 0, `start[5]` to `start[7]` are 1 and
// `start[8]` is 2.
constexpr NamesByLength group_by_length() {
  NamesByLength g;
  size_t n = 0;
  for (size_t len = 0; len <= kMaxNameLength; ++len) {
    g.start[len] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < kCommandCount; ++i) {
      if (kCommandNames[i].size() == len) g.order[n++] = static_cast<uint8_t>(i);
    }
  }
  g.start[kMaxNameLength + 1] = static_cast<uint8_t>(n);
  return g;
}

constexpr NamesByLength kByLength = group_by_length();

constexpr bool names_fit() {
  for (auto name : kCommandNames) {
    if (name.size() < 4 || name.size() > kMaxNameLength) return false;
  }
  // A name left out of the grouping could never be found. Comparing the final count also catches a
  // table too large for the `uint8_t` entries, as the wrapped count would differ.
  return kByLength.start[kMaxNameLength + 1] == kCommandCount;
}
static_assert(names_fit(), "command names are 4 to 31 bytes long");

}  // namespace

std::optional<size_t> command_index(std::string_view name) {
  // Keeps `start[size + 1]` inside the array: a length of 31 reads its last entry, 32 would read
  // past it.
  if (name.size() > kMaxNameLength) return std::nullopt;
  // Lengths that no command has give an empty range, the empty name included. "app_dir" scans from
  // 1 to 2, a single comparison.
  for (size_t k = kByLength.start[name.size()]; k < kByLength.start[name.size() + 1]; ++k) {
    if (kCommandNames[kByLength.order[k]] == name) return kByLength.order[k];
  }
  return std::nullopt;
}

std::expected<CommandPayload, std::string> CommandPayload::from_json_text(std::string_view text) {
  // Text of nothing but JSON whitespace also counts as no arguments; the parser never sees it.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return from_value(json::Object());
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error().to_string());
  return from_value(std::move(*value));
}

// Success and failure are both `std::string`, so a plain return means success and a failure must
// be wrapped in `std::unexpected`.
CommandReply reply_null() { return std::string("null"); }
// The text is passed on unchecked, so the caller must supply complete, valid JSON.
CommandReply reply_json(std::string json_text) { return json_text; }
CommandReply reply_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// The name is copied and the payload shared, so both last as long as the context. The runtime is
// only pointed to and must outlive it.
CommandContext::CommandContext(std::string_view name, std::shared_ptr<const CommandPayload> payload,
                               std::shared_ptr<const SharedState> state, runtime::Runtime& rt, StreamSink stream)
    : name_(name), payload_(std::move(payload)), state_(std::move(state)), runtime_(&rt), stream_(std::move(stream)) {}

std::string CommandContext::failure(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name_, reason);
}

std::string CommandContext::missing_state(std::string_view key) const {
  return fmt::format("state not managed for field `{}` on command `{}`: it must be published before the command runs",
                     key, name_);
}

// A byte payload looks like an absent key here, which is why `required` and `optional` test for
// bytes first.
const json::Value* CommandContext::find(std::string_view key) const {
  const auto* value = std::get_if<json::Value>(&payload_->body);
  return value ? value->find(key) : nullptr;
}

Arg<const json::Value*> CommandContext::required(std::string_view key) const {
  if (std::holds_alternative<std::vector<uint8_t>>(payload_->body)) {
    return std::unexpected(failure(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", name_, key)));
  }
  const json::Value* value = find(key);
  // For `get_render` without its id the whole text reads: invalid args `id` for command
  // `get_render`: command get_render missing required key id.
  if (!value) return std::unexpected(failure(key, fmt::format("command {} missing required key {}", name_, key)));
  return value;
}

Arg<const json::Value*> CommandContext::optional(std::string_view key) const {
  // Bytes fail even for an optional argument; `required` builds that error. Otherwise the argument
  // would silently count as absent.
  if (std::holds_alternative<std::vector<uint8_t>>(payload_->body)) return required(key);
  const json::Value* value = find(key);
  if (!value || value->is_null()) return nullptr;
  return value;
}

namespace {

// Reads one scalar of a json::record kind from a value.
template <class Kind>
std::expected<typename Kind::Type, std::string> scalar(const json::Value& value) {
  // The error is the bare reason; `record` and `optional_record` wrap it with the key and command
  // name.
  return Kind::from_token(json::token_of(value));
}

}  // namespace

Arg<std::string> CommandContext::text(std::string_view key) const {
  QIRO_TRY(s, borrowed_text(key));
  return std::string(s);
}

Arg<std::string_view> CommandContext::borrowed_text(std::string_view key) const {
  QIRO_TRY(value, required(key));
  auto s = value->as_string();
  if (!s) return std::unexpected(failure(key, json::invalid_type(json::describe(*value), "a string")));
  return *s;
}

Arg<std::string> CommandContext::path_id(std::string_view key) const {
  QIRO_TRY(s, borrowed_text(key));
  // Compares the whole text, so dots inside a longer id, as in "v1.2", are accepted.
  if (s == "." || s == "..") {
    return std::unexpected(failure(key, fmt::format("\"{}\" is not an id: as a path segment it would name another path", s)));
  }
  return std::string(s);
}

Arg<std::optional<std::string>> CommandContext::optional_text(std::string_view key) const {
  QIRO_TRY(value, optional(key));
  // A success holding no value, distinct from the failure that a value of the wrong type gives
  // below.
  if (value == nullptr) return std::optional<std::string>();
  auto s = value->as_string();
  if (!s) return std::unexpected(failure(key, json::invalid_type(json::describe(*value), "a string")));
  return std::optional<std::string>(std::string(*s));
}

Arg<bool> CommandContext::boolean(std::string_view key) const {
  return record<bool>(key, scalar<json::BoolKind>);
}
Arg<uint8_t> CommandContext::u8(std::string_view key) const { return record<uint8_t>(key, scalar<json::U8Kind>); }
Arg<uint32_t> CommandContext::u32(std::string_view key) const { return record<uint32_t>(key, scalar<json::U32Kind>); }
Arg<uint64_t> CommandContext::u64(std::string_view key) const { return record<uint64_t>(key, scalar<json::U64Kind>); }
Arg<int32_t> CommandContext::i32(std::string_view key) const { return record<int32_t>(key, scalar<json::I32Kind>); }
Arg<std::optional<int32_t>> CommandContext::optional_i32(std::string_view key) const {
  return optional_record<int32_t>(key, scalar<json::I32Kind>);
}
Arg<float> CommandContext::f32(std::string_view key) const { return record<float>(key, scalar<json::F32Kind>); }
Arg<std::optional<float>> CommandContext::optional_f32(std::string_view key) const {
  return optional_record<float>(key, scalar<json::F32Kind>);
}

// An empty array yields an empty list, not an absent one. The first item that is not a string,
// null included, fails the whole argument.
Arg<std::optional<std::vector<std::string>>> CommandContext::optional_text_list(std::string_view key) const {
  return optional_record<std::vector<std::string>>(
      key, [](const json::Value& value) -> std::expected<std::vector<std::string>, std::string> {
        const json::Array* items = value.as_array();
        if (!items) return std::unexpected(json::invalid_type(json::describe(value), "a sequence"));
        std::vector<std::string> out;
        out.reserve(items->size());
        for (const auto& item : *items) {
          auto s = item.as_string();
          if (!s) return std::unexpected(json::invalid_type(json::describe(item), "a string"));
          out.emplace_back(*s);
        }
        return out;
      });
}

// State is looked up by type, so `QueueDb` and `SystemDb` keep two handles to the same database
// class apart.
Arg<std::shared_ptr<vask::Database>> CommandContext::queue_db() const {
  QIRO_TRY(handle, state<QueueDb>("queueDb"));
  return handle->db;
}

Arg<std::shared_ptr<vask::Database>> CommandContext::system_db() const {
  QIRO_TRY(handle, state<SystemDb>("systemDb"));
  return handle->db;
}

Arg<std::string> CommandContext::data_root() const {
  QIRO_TRY(root, state<DataRoot>("dataRoot"));
  return root->path;
}

// `key` is not looked up in the payload; it only labels the failure. Testing here spares handlers
// from calling an empty `std::function`, which throws.
Arg<StreamSink> CommandContext::channel(std::string_view key) const {
  if (!stream_) return std::unexpected(failure(key, fmt::format("command {} needs a stream for key {}", name_, key)));
  return stream_;
}

CommandTable::CommandTable() = default;

namespace {

// Being `[[noreturn]]`, it lets `bind` dereference the index right after the check.
[[noreturn]] void misuse(std::string_view what, std::string_view name) {
  say_error(fmt::format("command table: {} `{}`", what, name));
  std::abort();
}

}  // namespace

void CommandTable::bind(std::string_view name, CommandHandler handler) {
  auto index = command_index(name);
  if (!index) misuse("bind of a name that is not a command", name);
  // The immediate command's slot in `handlers_` therefore stays empty.
  if (name == kImmediateCommand) misuse("task handler bound to the immediate command", name);
  handlers_[*index] = std::move(handler);
}

void CommandTable::bind_immediate(std::string_view name, ImmediateHandler handler) {
  if (name != kImmediateCommand) misuse("immediate handler bound to a task command", name);
  immediate_ = std::move(handler);
}

bool CommandTable::is_bound(std::string_view name) const {
  auto index = command_index(name);
  if (!index) return false;
  // Must come before the `handlers_` test, which would report this command as unbound even with
  // its handler in `immediate_`.
  if (name == kImmediateCommand) return static_cast<bool>(immediate_);
  return static_cast<bool>(handlers_[*index]);
}

}  // namespace qiro::app
