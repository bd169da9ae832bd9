#include "qiro/chat/llm.h"

#include <cmath>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/tensor/ops.h"

namespace qiro::chat {

using tensor::make_error;
using tensor::Result;
using tensor::Tensor;

namespace {

std::string_view arch_name(LlmArch a) {
  switch (a) {
    case LlmArch::kQwen2: return "qwen2";
    case LlmArch::kQwen3: return "qwen3";
    case LlmArch::kGemma3: return "gemma3";
  }
  return "?";
}

Result<int64_t> meta_int(const tensor::GgufContent& c, const std::string& key, int64_t lo, int64_t hi) {
  const tensor::GgufValue* v = c.get(key);
  if (!v) return make_error(fmt::format("missing metadata \"{}\"", key));
  auto i = v->as_int();
  if (!i || *i < lo || *i > hi) return make_error(fmt::format("metadata \"{}\" is not an integer in [{}, {}]", key, lo, hi));
  return *i;
}

Result<double> meta_float(const tensor::GgufContent& c, const std::string& key, double fallback) {
  const tensor::GgufValue* v = c.get(key);
  if (!v) return fallback;
  auto f = v->as_float();
  if (!f || !std::isfinite(*f) || *f <= 0) return make_error(fmt::format("metadata \"{}\" is not a positive number", key));
  return *f;
}

// Plain matrices run in f32; quantised ones stay as stored.
Result<Tensor> weight(const tensor::GgufFile& f, const std::string& name, const tensor::Dims& shape) {
  QIRO_TRY(t, f.tensor(name));
  if (t.shape() != shape) {
    return make_error(fmt::format("tensor \"{}\" has shape {}, expected {}", name, tensor::dims_text(t.shape()),
                                  tensor::dims_text(shape)));
  }
  if (tensor::is_quantized(t.dtype()) || t.dtype() == tensor::DType::kF32) return t;
  return tensor::to_dtype(t, tensor::DType::kF32);
}

Result<Tensor> optional_weight(const tensor::GgufFile& f, const std::string& name, const tensor::Dims& shape) {
  if (!f.content().tensor_info(name)) return Tensor();
  return weight(f, name, shape);
}

// Norm and bias vectors are always f32 (a quantised vector is widened).
Result<Tensor> vector_weight(const tensor::GgufFile& f, const std::string& name, int64_t n, bool optional) {
  if (optional && !f.content().tensor_info(name)) return Tensor();
  QIRO_TRY(t, f.tensor(name));
  if (t.shape() != tensor::Dims{n}) {
    return make_error(fmt::format("tensor \"{}\" has shape {}, expected [{}]", name, tensor::dims_text(t.shape()), n));
  }
  return tensor::to_dtype(t, tensor::DType::kF32);
}

// cos and sin (len, dim/2) of the rotary angles pos·base^(−2i/dim).
std::pair<Tensor, Tensor> rope_tables(int64_t pos, int64_t len, int64_t dim, double base) {
  const int64_t half = dim / 2;
  Tensor c = tensor::empty({len, half}, tensor::DType::kF32);
  Tensor s = tensor::empty({len, half}, tensor::DType::kF32);
  float* cp = c.data<float>();
  float* sp = s.data<float>();
  for (int64_t i = 0; i < half; ++i) {
    const double inv = std::pow(base, -double(2 * i) / double(dim));
    for (int64_t t = 0; t < len; ++t) {
      const double a = double(pos + t) * inv;
      cp[t * half + i] = float(std::cos(a));
      sp[t * half + i] = float(std::sin(a));
    }
  }
  return {c, s};
}

Result<Tensor> linear_opt_bias(const Tensor& x, const Tensor& w, const Tensor& b) {
  return tensor::linear(x, w, b.defined() ? &b : nullptr);
}

}  // namespace

Result<LlmConfig> read_llm_config(const tensor::GgufContent& c, LlmArch expected) {
  const tensor::GgufValue* a = c.get("general.architecture");
  if (!a || !a->as_string()) return make_error("missing metadata \"general.architecture\"");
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
  QIRO_TRY(kv_heads, meta_int(c, p + "attention.head_count_kv", 1, heads));
  QIRO_TRY(context, meta_int(c, p + "context_length", 1, int64_t(1) << 30));
  cfg.hidden = hidden;
  cfg.layers = layers;
  cfg.ffn = ffn;
  cfg.heads = heads;
  cfg.kv_heads = kv_heads;
  cfg.context_length = context;
  if (heads % kv_heads != 0) return make_error("attention.head_count is not a multiple of attention.head_count_kv");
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
    cfg.rope_base_local = 10000;
    if (c.get(p + "attention.sliding_window")) {
      QIRO_TRY(w, meta_int(c, p + "attention.sliding_window", 1, int64_t(1) << 30));
      cfg.sliding_window = w;
    }
  }
  const tensor::GgufTensorInfo* embd = c.tensor_info("token_embd.weight");
  if (!embd) return make_error("cannot find tensor \"token_embd.weight\"");
  if (embd->shape.size() != 2 || embd->shape[1] != hidden) {
    return make_error(fmt::format("tensor \"token_embd.weight\" has shape {}, expected [vocab, {}]",
                                  tensor::dims_text(embd->shape), hidden));
  }
  cfg.vocab = embd->shape[0];
  return cfg;
}

