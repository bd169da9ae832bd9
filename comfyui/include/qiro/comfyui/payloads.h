#pragma once
// The payload records of the ComfyUI websocket events and the records nested
// in them. They are only read from JSON (object form by key, or array form by
// position in declared order), never written as JSON; `FileInfo` is also
// written as the query of the file-fetch request. Every record has a debug
// text ("Name { field: value, ... }") used in the run's log lines.
//
// Plain values; the readers are pure functions and thread-safe.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qiro/json/reader.h"
#include "qiro/json/record.h"
#include "qiro/json/value.h"
#include "qiro/net/url.h"

namespace qiro::comfyui {

// Uninterpreted JSON values kept under their keys.
using JsonMap = std::map<std::string, json::Value>;

struct ExecInfo {
  std::uint64_t queue_remaining = 0;
};
struct StatusEventStatus {
  ExecInfo exec_info;
};
struct StatusEventData {
  StatusEventStatus status;
};
struct ProgressEventData {
  std::uint64_t value = 0;
  std::uint64_t max = 0;
};
struct ProgressStateEventData {
  std::string prompt_id;
  JsonMap nodes;
};
struct ExecutingEventData {
  std::optional<std::string> node;
  std::optional<std::string> display_node;
  std::string prompt_id;
};

enum class FolderType { kInput, kTemp, kOutput };

// A file held by the server. Read from "filename" or, in its place, "name";
// an object with both fails.
struct FileInfo {
  std::string filename;
  std::string subfolder;
  FolderType type = FolderType::kOutput;
};

// The output of an executed node: `images` plus every other member, as it
// came, in `others`.
struct ExecutedOutput {
  std::optional<std::vector<FileInfo>> images;
  JsonMap others;
};
struct ExecutedEventData {
  std::string node;
  std::string prompt_id;
  std::optional<ExecutedOutput> output;
};
struct ExecutionStartEventData {
  std::string prompt_id;
  std::uint64_t timestamp = 0;
};
struct ExecutionCachedEventData {
  std::vector<std::string> nodes;
  std::string prompt_id;
  std::uint64_t timestamp = 0;
};
struct ExecutionSuccessEventData {
  std::string prompt_id;
};
struct ExecutionInterruptedEventData {
  std::string prompt_id;
  std::string node_id;
  std::string node_type;
  std::vector<std::string> executed;
};
struct ExecutionErrorEventData {
  std::string prompt_id;
  std::string node_id;
  std::string node_type;
  std::vector<std::string> executed;
  std::string exception_message;
  std::string exception_type;
  std::vector<std::string> traceback;
  JsonMap current_inputs;
  // What the server held of the run's outputs when it failed: the array of
  // the node ids (current servers) or an object (older ones), as it came.
  json::Value current_outputs;
};

// "input", "temp", "output".
std::string_view folder_type_text(FolderType t);

// The three query pairs "filename", "subfolder", "type", in that order.
net::QueryPairs file_info_query(const FileInfo& f);

// Reads one record from a parsed payload value.
template <typename R>
json::Result<R> read_payload(const json::Value& v);

// The debug text of a record.
template <typename R>
std::string payload_debug(const R& r);

}  // namespace qiro::comfyui

namespace qiro::json {

// Any JSON value, kept as it came; its debug text is its compact JSON.
struct AnyValueKind {
  using Type = Value;
  static std::string_view expected() { return "any value"; }
  static Result<Type> read_value(const Value& v) { return v; }
  static Result<Type> read_text(TextReader& r, std::string&) { return r.read_value(); }
  static void write(Writer& w, const Type& v) { w.value(v); }
  static void debug(std::string& out, const Type& v) { append_value(out, v); }
};

// A JSON object or array, kept as it came; other values are refused.
struct ObjectOrArrayKind {
  using Type = Value;
  static std::string_view expected() { return "a map or a list"; }
  static Result<Type> read_value(const Value& v) {
    if (v.is_object() || v.is_array()) return v;
    return std::unexpected(JsonReadError{invalid_type(describe(v), expected()), 0, 0});
  }
  static Result<Type> read_text(TextReader& r, std::string&) {
    auto v = r.read_value();
    if (!v) return std::unexpected(v.error());
    return read_value(*v);
  }
  static void write(Writer& w, const Type& v) { w.value(v); }
  static void debug(std::string& out, const Type& v) { append_value(out, v); }
};

template <>
struct EnumInfo<comfyui::FolderType> {
  static constexpr std::array<std::string_view, 3> kSpellings{"input", "temp", "output"};
  static constexpr std::array<std::string_view, 3> kDebugNames{"Input", "Temp", "Output"};
};

QIRO_JSON_RECORD_INFO(comfyui::ExecInfo)
QIRO_JSON_RECORD_INFO(comfyui::StatusEventStatus)
QIRO_JSON_RECORD_INFO(comfyui::StatusEventData)
QIRO_JSON_RECORD_INFO(comfyui::ProgressEventData)
QIRO_JSON_RECORD_INFO(comfyui::ProgressStateEventData)
QIRO_JSON_RECORD_INFO(comfyui::ExecutingEventData)
QIRO_JSON_RECORD_INFO(comfyui::FileInfo)
QIRO_JSON_RECORD_INFO(comfyui::ExecutedEventData)
QIRO_JSON_RECORD_INFO(comfyui::ExecutionStartEventData)
QIRO_JSON_RECORD_INFO(comfyui::ExecutionCachedEventData)
QIRO_JSON_RECORD_INFO(comfyui::ExecutionSuccessEventData)
QIRO_JSON_RECORD_INFO(comfyui::ExecutionInterruptedEventData)
QIRO_JSON_RECORD_INFO(comfyui::ExecutionErrorEventData)

// FileInfo with its "name" alias.
struct FileInfoKind {
  using Type = comfyui::FileInfo;
  static Result<Type> read_value(const Value& v);
  static Result<Type> read_text(TextReader& r, std::string&) {
    auto v = r.read_value();
    if (!v) return std::unexpected(v.error());
    return read_value(*v);
  }
  static void write(Writer& w, const Type& v) { write_record(w, v); }
  static void debug(std::string& out, const Type& v) { append_record_debug(out, v); }
};

struct ExecutedOutputKind {
  using Type = comfyui::ExecutedOutput;
  static Result<Type> read_value(const Value& v);
  static Result<Type> read_text(TextReader& r, std::string&) {
    auto v = r.read_value();
    if (!v) return std::unexpected(v.error());
    return read_value(*v);
  }
  static void write(Writer&, const Type&) {}
  static void debug(std::string& out, const Type& v);
};

}  // namespace qiro::json

namespace qiro::comfyui {

template <typename R>
json::Result<R> read_payload(const json::Value& v) {
  if constexpr (std::is_same_v<R, FileInfo>) {
    return json::FileInfoKind::read_value(v);
  } else if constexpr (std::is_same_v<R, ExecutedOutput>) {
    return json::ExecutedOutputKind::read_value(v);
  } else {
    return json::record_from_value<R>(v);
  }
}

template <typename R>
std::string payload_debug(const R& r) {
  std::string out;
  if constexpr (std::is_same_v<R, ExecutedOutput>) {
    json::ExecutedOutputKind::debug(out, r);
  } else {
    json::append_record_debug(out, r);
  }
  return out;
}

}  // namespace qiro::comfyui
