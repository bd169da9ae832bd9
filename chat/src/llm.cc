/*
 * Loads a Qwen2, Qwen3 or Gemma 3 language model and runs it on host memory, from token ids to
 * logits. A configuration comes from GGUF metadata or config.json, and build() then asks for each
 * weight by its GGUF name, which load_weights() translates for safetensors checkpoints. forward()
 * and hidden_state() both go through run_layers(), which passes the token rows through the shared
 * buffers in s_ and calls attention_block() once per layer. Each layer keeps its own keys and
 * values, and cached_ tells how many positions of them are valid. Buffers and cache belong to the
 * model, so calls on one model must not overlap.
 */
#include "qiro/chat/llm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/models/common/weight_names.h"
#include "qiro/json/reader.h"
#include "qiro/json/value.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/parallel.h"
#include "qiro/tensor/quant.h"
#include "qiro/tensor/row_kernels.h"
#include "qiro/tensor/weights.h"

namespace qiro::chat {

using tensor::make_error;
using tensor::Result;
using tensor::Tensor;

namespace {

// The spelling serves twice: it is compared with general.architecture, and it is the prefix of the
// model's other metadata keys.
std::string_view arch_name(LlmArch a) {
  switch (a) {
    case LlmArch::kQwen2: return "qwen2";
    case LlmArch::kQwen3: return "qwen3";
    case LlmArch::kGemma3: return "gemma3";
  }
  return "?";
}

// Both bounds are inclusive, and a missing key is an error here, whereas meta_float falls back to
// a default.
Result<int64_t> meta_int(const tensor::GgufContent& c, const std::string& key, int64_t lo, int64_t hi) {
  const tensor::GgufValue* v = c.get(key);
  if (!v) return make_error(fmt::format("missing metadata \"{}\"", key));
  auto i = v->as_int();
  if (!i || *i < lo || *i > hi) return make_error(fmt::format("metadata \"{}\" is not an integer in [{}, {}]", key, lo, hi));
  return *i;
}

// Only an absent key takes the fallback. A value that is present but zero, negative, infinite or
// not a number fails, so a damaged file is not silently run with the default.
Result<double> meta_float(const tensor::GgufContent& c, const std::string& key, double fallback) {
  const tensor::GgufValue* v = c.get(key);
  if (!v) return fallback;
  auto f = v->as_float();
  if (!f || !std::isfinite(*f) || *f <= 0) return make_error(fmt::format("metadata \"{}\" is not a positive number", key));
  return *f;
}

// Plain matrices run in f32 (the builder's type); quantised ones stay as
// stored.
Result<Tensor> weight(const tensor::WeightBuilder& w, const std::string& name, const tensor::Dims& shape) {
  return w.get(shape, name);
}

// An absent tensor is a success that carries an undefined Tensor; callers test defined() to tell
// the two apart.
Result<Tensor> optional_weight(const tensor::WeightBuilder& w, const std::string& name, const tensor::Dims& shape) {
  if (!w.contains(name)) return Tensor();
  return weight(w, name, shape);
}

// Norm and bias vectors are always f32 (a quantised vector is widened).
Result<Tensor> vector_weight(const tensor::WeightBuilder& w, const std::string& name, int64_t n, bool optional) {
  if (optional && !w.contains(name)) return Tensor();
  QIRO_TRY(t, w.get({n}, name));
  return tensor::to_dtype(t, tensor::DType::kF32);
}

// Rows per chunk of row-wise work on n values: about 16K values a chunk,
// so a single row (a decoding step) runs on the calling thread alone.
int64_t row_grain(int64_t n) { return std::max<int64_t>(1, 16384 / std::max<int64_t>(n, 1)); }

// y = x / rms(x) · w for `rows` rows of n values (y may be x), as the
// tensor library's rms_norm computes it: the mean square in double.
void rms_norm_rows(const float* x, float* y, int64_t rows, int64_t n, const float* w, double eps) {
  // Rows don't depend on each other, so they can be split over threads in any way with the same
  // result.
  tensor::parallel_for(rows, row_grain(n), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const float* a = x + r * n;
      float* o = y + r * n;
      // The sum is complete before the first write to o, which is what allows y to be x. With w
      // all ones and a negligible eps, the row (3, 4) has a mean square of 12.5 and an rms of
      // about 3.536, and becomes about (0.849, 1.131). A positive eps inside the root keeps a row
      // of zeros at zero instead of dividing by zero.
      double ss = 0;
      for (int64_t i = 0; i < n; ++i) ss += double(a[i]) * double(a[i]);
      const float inv = float(1.0 / std::sqrt(ss / double(n) + eps));
      for (int64_t i = 0; i < n; ++i) o[i] = a[i] * inv * w[i];
    }
  });
}

