/*
 * Ties the chat settings and the streamed chat message to JSON through two constexpr field tables,
 * so parsing, debug text and message output all work from one list per record. The macros at the
 * end attach each table to its type inside qiro::json. The functions between are thin calls into
 * the generic record code, which finds the table by record type.
 */
#include "qiro/chat/args.h"

#include <array>

namespace qiro::chat {

namespace {

using namespace json::record_terms;

// The count is written by hand and has to change with the list. Fields marked kReq have to be in
// the input, while the kOpt ones may be left out.
constexpr std::array<json::FieldDesc<ChatArgs>, 18> kChatArgsFields{
    field<&ChatArgs::model, Text>("model", kOpt, kOmit),
    field<&ChatArgs::prompt, Text>("prompt", kOpt, kOmit),
    field<&ChatArgs::sample_len, json::UsizeKind>("sample_len", kReq),
    field<&ChatArgs::tokenizer, Text>("tokenizer", kOpt, kOmit),
    field<&ChatArgs::temperature, json::F64Kind>("temperature", kReq),
    field<&ChatArgs::top_p, json::F64Kind>("top_p", kOpt, kOmit),
    field<&ChatArgs::top_k, json::UsizeKind>("top_k", kOpt, kOmit),
    field<&ChatArgs::seed, json::U64Kind>("seed", kReq),
    field<&ChatArgs::tracing, json::BoolKind>("tracing", kReq),
    field<&ChatArgs::split_prompt, json::BoolKind>("split_prompt", kReq),
    field<&ChatArgs::cpu, json::BoolKind>("cpu", kReq),
    field<&ChatArgs::repeat_penalty, json::F32Kind>("repeat_penalty", kReq),
    field<&ChatArgs::repeat_last_n, json::UsizeKind>("repeat_last_n", kReq),
    field<&ChatArgs::repo, Text>("repo", kReq),
    field<&ChatArgs::filename, Text>("filename", kReq),
    field<&ChatArgs::tokenizer_repo, Text>("tokenizer_repo", kReq),
    field<&ChatArgs::model_type, json::EnumKind<ModelType>>("model_type", kReq),
    field<&ChatArgs::system, Text>("system", kReq),
};

constexpr std::array<json::FieldDesc<ChatMessage>, 2> kChatMessageFields{
    field<&ChatMessage::msg, Text>("msg", kReq),
    field<&ChatMessage::status, Text>("status", kReq),
};

}  // namespace

size_t chat_args_field_index(std::string_view key) {
  return json::field_index(json::RecordInfo<ChatArgs>::desc(), key);
}

json::Result<ChatArgs> chat_args_from_value(const json::Value& v) { return json::record_from_value<ChatArgs>(v); }

json::Result<ChatArgs> chat_args_from_text(std::string_view text) { return json::record_from_text<ChatArgs>(text); }

std::string chat_args_debug(const ChatArgs& args) { return json::record_debug(args); }

// Outbox in generate.cc passes each status and answer piece through here before the sink sees it.
std::string chat_message_json(const ChatMessage& m) { return json::record_to_json(m); }

}  // namespace qiro::chat

namespace qiro::json {
// The tables sit in an unnamed namespace, so chat:: reaches them only from within this source
// file.
QIRO_JSON_RECORD_DESC(chat::ChatArgs, "ChatArgs", chat::kChatArgsFields)
QIRO_JSON_RECORD_DESC(chat::ChatMessage, "ChatMessage", chat::kChatMessageFields)
}  // namespace qiro::json
