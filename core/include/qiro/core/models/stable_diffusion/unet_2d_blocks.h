#pragma once
// The stages SDXL's UNet is assembled from: its down, up and middle blocks
// with and without cross-attention. Each is built from the weight builder
// at its own prefix, immutable afterwards; forward is thread-safe. Tensors
// are (batch, channels, height, width).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qiro/core/models/common/attention.h"
#include "qiro/core/models/common/resampling.h"
#include "qiro/core/models/common/resnet.h"

namespace qiro::models {

struct DownBlockConfig {
  uint64_t num_layers = 1;
  double eps = 1e-5;
  // Groups of the cross-attention variant's transformers; the ResNets of the
  // UNet's down and up blocks always use 32.
  uint64_t groups = 32;
  double output_scale_factor = 1.0;
  bool add_downsample = true;
  uint64_t downsample_padding = 1;
};

struct UpBlockConfig {
  uint64_t num_layers = 1;
  double eps = 1e-5;
  uint64_t groups = 32;
  double output_scale_factor = 1.0;
  bool add_upsample = true;
};

struct CrossAttnDownBlockConfig {
  DownBlockConfig down;
  uint64_t attn_heads = 1;
  uint64_t cross_attention_dim = 0;
  std::optional<uint64_t> sliced_attention_size;
  bool use_linear_projection = false;
  uint64_t transformer_depth = 1;
};

struct CrossAttnUpBlockConfig {
  UpBlockConfig up;
  uint64_t attn_heads = 1;
  uint64_t cross_attention_dim = 0;
  std::optional<uint64_t> sliced_attention_size;
  bool use_linear_projection = false;
  uint64_t transformer_depth = 1;
};

struct CrossAttnMidBlockConfig {
  uint64_t num_layers = 1;
  double eps = 1e-5;
  std::optional<uint64_t> groups;
  uint64_t attn_heads = 1;
  double output_scale_factor = 1.0;
  uint64_t cross_attention_dim = 0;
  std::optional<uint64_t> sliced_attention_size;
  bool use_linear_projection = false;
  uint64_t transformer_depth = 1;
};

// Output of a down block and the tensors it hands to the up blocks: one per
// layer, then the down-sampled output (shared handles, not copies).
struct DownBlockOutput {
  Tensor x;
  std::vector<Tensor> skips;
};

class DownBlock {
 public:
  static Result<DownBlock> build(const WeightBuilder& vs, uint64_t in, uint64_t out,
                                 std::optional<uint64_t> time_channels,
                                 const DownBlockConfig& config);
  Result<DownBlockOutput> forward(const Tensor& x, const Tensor* temb) const;

 private:
  friend class CrossAttnDownBlock;
  std::vector<ResnetBlock> resnets_;
  std::optional<Downsampler> downsampler_;
};

class CrossAttnDownBlock {
 public:
  static Result<CrossAttnDownBlock> build(const WeightBuilder& vs, uint64_t in, uint64_t out,
                                          std::optional<uint64_t> time_channels, bool use_flash,
                                          const CrossAttnDownBlockConfig& config);
  Result<DownBlockOutput> forward(const Tensor& x, const Tensor* temb,
                                  const Tensor* context) const;

 private:
  DownBlock down_;
  std::vector<SpatialTransformer> attentions_;
};

// in: channels of the skip tensor taken last; prev_out: channels of x as it
// enters. The skip list is consumed from its end, one entry per layer;
// a list shorter than num_layers() is an error.
class UpBlock {
 public:
  static Result<UpBlock> build(const WeightBuilder& vs, uint64_t in, uint64_t prev_out,
                               uint64_t out, std::optional<uint64_t> time_channels,
                               const UpBlockConfig& config);
  Result<Tensor> forward(const Tensor& x, std::span<const Tensor> skips, const Tensor* temb,
                         std::optional<SpatialSize> size) const;
  size_t num_layers() const { return resnets_.size(); }

 private:
  friend class CrossAttnUpBlock;
  std::vector<ResnetBlock> resnets_;
  std::optional<Upsampler> upsampler_;
};

class CrossAttnUpBlock {
 public:
  static Result<CrossAttnUpBlock> build(const WeightBuilder& vs, uint64_t in, uint64_t prev_out,
                                        uint64_t out, std::optional<uint64_t> time_channels,
                                        bool use_flash, const CrossAttnUpBlockConfig& config);
  Result<Tensor> forward(const Tensor& x, std::span<const Tensor> skips, const Tensor* temb,
                         std::optional<SpatialSize> size, const Tensor* context) const;
  size_t num_layers() const { return up_.num_layers(); }

 private:
  UpBlock up_;
  std::vector<SpatialTransformer> attentions_;
};

class CrossAttnMidBlock {
 public:
  static Result<CrossAttnMidBlock> build(const WeightBuilder& vs, uint64_t channels,
                                         std::optional<uint64_t> time_channels, bool use_flash,
                                         const CrossAttnMidBlockConfig& config);
  Result<Tensor> forward(const Tensor& x, const Tensor* temb, const Tensor* context) const;

 private:
  std::vector<ResnetBlock> resnets_;
  std::vector<SpatialTransformer> attentions_;
};

}  // namespace qiro::models
