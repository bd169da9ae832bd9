#pragma once
// The events of the ComfyUI websocket. A message is a JSON object with
// "type" (one of ten type texts), "data" (the payload record of that type)
// and, for "status" only, "sid" (a text or null); other keys are ignored.
// The array form ["type", data] (["status", data, sid]) is read as well.
// A message that is not a valid event is kept as `UnknownEvent` by the
// stream reader.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qiro/comfyui/payloads.h"
#include "qiro/json/reader.h"
#include "qiro/json/value.h"

namespace qiro::comfyui {

struct StatusEvent {
  StatusEventData data;
  std::optional<std::string> sid;
};
struct ProgressEvent {
  ProgressEventData data;
};
struct ProgressStateEvent {
  ProgressStateEventData data;
};
struct ExecutedEvent {
  ExecutedEventData data;
};
struct ExecutingEvent {
  ExecutingEventData data;
};
struct ExecutionStartEvent {
  ExecutionStartEventData data;
};
struct ExecutionErrorEvent {
  ExecutionErrorEventData data;
};
struct ExecutionCachedEvent {
  ExecutionCachedEventData data;
};
struct ExecutionInterruptedEvent {
  ExecutionInterruptedEventData data;
};
struct ExecutionSuccessEvent {
  ExecutionSuccessEventData data;
};
// A message that is JSON but no event this client knows, kept unchanged.
struct UnknownEvent {
  json::Value value;
};

// The variants in the order of their type texts: "status", "progress",
// "progress_state", "executed", "executing", "execution_start",
// "execution_error", "execution_cached", "execution_interrupted",
// "execution_success"; then the unknown message.
using ComfyEvent =
    std::variant<StatusEvent, ProgressEvent, ProgressStateEvent, ExecutedEvent, ExecutingEvent, ExecutionStartEvent,
                 ExecutionErrorEvent, ExecutionCachedEvent, ExecutionInterruptedEvent, ExecutionSuccessEvent,
                 UnknownEvent>;

// Reads one parsed message as an event, or refuses it with a reader error
// text. Never produces `UnknownEvent`. Pure; keeps no state.
json::Result<ComfyEvent> comfy_event_from_value(const json::Value& value);

// Reads the usual form of an event message straight from its text, without
// building a tree first: an object whose first member is "type" naming one
// of the ten events, with its "data" (and "sid"), other members scalars.
// Gives nothing for every other text: the array form, an unknown type, a
// repeated member, a container among the other members, anything that does
// not read. Whatever it does read, it reads as comfy_event_from_value reads
// the parsed text, so a caller falls back to the parse when it gives
// nothing. Pure; keeps no state.
std::optional<ComfyEvent> comfy_event_from_text(std::string_view text);

// "Progress(ProgressEventData { value: 3, max: 20 })", "Unknown(<json>)", ...
std::string comfy_event_debug(const ComfyEvent& event);

}  // namespace qiro::comfyui
