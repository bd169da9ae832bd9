// Chat: decoding and prompt processing of random-weight models with the
// real Qwen2.5-0.5B shape (hidden 896, 24 layers, vocabulary 151,936), the
// 1.5B shape (hidden 1536, 28 layers) and Gemma 3 1B's (hidden 1152, 26
// layers, one key/value head of 256, vocabulary 262,144, embeddings tied to
// the output), in Q8_0 and a Q4_K_M mix, beside node-llama-cpp's prebuilt
// CPU engine on the same file (scripts/setup.d/chat.sh). The peer runs in a
// node process, keeps one warmed context per model and thread count, and
// times its own work (tools/chat/bench_peer.mjs).
//
// Both sides get the same prompt tokens and decode greedily from the same
// token, each picking its tokens as its chat does (ours through the chat's
// sampler, the peer through its own generator). Prompt is one pass over 128 or 512 tokens into an empty cache.
// Decode is the time of one token, over 64 greedy tokens after a 128-token
// prompt; its counters give tokens per second and the share of the
// memory-bandwidth limit: the bytes of weights one token reads over a STREAM
// triad's bandwidth measured beside it on as many threads. Every row runs at
// 1, 2, 4 and 8 threads, ours and the peer's registered one after the other
// (with --benchmark_repetitions and --benchmark_enable_random_interleaving
// they alternate; scripts/bench.sh then compares medians). Load opens a
// model file and builds the model, beside a plain read of the same file.
// Sample is one sampled step over a 262K vocabulary beside the same draw
// through a comparison sort.
//
// The model files are written under build/chat-bench on first use (about
// 5 GB for the six); delete that folder after benchmarking.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qiro/chat/llm.h"
#include "qiro/chat/sampler.h"
#include "qiro/os/process.h"
#include "peer_process.h"
#include "qiro/tensor/gguf.h"
#include "qiro/tensor/parallel.h"
#include "qiro/tensor/quant.h"