// One frequency for each pair of values in a head, base^(-2i/d). For d = 8 and base 10000 they are
// 1, 0.1, 0.01 and 0.001. An odd d would leave one value without a partner, which is why both
// configuration readers insist on an even head size.
std::vector<float> inverse_frequencies(int64_t d, double base) {
  std::vector<float> inv(size_t(d / 2));
  for (int64_t i = 0; i < d / 2; ++i) inv[size_t(i)] = float(std::pow(base, -double(2 * i) / double(d)));
  return inv;
}

// Null stands for "no bias" in the linear calls. The data is read as float without conversion, so
// this fits only tensors that vector_weight has widened. rms_norm_rows reads its weights
// unconditionally and must not be given the null.
const float* f32(const Tensor& t) { return t.defined() ? t.data<float>() : nullptr; }

// Runs of at most this many tokens attend in the loop below, straight from
// the cache; longer ones (prompts) through the tensor library's blocked
// kernel.
constexpr int64_t kShortRun = 16;

// The transformers name of a tensor the model asks for by its GGUF name;
// `prefix` is "model." or "" (both forms are published). Names without a
// counterpart are passed on unchanged, so they are reported as missing.
std::string transformers_name(std::string_view gguf, const std::string& prefix) {
  static constexpr std::pair<std::string_view, std::string_view> kTop[] = {
      {"token_embd.weight", "embed_tokens.weight"}, {"output_norm.weight", "norm.weight"}};
  // ffn_norm pairs with post_attention_layernorm: it is the same norm, named once for what follows
  // it and once for what precedes it. Gemma's own post_attention_norm is a different tensor and
  // has no entry here.
  static constexpr std::pair<std::string_view, std::string_view> kLayer[] = {
      {"attn_norm.weight", "input_layernorm.weight"},
      {"attn_q.weight", "self_attn.q_proj.weight"},
      {"attn_k.weight", "self_attn.k_proj.weight"},
      {"attn_v.weight", "self_attn.v_proj.weight"},
      {"attn_q.bias", "self_attn.q_proj.bias"},
      {"attn_k.bias", "self_attn.k_proj.bias"},
      {"attn_v.bias", "self_attn.v_proj.bias"},
      {"attn_output.weight", "self_attn.o_proj.weight"},
      {"attn_q_norm.weight", "self_attn.q_norm.weight"},
      {"attn_k_norm.weight", "self_attn.k_norm.weight"},
      {"ffn_norm.weight", "post_attention_layernorm.weight"},
      {"ffn_gate.weight", "mlp.gate_proj.weight"},
      {"ffn_up.weight", "mlp.up_proj.weight"},
      {"ffn_down.weight", "mlp.down_proj.weight"},
  };
  // The output matrix sits outside the "model." part of the checkpoint, so it takes no prefix.
  if (gguf == "output.weight") return "lm_head.weight";
  for (auto [from, to] : kTop) {
    if (gguf == from) return prefix + std::string(to);
  }
  if (gguf.starts_with("blk.")) {
    // The search starts after "blk.", so it finds the dot behind the layer number. For
    // "blk.12.attn_q.weight" that dot is at 6, the index is "12" and the rest is "attn_q.weight";
    // with the prefix "model." the result is "model.layers.12.self_attn.q_proj.weight".
    const size_t dot = gguf.find('.', 4);
    if (dot != std::string_view::npos) {
      const std::string_view index = gguf.substr(4, dot - 4), rest = gguf.substr(dot + 1);
      for (auto [from, to] : kLayer) {
        if (rest == from) return fmt::format("{}layers.{}.{}", prefix, index, to);
      }
    }
  }
  return std::string(gguf);
}

}  // namespace

