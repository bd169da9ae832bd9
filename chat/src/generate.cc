#include "qiro/chat/generate.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "qiro/chat/llm.h"
#include "qiro/chat/model_files.h"
#include "qiro/chat/sampler.h"
#include "qiro/chat/trace.h"
#include "qiro/tensor/device.h"
#include "qiro/tokenizer/token_output_stream.h"
#include "qiro/os/debug_text.h"

namespace qiro::chat {

namespace {

using Clock = std::chrono::steady_clock;
using Text = std::expected<std::string, std::string>;
using Done = std::expected<void, std::string>;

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
  std::printf("avx: %s, neon: %s, simd128: %s, f16c: %s\n", f.avx ? "true" : "false", f.neon ? "true" : "false",
              "false", f.f16c ? "true" : "false");
  std::printf("temp: %.2f repeat-penalty: %.2f repeat-last-n: %llu\n", a.temperature, double(a.repeat_penalty),
              static_cast<unsigned long long>(a.repeat_last_n));
}

std::expected<std::optional<TraceGuard>, std::string> start_trace(bool tracing) {
  if (!tracing) return std::optional<TraceGuard>();
  auto g = install_trace_writer(default_trace_path());
  if (!g) return std::unexpected(g.error());
  return std::optional<TraceGuard>(std::move(*g));
}

struct Loaded {
  tensor::GgufFile file;
  LlmModel model;
};

// Opens the file, takes the device, reads the GGUF content and builds the
// model, printing the load line and "model built".
std::expected<Loaded, std::string> load_model(const std::string& path, bool cpu, LlmArch arch) {
  TraceSpan span("load_model");
  std::FILE* probe = std::fopen(path.c_str(), "rb");
  if (!probe) return std::unexpected(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  std::fclose(probe);
  const auto start = Clock::now();
  if (!cpu) {
    // No fall-back to the CPU: the request asked for the GPU.
    if (!tensor::cuda_device(0)) return std::unexpected(std::string("no usable CUDA device 0"));
  }
  auto file = tensor::GgufFile::open(path);
  if (!file) {
    const std::string& m = file.error().message;
    // The reader names the path on parse errors; name it on the others too.
    if (m.find(path) == std::string::npos) return std::unexpected(fmt::format("{}: {}", path, m));
    return std::unexpected(m);
  }
  const auto& content = file->content();
  std::printf("loaded %zu tensors (%s) in %.2fs\n", content.tensors.size(),
              size_text(weights_byte_count(content)).c_str(), seconds_since(start));
  auto model = LlmModel::load(*file, arch);
  if (!model) return std::unexpected(model.error().message);
  std::printf("model built\n");
  return Loaded{std::move(*file), std::move(*model)};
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

Text sample_answer(const ChatArgs& a, Outbox& out, LlmModel& model, tokenizer::TokenOutputStream& stream,
                   const std::vector<uint32_t>& prompt, uint64_t to_sample, const LoopSettings& s) {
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
        auto id = pick(*logits);
        if (!id) return std::unexpected(id.error());
        next = *id;
      }
    } else {
      auto logits = model.forward(prompt, 0);
      if (!logits) return std::unexpected(logits.error().message);
      auto id = pick(*logits);
      if (!id) return std::unexpected(id.error());
      next = *id;
    }
  }
  const double prompt_secs = seconds_since(prompt_start);
  if (auto r = take(next); !r) return std::unexpected(r.error());

  auto end = stream.tokenizer().token_to_id(s.end_token);
  if (!end) return std::unexpected(fmt::format("the tokenizer has no end token {}", s.end_token));
  const auto gen_start = Clock::now();
  uint32_t steps = 0;
  for (uint64_t index = 0; index < to_sample; ++index) {
    TraceSpan span("token");
    auto logits = model.forward(std::span(&next, 1), int64_t(prompt.size() + index));
    if (!logits) return std::unexpected(logits.error().message);
    if (a.repeat_penalty != 1.0f) {
      const size_t n = std::min<uint64_t>(a.repeat_last_n, generated.size());
      apply_repeat_penalty(*logits, a.repeat_penalty, std::span(generated).last(n));
    }
    auto id = pick(*logits);
    if (!id) return std::unexpected(id.error());
    next = *id;
    if (auto r = take(next); !r) return std::unexpected(r.error());
    ++steps;
    if (next == *end) break;
  }
  const double gen_secs = seconds_since(gen_start);
  auto rest = stream.decode_rest();
  if (!rest) return std::unexpected(rest.error().message);
  if (*rest) {
    if (auto r = emit(**rest, s.newline_after_rest); !r) return std::unexpected(r.error());
  }
  if (auto r = flush_stdout(); !r) return std::unexpected(r.error());
  std::printf("\n\n%4zu prompt tokens processed: %.2f token/s\n", prompt.size(), double(prompt.size()) / prompt_secs);
  std::printf("%4u tokens generated: %.2f token/s\n", steps, double(steps) / gen_secs);
  if (auto r = flush_stdout(); !r) return std::unexpected(r.error());
  return answer;
}

