/*
 * Builds and runs the UNet that predicts noise from latents, a timestep and text states. unet_new
 * checks the config and loads the blocks into a UnetModelImpl that is read-only from then on. A
 * forward pass turns the timestep into an embedding that all blocks share, goes down the levels
 * while collecting skip tensors, through the middle block, and up again while using the skips from
 * the end of the list. The widths and layer counts chosen while building must mirror each other on
 * the way down and up, or the skips do not fit.
 */
#include "qiro/core/models/stable_diffusion/unet_2d.h"

#include <cmath>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/models/stable_diffusion/unet_2d_blocks.h"
#include "qiro/tensor/ops.h"

namespace qiro::models {

using tensor::DType;

// Each level gives its channels, transformer depth and attention heads. The first has no depth, so
// it is built from plain blocks without cross-attention. The heads grow with the channels, which
// leaves 64 channels per head on every level: 320 / 5, 640 / 10 and 1280 / 20.
UnetConfig unet_xl_config() {
  UnetConfig c;
  c.levels = {{320, std::nullopt, 5}, {640, 2, 10}, {1280, 10, 20}};
  return c;
}

// Filled in by unet_new and then shared as const, so copies of a model refer to the same weights.
// On success mid_block is set, which is why the forward pass reads it unchecked.
struct UnetModelImpl {
  using Down = std::variant<DownBlock, CrossAttnDownBlock>;
  using Up = std::variant<UpBlock, CrossAttnUpBlock>;

