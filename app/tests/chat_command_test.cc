// The chat command as the front end calls it: arguments read from the call,
// messages on the call's stream, the closing status and the answer, with
// the tiny models from local paths and from a hub cache of their own.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <cstdint>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "command_support.h"
#include "qiro/json/reader.h"
#include "qiro/json/writer.h"
#include "qiro/testing/home.h"
#include "qiro/testing/loopback.h"
#include "qiro/testing/output.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;
using testing::CommandHost;
using testing::err;

std::string fixture(const std::string& name) { return (fs::path(QIRO_CHAT_FIXTURES) / name).string(); }

struct Call {
  CommandAnswer answer;
  std::vector<std::string> messages;  // JSON texts, in order
};

// The stream takes `open_for` messages, then reports itself closed as a
// page that went away does.
Call chat(CommandHost& host, const std::string& args_json, bool with_stream = true,
          size_t open_for = SIZE_MAX) {
  auto payload = CommandPayload::from_json_text(args_json);
  EXPECT_TRUE(payload.has_value()) << args_json;
  auto out = std::make_shared<Call>();
  auto mutex = std::make_shared<std::mutex>();
  std::promise<CommandAnswer> answered;
  CommandCall call{.name = "chat", .payload = std::move(*payload), .respond = [&](CommandAnswer a) {
                     answered.set_value(std::move(a));
                   }};
  if (with_stream) {
    call.stream = [out, mutex, open_for](std::string text) {
      std::lock_guard lock(*mutex);
      if (out->messages.size() >= open_for) return false;
      out->messages.push_back(std::move(text));
      return true;
    };
  }
  EXPECT_TRUE(host.dispatcher().invoke_handler(std::move(call)));
  out->answer = answered.get_future().get();
  std::lock_guard lock(*mutex);
  return *out;
}

std::string request(const std::string& fields) {
  return R"({"args":{"sample_len":8,"temperature":0,"seed":3,"tracing":false,"split_prompt":false,)"
         R"("repeat_penalty":1.0,"repeat_last_n":64,"tokenizer_repo":"tiny/tok","system":"Be brief.",)"
         R"("prompt":"Hello",)" +
         fields + R"(},"reader":1})";
}

std::string local(const std::string& model, const std::string& type, bool cpu = true) {
  return request(R"("model":")" + fixture(model) + R"(","tokenizer":")" + fixture("tokenizer.json") +
                 R"(","repo":"unused/r","filename":"x.gguf","model_type":")" + type + R"(","cpu":)" +
                 (cpu ? "true" : "false"));
}

std::string pieces_of(const std::vector<std::string>& messages, std::vector<std::string>* statuses) {
  std::string text;
  for (const auto& m : messages) {
    auto v = json::parse(m);
    EXPECT_TRUE(v.has_value()) << m;
    text += *v->find("msg")->as_string();
    statuses->push_back(std::string(*v->find("status")->as_string()));
  }
  return text;
}

TEST(ChatCommand, StreamsTheAnswerThenReady) {
  CommandHost host;
  for (auto [file, type] : {std::pair{"qwen2-q8_0.gguf", "Qwen2_5"}, std::pair{"qwen3-f32.gguf", "Qwen3_0Q"},
                            std::pair{"gemma3-q4_k_m.gguf", "GoogleGemma3"}}) {
    SCOPED_TRACE(type);
    Call c;
    std::string console = qiro::test::printed([&] { c = chat(host, local(file, type)); });
    ASSERT_TRUE(c.answer.ok) << c.answer.json;
    EXPECT_NE(console.find("chat args ChatArgs { model: Some("), std::string::npos) << console;
    std::vector<std::string> statuses;
    const std::string text = pieces_of(c.messages, &statuses);
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses[statuses.size() - 2], "Finished");
    EXPECT_EQ(c.messages.back(), R"({"msg":"","status":"Ready"})");
    std::string expected;
    json::append_string(expected, std::string(type) == "GoogleGemma3" ? "" : text);
    EXPECT_EQ(c.answer.json, expected);
  }
}

