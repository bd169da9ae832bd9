#include "qiro/chat/generate.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "qiro/chat/llm.h"
#include "qiro/chat/model_files.h"
#include "qiro/chat/runs.h"
#include "qiro/chat/sampler.h"
#include "qiro/chat/trace.h"
#include "qiro/tensor/device.h"
#include "qiro/tokenizer/token_output_stream.h"
#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/os/debug_text.h"

namespace qiro::chat {

namespace {

using Clock = std::chrono::steady_clock;
using Text = std::expected<std::string, std::string>;
using Done = std::expected<void, std::string>;

// Writes `text`, which ends its own line, as one console line.
void say_ended(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  core::say(text);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

Done flush_stdout() {
  if (std::fflush(stdout) != 0) return std::unexpected(fmt::format("cannot flush standard output: {}", std::strerror(errno)));
  return {};
}

// The stream of one run: every message goes through here so a closed
// stream ends the run wherever it is noticed.
class Outbox {
 public:
  explicit Outbox(const ChatSink& sink) : sink_(sink) {}
  Done send(std::string_view msg, std::string_view status) {
    if (!sink_(chat_message_json(ChatMessage{std::string(msg), std::string(status)}))) {
      return std::unexpected(std::string("the chat stream was closed"));
    }
    return {};
  }

 private:
  const ChatSink& sink_;
};

void print_settings(const ChatArgs& a) {
  const auto& f = tensor::cpu_features();
  core::say(fmt::format("avx: {}, neon: {}, simd128: false, f16c: {}", f.avx, f.neon, f.f16c));
  core::say(fmt::format("temp: {:.2f} repeat-penalty: {:.2f} repeat-last-n: {}", a.temperature,
                        double(a.repeat_penalty), a.repeat_last_n));
}

std::expected<std::optional<TraceGuard>, std::string> start_trace(bool tracing) {
  if (!tracing) return std::optional<TraceGuard>();
  QIRO_TRY(g, install_trace_writer(default_trace_path()));
  return std::optional<TraceGuard>(std::move(g));
}

// Reads the GGUF content and builds the model, printing the load line and
// "model built".
std::expected<LoadedLlm, std::string> read_model(const std::string& path, LlmArch arch) {
  const auto start = Clock::now();
  auto file = tensor::GgufFile::open(path);
  if (!file) {
    const std::string& m = file.error().message;
    // The reader names the path on parse errors; name it on the others too.
    if (m.find(path) == std::string::npos) return std::unexpected(fmt::format("{}: {}", path, m));
    return std::unexpected(m);
  }
  const auto& content = file->content();
  core::say(fmt::format("loaded {} tensors ({}) in {:.2f}s", content.tensors.size(),
                        size_text(weights_byte_count(content)), seconds_since(start)));
  auto model = LlmModel::load(*file, arch);
  if (!model) return std::unexpected(model.error().message);
  core::say("model built");
  return LoadedLlm{std::move(*file), std::move(*model)};
}

// Opens the file and takes the device, then leases the model: the one kept
// from the last answer when it came from this file, else read now.
std::expected<LlmLease, std::string> load_model(const std::string& path, bool cpu, LlmArch arch,
                                                const ChatStop& stop) {
  TraceSpan span("load_model");
  std::FILE* probe = std::fopen(path.c_str(), "rb");
  if (!probe) return std::unexpected(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  std::fclose(probe);
  if (!cpu) {
    // No fall-back to the CPU: the request asked for the GPU, and the user
    // learns what to choose instead.
    if (auto gpu = tensor::cuda_device(0); !gpu) {
      return std::unexpected(
          fmt::format("no usable GPU ({}); choose CPU and send the message again", gpu.error().message));
    }
  }
  auto lease = lease_llm(path, arch, stop, [&] { return read_model(path, arch); });
  if (lease && lease->reused()) core::say("model kept from the last answer");
  return lease;
}

std::expected<std::vector<uint32_t>, std::string> encode(const tokenizer::Tokenizer& t, std::string_view text) {
  auto ids = t.encode(text, true);
  if (!ids) return std::unexpected(ids.error().message);
  return std::move(*ids);
}

// The sampling loop shared by the three families, from the prompt pass to
// the speed lines.
struct LoopSettings {
  std::string_view piece_status;
  std::string_view end_token;
  bool collect_answer = true;
  bool newline_after_rest = false;
};

// The prompt pass goes in runs of this many tokens.
constexpr size_t kPromptRun = 128;

Text sample_answer(const ChatArgs& a, Outbox& out, const ChatStop& stop, LlmModel& model,
                   tokenizer::TokenOutputStream& stream, const std::vector<uint32_t>& prompt, uint64_t to_sample,
                   const LoopSettings& s) {
  if (prompt.empty()) return std::unexpected(std::string("the prompt encodes to no tokens"));
  std::string answer;
  std::vector<uint32_t> generated;
  LogitsSampler sampler(a.seed, sampling_mode(a.temperature, a.top_k, a.top_p));
  auto emit = [&](const std::string& piece, bool newline) -> Done {
    std::fwrite(piece.data(), 1, piece.size(), stdout);
    if (newline) std::fputc('\n', stdout);
    if (s.collect_answer) answer += piece;
    if (auto r = out.send(piece, s.piece_status); !r) return r;
    return flush_stdout();
  };
  auto take = [&](uint32_t id) -> Done {
    generated.push_back(id);
    auto piece = stream.next_token(id);
    if (!piece) return std::unexpected(piece.error().message);
    if (*piece) return emit(**piece, false);
    return {};
  };
  auto pick = [&](std::vector<float>& logits) -> std::expected<uint32_t, std::string> {
    auto id = sampler.sample(logits);
    if (!id) return std::unexpected(std::string("the model gave no usable logits"));
    return *id;
  };

  const auto prompt_start = Clock::now();
  uint32_t next = 0;
  {
    TraceSpan span("prompt");
    if (a.split_prompt) {
      for (size_t i = 0; i < prompt.size(); ++i) {
        auto logits = model.forward(std::span(&prompt[i], 1), int64_t(i));
        if (!logits) return std::unexpected(logits.error().message);
        QIRO_TRY(id, pick(*logits));
        next = id;
      }
    } else {
      // In runs of kPromptRun tokens, so that a long conversation's pass
      // can end between them (and between the layers of each).
      std::vector<float> logits;
      for (size_t at = 0; at < prompt.size(); at += kPromptRun) {
        if (stop.requested()) return std::unexpected(chat_stop_text(stop.reason()));
        const size_t n = std::min(kPromptRun, prompt.size() - at);
        auto run = model.forward(std::span(prompt).subspan(at, n), int64_t(at));
        if (!run) return std::unexpected(run.error().message);
        logits = std::move(*run);
      }
      QIRO_TRY(id, pick(logits));
      next = id;
    }
  }
  const double prompt_secs = seconds_since(prompt_start);
  QIRO_TRY_VOID(take(next));

  auto end = stream.tokenizer().token_to_id(s.end_token);
  if (!end) return std::unexpected(fmt::format("the tokenizer has no end token {}", s.end_token));
  const auto gen_start = Clock::now();
  uint32_t steps = 0;
  for (uint64_t index = 0; index < to_sample; ++index) {
    TraceSpan span("token");
    if (stop.requested()) return std::unexpected(chat_stop_text(stop.reason()));
    auto logits = model.forward(std::span(&next, 1), int64_t(prompt.size() + index));
    if (!logits) return std::unexpected(logits.error().message);
    if (a.repeat_penalty != 1.0f) {
      const size_t n = std::min<uint64_t>(a.repeat_last_n, generated.size());
      apply_repeat_penalty(*logits, a.repeat_penalty, std::span(generated).last(n));
    }
    QIRO_TRY(id, pick(*logits));
    next = id;
    QIRO_TRY_VOID(take(next));
    ++steps;
    if (next == *end) break;
  }
  const double gen_secs = seconds_since(gen_start);
  auto rest = stream.decode_rest();
  if (!rest) return std::unexpected(rest.error().message);
  if (*rest) {
    QIRO_TRY_VOID(emit(**rest, s.newline_after_rest));
  }
  QIRO_TRY_VOID(flush_stdout());
  // Two line breaks: the first ends the streamed answer.
  core::say(fmt::format("\n\n{:4} prompt tokens processed: {:.2f} token/s", prompt.size(),
                        double(prompt.size()) / prompt_secs));
  core::say(fmt::format("{:4} tokens generated: {:.2f} token/s", steps, double(steps) / gen_secs));
  QIRO_TRY_VOID(flush_stdout());
  return answer;
}

uint64_t tokens_to_sample(uint64_t sample_len) { return sample_len == 0 ? 0 : sample_len - 1; }

}  // namespace

void bound_prompt(std::vector<uint32_t>& prompt, uint64_t& to_sample, uint64_t bound) {
  if (bound == 0 || prompt.size() + to_sample <= bound) return;
  if (prompt.size() < bound) {
    // The question fits: it stays whole, and the answer gets what is left.
    to_sample = bound - prompt.size();
    return;
  }
  // The prompt alone fills the bound (a long conversation): its newest
  // tokens stay, leaving the answer up to half of the bound.
  to_sample = std::min(to_sample, bound / 2);
  const size_t keep = size_t(bound - to_sample);
  prompt.erase(prompt.begin(), prompt.end() - ptrdiff_t(keep));
}

namespace {

// What the two Qwen-family runs differ in once their first lines are out.
struct QwenTurn {
  LlmArch arch;
  std::string system_part, user_part;
  const char* prompt_line;  // the console line that shows the user part
  const char* end_token;
};

// The rest of a Qwen-family run: the model file, the model and the
// tokenizer with their statuses, the prompt, and the answer.
Text qwen_family_answer(const ChatArgs& a, Outbox& out, const ChatStop& stop, const QwenTurn& turn) {
  QIRO_TRY_VOID(out.send("", "Downloading model"));
  QIRO_TRY(path, fetch_llm_model_file(a));
  QIRO_TRY_VOID(out.send("", "Loading Model"));
  QIRO_TRY(loaded, load_model(path, a.cpu, turn.arch, stop));
  QIRO_TRY_VOID(out.send("", "Thinking"));
  QIRO_TRY(tok, fetch_tokenizer(a));
  tokenizer::TokenOutputStream stream(std::move(tok));

  core::say("System Prompt " + os::debug_quoted(turn.system_part));
  QIRO_TRY(sys_ids, encode(stream.tokenizer(), turn.system_part));
  say_ended(turn.prompt_line + turn.user_part);
  QIRO_TRY(user_ids, encode(stream.tokenizer(), turn.user_part));
  std::vector<uint32_t> tokens = std::move(sys_ids);
  tokens.insert(tokens.end(), user_ids.begin(), user_ids.end());

  LoopSettings s{.piece_status = "Thinking", .end_token = turn.end_token};
  auto answer = sample_answer(a, out, stop, loaded.model(), stream, tokens, tokens_to_sample(a.sample_len), s);
  if (!answer) return answer;
  QIRO_TRY_VOID(out.send("", "Finished"));
  return answer;
}

// A run asked to end fails with the reason, whatever its last step said
// (an interrupted pass, a stream closed by the window that is going).
Text as_run(const std::function<Text(const ChatStop&)>& body) {
  ChatRun run;
  Text result = body(run.stop());
  if (!result && run.stop().requested()) return std::unexpected(chat_stop_text(run.stop().reason()));
  return result;
}

Text qwen2_answer(ChatArgs a, const ChatSink& sink, const ChatStop& stop) {
  Outbox out(sink);
  const bool r1 = a.model_type == ModelType::kDeepSeekR1;
  QIRO_TRY_VOID(out.send("", "Loading"));
  core::say(r1 ? "Qwen2.5 DeepSeekR1" : "Qwen2.5 Qwen2_5");
  QIRO_TRY(trace, start_trace(a.tracing));
  print_settings(a);

  const std::string prompt = a.prompt ? *a.prompt : std::string(kQwen2DefaultPrompt);
  QwenTurn turn{.arch = LlmArch::kQwen2, .prompt_line = "formatted instruct prompt: "};
  if (r1) {
    turn.system_part = "<\uFF5CSystem\uFF5C>" + a.system;
    turn.user_part = "<\uFF5CUser\uFF5C>" + prompt + "<\uFF5CAssistant\uFF5C>";
    turn.end_token = "<\uFF5Cend\u2581of\u2581sentence\uFF5C>";
  } else {
    turn.system_part = "<|im_start|>system\n" + a.system + "<|im_end|>\n";
    turn.user_part = "<|im_start|>user\n" + prompt + "<|im_end|>\n<|im_start|>assistant\n";
    turn.end_token = "<|im_end|>";
  }
  return qwen_family_answer(a, out, stop, turn);
}

Text qwen3_answer(ChatArgs a, const ChatSink& sink, const ChatStop& stop) {
  Outbox out(sink);
  QIRO_TRY(trace, start_trace(a.tracing));
  print_settings(a);
  const std::string prompt = a.prompt ? *a.prompt : default_chat_prompt();
  return qwen_family_answer(a, out, stop,
                            {.arch = LlmArch::kQwen3,
                             .system_part = "<|im_start|>system\n" + a.system + "<|im_end|>\n",
                             .user_part = "<|im_start|>user\n" + prompt + "<|im_end|>\n<|im_start|>assistant\n",
                             .prompt_line = "formatted prompt: ",
                             .end_token = "<|im_end|>"});
}

Text gemma3_answer(ChatArgs a, const ChatSink& sink, std::FILE* console_in, const ChatStop& stop) {
  Outbox out(sink);
  core::say(fmt::format("Gemma3 {}", json::enum_spelling(a.model_type)));
  QIRO_TRY(trace, start_trace(a.tracing));
  print_settings(a);
  QIRO_TRY(path, fetch_llm_model_file(a));
  core::say("Model is saved locally: " + os::debug_quoted(path));
  QIRO_TRY(loaded, load_model(path, a.cpu, LlmArch::kGemma3, stop));
  QIRO_TRY(tok, fetch_tokenizer(a));
  core::say(fmt::format("DEBUG: Tokenizer vocabulary size: {}", tok.vocab_size(true)));
  tokenizer::TokenOutputStream stream(std::move(tok));
  QIRO_TRY_VOID(out.send("", "Thinking"));

  const std::string system_part = "<start_of_turn>system\n\n" + a.system + "<end_of_turn>\n\n";
  core::say("System Prompt " + os::debug_quoted(system_part));
  QIRO_TRY(sys_ids, encode(stream.tokenizer(), system_part));
  std::string prompt;
  if (!a.prompt) {
    prompt = std::string(kGemma3DefaultPrompt);
  } else if (*a.prompt == "interactive" || *a.prompt == "chat") {
    // A prompt for the answer typed on the same line: not a whole line.
    std::fputs("> ", stdout);
    QIRO_TRY_VOID(flush_stdout());
    std::string line;
    for (int c; (c = std::fgetc(console_in)) != EOF;) {
      line.push_back(char(c));
      if (c == '\n') break;
    }
    if (std::ferror(console_in)) return std::unexpected(std::string("cannot read the console"));
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    prompt = "<start_of_turn> user\n" + line + "<end_of_turn>\n<start_of_turn> model\n";
  } else {
    prompt = *a.prompt;
  }
  core::say(prompt);
  QIRO_TRY(user_ids, encode(stream.tokenizer(), prompt));
  std::vector<uint32_t> tokens = std::move(sys_ids);
  tokens.insert(tokens.end(), user_ids.begin(), user_ids.end());
  uint64_t to_sample = tokens_to_sample(a.sample_len);
  bound_prompt(tokens, to_sample, kGemma3PromptBound);

  LoopSettings s{.piece_status = "Working", .end_token = "<end_of_turn>", .collect_answer = false,
                 .newline_after_rest = true};
  auto answer = sample_answer(a, out, stop, loaded.model(), stream, tokens, to_sample, s);
  if (!answer) return answer;
  QIRO_TRY_VOID(out.send("", "Finished"));
  return std::string();
}

}  // namespace

Text qwen2_chat_generate(ChatArgs a, const ChatSink& sink) {
  return as_run([&](const ChatStop& stop) { return qwen2_answer(std::move(a), sink, stop); });
}

Text qwen3_chat_generate(ChatArgs a, const ChatSink& sink) {
  return as_run([&](const ChatStop& stop) { return qwen3_answer(std::move(a), sink, stop); });
}

Text gemma3_chat_generate(ChatArgs a, const ChatSink& sink, std::FILE* console_in) {
  return as_run([&](const ChatStop& stop) { return gemma3_answer(std::move(a), sink, console_in, stop); });
}

Text chat_generate(ChatArgs a, const ChatSink& sink) {
  switch (a.model_type) {
    case ModelType::kGoogleGemma3: return gemma3_chat_generate(std::move(a), sink);
    case ModelType::kQwen3_0Q: return qwen3_chat_generate(std::move(a), sink);
    case ModelType::kDeepSeekR1:
    case ModelType::kQwen2_5: break;
  }
  return qwen2_chat_generate(std::move(a), sink);
}

}  // namespace qiro::chat
