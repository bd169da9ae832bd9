/*
 * Runs the chat generators on tiny local models and checks what a caller can observe: the streamed
 * messages, the returned answer or error, and the console text. A test starts from one shared
 * greedy request, adjusts it, and hands it to a helper that gathers those three outputs into a
 * record. Records are then compared with fixed text or with each other, so changing the shared
 * request shifts the meaning of several tests at once. A second group covers the work around
 * generation: size texts, resolving model names against a hub cache without network traffic, and
 * cutting a long prompt to a bound.
 */
#include "qiro/chat/generate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "qiro/chat/model_files.h"
#include "qiro/json/reader.h"
#include "qiro/tensor/gguf.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/home.h"
#include "qiro/testing/output.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::chat {
namespace {

using testing::fixture;

// Holds the three outputs of one run side by side. The messages are stored in the order the sink
// accepted them, so a status list and the joined text can be derived from the same record.
struct ChatRun {
  std::expected<std::string, std::string> result;
  std::vector<ChatMessage> messages;
  std::string console;

  std::vector<std::string> statuses() const {
    std::vector<std::string> s;
    for (const auto& m : messages) s.push_back(m.status);
    return s;
  }
  // Joins the text of all messages in order. Pure status messages carry an empty text and add
  // nothing, which is why the result can be compared directly with the returned answer.
  std::string pieces() const {
    std::string s;
    for (const auto& m : messages) s += m.msg;
    return s;
  }
};

// Builds a request that gives the same answer on each run: temperature 0 picks the highest logit,
// and a repeat penalty of 1 leaves the logits as they are. The model and tokenizer are local
// paths, so the repository names are placeholders that matter only once a test resets those paths.
ChatArgs args_for(ModelType type, const std::string& model) {
  ChatArgs a;
  a.model = fixture(model);
  a.tokenizer = fixture("tokenizer.json");
  a.prompt = "Hi there, tell me";
  a.sample_len = 12;
  a.temperature = 0;
  a.seed = 1;
  a.cpu = true;
  a.repeat_penalty = 1.0f;
  a.repeat_last_n = 64;
  a.repo = "unused/repo";
  a.filename = "unused.gguf";
  a.tokenizer_repo = "unused/tokenizer";
  a.model_type = type;
  a.system = "You are terse.";
  return a;
}

// Runs the generator of the request's type, reading each message back from
// its JSON text; `open_for` messages are accepted, then the stream closes.
ChatRun run(const ChatArgs& a, size_t open_for = SIZE_MAX, std::FILE* console_in = nullptr) {
  // The result starts as an empty string, the default value of std::expected, and is overwritten
  // inside the captured call below.
  ChatRun r;
  ChatSink sink = [&](const std::string& text) {
    // The limit is tested before the message is stored, so a refused message leaves no trace in
    // the record. With a limit of 4, the fifth call returns false and four messages remain.
    if (r.messages.size() >= open_for) return false;
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    // Encoding the parsed fields again must give the same bytes, which pins the field order, the
    // escaping and the absence of further fields in the JSON text.
    EXPECT_EQ(chat_message_json({std::string(*v->find("msg")->as_string()), std::string(*v->find("status")->as_string())}),
              text);
    r.messages.push_back({std::string(*v->find("msg")->as_string()), std::string(*v->find("status")->as_string())});
    return true;
  };
  r.console = qiro::test::printed([&] {
    // Only the Gemma generator takes a console stream, so passing one calls it directly and the
    // model type in the request is not consulted. Without one, the general entry point chooses by
    // that type.
    if (console_in) {
      r.result = gemma3_chat_generate(a, sink, console_in);
    } else {
      r.result = chat_generate(a, sink);
    }
  });
  return r;
}

// Builds the status list a complete run should have: the opening statuses, one piece status for
// each message in between, then "Finished". The number of pieces comes from the run itself,
// because it depends on the model. With 4 opening statuses and 10 messages, the loop covers
// indices 4 to 8 and adds 5 pieces, giving 10 entries.
std::vector<std::string> expected_statuses(std::vector<std::string> head, const ChatRun& r, const std::string& piece,
                                           size_t head_pieces_from) {
  std::vector<std::string> s = std::move(head);
  // Written as i + 1 < size rather than i < size - 1, since the unsigned subtraction would wrap
  // around for a run without messages.
  for (size_t i = head_pieces_from; i + 1 < r.messages.size(); ++i) s.push_back(piece);
  s.push_back("Finished");
  return s;
}

TEST(ChatGenerateTest, EachFamilySendsItsStatusesAndReturnsItsAnswer) {
  struct Case {
    ModelType type;
    std::string file;
    std::vector<std::string> head;
    std::string piece_status;
    // False for Gemma, whose answer travels only through the stream while the returned string
    // stays empty.
    bool returns_answer;
  };
  const Case cases[] = {
      {ModelType::kQwen2_5, "qwen2-q8_0.gguf", {"Loading", "Downloading model", "Loading Model", "Thinking"}, "Thinking", true},
      {ModelType::kDeepSeekR1, "qwen2-f32.gguf", {"Loading", "Downloading model", "Loading Model", "Thinking"}, "Thinking", true},
      {ModelType::kQwen3_0Q, "qwen3-q4_k_m.gguf", {"Downloading model", "Loading Model", "Thinking"}, "Thinking", true},
      {ModelType::kGoogleGemma3, "gemma3-q8_0.gguf", {"Thinking"}, "Working", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ChatRun r = run(args_for(c.type, c.file));
    ASSERT_TRUE(r.result.has_value()) << r.result.error();
    // Requires at least one text message between the opening statuses and the final one: with 4
    // opening statuses, at least 6 messages. It also keeps the indexing below within range.
    ASSERT_GT(r.messages.size(), c.head.size() + 1);
    EXPECT_EQ(r.statuses(), expected_statuses(c.head, r, c.piece_status, c.head.size()));
    for (size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(r.messages[i].msg, "");
    EXPECT_EQ(r.messages.back().msg, "");
    EXPECT_FALSE(r.pieces().empty());
    EXPECT_EQ(*r.result, c.returns_answer ? r.pieces() : "");
    EXPECT_NE(r.console.find("avx: "), std::string::npos);
    EXPECT_NE(r.console.find("temp: 0.00 repeat-penalty: 1.00 repeat-last-n: 64\n"), std::string::npos) << r.console;
    EXPECT_NE(r.console.find(" prompt tokens processed: "), std::string::npos);
  }
}

TEST(ChatGenerateTest, TemplatesReachTheConsole) {
  ChatRun qwen = run(args_for(ModelType::kQwen2_5, "qwen2-f32.gguf"));
  EXPECT_NE(qwen.console.find("Qwen2.5 Qwen2_5\n"), std::string::npos);
  // The system prompt is printed in quoted form, with line breaks shown as a backslash and n,
  // while the formatted prompt below is printed with real line breaks. The two expectations
  // therefore escape differently.
  EXPECT_NE(qwen.console.find("System Prompt \"<|im_start|>system\\nYou are terse.<|im_end|>\\n\"\n"), std::string::npos)
      << qwen.console;
  EXPECT_NE(qwen.console.find("formatted instruct prompt: <|im_start|>user\nHi there, tell me<|im_end|>\n"
                              "<|im_start|>assistant\n"),
            std::string::npos);
  auto r1_args = args_for(ModelType::kDeepSeekR1, "qwen2-f32.gguf");
  // An empty system text still leaves the bare system tag in the template, and an absent prompt is
  // replaced by a built-in question. That question depends on the family: the one expected here
  // differs from default_chat_prompt(), which the Qwen3 run below uses.
  r1_args.system = "";
  r1_args.prompt.reset();
  ChatRun r1 = run(r1_args);
  EXPECT_NE(r1.console.find("System Prompt \"<\uFF5CSystem\uFF5C>\"\n"), std::string::npos) << r1.console;
  EXPECT_NE(r1.console.find("<\uFF5CUser\uFF5C>Write a function to count prime numbers up to N. <\uFF5CAssistant\uFF5C>"),
            std::string::npos);
  auto q3_args = args_for(ModelType::kQwen3_0Q, "qwen3-f32.gguf");
  q3_args.prompt.reset();
  ChatRun q3 = run(q3_args);
  EXPECT_NE(q3.console.find("formatted prompt: <|im_start|>user\n" + default_chat_prompt() + "<|im_end|>\n"),
            std::string::npos);
  // Pins the length as well, because the check above builds its expectation from the same function
  // and would follow any change to the text.
  EXPECT_EQ(default_chat_prompt().size(), 67u);
  auto g_args = args_for(ModelType::kGoogleGemma3, "gemma3-f32.gguf");
  g_args.prompt.reset();
  ChatRun g = run(g_args);
  EXPECT_NE(g.console.find("Gemma3 GoogleGemma3\n"), std::string::npos);
  EXPECT_NE(g.console.find("System Prompt \"<start_of_turn>system\\n\\nYou are terse.<end_of_turn>\\n\\n\"\n"
                           "Write a function to calculate fibonacci num\n"),
            std::string::npos)
      << g.console;
  EXPECT_NE(g.console.find("DEBUG: Tokenizer vocabulary size: 265\n"), std::string::npos);
}

// The prompts "chat" and "interactive" make the Gemma generator read the question from the
// console. A carriage return is dropped only together with the newline after it: "hello\r\n"
// becomes "hello", while "hi\r" keeps its last character. End of input gives an empty turn, not an
// error.
TEST(ChatGenerateTest, GemmaConsoleKeywordsReadOneLine) {
  struct Case {
    std::string prompt, input, turn;
  };
  const Case cases[] = {
      {"chat", "hello\r\n", "<start_of_turn> user\nhello<end_of_turn>\n<start_of_turn> model\n\n"},
      {"interactive", "hi\r", "<start_of_turn> user\nhi\r<end_of_turn>\n<start_of_turn> model\n\n"},
      {"chat", "", "<start_of_turn> user\n<end_of_turn>\n<start_of_turn> model\n\n"},
  };
  for (const auto& c : cases) {
    auto a = args_for(ModelType::kGoogleGemma3, "gemma3-f32.gguf");
    a.prompt = c.prompt;
    a.sample_len = 2;
    // fmemopen reads straight from this buffer and takes a non-const pointer, so the input is
    // copied into a local string that outlives the stream.
    std::string input = c.input;
    std::FILE* in = fmemopen(input.data(), input.size(), "r");
    // A zero-length memory stream is not portable, as fmemopen may refuse a size of 0. The null
    // device gives the same immediate end of input.
    if (input.empty()) in = std::fopen("/dev/null", "r");
    ASSERT_NE(in, nullptr);
    ChatRun r = run(a, SIZE_MAX, in);
    std::fclose(in);
    ASSERT_TRUE(r.result.has_value()) << r.result.error();
    EXPECT_NE(r.console.find("> " + c.turn), std::string::npos) << r.console;
  }
  // " chat" is an ordinary prompt.
  auto a = args_for(ModelType::kGoogleGemma3, "gemma3-f32.gguf");
  // The keyword must match exactly. With a leading space the text is sent to the model as a
  // question, so the "> " input marker must not appear on the console.
  a.prompt = " chat";
  a.sample_len = 1;
  ChatRun r = run(a);
  EXPECT_EQ(r.console.find("> "), std::string::npos);
}

TEST(ChatGenerateTest, GreedyIgnoresSeedAndCutsAndSplitPromptMatchesOnePass) {
  for (auto [type, file] : {std::pair{ModelType::kQwen2_5, "qwen2-f32.gguf"}, std::pair{ModelType::kQwen3_0Q, "qwen3-q8_0.gguf"},
                            std::pair{ModelType::kGoogleGemma3, "gemma3-f32.gguf"}}) {
    SCOPED_TRACE(file);
    auto a = args_for(type, file);
    ChatRun base = run(a);
    ASSERT_TRUE(base.result.has_value()) << base.result.error();
    // The changes pile up on one request: the split run below also has the new seed and the cuts.
    // At temperature 0 none of them may alter the choice of the highest logit, so all three
    // answers have to agree.
    a.seed = 987654321;
    a.top_k = 3;
    a.top_p = 0.5;
    ChatRun other = run(a);
    EXPECT_EQ(other.pieces(), base.pieces());
    a.split_prompt = true;
    ChatRun split = run(a);
    EXPECT_EQ(split.pieces(), base.pieces());
  }
}

TEST(ChatGenerateTest, SamplingIsSeededAndPenaltyChangesTheAnswer) {
  auto a = args_for(ModelType::kQwen2_5, "qwen2-f32.gguf");
  // A high temperature flattens the distribution, and 20 tokens give two seeds ample room to part
  // ways. The comparison still rests on this particular model, so new fixtures may need another
  // seed.
  a.temperature = 1.5;
  a.sample_len = 20;
  ChatRun first = run(a);
  ChatRun again = run(a);
  ASSERT_TRUE(first.result.has_value());
  EXPECT_EQ(first.pieces(), again.pieces());
  a.seed = 2;
  EXPECT_NE(run(a).pieces(), first.pieces());
  // Starts again from the greedy defaults, so that the penalty is the only thing that can separate
  // the two answers.
  auto g = args_for(ModelType::kQwen2_5, "qwen2-f32.gguf");
  g.sample_len = 24;
  ChatRun plain = run(g);
  g.repeat_penalty = 5.0f;
  ChatRun penalised = run(g);
  EXPECT_NE(penalised.pieces(), plain.pieces());
  g.repeat_last_n = 0;  // an empty window changes nothing
  EXPECT_EQ(run(g).pieces(), plain.pieces());
}

TEST(ChatGenerateTest, SampleLenZeroAndOneSampleOnlyThePromptToken) {
  // The token picked from the prompt pass counts towards sample_len but not towards the "tokens
  // generated" figure. A length of 1 is therefore used up before the loop starts, and a length of
  // 0 still yields that first token.
  for (uint64_t n : {0u, 1u}) {
    auto a = args_for(ModelType::kQwen3_0Q, "qwen3-f32.gguf");
    a.sample_len = n;
    ChatRun r = run(a);
    ASSERT_TRUE(r.result.has_value()) << r.result.error();
    EXPECT_NE(r.console.find("\n   0 tokens generated: "), std::string::npos) << r.console;
    // Three opening statuses and "Finished" make four messages, which leaves room for at most two
    // pieces of text.
    EXPECT_LE(r.messages.size(), 6u);
    EXPECT_EQ(*r.result, r.pieces());
  }
}

// A model whose every logit is 0 always picks id 0, which the tokenizer
// holds as "<|im_end|>": the prompt's token is not checked, the first one
// of the loop ends the run, and neither reaches the answer.
TEST(ChatGenerateTest, EndTokenEndsTheLoopButNotThePromptPass) {
  qiro::test::TempDir dir;
  auto src = tensor::GgufFile::open(fixture("qwen2-f32.gguf"));
  ASSERT_TRUE(src.has_value());
  std::vector<std::pair<std::string, tensor::Tensor>> tensors;
  for (const auto& info : src->content().tensors) {
    auto t = src->tensor(info.name);
    ASSERT_TRUE(t.has_value());
    // With a zero output matrix the logits are 0 whatever the layers before it compute. The other
    // tensors and the metadata are carried over unchanged, so the file still loads as an ordinary
    // model.
    tensors.emplace_back(info.name, info.name == "output.weight" ? tensor::zeros(info.shape, tensor::DType::kF32) : *t);
  }
  const std::string path = dir.file("silent.gguf");
  ASSERT_TRUE(tensor::write_gguf(path, src->content().metadata, tensors).has_value());
  auto a = args_for(ModelType::kQwen2_5, "qwen2-f32.gguf");
  a.model = path;
  ChatRun r = run(a);
  ASSERT_TRUE(r.result.has_value()) << r.result.error();
  EXPECT_EQ(*r.result, "");
  // No message stands between "Thinking" and "Finished", so neither of the two end tokens was
  // streamed as a piece, not even as an empty one.
  EXPECT_EQ(r.statuses(), (std::vector<std::string>{"Loading", "Downloading model", "Loading Model", "Thinking", "Finished"}));
  // The end token that stops the loop is itself counted, hence 1 and not 0, although 12 tokens
  // were allowed.
  EXPECT_NE(r.console.find("\n   1 tokens generated: "), std::string::npos) << r.console;
}

TEST(ChatGenerateTest, FailuresEndTheRunWhereTheyHappen) {
  qiro::test::TempDir dir;
  // A tokenizer without the end token.
  std::string tok = qiro::test::read_file(fixture("tokenizer.json"));
  // Both spellings are 10 bytes long, and the new one does not contain the old one, so the search
  // runs out of matches and the loop ends.
  for (size_t at; (at = tok.find("<|im_end|>")) != std::string::npos;) tok.replace(at, 10, "<|im_fin|>");
  const std::string no_end = dir.file("no_end.json");
  qiro::test::write_file(no_end, tok);

  // Each case alters one setting of a working request. The last status shows how far the run got:
  // device and model file errors come during "Loading Model", while tokenizer and prompt length
  // errors come after "Thinking" was sent. A failed run sends no "Finished".
  struct Case {
    std::string name;
    std::function<void(ChatArgs&)> change;
    std::string error;
    std::string last_status;
  };
  const Case cases[] = {
      {"gpu", [](ChatArgs& a) { a.cpu = false; }, "no usable GPU (cannot open CUDA device 0", "Loading Model"},
      {"missing file", [&](ChatArgs& a) { a.model = dir.file("none.gguf"); }, "cannot open " + dir.file("none.gguf"),
       "Loading Model"},
      {"not gguf", [&](ChatArgs& a) { a.model = fixture("tokenizer.json"); }, fixture("tokenizer.json") + ": ",
       "Loading Model"},
      {"tokenizer", [&](ChatArgs& a) { a.tokenizer = dir.file("none.json"); }, "none.json", "Thinking"},
      {"end token", [&](ChatArgs& a) { a.tokenizer = no_end; }, "the tokenizer has no end token <|im_end|>", "Thinking"},
      {"context", [](ChatArgs& a) { a.prompt = std::string(100, 'a'); }, "context length of 96 tokens", "Thinking"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = args_for(ModelType::kQwen2_5, "qwen2-f32.gguf");
    c.change(a);
    ChatRun r = run(a);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_NE(r.result.error().find(c.error), std::string::npos) << r.result.error();
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages.back().status, c.last_status);
  }
}

TEST(ChatGenerateTest, ClosedStreamStopsTheRun) {
  auto a = args_for(ModelType::kQwen3_0Q, "qwen3-f32.gguf");
  a.sample_len = 20;
  // Four messages are the three opening statuses of this family and one more. The refusal of the
  // fifth has to surface as an error instead of a shortened answer.
  ChatRun r = run(a, 4);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error(), "the chat stream was closed");
  EXPECT_EQ(r.messages.size(), 4u);
}

TEST(ChatGenerateTest, TraceFileIsChromeJsonAndInstallsOnce) {
  qiro::test::TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // The trace is written to the working directory, so the test moves into an empty one where the
  // number of files can be checked exactly.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto a = args_for(ModelType::kQwen2_5, "qwen2-q8_0.gguf");
  a.tracing = true;
  a.sample_len = 3;
  ChatRun first = run(a);
  // A trace can be installed once per process, so this run must fail, and it must not leave a
  // second file. For the same reason, another traced run placed earlier in this process would make
  // the first run here fail.
  ChatRun second = run(a);
  // Goes back before the results are asserted, because a failed assertion returns at once and
  // would leave later tests in the temporary directory.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(first.result.has_value()) << first.result.error();
  std::vector<std::filesystem::path> traces;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) traces.push_back(e.path());
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_TRUE(traces[0].filename().string().starts_with("trace-"));
  EXPECT_EQ(traces[0].extension(), ".json");
  auto v = json::parse(qiro::test::read_file(traces[0].string()));
  ASSERT_TRUE(v.has_value());
  ASSERT_NE(v->as_array(), nullptr);
  size_t tokens = 0;
  for (const auto& e : *v->as_array()) {
    // "X" marks a complete event in the Chrome trace format, one record holding both start and
    // duration, so no begin and end pairs have to be matched.
    EXPECT_EQ(*e.find("ph")->as_string(), "X");
    EXPECT_TRUE(e.find("ts") && e.find("dur") && e.find("pid") && e.find("tid"));
    if (*e.find("name")->as_string() == "token") ++tokens;
  }
  // Three tokens were requested, but the first comes from the prompt pass and has no "token" event
  // of its own.
  EXPECT_EQ(tokens, 2u);
  ASSERT_FALSE(second.result.has_value());
  EXPECT_EQ(second.result.error(), "a performance trace is already installed in this process");
}

// Units step by 1000, and plain bytes have no decimals. The unit is chosen before rounding, so
// 999999999 stays in MB and its 999.999999 is printed as 1000.00.
TEST(ChatFilesTest, SizeTextAndByteCount) {
  const std::pair<uint64_t, const char*> sizes[] = {
      {0, "0B"}, {999, "999B"}, {1000, "1.00KB"}, {1500000, "1.50MB"}, {999999999, "1000.00MB"}, {2500000000, "2.50GB"}};
  for (auto [n, text] : sizes) EXPECT_EQ(size_text(n), text) << n;
  auto f = tensor::GgufFile::open(fixture("qwen2-q4_k_m.gguf"));
  ASSERT_TRUE(f.has_value());
  uint64_t sum = 0;
  for (const auto& t : f->content().tensors) sum += uint64_t(t.byte_size());
  EXPECT_EQ(weights_byte_count(f->content()), sum);
  // Q4_K: 144 bytes per 256 values; Q6_K 210; F32 4 per value.
  tensor::GgufContent c;
  c.tensors.push_back({"a", {2, 256}, tensor::DType::kQ4_K, 0});
  c.tensors.push_back({"b", {256}, tensor::DType::kQ6_K, 0});
  c.tensors.push_back({"c", {3}, tensor::DType::kF32, 0});
  // The two rows of "a" take 2 * 144 = 288 bytes, "b" takes one block of 210, and "c" takes 3 * 4
  // = 12, for a total of 510.
  EXPECT_EQ(weights_byte_count(c), 288u + 210u + 12u);
}

// A loopback port that listens but never answers: a client that reached it
// leaves a connection waiting to be accepted.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address asks for port 0, so the kernel picks a free one, and getsockname reads
    // back which it was. Parallel test runs thus do not compete for a fixed port.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    // Once the socket listens, the kernel completes connections by itself and queues them, so a
    // client's attempt is recorded without a thread that accepts it.
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Switches the socket to non-blocking first, so an empty queue gives false at once instead of
  // waiting. A waiting connection is taken off the queue and closed, so each call uses up one of
  // them.
  bool was_reached() const {
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ChatFilesTest, HubNamesThatCouldLeaveTheCacheAreRefusedBeforeAnyRequest) {
  test::TempDir dir("chat-files");
  namespace fs = std::filesystem;
  // A file outside the cache that a crafted request would reach, and one
  // cached the way the hub client leaves it.
  std::ofstream(dir / "secret.gguf") << "x";
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  const fs::path repo = dir / "hf" / "hub" / "models--me--tiny";
  fs::create_directories(repo / "refs");
  std::ofstream(repo / "refs" / "main") << commit;
  fs::create_directories(repo / "snapshots" / commit);
  std::ofstream(repo / "snapshots" / commit / "tiny.gguf") << "gguf";
  std::ofstream(repo / "snapshots" / commit / "tokenizer.json") << "{}";
  SilentServer hub;
  test::ScopedEnv env;
  // The cache root points into the temporary directory and the hub address at the silent server,
  // so any request would show up there instead of going to the network.
  env.set("HF_HOME", (dir / "hf").string());
  env.set("HF_ENDPOINT", hub.url());

  ChatArgs a = args_for(ModelType::kQwen2_5, "qwen2-f32.gguf");
  // With no local paths in the request, the file has to be resolved from the repository and file
  // names.
  a.model.reset();
  a.tokenizer.reset();
  struct Case {
    std::string repo, file;
  };
  // Names are judged by their form, not by whether something exists: "./tiny.gguf" is refused
  // although that file is in the cache. The last name is given its length of 10 explicitly, since
  // a plain C string would end at the zero byte after "tiny".
  const Case cases[] = {
      {"../x", "tiny.gguf"},
      {"me/../../x", "tiny.gguf"},
      {"/etc", "tiny.gguf"},
      {"me\\tiny", "tiny.gguf"},
      {"me/tiny/more", "tiny.gguf"},
      {"me/tiny", "../../../../secret.gguf"},
      {"me/tiny", "/etc/passwd"},
      {"me/tiny", "sub\\..\\x.gguf"},
      {"me/tiny", "./tiny.gguf"},
      {"me/tiny", std::string("tiny\0.gguf", 10)},
  };
  for (const Case& c : cases) {
    a.repo = c.repo;
    a.filename = c.file;
    std::expected<std::string, std::string> got;
    test::printed([&] { got = fetch_llm_model_file(a); });
    ASSERT_FALSE(got.has_value()) << c.repo << " " << c.file << " gave " << *got;
    EXPECT_TRUE(got.error().starts_with("Invalid model")) << got.error();
  }
  for (const char* tokenizer_repo : {"../x", "a/b/c", "/abs"}) {
    a.tokenizer_repo = tokenizer_repo;
    auto t = fetch_tokenizer(a);
    ASSERT_FALSE(t.has_value()) << tokenizer_repo;
    EXPECT_EQ(t.error(), fmt::format("Invalid model repository Some(\"{}\")", tokenizer_repo));
  }
  // Checked after both loops, so one look at the queue covers the refused model names and the
  // refused tokenizer repositories.
  EXPECT_FALSE(hub.was_reached()) << "a refused name must not reach the hub";

  // Sound names are read from the cache, with no request either.
  a.repo = "me/tiny";
  a.filename = "tiny.gguf";
  std::expected<std::string, std::string> got;
  const std::string console = test::printed([&] { got = fetch_llm_model_file(a); });
  ASSERT_TRUE(got.has_value()) << got.error();
  // The path is found in two steps: refs/main holds the commit, and the commit names the snapshot
  // directory that contains the file.
  EXPECT_EQ(fs::path(*got), repo / "snapshots" / commit / "tiny.gguf");
  EXPECT_NE(console.find("Repo: me/tiny, File: tiny.gguf"), std::string::npos) << console;
  EXPECT_FALSE(hub.was_reached());
}

TEST(ChatFilesTest, GemmaPromptBoundKeepsTheQuestionWhole) {
  // The prompt and the answer share a bound of 8182 tokens. If their sum is within it, nothing
  // changes. A prompt that fits alone stays whole and the answer gets the rest: 8182 - 8000 = 182.
  // A longer prompt leaves the answer its request up to half the bound, 4091, and keeps its newest
  // tokens in what remains: 8182 - 100 = 8082.
  struct Case {
    size_t prompt;
    uint64_t to_sample, kept, to_sample_after;
  };
  const Case cases[] = {
      {100, 9999, 100, 8082},    // the Chat screen's budget: the answer gets what is left
      {144, 9999, 144, 8038},
      {8000, 499, 8000, 182},    // a prompt that fits stays whole
      {8181, 9999, 8181, 1},
      {100, 50, 100, 50},        // under the bound: untouched
      {8182, 0, 8182, 0},        // exactly at the bound
      {9000, 9999, 4091, 4091},  // longer than the bound: the newest tokens, half for the answer
      {9000, 100, 8082, 100},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> p(c.prompt);
    // Each token's value is its index, so a last value of prompt - 1 shows that the cut was made
    // at the front and the end of the question survived.
    for (size_t i = 0; i < p.size(); ++i) p[i] = uint32_t(i);
    uint64_t n = c.to_sample;
    bound_prompt(p, n, kGemma3PromptBound);
    EXPECT_EQ(p.size(), c.kept) << c.prompt << " " << c.to_sample;
    EXPECT_EQ(n, c.to_sample_after);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.back(), uint32_t(c.prompt - 1));
  }
}

}  // namespace
}  // namespace qiro::chat
