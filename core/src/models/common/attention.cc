/*
 * Implements the attention layers: multi-head attention over token sequences, the transformer
 * blocks made from it, and a single-layer attention over image maps. SpatialTransformer flattens a
 * map to tokens, sends them through its BasicTransformer blocks and adds the result to its input;
 * each block runs two attentions and a gated feed-forward. CrossAttention decides at build time
 * how its projections are stored, and at each call whether to use the fused kernel, slices or one
 * plain product. AttentionBlock stands apart and does its own reshaping around the fused kernel.
 */
#include "qiro/core/models/common/attention.h"

#include <cmath>

#include <fmt/format.h>

#include "qiro/base/try.h"

namespace qiro::models {

using tensor::DType;

namespace {

// Scaling the keys gives the same scores as scaling the product, up to rounding, but touches only
// length × head width values per head, not a full score matrix.
Result<Tensor> transposed_scaled_keys(const Tensor& k, double scale) {
  QIRO_TRY(kt, tensor::transpose(k, -2, -1));
  return tensor::mul_scalar(kt, scale);
}

}  // namespace

// Query, key and value weights are stored in one of three ways: all stacked in qkv_, a separate
// query with keys and values stacked in kv_, or three separate layers. forward picks its path by
// which optionals are set, so exactly one arrangement must be filled.
Result<CrossAttention> CrossAttention::build(const WeightBuilder& vs, uint64_t query_dim,
                                             std::optional<uint64_t> context_dim, uint64_t heads,
                                             uint64_t head_dim, std::optional<uint64_t> slice_size,
                                             bool use_flash) {
  // The head count is a divisor in split_heads and attend_fused, so zero has to be refused here.
  if (heads == 0) return tensor::make_error(fmt::format("attention \"{}\": zero heads", vs.prefix()));
  // A zero slice would leave the loop in sliced_attention stuck at its first row.
  if (slice_size && *slice_size == 0) {
    return tensor::make_error(fmt::format("attention \"{}\": zero slice size", vs.prefix()));
  }
  const auto inner = static_cast<int64_t>(heads * head_dim);
  const auto qd = static_cast<int64_t>(query_dim);
  const auto cd = static_cast<int64_t>(context_dim.value_or(query_dim));
  CrossAttention a;
  // Weights are (output, input), so only the key and value weights depend on the context width.
  QIRO_TRY(wq, vs.pp("to_q").get({inner, qd}, "weight"));
  QIRO_TRY(wk, vs.pp("to_k").get({inner, cd}, "weight"));
  QIRO_TRY(wv, vs.pp("to_v").get({inner, cd}, "weight"));
  QIRO_TRY(o, load_linear(vs.pp("to_out").pp("0"), inner, qd, true));
  a.to_out_ = std::move(o);
  auto one_type = [](const Tensor& x, const Tensor& y) { return x.dtype() == y.dtype(); };
  // Stacking along the output axis makes one product do the work of three: weights of 640 × 640
  // become one of 1920 × 640, whose output parts_of cuts back into thirds. This needs all three to
  // read the same input, hence no context width, and to share one dtype.
  if (!context_dim && packs(wq) && packs(wk) && packs(wv) && one_type(wq, wk) && one_type(wq, wv)) {
    QIRO_TRY(stacked, tensor::cat({wq, wk, wv}, 0));
    QIRO_TRY(l, make_linear(std::move(stacked), std::nullopt));
    a.qkv_ = std::move(l);
  } else {
    QIRO_TRY(q, make_linear(std::move(wq), std::nullopt));
    a.to_q_ = std::move(q);
    // Keys and values both read the context, so they can still share a product when the query
    // cannot join them.
    if (packs(wk) && packs(wv) && one_type(wk, wv)) {
      QIRO_TRY(stacked, tensor::cat({wk, wv}, 0));
      QIRO_TRY(l, make_linear(std::move(stacked), std::nullopt));
      a.kv_ = std::move(l);
    } else {
      QIRO_TRY(k, make_linear(std::move(wk), std::nullopt));
      QIRO_TRY(v, make_linear(std::move(wv), std::nullopt));
      a.to_k_ = std::move(k);
      a.to_v_ = std::move(v);
    }
  }
  a.heads_ = heads;
  // For a head width of 64 this is 1 / 8 = 0.125.
  a.scale_ = 1.0 / std::sqrt(static_cast<double>(head_dim));
  a.slice_size_ = slice_size;
  a.use_flash_ = use_flash;
  return a;
}

// Turns (batch, length, heads * d) into (batch * heads, length, d), so each head becomes a batch
// row of its own: (2, 4096, 640) with 10 heads becomes (20, 4096, 64). The transpose has to come
// before the second reshape, or the rows would mix tokens of different heads.
Result<Tensor> CrossAttention::split_heads(const Tensor& t) const {
  const auto h = static_cast<int64_t>(heads_);
  const int64_t b = t.dim(0), l = t.dim(1), d = t.dim(2);
  QIRO_TRY(r, tensor::reshape(t, {b, l, h, d / h}));
  QIRO_TRY(tr, tensor::transpose(r, 1, 2));
  return tensor::reshape(tr, {b * h, l, d / h});
}

// Inverse of split_heads; the first axis must be a multiple of the head count.
Result<Tensor> CrossAttention::merge_heads(const Tensor& t) const {
  const auto h = static_cast<int64_t>(heads_);
  const int64_t n = t.dim(0), l = t.dim(1), d = t.dim(2);
  QIRO_TRY(r, tensor::reshape(t, {n / h, h, l, d}));
  QIRO_TRY(tr, tensor::transpose(r, 1, 2));
  return tensor::reshape(tr, {n / h, l, h * d});
}

// Expects inputs already split into heads. The work is done in f32 whatever the input type, and
// the result returns to the type of q. All scores are held at once, which is what sliced_attention
// avoids.
Result<Tensor> CrossAttention::attend(const Tensor& q, const Tensor& k, const Tensor& v) const {
  const DType in_type = q.dtype();
  QIRO_TRY(qf, tensor::to_dtype(q, DType::kF32));
  QIRO_TRY(kf, tensor::to_dtype(k, DType::kF32));
  QIRO_TRY(vf, tensor::to_dtype(v, DType::kF32));
  QIRO_TRY(kt, transposed_scaled_keys(kf, scale_));
  QIRO_TRY(scores, tensor::matmul(qf, kt));
  QIRO_TRY(probs, tensor::softmax_last_dim(scores));
  QIRO_TRY(o, tensor::matmul(probs, vf));
  QIRO_TRY(ot, tensor::to_dtype(o, in_type));
  return merge_heads(ot);
}

// Takes the projections before split_heads, as (batch, length, width), and returns them already
// merged, so neither split_heads nor merge_heads is called on this path.
Result<Tensor> CrossAttention::attend_fused(const Tensor& q, const Tensor& k, const Tensor& v) const {
  const DType in_type = q.dtype();
  const auto h = static_cast<int64_t>(heads_);
  // Each projection rounded to f16 once, then read in place by the kernel
  // as (B, heads, L, d): the heads stay interleaved in each token's row,
  // and the result comes back in the same layout, so merging the heads
  // again costs no copy.
  auto heads_view = [&](const Tensor& t) -> Result<Tensor> {
    // (q, k and v may be views of one stacked projection: the conversion
    // writes each contiguous.)
    QIRO_TRY(t16, tensor::to_dtype(t, DType::kF16));
    QIRO_TRY(r, tensor::reshape(t16, {t.dim(0), t.dim(1), h, t.dim(2) / h}));
    return tensor::transpose(r, 1, 2);
  };
  QIRO_TRY(q4, heads_view(q));
  QIRO_TRY(k4, heads_view(k));
  QIRO_TRY(v4, heads_view(v));
  tensor::AttentionParams params;
  // Passing through float rounds the scale to single precision before it is stored as a double. A
  // scale of 0.125 is unchanged, while one such as 1 / sqrt(40) loses its lower digits.
  params.scale = static_cast<double>(static_cast<float>(scale_));
  QIRO_TRY(o4, tensor::attention(q4, k4, v4, params));
  QIRO_TRY(o, tensor::transpose(o4, 1, 2));
  QIRO_TRY(merged, tensor::reshape(o, {q.dim(0), q.dim(1), q.dim(2)}));
  return tensor::to_dtype(merged, in_type);
}

// Same result as attend, since each row of the first axis is attended independently, but only one
// slice of scores is alive at a time. With 20 rows and a slice size of 8 the slices hold 8, 8 and
// 4 rows.
Result<Tensor> CrossAttention::sliced_attention(const Tensor& q, const Tensor& k, const Tensor& v,
                                                uint64_t slice_size) const {
  const DType in_type = q.dtype();
  QIRO_TRY(qf, tensor::to_dtype(q, DType::kF32));
  QIRO_TRY(kf, tensor::to_dtype(k, DType::kF32));
  QIRO_TRY(vf, tensor::to_dtype(v, DType::kF32));
  const int64_t n = qf.dim(0);
  const auto s = static_cast<int64_t>(slice_size);
  std::vector<Tensor> parts;
  // Rows after the last whole slice form one shorter slice, so every row is
  // attended.
  for (int64_t start = 0; start < n; start += s) {
    const int64_t len = std::min(s, n - start);
    QIRO_TRY(qi, tensor::narrow(qf, 0, start, len));
    QIRO_TRY(ki, tensor::narrow(kf, 0, start, len));
    QIRO_TRY(vi, tensor::narrow(vf, 0, start, len));
    QIRO_TRY(kt, transposed_scaled_keys(ki, scale_));
    QIRO_TRY(scores, tensor::matmul(qi, kt));
    QIRO_TRY(probs, tensor::softmax_last_dim(scores));
    QIRO_TRY(o, tensor::matmul(probs, vi));
    parts.push_back(std::move(o));
  }
  // The parts were pushed in row order, so joining them on axis 0 restores the order merge_heads
  // expects.
  QIRO_TRY(all, tensor::cat(std::span<const Tensor>(parts), 0));
  QIRO_TRY(back, tensor::to_dtype(all, in_type));
  return merge_heads(back);
}

namespace {

// Equal parts of the last axis of a stacked projection (views).
Result<std::vector<Tensor>> parts_of(const Tensor& stacked, int64_t count) {
  // The division is exact for the stacked layers, whose output is count times the inner width:
  // 1920 / 3 = 640.
  const int64_t width = stacked.dim(-1) / count;
  std::vector<Tensor> parts;
  for (int64_t i = 0; i < count; ++i) {
    QIRO_TRY(p, tensor::narrow(stacked, -1, i * width, width));
    parts.push_back(std::move(p));
  }
  return parts;
}

}  // namespace

// A null context means self-attention. A non-null residual is added by the output projection, so
// the caller must not add it again.
Result<Tensor> CrossAttention::forward(const Tensor& x, const Tensor* context, const Tensor* residual) const {
  if (x.rank() != 3) {
    return tensor::make_error(
        fmt::format("attention: input {} must be (batch, length, width)", tensor::dims_text(x.shape())));
  }
  Tensor c = tensor::contiguous(context ? *context : x);
  if (c.rank() != 3) {
    return tensor::make_error(
        fmt::format("attention: context {} must be (batch, length, width)", tensor::dims_text(c.shape())));
  }
  Tensor q, k, v;
  if (qkv_) {
    QIRO_TRY(all, qkv_->forward(x));
    QIRO_TRY(parts, parts_of(all, 3));
    // q is taken before parts may be replaced below, so the queries still come from x when a
    // context is given.
    q = parts[0];
    if (context) {
      // Built for self-attention but given a context: its keys and values
      // come from the context.
      QIRO_TRY(from_context, qkv_->forward(c));
      // The stacked layer was sized for the query width, so a context on this path must have that
      // same width.
      QIRO_TRY(cparts, parts_of(from_context, 3));
      parts = std::move(cparts);
    }
    k = parts[1];
    v = parts[2];
  } else {
    QIRO_TRY(qq, to_q_.forward(x));
    q = std::move(qq);
    if (kv_) {
      QIRO_TRY(both, kv_->forward(c));
      QIRO_TRY(parts, parts_of(both, 2));
      k = parts[0];
      v = parts[1];
    } else {
      QIRO_TRY(kk, to_k_.forward(c));
      QIRO_TRY(vv, to_v_.forward(c));
      k = std::move(kk);
      v = std::move(vv);
    }
  }
  auto out = [&](const Tensor& merged) {
    return residual ? to_out_.forward_add(merged, *residual) : to_out_.forward(merged);
  };
  // Slicing takes precedence over the fused kernel, but only once batch * heads reaches the slice
  // size. A batch of 2 with 10 heads gives 20 rows: a slice size of 8 slices, one of 32 does not.
  const bool sliced = slice_size_ && uint64_t(q.dim(0)) * heads_ >= *slice_size_;
  if (use_flash_ && !sliced) {
    QIRO_TRY(m, attend_fused(q, k, v));
    return out(m);
  }
  QIRO_TRY(qh, split_heads(q));
  QIRO_TRY(kh, split_heads(k));
  QIRO_TRY(vh, split_heads(v));
  const auto n = static_cast<uint64_t>(qh.dim(0));
  Tensor merged;
  // The same test as sliced above, because split_heads makes the first axis batch * heads.
  if (slice_size_ && n >= *slice_size_) {
    QIRO_TRY(m, sliced_attention(qh, kh, vh, *slice_size_));
    merged = std::move(m);
  } else {
    QIRO_TRY(m, attend(qh, kh, vh));
    merged = std::move(m);
  }
  return out(merged);
}

// The projection is 8 * dim wide because half of it gates the other half, leaving 4 * dim: 640
// becomes 5120, then 2560.
Result<GeGlu> GeGlu::build(const WeightBuilder& vs, uint64_t dim) {
  GeGlu g;
  QIRO_TRY(proj, load_linear(vs.pp("proj"), int64_t(dim), int64_t(8 * dim), true));
  g.proj_ = std::move(proj);
  return g;
}

Result<Tensor> GeGlu::forward(const Tensor& x) const {
  // f32 activations under 16-bit weights (the native run) take the fused
  // kernel: the same bits, without the doubled product in memory.
  const tensor::Tensor* bias = proj_.bias ? &*proj_.bias : nullptr;
  // Packed weights are tried first; the next branch covers plain 16-bit weights, and everything
  // else takes the unfused path below.
  if (x.dtype() == DType::kF32 && proj_.packed.defined()) return tensor::linear_geglu(x, proj_.packed, bias);
  const auto wt = proj_.weight.dtype();
  if (x.dtype() == DType::kF32 && (wt == DType::kF16 || wt == DType::kBF16)) {
    return tensor::linear_geglu(x, proj_.weight, bias);
  }
  QIRO_TRY(p, proj_.forward(x));
  // The first half carries the values and the second the gate. Swapping them would apply the
  // activation to the wrong half.
  QIRO_TRY(halves, tensor::chunk(p, 2, -1));
  QIRO_TRY(gate, tensor::gelu_tanh(halves[1]));
  return tensor::mul(halves[0], gate);
}

Result<FeedForward> FeedForward::build(const WeightBuilder& vs, uint64_t dim) {
  FeedForward f;
  WeightBuilder net = vs.pp("net");
  QIRO_TRY(g, GeGlu::build(net.pp("0"), dim));
  // The input width is the 4 * dim that GeGlu leaves after gating. No weights are read for index 1
  // of the list.
  QIRO_TRY(out, load_linear(net.pp("2"), int64_t(4 * dim), int64_t(dim), true));
  f.geglu_ = std::move(g);
  f.out_ = std::move(out);
  return f;
}

Result<Tensor> FeedForward::forward(const Tensor& x, const Tensor* residual) const {
  QIRO_TRY(h, geglu_.forward(x));
  if (residual) return out_.forward_add(h, *residual);
  return out_.forward(h);
}

Result<BasicTransformer> BasicTransformer::build(const WeightBuilder& vs, uint64_t dim,
                                                 uint64_t heads, uint64_t head_dim,
                                                 std::optional<uint64_t> context_dim,
                                                 std::optional<uint64_t> slice_size,
                                                 bool use_flash) {
  BasicTransformer t;
  // attn1 gets no context width, so it can use the fully stacked projection; attn2 can do so only
  // when context_dim is empty.
  QIRO_TRY(a1, CrossAttention::build(vs.pp("attn1"), dim, std::nullopt, heads, head_dim, slice_size,
                                     use_flash));
  QIRO_TRY(ff, FeedForward::build(vs.pp("ff"), dim));
  QIRO_TRY(a2, CrossAttention::build(vs.pp("attn2"), dim, context_dim, heads, head_dim, slice_size,
                                     use_flash));
  QIRO_TRY(n1, load_norm_weight(dim, 1e-5, vs.pp("norm1")));
  QIRO_TRY(n2, load_norm_weight(dim, 1e-5, vs.pp("norm2")));
  QIRO_TRY(n3, load_norm_weight(dim, 1e-5, vs.pp("norm3")));
  t.attn1_ = std::move(a1);
  t.ff_ = std::move(ff);
  t.attn2_ = std::move(a2);
  t.norm1_ = std::move(n1);
  t.norm2_ = std::move(n2);
  t.norm3_ = std::move(n3);
  return t;
}

Result<Tensor> BasicTransformer::forward(const Tensor& x0, const Tensor* context) const {
  // Each residual is added as the last projection of its branch writes.
  Tensor x = x0;
  {
    QIRO_TRY(n, norm1_.forward(x));
    // The residual is x before normalisation, passed by address, so x is replaced only after the
    // call has returned.
    QIRO_TRY(s, attn1_.forward(n, nullptr, &x));
    x = std::move(s);
  }
  {
    QIRO_TRY(n, norm2_.forward(x));
    // With a null context this is a second self-attention.
    QIRO_TRY(s, attn2_.forward(n, context, &x));
    x = std::move(s);
  }
  QIRO_TRY(n, norm3_.forward(x));
  // The third residual is added inside the feed-forward's output layer, so its result is the
  // block's result.
  return ff_.forward(n, &x);
}

Result<SpatialTransformer> SpatialTransformer::build(const WeightBuilder& vs, uint64_t in_channels,
                                                     uint64_t heads, uint64_t head_dim,
                                                     bool use_flash,
                                                     const SpatialTransformerConfig& config) {
  SpatialTransformer st;
  const auto in = static_cast<int64_t>(in_channels);
  const auto inner = static_cast<int64_t>(heads * head_dim);
  QIRO_TRY(norm, load_group_norm(vs.pp("norm"), int64_t(config.num_groups), in, 1e-6));
  st.norm_ = std::move(norm);
  // The flag sets either both linear projections or both convolutions; forward tests the
  // convolutions and otherwise dereferences the linear layers. The inner width is heads * head_dim
  // and may differ from in_channels, which proj_out restores.
  if (config.linear_projection) {
    QIRO_TRY(p, load_linear(vs.pp("proj_in"), in, inner, true));
    st.proj_in_linear_ = std::move(p);
  } else {
    QIRO_TRY(p, load_conv2d(vs.pp("proj_in"), in, inner, 1, {}));
    st.proj_in_conv_ = std::move(p);
  }
  WeightBuilder blocks = vs.pp("transformer_blocks");
  for (uint64_t i = 0; i < config.depth; ++i) {
    QIRO_TRY(b, BasicTransformer::build(blocks.pp(std::to_string(i)), uint64_t(inner), heads,
                                        head_dim, config.context_dim, config.slice_size, use_flash));
    st.blocks_.push_back(std::move(b));
  }
  if (config.linear_projection) {
    QIRO_TRY(p, load_linear(vs.pp("proj_out"), inner, in, true));
    st.proj_out_linear_ = std::move(p);
  } else {
    QIRO_TRY(p, load_conv2d(vs.pp("proj_out"), inner, in, 1, {}));
    st.proj_out_conv_ = std::move(p);
  }
  st.config_ = config;
  return st;
}

// Takes (batch, channels, height, width) and returns the same shape. Each pixel becomes one token,
// so a 64 × 64 map gives a sequence of 4096.
Result<Tensor> SpatialTransformer::forward(const Tensor& x, const Tensor* context) const {
  if (x.rank() != 4) {
    return tensor::make_error(
        fmt::format("spatial transformer: input {} must have four axes", tensor::dims_text(x.shape())));
  }
  const int64_t b = x.dim(0), h = x.dim(2), w = x.dim(3);
  QIRO_TRY(normed, norm_.forward(x));
  Tensor seq;
  if (proj_in_conv_) {
    // The convolution needs the channel axis second, so it runs before the map is flattened; the
    // linear layer works on the last axis and runs after. The exit below mirrors this order.
    QIRO_TRY(p, proj_in_conv_->forward(normed));
    QIRO_TRY(perm, tensor::permute(p, {0, 2, 3, 1}));
    // The width is read from p, not from x, because the projection may have changed it.
    QIRO_TRY(r, tensor::reshape(perm, {b, h * w, p.dim(1)}));
    seq = std::move(r);
  } else {
    QIRO_TRY(perm, tensor::permute(normed, {0, 2, 3, 1}));
    QIRO_TRY(r, tensor::reshape(perm, {b, h * w, normed.dim(1)}));
    QIRO_TRY(p, proj_in_linear_->forward(r));
    seq = std::move(p);
  }
  for (const auto& block : blocks_) {
    QIRO_TRY(next, block.forward(seq, context));
    seq = std::move(next);
  }
  Tensor out;
  if (proj_out_conv_) {
    QIRO_TRY(r, tensor::reshape(seq, {b, h, w, seq.dim(2)}));
    QIRO_TRY(perm, tensor::permute(r, {0, 3, 1, 2}));
    QIRO_TRY(p, proj_out_conv_->forward(tensor::contiguous(perm)));
    out = std::move(p);
  } else {
    QIRO_TRY(p, proj_out_linear_->forward(seq));
    QIRO_TRY(r, tensor::reshape(p, {b, h, w, p.dim(2)}));
    QIRO_TRY(perm, tensor::permute(r, {0, 3, 1, 2}));
    out = std::move(perm);
  }
  // Adds the input from before the group norm, which works because proj_out returns to
  // in_channels.
  return tensor::add(out, x);
}

// Accepts the weight either as a matrix or as a 1×1 convolution kernel, which is the same linear
// map over channels once its two unit axes are dropped. If neither shape loads, the error reported
// is that of the second attempt. The bias is required.
Result<Linear> load_attention_linear(const WeightBuilder& vs, uint64_t channels) {
  const auto c = static_cast<int64_t>(channels);
  Tensor weight;
  if (auto w = vs.get({c, c}, "weight")) {
    weight = std::move(*w);
  } else {
    QIRO_TRY(w4, vs.get({c, c, 1, 1}, "weight"));
    QIRO_TRY(w2, tensor::reshape(w4, {c, c}));
    weight = std::move(w2);
  }
  QIRO_TRY(b, vs.get({c}, "bias"));
  return make_linear(std::move(weight), std::move(b));
}

Result<AttentionBlock> AttentionBlock::build(const WeightBuilder& vs, uint64_t channels,
                                             const AttentionBlockConfig& config) {
  if (config.head_channels && (*config.head_channels == 0 || channels % *config.head_channels != 0)) {
    return tensor::make_error(fmt::format("attention block \"{}\": head width {} does not divide {} channels",
                                          vs.prefix(), *config.head_channels, channels));
  }
  QIRO_TRY(gn, load_group_norm(vs.pp("group_norm"), int64_t(config.num_groups), int64_t(channels),
                               config.eps));
  // One probe decides the naming for all four projections, so a checkpoint mixing both styles
  // fails to load.
  const bool new_names = vs.contains("to_q.weight");
  QIRO_TRY(q, load_attention_linear(vs.pp(new_names ? "to_q" : "query"), channels));
  QIRO_TRY(k, load_attention_linear(vs.pp(new_names ? "to_k" : "key"), channels));
  QIRO_TRY(v, load_attention_linear(vs.pp(new_names ? "to_v" : "value"), channels));
  QIRO_TRY(o, load_attention_linear(new_names ? vs.pp("to_out").pp("0") : vs.pp("proj_attn"), channels));
  return from_layers(std::move(gn), std::move(q), std::move(k), std::move(v), std::move(o), channels, config);
}

Result<AttentionBlock> AttentionBlock::from_layers(GroupNorm norm, Linear query, Linear key, Linear value,
                                                   Linear out, uint64_t channels,
                                                   const AttentionBlockConfig& config) {
  // Repeats the check in build because layers can also be handed in directly; there the message
  // can name the weight prefix.
  if (config.head_channels && (*config.head_channels == 0 || channels % *config.head_channels != 0)) {
    return tensor::make_error(
        fmt::format("attention block: head width {} does not divide {} channels", *config.head_channels, channels));
  }
  AttentionBlock a;
  // Without a head width there is one head over all channels; 512 channels with a head width of 64
  // give 8 heads.
  a.num_heads_ = channels / config.head_channels.value_or(channels);
  a.group_norm_ = std::move(norm);
  a.query_ = std::move(query);
  a.key_ = std::move(key);
  a.value_ = std::move(value);
  a.proj_attn_ = std::move(out);
  a.channels_ = channels;
  a.config_ = config;
  return a;
}

// Self-attention over the pixels of a map, returned in the input's shape with the input added.
Result<Tensor> AttentionBlock::forward(const Tensor& x) const {
  if (x.rank() != 4) {
    return tensor::make_error(
        fmt::format("attention block: input {} must have four axes", tensor::dims_text(x.shape())));
  }
  const DType in_type = x.dtype();
  const int64_t b = x.dim(0), c = x.dim(1), h = x.dim(2), w = x.dim(3), t = h * w;
  const auto nh = static_cast<int64_t>(num_heads_);
  const int64_t d = c / nh;
  QIRO_TRY(normed, group_norm_.forward(x));
  QIRO_TRY(flat, tensor::reshape(normed, {b, c, t}));
  QIRO_TRY(seq, tensor::transpose(flat, 1, 2));
  // Projects the tokens and lays them out as (batch, heads, tokens, d) in f32 for the kernel; a
  // 128 × 128 map has 16384 tokens.
  auto heads = [&](const Linear& l) -> Result<Tensor> {
    QIRO_TRY(p, l.forward(seq));
    QIRO_TRY(r, tensor::reshape(p, {b, t, nh, d}));
    QIRO_TRY(tr, tensor::transpose(r, 1, 2));
    return tensor::to_dtype(tensor::contiguous(tr), DType::kF32);
  };
  QIRO_TRY(q, heads(query_));
  QIRO_TRY(k, heads(key_));
  QIRO_TRY(v, heads(value_));
  // The fused kernel keeps one tile of scores at a time: a 128×128 map
  // (the middle of a 1024×1024 decode) would otherwise need 1 GiB of
  // scores per head.
  tensor::AttentionParams params;
  // Uses the width of one head, not all channels: 512 channels in 8 heads give d = 64 and a scale
  // of 0.125.
  params.scale = 1.0 / std::sqrt(static_cast<double>(d));
  QIRO_TRY(attn, tensor::attention(q, k, v, params));
  QIRO_TRY(back, tensor::to_dtype(attn, in_type));
  // Undoes the head split: heads and tokens swap back so that the heads of one token lie side by
  // side before they are merged into c.
  QIRO_TRY(tr, tensor::transpose(back, 1, 2));
  QIRO_TRY(merged, tensor::reshape(tensor::contiguous(tr), {b, t, c}));
  QIRO_TRY(o, proj_attn_.forward(merged));
  // Channels must come before tokens again, or the reshape to (b, c, h, w) would scatter each
  // pixel's channels over the map.
  QIRO_TRY(ot, tensor::transpose(o, 1, 2));
  QIRO_TRY(img, tensor::reshape(ot, {b, c, h, w}));
  QIRO_TRY(sum, tensor::add(img, x));
  // A rescale of 1, which the autoencoder uses, skips a pass over the map. Other values divide the
  // whole sum, residual included: a rescale of 2 halves it.
  if (config_.output_rescale == 1.0) return sum;
  return tensor::affine(sum, 1.0 / config_.output_rescale, 0.0);
}

}  // namespace qiro::models