uint64_t tokens_to_sample(uint64_t sample_len) { return sample_len == 0 ? 0 : sample_len - 1; }

}  // namespace

void bound_prompt(std::vector<uint32_t>& prompt, uint64_t& to_sample, uint64_t bound) {
  if (bound == 0) return;
  if (to_sample >= bound) to_sample = bound - 1;
  if (prompt.size() + to_sample <= bound) return;
  const size_t keep = size_t(bound - to_sample);
  prompt.erase(prompt.begin(), prompt.end() - ptrdiff_t(keep));
}

Text qwen2_chat_generate(ChatArgs a, const ChatSink& sink) {
  Outbox out(sink);
  const bool r1 = a.model_type == ModelType::kDeepSeekR1;
  if (auto r = out.send("", "Loading"); !r) return std::unexpected(r.error());
  std::printf("Qwen2.5 %s\n", r1 ? "DeepSeekR1" : "Qwen2_5");
  auto trace = start_trace(a.tracing);
  if (!trace) return std::unexpected(trace.error());
  print_settings(a);
  if (auto r = out.send("", "Downloading model"); !r) return std::unexpected(r.error());
  auto path = fetch_llm_model_file(a);
  if (!path) return std::unexpected(path.error());
  if (auto r = out.send("", "Loading Model"); !r) return std::unexpected(r.error());
  auto loaded = load_model(*path, a.cpu, LlmArch::kQwen2);
  if (!loaded) return std::unexpected(loaded.error());
  if (auto r = out.send("", "Thinking"); !r) return std::unexpected(r.error());
  auto tok = fetch_tokenizer(a);
  if (!tok) return std::unexpected(tok.error());
  tokenizer::TokenOutputStream stream(std::move(*tok));

  const std::string prompt = a.prompt ? *a.prompt : std::string(kQwen2DefaultPrompt);
  std::string system_part, user_part;
  if (r1) {
    system_part = "<\uFF5CSystem\uFF5C>" + a.system;
    user_part = "<\uFF5CUser\uFF5C>" + prompt + "<\uFF5CAssistant\uFF5C>";
  } else {
    system_part = "<|im_start|>system\n" + a.system + "<|im_end|>\n";
    user_part = "<|im_start|>user\n" + prompt + "<|im_end|>\n<|im_start|>assistant\n";
  }
  std::printf("System Prompt %s\n", os::debug_quoted(system_part).c_str());
  auto sys_ids = encode(stream.tokenizer(), system_part);
  if (!sys_ids) return std::unexpected(sys_ids.error());
  std::printf("formatted instruct prompt: %s", user_part.c_str());
  auto user_ids = encode(stream.tokenizer(), user_part);
  if (!user_ids) return std::unexpected(user_ids.error());
  std::vector<uint32_t> tokens = std::move(*sys_ids);
  tokens.insert(tokens.end(), user_ids->begin(), user_ids->end());

  LoopSettings s{.piece_status = "Thinking",
                 .end_token = r1 ? "<\uFF5Cend\u2581of\u2581sentence\uFF5C>" : "<|im_end|>"};
  auto answer = sample_answer(a, out, loaded->model, stream, tokens, tokens_to_sample(a.sample_len), s);
  if (!answer) return answer;
  if (auto r = out.send("", "Finished"); !r) return std::unexpected(r.error());
  return answer;
}