Result<LlmModel> LlmModel::load(const tensor::GgufFile& f, LlmArch arch) {
  QIRO_TRY(cfg, read_llm_config(f.content(), arch));
  LlmModel m;
  m.config_ = cfg;
  const int64_t h = cfg.hidden, qd = cfg.heads * cfg.head_dim, kd = cfg.kv_heads * cfg.head_dim;
  QIRO_TRY(embed, f.tensor("token_embd.weight"));
  m.embed_ = embed;
  QIRO_TRY(onorm, vector_weight(f, "output_norm.weight", h, false));
  m.output_norm_ = onorm;
  QIRO_TRY(out, optional_weight(f, "output.weight", {cfg.vocab, h}));
  // Models with tied embeddings have no output matrix of their own.
  if (out.defined()) {
    m.output_ = out;
  } else {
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
  return m;
}

void LlmModel::clear_cache() {
  for (auto& l : layers_) {
    l.k_cache = Tensor();
    l.v_cache = Tensor();
  }
  cached_ = 0;
}

Result<Tensor> LlmModel::attention_block(Layer& l, size_t index, const Tensor& x, int64_t pos) {
  const LlmConfig& c = config_;
  const int64_t len = x.dim(0), d = c.head_dim;
  // (len, heads·d) → (1, heads, len, d), with the per-head norm first where
  // the family has one.
  auto heads_first = [&](const Tensor& t, int64_t heads, const Tensor& norm) -> Result<Tensor> {
    QIRO_TRY(r, tensor::reshape(t, {len, heads, d}));
    if (norm.defined()) {
      QIRO_TRY(n, tensor::rms_norm(r, norm, c.rms_eps));
      r = n;
    }
    QIRO_TRY(u, tensor::unsqueeze(r, 0));
    QIRO_TRY(tr, tensor::transpose(u, 1, 2));
    return tensor::contiguous(tr);
  };
  QIRO_TRY(q0, linear_opt_bias(x, l.wq, l.bq));
  QIRO_TRY(k0, linear_opt_bias(x, l.wk, l.bk));
  QIRO_TRY(v0, linear_opt_bias(x, l.wv, l.bv));
  QIRO_TRY(q1, heads_first(q0, c.heads, l.q_norm));
  QIRO_TRY(k1, heads_first(k0, c.kv_heads, l.k_norm));
  QIRO_TRY(v, heads_first(v0, c.kv_heads, Tensor()));
  bool local = false;
  if (c.arch == LlmArch::kGemma3 && c.sliding_window > 0) {
    local = (int64_t(index) + 1) % c.sliding_pattern != 0;
  }
  auto [cos, sin] = rope_tables(pos, len, d, local ? c.rope_base_local : c.rope_base);
  QIRO_TRY(q, tensor::rope_halves(q1, cos, sin));
  QIRO_TRY(k, tensor::rope_halves(k1, cos, sin));
  if (pos > 0) {
    QIRO_TRY(kp, tensor::narrow(l.k_cache, 2, 0, pos));
    QIRO_TRY(vp, tensor::narrow(l.v_cache, 2, 0, pos));
    QIRO_TRY(kc, tensor::cat({kp, k}, 2));
    QIRO_TRY(vc, tensor::cat({vp, v}, 2));
    l.k_cache = kc;
    l.v_cache = vc;
  } else {
    l.k_cache = k;
    l.v_cache = v;
  }
  tensor::AttentionParams p;
  p.causal = true;
  p.scale = 1.0 / std::sqrt(double(d));
  if (local) p.sliding_window = c.sliding_window;
  QIRO_TRY(a, tensor::attention(q, l.k_cache, l.v_cache, p));
  QIRO_TRY(at, tensor::transpose(a, 1, 2));
  QIRO_TRY(flat, tensor::reshape(tensor::contiguous(at), {len, c.heads * d}));
  return tensor::linear(flat, l.wo);
}

Result<std::vector<float>> LlmModel::forward(std::span<const uint32_t> ids, int64_t pos) {
  const LlmConfig& c = config_;
  if (ids.empty()) return make_error("forward: no tokens");
  if (pos < 0 || pos > cached_) {
    return make_error(fmt::format("forward: position {} is past the {} cached positions", pos, cached_));
  }
  const int64_t len = int64_t(ids.size());
  if (pos + len > c.context_length) {
    return make_error(fmt::format("the conversation would exceed the model's context length of {} tokens",
                                  c.context_length));
  }
  for (uint32_t id : ids) {
    if (int64_t(id) >= c.vocab) return make_error(fmt::format("token id {} is outside the vocabulary of {}", id, c.vocab));
  }
  QIRO_TRY(idt, tensor::from_vector<uint32_t>(ids, {len}));
  QIRO_TRY(x0, tensor::embedding(idt, embed_));
  Tensor x = x0;
  if (c.arch == LlmArch::kGemma3) {
    // Gemma scales its embeddings by √hidden, rounded as the model's own
    // weights would hold it.
    QIRO_TRY(xs, tensor::mul_scalar(x, double(float(std::sqrt(double(c.hidden))))));
    x = xs;
  }
  // A failure below leaves some layers' caches longer than others; the
  // cached count stays at pos so the next call re-runs from there.
  cached_ = pos;
  const bool gemma = c.arch == LlmArch::kGemma3;
  for (size_t i = 0; i < layers_.size(); ++i) {
    Layer& l = layers_[i];
    QIRO_TRY(h, tensor::rms_norm(x, l.attn_norm, c.rms_eps));
    QIRO_TRY(a, attention_block(l, i, h, pos));
    if (gemma) {
      QIRO_TRY(an, tensor::rms_norm(a, l.post_attn_norm, c.rms_eps));
      a = an;
    }
    QIRO_TRY(x1, tensor::add(x, a));
    QIRO_TRY(h2, tensor::rms_norm(x1, l.ffn_norm, c.rms_eps));
    QIRO_TRY(g, tensor::linear(h2, l.gate));
    QIRO_TRY(u, tensor::linear(h2, l.up));
    QIRO_TRY(ga, gemma ? tensor::gelu_tanh(g) : tensor::silu(g));
    QIRO_TRY(gu, tensor::mul(ga, u));
    QIRO_TRY(f, tensor::linear(gu, l.down));
    if (gemma) {
      QIRO_TRY(fn, tensor::rms_norm(f, l.post_ffn_norm, c.rms_eps));
      f = fn;
    }
    QIRO_TRY(x2, tensor::add(x1, f));
    x = x2;
  }
  cached_ = pos + len;
  QIRO_TRY(last, tensor::narrow(x, 0, len - 1, 1));
  QIRO_TRY(n, tensor::rms_norm(last, output_norm_, c.rms_eps));
  QIRO_TRY(logits, tensor::linear(n, output_));
  return logits.to_vector<float>();
}

}  // namespace qiro::chat