namespace {

namespace fs = std::filesystem;
using namespace qiro::tensor;

const fs::path kRoot = QIRO_SOURCE_DIR;
constexpr int kDecodeSteps = 64;
constexpr int kDecodePrompt = 128;

enum class Mix { kQ8_0, kQ4_K_M };

struct Shape {
  const char* file;  // the model file's name without its mix
  qiro::chat::LlmArch arch;
  int64_t hidden, layers, heads, kv_heads, head_dim, ffn, vocab;
};
constexpr Shape kShapes[] = {
    {"qwen2.5-0.5b", qiro::chat::LlmArch::kQwen2, 896, 24, 14, 2, 64, 4864, 151936},
    {"qwen2.5-1.5b", qiro::chat::LlmArch::kQwen2, 1536, 28, 12, 2, 128, 8960, 151936},
    {"gemma3-1b", qiro::chat::LlmArch::kGemma3, 1152, 26, 4, 1, 256, 6912, 262144},
};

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

fs::path make_model(int shape, Mix mix) {
  const Shape& sh = kShapes[shape];
  const int64_t kHidden = sh.hidden, kLayers = sh.layers, kHeads = sh.heads, kKvHeads = sh.kv_heads,
                kFfn = sh.ffn, kVocab = sh.vocab;
  const bool gemma = sh.arch == qiro::chat::LlmArch::kGemma3;
  // Kept between runs: making a model takes longer than measuring it.
  const fs::path dir = kRoot / "build/chat-bench";
  fs::create_directories(dir);
  const fs::path path = dir / fmt::format("{}-{}.gguf", sh.file, mix == Mix::kQ8_0 ? "q8_0" : "q4_k_m");
  if (fs::exists(path)) return path;
  const std::string a = gemma ? "gemma3." : "qwen2.";
  std::vector<std::pair<std::string, GgufValue>> meta = {
      {"general.architecture", text(gemma ? "gemma3" : "qwen2")}, {"general.alignment", u32(32)},
      {a + "context_length", u32(32768)}, {a + "embedding_length", u32(uint32_t(kHidden))},
      {a + "block_count", u32(uint32_t(kLayers))}, {a + "feed_forward_length", u32(uint32_t(kFfn))},
      {a + "attention.head_count", u32(uint32_t(kHeads))},
      {a + "attention.head_count_kv", u32(uint32_t(kKvHeads))},
      {a + "rope.freq_base", GgufValue{1000000.0f}}, {a + "attention.layer_norm_rms_epsilon", GgufValue{1e-6f}},
      {"tokenizer.ggml.model", text("gpt2")}, {"tokenizer.ggml.pre", text("qwen2")},
      {"tokenizer.ggml.eos_token_id", u32(gemma ? 1 : 151643)},
      {"tokenizer.ggml.bos_token_id", u32(gemma ? 2 : 151643)}};
  if (gemma) {
    meta.emplace_back(a + "attention.key_length", u32(uint32_t(sh.head_dim)));
    meta.emplace_back(a + "attention.value_length", u32(uint32_t(sh.head_dim)));
    meta.emplace_back(a + "attention.sliding_window", u32(512));
  }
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
  const int64_t qd = kHeads * sh.head_dim, kd = kKvHeads * sh.head_dim;
  std::fprintf(stderr, "bench_chat: writing %s\n", path.c_str());
  // Gemma's output is its embedding table, so that table gets the output's
  // type in the Q4_K_M mix, as llama.cpp's quantiser gives it.
  matrix(gemma ? "output.weight" : "token_embd.weight", kVocab, kHidden);
  if (gemma) tensors.back().first = "token_embd.weight";
  vec("output_norm.weight", kHidden, 1);
  if (!gemma) matrix("output.weight", kVocab, kHidden);
  for (int64_t i = 0; i < kLayers; ++i) {
    const std::string b = fmt::format("blk.{}.", i);
    vec(b + "attn_norm.weight", kHidden, 1);
    matrix(b + "attn_q.weight", qd, kHidden);
    matrix(b + "attn_k.weight", kd, kHidden);
    matrix(b + "attn_v.weight", kd, kHidden);
    if (gemma) {
      vec(b + "attn_q_norm.weight", sh.head_dim, 1);
      vec(b + "attn_k_norm.weight", sh.head_dim, 1);
    } else {
      vec(b + "attn_q.bias", qd, 0.01f);
      vec(b + "attn_k.bias", kd, 0.01f);
      vec(b + "attn_v.bias", kd, 0.01f);
    }
    matrix(b + "attn_output.weight", kHidden, qd);
    if (gemma) vec(b + "post_attention_norm.weight", kHidden, 1);
    vec(b + "ffn_norm.weight", kHidden, 1);
    matrix(b + "ffn_gate.weight", kFfn, kHidden);
    matrix(b + "ffn_up.weight", kFfn, kHidden);
    matrix(b + "ffn_down.weight", kHidden, kFfn);
    if (gemma) vec(b + "post_ffw_norm.weight", kHidden, 1);
  }
  // Under another name until whole: a run cut short leaves no file that a
  // later run would take for a model.
  const fs::path part = fs::path(path) += ".part";
  if (auto w = write_gguf(part, meta, tensors); !w) {
    std::fprintf(stderr, "bench_chat: %s\n", w.error().message.c_str());
    return path;
  }
  fs::rename(part, path);
  return path;
}

std::vector<uint32_t> prompt_tokens(int n) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < n; ++i) ids.push_back(uint32_t(300 + (i * 7919) % 5000));
  return ids;
}

// The model of each shape and mix, loaded once.
struct Loaded {
  GgufFile file;
  qiro::chat::LlmModel model;
  double bytes_per_token;  // the weights one decoding step reads
};

