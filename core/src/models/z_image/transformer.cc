#include "qiro/core/models/z_image/transformer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cmath>
#include <numbers>

#include "qiro/base/try.h"
#include "config_json.h"
#include "qiro/tensor/ops.h"

namespace qiro::models {
namespace {

using tensor::DType;

// ---------------------------------------------------------------------------
// Choices the public checkpoint's names and shapes do not settle. Each is
// unconfirmed against the reference implementation; settle them here, and
// the same constants in tools/zimage/reference.py.
// ---------------------------------------------------------------------------
// Timestep sinusoid: 256 values, cos half first, periods up to 10000.
constexpr int64_t kTimeFrequencies = 256;
constexpr double kTimeMaxPeriod = 10000.0;
constexpr bool kTimeCosFirst = true;
// Hidden width of the timestep MLP (mlp.0 is (1024, 256) in the checkpoint).
constexpr int64_t kTimeHidden = 1024;
// The conditioning vector is min(dim, 256) wide.
constexpr int64_t kAdaLnMax = 256;
// Each stream is padded with its learned pad token up to a multiple of this.
constexpr int64_t kSeqMultiple = 32;
// In the joint sequence the image tokens come first, then the caption.
constexpr bool kImageFirst = true;
// Rotary positions: caption token i at (kCaptionStart + i, 0, 0); image token
// (f, h, w) at (caption length with padding + kCaptionStart + f, h, w);
// image pad tokens at (0, 0, 0). Pairs are interleaved (x[2i], x[2i+1]).
constexpr int64_t kCaptionStart = 1;
// A block's modulation is linear(c) with no SiLU in front ("adaLN_modulation.0"
// is the linear itself, where a SiLU module would take index 0), chunked as
// scale and gate of the attention, then scale and gate of the feed-forward;
// scales act as 1 + scale, gates through tanh.
constexpr bool kBlockModulationSilu = false;
constexpr bool kGateTanh = true;
// The final layer's norm: a layer norm without weights, eps 1e-6.
constexpr double kFinalNormEps = 1e-6;
// Order of the values of one patch: (frame, row, column, channel), the
// channel fastest (see patchify / unpatchify below).
// ---------------------------------------------------------------------------

Result<Tensor> f32_vector(const WeightBuilder& vs, std::string_view name, int64_t n) {
  QIRO_TRY(t, vs.get({n}, name));
  return tensor::to_dtype(t, DType::kF32);
}

Result<Tensor> f32_row(const WeightBuilder& vs, std::string_view name, int64_t n) {
  QIRO_TRY(t, vs.get({1, n}, name));
  return tensor::to_dtype(t, DType::kF32);
}

int64_t head_dim(const ZImageTransformerConfig& c) { return c.dim / c.n_heads; }

// Matrices still in their mapped file (a 16-bit checkpoint) are read there
// in place, packed call by call: the model then costs page cache, not
// memory of its own, at a small share of a step's time. Matrices converted
// on loading are in memory anyway and are packed once.
Result<Linear> layer(const WeightBuilder& vs, int64_t in, int64_t out, bool bias) {
  QIRO_TRY(w, vs.get({out, in}, "weight"));
  std::optional<Tensor> b;
  if (bias) {
    QIRO_TRY(bt, vs.get({out}, "bias"));
    b = std::move(bt);
  }
  return make_linear_in_place_if_mapped(std::move(w), std::move(b));
}

// Weights of one input as one packed product (their rows stacked) when all
// of them pack alike and are in memory of their own; otherwise each into
// its own layer of `apart` (the same values either way).
Result<std::optional<Linear>> stacked_or_apart(std::vector<Tensor> weights, std::vector<Linear*> apart) {
  bool together = true;
  for (const Tensor& w : weights) {
    together = together && packs(w) && !in_mapped_file(w) && w.dtype() == weights[0].dtype();
  }
  if (together) {
    QIRO_TRY(stacked, tensor::cat(std::span<const Tensor>(weights), 0));
    weights.clear();
    QIRO_TRY(l, make_linear(std::move(stacked), std::nullopt));
    return std::optional<Linear>(std::move(l));
  }
  for (size_t i = 0; i < weights.size(); ++i) {
    QIRO_TRY(l, make_linear_in_place_if_mapped(std::move(weights[i]), std::nullopt));
    *apart[i] = std::move(l);
  }
  return std::optional<Linear>();
}

Result<ZImageTransformer::Block> build_block(const WeightBuilder& vs, const ZImageTransformerConfig& c,
                                              bool modulated) {
  ZImageTransformer::Block b;
  const int64_t d = c.dim, hd = head_dim(c), kv = c.n_kv_heads * hd, ffn = z_image_ffn_hidden(d);
  const WeightBuilder a = vs.pp("attention");
  QIRO_TRY(wq, a.get({c.n_heads * hd, d}, "to_q.weight"));
  QIRO_TRY(wk, a.get({kv, d}, "to_k.weight"));
  QIRO_TRY(wv, a.get({kv, d}, "to_v.weight"));
  QIRO_TRY(o, layer(a.pp("to_out.0"), c.n_heads * hd, d, false));
  b.to_out = std::move(o);
  QIRO_TRY(qkv, stacked_or_apart({wq, wk, wv}, {&b.to_q, &b.to_k, &b.to_v}));
  b.qkv = std::move(qkv);
  if (c.qk_norm) {
    QIRO_TRY(nq, f32_vector(a, "norm_q.weight", hd));
    QIRO_TRY(nk, f32_vector(a, "norm_k.weight", hd));
    b.norm_q = nq;
    b.norm_k = nk;
  }
  QIRO_TRY(n1, f32_vector(vs, "attention_norm1.weight", d));
  QIRO_TRY(n2, f32_vector(vs, "attention_norm2.weight", d));
  QIRO_TRY(f1, f32_vector(vs, "ffn_norm1.weight", d));
  QIRO_TRY(f2, f32_vector(vs, "ffn_norm2.weight", d));
  b.attention_norm1 = n1;
  b.attention_norm2 = n2;
  b.ffn_norm1 = f1;
  b.ffn_norm2 = f2;
  const WeightBuilder ff = vs.pp("feed_forward");
  QIRO_TRY(w1, ff.get({ffn, d}, "w1.weight"));
  QIRO_TRY(w3, ff.get({ffn, d}, "w3.weight"));
  QIRO_TRY(w2, layer(ff.pp("w2"), ffn, d, false));
  b.w2 = std::move(w2);
  QIRO_TRY(w13, stacked_or_apart({w1, w3}, {&b.w1, &b.w3}));
  b.w13 = std::move(w13);
  if (modulated) {
    QIRO_TRY(m, layer(vs.pp("adaLN_modulation.0"), z_image_adaln_dim(d), 4 * d, true));
    b.modulation = std::move(m);
  }
  return b;
}

Result<std::vector<ZImageTransformer::Block>> build_blocks(const WeightBuilder& vs, std::string_view prefix,
                                                           int64_t count, const ZImageTransformerConfig& c,
                                                           bool modulated) {
  std::vector<ZImageTransformer::Block> out;
  out.reserve(size_t(count));
  for (int64_t i = 0; i < count; ++i) {
    QIRO_TRY(b, build_block(vs.pp(fmt::format("{}.{}", prefix, i)), c, modulated));
    out.push_back(std::move(b));
  }
  return out;
}

// Rotary angles of tokens at `positions` (three axes each), as cos and sin
// tables (L, head_dim / 2): the pairs of axis 0, then axis 1, then axis 2.
Result<std::pair<Tensor, Tensor>> rope_tables(std::span<const std::array<int64_t, 3>> positions,
                                              const ZImageTransformerConfig& c) {
  const int64_t half = head_dim(c) / 2, n = int64_t(positions.size());
  std::vector<float> cs(size_t(n * half)), sn(size_t(n * half));
  std::vector<double> freq;
  std::vector<int> axis;
  for (size_t a = 0; a < 3; ++a) {
    const int64_t d = c.axes_dims[a];
    for (int64_t j = 0; j < d / 2; ++j) {
      freq.push_back(1.0 / std::pow(c.rope_theta, double(2 * j) / double(d)));
      axis.push_back(int(a));
    }
  }
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < half; ++j) {
      // The angle rounded to f32 before its cosine, as a float table would hold it.
      const float angle = float(double(positions[size_t(i)][size_t(axis[size_t(j)])]) * freq[size_t(j)]);
      cs[size_t(i * half + j)] = std::cos(angle);
      sn[size_t(i * half + j)] = std::sin(angle);
    }
  }
  QIRO_TRY(ct, tensor::from_vector<float>(std::span<const float>(cs), {n, half}));
  QIRO_TRY(st, tensor::from_vector<float>(std::span<const float>(sn), {n, half}));
  return std::pair{ct, st};
}

