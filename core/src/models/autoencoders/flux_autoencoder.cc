/*
 * Builds a convolutional image autoencoder from named weights and runs it both ways. Encoding
 * takes an image through levels of falling resolution and a middle section to moments, draws a
 * latent from them, then shifts and scales it; decoding undoes the scale and shift first and walks
 * the levels in reverse. The constructors ask for weights by dotted names, which a rename can map
 * to the diffusers layout before they reach the checkpoint. The weight manifest comes from running
 * those same constructors against a recording builder, so it follows any change made to them.
 */
#include "qiro/core/models/autoencoders/flux_autoencoder.h"

#include <filesystem>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/models/common/weight_manifest.h"
#include "qiro/tensor/ops.h"

namespace qiro::models::flux {
namespace {

// Group normalisation needs a channel count that 32 divides, so each level's base times multiplier
// must be a multiple of 32.
constexpr int64_t kGroups = 32;
// Smaller than the 1e-5 that PyTorch's group norm uses by default. A wrong value would still load
// without an error and only shift the results.
constexpr double kEps = 1e-6;
// Used with 3 × 3 kernels, where a padding of 1 keeps the sides: 64 + 2 - 3 + 1 = 64. Only the
// samplers between levels change the resolution.
constexpr tensor::Conv2dParams kSame{.stride = 1, .padding = 1};

int64_t i64(uint64_t v) { return static_cast<int64_t>(v); }

Result<ResnetBlock> residual_block_new(const WeightBuilder& vs, uint64_t in, uint64_t out) {
  ResnetBlockConfig c;
  c.out_channels = out;
  c.groups = kGroups;
  c.eps = kEps;
  // The shortcut's name in this layout; diffusers_name turns it into conv_shortcut.
  c.shortcut_name = "nin_shortcut";
  return ResnetBlock::build(vs, in, c);
}

// The projections are 1×1 convolutions in this layout and linear layers in
// diffusers checkpoints; either loads as a linear layer over channels. The
// convolution's shape is asked for first, so a recorded manifest holds it.
Result<Linear> projection_new(const WeightBuilder& vs, uint64_t channels) {
  const auto c = i64(channels);
  auto w4 = vs.get({c, c, 1, 1}, "weight");
  Tensor weight;
  if (w4) {
    QIRO_TRY(w, tensor::reshape(*w4, {c, c}));
    weight = std::move(w);
  } else {
    auto w2 = vs.get({c, c}, "weight");
    // When both shapes fail, the error of the first request is returned, the one for this layout's
    // own shape.
    if (!w2) return std::unexpected(w4.error());
    weight = std::move(*w2);
  }
  QIRO_TRY(b, vs.get({c}, "bias"));
  return make_linear(std::move(weight), std::move(b));
}

// All four projections map channels to channels, so the block keeps the width of its input. The
// short names asked for here are the ones diffusers_name translates below mid.attn_1.
Result<AttentionBlock> attention_block_new(const WeightBuilder& vs, uint64_t channels) {
  QIRO_TRY(q, projection_new(vs.pp("q"), channels));
  QIRO_TRY(k, projection_new(vs.pp("k"), channels));
  QIRO_TRY(v, projection_new(vs.pp("v"), channels));
  QIRO_TRY(o, projection_new(vs.pp("proj_out"), channels));
  QIRO_TRY(norm, load_group_norm(vs.pp("norm"), kGroups, i64(channels), kEps));
  AttentionBlockConfig config;
  config.num_groups = kGroups;
  config.eps = kEps;
  return AttentionBlock::from_layers(std::move(norm), std::move(q), std::move(k), std::move(v), std::move(o),
                                     channels, config);
}

// Carries the three middle layers from middle_new to the encoder or decoder, which move them into
// their own fields.
struct Middle {
  ResnetBlock block_1;
  AttentionBlock attn_1;
  ResnetBlock block_2;
};

Result<Middle> middle_new(const WeightBuilder& vs, uint64_t c) {
  QIRO_TRY(b1, residual_block_new(vs.pp("block_1"), c, c));
  QIRO_TRY(a1, attention_block_new(vs.pp("attn_1"), c));
  QIRO_TRY(b2, residual_block_new(vs.pp("block_2"), c, c));
  return Middle{std::move(b1), std::move(a1), std::move(b2)};
}

// Takes the tensor by value so that it can drop it early; callers must move theirs in, as a handle
// they kept would hold the memory.
Result<Tensor> middle_forward(const ResnetBlock& b1, const AttentionBlock& a1, const ResnetBlock& b2, Tensor t) {
  QIRO_TRY(x1, b1.forward(t, nullptr));
  // The first block has read its input by now, so its memory is free before the attention
  // allocates its own.
  t = Tensor();
  QIRO_TRY(x2, a1.forward(x1));
  x1 = Tensor();
  return b2.forward(x2, nullptr);
}

// Each stage's input is released as soon as the stage has read it: the
// full-resolution maps of a large image are gigabytes. The freed blocks
// the storage keeps for reuse go back to the system too, since the next
// stage's maps have other channel counts or sides: kept, a 1024 × 1024
// decode held twice its live maps. Faulting the next maps in again costs
// little beside the convolutions that fill them.
Result<Tensor> blocks_forward(const std::vector<ResnetBlock>& blocks, Tensor t) {
  for (const auto& b : blocks) {
    // The block may release t while it runs, so t must not be read again until the next line
    // refills it.
    QIRO_TRY(next, b.forward_releasing(t));
    t = std::move(next);
    tensor::release_kept_storage();
  }
  return t;
}

Result<FluxAutoencoder> build(const FluxAutoencoderConfig& config, const WeightBuilder& root) {
  QIRO_TRY(encoder, flux_autoencoder_encoder_new(config, root.pp("encoder")));
  QIRO_TRY(decoder, flux_autoencoder_decoder_new(config, root.pp("decoder")));
  // Axis 1 is the channel axis, where the encoder's last convolution puts mean and log-variance
  // one after the other. The flag asks for a random sample instead of the plain mean.
  FluxAutoencoder ae{std::move(encoder), std::move(decoder), LatentDistribution{1, true}, config.shift_factor,
                     config.scale_factor};
  return ae;
}

}  // namespace

// Builds the levels from full resolution downwards, carrying the current width in block_in. With a
// base of 128 and multipliers 1, 2, 4, 4, the levels put out 128, 256, 512 and 512 channels.
Result<FluxEncoder> flux_autoencoder_encoder_new(const FluxAutoencoderConfig& config, const WeightBuilder& vs) {
  const uint64_t base = config.base_channels;
  const auto& m = config.channel_multipliers;
  QIRO_TRY(conv_in, load_conv2d(vs.pp("conv_in"), i64(config.in_channels), i64(base), 3, kSame));
  FluxEncoder e;
  e.conv_in = std::move(conv_in);
  uint64_t block_in = base;
  for (size_t i = 0; i < m.size(); ++i) {
    const WeightBuilder level = vs.pp("down").pp(std::to_string(i));
    // With at least one block per level this equals the width the previous level ended with.
    block_in = i == 0 ? base : base * m[i - 1];
    const uint64_t block_out = base * m[i];
    EncoderLevel l;
    for (uint64_t j = 0; j < config.res_blocks_per_level; ++j) {
      QIRO_TRY(b, residual_block_new(level.pp("block").pp(std::to_string(j)), block_in, block_out));
      l.block.push_back(std::move(b));
      // Only the first block of a level changes the width; the ones after it keep it.
      block_in = block_out;
    }
    // The last level has no downsampler, so four levels halve the sides three times. The smallest
    // image side accepted by the forward pass relies on this count.
    if (i + 1 < m.size()) {
      QIRO_TRY(d, Downsampler::build(level.pp("downsample"), block_in, block_in, 0));
      l.downsample = std::move(d);
    }
    e.down.push_back(std::move(l));
  }
  QIRO_TRY(mid, middle_new(vs.pp("mid"), block_in));
  e.mid_block_1 = std::move(mid.block_1);
  e.mid_attn_1 = std::move(mid.attn_1);
  e.mid_block_2 = std::move(mid.block_2);
  // Twice the latent channels, for mean and log-variance: 16 latent channels need 32 here.
  QIRO_TRY(conv_out, load_conv2d(vs.pp("conv_out"), i64(block_in), i64(2 * config.latent_channels), 3, kSame));
  e.conv_out = std::move(conv_out);
  QIRO_TRY(norm_out, load_group_norm(vs.pp("norm_out"), kGroups, i64(block_in), kEps));
  e.norm_out = std::move(norm_out);
  return e;
}

Result<FluxDecoder> flux_autoencoder_decoder_new(const FluxAutoencoderConfig& config, const WeightBuilder& vs) {
  const uint64_t base = config.base_channels;
  const auto& m = config.channel_multipliers;
  // The decoder starts at the width the encoder ended with; without any multipliers that is the
  // base alone.
  uint64_t c = base * (m.empty() ? 1 : m.back());
  QIRO_TRY(conv_in, load_conv2d(vs.pp("conv_in"), i64(config.latent_channels), i64(c), 3, kSame));
  QIRO_TRY(mid, middle_new(vs.pp("mid"), c));
  FluxDecoder d{std::move(conv_in), std::move(mid.block_1), std::move(mid.attn_1), std::move(mid.block_2), {}, {},
                {}};
  d.up.resize(m.size());
  // Runs from the last level to the first, because each level's input width is the output width of
  // the level above it. Each is still stored and named by its own index, so d.up[0] is the
  // full-resolution level. The decrement inside the test lets the unsigned counter stop after 0.
  for (size_t i = m.size(); i-- > 0;) {
    const WeightBuilder level = vs.pp("up").pp(std::to_string(i));
    const uint64_t block_out = base * m[i];
    DecoderLevel& l = d.up[i];
    // The decoder has one more residual block per level than the encoder: with a setting of 2 it
    // builds blocks 0, 1 and 2.
    for (uint64_t j = 0; j <= config.res_blocks_per_level; ++j) {
      QIRO_TRY(b, residual_block_new(level.pp("block").pp(std::to_string(j)), c, block_out));
      l.block.push_back(std::move(b));
      c = block_out;
    }
    // Level 0 is already at full resolution, so it has no upsampler.
    if (i != 0) {
      QIRO_TRY(u, Upsampler::build(level.pp("upsample"), c, c));
      l.upsample = std::move(u);
    }
  }
  QIRO_TRY(norm_out, load_group_norm(vs.pp("norm_out"), kGroups, i64(c), kEps));
  d.norm_out = std::move(norm_out);
  QIRO_TRY(conv_out, load_conv2d(vs.pp("conv_out"), i64(c), i64(config.out_channels), 3, kSame));
  d.conv_out = std::move(conv_out);
  return d;
}

// The constructors know one naming only; the rename from the config sits between them and the
// weights, so another layout needs no second set of constructors.
Result<FluxAutoencoder> flux_autoencoder_new(const FluxAutoencoderConfig& config, const WeightBuilder& weights) {
  return build(config, renamed_weights(weights, config.weight_name));
}

// Finds the one autoencoder file of the repo, opens it with the wanted type and device, and builds
// both halves from it. The first step that fails ends the load with its error.
Result<FluxAutoencoder> flux_autoencoder_load(const HubFileSource& files, const std::string& repo_id,
                                              tensor::DType dtype, tensor::Device device,
                                              const FluxAutoencoderConfig& config) {
  QIRO_TRY(path, hub_model_file(files, repo_id, std::string(kFluxAutoencoderFile)));
  const std::filesystem::path paths[] = {path};
  QIRO_TRY(weights, WeightBuilder::from_safetensors(paths, dtype, device));
  return flux_autoencoder_new(config, weights);
}

Result<Tensor> flux_autoencoder_encoder_forward(const FluxEncoder& e, const Tensor& image) {
  // Every downsampling needs a map of at least 2 x 2 (8 pixels a side with
  // four levels): a smaller image has no latent.
  const int64_t min_side = e.down.empty() ? 1 : int64_t(1) << (e.down.size() - 1);
  if (image.rank() != 4 || image.dim(2) < min_side || image.dim(3) < min_side) {
    return tensor::make_error(fmt::format("autoencoder: an image of {} is not (batch, channels, height, width) "
                                          "with sides of at least {} pixels",
                                          tensor::dims_text(image.shape()), min_side));
  }
  QIRO_TRY(t0, e.conv_in.forward(image));
  // Moved, not copied, so that blocks_forward holds the only handle and can free the map early.
  Tensor t = std::move(t0);
  for (const auto& level : e.down) {
    QIRO_TRY(b, blocks_forward(level.block, std::move(t)));
    t = std::move(b);
    if (level.downsample) {
      QIRO_TRY(d, level.downsample->forward(t));
      t = std::move(d);
      tensor::release_kept_storage();
    }
  }
  QIRO_TRY(mid, middle_forward(e.mid_block_1, e.mid_attn_1, e.mid_block_2, std::move(t)));
  // The result is the moments with doubled channels, not yet a latent; latent_distribution_forward
  // turns them into one.
  return norm_silu_conv(e.norm_out, e.conv_out, mid);
}

// Expects a latent whose scale and shift are already undone, as flux_autoencoder_decode passes it.
Result<Tensor> flux_autoencoder_decoder_forward(const FluxDecoder& d, const Tensor& latent) {
  if (latent.rank() != 4) {
    return tensor::make_error(fmt::format("autoencoder: a latent of {} is not (batch, channels, height, width)",
                                          tensor::dims_text(latent.shape())));
  }
  QIRO_TRY(t0, d.conv_in.forward(latent));
  QIRO_TRY(mid, middle_forward(d.mid_block_1, d.mid_attn_1, d.mid_block_2, std::move(t0)));
  Tensor t = std::move(mid);
  // Must follow the order in which the levels were built, from last to first, or the channel
  // counts would not match.
  for (size_t i = d.up.size(); i-- > 0;) {
    QIRO_TRY(b, blocks_forward(d.up[i].block, std::move(t)));
    t = std::move(b);
    if (d.up[i].upsample) {
      QIRO_TRY(u, d.up[i].upsample->forward(t, std::nullopt));
      t = std::move(u);
      tensor::release_kept_storage();
    }
  }
  return norm_silu_conv(d.norm_out, d.conv_out, t);
}

// Splits the moments into two equal halves along the split axis, mean first. 32 channels give 16
// means and 16 log-variances; an odd or empty axis is an error.
Result<Tensor> latent_distribution_forward(const LatentDistribution& dist, const Tensor& moments,
                                           noise::RenderGenerator& rng) {
  const int axis = static_cast<int>(dist.split_axis);
  // The rank is tested first, so dim is not asked for an axis the tensor lacks.
  if (dist.split_axis >= static_cast<uint64_t>(moments.rank()) || moments.dim(axis) < 2 ||
      moments.dim(axis) % 2 != 0) {
    return tensor::make_error(fmt::format("autoencoder: moments {} do not split into mean and log-variance on axis {}",
                                          tensor::dims_text(moments.shape()), dist.split_axis));
  }
  const int64_t half = moments.dim(axis) / 2;
  QIRO_TRY(mean, tensor::narrow(moments, axis, 0, half));
  // Nothing is drawn from the generator on this path, so its later random numbers stay the same.
  if (!dist.sample) return tensor::contiguous(mean);
  QIRO_TRY(logvar, tensor::narrow(moments, axis, half, half));
  // Half the log-variance, once exponentiated, is the standard deviation: a log-variance of 0
  // gives 1, and one of -2 gives about 0.37.
  QIRO_TRY(halved, tensor::mul_scalar(logvar, 0.5));
  QIRO_TRY(std, tensor::exp(halved));
  // This draw advances the render's generator, so moving it among other draws would change the
  // images a seed gives.
  QIRO_TRY(eps, rng.randn_like(mean));
  QIRO_TRY(spread, tensor::mul(std, eps));
  return tensor::add(mean, spread);
}

// The shift comes before the scale: with a shift of 0.1 and a scale of 0.5, a value of 2.1 becomes
// (2.1 - 0.1) × 0.5 = 1.
Result<Tensor> flux_autoencoder_encode(const FluxAutoencoder& ae, const Tensor& image, noise::RenderGenerator& rng) {
  QIRO_TRY(moments, flux_autoencoder_encoder_forward(ae.encoder, image));
  QIRO_TRY(z, latent_distribution_forward(ae.latent_distribution, moments, rng));
  QIRO_TRY(shifted, tensor::affine(z, 1.0, -ae.shift_factor));
  return tensor::affine(shifted, ae.scale_factor, 0.0);
}

// Undoes the encoding in reverse order, so with a shift of 0.1 and a scale of 0.5 a value of 1
// becomes 1 / 0.5 + 0.1 = 2.1. The scale factor must not be zero.
Result<Tensor> flux_autoencoder_decode(const FluxAutoencoder& ae, const Tensor& latent) {
  QIRO_TRY(unscaled, tensor::affine(latent, 1.0 / ae.scale_factor, 0.0));
  QIRO_TRY(x, tensor::affine(unscaled, 1.0, ae.shift_factor));
  return flux_autoencoder_decoder_forward(ae.decoder, x);
}

namespace {

// One dotted name split at its dots.
std::vector<std::string_view> segments(std::string_view name) {
  // The pieces are views into the name, which must outlive them. An empty name gives one empty
  // piece, and two dots in a row give an empty piece between them.
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t dot = name.find('.', start);
    out.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Used only for the layer names directly below mid.attn_1, since a name such as norm means
// something else in other places.
std::string_view diffusers_leaf(std::string_view s) {
  if (s == "q") return "to_q";
  if (s == "k") return "to_k";
  if (s == "v") return "to_v";
  if (s == "norm") return "group_norm";
  return s;
}

// Requires at least one character and digits only, so the conversion to a number in diffusers_name
// has digits to read.
bool is_index(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Walks the pieces from left to right; a rule that uses up the following piece too steps over it
// with an extra ++i. With four levels, decoder.up.3.block.0.nin_shortcut.weight becomes
// decoder.up_blocks.0.resnets.0.conv_shortcut.weight.
std::string diffusers_name(std::string_view name, size_t levels) {
  const std::vector<std::string_view> p = segments(name);
  std::vector<std::string> out;
  const bool decoder = !p.empty() && p[0] == "decoder";
  for (size_t i = 0; i < p.size(); ++i) {
    const std::string_view s = p[i];
    const bool has_next = i + 1 < p.size();
    if ((s == "down" || s == "up") && has_next && is_index(p[i + 1])) {
      size_t level = std::stoul(std::string(p[i + 1]));
      // Diffusers numbers the decoder's levels in the order they run, this layout by resolution,
      // so of four levels 3 becomes 0. Encoder levels keep their number, and so does an index
      // outside the range, which would wrap below zero.
      if (decoder && s == "up" && level < levels) level = levels - 1 - level;
      out.push_back(s == "down" ? "down_blocks" : "up_blocks");
      out.push_back(std::to_string(level));
      ++i;
    } else if (s == "block" && has_next && is_index(p[i + 1])) {
      // The block's number is not skipped; the next turn copies it unchanged.
      out.push_back("resnets");
    } else if ((s == "downsample" || s == "upsample") && has_next && p[i + 1] == "conv") {
      out.push_back(s == "downsample" ? "downsamplers" : "upsamplers");
      // This layout has a single sampler per level and no number for it, while diffusers keeps a
      // list: downsample.conv becomes downsamplers.0.conv.
      out.push_back("0");
    } else if (s == "mid") {
      out.push_back("mid_block");
      if (has_next && (p[i + 1] == "block_1" || p[i + 1] == "block_2")) {
        out.push_back("resnets");
        // The two middle blocks are named from 1 here but counted from 0 in diffusers.
        out.push_back(p[i + 1] == "block_1" ? "0" : "1");
        ++i;
      } else if (has_next && p[i + 1] == "attn_1") {
        out.push_back("attentions");
        out.push_back("0");
        ++i;
        // The layer name is handled here, while it is known to belong to the attention:
        // mid.attn_1.proj_out.weight becomes mid_block.attentions.0.to_out.0.weight.
        if (i + 1 < p.size()) {
          const std::string_view leaf = p[i + 1];
          if (leaf == "proj_out") {
            out.push_back("to_out");
            out.push_back("0");
          } else {
            out.push_back(std::string(diffusers_leaf(leaf)));
          }
          ++i;
        }
      }
    } else if (s == "nin_shortcut") {
      out.push_back("conv_shortcut");
    } else if (s == "norm_out" && i == 1) {
      // Applies only to the second piece, as in decoder.norm_out.weight; deeper down the name is
      // left alone.
      out.push_back("conv_norm_out");
    } else {
      // Takes the names both layouts share, such as conv_in, and the numbers left over from the
      // rules above.
      out.push_back(std::string(s));
    }
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) joined += '.';
    joined += out[i];
  }
  return joined;
}

}  // namespace

// The autoencoder built here is thrown away; only the names and shapes it asked for are kept.
Result<WeightManifest> flux_autoencoder_manifest(const FluxAutoencoderConfig& config) {
  return record_manifest([&](const WeightBuilder& vs) -> Result<void> {
    QIRO_TRY(ae, flux_autoencoder_new(config, vs));
    return {};
  });
}

// The level count must equal the number of channel multipliers, or the decoder's levels are
// reversed around the wrong end. It is captured by value, so the returned function can outlive
// this call.
WeightRename flux_autoencoder_diffusers_names(size_t levels) {
  return [levels](std::string_view name) { return diffusers_name(name, levels); };
}

}  // namespace qiro::models::flux