Loaded* model(int shape, Mix mix) {
  static std::map<std::pair<int, Mix>, std::unique_ptr<Loaded>> models;
  auto& slot = models[{shape, mix}];
  if (!slot) {
    auto f = GgufFile::open(make_model(shape, mix));
    if (!f) return nullptr;
    auto m = qiro::chat::LlmModel::load(*f, kShapes[shape].arch);
    if (!m) return nullptr;
    // Every weight once, but of the embedding table only the token's row
    // (unless it is the output matrix too).
    const bool tied = f->content().tensor_info("output.weight") == nullptr;
    double bytes = 0;
    for (const auto& t : f->content().tensors) {
      double b = double(storage_bytes(t.dtype, element_count(t.shape)));
      if (t.name == "token_embd.weight" && !tied) b /= double(t.shape[0]);
      bytes += b;
    }
    slot = std::make_unique<Loaded>(Loaded{std::move(*f), std::move(*m), bytes});
    // Warm-up, as the peer's: the first pass touches every page of the
    // mapped weights and sizes the buffers.
    auto warm = slot->model.forward(prompt_tokens(64), 0);
    slot->model.clear_cache();
    benchmark::DoNotOptimize(warm);
  }
  return slot.get();
}

// Bandwidth of a STREAM triad a = b + s·c over three arrays of 128 MiB each
// on `threads` threads of our pool, counted as 12 bytes per element: the
// best of three runs.
double stream_bytes_per_second(int threads) {
  static std::map<int, double> cache;
  if (auto it = cache.find(threads); it != cache.end()) return it->second;
  constexpr int64_t kElems = int64_t(32) << 20;
  const size_t n = static_cast<size_t>(kElems);
  std::vector<float> a(n), b(n, 1.0f), c(n, 2.0f);
  set_num_threads(threads);
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    parallel_for(kElems, grain_for(kElems, 64, 16), [&](int64_t i0, int64_t i1) {
      for (int64_t i = i0; i < i1; ++i) a[size_t(i)] = b[size_t(i)] + 3.0f * c[size_t(i)];
    });
    benchmark::DoNotOptimize(a.data());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return cache[threads] = double(kElems * 12) / best;
}

// Tokens per second, the share of the bandwidth limit at that speed, and
// that limit (the triad's bandwidth on the same threads, in GB/s).
void decode_counters(benchmark::State& state, double seconds_per_token, double bytes_per_token, int threads) {
  state.counters["tok/s"] = 1.0 / seconds_per_token;
  state.counters["of_limit"] = bytes_per_token / seconds_per_token / stream_bytes_per_second(threads);
  state.counters["stream_GBps"] = stream_bytes_per_second(threads) / 1e9;
}

// One node process running tools/chat/bench_peer.mjs. The engine's calls
// run on node's libuv worker threads; with libuv's default of four workers
// successive decoding steps land on different workers and the engine's
// decode scaled badly with threads here (13 tok/s at 8 threads on the 0.5B
// Q8_0 model, 78 with a single worker), so the peer gets one worker.
qiro::bench::PeerProcess& peer() {
  static qiro::bench::PeerProcess process(
      {"node", (kRoot / "tools/chat/bench_peer.mjs").string(), (kRoot / "build/chat-deps").string()},
      {{"UV_THREADPOOL_SIZE", "1"}});
  return process;
}
constexpr std::chrono::seconds kPeerLimit(600);

// Tokens per second of a prompt pass.
void prompt_counters(benchmark::State& state, double seconds, int len) { state.counters["tok/s"] = len / seconds; }