int64_t padded(int64_t n) { return n + (kSeqMultiple - n % kSeqMultiple) % kSeqMultiple; }

// (1, C, F, H, W) → (F/pf · H/p · W/p, pf · p · p · C).
Result<Tensor> patchify(const Tensor& latent, int64_t pf, int64_t p) {
  const int64_t C = latent.dim(1), F = latent.dim(2), H = latent.dim(3), W = latent.dim(4);
  QIRO_TRY(r, tensor::reshape(tensor::contiguous(latent), {C, F / pf, pf, H / p, p, W / p, p}));
  QIRO_TRY(t, tensor::permute(r, {1, 3, 5, 2, 4, 6, 0}));
  return tensor::reshape(tensor::contiguous(t), {(F / pf) * (H / p) * (W / p), pf * p * p * C});
}

// The inverse of patchify for the first F/pf · H/p · W/p rows of `tokens`.
Result<Tensor> unpatchify(const Tensor& tokens, int64_t C, int64_t F, int64_t H, int64_t W, int64_t pf, int64_t p) {
  QIRO_TRY(img, tensor::narrow(tokens, 0, 0, (F / pf) * (H / p) * (W / p)));
  QIRO_TRY(r, tensor::reshape(tensor::contiguous(img), {F / pf, H / p, W / p, pf, p, p, C}));
  QIRO_TRY(t, tensor::permute(r, {6, 0, 3, 1, 4, 2, 5}));
  return tensor::reshape(tensor::contiguous(t), {1, C, F, H, W});
}

