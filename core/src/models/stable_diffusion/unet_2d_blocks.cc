/*
 * Builds and runs the down, middle and up stages of a diffusion UNet from named weights. A down
 * stage returns its final tensor plus a list of intermediate skip tensors, while an up stage reads
 * a span of skips from its end and joins one to the input of each layer. The cross-attention
 * stages wrap a plain stage, borrow its resnets and resampler directly, and run one transformer
 * after each resnet. The middle stage needs no skips and alternates resnets with transformers.
 * Failures travel upwards as `Result` errors, so a half-built block is not returned.
 */
#include "qiro/core/models/stable_diffusion/unet_2d_blocks.h"

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/tensor/ops.h"

namespace qiro::models {

namespace {

SpatialTransformerConfig transformer_config(uint64_t depth, uint64_t groups, uint64_t context_dim,
                                            std::optional<uint64_t> slice, bool linear) {
  SpatialTransformerConfig c;
  c.depth = depth;
  c.num_groups = groups;
  c.context_dim = context_dim;
  c.slice_size = slice;
  c.linear_projection = linear;
  return c;
}

// Builds one transformer per layer, with weights under "attentions" item 0 to count - 1. The width
// of each head is `channels / heads`, so 320 channels with 8 heads give 40 per head. Zero heads is
// rejected first because that division would otherwise be undefined.
Result<std::vector<SpatialTransformer>> transformers(const WeightBuilder& vs, uint64_t count,
                                                     uint64_t channels, uint64_t heads,
                                                     bool use_flash,
                                                     const SpatialTransformerConfig& config) {
  if (heads == 0) {
    return tensor::make_error(fmt::format("block \"{}\": zero attention heads", vs.prefix()));
  }
  std::vector<SpatialTransformer> out;
  for (uint64_t i = 0; i < count; ++i) {
    QIRO_TRY(t, SpatialTransformer::build(weight_list_item(vs, "attentions", i), channels, heads,
                                          channels / heads, use_flash, config));
    out.push_back(std::move(t));
  }
  return out;
}

// Joins x with the skip for layer i, counted from the end of the span: with three skips, layer 0
// takes index 2 and layer 2 takes index 0. The concat runs along dimension 1, the channels, so the
// other dimensions of x and the skip must agree. The index would wrap if i reached `skips.size()`,
// which is why both forward methods call check_skips before their loops.
Result<Tensor> skip_concat(const Tensor& x, std::span<const Tensor> skips, size_t i) {
  QIRO_TRY(cat, tensor::cat({x, skips[skips.size() - 1 - i]}, 1));
  return tensor::contiguous(cat);
}

// Extra skips are accepted. Since skip_concat counts from the end, the surplus ones at the front
// of the span simply stay unread.
Result<void> check_skips(std::span<const Tensor> skips, size_t layers) {
  if (skips.size() < layers) {
    return tensor::make_error(
        fmt::format("up block: {} skip tensors for {} layers", skips.size(), layers));
  }
  return {};
}

}  // namespace

Result<DownBlock> DownBlock::build(const WeightBuilder& vs, uint64_t in, uint64_t out,
                                   std::optional<uint64_t> time_channels,
                                   const DownBlockConfig& config) {
  DownBlock b;
  QIRO_TRY(resnets, resnet_stack(vs, in, out, config.num_layers,
                                 resnet_config(out, time_channels, 32, config.eps,
                                               config.output_scale_factor)));
  b.resnets_ = std::move(resnets);
  if (config.add_downsample) {
    // The downsampler maps `out` to `out` channels, because the resnets before it have already
    // changed the width.
    QIRO_TRY(d, Downsampler::build(weight_list_item(vs, "downsamplers", 0), out, out, config.downsample_padding));
    b.downsampler_ = std::move(d);
  }
  return b;
}

// Records one skip per resnet and one more after the downsampler, so two resnets with a
// downsampler yield three skips. The input x0 is not recorded; a caller that needs it as a skip
// has to keep it itself. When any layer ran, the last skip and `out.x` hold the same result.
Result<DownBlockOutput> DownBlock::forward(const Tensor& x0, const Tensor* temb) const {
  DownBlockOutput out{x0, {}};
  for (const auto& r : resnets_) {
    QIRO_TRY(y, r.forward(out.x, temb));
    out.x = std::move(y);
    out.skips.push_back(out.x);
  }
  if (downsampler_) {
    QIRO_TRY(y, downsampler_->forward(out.x));
    out.x = std::move(y);
    out.skips.push_back(out.x);
  }
  return out;
}

// The inner DownBlock and the transformers read from the same weight prefix, so "resnets",
// "downsamplers" and "attentions" are siblings there. Both get `num_layers` items, which lets
// forward index the two lists with one counter.
Result<CrossAttnDownBlock> CrossAttnDownBlock::build(const WeightBuilder& vs, uint64_t in,
                                                     uint64_t out,
                                                     std::optional<uint64_t> time_channels,
                                                     bool use_flash,
                                                     const CrossAttnDownBlockConfig& config) {
  CrossAttnDownBlock b;
  QIRO_TRY(down, DownBlock::build(vs, in, out, time_channels, config.down));
  QIRO_TRY(attns, transformers(vs, config.down.num_layers, out, config.attn_heads, use_flash,
                               transformer_config(config.transformer_depth, config.down.groups,
                                                  config.cross_attention_dim,
                                                  config.sliced_attention_size,
                                                  config.use_linear_projection)));
  b.down_ = std::move(down);
  b.attentions_ = std::move(attns);
  return b;
}

// Walks the inner block's resnets itself instead of calling its forward, since a transformer has
// to run between consecutive resnets. The skip stored for a layer is therefore the transformer's
// output, not the resnet's.
Result<DownBlockOutput> CrossAttnDownBlock::forward(const Tensor& x0, const Tensor* temb,
                                                    const Tensor* context) const {
  DownBlockOutput out{x0, {}};
  for (size_t i = 0; i < down_.resnets_.size(); ++i) {
    QIRO_TRY(y, down_.resnets_[i].forward(out.x, temb));
    QIRO_TRY(z, attentions_[i].forward(y, context));
    out.x = std::move(z);
    out.skips.push_back(out.x);
  }
  if (down_.downsampler_) {
    QIRO_TRY(y, down_.downsampler_->forward(out.x));
    out.x = std::move(y);
    out.skips.push_back(out.x);
  }
  return out;
}

// Each resnet is built for the width of its concatenated input. With in = 320, prev_out = 1280,
// out = 640 and three layers, the inputs are 1280 + 640 = 1920, then 640 + 640 = 1280, then 640 +
// 320 = 960 channels.
Result<UpBlock> UpBlock::build(const WeightBuilder& vs, uint64_t in, uint64_t prev_out,
                               uint64_t out, std::optional<uint64_t> time_channels,
                               const UpBlockConfig& config) {
  UpBlock b;
  const ResnetBlockConfig rc =
      resnet_config(out, time_channels, 32, config.eps, config.output_scale_factor);
  for (uint64_t i = 0; i < config.num_layers; ++i) {
    // Layer 0 receives the output of the preceding stage; later layers receive what the previous
    // resnet here produced.
    const uint64_t x_channels = i == 0 ? prev_out : out;
    // Skips are read newest first, so the last layer gets the oldest one, which must have `in`
    // channels. With a single layer both special cases apply and the input is prev_out + in.
    const uint64_t skip_channels = i + 1 == config.num_layers ? in : out;
    QIRO_TRY(r, ResnetBlock::build(weight_list_item(vs, "resnets", i), x_channels + skip_channels, rc));
    b.resnets_.push_back(std::move(r));
  }
  if (config.add_upsample) {
    QIRO_TRY(u, Upsampler::build(weight_list_item(vs, "upsamplers", 0), out, out));
    b.upsampler_ = std::move(u);
  }
  return b;
}

// Needs at least as many skips as resnets, ordered oldest to newest. `size` goes to the upsampler
// and has no effect on a block built without one.
Result<Tensor> UpBlock::forward(const Tensor& x0, std::span<const Tensor> skips, const Tensor* temb,
                                std::optional<SpatialSize> size) const {
  QIRO_TRY_VOID(check_skips(skips, resnets_.size()));
  Tensor x = x0;
  for (size_t i = 0; i < resnets_.size(); ++i) {
    QIRO_TRY(cat, skip_concat(x, skips, i));
    QIRO_TRY(y, resnets_[i].forward(cat, temb));
    x = std::move(y);
  }
  if (upsampler_) return upsampler_->forward(x, size);
  return x;
}

Result<CrossAttnUpBlock> CrossAttnUpBlock::build(const WeightBuilder& vs, uint64_t in,
                                                 uint64_t prev_out, uint64_t out,
                                                 std::optional<uint64_t> time_channels,
                                                 bool use_flash,
                                                 const CrossAttnUpBlockConfig& config) {
  CrossAttnUpBlock b;
  QIRO_TRY(up, UpBlock::build(vs, in, prev_out, out, time_channels, config.up));
  QIRO_TRY(attns, transformers(vs, config.up.num_layers, out, config.attn_heads, use_flash,
                               transformer_config(config.transformer_depth, config.up.groups,
                                                  config.cross_attention_dim,
                                                  config.sliced_attention_size,
                                                  config.use_linear_projection)));
  b.up_ = std::move(up);
  b.attentions_ = std::move(attns);
  return b;
}

// Repeats the loop of UpBlock::forward rather than calling it, so that the transformer can run on
// each resnet's output before the next skip is joined.
Result<Tensor> CrossAttnUpBlock::forward(const Tensor& x0, std::span<const Tensor> skips,
                                         const Tensor* temb, std::optional<SpatialSize> size,
                                         const Tensor* context) const {
  QIRO_TRY_VOID(check_skips(skips, up_.resnets_.size()));
  Tensor x = x0;
  for (size_t i = 0; i < up_.resnets_.size(); ++i) {
    QIRO_TRY(cat, skip_concat(x, skips, i));
    QIRO_TRY(y, up_.resnets_[i].forward(cat, temb));
    QIRO_TRY(z, attentions_[i].forward(y, context));
    x = std::move(z);
  }
  if (up_.upsampler_) return up_.upsampler_->forward(x, size);
  return x;
}

// Creates `num_layers` transformers and one resnet more, because each transformer sits between two
// resnets. One layer gives resnet 0, attention 0, resnet 1. Input and output widths have to match
// throughout, as every part is built for the same `channels`.
Result<CrossAttnMidBlock> CrossAttnMidBlock::build(const WeightBuilder& vs, uint64_t channels,
                                                   std::optional<uint64_t> time_channels,
                                                   bool use_flash,
                                                   const CrossAttnMidBlockConfig& config) {
  CrossAttnMidBlock b;
  // This block builds its transformers without the shared helper, so it needs its own guard ahead
  // of the division by the head count.
  if (config.attn_heads == 0) {
    return tensor::make_error(fmt::format("block \"{}\": zero attention heads", vs.prefix()));
  }
  // The group count is worked out once and shared by the resnets and the transformers.
  const uint64_t g = mid_block_groups(config.groups, channels);
  const ResnetBlockConfig rc =
      resnet_config(std::nullopt, time_channels, g, config.eps, config.output_scale_factor);
  QIRO_TRY(first, ResnetBlock::build(weight_list_item(vs, "resnets", 0), channels, rc));
  b.resnets_.push_back(std::move(first));
  const SpatialTransformerConfig tc =
      transformer_config(config.transformer_depth, g, config.cross_attention_dim,
                         config.sliced_attention_size, config.use_linear_projection);
  for (uint64_t i = 0; i < config.num_layers; ++i) {
    QIRO_TRY(t, SpatialTransformer::build(weight_list_item(vs, "attentions", i), channels, config.attn_heads,
                                          channels / config.attn_heads, use_flash, tc));
    QIRO_TRY(r, ResnetBlock::build(weight_list_item(vs, "resnets", i + 1), channels, rc));
    b.attentions_.push_back(std::move(t));
    b.resnets_.push_back(std::move(r));
  }
  return b;
}

// Resnet 0 runs unconditionally, even with no transformers; build puts it in place before anything
// else. After that, transformer i feeds resnet i + 1, which relies on the list of resnets being
// exactly one longer.
Result<Tensor> CrossAttnMidBlock::forward(const Tensor& x0, const Tensor* temb,
                                          const Tensor* context) const {
  QIRO_TRY(x1, resnets_[0].forward(x0, temb));
  Tensor x = std::move(x1);
  for (size_t i = 0; i < attentions_.size(); ++i) {
    QIRO_TRY(a, attentions_[i].forward(x, context));
    QIRO_TRY(r, resnets_[i + 1].forward(a, temb));
    x = std::move(r);
  }
  return x;
}

}  // namespace qiro::models
