// Chat: decoding and prompt processing of a random-weight model with the
// real Qwen2.5-0.5B shape (hidden 896, 24 layers, vocabulary 151,936) in
// Q8_0 and a Q4_K_M mix, beside node-llama-cpp's prebuilt CPU engine on the
// same file (scripts/setup.d/chat.sh), at 1, 4 and 8 threads. The peer runs
// in a node process and times its own work. Decode is the time of one token
// after an 8-token prompt; prompt is one pass over 512 tokens.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qiro/chat/llm.h"
#include "qiro/os/process.h"
#include "qiro/tensor/gguf.h"
#include "qiro/tensor/parallel.h"
#include "qiro/tensor/quant.h"

namespace {

namespace fs = std::filesystem;
using namespace qiro::tensor;

const fs::path kRoot = QIRO_SOURCE_DIR;
constexpr int64_t kHidden = 896, kLayers = 24, kHeads = 14, kKvHeads = 2, kFfn = 4864, kVocab = 151936;
constexpr int kDecodeSteps = 32;
constexpr int kPromptLen = 512;

enum class Mix { kQ8_0, kQ4_K_M };

// Uniform values of about the scale of trained weights, fast to make.
Tensor random_matrix(int64_t rows, int64_t cols, uint64_t seed, float scale) {
  Tensor t = empty({rows, cols}, DType::kF32);
  float* p = t.data<float>();
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (int64_t i = 0; i < rows * cols; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    p[i] = (float(s >> 40) / float(1 << 24) * 2 - 1) * scale;
  }
  return t;
}

// llama.cpp's Q4_K_M choices: Q6_K for the output, attn_v and ffn_down, Q4_K
// for the rest; rows that are not whole 256-value blocks fall back to Q5_0
// and Q8_0 as its quantiser does.
DType type_for(Mix mix, const std::string& name, int64_t cols) {
  if (mix == Mix::kQ8_0) return DType::kQ8_0;
  const bool high = name == "output.weight" || name.ends_with("attn_v.weight") || name.ends_with("ffn_down.weight");
  if (cols % 256 != 0) return high ? DType::kQ8_0 : DType::kQ5_0;
  return high ? DType::kQ6_K : DType::kQ4_K;
}

GgufValue text(std::string s) { return GgufValue{std::move(s)}; }
GgufValue u32(uint32_t v) { return GgufValue{v}; }

fs::path make_model(Mix mix) {
  // Kept between runs: making a model takes longer than measuring it.
  const fs::path dir = kRoot / "build/chat-bench";
  fs::create_directories(dir);
  const fs::path path = dir / (mix == Mix::kQ8_0 ? "qwen2.5-0.5b-q8_0.gguf" : "qwen2.5-0.5b-q4_k_m.gguf");
  if (fs::exists(path)) return path;
  std::vector<std::pair<std::string, GgufValue>> meta = {
      {"general.architecture", text("qwen2")}, {"general.alignment", u32(32)},
      {"qwen2.context_length", u32(32768)}, {"qwen2.embedding_length", u32(kHidden)},
      {"qwen2.block_count", u32(kLayers)}, {"qwen2.feed_forward_length", u32(kFfn)},
      {"qwen2.attention.head_count", u32(kHeads)}, {"qwen2.attention.head_count_kv", u32(kKvHeads)},
      {"qwen2.rope.freq_base", GgufValue{1000000.0f}}, {"qwen2.attention.layer_norm_rms_epsilon", GgufValue{1e-6f}},
      {"tokenizer.ggml.model", text("gpt2")}, {"tokenizer.ggml.pre", text("qwen2")},
      {"tokenizer.ggml.eos_token_id", u32(151643)}, {"tokenizer.ggml.bos_token_id", u32(151643)}};
  std::vector<GgufValue> tokens, types;
  for (int64_t i = 0; i < kVocab; ++i) {
    tokens.push_back(text(fmt::format("[T{}]", i)));
    types.push_back(GgufValue{int32_t(1)});
  }
  meta.emplace_back("tokenizer.ggml.tokens", GgufValue{*gguf_array(GgufType::kString, tokens)});
  meta.emplace_back("tokenizer.ggml.token_type", GgufValue{*gguf_array(GgufType::kI32, types)});
  std::vector<GgufValue> merges = {text("[T1] [T2]")};
  meta.emplace_back("tokenizer.ggml.merges", GgufValue{*gguf_array(GgufType::kString, merges)});

  std::vector<std::pair<std::string, Tensor>> tensors;
  uint64_t seed = 1;
  auto matrix = [&](const std::string& name, int64_t rows, int64_t cols) {
    Tensor f = random_matrix(rows, cols, seed++, 1.7f / std::sqrt(float(cols)));
    tensors.emplace_back(name, *quantize(f, type_for(mix, name, cols)));
  };
  auto vec = [&](const std::string& name, int64_t n, float value) { tensors.emplace_back(name, full({n}, value, DType::kF32)); };
  const int64_t qd = kHidden, kd = kKvHeads * (kHidden / kHeads);
  matrix("token_embd.weight", kVocab, kHidden);
  vec("output_norm.weight", kHidden, 1);
  matrix("output.weight", kVocab, kHidden);
  for (int64_t i = 0; i < kLayers; ++i) {
    const std::string b = fmt::format("blk.{}.", i);
    vec(b + "attn_norm.weight", kHidden, 1);
    matrix(b + "attn_q.weight", qd, kHidden);
    matrix(b + "attn_k.weight", kd, kHidden);
    matrix(b + "attn_v.weight", kd, kHidden);
    vec(b + "attn_q.bias", qd, 0.01f);
    vec(b + "attn_k.bias", kd, 0.01f);
    vec(b + "attn_v.bias", kd, 0.01f);
    matrix(b + "attn_output.weight", kHidden, qd);
    vec(b + "ffn_norm.weight", kHidden, 1);
    matrix(b + "ffn_gate.weight", kFfn, kHidden);
    matrix(b + "ffn_up.weight", kFfn, kHidden);
    matrix(b + "ffn_down.weight", kHidden, kFfn);
  }
  if (auto w = write_gguf(path, meta, tensors); !w) std::fprintf(stderr, "bench_chat: %s\n", w.error().message.c_str());
  return path;
}

std::vector<uint32_t> prompt_tokens(int n) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < n; ++i) ids.push_back(uint32_t(300 + (i * 7919) % 5000));
  return ids;
}

