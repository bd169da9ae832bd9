/*
 * Reads ComfyUI event messages, JSON with a `type` and a `data` payload, into the ComfyEvent
 * variant, and renders such an event as debug text. There are two readers: comfy_event_from_text
 * goes over the text once and gives nothing when it meets a case it does not handle, while
 * comfy_event_from_value reads a parsed tree and gives an error for what it refuses. Both turn the
 * type text into an index into kTypeTexts and switch on it to pick the payload type. No state is
 * kept between calls.
 */
#include "qiro/comfyui/events.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "qiro/json/record.h"
#include "qiro/json/writer.h"
#include "qiro/os/debug_text.h"

namespace qiro::comfyui {
namespace {

// The position of a text is the index that read_fields and read_fields_text switch on: "executing"
// is at 4, and case 4 reads an ExecutingEvent. Reordering or inserting here without the same
// change in both switches would read payloads as the wrong type. Position 0 is also tested by
// itself, for the `sid`.
constexpr std::array<std::string_view, 10> kTypeTexts{
    "status",          "progress",         "progress_state",        "executed",         "executing",
    "execution_start", "execution_error", "execution_cached", "execution_interrupted", "execution_success"};
// Indexed by ComfyEvent::index(), so the order has to be that of the variant's alternatives. It
// holds one name more than kTypeTexts, for UnknownEvent, which neither reader here produces.
constexpr std::array<std::string_view, 11> kVariantNames{
    "Status",         "Progress",        "ProgressState",        "Executed",         "Executing", "ExecutionStart",
    "ExecutionError", "ExecutionCached", "ExecutionInterrupted", "ExecutionSuccess", "Unknown"};

json::JsonReadError refusal(std::string message) { return json::JsonReadError{std::move(message), 0, 0}; }

// Serves the events built from `data` alone. The payload type is taken from E itself, so a case in
// read_fields names just the event.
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
      // An absent `sid` and a null one both leave `s` empty. It is checked before the payload, so
      // when both are bad the error is about `sid`.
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
    // Index 9, execution_success. An index past the table would land here too, so pass only what
    // read_type found.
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

// Text counterpart of read_data. The reader's error is dropped, since the caller then parses the
// text and gets its error from the tree. A StatusEvent made here has no `sid` yet;
// comfy_event_from_text sets it at the end.
template <typename E>
std::optional<ComfyEvent> read_data_text(json::TextReader& r, std::string& scratch) {
  auto d = json::read_record<decltype(E::data)>(r, scratch);
  if (!d) return std::nullopt;
  return ComfyEvent(E{std::move(*d)});
}

// The payload of the variant `index`, read from text.
std::optional<ComfyEvent> read_fields_text(size_t index, json::TextReader& r, std::string& scratch) {
  switch (index) {
    case 0: return read_data_text<StatusEvent>(r, scratch);
    case 1: return read_data_text<ProgressEvent>(r, scratch);
    case 2: return read_data_text<ProgressStateEvent>(r, scratch);
    case 3: return read_data_text<ExecutedEvent>(r, scratch);
    case 4: return read_data_text<ExecutingEvent>(r, scratch);
    case 5: return read_data_text<ExecutionStartEvent>(r, scratch);
    case 6: return read_data_text<ExecutionErrorEvent>(r, scratch);
    case 7: return read_data_text<ExecutionCachedEvent>(r, scratch);
    case 8: return read_data_text<ExecutionInterruptedEvent>(r, scratch);
    default: return read_data_text<ExecutionSuccessEvent>(r, scratch);
  }
}

}  // namespace

// Every way in which reading the text in one pass could differ from reading
// its parsed tree ends in nothing, and the caller parses: a parse refuses
// nesting past the limit, which a skipped value does not count against, and
// keeps the last of repeated members where the record reader refuses them.
std::optional<ComfyEvent> comfy_event_from_text(std::string_view text) {
  // Counts opening brackets as an upper bound on the nesting, those inside strings included.
  // Counting too many only costs a parse: `{"a":[],"b":[]}` counts 3 but nests 2 deep.
  size_t opened = 0;
  for (const char c : text) opened += c == '{' || c == '[';
  if (opened >= static_cast<size_t>(json::kMaxDepth) || text.size() > json::kDefaultMaxTextBytes) return std::nullopt;
  json::TextReader r(text);
  std::string scratch;
  if (r.peek() != '{') return std::nullopt;
  r.bump();
  if (!r.enter()) return std::nullopt;
  auto key = r.read_key(scratch);
  // The payload type must be known before `data` can be read in one pass, so `type` has to come
  // first. A message with another order goes to the parse.
  if (!key || *key != "type" || !r.read_colon() || r.peek() != '"') return std::nullopt;
  auto type = r.read_string(scratch);
  if (!type) return std::nullopt;
  const size_t index = std::find(kTypeTexts.begin(), kTypeTexts.end(), *type) - kTypeTexts.begin();
  if (index == kTypeTexts.size()) return std::nullopt;
  // Held apart until the object is closed, since `data` and `sid` may come in either order.
  std::optional<ComfyEvent> event;
  std::optional<std::string> sid;
  // Needed beside `sid` because a null leaves `sid` empty, and a repeat after a null must be
  // noticed as well.
  bool sid_seen = false;
  for (;;) {
    auto more = r.next_in_object();
    if (!more) return std::nullopt;
    if (!*more) break;
    key = r.read_key(scratch);
    if (!key || !r.read_colon()) return std::nullopt;
    if (*key == "type") return std::nullopt;
    if (*key == "data") {
      if (event) return std::nullopt;
      event = read_fields_text(index, r, scratch);
      if (!event) return std::nullopt;
    } else if (*key == "sid" && index == 0) {
      if (sid_seen) return std::nullopt;
      sid_seen = true;
      auto token = json::read_token(r, scratch);
      if (!token) return std::nullopt;
      if (token->kind == json::Kind::kString) {
        sid = std::string(token->s);
      } else if (token->kind != json::Kind::kNull) {
        return std::nullopt;
      }
    } else {
      // Other members are passed over only when they are scalars, and their token must still be
      // read to reach the next member. A `sid` on an event other than status comes here too.
      const int c = r.peek();
      if (c == '{' || c == '[' || !json::read_token(r, scratch)) return std::nullopt;
    }
  }
  r.leave();
  // An object that closed without `data` has left `event` empty; the parse then names the missing
  // field.
  if (!event || !r.finish()) return std::nullopt;
  if (index == 0) std::get<StatusEvent>(*event).sid = std::move(sid);
  return event;
}

// Accepts an object with named members, or an array with the type first and the fields after it.
// Other members of an object are ignored.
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
    // A status array must hold type, data and sid, the others type and data. So ["status", {}] is
    // refused with length 1, while a null in third place passes as no sid. The subtraction below
    // cannot wrap, as an empty array was refused above.
    const size_t fields = *index == 0 ? 2 : 1;
    if (a->size() - 1 != fields) {
      return std::unexpected(refusal(json::invalid_length(a->size() - 1, "the variant's fields")));
    }
    const json::Value null_sid;
    return read_fields(*index, &(*a)[1], *index == 0 ? &(*a)[2] : &null_sid);
  }
  return std::unexpected(refusal(json::invalid_type(json::describe(value), "an event object")));
}

// A status event without a sid gives `Status(data: X, sid: None)` and a progress event
// `Progress(X)`, where X is the text of payload_debug.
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
