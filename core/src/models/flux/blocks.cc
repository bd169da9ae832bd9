// The Flux transformer's attention core, embeddings and blocks.
#include <cmath>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/models/flux/model.h"
#include "qiro/tensor/ops.h"

namespace qiro::models {
namespace {

using tensor::DType;

// Used by normed for queries and keys alike. It keeps the division finite when a head's vector is
// all zeros. The layer norms carry their own eps and do not read this one.
constexpr double kNormEps = 1e-6;
// −ln(10000) / 128: the frequencies of the 256-wide timestep embedding.
constexpr double kSinusoidFactor = -0.07195578415606393;
// 128 cosines and 128 sines make up the 256 columns. It must stay equal to the divisor inside
// kSinusoidFactor, or the frequencies no longer run down towards 1/10000.
constexpr int kSinusoidHalf = 128;
// Flow timesteps lie between 0 and 1. Stretching them to 0..1000 lets the fast frequencies tell
// neighbouring steps apart.
constexpr double kTimeFactor = 1000.0;

std::string chunks_debug(const std::vector<Tensor>& chunks) {
  std::string s = "[";
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i) s += ", ";
    s += "Tensor" + tensor::dims_text(chunks[i].shape());
  }
  return s + "]";
}

// SiLU, the projection, a token axis, and `n` equal chunks of the last axis.
Result<std::vector<Tensor>> modulation_chunks(const Linear& lin, const Tensor& cond_vec, int64_t n) {
  QIRO_TRY(a, tensor::silu(cond_vec));
  QIRO_TRY(m, lin.forward(a));
  // The conditioning has no token axis. With one of size 1, each chunk broadcasts over all tokens
  // of the sequence.
  QIRO_TRY(m3, tensor::unsqueeze(m, 1));
  QIRO_TRY(chunks, tensor::chunk(m3, n, -1));
  // A width that n does not divide can give fewer chunks or a shorter last one. Callers index the
  // chunks up to n − 1 without a check, so both cases have to be refused here.
  bool equal = static_cast<int64_t>(chunks.size()) == n;
  for (const Tensor& c : chunks) equal = equal && c.dim(-1) == chunks.front().dim(-1);
  if (!equal) return tensor::make_error("unexpected len from chunk " + chunks_debug(chunks));
  return chunks;
}

// (b, L, 3H) → q, k, v (b, h, L, d): three blocks of H, each h heads of d.
Result<Qkv> split_qkv(const Tensor& t, uint64_t heads) {
  if (t.rank() != 3) {
    return tensor::make_error(fmt::format("qkv: expected three axes, got {}", tensor::dims_text(t.shape())));
  }
  const int64_t b = t.dim(0), l = t.dim(1);
  // The −1 lets reshape work out d, the width of one head. For a last axis of 9216 and 24 heads it
  // is 9216 / 3 / 24 = 128. The axis of size 3 comes before the heads because q, k and v lie one
  // after another as whole blocks.
  QIRO_TRY(r, tensor::reshape(t, {b, l, 3, static_cast<int64_t>(heads), -1}));
  Qkv out;
  for (int i = 0; i < 3; ++i) {
    QIRO_TRY(part, tensor::select(r, 2, i));
    // Moves the heads in front of the tokens, (b, L, h, d) to (b, h, L, d), the layout that
    // rope_apply and dot_product_attention expect.
    QIRO_TRY(swapped, tensor::transpose(part, 1, 2));
    (i == 0 ? out.q : i == 1 ? out.k : out.v) = swapped;
  }
  return out;
}

// Normalises queries and keys with their learned scales, which bounds the size of their dot
// products. The values pass through untouched.
Result<Qkv> normed(Qkv qkv, const QkNorm& norm) {
  QIRO_TRY(q, tensor::rms_norm(qkv.q, norm.query_scale, kNormEps));
  QIRO_TRY(k, tensor::rms_norm(qkv.k, norm.key_scale, kNormEps));
  qkv.q = std::move(q);
  qkv.k = std::move(k);
  return qkv;
}

