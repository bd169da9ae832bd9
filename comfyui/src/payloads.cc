/*
 * Describes how the payloads of ComfyUI events map from JSON to their structs. Each table lists a
 * struct's fields by key, kind and presence, and QIRO_JSON_RECORD_DESC ties the table to its type;
 * a nested struct is described before the one that holds it. Two hand-written kinds cover what a
 * table of fixed keys cannot: FileInfoKind accepts a second key for the file name, and
 * ExecutedOutputKind keeps members it does not know. The functions at the end turn a file's
 * description back into query parameters.
 */
#include "qiro/comfyui/payloads.h"

#include <array>

namespace qiro::json {

namespace c = comfyui;
using Text = TextKind;
using Texts = ListKind<TextKind>;
using Map = MapKind<AnyValueKind>;
// Marks the fields a payload cannot be read without. Those listed without it are `node` and
// `display_node` of an executing event and `output` of an executed one.
constexpr auto kReq = Presence::kRequired;

// The key is spelled out beside the member pointer, so renaming the C++ member leaves the JSON key
// as it is.
static const std::array kExecInfo{field<&c::ExecInfo::queue_remaining, U64Kind>("queue_remaining", kReq)};
QIRO_JSON_RECORD_DESC(c::ExecInfo, "ExecInfo", kExecInfo)

static const std::array kStatusEventStatus{
    field<&c::StatusEventStatus::exec_info, RecordKind<c::ExecInfo>>("exec_info", kReq)};
QIRO_JSON_RECORD_DESC(c::StatusEventStatus, "StatusEventStatus", kStatusEventStatus)

static const std::array kStatusEventData{
    field<&c::StatusEventData::status, RecordKind<c::StatusEventStatus>>("status", kReq)};
// The three tables so far nest: a payload looks like
// `{"status":{"exec_info":{"queue_remaining":3}}}`, and each level is required.
QIRO_JSON_RECORD_DESC(c::StatusEventData, "StatusEventData", kStatusEventData)

static const std::array kProgress{field<&c::ProgressEventData::value, U64Kind>("value", kReq),
                                  field<&c::ProgressEventData::max, U64Kind>("max", kReq)};
// No prompt id is read, so this payload alone does not tell which prompt the progress belongs to.
QIRO_JSON_RECORD_DESC(c::ProgressEventData, "ProgressEventData", kProgress)

static const std::array kProgressState{field<&c::ProgressStateEventData::prompt_id, Text>("prompt_id", kReq),
                                       field<&c::ProgressStateEventData::nodes, Map>("nodes", kReq)};
// The values in `nodes` are kept as plain JSON, so their inner form is not checked here.
QIRO_JSON_RECORD_DESC(c::ProgressStateEventData, "ProgressStateEventData", kProgressState)

static const std::array kExecuting{field<&c::ExecutingEventData::node, Text>("node"),
                                   field<&c::ExecutingEventData::display_node, Text>("display_node"),
                                   field<&c::ExecutingEventData::prompt_id, Text>("prompt_id", kReq)};
// A missing `node` has a meaning: Run::note_execution takes it as the end of the prompt's
// execution. Making it required would turn that message into one that does not read.
QIRO_JSON_RECORD_DESC(c::ExecutingEventData, "ExecutingEventData", kExecuting)

static const std::array kFileInfo{field<&c::FileInfo::filename, Text>("filename", kReq),
                                  field<&c::FileInfo::subfolder, Text>("subfolder", kReq),
                                  field<&c::FileInfo::type, EnumKind<c::FolderType>>("type", kReq)};
// Knows the name only as `filename`; FileInfoKind translates the other key before this table is
// used.
QIRO_JSON_RECORD_DESC(c::FileInfo, "FileInfo", kFileInfo)

static const std::array kExecuted{
    field<&c::ExecutedEventData::node, Text>("node", kReq),
    field<&c::ExecutedEventData::prompt_id, Text>("prompt_id", kReq),
    field<&c::ExecutedEventData::output, ExecutedOutputKind>("output")};
// `output` has a kind of its own because its members beside `images` are not known in advance.
QIRO_JSON_RECORD_DESC(c::ExecutedEventData, "ExecutedEventData", kExecuted)

static const std::array kStart{field<&c::ExecutionStartEventData::prompt_id, Text>("prompt_id", kReq),
                               field<&c::ExecutionStartEventData::timestamp, U64Kind>("timestamp", kReq)};
QIRO_JSON_RECORD_DESC(c::ExecutionStartEventData, "ExecutionStartEventData", kStart)

static const std::array kCached{field<&c::ExecutionCachedEventData::nodes, Texts>("nodes", kReq),
                                field<&c::ExecutionCachedEventData::prompt_id, Text>("prompt_id", kReq),
                                field<&c::ExecutionCachedEventData::timestamp, U64Kind>("timestamp", kReq)};
QIRO_JSON_RECORD_DESC(c::ExecutionCachedEventData, "ExecutionCachedEventData", kCached)

static const std::array kSuccess{field<&c::ExecutionSuccessEventData::prompt_id, Text>("prompt_id", kReq)};
QIRO_JSON_RECORD_DESC(c::ExecutionSuccessEventData, "ExecutionSuccessEventData", kSuccess)

static const std::array kInterrupted{
    field<&c::ExecutionInterruptedEventData::prompt_id, Text>("prompt_id", kReq),
    field<&c::ExecutionInterruptedEventData::node_id, Text>("node_id", kReq),
    field<&c::ExecutionInterruptedEventData::node_type, Text>("node_type", kReq),
    field<&c::ExecutionInterruptedEventData::executed, Texts>("executed", kReq)};
QIRO_JSON_RECORD_DESC(c::ExecutionInterruptedEventData, "ExecutionInterruptedEventData", kInterrupted)

static const std::array kError{
    field<&c::ExecutionErrorEventData::prompt_id, Text>("prompt_id", kReq),
    field<&c::ExecutionErrorEventData::node_id, Text>("node_id", kReq),
    field<&c::ExecutionErrorEventData::node_type, Text>("node_type", kReq),
    field<&c::ExecutionErrorEventData::executed, Texts>("executed", kReq),
    field<&c::ExecutionErrorEventData::exception_message, Text>("exception_message", kReq),
    field<&c::ExecutionErrorEventData::exception_type, Text>("exception_type", kReq),
    field<&c::ExecutionErrorEventData::traceback, Texts>("traceback", kReq),
    field<&c::ExecutionErrorEventData::current_inputs, Map>("current_inputs", kReq),
    field<&c::ExecutionErrorEventData::current_outputs, ObjectOrArrayKind>("current_outputs", kReq)};
// Each required field is one more way for this event not to read. Run::go therefore also looks for
// an execution_error among the unknown events, by its raw `type` and `prompt_id`, so that the run
// still ends. `current_outputs` may be an object or an array, `current_inputs` only a map.
QIRO_JSON_RECORD_DESC(c::ExecutionErrorEventData, "ExecutionErrorEventData", kError)

Result<c::FileInfo> FileInfoKind::read_value(const Value& v) {
  // Takes the plain record reader when there is no `name` to translate. A value that is no object
  // goes there as well and gets that reader's error.
  const Object* o = v.as_object();
  if (o == nullptr || !o->contains("name")) return record_from_value<c::FileInfo>(v);
  // Both keys would fill the same field, so neither is preferred over the other and the value is
  // refused.
  if (o->contains("filename")) return std::unexpected(JsonReadError{"duplicate field `filename`", 0, 0});
  // The alias names the same field: read a copy under the field's own key.
  Object renamed = *o;
  // Copied out before the erase, which would destroy the member that find points to. A member
  // `"name":"a.png"` ends up as `"filename":"a.png"`, the others stay, and the caller's value is
  // not changed.
  Value name = *renamed.find("name");
  renamed.erase("name");
  renamed.insert_or_assign("filename", std::move(name));
  return record_from_value<c::FileInfo>(Value(std::move(renamed)));
}

Result<c::ExecutedOutput> ExecutedOutputKind::read_value(const Value& v) {
  // Splits the object in two: `images` is read as a list of files, and each other member goes to
  // `others` unchanged. A node that gives only text thus reads well, with no images.
  const Object* o = v.as_object();
  if (o == nullptr) {
    return std::unexpected(JsonReadError{invalid_type(describe(v), "struct ExecutedOutput"), 0, 0});
  }
  c::ExecutedOutput out;
  for (const auto& [key, member] : *o) {
    if (key == "images") {
      // A null counts as absent: `out.images` stays empty, and the member is not put into `others`
      // either. A list that does not read fails the whole output.
      if (member.is_null()) continue;
      auto images = ListKind<FileInfoKind>::read_value(member);
      if (!images) return std::unexpected(images.error());
      out.images = std::move(*images);
    } else {
      out.others.insert_or_assign(key, member);
    }
  }
  return out;
}

// Tells absent images, shown as `images: None`, from a list, shown inside `Some(...)` even when it
// has no entries.
void ExecutedOutputKind::debug(std::string& out, const Type& v) {
  out += "ExecutedOutput { images: ";
  if (v.images) {
    out += "Some(";
    ListKind<FileInfoKind>::debug(out, *v.images);
    out += ")";
  } else {
    out += "None";
  }
  out += ", others: ";
  Map::debug(out, v.others);
  out += " }";
}

}  // namespace qiro::json

namespace qiro::comfyui {

// Takes the spelling from the JSON side's enum table, so file_info_query needs no second list of
// names.
std::string_view folder_type_text(FolderType t) { return json::enum_spelling(t); }

// Uses the keys that the FileInfo table reads, so a file can be asked for as the server described
// it. The name goes out as `filename` even if it came in as `name`, and an empty subfolder is
// still sent.
net::QueryPairs file_info_query(const FileInfo& f) {
  return {{"filename", f.filename}, {"subfolder", f.subfolder}, {"type", std::string(folder_type_text(f.type))}};
}

}  // namespace qiro::comfyui
