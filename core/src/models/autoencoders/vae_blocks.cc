/*
 * Implements the down, up and middle blocks from which the autoencoder's halves are assembled.
 * Each build function reads its layers from indexed weight lists, and forward runs them in that
 * order. The down and up blocks take their input by value and drop each map as soon as the next
 * exists, which bounds peak memory; the middle block keeps the side and width of its input and
 * places attention between resnets.
 */
#include "qiro/core/models/autoencoders/vae_blocks.h"

#include "qiro/base/try.h"
#include "qiro/tensor/tensor.h"

namespace qiro::models {

Result<EncoderDownBlock> EncoderDownBlock::build(const WeightBuilder& vs, uint64_t in, uint64_t out,
                                                 const EncoderDownBlockConfig& config) {
  EncoderDownBlock b;
  // The stack changes the width from in to out, so the downsampler below maps out to out. The
  // std::nullopt is the time embedding width: these resnets take none.
  QIRO_TRY(resnets, resnet_stack(vs, in, out, config.num_layers,
                                 resnet_config(out, std::nullopt, config.groups, config.eps,
                                               config.output_scale_factor)));
  b.resnets_ = std::move(resnets);
  if (config.add_downsample) {
    QIRO_TRY(d, Downsampler::build(weight_list_item(vs, "downsamplers", 0), out, out, config.downsample_padding));
    b.downsampler_ = std::move(d);
  }
  return b;
}

// The freed blocks the storage keeps for reuse go back to the system
// between layers and after a resampler: the next maps have other channel
// counts or sides, so kept they only add up (a 1024 × 1024 decode held
// about twice its live maps). Faulting the next maps in again costs little
// beside the convolutions that fill them.
Result<Tensor> EncoderDownBlock::forward(Tensor x) const {
  for (const auto& r : resnets_) {
    QIRO_TRY(y, r.forward_releasing(x));
    x = std::move(y);
    tensor::release_kept_storage();
  }
  if (!downsampler_) return x;
  QIRO_TRY(d, downsampler_->forward(x));
  // The input must be dropped before the release call: while x still refers to it, its storage is
  // in use and cannot be given back.
  x = Tensor();
  tensor::release_kept_storage();
  return d;
}

Result<DecoderUpBlock> DecoderUpBlock::build(const WeightBuilder& vs, uint64_t in, uint64_t out,
                                             const DecoderUpBlockConfig& config) {
  DecoderUpBlock b;
  QIRO_TRY(resnets, resnet_stack(vs, in, out, config.num_layers,
                                 resnet_config(out, std::nullopt, config.groups, config.eps,
                                               config.output_scale_factor)));
  b.resnets_ = std::move(resnets);
  if (config.add_upsample) {
    QIRO_TRY(u, Upsampler::build(weight_list_item(vs, "upsamplers", 0), out, out));
    b.upsampler_ = std::move(u);
  }
  return b;
}

// Same memory discipline as EncoderDownBlock::forward, and it matters more here, as the maps grow
// from block to block. The last block has no upsampler and returns the resnet output directly.
Result<Tensor> DecoderUpBlock::forward(Tensor x) const {
  for (const auto& r : resnets_) {
    QIRO_TRY(y, r.forward_releasing(x));
    x = std::move(y);
    tensor::release_kept_storage();
  }
  if (!upsampler_) return x;
  QIRO_TRY(u, upsampler_->forward(x, std::nullopt));
  x = Tensor();
  tensor::release_kept_storage();
  return u;
}

Result<VaeMidBlock> VaeMidBlock::build(const WeightBuilder& vs, uint64_t channels,
                                       std::optional<uint64_t> time_channels,
                                       const VaeMidBlockConfig& config) {
  VaeMidBlock b;
  const uint64_t g = mid_block_groups(config.groups, channels);
  const ResnetBlockConfig rc =
      resnet_config(std::nullopt, time_channels, g, config.eps, config.output_scale_factor);
  // The first resnet is built outside the loop, so there is always one more resnet than
  // attentions. One layer gives resnets 0 and 1 around attention 0; zero layers leave a single
  // resnet.
  QIRO_TRY(first, ResnetBlock::build(weight_list_item(vs, "resnets", 0), channels, rc));
  b.resnets_.push_back(std::move(first));
  AttentionBlockConfig ac;
  ac.head_channels = config.attn_head_channels;
  ac.num_groups = g;
  ac.output_rescale = config.output_scale_factor;
  ac.eps = config.eps;
  for (uint64_t i = 0; i < config.num_layers; ++i) {
    QIRO_TRY(a, AttentionBlock::build(weight_list_item(vs, "attentions", i), channels, ac));
    QIRO_TRY(r, ResnetBlock::build(weight_list_item(vs, "resnets", i + 1), channels, rc));
    b.attentions_.push_back(std::move(a));
    b.resnets_.push_back(std::move(r));
  }
  return b;
}

// temb may be null, as it is for the autoencoder, whose middle block is built without time
// channels.
Result<Tensor> VaeMidBlock::forward(const Tensor& x0, const Tensor* temb) const {
  QIRO_TRY(x1, resnets_[0].forward(x0, temb));
  Tensor x = std::move(x1);
  for (size_t i = 0; i < attentions_.size(); ++i) {
    QIRO_TRY(a, attentions_[i].forward(x));
    // The index i + 1 pairs each attention with the resnet after it and relies on build having
    // pushed both in step.
    QIRO_TRY(r, resnets_[i + 1].forward(a, temb));
    x = std::move(r);
  }
  return x;
}

}  // namespace qiro::models