// Starts from a copy of the defaults and overwrites what the file gives, so an absent key keeps
// its default. The first bad value ends the reading with an error, and the caller never sees a
// partly filled configuration.
Result<LlmConfig> read_hf_llm_config(std::string_view text, const LlmConfig& defaults) {
  auto parsed = json::parse(text);
  if (!parsed) return make_error("config.json: " + parsed.error().to_string());
  if (!parsed->is_object()) return make_error("config.json: the configuration is not a JSON object");
  const json::Value& v = *parsed;
  // A key set to null counts as absent.
  auto present = [&](std::string_view key) -> const json::Value* {
    const json::Value* e = v.find(key);
    return e && !e->is_null() ? e : nullptr;
  };
  auto bad = [](std::string_view key, std::string_view what) {
    return make_error(fmt::format("config.json: \"{}\" must be {}", key, what));
  };
  LlmConfig c = defaults;
  if (c.arch == LlmArch::kGemma3) return make_error("Gemma 3 checkpoints are read from GGUF files only");
  constexpr int64_t kBig = int64_t(1) << 24;
  // Each row holds a pointer into c, so an accepted value lands directly in the result. The limits
  // are inclusive, and they keep later products such as heads times head size well inside 64 bits.
  const std::tuple<std::string_view, int64_t*, int64_t, int64_t> ints[] = {
      {"vocab_size", &c.vocab, 1, kBig},
      {"hidden_size", &c.hidden, 1, kBig},
      {"intermediate_size", &c.ffn, 1, kBig},
      {"num_hidden_layers", &c.layers, 1, 4096},
      {"num_attention_heads", &c.heads, 1, 4096},
      {"num_key_value_heads", &c.kv_heads, 1, 4096},
      {"head_dim", &c.head_dim, 2, 4096},
      {"max_position_embeddings", &c.context_length, 1, int64_t(1) << 30},
  };
  for (auto [key, out, lo, hi] : ints) {
    if (const json::Value* e = present(key)) {
      auto i = e->as_i64();
      if (!i || *i < lo || *i > hi) return bad(key, fmt::format("an integer from {} to {}", lo, hi));
      *out = *i;
    }
  }
  const std::pair<std::string_view, double*> floats[] = {{"rms_norm_eps", &c.rms_eps}, {"rope_theta", &c.rope_base}};
  for (auto [key, out] : floats) {
    if (const json::Value* e = present(key)) {
      auto f = e->as_f64();
      if (!f || !std::isfinite(*f) || *f <= 0) return bad(key, "a positive number");
      *out = *f;
    }
  }
  // run_layers picks the activation by architecture and never looks at the file, so another
  // activation has to be refused here or the model would run with the wrong one.
  if (const json::Value* e = present("hidden_act")) {
    if (!e->as_string() || *e->as_string() != "silu") return bad("hidden_act", "\"silu\"");
  }
  if (const json::Value* e = present("attention_bias")) {
    if (!e->as_bool()) return bad("attention_bias", "true or false");
    // Qwen2 always has the biases and Qwen3 never; a file saying otherwise
    // is another model.
    if (*e->as_bool() != (c.arch == LlmArch::kQwen2)) {
      return bad("attention_bias", c.arch == LlmArch::kQwen2 ? "true for Qwen2" : "false for Qwen3");
    }
  }
  // Zero means that neither the file nor the defaults gave a head size. It is then derived: hidden
  // 896 with 14 heads gives 64. If the division leaves a remainder, the size stays 0 and the check
  // on head_dim below reports it.
  if (c.head_dim == 0 && c.heads > 0 && c.hidden % c.heads == 0) c.head_dim = c.hidden / c.heads;
  if (c.heads % c.kv_heads != 0) return bad("num_key_value_heads", "a divisor of \"num_attention_heads\"");
  if (c.head_dim < 2 || c.head_dim % 2 != 0) return bad("head_dim", "an even size");
  return c;
}

