#include "qiro/comfyui/events.h"

#include <array>
#include <span>
#include <string_view>

#include "qiro/json/record.h"
#include "qiro/json/writer.h"
#include "qiro/os/debug_text.h"

namespace qiro::comfyui {
namespace {

constexpr std::array<std::string_view, 10> kTypeTexts{
    "status",          "progress",         "progress_state",        "executed",         "executing",
    "execution_start", "execution_error", "execution_cached", "execution_interrupted", "execution_success"};
constexpr std::array<std::string_view, 11> kVariantNames{
    "Status",         "Progress",        "ProgressState",        "Executed",         "Executing", "ExecutionStart",
    "ExecutionError", "ExecutionCached", "ExecutionInterrupted", "ExecutionSuccess", "Unknown"};

json::JsonReadError refusal(std::string message) { return json::JsonReadError{std::move(message), 0, 0}; }

template <typename E>
json::Result<ComfyEvent> read_data(const json::Value& data) {
  auto d = read_payload<decltype(E::data)>(data);
  if (!d) return std::unexpected(d.error());
  return ComfyEvent(E{std::move(*d)});
}

// Reads the payload (and, for status, the sid) of the variant `index`.
json::Result<ComfyEvent> read_fields(size_t index, const json::Value* data, const json::Value* sid) {
  if (data == nullptr) return std::unexpected(refusal("missing field `data`"));
  switch (index) {
    case 0: {
      std::optional<std::string> s;
      if (sid != nullptr && !sid->is_null()) {
        auto text = sid->as_string();
        if (!text) return std::unexpected(refusal(json::invalid_type(json::describe(*sid), "a string")));
        s = std::string(*text);
      }
      auto d = read_payload<StatusEventData>(*data);
      if (!d) return std::unexpected(d.error());
      return ComfyEvent(StatusEvent{std::move(*d), std::move(s)});
    }
    case 1: return read_data<ProgressEvent>(*data);
    case 2: return read_data<ProgressStateEvent>(*data);
    case 3: return read_data<ExecutedEvent>(*data);
    case 4: return read_data<ExecutingEvent>(*data);
    case 5: return read_data<ExecutionStartEvent>(*data);
    case 6: return read_data<ExecutionErrorEvent>(*data);
    case 7: return read_data<ExecutionCachedEvent>(*data);
    case 8: return read_data<ExecutionInterruptedEvent>(*data);
    default: return read_data<ExecutionSuccessEvent>(*data);
  }
}

json::Result<size_t> read_type(const json::Value* type) {
  if (type == nullptr) return std::unexpected(refusal("missing field `type`"));
  auto text = type->as_string();
  if (!text) return std::unexpected(refusal(json::invalid_type(json::describe(*type), "a string")));
  for (size_t i = 0; i < kTypeTexts.size(); ++i) {
    if (kTypeTexts[i] == *text) return i;
  }
  return std::unexpected(refusal(json::unknown_variant(*text, kTypeTexts)));
}

}  // namespace

json::Result<ComfyEvent> comfy_event_from_value(const json::Value& value) {
  if (const json::Object* o = value.as_object()) {
    auto index = read_type(o->find("type"));
    if (!index) return std::unexpected(index.error());
    return read_fields(*index, o->find("data"), o->find("sid"));
  }
  if (const json::Array* a = value.as_array()) {
    if (a->empty()) return std::unexpected(refusal("invalid length 0, expected adjacently tagged enum"));
    auto index = read_type(&(*a)[0]);
    if (!index) return std::unexpected(index.error());
    const size_t fields = *index == 0 ? 2 : 1;
    if (a->size() - 1 != fields) {
      return std::unexpected(refusal(json::invalid_length(a->size() - 1, "the variant's fields")));
    }
    const json::Value null_sid;
    return read_fields(*index, &(*a)[1], *index == 0 ? &(*a)[2] : &null_sid);
  }
  return std::unexpected(refusal(json::invalid_type(json::describe(value), "an event object")));
}

std::string comfy_event_debug(const ComfyEvent& event) {
  std::string out(kVariantNames[event.index()]);
  out += "(";
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, UnknownEvent>) {
          json::append_value(out, e.value);
        } else if constexpr (std::is_same_v<E, StatusEvent>) {
          out += "data: " + payload_debug(e.data) + ", sid: ";
          if (e.sid) {
            out += "Some(";
            os::append_debug_quoted(out, *e.sid);
            out += ")";
          } else {
            out += "None";
          }
        } else {
          out += payload_debug(e.data);
        }
      },
      event);
  out += ")";
  return out;
}

}  // namespace qiro::comfyui