// Rows `tokens` (n, dim) followed by `pad` up to padded(n) rows.
Result<Tensor> pad_rows(const Tensor& tokens, const Tensor& pad) {
  const int64_t n = tokens.dim(0), extra = padded(n) - n;
  if (extra == 0) return tokens;
  QIRO_TRY(p, match_type(pad, tokens));
  const int64_t reps[] = {extra, 1};
  QIRO_TRY(fill, tensor::repeat(p, reps));
  return tensor::cat({tokens, fill}, 0);
}

Result<Tensor> attention(const ZImageTransformer::Block& b, const Tensor& x, const Tensor& cos, const Tensor& sin,
                         const ZImageTransformerConfig& c) {
  const int64_t L = x.dim(0), hd = head_dim(c);
  // (L, heads · hd), any row stride → (1, heads, L, hd): normalised into
  // a tensor of its own, or (without a norm) a view, which attention reads
  // in place.
  auto heads = [&](const Tensor& y, const Tensor& norm, int64_t n_heads) -> Result<Tensor> {
    QIRO_TRY(r, tensor::reshape(y, {1, L, n_heads, hd}));
    if (!norm.defined()) return tensor::transpose(r, 1, 2);
    QIRO_TRY(w, match_type(norm, r));
    QIRO_TRY(nr, tensor::rms_norm(r, w, c.norm_eps));
    QIRO_TRY(t, tensor::transpose(nr, 1, 2));
    return tensor::contiguous(t);
  };
  Tensor yq, yk, yv;
  if (b.qkv) {
    QIRO_TRY(all, b.qkv->forward(x));
    const int64_t qn = c.n_heads * hd, kn = c.n_kv_heads * hd;
    QIRO_TRY(pq, tensor::narrow(all, 1, 0, qn));
    QIRO_TRY(pk, tensor::narrow(all, 1, qn, kn));
    QIRO_TRY(pv, tensor::narrow(all, 1, qn + kn, kn));
    yq = pq;
    yk = pk;
    yv = pv;
  } else {
    QIRO_TRY(aq, b.to_q.forward(x));
    QIRO_TRY(ak, b.to_k.forward(x));
    QIRO_TRY(av, b.to_v.forward(x));
    yq = aq;
    yk = ak;
    yv = av;
  }
  QIRO_TRY(q0, heads(yq, b.norm_q, c.n_heads));
  QIRO_TRY(k0, heads(yk, b.norm_k, c.n_kv_heads));
  QIRO_TRY(v, heads(yv, Tensor(), c.n_kv_heads));
  QIRO_TRY(cs, match_type(cos, q0));
  QIRO_TRY(sn, match_type(sin, q0));
  QIRO_TRY(q, tensor::rope_interleaved(q0, cs, sn));
  QIRO_TRY(k, tensor::rope_interleaved(k0, cs, sn));
  QIRO_TRY(a, tensor::attention(q, k, v));
  QIRO_TRY(at, tensor::transpose(a, 1, 2));
  QIRO_TRY(flat, tensor::reshape(tensor::contiguous(at), {L, c.n_heads * hd}));
  return b.to_out.forward(flat);
}

