#pragma once
// The denoising UNet of the Stable Diffusion pipeline (XL class): latents,
// one timestep and the text conditioning in, the model output of the step
// (the noise prediction) out, with the latents' shape.
//
// Built once per render from the UNet weight file by tensor name (the
// diffusers layout: "conv_in.weight", "down_blocks.1.attentions.0.…");
// immutable afterwards. A forward keeps no state; it runs on the calling
// thread and spreads its kernels over the tensor pool (tensor::
// set_num_threads), with the same bits on any thread count. Errors are
// values and name the failing tensor key or operation.
//
// Element types: weights keep the builder's type (open an f16 file with an
// f16 builder and they stay f16 in memory). With f32 activations the
// linear layers widen 16-bit weights block by block inside the kernel; the
// convolutions widen theirs for the call (at most tens of megabytes). Activations may be f32 or f16;
// the output has the latents' type. With use_flash the attention takes its
// queries, keys and values rounded to f16 and accumulates in f32 (the fused
// kernel); without it, it runs in f32 throughout.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qiro/core/models/common/nn.h"
#include "qiro/tensor/tensor.h"
#include "qiro/tensor/weights.h"

namespace qiro::models {

using tensor::Result;
using tensor::Tensor;
using tensor::WeightBuilder;

struct UnetLevelSpec {
  uint64_t out_channels = 0;
  // Absent: the level has no cross-attention; present: transformer blocks in
  // each of the level's spatial transformers.
  std::optional<uint64_t> transformer_depth;
  // Heads of the level's transformers, each out_channels / attn_heads wide.
  uint64_t attn_heads = 1;
};

// The extra vector conditioning of XL checkpoints ("add_embedding.linear_1"
// and "linear_2"): the pooled text embedding and the size/crop numbers,
// each number encoded sinusoidally in time_embed_dim columns, concatenated
// and projected to the time-embedding width, then added to the time
// embedding. The input width of linear_1 is text_embed_dim + num_time_ids ·
// time_embed_dim (2816 for XL).
struct UnetAdditionConfig {
  uint64_t text_embed_dim = 1280;
  uint64_t time_embed_dim = 256;
  uint64_t num_time_ids = 6;
};

struct UnetConfig {
  // Slice size of the down and up blocks' transformers; a present 0 stands
  // for half of the level's attn_heads.
  std::optional<uint64_t> attention_slice_size;
  // Highest resolution first; 1 to 64 levels.
  std::vector<UnetLevelSpec> levels;
  double freq_shift = 0.0;
  uint64_t layers_per_block = 2;
  uint64_t downsample_padding = 1;
  double mid_block_output_scale = 1.0;
  uint64_t norm_groups = 32;
  double norm_eps = 1e-5;
  // Width of the text conditioning.
  uint64_t cross_attention_dim = 2048;
  // Map the input from [0, 1] to [-1, 1] first.
  bool center_input = false;
  // Cosine half first in the timestep encoding.
  bool cos_first = true;
  // Linear (not 1×1-convolution) projections in the transformers.
  bool linear_projection = true;
  // Absent: no vector conditioning besides the timestep, and
  // "add_embedding.*" is not read.
  std::optional<UnetAdditionConfig> addition;
};

// The XL configuration: levels 320 (no attention), 640 (depth 2, 10 heads),
// 1280 (depth 10, 20 heads); context width 2048; without `addition`.
// Set `addition` to UnetAdditionConfig{} to read and use the checkpoint's
// added conditioning.
UnetConfig unet_xl_config();

// The added conditioning of one call, when the model has `addition`.
struct UnetAddedConditions {
  // (batch, text_embed_dim): the second encoder's pooled, projected output.
  Tensor text_embeds;
  // (batch, num_time_ids): original height and width, crop top and left,
  // target height and width, as for XL.
  Tensor time_ids;
};

struct UnetModelImpl;

// A built UNet; cheap to copy (copies share the weights).
class UnetModel {
 public:
  const UnetConfig& config() const;
  uint64_t in_channels() const;
  uint64_t out_channels() const;
  // Skip connections the down blocks store (9 for XL): the number of extra
  // down residuals unet_forward_with_residuals takes.
  size_t skip_count() const;

 private:
  friend struct UnetAccess;
  explicit UnetModel(std::shared_ptr<const UnetModelImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const UnetModelImpl> impl_;
};

// Builds from `vs` (the UNet file's builder, already of the render's type).
// The first missing or ill-shaped tensor ends the build with an error that
// names its full key; so do a configuration outside its limits (no levels,
// more than 64, zero heads where attention runs, a group count that does
// not divide its channels). use_flash selects the fused attention kernel
// (the plain f32 path otherwise; a slice size wins over both).
Result<UnetModel> unet_new(const WeightBuilder& vs, uint64_t in_channels, uint64_t out_channels,
                           bool use_flash, const UnetConfig& config);

// latents (batch, in_channels, height, width); timestep the scheduler's, one
// for the whole batch; text (batch, tokens, cross_attention_dim). Any
// height and width ≥ 1 (odd sizes up-sample back to the skip sizes).
// Returns (batch, out_channels, height, width) in the latents' type.
// `added` must be given exactly when the model was built with `addition`.
Result<Tensor> unet_forward(const UnetModel& model, const Tensor& latents, double timestep,
                            const Tensor& text, const UnetAddedConditions* added = nullptr);

// The same with optional extra residuals: one per stored skip connection
// (skip_count(), added to them in order) and one of the middle block's
// output shape (added to its output). A wrong count is an error.
Result<Tensor> unet_forward_with_residuals(const UnetModel& model, const Tensor& latents,
                                           double timestep, const Tensor& text,
                                           const UnetAddedConditions* added,
                                           std::optional<std::span<const Tensor>> down_residuals,
                                           const Tensor* mid_residual);

// The sinusoidal encoding of timesteps: channels columns, frequencies
// exp(-ln(10000) · k / (channels / 2 − freq_shift)) computed in f32.
struct TimestepEncoding {
  uint64_t channels = 0;
  double freq_shift = 0.0;
  bool cos_first = true;
};
// timesteps (batch) of a float type → (batch, channels) of that type: the
// cosine and sine halves (order by cos_first), then a zero column when
// channels is odd.
Result<Tensor> timestep_encoding_forward(const TimestepEncoding& encoding, const Tensor& timesteps);

// linear_1 (C0 → T), SiLU, linear_2 (T → T).
struct TimeEmbeddingMlp {
  Linear linear_1;
  Linear linear_2;
};
// From a builder narrowed to "time_embedding" (or "add_embedding").
Result<TimeEmbeddingMlp> timestep_embedding_new(const WeightBuilder& vs, uint64_t channels,
                                                uint64_t time_embed_dim);
Result<Tensor> time_embedding_forward(const TimeEmbeddingMlp& mlp, const Tensor& encoding);

}  // namespace qiro::models