  Conv2d conv_in;
  TimestepEncoding time_proj;
  TimeEmbeddingMlp time_embedding;
  // Present exactly when the config has an addition; the forward pass uses it to decide whether
  // added conditions are required or refused.
  std::optional<TimeEmbeddingMlp> add_embedding;
  std::vector<Down> down_blocks;
  std::optional<CrossAttnMidBlock> mid_block;
  std::vector<Up> up_blocks;
  GroupNorm conv_norm_out;
  Conv2d conv_out;
  UnetConfig config;
  uint64_t in_channels = 0;
  uint64_t out_channels = 0;
  size_t skip_count = 0;
};

// The way for the free functions here to reach a model's implementation and to make a model from
// one.
struct UnetAccess {
  static const UnetModelImpl& impl(const UnetModel& m) { return *m.impl_; }
  static UnetModel make(std::shared_ptr<const UnetModelImpl> impl) { return UnetModel(std::move(impl)); }
};

const UnetConfig& UnetModel::config() const { return impl_->config; }
uint64_t UnetModel::in_channels() const { return impl_->in_channels; }
uint64_t UnetModel::out_channels() const { return impl_->out_channels; }
size_t UnetModel::skip_count() const { return impl_->skip_count; }

// Sinusoidal encoding: timestep t becomes the cosines and sines of t times a falling row of
// frequencies, giving one row of `channels` numbers per timestep.
Result<Tensor> timestep_encoding_forward(const TimestepEncoding& encoding, const Tensor& timesteps) {
  if (timesteps.rank() != 1 || !tensor::is_float(timesteps.dtype())) {
    return tensor::make_error(fmt::format("timestep encoding: timesteps {} must be one float axis",
                                          timesteps.debug_string()));
  }
  const auto half = static_cast<int64_t>(encoding.channels / 2);
  QIRO_TRY(k, tensor::arange(0, double(half), 1, DType::kF32));
  QIRO_TRY(scaled, tensor::mul_scalar(k, -9.210340371976184));
  // The frequencies are exp(-9.21 * k / (half - freq_shift)). With half = 160 and no shift, k = 0
  // gives 1 and k = 80 gives about 0.01. They are computed in F32 and converted afterwards,
  // whatever type the timesteps have.
  QIRO_TRY(freq_arg, tensor::mul_scalar(scaled, 1.0 / (double(half) - encoding.freq_shift)));
  QIRO_TRY(freqs32, tensor::exp(freq_arg));
  QIRO_TRY(freqs, tensor::to_dtype(freqs32, timesteps.dtype()));
  QIRO_TRY(t2, tensor::reshape(timesteps, {timesteps.dim(0), 1}));
  QIRO_TRY(f2, tensor::reshape(freqs, {1, half}));
  // A column of timesteps times a row of frequencies broadcasts to {timesteps, half}.
  QIRO_TRY(e, tensor::mul(t2, f2));
  QIRO_TRY(c, tensor::cos(e));
  QIRO_TRY(s, tensor::sin(e));
  QIRO_TRY(both, encoding.cos_first ? tensor::cat({c, s}, -1) : tensor::cat({s, c}, -1));
  // Halving an odd width loses one column: 321 gives 160 cosines and 160 sines, and a zero column
  // makes up the rest.
  if (encoding.channels % 2 == 1) return tensor::pad(both, -1, 0, 1);
  return both;
}

Result<TimeEmbeddingMlp> timestep_embedding_new(const WeightBuilder& vs, uint64_t channels,
                                                uint64_t time_embed_dim) {
  QIRO_TRY(l1, load_linear(vs.pp("linear_1"), int64_t(channels), int64_t(time_embed_dim), true));
  QIRO_TRY(l2, load_linear(vs.pp("linear_2"), int64_t(time_embed_dim), int64_t(time_embed_dim), true));
  return TimeEmbeddingMlp{std::move(l1), std::move(l2)};
}

Result<Tensor> time_embedding_forward(const TimeEmbeddingMlp& mlp, const Tensor& encoding) {
  QIRO_TRY(h, mlp.linear_1.forward(encoding));
  QIRO_TRY(a, tensor::silu(h));
  return mlp.linear_2.forward(a);
}

namespace {

Result<void> check_config(const UnetConfig& c) {
  // At least one level is needed because unet_new reads the first and the last. The upper limit
  // keeps the shift by levels - 1 in the forward pass below the 64 bits of its operand.
  if (c.levels.empty() || c.levels.size() > 64) {
    return tensor::make_error(fmt::format("unet: {} levels (1 to 64 allowed)", c.levels.size()));
  }
  for (size_t i = 0; i < c.levels.size(); ++i) {
    const auto& l = c.levels[i];
    // The last level needs heads even without a transformer of its own, because the middle block
    // takes its head count from there.
    if ((l.transformer_depth || i + 1 == c.levels.size()) && l.attn_heads == 0) {
      return tensor::make_error(fmt::format("unet: level {} has zero attention heads", i));
    }
  }
  return {};
}

std::optional<uint64_t> level_slice(const UnetConfig& c, const UnetLevelSpec& level) {
  // A slice size of 0 is a request to choose one: half the level's heads, so 10 heads give 5. An
  // unset size stays unset.
  if (c.attention_slice_size && *c.attention_slice_size == 0) return level.attn_heads / 2;
  return c.attention_slice_size;
}

}  // namespace

Result<UnetModel> unet_new(const WeightBuilder& vs, uint64_t in_channels, uint64_t out_channels,
                           bool use_flash, const UnetConfig& config) {
  QIRO_TRY_VOID(check_config(config));
  auto m = std::make_shared<UnetModelImpl>();
  const auto& levels = config.levels;
  const size_t n = levels.size();
  const uint64_t c0 = levels[0].out_channels;
  const uint64_t cl = levels[n - 1].out_channels;
  // Width of the time embedding, 1280 for a first level of 320. The blocks and the added embedding
  // are all built for this width.
  const uint64_t t = 4 * c0;
  QIRO_TRY(conv_in, load_conv2d(vs.pp("conv_in"), int64_t(in_channels), int64_t(c0), 3,
                                {.stride = 1, .padding = 1}));
  m->conv_in = std::move(conv_in);
  m->time_proj = TimestepEncoding{c0, config.freq_shift, config.cos_first};
  QIRO_TRY(temb, timestep_embedding_new(vs.pp("time_embedding"), c0, t));
  m->time_embedding = std::move(temb);
  if (config.addition) {
    const auto& a = *config.addition;
    // The input width has to equal what added_embedding joins: the text columns plus one encoding
    // per time id. For instance, 1280 text columns and 6 ids of 256 make 2816.
    QIRO_TRY(add, timestep_embedding_new(vs.pp("add_embedding"),
                                         a.text_embed_dim + a.num_time_ids * a.time_embed_dim, t));
    m->add_embedding = std::move(add);
  }

  // Starts at 1 for the output of conv_in. Three levels of two layers then add 2 per level and 1
  // for each of the two downsamplers, which makes 9.
  size_t skips = 1;
  for (size_t i = 0; i < n; ++i) {
    const WeightBuilder bvs = vs.pp("down_blocks").pp(std::to_string(i));
    const uint64_t in = i == 0 ? c0 : levels[i - 1].out_channels;
    const uint64_t out = levels[i].out_channels;
    DownBlockConfig dc;
    dc.num_layers = config.layers_per_block;
    dc.eps = config.norm_eps;
    dc.groups = config.norm_groups;
    dc.output_scale_factor = 1.0;
    // The last level keeps its resolution, so n levels halve the size n - 1 times.
    dc.add_downsample = i + 1 < n;
    dc.downsample_padding = config.downsample_padding;
    skips += dc.num_layers + (dc.add_downsample ? 1 : 0);
    if (levels[i].transformer_depth) {
      CrossAttnDownBlockConfig xc;
      xc.down = dc;
      xc.attn_heads = levels[i].attn_heads;
      xc.cross_attention_dim = config.cross_attention_dim;
      xc.sliced_attention_size = level_slice(config, levels[i]);
      xc.use_linear_projection = config.linear_projection;
      xc.transformer_depth = *levels[i].transformer_depth;
      QIRO_TRY(b, CrossAttnDownBlock::build(bvs, in, out, t, use_flash, xc));
      m->down_blocks.emplace_back(std::move(b));
    } else {
      QIRO_TRY(b, DownBlock::build(bvs, in, out, t, dc));
      m->down_blocks.emplace_back(std::move(b));
    }
  }
  m->skip_count = skips;

  CrossAttnMidBlockConfig mc;
  mc.num_layers = 1;
  mc.eps = config.norm_eps;
  mc.groups = config.norm_groups;
  mc.attn_heads = levels[n - 1].attn_heads;
  mc.output_scale_factor = config.mid_block_output_scale;
  mc.cross_attention_dim = config.cross_attention_dim;
  mc.use_linear_projection = config.linear_projection;
  // The middle block has a transformer even when the last level has none; its depth is then 1.
  mc.transformer_depth = levels[n - 1].transformer_depth.value_or(1);
  QIRO_TRY(mid, CrossAttnMidBlock::build(vs.pp("mid_block"), cl, t, use_flash, mc));
  m->mid_block = std::move(mid);

  for (size_t i = 0; i < n; ++i) {
    const WeightBuilder bvs = vs.pp("up_blocks").pp(std::to_string(i));
    // Up blocks go through the levels backwards. For 320, 640 and 1280, the (in, prev_out, out)
    // triples are (640, 1280, 1280), (320, 1280, 640) and (320, 640, 320). `in` is the next
    // shallower level's width, and the last block falls back to level 0 because n - i - 2 would
    // wrap.
    const UnetLevelSpec& level = levels[n - 1 - i];
    const uint64_t prev_out = i == 0 ? cl : levels[n - i].out_channels;
    const uint64_t in = i + 1 == n ? levels[0].out_channels : levels[n - i - 2].out_channels;
    const uint64_t out = level.out_channels;
    UpBlockConfig uc;
    // One layer more than on the way down, since each level must also use up a downsampler's
    // output or that of conv_in. Three levels of 3 layers consume the 9 skips counted above.
    uc.num_layers = config.layers_per_block + 1;
    uc.eps = config.norm_eps;
    uc.groups = config.norm_groups;
    uc.output_scale_factor = 1.0;
    // Matches the way down: as many upsamplers as downsamplers, and none in the last block.
    uc.add_upsample = i + 1 < n;
    if (level.transformer_depth) {
      CrossAttnUpBlockConfig xc;
      xc.up = uc;
      xc.attn_heads = level.attn_heads;
      xc.cross_attention_dim = config.cross_attention_dim;
      xc.sliced_attention_size = level_slice(config, level);
      xc.use_linear_projection = config.linear_projection;
      xc.transformer_depth = *level.transformer_depth;
      QIRO_TRY(b, CrossAttnUpBlock::build(bvs, in, prev_out, out, t, use_flash, xc));
      m->up_blocks.emplace_back(std::move(b));
    } else {
      QIRO_TRY(b, UpBlock::build(bvs, in, prev_out, out, t, uc));
      m->up_blocks.emplace_back(std::move(b));
    }
  }

  QIRO_TRY(norm_out, load_group_norm(vs.pp("conv_norm_out"), int64_t(config.norm_groups),
                                     int64_t(c0), config.norm_eps));
  m->conv_norm_out = std::move(norm_out);
  QIRO_TRY(conv_out, load_conv2d(vs.pp("conv_out"), int64_t(c0), int64_t(out_channels), 3,
                                 {.stride = 1, .padding = 1}));
  m->conv_out = std::move(conv_out);
  m->config = config;
  m->in_channels = in_channels;
  m->out_channels = out_channels;
  return UnetAccess::make(std::move(m));
}

Result<Tensor> unet_forward(const UnetModel& model, const Tensor& latents, double timestep,
                            const Tensor& text, const UnetAddedConditions* added) {
  return unet_forward_with_residuals(model, latents, timestep, text, added, std::nullopt, nullptr);
}

namespace {

// The added conditioning's contribution to the time embedding: the pooled
// text embedding beside the encoded size numbers, through add_embedding.
Result<Tensor> added_embedding(const UnetModelImpl& m, const UnetAddedConditions& added,
                               const Tensor& like) {
  // Read without a test: the caller has already matched `added` against add_embedding, which
  // exists only when the config has an addition.
  const auto& a = *m.config.addition;
  const int64_t batch = like.dim(0);
  if (added.text_embeds.rank() != 2 || added.text_embeds.dim(0) != batch ||
      added.text_embeds.dim(1) != int64_t(a.text_embed_dim) || added.time_ids.rank() != 2 ||
      added.time_ids.dim(0) != batch || added.time_ids.dim(1) != int64_t(a.num_time_ids)) {
    return tensor::make_error(fmt::format(
        "unet: added conditions {} and {} do not fit batch {} ({} text columns, {} time ids)",
        tensor::dims_text(added.text_embeds.shape()), tensor::dims_text(added.time_ids.shape()),
        batch, a.text_embed_dim, a.num_time_ids));
  }
  QIRO_TRY(ids, tensor::to_dtype(added.time_ids, like.dtype()));
  // The encoding takes a single axis, so the ids of all batch entries are laid end to end: 2 rows
  // of 6 become 12 values. The 12 encodings are then folded back into 2 rows before they join the
  // text.
  QIRO_TRY(flat, tensor::reshape(ids, {batch * int64_t(a.num_time_ids)}));
  QIRO_TRY(enc, timestep_encoding_forward(TimestepEncoding{a.time_embed_dim, 0.0, true}, flat));
  QIRO_TRY(time_embeds, tensor::reshape(enc, {batch, int64_t(a.num_time_ids * a.time_embed_dim)}));
  QIRO_TRY(text, tensor::to_dtype(added.text_embeds, like.dtype()));
  QIRO_TRY(joined, tensor::cat({text, time_embeds}, -1));
  return time_embedding_forward(*m.add_embedding, joined);
}

}  // namespace

Result<Tensor> unet_forward_with_residuals(const UnetModel& model, const Tensor& latents0,
                                           double timestep, const Tensor& text,
                                           const UnetAddedConditions* added,
                                           std::optional<std::span<const Tensor>> down_residuals,
                                           const Tensor* mid_residual) {
  const UnetModelImpl& m = UnetAccess::impl(model);
  if (latents0.rank() != 4) {
    return tensor::make_error(fmt::format("unet: latents {} must be (batch, channels, height, width)",
                                          tensor::dims_text(latents0.shape())));
  }
  // Refused in both directions: without the conditions an input of the model would be missing, and
  // with needless ones there would be no layer to take them.
  if (bool(added) != bool(m.add_embedding)) {
    return tensor::make_error(m.add_embedding
                                  ? "unet: this model needs the added conditions (pooled text and time ids)"
                                  : "unet: added conditions given to a model without add_embedding");
  }
  const int64_t batch = latents0.dim(0), height = latents0.dim(2), width = latents0.dim(3);
  const size_t n = m.config.levels.size();
  const int64_t ups = int64_t(n) - 1;
  // Set when height or width is not a multiple of 2^ups, as doubling then misses the skips' sizes.
  // With three levels the mask is 3: 128 passes, but 90 shrinks to 45 and, rounded up, to 23,
  // which doubles to 46 and not 45.
  const bool explicit_sizes = ((height | width) & ((int64_t(1) << ups) - 1)) != 0;

  Tensor latents = latents0;
  if (m.config.center_input) {
    // Maps inputs from the range 0 to 1 onto -1 to 1.
    QIRO_TRY(c, tensor::affine(latents0, 2.0, -1.0));
    latents = std::move(c);
  }
  // The one timestep is repeated for the whole batch, in the latents' type, so the embedding gets
  // a row per entry.
  QIRO_TRY(steps, tensor::mul_scalar(tensor::ones({batch}, latents.dtype()), timestep));
  QIRO_TRY(t_enc, timestep_encoding_forward(m.time_proj, steps));
  QIRO_TRY(emb0, time_embedding_forward(m.time_embedding, t_enc));
  Tensor emb = std::move(emb0);
  if (added) {
    QIRO_TRY(aug, added_embedding(m, *added, latents));
    QIRO_TRY(sum, tensor::add(emb, aug));
    emb = std::move(sum);
  }

  QIRO_TRY(x0, m.conv_in.forward(latents));
  Tensor x = std::move(x0);
  // The output of conv_in is the first skip and therefore the last to be used on the way up.
  std::vector<Tensor> skips{x};
  for (const auto& block : m.down_blocks) {
    auto out = std::visit(
        [&](const auto& b) -> Result<DownBlockOutput> {
          if constexpr (std::is_same_v<std::decay_t<decltype(b)>, DownBlock>) {
            return b.forward(x, &emb);
          } else {
            return b.forward(x, &emb, &text);
          }
        },
        block);
    if (!out) return std::unexpected(out.error());
    x = std::move(out->x);
    skips.insert(skips.end(), out->skips.begin(), out->skips.end());
  }

  if (down_residuals) {
    // One residual per skip, counting that of conv_in, in the order the skips were collected;
    // skip_count() tells a caller how many.
    if (down_residuals->size() != skips.size()) {
      return tensor::make_error(fmt::format("unet: {} extra down residuals for {} skip connections",
                                            down_residuals->size(), skips.size()));
    }
    for (size_t k = 0; k < skips.size(); ++k) {
      // Changes the skips alone: x goes into the middle block as the last down block left it.
      QIRO_TRY(s, tensor::add(skips[k], (*down_residuals)[k]));
      skips[k] = std::move(s);
    }
  }

  QIRO_TRY(mid, m.mid_block->forward(x, &emb, &text));
  x = std::move(mid);
  if (mid_residual) {
    QIRO_TRY(s, tensor::add(*mid_residual, x));
    x = std::move(s);
  }

  std::optional<SpatialSize> target;
  for (size_t i = 0; i < m.up_blocks.size(); ++i) {
    const auto& block = m.up_blocks[i];
    const size_t layers = std::visit([](const auto& b) { return b.num_layers(); }, block);
    if (skips.size() < layers) {
      return tensor::make_error(fmt::format("unet: {} skip tensors left for {} layers", skips.size(), layers));
    }
    // Takes the most recent skips, which have the resolution the block works at, and keeps their
    // order within the slice.
    std::vector<Tensor> taken(skips.end() - std::ptrdiff_t(layers), skips.end());
    skips.resize(skips.size() - layers);
    // After the resize, the last skip left is the first size the next block must match, so it
    // becomes this block's upsampling target. The final block has no upsampler and needs no new
    // target.
    if (explicit_sizes && int64_t(i) < ups && !skips.empty()) {
      target = SpatialSize{skips.back().dim(2), skips.back().dim(3)};
    }
    auto out = std::visit(
        [&](const auto& b) -> Result<Tensor> {
          if constexpr (std::is_same_v<std::decay_t<decltype(b)>, UpBlock>) {
            return b.forward(x, taken, &emb, target);
          } else {
            return b.forward(x, taken, &emb, target, &text);
          }
        },
        block);
    if (!out) return std::unexpected(out.error());
    x = std::move(*out);
  }

  return norm_silu_conv(m.conv_norm_out, m.conv_out, x);
}

}  // namespace qiro::models