// Unlike the config.json reader, this one takes the structural sizes as mandatory; only the head
// size, the rotary base, the norm epsilon and the sliding window may be missing.
Result<LlmConfig> read_llm_config(const tensor::GgufContent& c, LlmArch expected) {
  const tensor::GgufValue* a = c.get("general.architecture");
  if (!a || !a->as_string()) return make_error("missing metadata \"general.architecture\"");
  // This has to come before the other lookups: their keys start with the architecture's name, so a
  // wrong model would otherwise be reported as one with missing metadata.
  if (*a->as_string() != arch_name(expected)) {
    return make_error(fmt::format("the model's architecture is \"{}\", expected \"{}\"", *a->as_string(),
                                  arch_name(expected)));
  }
  const std::string p = std::string(arch_name(expected)) + ".";
  constexpr int64_t kBig = int64_t(1) << 24;
  LlmConfig cfg;
  cfg.arch = expected;
  QIRO_TRY(hidden, meta_int(c, p + "embedding_length", 1, kBig));
  QIRO_TRY(layers, meta_int(c, p + "block_count", 1, 4096));
  QIRO_TRY(ffn, meta_int(c, p + "feed_forward_length", 1, kBig));
  QIRO_TRY(heads, meta_int(c, p + "attention.head_count", 1, 4096));
  // The lower limit of 1 keeps the remainder taken below defined, and the upper limit rules out
  // more key/value heads than query heads.
  QIRO_TRY(kv_heads, meta_int(c, p + "attention.head_count_kv", 1, heads));
  QIRO_TRY(context, meta_int(c, p + "context_length", 1, int64_t(1) << 30));
  cfg.hidden = hidden;
  cfg.layers = layers;
  cfg.ffn = ffn;
  cfg.heads = heads;
  cfg.kv_heads = kv_heads;
  cfg.context_length = context;
  if (heads % kv_heads != 0) return make_error("attention.head_count is not a multiple of attention.head_count_kv");
  // An explicit head size wins because it need not equal hidden / heads. With hidden 1024, 16
  // heads and a key length of 128, the queries are 2048 wide, twice the hidden size.
  if (c.get(p + "attention.key_length")) {
    QIRO_TRY(hd, meta_int(c, p + "attention.key_length", 2, 4096));
    cfg.head_dim = hd;
  } else {
    if (hidden % heads != 0) return make_error("embedding_length is not a multiple of attention.head_count");
    cfg.head_dim = hidden / heads;
  }
  if (cfg.head_dim % 2 != 0) return make_error("the head size must be even");
  QIRO_TRY(base, meta_float(c, p + "rope.freq_base", expected == LlmArch::kGemma3 ? 1e6 : 10000));
  QIRO_TRY(eps, meta_float(c, p + "attention.layer_norm_rms_epsilon", 1e-6));
  cfg.rope_base = base;
  cfg.rms_eps = eps;
  if (expected == LlmArch::kGemma3) {
    // The base for local layers is fixed rather than read from the file. Without a sliding_window
    // key the window keeps LlmConfig's default, and attention_block treats a window of zero as "no
    // local layers".
    cfg.rope_base_local = 10000;
    if (c.get(p + "attention.sliding_window")) {
      QIRO_TRY(w, meta_int(c, p + "attention.sliding_window", 1, int64_t(1) << 30));
      cfg.sliding_window = w;
    }
  }
  // The vocabulary size is taken from the rows of the table itself, so the id check in run_layers
  // matches what can really be looked up. load() also relies on this check when it reads the
  // tensor's stored type without testing for null.
  const tensor::GgufTensorInfo* embd = c.tensor_info("token_embd.weight");
  if (!embd) return make_error("cannot find tensor \"token_embd.weight\"");
  if (embd->shape.size() != 2 || embd->shape[1] != hidden) {
    return make_error(fmt::format("tensor \"token_embd.weight\" has shape {}, expected [vocab, {}]",
                                  tensor::dims_text(embd->shape), hidden));
  }
  cfg.vocab = embd->shape[0];
  return cfg;
}

// The configuration is read first because it proves that the embedding tensor exists; the last
// step dereferences that tensor's entry.
Result<LlmModel> LlmModel::load(const tensor::GgufFile& file, LlmArch arch) {
  QIRO_TRY(cfg, read_llm_config(file.content(), arch));
  QIRO_TRY(f, tensor::WeightBuilder::from_gguf(file, tensor::DType::kF32));
  // The embedding table stays as stored: rows are widened as they are looked up.
  return build(f, f.with_dtype(file.content().tensor_info("token_embd.weight")->dtype), cfg);
}

Result<LlmModel> LlmModel::load_safetensors(std::span<const std::filesystem::path> shards, const LlmConfig& cfg,
                                            tensor::DType weights) {
  // The type applies to the matrices. Norms and biases are widened to f32 later in build(),
  // whichever of the three is chosen.
  if (weights != tensor::DType::kF32 && weights != tensor::DType::kF16 && weights != tensor::DType::kBF16) {
    return make_error("a safetensors language model is held in f32, f16 or bf16");
  }
  QIRO_TRY(set, tensor::WeightBuilder::from_safetensors(shards, weights));
  return load_weights(set, cfg);
}

// build() knows only GGUF names, so the checkpoint is wrapped in a view that translates each name
// on request. Gemma is refused here too, since a caller can fill in the configuration without
// read_hf_llm_config.
Result<LlmModel> LlmModel::load_weights(const tensor::WeightBuilder& stored, const LlmConfig& cfg) {
  if (cfg.arch == LlmArch::kGemma3) return make_error("Gemma 3 checkpoints are read from GGUF files only");
  // The prefix is the checkpoint's choice: any of its usual names tells
  // it, so that a missing one is reported under the prefix of the rest.
  bool prefixed = false;
  for (const char* name : {"embed_tokens.weight", "norm.weight", "layers.0.input_layernorm.weight"}) {
    prefixed = prefixed || stored.contains(std::string("model.") + name);
  }
  const std::string prefix = prefixed ? "model." : "";
  const tensor::WeightBuilder f = models::renamed_weights(
      stored, [prefix](std::string_view name) { return transformers_name(name, prefix); });
  return build(f, f, cfg);
}

