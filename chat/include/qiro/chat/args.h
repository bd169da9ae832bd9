#pragma once
// The request of one chat run, the model family it names, and the message
// a run sends on its stream while it works, with their JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qiro/core/enums.h"
#include "qiro/json/record.h"

namespace qiro::chat {

using core::ModelType;

// One chat run as the front end asks for it. Field order is the order of
// the array form and of the debug line.
struct ChatArgs {
  std::optional<std::string> model;      // local GGUF path; skips the hub
  std::optional<std::string> prompt;     // absent: the generator's default
  uint64_t sample_len = 0;               // token budget of the answer
  std::optional<std::string> tokenizer;  // local tokenizer.json; skips the hub
  double temperature = 0;                // <= 0: greedy
  std::optional<double> top_p;
  std::optional<uint64_t> top_k;
  uint64_t seed = 0;
  bool tracing = false;
  bool split_prompt = false;
  bool cpu = false;
  float repeat_penalty = 1.0f;  // exactly 1.0: off
  uint64_t repeat_last_n = 0;
  std::string repo;
  std::string filename;
  std::string tokenizer_repo;
  ModelType model_type = ModelType::kQwen2_5;
  std::string system;
};

// Position of `key` among the fields, or 18 for any other key.
size_t chat_args_field_index(std::string_view key);

// Reads the record from a parsed JSON value (object or 18-element array);
// the error is the JSON reader's text.
json::Result<ChatArgs> chat_args_from_value(const json::Value& v);
json::Result<ChatArgs> chat_args_from_text(std::string_view text);

// "ChatArgs { model: None, prompt: Some(\"hi\"), ... }"
std::string chat_args_debug(const ChatArgs& args);

// One message of a run's stream.
struct ChatMessage {
  std::string msg;     // a piece of the answer, or empty
  std::string status;  // "Thinking", "Ready", "Error: ..."
};

// The compact JSON text {"msg":...,"status":...}.
std::string chat_message_json(const ChatMessage& m);

}  // namespace qiro::chat

namespace qiro::json {
QIRO_JSON_RECORD_INFO(chat::ChatArgs)
QIRO_JSON_RECORD_INFO(chat::ChatMessage)
}  // namespace qiro::json