Result<Tensor> feed_forward(const ZImageTransformer::Block& b, const Tensor& x) {
  Tensor g, u;
  if (b.w13) {
    QIRO_TRY(both, b.w13->forward(x));
    QIRO_TRY(halves, tensor::chunk(both, 2, 1));
    g = halves[0];
    u = halves[1];
  } else {
    QIRO_TRY(g1, b.w1.forward(x));
    QIRO_TRY(u1, b.w3.forward(x));
    g = g1;
    u = u1;
  }
  QIRO_TRY(sg, tensor::silu(g));
  QIRO_TRY(h, tensor::mul(sg, u));
  return b.w2.forward(h);
}

Result<Tensor> norm(const Tensor& x, const Tensor& w, double eps) {
  QIRO_TRY(wt, match_type(w, x));
  return tensor::rms_norm(x, wt, eps);
}

// norm(x, w, eps) · scale (when given), then plus `residual` (when given),
// in one pass.
Result<Tensor> norm_then(const Tensor& x, const Tensor& w, double eps, const Tensor* scale,
                         const Tensor* residual) {
  QIRO_TRY(wt, match_type(w, x));
  return tensor::norm_modulate(
      x, {.remove_mean = false, .eps = eps, .weight = &wt, .scale = scale, .residual = residual});
}

}  // namespace

Result<void> check_z_image_transformer_config(const ZImageTransformerConfig& c) {
  auto bad = [](std::string what) { return tensor::make_error("transformer/config.json: " + what); };
  if (c.all_patch_size.empty() || c.all_patch_size[0] < 1) return bad("\"all_patch_size\" must start with a size of at least 1");
  if (c.all_f_patch_size.empty() || c.all_f_patch_size[0] < 1) {
    return bad("\"all_f_patch_size\" must start with a size of at least 1");
  }
  if (c.n_heads < 1 || c.dim % c.n_heads != 0) return bad("\"n_heads\" must divide \"dim\"");
  if (c.n_kv_heads < 1 || c.n_heads % c.n_kv_heads != 0) return bad("\"n_kv_heads\" must divide \"n_heads\"");
  if (c.axes_dims.size() != 3 || c.axes_lens.size() != 3) {
    return bad("\"axes_dims\" and \"axes_lens\" must hold three values each");
  }
  int64_t sum = 0;
  for (int64_t d : c.axes_dims) {
    if (d < 2 || d % 2 != 0) return bad("\"axes_dims\" must hold even sizes");
    sum += d;
  }
  if (sum != c.dim / c.n_heads) return bad("\"axes_dims\" must add up to the head size (dim / n_heads)");
  return {};
}