// f supplies all weights but the lookup table, which comes from embed_source so that it can be
// held in another type. The model is returned only once every layer is complete; the first tensor
// that fails ends the build.
Result<LlmModel> LlmModel::build(const tensor::WeightBuilder& f, const tensor::WeightBuilder& embed_source,
                                 const LlmConfig& cfg) {
  const LlmArch arch = cfg.arch;
  LlmModel m;
  m.config_ = cfg;
  // Matrix shapes are {outputs, inputs}. With 16 heads, 8 key/value heads and a head size of 128,
  // qd is 2048 and kd is 1024.
  const int64_t h = cfg.hidden, qd = cfg.heads * cfg.head_dim, kd = cfg.kv_heads * cfg.head_dim;
  QIRO_TRY(embed, embed_source.get({cfg.vocab, h}, "token_embd.weight"));
  m.embed_ = embed;
  QIRO_TRY(onorm, vector_weight(f, "output_norm.weight", h, false));
  m.output_norm_ = onorm;
  QIRO_TRY(out, optional_weight(f, "output.weight", {cfg.vocab, h}));
  // Models with tied embeddings have no output matrix of their own.
  if (out.defined()) {
    m.output_ = out;
  } else {
    // The table is asked for again through f instead of reusing embed: lookup needs it as
    // embed_source gives it, while the output product needs it in the form of the other matrices.
    QIRO_TRY(tied, weight(f, "token_embd.weight", {cfg.vocab, h}));
    m.output_ = tied;
  }
  const bool qwen2 = arch == LlmArch::kQwen2, gemma = arch == LlmArch::kGemma3;
  for (int64_t i = 0; i < cfg.layers; ++i) {
    const std::string b = fmt::format("blk.{}.", i);
    Layer l;
    QIRO_TRY(an, vector_weight(f, b + "attn_norm.weight", h, false));
    QIRO_TRY(wq, weight(f, b + "attn_q.weight", {qd, h}));
    QIRO_TRY(wk, weight(f, b + "attn_k.weight", {kd, h}));
    QIRO_TRY(wv, weight(f, b + "attn_v.weight", {kd, h}));
    QIRO_TRY(wo, weight(f, b + "attn_output.weight", {h, qd}));
    // The last argument marks a tensor as optional. Biases are required for Qwen2 alone, query and
    // key norms for the other two, and the post norms for Gemma alone. An optional bias or
    // query/key norm that is present is still used, because attention_block goes by whether the
    // tensor is defined.
    QIRO_TRY(bq, vector_weight(f, b + "attn_q.bias", qd, !qwen2));
    QIRO_TRY(bk, vector_weight(f, b + "attn_k.bias", kd, !qwen2));
    QIRO_TRY(bv, vector_weight(f, b + "attn_v.bias", kd, !qwen2));
    QIRO_TRY(qn, vector_weight(f, b + "attn_q_norm.weight", cfg.head_dim, qwen2));
    QIRO_TRY(kn, vector_weight(f, b + "attn_k_norm.weight", cfg.head_dim, qwen2));
    QIRO_TRY(fnorm, vector_weight(f, b + "ffn_norm.weight", h, false));
    QIRO_TRY(gate, weight(f, b + "ffn_gate.weight", {cfg.ffn, h}));
    QIRO_TRY(up, weight(f, b + "ffn_up.weight", {cfg.ffn, h}));
    QIRO_TRY(down, weight(f, b + "ffn_down.weight", {h, cfg.ffn}));
    QIRO_TRY(pan, vector_weight(f, b + "post_attention_norm.weight", h, !gemma));
    QIRO_TRY(pfn, vector_weight(f, b + "post_ffw_norm.weight", h, !gemma));
    l.attn_norm = an;
    l.wq = wq;
    l.wk = wk;
    l.wv = wv;
    l.wo = wo;
    l.bq = bq;
    l.bk = bk;
    l.bv = bv;
    l.q_norm = qn;
    l.k_norm = kn;
    l.ffn_norm = fnorm;
    l.gate = gate;
    l.up = up;
    l.down = down;
    l.post_attn_norm = pan;
    l.post_ffn_norm = pfn;
    m.layers_.push_back(std::move(l));
  }
  m.inv_freq_ = inverse_frequencies(cfg.head_dim, cfg.rope_base);
  // Only Gemma's windowed layers read this second table.
  m.inv_freq_local_ = inverse_frequencies(cfg.head_dim, cfg.rope_base_local);
  return m;
}

// Resetting the count is enough: the buffers keep their size, and the next run starts at position
// 0 and overwrites the old entries.
void LlmModel::clear_cache() { cached_ = 0; }

