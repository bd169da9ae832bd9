// Chat: decoding and prompt processing of random-weight models with the
// real Qwen2.5-0.5B shape (hidden 896, 24 layers, vocabulary 151,936) and
// 1.5B shape (hidden 1536, 28 layers), in Q8_0 and a Q4_K_M mix, beside
// node-llama-cpp's prebuilt CPU engine on the same file
// (scripts/setup.d/chat.sh). The peer runs in a node process and times its
// own work. Decode is the time of one token after an 8-token prompt, at 1,
// 4 and 8 threads for us and 1, 2, 4 and 8 for the peer (its best count
// varies with the machine); its counters give tokens per second and the
// share of the memory-bandwidth limit: the bytes of weights one token reads
// over a STREAM triad's bandwidth measured beside it on as many threads.
// Prompt is one pass over 512 tokens. Load opens a model file and builds
// the model, beside a plain read of the same file.
//
// The model files are written under build/chat-bench on first use (about
// 3.7 GB for the four); delete that folder after benchmarking.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qiro/chat/llm.h"
#include "qiro/os/process.h"
#include "peer_process.h"
#include "qiro/tensor/gguf.h"
#include "qiro/tensor/parallel.h"
#include "qiro/tensor/quant.h"

namespace {

namespace fs = std::filesystem;
using namespace qiro::tensor;

const fs::path kRoot = QIRO_SOURCE_DIR;
constexpr int kDecodeSteps = 32;
constexpr int kPromptLen = 512;

enum class Mix { kQ8_0, kQ4_K_M };

struct Shape {
  const char* name;
  int64_t hidden, layers, heads, kv_heads, ffn, vocab;
};
constexpr Shape kShapes[] = {
    {"0.5b", 896, 24, 14, 2, 4864, 151936},
    {"1.5b", 1536, 28, 12, 2, 8960, 151936},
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
  // Kept between runs: making a model takes longer than measuring it.
  const fs::path dir = kRoot / "build/chat-bench";
  fs::create_directories(dir);
  const fs::path path =
      dir / fmt::format("qwen2.5-{}-{}.gguf", sh.name, mix == Mix::kQ8_0 ? "q8_0" : "q4_k_m");
  if (fs::exists(path)) return path;
  std::vector<std::pair<std::string, GgufValue>> meta = {
      {"general.architecture", text("qwen2")}, {"general.alignment", u32(32)},
      {"qwen2.context_length", u32(32768)}, {"qwen2.embedding_length", u32(uint32_t(kHidden))},
      {"qwen2.block_count", u32(uint32_t(kLayers))}, {"qwen2.feed_forward_length", u32(uint32_t(kFfn))},
      {"qwen2.attention.head_count", u32(uint32_t(kHeads))},
      {"qwen2.attention.head_count_kv", u32(uint32_t(kKvHeads))},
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
  std::fprintf(stderr, "bench_chat: writing %s\n", path.c_str());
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
    auto m = qiro::chat::LlmModel::load(*f, qiro::chat::LlmArch::kQwen2);
    if (!m) return nullptr;
    // Every weight once, but of the embedding table only the token's row.
    double bytes = 0;
    for (const auto& t : f->content().tensors) {
      double b = double(storage_bytes(t.dtype, element_count(t.shape)));
      if (t.name == "token_embd.weight") b /= double(t.shape[0]);
      bytes += b;
    }
    slot = std::make_unique<Loaded>(Loaded{std::move(*f), std::move(*m), bytes});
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

// Tokens per second and the share of the bandwidth limit at that speed.
void decode_counters(benchmark::State& state, double seconds_per_token, double bytes_per_token, int threads) {
  state.counters["tok/s"] = 1.0 / seconds_per_token;
  state.counters["of_limit"] = bytes_per_token / seconds_per_token / stream_bytes_per_second(threads);
}

// One node process running tools/chat/bench_peer.mjs.
qiro::bench::PeerProcess& peer() {
  static qiro::bench::PeerProcess process(
      {"node", (kRoot / "tools/chat/bench_peer.mjs").string(), (kRoot / "build/chat-deps").string()});
  return process;
}
constexpr std::chrono::seconds kPeerLimit(600);

// Arguments: shape (0 0.5B, 1 1.5B), mix (0 Q8_0, 1 Q4_K_M), threads.
void BM_Decode__qiro(benchmark::State& state) {
  const int threads = int(state.range(2));
  auto* m = model(int(state.range(0)), Mix(state.range(1)));
  if (!m) {
    state.SkipWithError("cannot build the model");
    return;
  }
  set_num_threads(threads);
  const auto prompt = prompt_tokens(8);
  double total = 0;
  for (auto _ : state) {
    m->model.clear_cache();
    auto logits = m->model.forward(prompt, 0);
    uint32_t next = 300;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kDecodeSteps; ++i) {
      logits = m->model.forward(std::span(&next, 1), int64_t(prompt.size()) + i);
      next = uint32_t(std::max_element(logits->begin(), logits->end()) - logits->begin());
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
    double ns = peer().run("decode", fmt::format("{} {} 8 {}", file.string(), state.range(2), kDecodeSteps), kPeerLimit);
    if (ns < 0) {
      state.SkipWithError("node-llama-cpp not available (scripts/setup.d/chat.sh)");
      return;
    }
    state.SetIterationTime(ns / 1e9);
    total += ns / 1e9;
  }
  if (m) decode_counters(state, total / double(state.iterations()), m->bytes_per_token, int(state.range(2)));
}

void BM_Prompt512__qiro(benchmark::State& state) {
  auto* m = model(int(state.range(0)), Mix(state.range(1)));
  if (!m) {
    state.SkipWithError("cannot build the model");
    return;
  }
  set_num_threads(int(state.range(2)));
  const auto prompt = prompt_tokens(kPromptLen);
  for (auto _ : state) {
    m->model.clear_cache();
    const auto t0 = std::chrono::steady_clock::now();
    auto logits = m->model.forward(prompt, 0);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(logits);
  }
}

void BM_Prompt512__llamacpp(benchmark::State& state) {
  const fs::path file = make_model(int(state.range(0)), Mix(state.range(1)));
  for (auto _ : state) {
    double ns = peer().run("prompt", fmt::format("{} {} {}", file.string(), state.range(2), kPromptLen), kPeerLimit);
    if (ns < 0) {
      state.SkipWithError("node-llama-cpp not available (scripts/setup.d/chat.sh)");
      return;
    }
    state.SetIterationTime(ns / 1e9);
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
    auto m = qiro::chat::LlmModel::load(*f, qiro::chat::LlmArch::kQwen2);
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

void DecodeArgs(benchmark::internal::Benchmark* b, std::initializer_list<int> threads) {
  for (int shape : {0, 1}) {
    for (int mix : {0, 1}) {
      for (int t : threads) b->Args({shape, mix, t});
    }
  }
}
void OurThreads(benchmark::internal::Benchmark* b) { DecodeArgs(b, {1, 4, 8}); }
void PeerThreads(benchmark::internal::Benchmark* b) { DecodeArgs(b, {1, 2, 4, 8}); }
void PromptArgs(benchmark::internal::Benchmark* b) { DecodeArgs(b, {4, 8}); }
void LoadArgs(benchmark::internal::Benchmark* b) {
  for (int shape : {0, 1}) {
    for (int mix : {0, 1}) b->Args({shape, mix});
  }
}
BENCHMARK(BM_Decode__qiro)->Apply(OurThreads)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_Decode__llamacpp)->Apply(PeerThreads)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_Prompt512__qiro)->Apply(PromptArgs)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_Prompt512__llamacpp)->Apply(PromptArgs)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_Load__qiro)->Apply(LoadArgs)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Load__read)->Apply(LoadArgs)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