Result<ZImageTransformerConfig> z_image_transformer_config_from_json(std::string_view text) {
  using z_image_json::ConfigObject;
  QIRO_TRY(o, ConfigObject::parse(text, "transformer/config.json"));
  ZImageTransformerConfig c;
  constexpr int64_t kBig = int64_t(1) << 20;
  QIRO_TRY_VOID(o.integers("all_patch_size", c.all_patch_size, 0, 64));
  QIRO_TRY_VOID(o.integers("all_f_patch_size", c.all_f_patch_size, 0, 64));
  QIRO_TRY_VOID(o.integer("in_channels", c.in_channels, 1, 4096));
  QIRO_TRY_VOID(o.integer("dim", c.dim, 1, kBig));
  QIRO_TRY_VOID(o.integer("n_layers", c.n_layers, 0, 4096));
  QIRO_TRY_VOID(o.integer("n_refiner_layers", c.n_refiner_layers, 0, 4096));
  QIRO_TRY_VOID(o.integer("n_heads", c.n_heads, 1, 4096));
  QIRO_TRY_VOID(o.integer("n_kv_heads", c.n_kv_heads, 1, 4096));
  QIRO_TRY_VOID(o.number("norm_eps", c.norm_eps, 0.0, 1.0));
  QIRO_TRY_VOID(o.boolean("qk_norm", c.qk_norm));
  QIRO_TRY_VOID(o.integer("cap_feat_dim", c.cap_feat_dim, 1, kBig));
  QIRO_TRY_VOID(o.number("rope_theta", c.rope_theta, 1e-6, 1e12));
  QIRO_TRY_VOID(o.number("t_scale", c.t_scale, 0.0, 1e9));
  QIRO_TRY_VOID(o.integers("axes_dims", c.axes_dims, 0, kBig));
  QIRO_TRY_VOID(o.integers("axes_lens", c.axes_lens, 0, int64_t(1) << 40));
  QIRO_TRY_VOID(o.boolean("use_accelerated_attn", c.use_accelerated_attn));
  QIRO_TRY_VOID(check_z_image_transformer_config(c));
  return c;
}

std::string z_image_transformer_config_text(const ZImageTransformerConfig& c) {
  return fmt::format(
      "ZImageTransformerConfig {{ all_patch_size: [{}], all_f_patch_size: [{}], in_channels: {}, dim: {}, "
      "n_layers: {}, n_refiner_layers: {}, n_heads: {}, n_kv_heads: {}, norm_eps: {}, qk_norm: {}, "
      "cap_feat_dim: {}, rope_theta: {}, t_scale: {}, axes_dims: [{}], axes_lens: [{}], use_accelerated_attn: {} }}",
      fmt::join(c.all_patch_size, ", "), fmt::join(c.all_f_patch_size, ", "), c.in_channels, c.dim, c.n_layers,
      c.n_refiner_layers, c.n_heads, c.n_kv_heads, c.norm_eps, c.qk_norm, c.cap_feat_dim, c.rope_theta, c.t_scale,
      fmt::join(c.axes_dims, ", "), fmt::join(c.axes_lens, ", "), c.use_accelerated_attn);
}

int64_t z_image_ffn_hidden(int64_t dim) { return dim * 8 / 3; }
int64_t z_image_adaln_dim(int64_t dim) { return std::min(dim, kAdaLnMax); }

void ZImageTransformer::Block::prefetch() const {
  for (const Linear* l : {&to_q, &to_k, &to_v, &to_out, &w1, &w2, &w3}) l->prefetch();
  for (const auto* l : {&qkv, &w13, &modulation}) {
    if (*l) (*l)->prefetch();
  }
}