// The model of each mix, loaded once.
qiro::chat::LlmModel* model(Mix mix) {
  static std::optional<GgufFile> files[2];
  static std::optional<qiro::chat::LlmModel> models[2];
  const int i = int(mix);
  if (!models[i]) {
    auto f = GgufFile::open(make_model(mix));
    if (!f) return nullptr;
    files[i].emplace(std::move(*f));
    auto m = qiro::chat::LlmModel::load(*files[i], qiro::chat::LlmArch::kQwen2);
    if (!m) return nullptr;
    models[i].emplace(std::move(*m));
  }
  return &*models[i];
}

class Peer {
 public:
  static Peer& get() {
    static Peer peer;
    return peer;
  }
  // The peer's own time for one command in nanoseconds, or -1.
  double run(const std::string& command) {
    if (!child_) return -1;
    std::string tag = fmt::format("t{}", ++tag_);
    std::string line = command;
    line.insert(line.find(' '), " " + tag);
    child_->write_stdin(line + "\n");
    std::string marker = " " + tag + "\n";
    if (!child_->read_until(marker, std::chrono::seconds(600))) return -1;
    const std::string& out = child_->out();
    size_t end = out.find(marker);
    size_t begin = out.rfind('\n', end);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return std::strtod(out.substr(begin, end - begin).c_str(), nullptr);
  }

 private:
  Peer() {
    auto child = qiro::os::Subprocess::spawn({.argv = {"node", (kRoot / "tools/chat/bench_peer.mjs").string(),
                                                       (kRoot / "build/chat-deps").string()}});
    if (child) child_.emplace(std::move(*child));
  }
  std::optional<qiro::os::Subprocess> child_;
  int tag_ = 0;
};

void BM_Decode__qiro(benchmark::State& state) {
  const Mix mix = Mix(state.range(0));
  set_num_threads(int(state.range(1)));
  auto* m = model(mix);
  if (!m) {
    state.SkipWithError("cannot build the model");
    return;
  }
  const auto prompt = prompt_tokens(8);
  for (auto _ : state) {
    m->clear_cache();
    auto logits = m->forward(prompt, 0);
    uint32_t next = 300;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kDecodeSteps; ++i) {
      logits = m->forward(std::span(&next, 1), int64_t(prompt.size()) + i);
      next = uint32_t(std::max_element(logits->begin(), logits->end()) - logits->begin());
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kDecodeSteps);
  }
  state.counters["tok/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Decode__llamacpp(benchmark::State& state) {
  const fs::path file = make_model(Mix(state.range(0)));
  for (auto _ : state) {
    double ns = Peer::get().run(fmt::format("decode {} {} 8 {}", file.string(), state.range(1), kDecodeSteps));
    if (ns < 0) {
      state.SkipWithError("node-llama-cpp not available (scripts/setup.d/chat.sh)");
      return;
    }
    state.SetIterationTime(ns / 1e9);
  }
  state.counters["tok/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Prompt512__qiro(benchmark::State& state) {
  set_num_threads(int(state.range(1)));
  auto* m = model(Mix(state.range(0)));
  if (!m) {
    state.SkipWithError("cannot build the model");
    return;
  }
  const auto prompt = prompt_tokens(kPromptLen);
  for (auto _ : state) {
    m->clear_cache();
    const auto t0 = std::chrono::steady_clock::now();
    auto logits = m->forward(prompt, 0);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(logits);
  }
}

void BM_Prompt512__llamacpp(benchmark::State& state) {
  const fs::path file = make_model(Mix(state.range(0)));
  for (auto _ : state) {
    double ns = Peer::get().run(fmt::format("prompt {} {} {}", file.string(), state.range(1), kPromptLen));
    if (ns < 0) {
      state.SkipWithError("node-llama-cpp not available (scripts/setup.d/chat.sh)");
      return;
    }
    state.SetIterationTime(ns / 1e9);
  }
}

// Arguments: mix (0 Q8_0, 1 Q4_K_M), threads.
void Args(benchmark::internal::Benchmark* b) {
  for (int mix : {0, 1}) {
    for (int threads : {1, 4, 8}) b->Args({mix, threads});
  }
}
BENCHMARK(BM_Decode__qiro)->Apply(Args)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_Decode__llamacpp)->Apply(Args)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_Prompt512__qiro)->Apply(Args)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_Prompt512__llamacpp)->Apply(Args)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