// The caller has to make sure that positions does not exceed the context length, since the new
// capacity is cut to that length.
void LlmModel::reserve_cache(int64_t positions) {
  if (positions <= capacity_) return;
  const LlmConfig& c = config_;
  // Doubling keeps a growing conversation from copying the whole cache at each token. Going from
  // 64 to 65 positions gives room for 128, or for 100 if the context length is 100.
  const int64_t cap = std::min(c.context_length, std::max({positions, 2 * capacity_, int64_t(64)}));
  const int64_t keep = std::min(cached_, capacity_), d = c.head_dim;
  for (Layer& l : layers_) {
    for (Tensor* cache : {&l.k_cache, &l.v_cache}) {
      Tensor grown = tensor::empty({c.kv_heads, cap, d}, tensor::DType::kF32);
      // The layout is (head, position, value), so a larger capacity moves the start of each head
      // after the first and one block copy would not do. Growing from 64 to 128, head 1 moves from
      // row 64 to row 128. With nothing to keep, the old buffers are not touched at all, and they
      // may not exist yet.
      for (int64_t h = 0; h < c.kv_heads && keep > 0; ++h) {
        std::memcpy(grown.data<float>() + h * cap * d, cache->data<float>() + h * capacity_ * d,
                    size_t(keep * d) * sizeof(float));
      }
      *cache = grown;
    }
  }
  // Updated only after all layers have moved, because the copies above still need the old capacity
  // as their source stride.
  capacity_ = cap;
}

void LlmModel::reserve_scratch(int64_t len) {
  // The buffers grow to the longest run seen and are never shrunk, so single-token steps after a
  // prompt allocate nothing here.
  if (len <= scratch_len_) return;
  const LlmConfig& c = config_;
  const auto n = [len](int64_t per_token) { return size_t(len * per_token); };
  s_.x.resize(n(c.hidden));
  s_.h.resize(n(c.hidden));
  s_.o.resize(n(c.hidden));
  s_.q.resize(n(c.heads * c.head_dim));
  s_.att.resize(n(c.heads * c.head_dim));
  s_.k.resize(n(c.kv_heads * c.head_dim));
  s_.v.resize(n(c.kv_heads * c.head_dim));
  s_.gate.resize(n(c.ffn));
  s_.up.resize(n(c.ffn));
  scratch_len_ = len;
}