Result<Tensor> ZImageTransformer::Block::forward(const Tensor& x, const Tensor* c, const Tensor& cos,
                                                 const Tensor& sin, const ZImageTransformerConfig& config) const {
  const double eps = config.norm_eps;
  if (!modulation) {
    QIRO_TRY(n1, norm(x, attention_norm1, eps));
    QIRO_TRY(a, attention(*this, n1, cos, sin, config));
    QIRO_TRY(x1, norm_then(a, attention_norm2, eps, nullptr, &x));
    QIRO_TRY(f1, norm(x1, ffn_norm1, eps));
    QIRO_TRY(f, feed_forward(*this, f1));
    return norm_then(f, ffn_norm2, eps, nullptr, &x1);
  }
  if (!c) return tensor::make_error("a modulated block needs the timestep conditioning");
  QIRO_TRY(mc, match_type(*c, x));
  Tensor mod_in = mc;
  if (kBlockModulationSilu) {
    QIRO_TRY(sc, tensor::silu(mc));
    mod_in = sc;
  }
  QIRO_TRY(mod, modulation->forward(mod_in));
  QIRO_TRY(parts, tensor::chunk(mod, 4, 1));
  QIRO_TRY(scale_a, tensor::add_scalar(parts[0], 1.0));
  QIRO_TRY(scale_f, tensor::add_scalar(parts[2], 1.0));
  Tensor gate_a = parts[1], gate_f = parts[3];
  if (kGateTanh) {
    QIRO_TRY(ga, tensor::tanh(gate_a));
    QIRO_TRY(gf, tensor::tanh(gate_f));
    gate_a = ga;
    gate_f = gf;
  }
  QIRO_TRY(s1, norm_then(x, attention_norm1, eps, &scale_a, nullptr));
  QIRO_TRY(a, attention(*this, s1, cos, sin, config));
  QIRO_TRY(x1, norm_then(a, attention_norm2, eps, &gate_a, &x));
  QIRO_TRY(sf, norm_then(x1, ffn_norm1, eps, &scale_f, nullptr));
  QIRO_TRY(f, feed_forward(*this, sf));
  return norm_then(f, ffn_norm2, eps, &gate_f, &x1);
}

Result<ZImageTransformer> ZImageTransformer::build(const WeightBuilder& vs, const ZImageTransformerConfig& c) {
  QIRO_TRY_VOID(check_z_image_transformer_config(c));
  ZImageTransformer m;
  m.config_ = c;
  const int64_t d = c.dim, p = z_image_patch(c), pf = z_image_f_patch(c), adaln = z_image_adaln_dim(d);
  const int64_t patch_values = pf * p * p * c.in_channels;
  const std::string key = fmt::format("{}-{}", p, pf);
  QIRO_TRY(xe, layer(vs.pp("all_x_embedder." + key), patch_values, d, true));
  m.x_embedder_ = std::move(xe);
  QIRO_TRY(cn, f32_vector(vs, "cap_embedder.0.weight", c.cap_feat_dim));
  m.cap_norm_ = cn;
  QIRO_TRY(ce, layer(vs.pp("cap_embedder.1"), c.cap_feat_dim, d, true));
  m.cap_embedder_ = std::move(ce);
  QIRO_TRY(t0, layer(vs.pp("t_embedder.mlp.0"), kTimeFrequencies, kTimeHidden, true));
  QIRO_TRY(t2, layer(vs.pp("t_embedder.mlp.2"), kTimeHidden, adaln, true));
  m.t_mlp0_ = std::move(t0);
  m.t_mlp2_ = std::move(t2);
  QIRO_TRY(xp, f32_row(vs, "x_pad_token", d));
  QIRO_TRY(cp, f32_row(vs, "cap_pad_token", d));
  m.x_pad_token_ = xp;
  m.cap_pad_token_ = cp;
  QIRO_TRY(nr, build_blocks(vs, "noise_refiner", c.n_refiner_layers, c, true));
  QIRO_TRY(cr, build_blocks(vs, "context_refiner", c.n_refiner_layers, c, false));
  QIRO_TRY(ls, build_blocks(vs, "layers", c.n_layers, c, true));
  m.noise_refiner_ = std::move(nr);
  m.context_refiner_ = std::move(cr);
  m.layers_ = std::move(ls);
  const WeightBuilder fl = vs.pp("all_final_layer." + key);
  QIRO_TRY(fm, layer(fl.pp("adaLN_modulation.1"), adaln, d, true));
  QIRO_TRY(fo, layer(fl.pp("linear"), d, patch_values, true));
  m.final_modulation_ = std::move(fm);
  m.final_linear_ = std::move(fo);
  return m;
}

