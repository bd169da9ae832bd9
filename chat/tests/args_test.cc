/*
 * Pins down how chat arguments are read from JSON and how arguments and messages are written back
 * as text. The same object goes through the text reader and the parsed-value reader, which must
 * agree. Refused requests are made by small edits to one full request, so each differs from a
 * valid one in a single place, or are written out whole. Error wording is part of what is tested.
 */
#include "qiro/chat/args.h"

#include <gtest/gtest.h>

#include "qiro/json/reader.h"

namespace qiro::chat {
namespace {

// Holds all 18 fields plus one unknown key, which the readers must ignore. Other tests cut and
// replace exact pieces of this text, so a change in its spacing or values can break their
// searches.
constexpr const char* kFull =
    R"({"model":null,"prompt":"hi","sample_len":5,"tokenizer":null,"temperature":0,"top_p":null,"top_k":null,)"
    R"("seed":7,"tracing":false,"split_prompt":true,"cpu":true,"repeat_penalty":1.1,"repeat_last_n":64,)"
    R"("repo":"r","filename":"f.gguf","tokenizer_repo":"t","model_type":"DeepSeekR1","system":"","extra":[1,{"a":2}]})";

json::Result<ChatArgs> from_value_text(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value());
  return chat_args_from_value(*v);
}

TEST(ChatArgsTest, ReadsObjectWithNullsAndExtraKeys) {
  for (auto read : {&chat_args_from_text, &from_value_text}) {
    auto a = read(kFull);
    ASSERT_TRUE(a.has_value()) << a.error().message;
    EXPECT_FALSE(a->model.has_value());
    EXPECT_EQ(a->prompt, "hi");
    EXPECT_EQ(a->sample_len, 5u);
    EXPECT_FALSE(a->top_p.has_value());
    EXPECT_FALSE(a->top_k.has_value());
    EXPECT_EQ(a->seed, 7u);
    EXPECT_TRUE(a->split_prompt);
    EXPECT_TRUE(a->cpu);
    EXPECT_FLOAT_EQ(a->repeat_penalty, 1.1f);
    EXPECT_EQ(a->repeat_last_n, 64u);
    EXPECT_EQ(a->model_type, ModelType::kDeepSeekR1);
    EXPECT_EQ(a->system, "");
  }
}

// In the array form position alone names the field, so the 18 values must keep the field order:
// 0.9 comes sixth and is top_p, 40 comes seventh and is top_k.
TEST(ChatArgsTest, ReadsTheArrayForm) {
  auto a = chat_args_from_text(
      R"(["/m.gguf",null,1,"/t.json",0.5,0.9,40,1,true,false,false,1,0,"r","f","t","Qwen3_0Q","sys"])");
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(a->model, "/m.gguf");
  EXPECT_EQ(a->tokenizer, "/t.json");
  EXPECT_DOUBLE_EQ(a->temperature, 0.5);
  EXPECT_EQ(a->top_k, 40u);
  EXPECT_DOUBLE_EQ(*a->top_p, 0.9);
  EXPECT_TRUE(a->tracing);
  EXPECT_EQ(a->model_type, ModelType::kQwen3_0Q);
  EXPECT_EQ(a->system, "sys");
}

TEST(ChatArgsTest, RefusesBadRequestsWithTheReaderText) {
  const std::string full = kFull;
  auto without = [&](std::string_view key_and_value) {
    std::string s = full;
    // If the piece is not found, find gives npos and erase throws, so a stale search text fails
    // the test instead of passing unnoticed.
    s.erase(s.find(key_and_value), key_and_value.size());
    return s;
  };
  struct Case {
    std::string text;
    std::string message_part;
  };
  // The array form is tried one element short, with 17, and one too long, with 19, since each gets
  // its own message.
  const Case cases[] = {
      {without(R"("system":"",)"), "missing field `system`"},
      {R"({"sample_len":1,"sample_len":2})", "duplicate field `sample_len`"},
      {std::string(kFull).replace(full.find("DeepSeekR1"), 10, "Llama"),
       "unknown variant `Llama`, expected one of `GoogleGemma3`, `DeepSeekR1`, `Qwen2_5`, `Qwen3_0Q`"},
      {std::string(kFull).replace(full.find("\"seed\":7"), 8, "\"seed\":-1"), "integer `-1`, expected u64"},
      {std::string(kFull).replace(full.find("\"seed\":7"), 8, "\"seed\":1.5"), "floating point `1.5`"},
      {R"([null,null,1,null,0,null,null,1,true,false,false,1,0,"r","f","t","Qwen2_5"])",
       "invalid length 17, expected struct ChatArgs with 18 elements"},
      {R"([null,null,1,null,0,null,null,1,true,false,false,1,0,"r","f","t","Qwen2_5","",1])",
       "fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct ChatArgs"},
  };
  // The command reads its arguments from the parsed call.
  for (const auto& c : cases) {
    // Only the duplicate key case is read straight from text; the others are parsed first and read
    // from the value.
    auto a = c.message_part.starts_with("duplicate") ? chat_args_from_text(c.text) : from_value_text(c.text);
    ASSERT_FALSE(a.has_value()) << c.text;
    // Matches a part of the message, so text around it may change freely.
    EXPECT_NE(a.error().message.find(c.message_part), std::string::npos) << a.error().message;
  }
}

TEST(ChatArgsTest, FieldIndexAndDebugLine) {
  EXPECT_EQ(chat_args_field_index("model"), 0u);
  EXPECT_EQ(chat_args_field_index("model_type"), 16u);
  EXPECT_EQ(chat_args_field_index("system"), 17u);
  // Names match by exact case. An unknown name gives 18, the number of fields, which is one past
  // the last valid index.
  EXPECT_EQ(chat_args_field_index("Model"), 18u);
  auto a = chat_args_from_text(kFull);
  ASSERT_TRUE(a.has_value());
  const std::string d = chat_args_debug(*a);
  // rfind with position 0 can match only at the start, so this checks the prefix. Absent optional
  // values print as None and present ones as Some.
  EXPECT_EQ(d.rfind("ChatArgs { model: None, prompt: Some(\"hi\"), sample_len: 5,", 0), 0u) << d;
  EXPECT_NE(d.find("model_type: DeepSeekR1, system: \"\" }"), std::string::npos) << d;
}

TEST(ChatMessageTest, CompactJsonWithMsgFirst) {
  EXPECT_EQ(chat_message_json({"a", "Thinking"}), R"({"msg":"a","status":"Thinking"})");
  EXPECT_EQ(chat_message_json({"", "Ready"}), R"({"msg":"","status":"Ready"})");
  // The input has a real newline, while the raw string expects a backslash and an n: quotes and
  // control characters must come out escaped.
  EXPECT_EQ(chat_message_json({"say \"hi\"\n", "Error: x"}), R"({"msg":"say \"hi\"\n","status":"Error: x"})");
}

}  // namespace
}  // namespace qiro::chat
