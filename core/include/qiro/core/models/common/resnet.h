#pragma once
// The residual convolution block of the UNet and the VAE: two stages of
// group norm, SiLU and 3×3 convolution, the time embedding added between
// them, a shortcut (the input, or a 1×1 convolution) and a scaled sum.
// Immutable once built; forward is thread-safe. Also what the blocks built
// of ResNets (the autoencoders' and the UNet's) share: their stacks and
// the names of their lists.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "qiro/core/models/common/nn.h"

namespace qiro::models {

struct ResnetBlockConfig {
  // Absent: the input channel count.
  std::optional<uint64_t> out_channels;
  // Present: the block owns "time_emb_proj" (time_channels → out).
  std::optional<uint64_t> time_channels;
  uint64_t groups = 32;
  // Groups of the second norm; absent: `groups`.
  std::optional<uint64_t> groups_out;
  double eps = 1e-6;
  // Forces the 1×1 shortcut on or off; absent: on when in ≠ out.
  std::optional<bool> use_shortcut;
  // Where the shortcut's weights are ("nin_shortcut" in checkpoints of the
  // original autoencoder layout).
  std::string_view shortcut_name = "conv_shortcut";
  // The result is multiplied by 1 / output_scale_factor.
  double output_scale_factor = 1.0;
};

class ResnetBlock {
 public:
  // Reads "norm1", "conv1", "norm2", "conv2", then the shortcut and
  // "time_emb_proj" when the block has them, under `vs`.
  static Result<ResnetBlock> build(const WeightBuilder& vs, uint64_t in_channels,
                                   const ResnetBlockConfig& config);

  // x (batch, in, h, w); temb (batch, time_channels) or null. A block
  // without a time projection ignores temb. Returns (batch, out, h, w).
  Result<Tensor> forward(const Tensor& x, const Tensor* temb) const;
  // The same, handing the freed blocks the storage keeps back to the system
  // after each convolution: for maps of gigabytes that run once (an
  // autoencoder's), where the blocks one convolution frees fit none of the
  // next one's maps. The same values.
  Result<Tensor> forward_releasing(const Tensor& x) const;

  uint64_t out_channels() const { return out_channels_; }

 private:
  Result<Tensor> run(const Tensor& x, const Tensor* temb, bool release) const;

  GroupNorm norm1_;
  Conv2d conv1_;
  GroupNorm norm2_;
  Conv2d conv2_;
  std::optional<Conv2d> conv_shortcut_;
  std::optional<Linear> time_emb_proj_;
  uint64_t out_channels_ = 0;
  ResnetBlockConfig config_;
};

// The builder of item `i` of the list `list` under `vs` ("resnets.0").
WeightBuilder weight_list_item(const WeightBuilder& vs, std::string_view list, uint64_t i);
// The group count of a middle block: `groups`, or min(channels / 4, 32).
uint64_t mid_block_groups(std::optional<uint64_t> groups, uint64_t channels);
// A configuration of these values, the rest left at their defaults.
ResnetBlockConfig resnet_config(std::optional<uint64_t> out, std::optional<uint64_t> time_channels,
                                uint64_t groups, double eps, double scale);
// The `layers` ResNets "resnets.{i}" of a stack: in → out, then out → out.
Result<std::vector<ResnetBlock>> resnet_stack(const WeightBuilder& vs, uint64_t in, uint64_t out,
                                              uint64_t layers, const ResnetBlockConfig& config);

}  // namespace qiro::models
