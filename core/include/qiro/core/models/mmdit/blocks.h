#pragma once
// The per-stream pieces of the SD3 transformer (MMDiT): the embedders of
// the latent, the timesteps and the pooled text, the attention projections,
// the three DiT block kinds split around the attention (`pre_attention`
// hands q, k, v and the modulation to `post_attention`, so that the model
// runs one attention over both streams), the final layer, and the three
// joint-layer kinds. mmdit.h assembles them.
//
// Every piece is a plain record of loaded weights, immutable once built;
// every function only reads it and is thread-safe. Construction takes a
// weight builder scoped to the piece's prefix and fails with the builder's
// error on the first missing or misshaped tensor. Activations are computed
// in the element type of the input (weights are matched to it); N is the
// batch, L a token count.

#include <cstdint>
#include <optional>
#include <variant>

#include "qiro/core/models/common/nn.h"

namespace qiro::models::mmdit {

// q and k (N, L, hidden); v (N, L, heads, head_dim).
struct Qkv {
  Tensor q, k, v;
};

// What a block's pre_attention hands to its post_attention, each (N, hidden).
struct PostAttentionModulation {
  Tensor gate_attn, shift_mlp, scale_mlp, gate_mlp;
  // Dual-attention blocks only.
  std::optional<Tensor> gate_attn2;
};

inline constexpr double kNormEps = 1e-6;

// Layer norm over the last axis without scale or shift.
Result<Tensor> layer_norm_plain(double eps, const Tensor& x);
// shift + x · (scale + 1), shift and scale (N, hidden) broadcast over tokens.
Result<Tensor> modulate(const Tensor& x, const Tensor& shift, const Tensor& scale);

// "proj": a p × p convolution of stride p, in_channels → hidden.
struct PatchEmbedder {
  Conv2d proj;
};
Result<PatchEmbedder> patch_embedder_new(int64_t p, int64_t in_channels, int64_t hidden, const WeightBuilder& vs);
// (N, C, H, W) → (N, ⌊H/p⌋·⌊W/p⌋, hidden), patches in row order.
Result<Tensor> patch_embedder_forward(const PatchEmbedder& e, const Tensor& x);

// "pos_embed" (1, G·G, hidden).
struct PositionEmbedder {
  Tensor table;
  int64_t patch = 2;
  int64_t grid = 0;
};
Result<PositionEmbedder> position_embedder_new(int64_t hidden, int64_t p, int64_t grid, const WeightBuilder& vs);

// "mlp.0" F → hidden, SiLU, "mlp.2" hidden → hidden over the sinusoidal
// embedding of width F.
struct TimestepEmbedder {
  Linear mlp0, mlp2;
  int64_t freq = 256;
};
Result<TimestepEmbedder> timestep_embedder_new(int64_t hidden, int64_t freq, const WeightBuilder& vs);
// The sinusoidal embedding (N, F) alone: cosines then sines of t · exp(−ln
// 10000 · i / (F/2)), computed in f32 and rounded to f16. "Embedding
// dimension must be even" for an odd F; "Input tensor must be floating
// point" unless t is f32 or f64.
Result<Tensor> timestep_frequency_embedding(int64_t freq, const Tensor& t);
// t (N) → (N, hidden) in `dtype` (the model's compute type).
Result<Tensor> timestep_embedder_forward(const TimestepEmbedder& e, const Tensor& t, tensor::DType dtype);

// "mlp.0" in → hidden, SiLU, "mlp.2" hidden → hidden.
struct VectorEmbedder {
  Linear mlp0, mlp2;
};
Result<VectorEmbedder> vector_embedder_new(int64_t in, int64_t hidden, const WeightBuilder& vs);
Result<Tensor> vector_embedder_forward(const VectorEmbedder& e, const Tensor& y);

// "fc1" hidden → inner, GELU (tanh form), "fc2" inner → hidden.
struct Mlp {
  Linear fc1, fc2;
};
Result<Mlp> mlp_new(int64_t hidden, int64_t inner, const WeightBuilder& vs);
Result<Tensor> mlp_forward(const Mlp& m, const Tensor& x);

// "qkv" hidden → 3·hidden, "proj" hidden → hidden, and the per-head RMS
// norms "ln_q" and "ln_k" (weight head_dim, eps 1e-6) exactly when the
// weights hold "ln_k.weight".
struct AttentionProjections {
  Linear qkv, proj;
  int64_t head_dim = 64;
  std::optional<Tensor> ln_k, ln_q;
};
Result<AttentionProjections> attention_projections_new(int64_t hidden, int64_t heads, const WeightBuilder& vs);
// "qkv" only; never reads norms or "proj", whatever the weights hold.
struct QkvOnlyProjections {
  Linear qkv;
  int64_t head_dim = 64;
};
Result<QkvOnlyProjections> qkv_only_projections_new(int64_t hidden, int64_t heads, const WeightBuilder& vs);

// (N, L, 3·hidden), columns q, k, v and the heads in order within each.
Result<Qkv> split_qkv(const Tensor& fused, int64_t head_dim);
Result<Qkv> pre_attention(const AttentionProjections& p, const Tensor& x);
Result<Qkv> pre_attention(const QkvOnlyProjections& p, const Tensor& x);

// "attn", "mlp", "adaLN_modulation.1" hidden → 6·hidden.
struct DitBlock {
  AttentionProjections attn;
  Mlp mlp;
  Linear modulation;
};
// "attn", "attn2", "mlp", "adaLN_modulation.1" hidden → 9·hidden.
struct DualAttentionDitBlock {
  AttentionProjections attn, attn2;
  Mlp mlp;
  Linear modulation;
};
// "attn" (q, k, v only), "adaLN_modulation.1" hidden → 2·hidden.
struct QkvOnlyDitBlock {
  QkvOnlyProjections attn;
  Linear modulation;
};
Result<DitBlock> dit_block_new(int64_t hidden, int64_t heads, const WeightBuilder& vs);
Result<DualAttentionDitBlock> dual_attention_dit_block_new(int64_t hidden, int64_t heads, const WeightBuilder& vs);
Result<QkvOnlyDitBlock> qkv_only_dit_block_new(int64_t hidden, int64_t heads, const WeightBuilder& vs);

struct DitPre {
  Qkv qkv;
  PostAttentionModulation mod;
};
struct DualPre {
  Qkv qkv, qkv2;
  PostAttentionModulation mod;
};
// x (N, L, hidden), c (N, hidden).
Result<DitPre> pre_attention(const DitBlock& b, const Tensor& x, const Tensor& c);
Result<DualPre> pre_attention(const DualAttentionDitBlock& b, const Tensor& x, const Tensor& c);
Result<Qkv> pre_attention(const QkvOnlyDitBlock& b, const Tensor& x, const Tensor& c);
// a: the attention output (N, L, hidden) of this block's tokens.
Result<Tensor> post_attention(const DitBlock& b, const Tensor& a, const Tensor& x, const PostAttentionModulation& mod);
// a: the joint attention's output, a2: the image-only attention's.
Result<Tensor> post_attention(const DualAttentionDitBlock& b, const Tensor& a, const Tensor& a2, const Tensor& x,
                              const PostAttentionModulation& mod);

// "linear" hidden → p·p·out_channels, "adaLN_modulation.1" hidden → 2·hidden.
struct FinalLayer {
  Linear linear;
  Linear modulation;
};
Result<FinalLayer> final_layer_new(int64_t hidden, int64_t p, int64_t out_channels, const WeightBuilder& vs);
// (N, L, hidden), c (N, hidden) → (N, L, p·p·out_channels).
Result<Tensor> final_layer_forward(const FinalLayer& f, const Tensor& x, const Tensor& c);

// The joint layers: an image-side block "x_block" and a text-side block
// "context_block", built in that order.
struct PlainJointBlock {
  DitBlock x_block;
  DitBlock context_block;
  int64_t heads = 1;
  bool use_flash_attention = false;
};
struct DualAttentionJointBlock {
  DualAttentionDitBlock x_block;
  DitBlock context_block;
  int64_t heads = 1;
  bool use_flash_attention = false;
};
struct FinalJointBlock {
  DitBlock x_block;
  QkvOnlyDitBlock context_block;
  int64_t heads = 1;
  bool use_flash_attention = false;
};
// vs is scoped to the layer ("joint_blocks.{i}").
Result<PlainJointBlock> plain_joint_block_new(int64_t hidden, int64_t heads, bool use_flash_attention,
                                              const WeightBuilder& vs);
Result<DualAttentionJointBlock> dual_attention_joint_block_new(int64_t hidden, int64_t heads,
                                                               bool use_flash_attention, const WeightBuilder& vs);
Result<FinalJointBlock> final_joint_block_new(int64_t hidden, int64_t heads, bool use_flash_attention,
                                              const WeightBuilder& vs);

}  // namespace qiro::models::mmdit