// x + gate ⊙ y, in one pass.
Result<Tensor> gated(const Tensor& x, const Tensor& gate, const Tensor& y) {
  // With normalize off, y is only multiplied by the gate and added to x. A gate of zero therefore
  // returns x unchanged.
  return tensor::norm_modulate(y, {.normalize = false, .scale = &gate, .residual = &x});
}

// modulation_scale_shift(p, norm.forward(x)), in one pass.
Result<Tensor> modulated_norm(const PlainLayerNorm& norm, const ModulationParams& p, const Tensor& x) {
  // The learned scale is an offset from 1, so a scale and shift of zero leave the normalised input
  // as it is. s1 is passed on by address and has to stay alive until norm_modulate returns.
  QIRO_TRY(s1, tensor::add_scalar(p.scale, 1.0));
  return tensor::norm_modulate(x, {.eps = norm.eps, .scale = &s1, .shift = &p.shift});
}

}  // namespace

// Gives each timestep a row of 128 cosines followed by 128 sines. For t = 0.5 the scaled value is
// 500: the first column is cos(500 · 1), and the slowest frequency, about 0.000107, gives
// cos(0.054).
Result<Tensor> sinusoidal_embedding(const Tensor& t, DType dtype) {
  if (t.rank() != 1) {
    return tensor::make_error(fmt::format("sinusoidal_embedding: expected (N), got {}", tensor::dims_text(t.shape())));
  }
  QIRO_TRY(s, tensor::mul_scalar(t, kTimeFactor));
  std::vector<float> freqs(kSinusoidHalf);
  // Factor, product and exponential are all f32. Computing them in double would shift the
  // frequencies slightly and with them the embedding.
  const float factor = static_cast<float>(kSinusoidFactor);
  for (int i = 0; i < kSinusoidHalf; ++i) freqs[i] = std::exp(static_cast<float>(i) * factor);
  QIRO_TRY(f, tensor::from_vector<float>(std::span<const float>(freqs), {1, kSinusoidHalf}));
  // The factor 1000 is applied in the type of t, and only the product is rounded to f32.
  QIRO_TRY(s32, tensor::to_dtype(s, DType::kF32));
  QIRO_TRY(col, tensor::unsqueeze(s32, 1));
  // (N, 1) times (1, 128) broadcasts to (N, 128), one row of angles per timestep.
  QIRO_TRY(args, tensor::mul(col, f));
  QIRO_TRY(c, tensor::cos(args));
  QIRO_TRY(sn, tensor::sin(args));
  QIRO_TRY(joined, tensor::cat({c, sn}, -1));
  return tensor::to_dtype(joined, dtype);
}

// Returns theta^(−2j/dim) for each pair j of entries. With dim 16 and theta 10000 that is eight
// values falling from 1 to about 0.000316. An odd dim is refused because a rotation needs its
// entries in pairs.
Result<std::vector<float>> rope_inverse_frequencies(uint64_t dim, uint64_t theta) {
  if (dim % 2 != 0) return tensor::make_error(fmt::format("dim {} is odd", dim));
  std::vector<float> omega(dim / 2);
  for (uint64_t j = 0; j < dim / 2; ++j) {
    const double exponent = static_cast<double>(2 * j) / static_cast<double>(dim);
    // The power is computed in double and rounded to f32 before the reciprocal is taken. The order
    // of these roundings decides the last bits of the result.
    const float power = static_cast<float>(std::pow(static_cast<double>(theta), exponent));
    omega[j] = 1.0f / power;
  }
  return omega;
}