Text qwen3_chat_generate(ChatArgs a, const ChatSink& sink) {
  Outbox out(sink);
  auto trace = start_trace(a.tracing);
  if (!trace) return std::unexpected(trace.error());
  print_settings(a);
  if (auto r = out.send("", "Downloading model"); !r) return std::unexpected(r.error());
  auto path = fetch_llm_model_file(a);
  if (!path) return std::unexpected(path.error());
  if (auto r = out.send("", "Loading Model"); !r) return std::unexpected(r.error());
  auto loaded = load_model(*path, a.cpu, LlmArch::kQwen3);
  if (!loaded) return std::unexpected(loaded.error());
  if (auto r = out.send("", "Thinking"); !r) return std::unexpected(r.error());
  auto tok = fetch_tokenizer(a);
  if (!tok) return std::unexpected(tok.error());
  tokenizer::TokenOutputStream stream(std::move(*tok));

  const std::string prompt = a.prompt ? *a.prompt : default_chat_prompt();
  const std::string system_part = "<|im_start|>system\n" + a.system + "<|im_end|>\n";
  const std::string user_part = "<|im_start|>user\n" + prompt + "<|im_end|>\n<|im_start|>assistant\n";
  std::printf("System Prompt %s\n", os::debug_quoted(system_part).c_str());
  auto sys_ids = encode(stream.tokenizer(), system_part);
  if (!sys_ids) return std::unexpected(sys_ids.error());
  std::printf("formatted prompt: %s", user_part.c_str());
  auto user_ids = encode(stream.tokenizer(), user_part);
  if (!user_ids) return std::unexpected(user_ids.error());
  std::vector<uint32_t> tokens = std::move(*sys_ids);
  tokens.insert(tokens.end(), user_ids->begin(), user_ids->end());

  LoopSettings s{.piece_status = "Thinking", .end_token = "<|im_end|>"};
  auto answer = sample_answer(a, out, loaded->model, stream, tokens, tokens_to_sample(a.sample_len), s);
  if (!answer) return answer;
  if (auto r = out.send("", "Finished"); !r) return std::unexpected(r.error());
  return answer;
}

Text gemma3_chat_generate(ChatArgs a, const ChatSink& sink, std::FILE* console_in) {
  Outbox out(sink);
  std::printf("Gemma3 %s\n", std::string(json::enum_spelling(a.model_type)).c_str());
  auto trace = start_trace(a.tracing);
  if (!trace) return std::unexpected(trace.error());
  print_settings(a);
  auto path = fetch_llm_model_file(a);
  if (!path) return std::unexpected(path.error());
  std::printf("Model is saved locally: %s\n", os::debug_quoted(*path).c_str());
  auto loaded = load_model(*path, a.cpu, LlmArch::kGemma3);
  if (!loaded) return std::unexpected(loaded.error());
  auto tok = fetch_tokenizer(a);
  if (!tok) return std::unexpected(tok.error());
  std::printf("DEBUG: Tokenizer vocabulary size: %zu\n", tok->vocab_size(true));
  tokenizer::TokenOutputStream stream(std::move(*tok));
  if (auto r = out.send("", "Thinking"); !r) return std::unexpected(r.error());

  const std::string system_part = "<start_of_turn>system\n\n" + a.system + "<end_of_turn>\n\n";
  std::printf("System Prompt %s\n", os::debug_quoted(system_part).c_str());
  auto sys_ids = encode(stream.tokenizer(), system_part);
  if (!sys_ids) return std::unexpected(sys_ids.error());
  std::string prompt;
  if (!a.prompt) {
    prompt = std::string(kGemma3DefaultPrompt);
  } else if (*a.prompt == "interactive" || *a.prompt == "chat") {
    std::printf("> ");
    if (auto r = flush_stdout(); !r) return std::unexpected(r.error());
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
  std::printf("%s\n", prompt.c_str());
  auto user_ids = encode(stream.tokenizer(), prompt);
  if (!user_ids) return std::unexpected(user_ids.error());
  std::vector<uint32_t> tokens = std::move(*sys_ids);
  tokens.insert(tokens.end(), user_ids->begin(), user_ids->end());
  uint64_t to_sample = tokens_to_sample(a.sample_len);
  bound_prompt(tokens, to_sample, kGemma3PromptBound);

  LoopSettings s{.piece_status = "Working", .end_token = "<end_of_turn>", .collect_answer = false,
                 .newline_after_rest = true};
  auto answer = sample_answer(a, out, loaded->model, stream, tokens, to_sample, s);
  if (!answer) return answer;
  if (auto r = out.send("", "Finished"); !r) return std::unexpected(r.error());
  return std::string();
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