// Arguments: shape (0 Qwen2.5 0.5B, 1 Qwen2.5 1.5B, 2 Gemma 3 1B), mix (0
// Q8_0, 1 Q4_K_M), threads, and for the prompt its length.
void BM_Decode__qiro(benchmark::State& state) {
  const int threads = int(state.range(2));
  auto* m = model(int(state.range(0)), Mix(state.range(1)));
  if (!m) {
    state.SkipWithError("cannot build the model");
    return;
  }
  set_num_threads(threads);
  const auto prompt = prompt_tokens(kDecodePrompt);
  qiro::chat::LogitsSampler greedy(0, qiro::chat::sampling_mode(0, std::nullopt, std::nullopt));
  double total = 0;
  for (auto _ : state) {
    m->model.clear_cache();
    auto logits = m->model.forward(prompt, 0);
    uint32_t next = 300;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kDecodeSteps; ++i) {
      logits = m->model.forward(std::span(&next, 1), int64_t(prompt.size()) + i);
      next = logits ? greedy.sample(*logits).value_or(0) : 0;
    }
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kDecodeSteps;
    state.SetIterationTime(t);
    total += t;
  }
  decode_counters(state, total / double(state.iterations()), m->bytes_per_token, threads);
}

void BM_Decode__llamacpp(benchmark::State& state) {
  const fs::path file = make_model(int(state.range(0)), Mix(state.range(1)));
  auto* m = model(int(state.range(0)), Mix(state.range(1)));
  double total = 0;
  for (auto _ : state) {
    double ns = peer().run(
        "decode", fmt::format("{} {} {} {}", file.string(), state.range(2), kDecodePrompt, kDecodeSteps), kPeerLimit);
    if (ns < 0) {
      state.SkipWithError("node-llama-cpp not available (scripts/setup.d/chat.sh)");
      return;
    }
    state.SetIterationTime(ns / 1e9);
    total += ns / 1e9;
  }
  if (m) decode_counters(state, total / double(state.iterations()), m->bytes_per_token, int(state.range(2)));
}

void BM_Prompt__qiro(benchmark::State& state) {
  auto* m = model(int(state.range(0)), Mix(state.range(1)));
  if (!m) {
    state.SkipWithError("cannot build the model");
    return;
  }
  set_num_threads(int(state.range(2)));
  const int len = int(state.range(3));
  const auto prompt = prompt_tokens(len);
  double total = 0;
  for (auto _ : state) {
    m->model.clear_cache();
    const auto t0 = std::chrono::steady_clock::now();
    auto logits = m->model.forward(prompt, 0);
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(t);
    total += t;
    benchmark::DoNotOptimize(logits);
  }
  prompt_counters(state, total / double(state.iterations()), len);
}

void BM_Prompt__llamacpp(benchmark::State& state) {
  const fs::path file = make_model(int(state.range(0)), Mix(state.range(1)));
  const int len = int(state.range(3));
  double total = 0;
  for (auto _ : state) {
    double ns = peer().run("prompt", fmt::format("{} {} {}", file.string(), state.range(2), len), kPeerLimit);
    if (ns < 0) {
      state.SkipWithError("node-llama-cpp not available (scripts/setup.d/chat.sh)");
      return;
    }
    state.SetIterationTime(ns / 1e9);
    total += ns / 1e9;
  }
  prompt_counters(state, total / double(state.iterations()), len);
}

// One sampled step over Gemma 3's vocabulary of 262,144 logits at
// temperature 0.8 with top-p 0.95 (no top-k, so the whole vocabulary is
// ordered): the chat's sampler beside the same draw through std::sort's
// comparison sort, the order both must give.
std::vector<float> sample_logits() {
  std::vector<float> logits(262144);
  uint64_t s = 0x9E3779B97F4A7C15ull;
  for (float& l : logits) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    l = float(s >> 40) / float(1 << 24) * 12 - 6;
  }
  return logits;
}

void BM_Sample__qiro(benchmark::State& state) {
  const auto logits = sample_logits();
  qiro::chat::LogitsSampler sampler(7, qiro::chat::sampling_mode(0.8, std::nullopt, 0.95));
  for (auto _ : state) benchmark::DoNotOptimize(sampler.sample(logits));
}