// From s_.h (len, hidden) to s_.o (len, hidden); the run's keys and values
// join the cache at pos.
Result<void> LlmModel::attention_block(Layer& l, size_t index, int64_t len, int64_t pos) {
  const LlmConfig& c = config_;
  const int64_t d = c.head_dim, qd = c.heads * d, kd = c.kv_heads * d, h = c.hidden;
  // Queries, keys and values are three products of the same input, handed over as one batch. A
  // model without biases passes null for them.
  const tensor::LinearInto qkv[] = {{&l.wq, f32(l.bq), s_.q.data()},
                                    {&l.wk, f32(l.bk), s_.k.data()},
                                    {&l.wv, f32(l.bv), s_.v.data()}};
  QIRO_TRY_VOID(tensor::linear_batch(s_.h.data(), len, h, qkv));
  // The norm works on each head's d values separately, hence len * heads rows, and it comes before
  // the rotation.
  if (l.q_norm.defined()) rms_norm_rows(s_.q.data(), s_.q.data(), len * c.heads, d, f32(l.q_norm), c.rms_eps);
  if (l.k_norm.defined()) rms_norm_rows(s_.k.data(), s_.k.data(), len * c.kv_heads, d, f32(l.k_norm), c.rms_eps);
  bool local = false;
  if (c.arch == LlmArch::kGemma3 && c.sliding_window > 0) {
    // With a pattern of 6, layers 0 to 4 are local and layer 5 is global, since (5 + 1) % 6 is 0.
    local = (int64_t(index) + 1) % c.sliding_pattern != 0;
  }
  const auto& inv_freq = local ? inv_freq_local_ : inv_freq_;
  // Rotation starts at pos, so a token gets the same angles whether it arrives in a prompt or
  // alone. Keys are cached already rotated and need no further work in later calls; values are not
  // rotated.
  tensor::rope_halves_rows(s_.q.data(), len, c.heads, d, pos, inv_freq);
  tensor::rope_halves_rows(s_.k.data(), len, c.kv_heads, d, pos, inv_freq);
  float* kc = l.k_cache.data<float>();
  float* vc = l.v_cache.data<float>();
  // The scratch rows are ordered by token and then head, the cache by head and then position, so
  // the copy goes one head row at a time. With a capacity of 64, head 1 at position 10 goes to row
  // 74.
  for (int64_t t = 0; t < len; ++t) {
    for (int64_t g = 0; g < c.kv_heads; ++g) {
      std::memcpy(kc + (g * capacity_ + pos + t) * d, s_.k.data() + t * kd + g * d, size_t(d) * sizeof(float));
      std::memcpy(vc + (g * capacity_ + pos + t) * d, s_.v.data() + t * kd + g * d, size_t(d) * sizeof(float));
    }
  }
  const int64_t window = local ? c.sliding_window : 0;
  const float scale = float(1.0 / std::sqrt(double(d)));
  // Several query heads share one key/value head: with 8 and 2 the group is 4, so heads 0 to 3 use
  // the first and 4 to 7 the second.
  const int64_t group = c.heads / c.kv_heads, total = pos + len;
  if (len <= kShortRun) {
    // Each (token, head) attends to its visible keys: a softmax over their
    // scores, then the weighted sum of their values.
    const int64_t grain = std::max<int64_t>(1, 32768 / std::max<int64_t>(total * d, 1));
    // The work items are (token, head) pairs, and the grain shrinks as the cache fills because
    // each item then costs more. With 64 positions and d = 64 a chunk holds 8 pairs; with 256
    // positions and d = 128 it holds one.
    tensor::parallel_for(len * c.heads, grain, [&](int64_t r0, int64_t r1) {
      // Each thread keeps its own score buffer across rows and calls, which avoids both sharing
      // and an allocation per row.
      thread_local std::vector<float> scores;
      for (int64_t r = r0; r < r1; ++r) {
        const int64_t t = r / c.heads, head = r % c.heads, g = head / group;
        // Both ends are inclusive, and last is the token's own position, so nothing later is
        // visible. For position 10 and a window of 4 the range is 7 to 10, which makes 4 scores;
        // near the start it is clamped to 0.
        const int64_t last = pos + t, first = window > 0 ? std::max<int64_t>(0, last - window + 1) : 0;
        scores.resize(size_t(last - first + 1));
        tensor::attend_row_f32(s_.q.data() + t * qd + head * d, kc + g * capacity_ * d, vc + g * capacity_ * d, d,
                               first, last, scale, scores.data(), s_.att.data() + t * qd + head * d);
      }
    });
  } else {
    // The scratch holds (token, head, value), so a batch axis is added and heads are moved ahead
    // of tokens to match the cache's order.
    QIRO_TRY(q0, tensor::from_vector<float>(std::span<const float>(s_.q.data(), size_t(len * qd)), {1, len, c.heads, d}));
    QIRO_TRY(qt, tensor::transpose(q0, 1, 2));
    auto cached_view = [&](const Tensor& cache) -> Result<Tensor> {
      // The cache usually has spare capacity; only the filled positions may take part.
      QIRO_TRY(n, tensor::narrow(cache, 1, 0, total));
      return tensor::unsqueeze(n, 0);
    };
    QIRO_TRY(k, cached_view(l.k_cache));
    QIRO_TRY(v, cached_view(l.v_cache));
    tensor::AttentionParams p;
    p.causal = true;
    p.scale = 1.0 / std::sqrt(double(d));
    // Scale, causality and window have to agree with the short branch: a conversation's prompt can
    // take this path and its next tokens the other, over the same cache.
    if (local) p.sliding_window = c.sliding_window;
    QIRO_TRY(a, tensor::attention(tensor::contiguous(qt), k, v, p));
    QIRO_TRY(at, tensor::transpose(a, 1, 2));
    const Tensor flat = tensor::contiguous(at);
    // Heads are back behind tokens by now, so both branches leave the same layout for the output
    // projection.
    std::memcpy(s_.att.data(), flat.data<float>(), size_t(len * qd) * sizeof(float));
  }
  const tensor::LinearInto out[] = {{&l.wo, nullptr, s_.o.data()}};
  return tensor::linear_batch(s_.att.data(), len, qd, out);
}