Result<Tensor> ZImageTransformer::time_embedding(double t, DType dtype) const {
  const int64_t half = kTimeFrequencies / 2;
  std::vector<float> emb(static_cast<size_t>(kTimeFrequencies));
  const double scaled = t * config_.t_scale;
  for (int64_t i = 0; i < half; ++i) {
    const double freq = std::exp(-std::log(kTimeMaxPeriod) * double(i) / double(half));
    const double arg = scaled * freq;
    emb[size_t(kTimeCosFirst ? i : i + half)] = float(std::cos(arg));
    emb[size_t(kTimeCosFirst ? i + half : i)] = float(std::sin(arg));
  }
  QIRO_TRY(e0, tensor::from_vector<float>(std::span<const float>(emb), {1, kTimeFrequencies}));
  QIRO_TRY(e, tensor::to_dtype(e0, dtype));
  QIRO_TRY(h, t_mlp0_.forward(e));
  QIRO_TRY(a, tensor::silu(h));
  return t_mlp2_.forward(a);
}

Result<Tensor> ZImageTransformer::forward(const Tensor& latent, double t, const Tensor& caption,
                                          const Tensor* caption_mask) const {
  const ZImageTransformerConfig& c = config_;
  const int64_t p = z_image_patch(c), pf = z_image_f_patch(c);
  if (latent.rank() != 5 || latent.dim(0) != 1 || latent.dim(1) != c.in_channels) {
    return tensor::make_error(fmt::format("Z-Image transformer: the latent has shape {}, expected [1, {}, F, H, W]",
                                          tensor::dims_text(latent.shape()), c.in_channels));
  }
  const int64_t C = latent.dim(1), F = latent.dim(2), H = latent.dim(3), W = latent.dim(4);
  if (F % pf != 0 || H % p != 0 || W % p != 0 || F == 0 || H == 0 || W == 0) {
    return tensor::make_error(fmt::format("Z-Image transformer: the latent's sizes {}x{}x{} are not multiples of "
                                          "the patch {}x{}x{}", F, H, W, pf, p, p));
  }
  if (caption.rank() != 3 || caption.dim(0) != 1 || caption.dim(2) != c.cap_feat_dim || caption.dim(1) < 1) {
    return tensor::make_error(fmt::format("Z-Image transformer: the caption has shape {}, expected [1, n, {}]",
                                          tensor::dims_text(caption.shape()), c.cap_feat_dim));
  }
  const DType dt = latent.dtype();

  // Caption rows kept by the mask.
  QIRO_TRY(cap_rows, tensor::select(caption, 0, 0));
  Tensor cap = cap_rows;
  if (caption_mask) {
    if (caption_mask->numel() != caption.dim(1)) {
      return tensor::make_error("Z-Image transformer: the caption mask does not match the caption");
    }
    std::vector<int64_t> keep;
    const auto m = caption_mask->to_vector<double>();
    for (size_t i = 0; i < m.size(); ++i) {
      if (m[i] != 0) keep.push_back(int64_t(i));
    }
    if (keep.empty()) return tensor::make_error("Z-Image transformer: the caption mask hides every token");
    if (keep.size() != m.size()) {
      QIRO_TRY(idx, tensor::from_vector<int64_t>(std::span<const int64_t>(keep), {int64_t(keep.size())}));
      QIRO_TRY(sel, tensor::index_select(cap_rows, idx, 0));
      cap = sel;
    }
  }
  QIRO_TRY(cap_t, tensor::to_dtype(cap, dt));

  QIRO_TRY(cond, time_embedding(t, dt));

  // Image tokens.
  QIRO_TRY(patches, patchify(latent, pf, p));
  const int64_t n_img = patches.dim(0), n_img_pad = padded(n_img);
  QIRO_TRY(x_emb, x_embedder_.forward(patches));
  QIRO_TRY(x0, pad_rows(x_emb, x_pad_token_));

  // Caption tokens.
  QIRO_TRY(cn, norm(cap_t, cap_norm_, c.norm_eps));
  QIRO_TRY(c_emb, cap_embedder_.forward(cn));
  QIRO_TRY(c0, pad_rows(c_emb, cap_pad_token_));
  const int64_t n_cap_pad = c0.dim(0);

  std::vector<std::array<int64_t, 3>> cap_pos(static_cast<size_t>(n_cap_pad));
  std::vector<std::array<int64_t, 3>> img_pos(static_cast<size_t>(n_img_pad), {0, 0, 0});
  for (int64_t i = 0; i < n_cap_pad; ++i) cap_pos[size_t(i)] = {kCaptionStart + i, 0, 0};
  const int64_t Ft = F / pf, Ht = H / p, Wt = W / p;
  for (int64_t f = 0, i = 0; f < Ft; ++f) {
    for (int64_t h = 0; h < Ht; ++h) {
      for (int64_t w = 0; w < Wt; ++w, ++i) img_pos[size_t(i)] = {n_cap_pad + kCaptionStart + f, h, w};
    }
  }
  QIRO_TRY(img_rope, rope_tables(img_pos, c));
  QIRO_TRY(cap_rope, rope_tables(cap_pos, c));

  // Weights read in place: each block's pages are asked for while the
  // block before it runs, so those the page cache lacks (the first step,
  // or pages the system took back) come from disk beside the work.
  std::vector<const Block*> order;
  for (const auto* blocks : {&noise_refiner_, &context_refiner_, &layers_}) {
    for (const Block& b : *blocks) order.push_back(&b);
  }
  // Called as each block starts, in that order: asks for the next one.
  size_t started = 0;
  auto prefetch_next = [&] {
    if (++started < order.size()) order[started]->prefetch();
  };
  if (!order.empty()) order[0]->prefetch();

  Tensor x = x0;
  for (const Block& b : noise_refiner_) {
    prefetch_next();
    QIRO_TRY(y, b.forward(x, &cond, img_rope.first, img_rope.second, c));
    x = y;
  }
  Tensor cf = c0;
  for (const Block& b : context_refiner_) {
    prefetch_next();
    QIRO_TRY(y, b.forward(cf, nullptr, cap_rope.first, cap_rope.second, c));
    cf = y;
  }

  // The joint sequence and its rotary tables, in one order.
  auto joined = [](const Tensor& image, const Tensor& text) {
    return kImageFirst ? tensor::cat({image, text}, 0) : tensor::cat({text, image}, 0);
  };
  QIRO_TRY(joint, joined(x, cf));
  QIRO_TRY(cos, joined(img_rope.first, cap_rope.first));
  QIRO_TRY(sin, joined(img_rope.second, cap_rope.second));
  Tensor u = joint;
  for (const Block& b : layers_) {
    prefetch_next();
    QIRO_TRY(y, b.forward(u, &cond, cos, sin, c));
    u = y;
  }

  QIRO_TRY(img_out, tensor::narrow(u, 0, kImageFirst ? 0 : n_cap_pad, n_img));
  QIRO_TRY(sc, tensor::silu(cond));
  QIRO_TRY(fs, final_modulation_.forward(sc));
  QIRO_TRY(scale, tensor::add_scalar(fs, 1.0));
  QIRO_TRY(normed, tensor::layer_norm(tensor::contiguous(img_out), nullptr, nullptr, kFinalNormEps));
  QIRO_TRY(scaled, tensor::mul(normed, scale));
  QIRO_TRY(out, final_linear_.forward(scaled));
  return unpatchify(out, C, F, H, W, pf, p);
}

}  // namespace qiro::models