void BM_Sample__sort(benchmark::State& state) {
  const auto logits = sample_logits();
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    const float top = *std::max_element(logits.begin(), logits.end());
    std::vector<std::pair<float, uint32_t>> probs;
    probs.reserve(logits.size());
    for (size_t i = 0; i < logits.size(); ++i) {
      probs.emplace_back(float(std::exp((double(logits[i]) - top) / 0.8)), uint32_t(i));
    }
    std::sort(probs.begin(), probs.end(), [](const auto& a, const auto& b) {
      return a.first > b.first || (a.first == b.first && a.second < b.second);
    });
    double total = 0;
    for (const auto& e : probs) total += e.first;
    double acc = 0;
    size_t keep = 0;
    while (keep < probs.size()) {
      acc += probs[keep++].first / total;
      if (acc >= 0.95) break;
    }
    probs.resize(keep);
    total = 0;
    for (const auto& e : probs) total += e.first;
    double r = std::uniform_real_distribution<double>(0.0, total)(rng);
    uint32_t id = probs.back().second;
    for (const auto& [p, i] : probs) {
      if (r < p) {
        id = i;
        break;
      }
      r -= p;
    }
    benchmark::DoNotOptimize(id);
  }
}

// Opening the file and building the model: the weights stay in the mapped
// file, so this reads only the header and the few vectors widened to f32.
void BM_Load__qiro(benchmark::State& state) {
  const fs::path file = make_model(int(state.range(0)), Mix(state.range(1)));
  for (auto _ : state) {
    auto f = GgufFile::open(file);
    if (!f) {
      state.SkipWithError("cannot open the model");
      return;
    }
    auto m = qiro::chat::LlmModel::load(*f, kShapes[state.range(0)].arch);
    benchmark::DoNotOptimize(m);
  }
}

// Reading the same file into memory with plain read calls (from the page
// cache after the first run, as ours).
void BM_Load__read(benchmark::State& state) {
  const fs::path file = make_model(int(state.range(0)), Mix(state.range(1)));
  std::vector<char> buffer(size_t(16) << 20);
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("cannot open the model");
      return;
    }
    size_t total = 0;
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) total += size_t(got);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
}

using Fn = void (*)(benchmark::State&);

// Each row's pair registered one after the other, so that a run alternates
// between ours and the peer's.
void register_pair(const char* base, Fn ours, Fn peer_fn, std::vector<int64_t> args, int iterations) {
  for (auto [who, fn] : {std::pair<const char*, Fn>{"qiro", ours}, std::pair<const char*, Fn>{"llamacpp", peer_fn}}) {
    benchmark::RegisterBenchmark(fmt::format("{}__{}", base, who).c_str(), fn)
        ->Args(args)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations)
        ->UseManualTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kThreads[] = {1, 2, 4, 8};
  for (int64_t shape : {0, 1, 2}) {
    for (int64_t mix : {0, 1}) {
      for (int64_t t : kThreads) {
        register_pair("BM_Prompt", BM_Prompt__qiro, BM_Prompt__llamacpp, {shape, mix, t, 128}, 1);
        register_pair("BM_Prompt", BM_Prompt__qiro, BM_Prompt__llamacpp, {shape, mix, t, 512}, 1);
        register_pair("BM_Decode", BM_Decode__qiro, BM_Decode__llamacpp, {shape, mix, t}, 1);
      }
    }
  }
  benchmark::RegisterBenchmark("BM_Sample__qiro", BM_Sample__qiro)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Sample__sort", BM_Sample__sort)->Unit(benchmark::kMillisecond);
  for (int64_t shape : {0, 1, 2}) {
    for (int64_t mix : {0, 1}) {
      for (auto [name, fn] : {std::pair<const char*, Fn>{"BM_Load__qiro", BM_Load__qiro},
                              std::pair<const char*, Fn>{"BM_Load__read", BM_Load__read}}) {
        benchmark::RegisterBenchmark(name, fn)->Args({shape, mix})->Unit(benchmark::kMillisecond)->Iterations(5);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