// Turns position ids into rotation matrices of shape (b, 1, n, P, 2, 2), where P is the sum of
// half of each used axis width. Widths of 16, 56 and 56 give P = 8 + 28 + 28 = 64, which fits
// heads of width 128.
Result<Tensor> position_embedder_forward(const PositionEmbedder& e, const Tensor& ids) {
  if (ids.rank() != 3) {
    return tensor::make_error(fmt::format("position ids: expected (b, n, axes), got {}", tensor::dims_text(ids.shape())));
  }
  const int64_t axes = ids.dim(2);
  // Ids with fewer axes than the embedder are accepted and use its first widths. More axes would
  // read past the end of axes_dim.
  if (axes > static_cast<int64_t>(e.axes_dim.size())) {
    return tensor::make_error(
        fmt::format("position ids have {} axes, the embedder {}", axes, e.axes_dim.size()));
  }
  std::vector<Tensor> parts;
  for (int64_t i = 0; i < axes; ++i) {
    QIRO_TRY(pos, tensor::select(ids, 2, i));
    QIRO_TRY(omega, rope_inverse_frequencies(e.axes_dim[i], e.theta));
    const int64_t half = static_cast<int64_t>(omega.size());
    QIRO_TRY(w32, tensor::from_vector<float>(std::span<const float>(omega), {1, 1, half}));
    QIRO_TRY(w, tensor::to_dtype(w32, ids.dtype()));
    QIRO_TRY(col, tensor::unsqueeze(pos, 2));
    QIRO_TRY(angles, tensor::mul(col, w));
    QIRO_TRY(c, tensor::cos(angles));
    QIRO_TRY(s, tensor::sin(angles));
    QIRO_TRY(ns, tensor::neg(s));
    // The order matters: reshaped row by row it becomes [[cos, −sin], [sin, cos]], and rope_apply
    // reads the cosine and sine from the first column.
    QIRO_TRY(m, tensor::stack({c, ns, s, c}, 3));
    QIRO_TRY(m22, tensor::reshape(m, {ids.dim(0), ids.dim(1), half, 2, 2}));
    parts.push_back(std::move(m22));
  }
  QIRO_TRY(joined, tensor::cat(std::span<const Tensor>(parts), 2));
  // The extra axis of size 1 stands where x has its heads, since every head shares the same
  // rotations.
  return tensor::unsqueeze(joined, 1);
}

Result<Tensor> rope_apply(const Tensor& x, const Tensor& pe) {
  if (x.rank() != 4 || pe.rank() != 6) {
    return tensor::make_error(fmt::format("rope_apply: x {} and pe {} do not fit", tensor::dims_text(x.shape()),
                                          tensor::dims_text(pe.shape())));
  }
  if (x.dtype() != pe.dtype()) {
    return tensor::make_error(fmt::format("rope_apply: x is {}, pe {}", tensor::dtype_name(x.dtype()),
                                          tensor::dtype_name(pe.dtype())));
  }
  const int64_t b = x.dim(0);
  // The batch sizes must be equal, as a single pe is not spread over several rows. Each matrix
  // turns two entries, so 64 matrices fit a head width of 128.
  if (pe.dim(0) != b || pe.dim(2) != x.dim(2) || pe.dim(3) * 2 != x.dim(3)) {
    return tensor::make_error(fmt::format("rope_apply: x {} and pe {} do not fit", tensor::dims_text(x.shape()),
                                          tensor::dims_text(pe.shape())));
  }
  // Every matrix is [[cos, −sin], [sin, cos]]: the first column holds the
  // two values the rotation kernel takes.
  std::vector<Tensor> rows;
  // Each batch row has its own angles, while the kernel is given one cosine and one sine table per
  // call. The rows are therefore rotated one by one and joined again afterwards.
  for (int64_t i = 0; i < b; ++i) {
    QIRO_TRY(p, tensor::select(pe, 0, i));
    QIRO_TRY(p1, tensor::select(p, 0, 0));       // (n, P, 2, 2)
    QIRO_TRY(first_col, tensor::select(p1, 3, 0));  // (n, P, 2)
    QIRO_TRY(c, tensor::select(first_col, 2, 0));
    QIRO_TRY(s, tensor::select(first_col, 2, 1));
    // narrow keeps the batch axis at size 1, so the results can be joined along axis 0. A select
    // would drop that axis.
    QIRO_TRY(xi, tensor::narrow(x, 0, i, 1));
    QIRO_TRY(r, tensor::rope_interleaved(xi, tensor::contiguous(c), tensor::contiguous(s)));
    rows.push_back(std::move(r));
  }
  if (rows.size() == 1) return rows.front();
  return tensor::cat(std::span<const Tensor>(rows), 0);
}

Result<Tensor> dot_product_attention(const Tensor& q, const Tensor& k, const Tensor& v) {
  if (q.rank() != 4) {
    return tensor::make_error(fmt::format("attention: expected (b, h, L, d), got {}", tensor::dims_text(q.shape())));
  }
  // Dividing by the root of the head width keeps the softmax from saturating as heads get wider.
  // For d = 64 the factor is 1/8.
  const double scale = 1.0 / std::sqrt(static_cast<double>(q.dim(-1)));
  return tensor::attention(q, k, v, tensor::AttentionParams{.scale = scale});
}