TEST(ChatCommand, FailuresCloseTheStreamWithTheError) {
  CommandHost host;
  Call gpu = chat(host, local("qwen2-f32.gguf", "DeepSeekR1", false));
  EXPECT_EQ(gpu.answer, err("no usable CUDA device 0"));
  ASSERT_FALSE(gpu.messages.empty());
  EXPECT_EQ(gpu.messages.back(), R"({"msg":"","status":"Error: no usable CUDA device 0"})");
  EXPECT_EQ(gpu.messages[gpu.messages.size() - 2], R"({"msg":"","status":"Loading Model"})");

  // Unreadable arguments: the bridge's message, and nothing on the stream.
  struct Case {
    std::string args, reason;
  };
  const Case cases[] = {
      {local("qwen2-f32.gguf", "Llama"), "unknown variant `Llama`"},
      {R"({"args":[null,null,1,null,0,null,null,1,true,false,false,1,0,"r","f","t","Qwen2_5"],"reader":1})",
       "invalid length 17, expected struct ChatArgs with 18 elements"},
      {R"({"reader":1})", "args"},
  };
  for (const auto& c : cases) {
    Call bad = chat(host, c.args);
    EXPECT_FALSE(bad.answer.ok);
    EXPECT_NE(bad.answer.json.find("invalid args `args` for command `chat`"), std::string::npos) << bad.answer.json;
    EXPECT_NE(bad.answer.json.find(c.reason), std::string::npos) << bad.answer.json;
    EXPECT_TRUE(bad.messages.empty());
  }
  Call no_stream = chat(host, local("qwen2-f32.gguf", "Qwen2_5"), false);
  EXPECT_FALSE(no_stream.answer.ok);
  EXPECT_NE(no_stream.answer.json.find("reader"), std::string::npos) << no_stream.answer.json;
}

// A page that goes away mid-answer stops the run at its next piece: no
// further message, no speed lines, and the call ends with the reason.
TEST(ChatCommand, AClosedStreamStopsTheAnswer) {
  CommandHost host;
  std::string args = local("qwen2-q8_0.gguf", "Qwen2_5");
  const std::string short_answer = "\"sample_len\":8,";
  args.replace(args.find(short_answer), short_answer.size(), "\"sample_len\":50,");
  const Call whole = chat(host, args);
  ASSERT_TRUE(whole.answer.ok) << whole.answer.json;
  std::vector<std::string> statuses;
  pieces_of(whole.messages, &statuses);
  const size_t open_for = 5;  // four statuses, one piece
  // More pieces follow, then "Finished" and "Ready".
  ASSERT_GT(statuses.size(), open_for + 2) << "the answer is too short to be cut";

  Call cut;
  const std::string console = qiro::test::printed([&] { cut = chat(host, args, true, open_for); });
  EXPECT_EQ(cut.answer, err("the chat stream was closed"));
  ASSERT_EQ(cut.messages.size(), open_for);
  for (size_t i = 0; i < open_for; ++i) EXPECT_EQ(cut.messages[i], whole.messages[i]) << i;
  EXPECT_EQ(console.find("tokens generated"), std::string::npos) << console;
}

// Weights and tokenizer from the hub cache, with no hub to ask: a cached
// file is used as it is.
TEST(ChatCommand, ReadsModelAndTokenizerFromTheHubCache) {
  qiro::test::TempDir home;
  const fs::path hub = home.path() / "hub";
  auto put = [&](const std::string& repo_dir, const std::string& file, const std::string& from) {
    const fs::path repo = hub / repo_dir;
    fs::create_directories(repo / "refs");
    fs::create_directories(repo / "snapshots" / "0123456789abcdef0123456789abcdef01234567");
    std::ofstream(repo / "refs" / "main") << "0123456789abcdef0123456789abcdef01234567";
    fs::copy_file(from, repo / "snapshots" / "0123456789abcdef0123456789abcdef01234567" / file);
  };
  put("models--tiny--qwen2", "model.gguf", fixture("qwen2-q4_k_m.gguf"));
  put("models--tiny--tok", "tokenizer.json", fixture("tokenizer.json"));
  test::ScopedEnv env;
  env.set("HF_HOME", home.path().string());
  env.set("HF_ENDPOINT", test::kClosedLoopbackUrl);
  CommandHost host;
  Call c;
  std::string console = qiro::test::printed(
      [&] { c = chat(host, request(R"("repo":"tiny/qwen2","filename":"model.gguf","model_type":"Qwen2_5","cpu":true)")); });
  Call missing = chat(host, request(R"("repo":"tiny/none","filename":"model.gguf","model_type":"Qwen2_5","cpu":true)"));
  ASSERT_TRUE(c.answer.ok) << c.answer.json;
  EXPECT_NE(console.find("Repo: tiny/qwen2, File: model.gguf\n"), std::string::npos) << console;
  EXPECT_EQ(c.messages.back(), R"({"msg":"","status":"Ready"})");
  // Not cached and no hub: the client's error after "Downloading model".
  EXPECT_FALSE(missing.answer.ok);
  ASSERT_GE(missing.messages.size(), 2u);
  EXPECT_EQ(missing.messages[missing.messages.size() - 2], R"({"msg":"","status":"Downloading model"})");
}

}  // namespace
}  // namespace qiro::app
