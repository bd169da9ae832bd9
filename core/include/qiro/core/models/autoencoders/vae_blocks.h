#pragma once
// The stages the autoencoders are assembled from: the encoder's down
// blocks, the decoder's up blocks and the middle block with its attention.
// Each is built from the weight builder at its own prefix, immutable
// afterwards; forward is thread-safe. Tensors are (batch, channels, height,
// width).

#include <cstdint>
#include <optional>
#include <vector>

#include "qiro/core/models/common/attention.h"
#include "qiro/core/models/common/resampling.h"
#include "qiro/core/models/common/resnet.h"

namespace qiro::models {

struct EncoderDownBlockConfig {
  uint64_t num_layers = 1;
  double eps = 1e-6;
  uint64_t groups = 32;
  double output_scale_factor = 1.0;
  bool add_downsample = true;
  uint64_t downsample_padding = 1;
};

class EncoderDownBlock {
 public:
  static Result<EncoderDownBlock> build(const WeightBuilder& vs, uint64_t in, uint64_t out,
                                        const EncoderDownBlockConfig& config);
  // Takes x by value so a caller that moves it in frees it after the first
  // layer (the VAE's full-resolution maps are large).
  Result<Tensor> forward(Tensor x) const;

 private:
  std::vector<ResnetBlock> resnets_;
  std::optional<Downsampler> downsampler_;
};

struct DecoderUpBlockConfig {
  uint64_t num_layers = 1;
  double eps = 1e-6;
  uint64_t groups = 32;
  double output_scale_factor = 1.0;
  bool add_upsample = true;
};

class DecoderUpBlock {
 public:
  static Result<DecoderUpBlock> build(const WeightBuilder& vs, uint64_t in, uint64_t out,
                                      const DecoderUpBlockConfig& config);
  // x by value, as for EncoderDownBlock.
  Result<Tensor> forward(Tensor x) const;

 private:
  std::vector<ResnetBlock> resnets_;
  std::optional<Upsampler> upsampler_;
};

struct VaeMidBlockConfig {
  uint64_t num_layers = 1;
  double eps = 1e-6;
  // Absent: min(channels / 4, 32).
  std::optional<uint64_t> groups;
  std::optional<uint64_t> attn_head_channels;
  double output_scale_factor = 1.0;
};

class VaeMidBlock {
 public:
  static Result<VaeMidBlock> build(const WeightBuilder& vs, uint64_t channels,
                                   std::optional<uint64_t> time_channels,
                                   const VaeMidBlockConfig& config);
  Result<Tensor> forward(const Tensor& x, const Tensor* temb) const;

 private:
  std::vector<ResnetBlock> resnets_;  // the first, then one per pair
  std::vector<AttentionBlock> attentions_;
};

}  // namespace qiro::models