// Only queries and keys are rotated. Positions thus affect which tokens attend to each other, but
// not the values that are summed.
Result<Tensor> flux_attention(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& pe) {
  QIRO_TRY(qr, rope_apply(q, pe));
  QIRO_TRY(kr, rope_apply(k, pe));
  // Attention reads rows in place: v may be a view of the projection.
  QIRO_TRY(o, dot_product_attention(qr, kr, v));
  // Tokens go back in front of the heads before flattening, so each token's heads end up side by
  // side as (b, L, h · d). Flattening without this step would mix tokens.
  QIRO_TRY(t, tensor::transpose(o, 1, 2));
  return tensor::flatten(tensor::contiguous(t), 2);
}

// Computes x · (1 + scale) + shift and ignores the gate. final_layer_forward uses it on an input
// it has already normalised, while the blocks do both at once in modulated_norm.
Result<Tensor> modulation_scale_shift(const ModulationParams& p, const Tensor& x) {
  QIRO_TRY(s1, tensor::add_scalar(p.scale, 1.0));
  QIRO_TRY(scaled, tensor::mul(x, s1));
  return tensor::add(scaled, p.shift);
}

// Each triple is read as shift, scale, gate. The first drives the attention half of a block and
// the second the MLP half.
Result<std::pair<ModulationParams, ModulationParams>> double_modulation_forward(const Linear& lin,
                                                                                const Tensor& cond_vec) {
  QIRO_TRY(c, modulation_chunks(lin, cond_vec, 6));
  return std::pair{ModulationParams{c[0], c[1], c[2]}, ModulationParams{c[3], c[4], c[5]}};
}

Result<Qkv> block_attention_qkv(const BlockAttention& a, const Tensor& x) {
  QIRO_TRY(t, a.qkv.forward(x));
  QIRO_TRY(qkv, split_qkv(t, a.num_heads));
  return normed(std::move(qkv), a.norm);
}

Result<Tensor> block_mlp_forward(const BlockMlp& m, const Tensor& x) {
  QIRO_TRY(h, m.fc0.forward(x));
  QIRO_TRY(g, tensor::gelu_tanh(h));
  return m.fc2.forward(g);
}

// Image and text keep separate weights throughout and meet only in one attention over the joined
// sequence. Each stream then adds its share of the result through its own gates. The image comes
// first in the returned pair.
Result<std::pair<Tensor, Tensor>> double_block_forward(const DoubleBlock& block, const Tensor& img,
                                                       const Tensor& txt, const Tensor& cond_vec, const Tensor& pe) {
  QIRO_TRY(img_mods, double_modulation_forward(block.img_mod, cond_vec));
  QIRO_TRY(txt_mods, double_modulation_forward(block.txt_mod, cond_vec));
  const auto& [img_mod1, img_mod2] = img_mods;
  const auto& [txt_mod1, txt_mod2] = txt_mods;

  QIRO_TRY(img_m, modulated_norm(block.img_norm1, img_mod1, img));
  QIRO_TRY(img_qkv, block_attention_qkv(block.img_attn, img_m));
  QIRO_TRY(txt_m, modulated_norm(block.txt_norm1, txt_mod1, txt));
  QIRO_TRY(txt_qkv, block_attention_qkv(block.txt_attn, txt_m));

  // Text tokens go before image tokens. The positions in pe must follow the same order, and the
  // split after the attention relies on it.
  QIRO_TRY(q, tensor::cat({txt_qkv.q, img_qkv.q}, 2));
  QIRO_TRY(k, tensor::cat({txt_qkv.k, img_qkv.k}, 2));
  QIRO_TRY(v, tensor::cat({txt_qkv.v, img_qkv.v}, 2));
  QIRO_TRY(attn, flux_attention(q, k, v, pe));
  // With 512 text and 1024 image tokens, the result has 1536 rows: the first 512 belong to the
  // text and the remaining 1024 to the image.
  const int64_t n_txt = txt.dim(1);
  QIRO_TRY(attn_txt, tensor::narrow(attn, 1, 0, n_txt));
  QIRO_TRY(attn_img, tensor::narrow(attn, 1, n_txt, attn.dim(1) - n_txt));

  QIRO_TRY(img_proj, block.img_attn.proj.forward(attn_img));
  // The residual adds to the input as it was before normalisation. The MLP half then starts from
  // this updated img1, not from img.
  QIRO_TRY(img1, gated(img, img_mod1.gate, img_proj));
  QIRO_TRY(img_m2, modulated_norm(block.img_norm2, img_mod2, img1));
  QIRO_TRY(img_mlp, block_mlp_forward(block.img_mlp, img_m2));
  QIRO_TRY(img2, gated(img1, img_mod2.gate, img_mlp));

  QIRO_TRY(txt_proj, block.txt_attn.proj.forward(attn_txt));
  QIRO_TRY(txt1, gated(txt, txt_mod1.gate, txt_proj));
  QIRO_TRY(txt_m2, modulated_norm(block.txt_norm2, txt_mod2, txt1));
  QIRO_TRY(txt_mlp, block_mlp_forward(block.txt_mlp, txt_m2));
  QIRO_TRY(txt2, gated(txt1, txt_mod2.gate, txt_mlp));
  return std::pair{std::move(img2), std::move(txt2)};
}

