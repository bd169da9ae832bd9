#pragma once
// The SD3.5 denoising transformer (MMDiT): image tokens and text tokens run
// side by side through a stack of joint layers and meet in one attention
// per layer. The sizes are constants of the model variant; what differs
// between checkpoints of one variant is read from the weights layer by
// layer: whether a layer's image side has a second self-attention
// (dual-attention layers, "joint_blocks.{i}.x_block.attn2.qkv.weight"),
// and whether its projections carry q/k RMS norms.
//
// A model is immutable once built; mmdit_forward only reads it and is
// thread-safe. Errors are values: a missing or misshaped weight ends
// mmdit_new with the builder's error, and nothing half built survives.

#include <cstdint>
#include <variant>
#include <vector>

#include "qiro/core/models/mmdit/blocks.h"

namespace qiro::models::mmdit {

struct MmditConfig {
  uint64_t patch_size = 2;
  uint64_t in_channels = 16;
  uint64_t out_channels = 16;
  // Joint layers, and the number of attention heads.
  uint64_t depth = 0;
  uint64_t head_dim = 64;
  uint64_t pooled_dim = 2048;
  // Side G of the square table of learned positions, in patches.
  uint64_t pos_grid_size = 0;
  uint64_t context_dim = 4096;
  uint64_t time_freq_dim = 256;

  int64_t hidden() const { return static_cast<int64_t>(head_dim * depth); }
  int64_t heads() const { return static_cast<int64_t>(depth); }
};

// SD3.5 Large: 38 layers, 2432 wide, G 192. SD3.5 Medium: 24 layers,
// 1536 wide, G 384.
MmditConfig mmdit_v35_large_config();
MmditConfig mmdit_v35_medium_config();

using JointBlock = std::variant<PlainJointBlock, DualAttentionJointBlock>;

struct JointStack {
  std::vector<JointBlock> layers;  // depth − 1
  FinalJointBlock final_block;     // layer depth − 1
  FinalLayer final_layer;
};

struct MmditModel {
  MmditConfig config;
  JointStack stack;
  PatchEmbedder x_embedder;
  PositionEmbedder pos_embed;
  TimestepEmbedder t_embedder;
  VectorEmbedder y_embedder;
  Linear context_embedder;
};

// vs is scoped to the model ("model.diffusion_model" in a checkpoint).
// Layers 0 … depth − 2 are dual-attention layers exactly when their weights
// hold "x_block.attn2.qkv.weight"; layer depth − 1 is always the final
// joint layer. A depth of 0 is refused.
Result<MmditModel> mmdit_new(const MmditConfig& config, bool use_flash_attention, const WeightBuilder& vs);

// x (N, in_channels, H, W) latent, t (N) f32 or f64 timesteps, y (N,
// pooled_dim), context (N, L, context_dim) → (N, out_channels, H, W) in x's
// type. 16-bit inputs are computed in f32. "Input size is too large for the
// position embedding" when (H + 1) / p or (W + 1) / p exceeds G.
Result<Tensor> mmdit_forward(const MmditModel& m, const Tensor& x, const Tensor& t, const Tensor& y,
                             const Tensor& context);

// How many layers are dual-attention layers.
size_t dual_attention_layer_count(const MmditModel& m);

// Attention of one q/k/v triple over all its tokens (no mask), scale
// 1/√head_dim rounded to f32. The switch picks the fused tiled kernel;
// off, the textbook product, softmax and product in the input's type.
Result<Tensor> head_attention(const Qkv& qkv, int64_t heads, bool use_flash_attention);
// The context tokens first, then the image tokens, in one attention;
// returns (context part, image part).
Result<std::pair<Tensor, Tensor>> joint_attention(const Qkv& ctx, const Qkv& x, int64_t heads,
                                                  bool use_flash_attention);

// One joint layer: (ctx, x, c) → (new ctx, new x).
Result<std::pair<Tensor, Tensor>> joint_block_forward(const JointBlock& b, const Tensor& ctx, const Tensor& x,
                                                      const Tensor& c);
// The final joint layer: new image tokens only.
Result<Tensor> final_joint_block_forward(const FinalJointBlock& b, const Tensor& ctx, const Tensor& x,
                                         const Tensor& c);

// The position table cropped to the centre of its grid for a latent of
// h × w: (1, ((h+1)/p)·((w+1)/p), hidden).
Result<Tensor> cropped_position_table(const PositionEmbedder& e, int64_t h, int64_t w);
// (N, h″·w″, p·p·C) tokens → (N, C, h, w) with h″ = (h+1)/p, w″ = (w+1)/p.
Result<Tensor> unpatchify(const Tensor& tokens, int64_t p, int64_t channels, int64_t h, int64_t w);

}  // namespace qiro::models::mmdit