// Runs the first n_layers layers over ids placed at pos, and leaves the resulting rows in s_.x for
// the caller to read before the next run.
Result<void> LlmModel::run_layers(std::span<const uint32_t> ids, int64_t pos, int64_t n_layers) {
  const LlmConfig& c = config_;
  if (ids.empty()) return make_error("forward: no tokens");
  // A pos below the cached count is a rewind: with 10 cached positions, two ids at pos 6 leave 8.
  // A pos above it would make attention read keys that were never written.
  if (pos < 0 || pos > cached_) {
    return make_error(fmt::format("forward: position {} is past the {} cached positions", pos, cached_));
  }
  const int64_t len = int64_t(ids.size()), h = c.hidden;
  // Must stay ahead of reserve_cache, which cuts the capacity at the context length; a longer run
  // would then write outside the buffers.
  if (pos + len > c.context_length) {
    return make_error(fmt::format("the conversation would exceed the model's context length of {} tokens",
                                  c.context_length));
  }
  for (uint32_t id : ids) {
    if (int64_t(id) >= c.vocab) return make_error(fmt::format("token id {} is outside the vocabulary of {}", id, c.vocab));
  }
  QIRO_TRY(idt, tensor::from_vector<uint32_t>(ids, {len}));
  QIRO_TRY(x0, tensor::embedding(idt, embed_));
  QIRO_TRY(x32, tensor::to_dtype(x0, tensor::DType::kF32));
  // Both reservations can replace buffers, so pointers into s_ and the caches are taken only
  // afterwards. Errors before this point leave the cached count as it was.
  reserve_cache(pos + len);
  reserve_scratch(len);
  float* x = s_.x.data();
  std::memcpy(x, tensor::contiguous(x32).data<float>(), size_t(len * h) * sizeof(float));
  if (c.arch == LlmArch::kGemma3) {
    // Gemma scales its embeddings by √hidden, rounded as the model's own
    // weights would hold it.
    const float scale = float(std::sqrt(double(h)));
    for (int64_t i = 0; i < len * h; ++i) x[i] *= scale;
  }
  // A failure below leaves the cache partly written past pos; the cached
  // count stays at pos so the next call re-runs from there.
  cached_ = pos;
  const bool gemma = c.arch == LlmArch::kGemma3;
  float* o = s_.o.data();
  auto add_rows = [&](float* dst, const float* src) {
    tensor::parallel_for(len, row_grain(h), [&](int64_t r0, int64_t r1) {
      for (int64_t i = r0 * h; i < r1 * h; ++i) dst[i] += src[i];
    });
  };
  for (size_t i = 0; i < size_t(n_layers); ++i) {
    // The flag is optional and is polled twice per layer, so a stop takes effect after at most one
    // attention or feed-forward half. Relaxed order is enough because no other data is read on the
    // strength of it.
    if (interrupt_ && interrupt_->load(std::memory_order_relaxed)) return make_error("the pass was interrupted");
    Layer& l = layers_[i];
    // The normalised copy goes to s_.h and x itself stays untouched, so that the block's output in
    // o can be added to it. Gemma normalises that output once more before the addition.
    rms_norm_rows(x, s_.h.data(), len, h, f32(l.attn_norm), c.rms_eps);
    QIRO_TRY_VOID(attention_block(l, i, len, pos));
    if (interrupt_ && interrupt_->load(std::memory_order_relaxed)) return make_error("the pass was interrupted");
    if (gemma) rms_norm_rows(o, o, len, h, f32(l.post_attn_norm), c.rms_eps);
    add_rows(x, o);
    rms_norm_rows(x, s_.h.data(), len, h, f32(l.ffn_norm), c.rms_eps);
    float* g = s_.gate.data();
    const auto act = gemma ? tensor::GateActivation::kGeluTanh : tensor::GateActivation::kSilu;
    // The gated result ends up in g, which is the only input to the projection back to the hidden
    // size.
    QIRO_TRY_VOID(tensor::linear_gated(s_.h.data(), len, h, l.gate, l.up, act, g, s_.up.data()));
    const tensor::LinearInto down[] = {{&l.down, nullptr, o}};
    QIRO_TRY_VOID(tensor::linear_batch(g, len, c.ffn, down));
    if (gemma) rms_norm_rows(o, o, len, h, f32(l.post_ffn_norm), c.rms_eps);
    add_rows(x, o);
  }
  // Only now do the new positions count; any earlier return leaves them to be written again.
  cached_ = pos + len;
  return {};
}

// Returns the logits that follow the last id only; the other rows matter just for the cache they
// fill.
Result<std::vector<float>> LlmModel::forward(std::span<const uint32_t> ids, int64_t pos) {
  QIRO_TRY_VOID(run_layers(ids, pos, int64_t(layers_.size())));
  const int64_t len = int64_t(ids.size()), h = config_.hidden;
  // For a run of 5 tokens this takes row 4. s_.h is free to hold the result, as the layers are
  // done with it.
  rms_norm_rows(s_.x.data() + (len - 1) * h, s_.h.data(), 1, h, f32(output_norm_), config_.rms_eps);
  // Straight into the vector handed back: copying 150K-260K logits into it
  // took longer than filling it.
  std::vector<float> logits(size_t(config_.vocab));
  const tensor::LinearInto out[] = {{&output_, nullptr, logits.data()}};
  QIRO_TRY_VOID(tensor::linear_batch(s_.h.data(), 1, h, out));
  return logits;
}

// Gives the rows after the first `layers` layers, without the final norm. Zero is allowed and
// returns the embeddings, scaled in Gemma's case. Any conversation held in the cache is lost.
Result<Tensor> LlmModel::hidden_state(std::span<const uint32_t> ids, int64_t layers) {
  if (layers < 0 || layers > int64_t(layers_.size())) {
    return make_error(fmt::format("hidden_state: the model has {} layers, not {}", layers_.size(), layers));
  }
  clear_cache();
  // The result is checked only after the second clear, so the cache is emptied on failure as well.
  auto ran = run_layers(ids, 0, layers);
  // The layers past `layers` hold nothing of these positions.
  clear_cache();
  if (!ran) return std::unexpected(ran.error());
  const int64_t len = int64_t(ids.size()), h = config_.hidden;
  return tensor::from_vector<float>(std::span<const float>(s_.x.data(), size_t(len * h)), {len, h});
}

}  // namespace qiro::chat