// Attention and MLP work side by side on the same normalised input. One projection feeds both, a
// second one merges them, and a single gate covers the sum.
Result<Tensor> single_block_forward(const SingleBlock& block, const Tensor& x, const Tensor& cond_vec,
                                    const Tensor& pe) {
  QIRO_TRY(c, modulation_chunks(block.modulation, cond_vec, 3));
  const ModulationParams mod{c[0], c[1], c[2]};
  QIRO_TRY(u, modulated_norm(block.pre_norm, mod, x));
  QIRO_TRY(t, block.linear1.forward(u));
  // linear1 must give 3 · hidden_size + mlp_size columns, with q, k and v first. For 3072 and
  // 12288 the cut lies at 9216 of 21504.
  const int64_t h3 = 3 * static_cast<int64_t>(block.hidden_size);
  const int64_t m = static_cast<int64_t>(block.mlp_size);
  QIRO_TRY(qkv_part, tensor::narrow(t, -1, 0, h3));
  QIRO_TRY(mlp_in, tensor::narrow(t, -1, h3, m));
  QIRO_TRY(split, split_qkv(qkv_part, block.num_heads));
  QIRO_TRY(qkv, normed(std::move(split), block.norm));
  QIRO_TRY(attn, flux_attention(qkv.q, qkv.k, qkv.v, pe));
  QIRO_TRY(g, tensor::gelu_tanh(mlp_in));
  // Attention output comes first, then the activated MLP part. The weights of linear2 depend on
  // that column order.
  QIRO_TRY(joined, tensor::cat({attn, g}, 2));
  QIRO_TRY(out, block.linear2.forward(joined));
  return gated(x, mod.gate, out);
}

Result<Tensor> final_layer_forward(const FinalLayer& layer, const Tensor& x, const Tensor& cond_vec) {
  QIRO_TRY(a, tensor::silu(cond_vec));
  QIRO_TRY(m, layer.adaln_modulation.forward(a));
  // The modulation has no token axis yet, so the chunks are cut along axis 1 and get their token
  // axis afterwards. The shift comes before the scale.
  QIRO_TRY(chunks, tensor::chunk(m, 2, 1));
  if (chunks.size() < 2) return tensor::make_error("final layer: the modulation gives fewer than two chunks");
  QIRO_TRY(shift, tensor::unsqueeze(chunks[0], 1));
  QIRO_TRY(scale, tensor::unsqueeze(chunks[1], 1));
  QIRO_TRY(y, layer.norm_final.forward(x));
  // The gate stays an empty tensor because modulation_scale_shift never reads it and this layer
  // has no residual to gate.
  QIRO_TRY(modulated, modulation_scale_shift(ModulationParams{shift, scale, Tensor()}, y));
  return layer.linear.forward(modulated);
}

}  // namespace qiro::models
