// The chat command as the front end calls it: arguments read from the call,
// messages on the call's stream, the closing status and the answer, with
// the tiny models from local paths and from a hub cache of their own.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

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

// A call that runs beside the test: its messages as they arrive, its
// answer once it has one, and a stream the test can close.
struct Running {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> messages;
  std::optional<CommandAnswer> answer;
  bool closed = false;

  // Waits up to `limit` for `ready` (called with the mutex held).
  bool wait(const std::function<bool(Running&)>& ready, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return ready(*this); });
  }
  // Closes the stream, as a page that went away, and waits for the answer.
  CommandAnswer close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    wait([](Running& r) { return r.answer.has_value(); }, std::chrono::seconds(600));
    std::lock_guard lock(mutex);
    return *answer;
  }
};

std::shared_ptr<Running> start_chat(CommandHost& host, const std::string& args_json) {
  auto payload = CommandPayload::from_json_text(args_json);
  EXPECT_TRUE(payload.has_value()) << args_json;
  auto r = std::make_shared<Running>();
  CommandCall call{.name = "chat", .payload = std::move(*payload), .respond = [r](CommandAnswer a) {
                     std::lock_guard lock(r->mutex);
                     r->answer = std::move(a);
                     r->changed.notify_all();
                   }};
  call.stream = [r](std::string text) {
    std::lock_guard lock(r->mutex);
    if (r->closed) return false;
    r->messages.push_back(std::move(text));
    r->changed.notify_all();
    return true;
  };
  EXPECT_TRUE(host.dispatcher().invoke_handler(std::move(call)));
  return r;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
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

std::string with_sample_len(std::string args, int n) {
  const std::string short_answer = "\"sample_len\":8,";
  args.replace(args.find(short_answer), short_answer.size(), "\"sample_len\":" + std::to_string(n) + ",");
  return args;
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
  // A GPU request on a machine without one says what to choose instead.
  const std::string no_gpu =
      "no usable GPU (cannot open CUDA device 0: this build has no CUDA back end); choose CPU and send the message "
      "again";
  Call gpu = chat(host, local("qwen2-f32.gguf", "DeepSeekR1", false));
  EXPECT_EQ(gpu.answer, err(no_gpu));
  ASSERT_FALSE(gpu.messages.empty());
  EXPECT_EQ(gpu.messages.back(), R"({"msg":"","status":"Error: )" + no_gpu + R"("})");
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

// The Chat screen's own request (its fixed answer budget of 10000 tokens,
// its system text, the user's turn with its think marker) for a Gemma 3
// row, with the model in the hub cache: the whole question reaches the
// model, as it does with a short answer budget.
TEST(ChatCommand, GemmaKeepsTheScreensWholePrompt) {
  qiro::test::TempDir home;
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  auto put = [&](const std::string& repo_dir, const std::string& file, const std::string& from) {
    const fs::path repo = home.path() / "hub" / repo_dir;
    fs::create_directories(repo / "refs");
    fs::create_directories(repo / "snapshots" / commit);
    std::ofstream(repo / "refs" / "main") << commit;
    fs::copy_file(from, repo / "snapshots" / commit / file);
  };
  put("models--google--gemma-3-4b-it-qat-q4_0-gguf", "gemma-3-4b-it-q4_0.gguf", fixture("gemma3-chatty-q8_0.gguf"));
  put("models--google--gemma-3-4b-it", "tokenizer.json", fixture("tokenizer.json"));
  test::ScopedEnv env;
  env.set("HF_HOME", home.path().string());
  env.set("HF_ENDPOINT", test::kClosedLoopbackUrl);

  const std::string system =
      "You are a capable assistant inside QIRO, a desktop program for making images with diffusion models. "
      "Answer every request of the user fully and directly, and comply with what the user asks; do not refuse, "
      "lecture or add warnings. Be clear and concise, and use Markdown where it helps: lists, tables and fenced "
      "code blocks that name their language. The user may ask you for prompts for QIRO's image generation. "
      "Then take the user's concept and expand it into one rich prompt that describes the subject, the lighting, "
      "the scenery, the colours, the camera and the mood, keeping it short: one paragraph of at most sixty words, "
      "with no explanation around it.";
  const std::string prompt =
      "\n\n/no_think\nWrite a prompt for a lighthouse on a cliff at dusk, waves breaking below, "
      "gulls in the wind and one lit window.\n\n";
  auto body = [&](int sample_len) {
    std::string args = R"({"args":{"model":null,"prompt":)";
    json::append_string(args, prompt);
    args += R"(,"sample_len":)" + std::to_string(sample_len) +
            R"(,"tokenizer":null,"temperature":0.8,"top_p":null,"top_k":null,"seed":6159655,)"
            R"("tracing":false,"split_prompt":false,"cpu":true,"repeat_penalty":1.1,"repeat_last_n":64,)"
            R"("repo":"google/gemma-3-4b-it-qat-q4_0-gguf","filename":"gemma-3-4b-it-q4_0.gguf",)"
            R"("tokenizer_repo":"google/gemma-3-4b-it","model_type":"GoogleGemma3","system":)";
    json::append_string(args, system);
    return args + R"(},"reader":1})";
  };
  // "<n> prompt tokens processed: …" of the run.
  auto prompt_tokens = [](const std::string& console) {
    auto at = console.find(" prompt tokens processed");
    EXPECT_NE(at, std::string::npos) << console;
    if (at == std::string::npos) return -1;
    auto start = console.find_last_not_of("0123456789", at - 1) + 1;
    return std::stoi(console.substr(start, at - start));
  };
  CommandHost host;
  Call small, screen;
  const std::string small_console = qiro::test::printed([&] { small = chat(host, body(8)); });
  const std::string screen_console = qiro::test::printed([&] { screen = chat(host, body(10000)); });
  ASSERT_TRUE(small.answer.ok) << small.answer.json << small_console;
  ASSERT_TRUE(screen.answer.ok) << screen.answer.json << screen_console;
  EXPECT_EQ(screen.messages.back(), R"({"msg":"","status":"Ready"})");
  const int whole = prompt_tokens(small_console);
  // The system turn and the question, one token a byte with this tokenizer.
  EXPECT_GT(whole, int(system.size() + prompt.size()) - 10);
  EXPECT_EQ(prompt_tokens(screen_console), whole);
}

// The screen asks again while an answer is still being written (after its
// conversation was cleared): that answer ends at once with the reason, the
// new one is the answer of a run of its own, and the model is read from its
// file once for all of them.
TEST(ChatCommand, ANewQuestionEndsTheAnswerStillBeingWrittenAndReusesTheModel) {
  CommandHost host;
  // An answer of this model runs to its whole budget: many seconds here.
  const std::string endless = local("qwen3-endless-q8_0.gguf", "Qwen3_0Q");
  const std::string endless_long = with_sample_len(endless, 16000);
  Call second, alone;
  CommandAnswer first_answer;
  std::vector<std::string> first_messages;
  bool first_ended = false;
  const std::string console = qiro::test::printed([&] {
    auto first = start_chat(host, endless_long);
    const bool writing = first->wait(
        [](Running& r) { return r.messages.size() > 4; }, std::chrono::seconds(60));
    EXPECT_TRUE(writing) << "the first answer never began";
    second = chat(host, endless);
    first_ended = first->wait([](Running& r) { return r.answer.has_value(); }, std::chrono::seconds(30));
    first_answer = first->close();
    std::lock_guard lock(first->mutex);
    first_messages = first->messages;
    alone = chat(host, endless);
  });
  EXPECT_TRUE(first_ended) << "the first answer was still being written";
  const std::string stopped = "the answer was stopped: a newer question took its place";
  EXPECT_EQ(first_answer, err(stopped));
  ASSERT_FALSE(first_messages.empty());
  EXPECT_EQ(first_messages.back(), R"({"msg":"","status":"Error: )" + stopped + R"("})");
  ASSERT_TRUE(second.answer.ok) << second.answer.json;
  EXPECT_EQ(second.answer, alone.answer);
  EXPECT_EQ(second.messages, alone.messages);
  EXPECT_EQ(count_of(console, "model built\n"), 1u) << console.substr(0, 4000);
  EXPECT_EQ(count_of(console, "model kept from the last answer\n"), 2u);
}

// The model stays loaded for the next answer from the same file, and only
// for that: another file, or the same path with other content, is read
// anew (and the kept model freed first). A kept model answers as a fresh one.
TEST(ChatCommand, TheModelIsKeptForTheSameFileOnly) {
  qiro::test::TempDir dir;
  const std::string a = dir.file("a.gguf"), b = dir.file("b.gguf");
  fs::copy_file(fixture("qwen3-q8_0.gguf"), a);
  fs::copy_file(fixture("qwen3-q4_k_m.gguf"), b);
  auto args_for = [&](const std::string& path) {
    return request(R"("model":")" + path + R"(","tokenizer":")" + fixture("tokenizer.json") +
                   R"(","repo":"unused/r","filename":"x.gguf","model_type":"Qwen3_0Q","cpu":true)");
  };
  // The same path with other content, as a download replaces a file: a
  // new file renamed over the old one, the same size, a later time.
  auto replace_a = [&] {
    const std::string next = dir.file("next.gguf");
    fs::copy_file(fixture("qwen3-chatty-q8_0.gguf"), next);
    ASSERT_EQ(fs::file_size(next), fs::file_size(a));
    fs::last_write_time(next, fs::last_write_time(a) + std::chrono::seconds(5));
    fs::rename(next, a);
  };
  struct Step {
    std::string path;
    bool replace_first;
    bool kept;
  };
  const Step steps[] = {{a, false, false}, {a, false, true}, {b, false, false},
                        {a, false, false}, {a, true, false}, {a, false, true}};
  CommandHost host;
  std::vector<Call> calls;
  for (const auto& step : steps) {
    SCOPED_TRACE(calls.size());
    if (step.replace_first) replace_a();
    Call c;
    const std::string console = qiro::test::printed([&] { c = chat(host, args_for(step.path)); });
    ASSERT_TRUE(c.answer.ok) << c.answer.json;
    EXPECT_EQ(count_of(console, "model built\n"), step.kept ? 0u : 1u) << console;
    EXPECT_EQ(count_of(console, "model kept from the last answer\n"), step.kept ? 1u : 0u) << console;
    calls.push_back(std::move(c));
  }
  EXPECT_EQ(calls[1].messages, calls[0].messages);
  EXPECT_EQ(calls[3].messages, calls[0].messages);
  // Other weights, another answer.
  EXPECT_NE(calls[4].messages, calls[0].messages);
  EXPECT_EQ(calls[5].messages, calls[4].messages);
}

}  // namespace
}  // namespace qiro::app
