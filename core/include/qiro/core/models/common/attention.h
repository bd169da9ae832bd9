#pragma once
// The attention layers the diffusion models share: the UNet's
// multi-head cross-attention, gated feed-forward, transformer block and
// spatial transformer, and the VAE's one-head attention block. Immutable
// once built; forward is thread-safe and keeps no state.
//
// Shapes: B batch, S query length, T attended length, C channels.

#include <cstdint>
#include <optional>
#include <vector>

#include "qiro/core/models/common/nn.h"

namespace qiro::models {

// Multi-head attention; self-attention when no context is given.
class CrossAttention {
 public:
  // Reads "to_q", "to_k", "to_v" (no bias) and "to_out.0" (with bias).
  // context_dim absent means query_dim. heads and a present slice_size must
  // be at least 1.
  static Result<CrossAttention> build(const WeightBuilder& vs, uint64_t query_dim,
                                      std::optional<uint64_t> context_dim, uint64_t heads,
                                      uint64_t head_dim, std::optional<uint64_t> slice_size,
                                      bool use_flash);

  // x (B, S, query_dim), context (B, T, context_dim) or null → (B, S, query_dim).
  // A slice size no larger than B·heads selects the sliced f32 path; else
  // use_flash selects the fused kernel on f16-rounded inputs, and otherwise
  // the plain f32 path runs. All three return x's type. A residual (the
  // output's shape) is added to the output projection as it is written.
  Result<Tensor> forward(const Tensor& x, const Tensor* context,
                         const Tensor* residual = nullptr) const;

  // (B, L, D) → (B·heads, L, D / heads) and back.
  Result<Tensor> split_heads(const Tensor& t) const;
  Result<Tensor> merge_heads(const Tensor& t) const;
  // The plain f32 path: q, k, v (N, L, d) → (B, S, heads·d).
  Result<Tensor> attend(const Tensor& q, const Tensor& k, const Tensor& v) const;
  // The fused kernel on f16-rounded inputs: the projections q (B, S,
  // heads·d), k and v (B, T, heads·d) → (B, S, heads·d).
  Result<Tensor> attend_fused(const Tensor& q, const Tensor& k, const Tensor& v) const;
  Result<Tensor> sliced_attention(const Tensor& q, const Tensor& k, const Tensor& v,
                                  uint64_t slice_size) const;

 private:
  // The projections of one input share one product where their weights
  // are packed: "to_q", "to_k", "to_v" as rows of `qkv_` for
  // self-attention, "to_k", "to_v" as rows of `kv_` for a context.
  Linear to_q_, to_k_, to_v_, to_out_;
  std::optional<Linear> qkv_, kv_;
  uint64_t heads_ = 1;
  double scale_ = 1.0;
  std::optional<uint64_t> slice_size_;
  bool use_flash_ = false;
};

// Linear dim → 8·dim ("proj"), then first half × gelu_tanh(second half).
class GeGlu {
 public:
  static Result<GeGlu> build(const WeightBuilder& vs, uint64_t dim);
  Result<Tensor> forward(const Tensor& x) const;

 private:
  Linear proj_;
};

// "net.0" a GeGlu, "net.2" a linear 4·dim → dim.
class FeedForward {
 public:
  static Result<FeedForward> build(const WeightBuilder& vs, uint64_t dim);
  // With a residual (the output's shape), it is added as the last layer's
  // output is written.
  Result<Tensor> forward(const Tensor& x, const Tensor* residual = nullptr) const;

 private:
  GeGlu geglu_;
  Linear out_;
};

// Self-attention, cross-attention and feed-forward, each pre-normed and
// added to its input.
class BasicTransformer {
 public:
  static Result<BasicTransformer> build(const WeightBuilder& vs, uint64_t dim, uint64_t heads,
                                        uint64_t head_dim, std::optional<uint64_t> context_dim,
                                        std::optional<uint64_t> slice_size, bool use_flash);
  Result<Tensor> forward(const Tensor& x, const Tensor* context) const;

 private:
  CrossAttention attn1_;
  FeedForward ff_;
  CrossAttention attn2_;
  LayerNorm norm1_, norm2_, norm3_;
};

struct SpatialTransformerConfig {
  uint64_t depth = 1;
  uint64_t num_groups = 32;
  std::optional<uint64_t> context_dim;
  std::optional<uint64_t> slice_size;
  // Linear projections in and out (else 1×1 convolutions).
  bool linear_projection = false;
};

// A stack of transformer blocks over the positions of a feature map.
class SpatialTransformer {
 public:
  // Reads "norm", "proj_in", "transformer_blocks.{i}", "proj_out".
  static Result<SpatialTransformer> build(const WeightBuilder& vs, uint64_t in_channels,
                                          uint64_t heads, uint64_t head_dim, bool use_flash,
                                          const SpatialTransformerConfig& config);
  // x (B, C, H, W), context (B, T, context_dim) or null → (B, C, H, W).
  Result<Tensor> forward(const Tensor& x, const Tensor* context) const;

 private:
  GroupNorm norm_;
  std::optional<Linear> proj_in_linear_, proj_out_linear_;
  std::optional<Conv2d> proj_in_conv_, proj_out_conv_;
  std::vector<BasicTransformer> blocks_;
  SpatialTransformerConfig config_;
};

struct AttentionBlockConfig {
  // Width of one head; absent: one head over all channels. At least 1.
  std::optional<uint64_t> head_channels;
  uint64_t num_groups = 32;
  double output_rescale = 1.0;
  double eps = 1e-6;
};

// The VAE's self-attention over the positions of a feature map.
class AttentionBlock {
 public:
  // Reads "group_norm" and the four projections under "to_q", "to_k",
  // "to_v", "to_out.0" when "to_q.weight" exists, else under "query",
  // "key", "value", "proj_attn" (the schemes never mix).
  static Result<AttentionBlock> build(const WeightBuilder& vs, uint64_t channels,
                                      const AttentionBlockConfig& config);
  // From layers loaded by the caller (another naming of the weights): the
  // norm over `channels`, and the query, key, value and output projections,
  // each channels → channels. Its config's norm fields are not read.
  static Result<AttentionBlock> from_layers(GroupNorm norm, Linear query, Linear key, Linear value, Linear out,
                                            uint64_t channels, const AttentionBlockConfig& config);
  // x (B, C, H, W) → (B, C, H, W) in x's type; attention in f32 by the
  // fused kernel, whose memory grows with H·W, never with its square.
  Result<Tensor> forward(const Tensor& x) const;

 private:
  GroupNorm group_norm_;
  Linear query_, key_, value_, proj_attn_;
  uint64_t channels_ = 0;
  uint64_t num_heads_ = 1;
  AttentionBlockConfig config_;
};

// A linear channels → channels with bias from "weight" (channels, channels)
// or, failing that, a 1×1-convolution weight (channels, channels, 1, 1).
Result<Linear> load_attention_linear(const WeightBuilder& vs, uint64_t channels);

}  // namespace qiro::models
