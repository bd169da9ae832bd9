/*
 * Builds CLIP text encoders from a configuration and a weight source, and runs them on batches of
 * token ids. The ids become token plus position embeddings, pass through the layers under a causal
 * mask, and are normalised into the final state. One row per sequence is then picked from that
 * state as the pooled vector and, if the weights hold a projection, optionally projected. The
 * simpler forward methods all go through forward_output, so its shape checks apply to them too.
 */
#include "qiro/core/models/encoders/clip.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/models/common/nn.h"
#include "qiro/tensor/ops.h"

namespace qiro::models {

using tensor::Dims;

// Differs from clip_l_config only in the first field, "!" here and nullopt there. The values are
// positional and must follow the field order of ClipTextConfig.
ClipTextConfig clip_xl_config() {
  return ClipTextConfig{"!", 49408, 768, 3072, 77, 12, 12, 768, ClipActivation::kQuickGelu};
}

// Same sizes as clip_g_config; only the activation differs, the tanh form of GELU here and the erf
// form there.
ClipTextConfig clip2_xl_config() {
  return ClipTextConfig{"!", 49408, 1280, 5120, 77, 32, 20, 1280, ClipActivation::kGelu};
}

ClipTextConfig clip_l_config() {
  return ClipTextConfig{std::nullopt, 49408, 768, 3072, 77, 12, 12, 768, ClipActivation::kQuickGelu};
}

ClipTextConfig clip_g_config() {
  return ClipTextConfig{"!", 49408, 1280, 5120, 77, 32, 20, 1280, ClipActivation::kGeluErf};
}

namespace {

struct ClipEncoderLayer {
  Linear k_proj, v_proj, q_proj, out_proj;
  LayerNorm layer_norm1;
  Linear fc1, fc2;
  LayerNorm layer_norm2;
};

}  // namespace

struct ClipTextModelImpl {
  Tensor token_embedding;
  Tensor position_embedding;
  Tensor position_ids;
  std::vector<ClipEncoderLayer> layers;
  LayerNorm final_layer_norm;
  std::optional<Linear> text_projection;
  ClipTextConfig config;
  int64_t head_dim = 0;
  double scale = 1.0;
};

// The quick form is x · sigmoid(1.702 · x): for x = 1 that is sigmoid(1.702), about 0.846.
Result<Tensor> clip_activation_forward(ClipActivation activation, const Tensor& x) {
  switch (activation) {
    case ClipActivation::kQuickGelu: {
      QIRO_TRY(scaled, tensor::affine(x, 1.702, 0.0));
      QIRO_TRY(s, tensor::sigmoid(scaled));
      return tensor::mul(x, s);
    }
    case ClipActivation::kGelu:
      return tensor::gelu_tanh(x);
    case ClipActivation::kGeluErf:
      return tensor::gelu_erf(x);
  }
  return tensor::make_error("clip: unknown activation");
}

// Returns (batch, seq, seq) values to be added to attention scores: 0 where row r may look at
// column c, the lowest float where it may not. Columns beyond mask_after are closed to every row
// as well. With seq 4 and mask_after 1, row 0 sees column 0, and rows 1 to 3 see columns 0 and 1.
// Column 0 is open in each row, so softmax has at least one real score to work on.
Result<Tensor> build_causal_attention_mask(int64_t batch, int64_t seq, uint64_t mask_after) {
  if (batch < 0 || seq < 0) return tensor::make_error("causal mask: negative size");
  // A finite value rather than minus infinity; after softmax its weight is zero next to any
  // ordinary score.
  const float lowest = std::numeric_limits<float>::lowest();
  std::vector<float> values(size_t(seq * seq), 0.0f);
  for (int64_t r = 0; r < seq; ++r) {
    for (int64_t c = 0; c < seq; ++c) {
      if (c > r || uint64_t(c) > mask_after) values[size_t(r * seq + c)] = lowest;
    }
  }
  QIRO_TRY(mask, tensor::from_vector<float>(std::span<const float>(values), {seq, seq}));
  QIRO_TRY(m3, tensor::unsqueeze(mask, 0));
  const Dims shape{batch, seq, seq};
  return tensor::broadcast_to(m3, shape);
}

Result<ClipTextModel> ClipTextModel::build(const WeightBuilder& scope, const ClipTextConfig& config) {
  // The zero check must come first, as the remainder would otherwise divide by zero. An uneven
  // split would lose width in head_dim.
  if (config.num_attention_heads == 0 || config.embed_dim % config.num_attention_heads != 0) {
    return tensor::make_error(fmt::format("clip: {} heads do not split width {}",
                                          config.num_attention_heads, config.embed_dim));
  }
  auto m = std::make_shared<ClipTextModelImpl>();
  const auto e = int64_t(config.embed_dim);
  const auto inner = int64_t(config.intermediate_size);
  const WeightBuilder s = scope.pp("text_model");
  const WeightBuilder emb = s.pp("embeddings");
  QIRO_TRY(tok, emb.pp("token_embedding").get({int64_t(config.vocab_size), e}, "weight"));
  QIRO_TRY(pos, emb.pp("position_embedding").get({int64_t(config.max_position_embeddings), e}, "weight"));
  m->token_embedding = std::move(tok);
  m->position_embedding = std::move(pos);
  QIRO_TRY(ids, tensor::arange(0, double(config.max_position_embeddings), 1, tensor::DType::kU32));
  // Shape (1, positions), so the position embeddings broadcast over the batch when added to the
  // tokens.
  QIRO_TRY(ids2, tensor::unsqueeze(ids, 0));
  m->position_ids = std::move(ids2);
  const WeightBuilder layers = s.pp("encoder").pp("layers");
  for (uint64_t i = 0; i < config.num_hidden_layers; ++i) {
    const WeightBuilder l = layers.pp(std::to_string(i));
    const WeightBuilder attn = l.pp("self_attn");
    QIRO_TRY(k, load_linear(attn.pp("k_proj"), e, e, true));
    QIRO_TRY(v, load_linear(attn.pp("v_proj"), e, e, true));
    QIRO_TRY(q, load_linear(attn.pp("q_proj"), e, e, true));
    QIRO_TRY(o, load_linear(attn.pp("out_proj"), e, e, true));
    QIRO_TRY(ln1, load_norm_weight(config.embed_dim, 1e-5, l.pp("layer_norm1")));
    QIRO_TRY(fc1, load_linear(l.pp("mlp").pp("fc1"), e, inner, true));
    QIRO_TRY(fc2, load_linear(l.pp("mlp").pp("fc2"), inner, e, true));
    QIRO_TRY(ln2, load_norm_weight(config.embed_dim, 1e-5, l.pp("layer_norm2")));
    m->layers.push_back(ClipEncoderLayer{std::move(k), std::move(v), std::move(q), std::move(o),
                                         std::move(ln1), std::move(fc1), std::move(fc2),
                                         std::move(ln2)});
  }
  QIRO_TRY(fln, load_norm_weight(config.embed_dim, 1e-5, s.pp("final_layer_norm")));
  m->final_layer_norm = std::move(fln);
  // The projection is optional, and the key with ".weight" wins if both exist. With neither key,
  // the pooled vector keeps the width embed_dim.
  if (scope.contains("text_projection.weight")) {
    QIRO_TRY(p, load_linear(scope.pp("text_projection"), e, int64_t(config.projection_dim), false));
    m->text_projection = std::move(p);
  } else if (scope.contains("text_projection")) {
    // OpenCLIP's own files store the matrix bare, applied as x · W. It is
    // square for bigG, so only the key form tells the two layouts apart.
    QIRO_TRY(w, scope.get({e, int64_t(config.projection_dim)}, "text_projection"));
    // A linear layer keeps its weight as (out, in) while this matrix is (in, out), so it is
    // transposed to give the same x · W.
    QIRO_TRY(wt, tensor::transpose(w, 0, 1));
    QIRO_TRY(p, make_linear(tensor::contiguous(wt), std::nullopt));
    m->text_projection = std::move(p);
  }
  m->config = config;
  m->head_dim = e / int64_t(config.num_attention_heads);
  // 1/√d for the attention scores: width 768 with 12 heads gives d = 64 and a scale of 0.125.
  m->scale = std::pow(static_cast<double>(m->head_dim), -0.5);
  return ClipTextModel(std::move(m));
}

const ClipTextConfig& ClipTextModel::config() const { return impl_->config; }
bool ClipTextModel::has_projection() const { return impl_->text_projection.has_value(); }

namespace {

// (b, s, h·d) → (b·h, s, d), so one batched matmul covers all heads. The cast to f32 keeps scores
// and softmax in the mask's type, whose lowest value does not fit in a 16-bit half float.
Result<Tensor> to_heads(const Tensor& t, int64_t b, int64_t s, int64_t h, int64_t d) {
  QIRO_TRY(r, tensor::reshape(t, {b, s, h, d}));
  QIRO_TRY(tr, tensor::transpose(r, 1, 2));
  QIRO_TRY(flat, tensor::reshape(tensor::contiguous(tr), {b * h, s, d}));
  return tensor::to_dtype(flat, tensor::DType::kF32);
}

// One pre-norm layer: attention and then the feed-forward part each work on a normalised copy, and
// each result is added back to its unnormalised input.
Result<Tensor> encoder_layer(const ClipTextModelImpl& m, const ClipEncoderLayer& layer,
                             const Tensor& x, const Tensor& mask) {
  const int64_t b = x.dim(0), s = x.dim(1), e = x.dim(2);
  const auto heads = int64_t(m.config.num_attention_heads);
  const int64_t d = m.head_dim;
  QIRO_TRY(h, layer.layer_norm1.forward(x));
  // Kept so that the f32 attention result can return to this type before out_proj is applied.
  const tensor::DType in_type = h.dtype();
  QIRO_TRY(q0, layer.q_proj.forward(h));
  // Scaling q before the product gives the same scores as scaling q · kᵀ afterwards.
  QIRO_TRY(qs, tensor::mul_scalar(q0, m.scale));
  QIRO_TRY(q, to_heads(qs, b, s, heads, d));
  QIRO_TRY(k0, layer.k_proj.forward(h));
  QIRO_TRY(k, to_heads(k0, b, s, heads, d));
  QIRO_TRY(v0, layer.v_proj.forward(h));
  QIRO_TRY(v, to_heads(v0, b, s, heads, d));
  QIRO_TRY(kt, tensor::transpose(k, 1, 2));
  QIRO_TRY(w0, tensor::matmul(q, kt));
  QIRO_TRY(w4, tensor::reshape(w0, {b, heads, s, s}));
  // (b, 1, s, s) broadcasts over the heads, which is why the scores are reshaped to four axes for
  // the addition and back to three for softmax.
  QIRO_TRY(m4, tensor::unsqueeze(mask, 1));
  QIRO_TRY(wm, tensor::add(w4, m4));
  QIRO_TRY(w3, tensor::reshape(wm, {b * heads, s, s}));
  QIRO_TRY(p, tensor::softmax_last_dim(w3));
  QIRO_TRY(o0, tensor::matmul(p, v));
  QIRO_TRY(o1, tensor::to_dtype(o0, in_type));
  QIRO_TRY(o2, tensor::reshape(o1, {b, heads, s, d}));
  QIRO_TRY(o3, tensor::transpose(o2, 1, 2));
  QIRO_TRY(o4, tensor::reshape(o3, {b, s, e}));
  QIRO_TRY(o, layer.out_proj.forward(o4));
  QIRO_TRY(x1, tensor::add(o, x));
  QIRO_TRY(n2, layer.layer_norm2.forward(x1));
  QIRO_TRY(f1, layer.fc1.forward(n2));
  QIRO_TRY(act, clip_activation_forward(m.config.activation, f1));
  QIRO_TRY(f2, layer.fc2.forward(act));
  return tensor::add(f2, x1);
}

}  // namespace

Result<Tensor> ClipTextModel::forward(const Tensor& token_ids) const {
  return forward_with_mask(token_ids, kClipNoMaskAfter);
}

Result<Tensor> ClipTextModel::forward_with_mask(const Tensor& token_ids, uint64_t mask_after) const {
  QIRO_TRY(out, forward_output(token_ids, ClipOutputOptions{.mask_after = mask_after}));
  return out.hidden;
}

Result<ClipTextOutput> ClipTextModel::forward_output(const Tensor& token_ids,
                                                     const ClipOutputOptions& options) const {
  const ClipTextModelImpl& m = *impl_;
  if (token_ids.rank() != 2) {
    return tensor::make_error(fmt::format("clip: token ids {} must be (batch, sequence)",
                                          tensor::dims_text(token_ids.shape())));
  }
  const int64_t b = token_ids.dim(0), s = token_ids.dim(1);
  // Sequences must already be padded or cut to the full length, since the position embeddings are
  // added for all positions at once.
  if (s != int64_t(m.config.max_position_embeddings)) {
    return tensor::make_error(fmt::format("clip: {} tokens, the model takes exactly {}", s,
                                          m.config.max_position_embeddings));
  }
  // Allowed values run from 0, which asks for no intermediate state, to the number of layers,
  // which asks for the first layer's output.
  if (options.layers_from_end > m.layers.size()) {
    return tensor::make_error(fmt::format("clip: no hidden state {} layers from the end of {}",
                                          options.layers_from_end, m.layers.size()));
  }
  QIRO_TRY(tok, tensor::embedding(token_ids, m.token_embedding));
  QIRO_TRY(pos, tensor::embedding(m.position_ids, m.position_embedding));
  QIRO_TRY(x0, tensor::add(tok, pos));
  QIRO_TRY(mask, build_causal_attention_mask(b, s, options.mask_after));
  Tensor x = std::move(x0);
  std::optional<Tensor> chosen;
  for (size_t i = 0; i < m.layers.size(); ++i) {
    QIRO_TRY(y, encoder_layer(m, m.layers[i], x, mask));
    x = std::move(y);
    // Counts from 1 at the last layer. With 12 layers, 2 picks i = 10, the output of the eleventh.
    // This state is taken before final_layer_norm.
    if (options.layers_from_end != 0 && i + options.layers_from_end == m.layers.size()) chosen = x;
  }
  QIRO_TRY(final_state, m.final_layer_norm.forward(x));
  // Unless told otherwise, the pooled state sits at each sequence's largest
  // id, the end-of-text token.
  std::vector<uint32_t> pool_at(size_t(b), 0);
  if (options.pooled_position) {
    if (*options.pooled_position >= uint64_t(s)) {
      return tensor::make_error(
          fmt::format("clip: no pooled position {} in {} tokens", *options.pooled_position, s));
    }
    // A position given by the caller applies to every sequence of the batch.
    std::fill(pool_at.begin(), pool_at.end(), uint32_t(*options.pooled_position));
  } else {
    QIRO_TRY(eos, tensor::argmax(token_ids, 1));
    pool_at = eos.to_vector<uint32_t>();
  }
  std::vector<Tensor> rows;
  for (int64_t i = 0; i < b; ++i) {
    // Selecting drops the batch axis, so axis 0 of the result is the token position in the next
    // select.
    QIRO_TRY(seq, tensor::select(final_state, 0, i));
    QIRO_TRY(row, tensor::select(seq, 0, int64_t(pool_at[size_t(i)])));
    rows.push_back(std::move(row));
  }
  QIRO_TRY(pooled0, tensor::stack(std::span<const Tensor>(rows), 0));
  Tensor pooled = std::move(pooled0);
  // Skipped when the caller turns projection off, even if the model has one.
  if (m.text_projection && options.project_pooled) {
    QIRO_TRY(p, m.text_projection->forward(pooled));
    pooled = std::move(p);
  }
  return ClipTextOutput{std::move(final_state), std::move(chosen), std::move(pooled)};
}

Result<ClipTextModel> build_clip_text_model(const ClipTextConfig& config,
                                            const std::filesystem::path& weights,
                                            tensor::Device device, DType dtype) {
  const std::filesystem::path paths[] = {weights};
  QIRO_TRY(vs, WeightBuilder::from_safetensors(paths, dtype, device));
  return ClipTextModel::build(vs, config);
}

}  // namespace qiro::models
