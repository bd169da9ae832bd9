/*
 * Builds and runs residual convolution blocks: two rounds of group norm, SiLU and 3x3 convolution
 * whose output is added to the input or to a projection of it. A time embedding can be added
 * between the rounds. The config settles the optional layers at build time, and the forward calls
 * share one routine that follows what was built.
 */
#include "qiro/core/models/common/resnet.h"

#include <algorithm>
#include <string>

#include "qiro/base/try.h"

namespace qiro::models {

Result<ResnetBlock> ResnetBlock::build(const WeightBuilder& vs, uint64_t in_channels,
                                       const ResnetBlockConfig& config) {
  ResnetBlock b;
  const auto in = static_cast<int64_t>(in_channels);
  const auto out = static_cast<int64_t>(config.out_channels.value_or(in_channels));
  const tensor::Conv2dParams same{.stride = 1, .padding = 1};
  QIRO_TRY(norm1, load_group_norm(vs.pp("norm1"), int64_t(config.groups), in, config.eps));
  QIRO_TRY(conv1, load_conv2d(vs.pp("conv1"), in, out, 3, same));
  QIRO_TRY(norm2, load_group_norm(vs.pp("norm2"), int64_t(config.groups_out.value_or(config.groups)),
                                  out, config.eps));
  QIRO_TRY(conv2, load_conv2d(vs.pp("conv2"), out, out, 3, same));
  b.norm1_ = std::move(norm1);
  b.conv1_ = std::move(conv1);
  b.norm2_ = std::move(norm2);
  b.conv2_ = std::move(conv2);
  // Without an explicit setting, the 1x1 projection exists only when the channel counts differ,
  // since the final sum needs matching shapes.
  if (config.use_shortcut.value_or(in != out)) {
    QIRO_TRY(sc, load_conv2d(vs.pp(config.shortcut_name), in, out, 1, {}));
    b.conv_shortcut_ = std::move(sc);
  }
  if (config.time_channels) {
    QIRO_TRY(proj, load_linear(vs.pp("time_emb_proj"), int64_t(*config.time_channels), out, true));
    b.time_emb_proj_ = std::move(proj);
  }
  b.out_channels_ = uint64_t(out);
  b.config_ = config;
  return b;
}

Result<Tensor> ResnetBlock::forward(const Tensor& x, const Tensor* temb) const { return run(x, temb, false); }

Result<Tensor> ResnetBlock::forward_releasing(const Tensor& x) const { return run(x, nullptr, true); }

Result<Tensor> ResnetBlock::run(const Tensor& x, const Tensor* temb, bool release) const {
  QIRO_TRY(h1, norm_silu_conv(norm1_, conv1_, x));
  if (release) tensor::release_kept_storage();
  Tensor h = std::move(h1);
  // Skipped without an error unless an embedding is passed and a projection was built.
  if (temb && time_emb_proj_) {
    QIRO_TRY(t, tensor::silu(*temb));
    QIRO_TRY(p, time_emb_proj_->forward(t));
    // Batch by channels becomes batch by channels by 1 by 1, so one value per channel spreads over
    // the whole map.
    QIRO_TRY(p4, tensor::reshape(p, {p.dim(0), p.dim(1), 1, 1}));
    QIRO_TRY(p4t, match_type(p4, h));
    QIRO_TRY(sum, tensor::add(h, p4t));
    h = std::move(sum);
  }
  QIRO_TRY(h2, norm_silu_conv(norm2_, conv2_, h));
  // h still refers to the first round's map, so it is dropped before the release call.
  h = Tensor();
  if (release) tensor::release_kept_storage();
  Tensor shortcut = x;
  if (conv_shortcut_) {
    QIRO_TRY(s, conv_shortcut_->forward(x));
    shortcut = std::move(s);
  }
  QIRO_TRY(sum, tensor::add(shortcut, h2));
  // A factor of 1 (every block of these models) costs no pass over the map.
  if (config_.output_scale_factor == 1.0) return sum;
  return tensor::affine(sum, 1.0 / config_.output_scale_factor, 0.0);
}

WeightBuilder weight_list_item(const WeightBuilder& vs, std::string_view list, uint64_t i) {
  return vs.pp(list).pp(std::to_string(i));
}

// Without a set count, uses a quarter of the channels up to 32: 64 channels give 16 groups, 320
// give 32.
uint64_t mid_block_groups(std::optional<uint64_t> groups, uint64_t channels) {
  return groups.value_or(std::min<uint64_t>(channels / 4, 32));
}

ResnetBlockConfig resnet_config(std::optional<uint64_t> out, std::optional<uint64_t> time_channels,
                                uint64_t groups, double eps, double scale) {
  ResnetBlockConfig c;
  c.out_channels = out;
  c.time_channels = time_channels;
  c.groups = groups;
  c.eps = eps;
  c.output_scale_factor = scale;
  return c;
}

Result<std::vector<ResnetBlock>> resnet_stack(const WeightBuilder& vs, uint64_t in, uint64_t out,
                                              uint64_t layers, const ResnetBlockConfig& config) {
  std::vector<ResnetBlock> resnets;
  for (uint64_t i = 0; i < layers; ++i) {
    // The first block goes from in to out and later ones take out as their input width, so with
    // more than one layer the config's out_channels must equal out.
    QIRO_TRY(r, ResnetBlock::build(weight_list_item(vs, "resnets", i), i == 0 ? in : out, config));
    resnets.push_back(std::move(r));
  }
  return resnets;
}

}  // namespace qiro::models
