/*
 * Builds and runs the layers of a transformer that keeps two token streams, context and x, and
 * lets them meet in a shared attention. The `_new` functions load weights by name through a
 * WeightBuilder, and the forward functions read the resulting structs without changing them. A
 * full block runs in two halves: pre_attention normalizes, modulates and projects the tokens to q,
 * k and v, the caller computes the attention, and post_attention adds the result to the tokens and
 * runs the MLP. The gates and MLP modulation computed from `c` in the first half are returned
 * beside the qkv, because the second half needs them.
 */
#include "qiro/core/models/mmdit/blocks.h"

#include <cmath>

#include "qiro/base/try.h"
#include "qiro/tensor/ops.h"

namespace qiro::models::mmdit {
namespace {

using tensor::DType;

// The modulation head: SiLU, then the linear "adaLN_modulation.1", cut into
// k pieces of `hidden` along the last axis.
Result<std::vector<Tensor>> modulation_pieces(const Linear& head, const Tensor& c, int64_t k) {
  QIRO_TRY(s, tensor::silu(c));
  QIRO_TRY(m, head.forward(s));
  // With hidden = 1536 and k = 6 the head gives (N, 9216), cut into six (N, 1536) pieces that
  // callers pick by index.
  return tensor::chunk(m, k, -1);
}

// The k given here has to equal the k that the same block later passes to modulation_pieces: 6 for
// DitBlock, 9 for DualAttentionDitBlock, 2 for QkvOnlyDitBlock and FinalLayer. Otherwise the
// pieces would not be `hidden` wide and would mix shifts with scales and gates.
Result<Linear> load_modulation(int64_t hidden, int64_t k, const WeightBuilder& vs) {
  return load_linear(vs.pp("adaLN_modulation.1"), hidden, k * hidden, true);
}

// x + y · gate, the gate (N, hidden) broadcast over the tokens.
Result<Tensor> add_gated(const Tensor& x, const Tensor& y, const Tensor& gate) {
  // The inserted axis gives (N, 1, hidden), which lines the batch up with the batch of (N, L,
  // hidden). Without it N would meet the token axis.
  QIRO_TRY(g, tensor::unsqueeze(gate, 1));
  QIRO_TRY(gy, tensor::mul(y, g));
  return tensor::add(x, gy);
}

// The per-head RMS norm of q or k (N, L, D) over head_dim wide slices.
Result<Tensor> head_rms_norm(const Tensor& t, const Tensor& weight, int64_t head_dim) {
  const int64_t n = t.dim(0), l = t.dim(1), d = t.dim(2);
  // Cutting d into heads first makes each RMS cover the values of one head instead of the whole
  // token; d = 1536 and head_dim = 64 give 24 heads. The last reshape lays the heads side by side
  // again.
  QIRO_TRY(heads, tensor::reshape(t, {n, l, d / head_dim, head_dim}));
  // The weight may be stored in another type than the activations, so it is matched to t before
  // the two are combined.
  QIRO_TRY(w, match_type(weight, t));
  QIRO_TRY(normed, tensor::rms_norm(heads, w, kNormEps));
  return tensor::reshape(normed, {n, l, d});
}

// Shared by the timestep and pooled-vector embedders. Both end in a layer `hidden` wide, which
// lets their results be summed into one conditioning vector.
Result<Tensor> two_layer_mlp(const Linear& a, const Linear& b, const Tensor& x) {
  QIRO_TRY(h, a.forward(x));
  QIRO_TRY(s, tensor::silu(h));
  return b.forward(s);
}

}  // namespace

// The two nulls mean no learned weight or bias: the scale and shift that usually follow a layer
// norm come from modulate instead, computed for each batch entry.
Result<Tensor> layer_norm_plain(double eps, const Tensor& x) { return tensor::layer_norm(x, nullptr, nullptr, eps); }

// Computes x · (1 + scale) + shift, with the same shift and scale for all tokens of a batch entry.
// The scale is an offset from 1, so zeros leave x unchanged, while scale 0.5 and shift 0.1 turn
// 2.0 into 3.1.
Result<Tensor> modulate(const Tensor& x, const Tensor& shift, const Tensor& scale) {
  QIRO_TRY(sh, tensor::unsqueeze(shift, 1));
  QIRO_TRY(sc, tensor::unsqueeze(scale, 1));
  QIRO_TRY(sc1, tensor::add_scalar(sc, 1.0));
  QIRO_TRY(scaled, tensor::mul(x, sc1));
  return tensor::add(sh, scaled);
}

Result<PatchEmbedder> patch_embedder_new(int64_t p, int64_t in_channels, int64_t hidden, const WeightBuilder& vs) {
  QIRO_TRY(proj, load_conv2d(vs.pp("proj"), in_channels, hidden, p, {.stride = p}));
  return PatchEmbedder{std::move(proj)};
}

Result<Tensor> patch_embedder_forward(const PatchEmbedder& e, const Tensor& x) {
  QIRO_TRY(y, e.proj.forward(x));
  // Flattens the patch grid row by row, then swaps the axes to put tokens before channels: (N,
  // hidden, 64, 64) becomes (N, hidden, 4096) and then (N, 4096, hidden). The position table and
  // unpatchify rely on this row-major token order.
  QIRO_TRY(flat, tensor::reshape(y, {y.dim(0), y.dim(1), y.dim(2) * y.dim(3)}));
  return tensor::transpose(flat, 1, 2);
}

Result<PositionEmbedder> position_embedder_new(int64_t hidden, int64_t p, int64_t grid, const WeightBuilder& vs) {
  // One learned row for each cell of a grid × grid square, so grid = 192 needs 36864 rows. The
  // whole table is kept, and each forward pass cuts out the window that fits its latent.
  QIRO_TRY(table, vs.get({1, grid * grid, hidden}, "pos_embed"));
  return PositionEmbedder{std::move(table), p, grid};
}

Result<TimestepEmbedder> timestep_embedder_new(int64_t hidden, int64_t freq, const WeightBuilder& vs) {
  QIRO_TRY(mlp0, load_linear(vs.pp("mlp.0"), freq, hidden, true));
  QIRO_TRY(mlp2, load_linear(vs.pp("mlp.2"), hidden, hidden, true));
  return TimestepEmbedder{std::move(mlp0), std::move(mlp2), freq};
}

Result<Tensor> timestep_frequency_embedding(int64_t freq, const Tensor& t) {
  // Half of the columns are cosines and half are sines, so an odd width could not be filled.
  if (freq % 2 != 0) return tensor::make_error("Embedding dimension must be even");
  // Integers are refused, and so are 16-bit floats: the timestep has to arrive as f32 or f64
  // whatever type the model runs in.
  if (t.dtype() != DType::kF32 && t.dtype() != DType::kF64) {
    return tensor::make_error("Input tensor must be floating point");
  }
  const int64_t half = freq / 2;
  // exp(-9.2103…) is 1/10000, so the frequencies fall geometrically from 1 towards 1/10000 without
  // reaching it. For freq = 256, half is 128 and the last exponent is -9.2103 · 127/128, a
  // frequency of about 0.000107.
  const auto factor = static_cast<float>(-9.210340371976184 / static_cast<double>(half));
  QIRO_TRY(range, tensor::arange(0.0, static_cast<double>(half), 1.0, DType::kF32));
  QIRO_TRY(scaled, tensor::mul_scalar(range, static_cast<double>(factor)));
  QIRO_TRY(freqs, tensor::exp(scaled));
  QIRO_TRY(t32, tensor::to_dtype(t, DType::kF32));
  // Timesteps of whatever shape are flattened to a column; multiplied by the row of frequencies it
  // gives one line of `half` angles per timestep.
  QIRO_TRY(column, tensor::reshape(t32, {t.numel(), 1}));
  QIRO_TRY(row, tensor::reshape(freqs, {1, half}));
  QIRO_TRY(args, tensor::mul(column, row));
  QIRO_TRY(c, tensor::cos(args));
  QIRO_TRY(s, tensor::sin(args));
  // Cosines come first, then sines. The first linear layer has learned weights for each column, so
  // this order is part of the checkpoint's contract.
  QIRO_TRY(emb, tensor::cat({c, s}, 1));
  // The values are rounded to f16 here, and a later cast to a wider type keeps that rounding.
  return tensor::to_dtype(emb, DType::kF16);
}

Result<Tensor> timestep_embedder_forward(const TimestepEmbedder& e, const Tensor& t, DType dtype) {
  QIRO_TRY(emb, timestep_frequency_embedding(e.freq, t));
  // The f16 embedding is brought to the type of the other activations before it enters the MLP.
  QIRO_TRY(x, tensor::to_dtype(emb, dtype));
  return two_layer_mlp(e.mlp0, e.mlp2, x);
}

Result<VectorEmbedder> vector_embedder_new(int64_t in, int64_t hidden, const WeightBuilder& vs) {
  QIRO_TRY(mlp0, load_linear(vs.pp("mlp.0"), in, hidden, true));
  QIRO_TRY(mlp2, load_linear(vs.pp("mlp.2"), hidden, hidden, true));
  return VectorEmbedder{std::move(mlp0), std::move(mlp2)};
}

Result<Tensor> vector_embedder_forward(const VectorEmbedder& e, const Tensor& y) {
  return two_layer_mlp(e.mlp0, e.mlp2, y);
}

Result<Mlp> mlp_new(int64_t hidden, int64_t inner, const WeightBuilder& vs) {
  QIRO_TRY(fc1, load_linear(vs.pp("fc1"), hidden, inner, true));
  QIRO_TRY(fc2, load_linear(vs.pp("fc2"), inner, hidden, true));
  return Mlp{std::move(fc1), std::move(fc2)};
}

Result<Tensor> mlp_forward(const Mlp& m, const Tensor& x) {
  QIRO_TRY(h, m.fc1.forward(x));
  QIRO_TRY(g, tensor::gelu_tanh(h));
  return m.fc2.forward(g);
}

Result<AttentionProjections> attention_projections_new(int64_t hidden, int64_t heads, const WeightBuilder& vs) {
  AttentionProjections p;
  // Integer division, so hidden should be a multiple of heads, as in 1536 / 24 = 64.
  p.head_dim = hidden / heads;
  QIRO_TRY(qkv, load_linear(vs.pp("qkv"), hidden, 3 * hidden, true));
  QIRO_TRY(proj, load_linear(vs.pp("proj"), hidden, hidden, true));
  p.qkv = std::move(qkv);
  p.proj = std::move(proj);
  // The checkpoint decides whether q and k are normalized. Finding ln_k makes ln_q mandatory, and
  // a missing one fails the load; with neither, both fields stay unset and pre_attention skips the
  // norms.
  if (vs.contains("ln_k.weight")) {
    QIRO_TRY(k, vs.get({p.head_dim}, "ln_k.weight"));
    QIRO_TRY(q, vs.get({p.head_dim}, "ln_q.weight"));
    p.ln_k = std::move(k);
    p.ln_q = std::move(q);
  }
  return p;
}

// Loads no output projection, because the attention result of this stream is dropped, and does not
// look for q or k norms.
Result<QkvOnlyProjections> qkv_only_projections_new(int64_t hidden, int64_t heads, const WeightBuilder& vs) {
  QIRO_TRY(qkv, load_linear(vs.pp("qkv"), hidden, 3 * hidden, true));
  return QkvOnlyProjections{std::move(qkv), hidden / heads};
}

Result<Qkv> split_qkv(const Tensor& fused, int64_t head_dim) {
  if (fused.rank() != 3) {
    return tensor::make_error("split_qkv: expected (batch, tokens, 3 · hidden), got " +
                              tensor::dims_text(fused.shape()));
  }
  const int64_t n = fused.dim(0), l = fused.dim(1), d = fused.dim(2);
  // The last axis holds all of q, then all of k, then all of v. With d = 4608 and head_dim = 64
  // there are 4608 / 192 = 24 heads, and index 0, 1 or 2 on the new axis picks q, k or v.
  QIRO_TRY(parts, tensor::reshape(fused, {n, l, 3, d / (3 * head_dim), head_dim}));
  const int64_t heads = parts.dim(3);
  const int64_t hidden = heads * head_dim;
  QIRO_TRY(q0, tensor::select(parts, 2, 0));
  QIRO_TRY(k0, tensor::select(parts, 2, 1));
  QIRO_TRY(v, tensor::select(parts, 2, 2));
  QIRO_TRY(q, tensor::reshape(q0, {n, l, hidden}));
  QIRO_TRY(k, tensor::reshape(k0, {n, l, hidden}));
  // The three shapes differ on purpose: q and k are flat (n, l, hidden), as head_rms_norm expects,
  // while v stays (n, l, heads, head_dim). head_attention splits only q and k into heads and would
  // break if v came flat.
  return Qkv{std::move(q), std::move(k), std::move(v)};
}

// Normalizes q and k after the split and before the caller joins the streams, so each stream uses
// its own norm weights. v is not normalized.
Result<Qkv> pre_attention(const AttentionProjections& p, const Tensor& x) {
  QIRO_TRY(fused, p.qkv.forward(x));
  QIRO_TRY(qkv, split_qkv(fused, p.head_dim));
  if (p.ln_q) {
    QIRO_TRY(q, head_rms_norm(qkv.q, *p.ln_q, p.head_dim));
    qkv.q = std::move(q);
  }
  if (p.ln_k) {
    QIRO_TRY(k, head_rms_norm(qkv.k, *p.ln_k, p.head_dim));
    qkv.k = std::move(k);
  }
  return qkv;
}

Result<Qkv> pre_attention(const QkvOnlyProjections& p, const Tensor& x) {
  QIRO_TRY(fused, p.qkv.forward(x));
  return split_qkv(fused, p.head_dim);
}

Result<DitBlock> dit_block_new(int64_t hidden, int64_t heads, const WeightBuilder& vs) {
  QIRO_TRY(attn, attention_projections_new(hidden, heads, vs.pp("attn")));
  QIRO_TRY(mlp, mlp_new(hidden, 4 * hidden, vs.pp("mlp")));
  QIRO_TRY(mod, load_modulation(hidden, 6, vs));
  return DitBlock{std::move(attn), std::move(mlp), std::move(mod)};
}

Result<DualAttentionDitBlock> dual_attention_dit_block_new(int64_t hidden, int64_t heads, const WeightBuilder& vs) {
  QIRO_TRY(attn, attention_projections_new(hidden, heads, vs.pp("attn")));
  QIRO_TRY(attn2, attention_projections_new(hidden, heads, vs.pp("attn2")));
  QIRO_TRY(mlp, mlp_new(hidden, 4 * hidden, vs.pp("mlp")));
  QIRO_TRY(mod, load_modulation(hidden, 9, vs));
  return DualAttentionDitBlock{std::move(attn), std::move(attn2), std::move(mlp), std::move(mod)};
}

Result<QkvOnlyDitBlock> qkv_only_dit_block_new(int64_t hidden, int64_t heads, const WeightBuilder& vs) {
  QIRO_TRY(attn, qkv_only_projections_new(hidden, heads, vs.pp("attn")));
  QIRO_TRY(mod, load_modulation(hidden, 2, vs));
  return QkvOnlyDitBlock{std::move(attn), std::move(mod)};
}

// Pieces 0 and 1 shift and scale the attention input. Pieces 2 to 5 are the attention gate and the
// MLP's modulation, passed on for post_attention; the empty last field says that there is no
// second attention.
Result<DitPre> pre_attention(const DitBlock& b, const Tensor& x, const Tensor& c) {
  QIRO_TRY(m, modulation_pieces(b.modulation, c, 6));
  QIRO_TRY(n, layer_norm_plain(kNormEps, x));
  QIRO_TRY(modulated, modulate(n, m[0], m[1]));
  QIRO_TRY(qkv, pre_attention(b.attn, modulated));
  return DitPre{std::move(qkv), PostAttentionModulation{m[2], m[3], m[4], m[5], std::nullopt}};
}

Result<DualPre> pre_attention(const DualAttentionDitBlock& b, const Tensor& x, const Tensor& c) {
  QIRO_TRY(m, modulation_pieces(b.modulation, c, 9));
  QIRO_TRY(n, layer_norm_plain(kNormEps, x));
  QIRO_TRY(modulated, modulate(n, m[0], m[1]));
  QIRO_TRY(qkv, pre_attention(b.attn, modulated));
  // Both attentions start from the same normalized x and differ in their modulation and weights.
  // Pieces 6, 7 and 8 are the second attention's shift, scale and gate, placed after the six that
  // match DitBlock's layout.
  QIRO_TRY(modulated2, modulate(n, m[6], m[7]));
  QIRO_TRY(qkv2, pre_attention(b.attn2, modulated2));
  return DualPre{std::move(qkv), std::move(qkv2), PostAttentionModulation{m[2], m[3], m[4], m[5], m[8]}};
}

// Returns bare q, k and v: this stream has no second half, so there are no gates to carry over.
Result<Qkv> pre_attention(const QkvOnlyDitBlock& b, const Tensor& x, const Tensor& c) {
  QIRO_TRY(m, modulation_pieces(b.modulation, c, 2));
  QIRO_TRY(n, layer_norm_plain(kNormEps, x));
  QIRO_TRY(modulated, modulate(n, m[0], m[1]));
  return pre_attention(b.attn, modulated);
}

namespace {

// x1 + mlp(modulate(norm2(x1))) · gate_mlp.
Result<Tensor> mlp_residual(const Mlp& mlp, const Tensor& x1, const PostAttentionModulation& mod) {
  // The norm is taken after the attention residual has been added, so the MLP sees what the
  // attention contributed.
  QIRO_TRY(n, layer_norm_plain(kNormEps, x1));
  QIRO_TRY(modulated, modulate(n, mod.shift_mlp, mod.scale_mlp));
  QIRO_TRY(h, mlp_forward(mlp, modulated));
  return add_gated(x1, h, mod.gate_mlp);
}

}  // namespace

// x must be the same unnormalized tokens that went into pre_attention, and mod the one that call
// returned; `a` is this stream's share of the attention output.
Result<Tensor> post_attention(const DitBlock& b, const Tensor& a, const Tensor& x, const PostAttentionModulation& mod) {
  QIRO_TRY(projected, b.attn.proj.forward(a));
  QIRO_TRY(x1, add_gated(x, projected, mod.gate_attn));
  return mlp_residual(b.mlp, x1, mod);
}

Result<Tensor> post_attention(const DualAttentionDitBlock& b, const Tensor& a, const Tensor& a2, const Tensor& x,
                              const PostAttentionModulation& mod) {
  // The second gate is optional because DitBlock's modulation leaves it empty. The test has to
  // come before the dereference below.
  if (!mod.gate_attn2) return tensor::make_error("dual-attention block: the modulation has no second gate");
  QIRO_TRY(projected, b.attn.proj.forward(a));
  QIRO_TRY(x1, add_gated(x, projected, mod.gate_attn));
  // Both attention results are added to the residual before the MLP runs, each through its own
  // projection and gate.
  QIRO_TRY(projected2, b.attn2.proj.forward(a2));
  QIRO_TRY(x2, add_gated(x1, projected2, *mod.gate_attn2));
  return mlp_residual(b.mlp, x2, mod);
}

Result<FinalLayer> final_layer_new(int64_t hidden, int64_t p, int64_t out_channels, const WeightBuilder& vs) {
  // Each token yields a whole patch of output: p = 2 and 16 channels give 64 values, which
  // unpatchify folds back into pixels.
  QIRO_TRY(linear, load_linear(vs.pp("linear"), hidden, p * p * out_channels, true));
  QIRO_TRY(mod, load_modulation(hidden, 2, vs));
  return FinalLayer{std::move(linear), std::move(mod)};
}

// Unlike the blocks, this has no gate and no residual, because the output width differs from
// hidden.
Result<Tensor> final_layer_forward(const FinalLayer& f, const Tensor& x, const Tensor& c) {
  QIRO_TRY(m, modulation_pieces(f.modulation, c, 2));
  QIRO_TRY(n, layer_norm_plain(kNormEps, x));
  QIRO_TRY(modulated, modulate(n, m[0], m[1]));
  return f.linear.forward(modulated);
}

Result<PlainJointBlock> plain_joint_block_new(int64_t hidden, int64_t heads, bool use_flash_attention,
                                              const WeightBuilder& vs) {
  QIRO_TRY(x_block, dit_block_new(hidden, heads, vs.pp("x_block")));
  QIRO_TRY(context_block, dit_block_new(hidden, heads, vs.pp("context_block")));
  return PlainJointBlock{std::move(x_block), std::move(context_block), heads, use_flash_attention};
}

Result<DualAttentionJointBlock> dual_attention_joint_block_new(int64_t hidden, int64_t heads,
                                                               bool use_flash_attention, const WeightBuilder& vs) {
  // Only the x stream gets the second attention; the context side is an ordinary DitBlock.
  QIRO_TRY(x_block, dual_attention_dit_block_new(hidden, heads, vs.pp("x_block")));
  QIRO_TRY(context_block, dit_block_new(hidden, heads, vs.pp("context_block")));
  return DualAttentionJointBlock{std::move(x_block), std::move(context_block), heads, use_flash_attention};
}

Result<FinalJointBlock> final_joint_block_new(int64_t hidden, int64_t heads, bool use_flash_attention,
                                              const WeightBuilder& vs) {
  QIRO_TRY(x_block, dit_block_new(hidden, heads, vs.pp("x_block")));
  // The context of the last block still feeds the shared attention but is not updated, so it needs
  // no MLP or output projection.
  QIRO_TRY(context_block, qkv_only_dit_block_new(hidden, heads, vs.pp("context_block")));
  return FinalJointBlock{std::move(x_block), std::move(context_block), heads, use_flash_attention};
}

}  // namespace qiro::models::mmdit
