/*
 * Builds an image autoencoder from named weights and runs it in both directions. sd_vae_new
 * assembles the encoder and decoder once into a shared, constant SdVaeImpl, and the free functions
 * reach it through SdVaeAccess. Encoding turns an image into a mean and a standard deviation, the
 * sampling functions combine that pair with noise into latents, and decoding turns latents back
 * into an image. The channel list in the config drives both halves: the encoder walks it forwards
 * and the decoder backwards.
 */
#include "qiro/core/models/autoencoders/sd_vae.h"

#include <string>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/models/autoencoders/vae_blocks.h"
#include "qiro/noise/device_random.h"
#include "qiro/tensor/ops.h"

namespace qiro::models {

SdVaeConfig sd_vae_xl_config() {
  // The values are positional, so they must keep the order in which SdVaeConfig declares its
  // fields. Four channel counts mean three resampling steps, because the last level in each
  // direction has none.
  return SdVaeConfig{{128, 256, 512, 512}, 2, 4, 32, true, true};
}

namespace {

// With a kernel of 3 this keeps height and width: n + 2 - 3 + 1 = n.
constexpr tensor::Conv2dParams kSame{.stride = 1, .padding = 1};

// Both halves take their middle block settings from here, so the two stay alike. One layer gives a
// resnet, an attention and a second resnet.
VaeMidBlockConfig mid_config(const SdVaeConfig& c) {
  VaeMidBlockConfig m;
  m.num_layers = 1;
  m.eps = 1e-6;
  m.groups = c.norm_num_groups;
  m.output_scale_factor = 1.0;
  return m;
}

// mid_block is empty only until encoder_new fills it; sd_vae_encode relies on that and
// dereferences it without a check.
struct VaeEncoder {
  Conv2d conv_in;
  std::vector<EncoderDownBlock> down_blocks;
  std::optional<VaeMidBlock> mid_block;
  GroupNorm conv_norm_out;
  Conv2d conv_out;
};

struct VaeDecoder {
  Conv2d conv_in;
  std::optional<VaeMidBlock> mid_block;
  std::vector<DecoderUpBlock> up_blocks;
  GroupNorm conv_norm_out;
  Conv2d conv_out;
};

// Needs at least one channel count, which sd_vae_new checks before calling. The weight names given
// to pp() must match the checkpoint's.
Result<VaeEncoder> encoder_new(const WeightBuilder& vs, uint64_t in_channels, const SdVaeConfig& c) {
  VaeEncoder e;
  const auto& ch = c.block_out_channels;
  QIRO_TRY(conv_in, load_conv2d(vs.pp("conv_in"), int64_t(in_channels), int64_t(ch[0]), 3, kSame));
  e.conv_in = std::move(conv_in);
  for (size_t i = 0; i < ch.size(); ++i) {
    EncoderDownBlockConfig dc;
    dc.num_layers = c.layers_per_block;
    dc.eps = 1e-6;
    dc.groups = c.norm_num_groups;
    dc.output_scale_factor = 1.0;
    // Every level but the last downsamples, so four levels take a side of 1024 to 128.
    dc.add_downsample = i + 1 < ch.size();
    dc.downsample_padding = 0;
    // Each level starts from the width the previous one left: 128, 256, 512, 512 gives 128→128,
    // 128→256, 256→512 and 512→512.
    QIRO_TRY(b, EncoderDownBlock::build(vs.pp("down_blocks").pp(std::to_string(i)),
                                        ch[i == 0 ? 0 : i - 1], ch[i], dc));
    e.down_blocks.push_back(std::move(b));
  }
  QIRO_TRY(mid, VaeMidBlock::build(vs.pp("mid_block"), ch.back(), std::nullopt, mid_config(c)));
  e.mid_block = std::move(mid);
  QIRO_TRY(norm, load_group_norm(vs.pp("conv_norm_out"), int64_t(c.norm_num_groups),
                                 int64_t(ch.back()), 1e-6));
  e.conv_norm_out = std::move(norm);
  // Twice the latent channels, since the mean and the log variance leave side by side: 4 latent
  // channels give 8.
  QIRO_TRY(conv_out, load_conv2d(vs.pp("conv_out"), int64_t(ch.back()),
                                 int64_t(2 * c.latent_channels), 3, kSame));
  e.conv_out = std::move(conv_out);
  return e;
}

Result<VaeDecoder> decoder_new(const WeightBuilder& vs, uint64_t out_channels, const SdVaeConfig& c) {
  VaeDecoder d;
  // The widths run from the deepest level outwards, so r[0] is the width of the middle block and
  // r.back() that of the final norm.
  const std::vector<uint64_t> r(c.block_out_channels.rbegin(), c.block_out_channels.rend());
  QIRO_TRY(conv_in, load_conv2d(vs.pp("conv_in"), int64_t(c.latent_channels), int64_t(r[0]), 3, kSame));
  d.conv_in = std::move(conv_in);
  QIRO_TRY(mid, VaeMidBlock::build(vs.pp("mid_block"), r[0], std::nullopt, mid_config(c)));
  d.mid_block = std::move(mid);
  for (size_t i = 0; i < r.size(); ++i) {
    DecoderUpBlockConfig uc;
    // One resnet more per level than in the encoder: 2 layers per block become 3.
    uc.num_layers = c.layers_per_block + 1;
    uc.eps = 1e-6;
    uc.groups = c.norm_num_groups;
    uc.output_scale_factor = 1.0;
    uc.add_upsample = i + 1 < r.size();
    QIRO_TRY(b, DecoderUpBlock::build(vs.pp("up_blocks").pp(std::to_string(i)), r[i == 0 ? 0 : i - 1],
                                      r[i], uc));
    d.up_blocks.push_back(std::move(b));
  }
  QIRO_TRY(norm, load_group_norm(vs.pp("conv_norm_out"), int64_t(c.norm_num_groups),
                                 int64_t(r.back()), 1e-6));
  d.conv_norm_out = std::move(norm);
  QIRO_TRY(conv_out, load_conv2d(vs.pp("conv_out"), int64_t(r.back()), int64_t(out_channels), 3, kSame));
  d.conv_out = std::move(conv_out);
  return d;
}

}  // namespace

// The two optional convolutions are set exactly when their config flags are, so the run functions
// test the optionals and not the flags.
struct SdVaeImpl {
  VaeEncoder encoder;
  VaeDecoder decoder;
  std::optional<Conv2d> quant_conv;
  std::optional<Conv2d> post_quant_conv;
  SdVaeConfig config;
};

struct SdVaeAccess {
  static const SdVaeImpl& impl(const SdVae& v) { return *v.impl_; }
  static SdVae make(std::shared_ptr<const SdVaeImpl> impl) { return SdVae(std::move(impl)); }
};

const SdVaeConfig& SdVae::config() const { return impl_->config; }

Result<SdVae> sd_vae_new(const WeightBuilder& vs, uint64_t in_channels, uint64_t out_channels,
                         const SdVaeConfig& config) {
  // Both builders read the first and last channel count, which an empty list does not have.
  if (config.block_out_channels.empty()) return tensor::make_error("vae: no block channel counts");
  auto v = std::make_shared<SdVaeImpl>();
  QIRO_TRY(enc, encoder_new(vs.pp("encoder"), in_channels, config));
  v->encoder = std::move(enc);
  QIRO_TRY(dec, decoder_new(vs.pp("decoder"), out_channels, config));
  v->decoder = std::move(dec);
  const auto l = int64_t(config.latent_channels);
  if (config.use_quant_conv) {
    // Applied before the split into mean and log variance, hence 2 * l channels on both sides;
    // post_quant_conv sees one latent and has l.
    QIRO_TRY(q, load_conv2d(vs.pp("quant_conv"), 2 * l, 2 * l, 1, {}));
    v->quant_conv = std::move(q);
  }
  if (config.use_post_quant_conv) {
    QIRO_TRY(q, load_conv2d(vs.pp("post_quant_conv"), l, l, 1, {}));
    v->post_quant_conv = std::move(q);
  }
  v->config = config;
  return SdVaeAccess::make(std::move(v));
}

Result<LatentDistribution> sd_vae_encode(const SdVae& vae, const Tensor& image) {
  const SdVaeImpl& v = SdVaeAccess::impl(vae);
  const VaeEncoder& e = v.encoder;
  QIRO_TRY(x0, e.conv_in.forward(image));
  Tensor x = std::move(x0);
  for (const auto& b : e.down_blocks) {
    // The map is moved into the block so that the block can drop it while it works; holding a copy
    // here would keep its storage alive.
    QIRO_TRY(y, b.forward(std::move(x)));
    x = std::move(y);
  }
  QIRO_TRY(mid, e.mid_block->forward(x, nullptr));
  QIRO_TRY(params0, norm_silu_conv(e.conv_norm_out, e.conv_out, mid));
  Tensor params = std::move(params0);
  if (v.quant_conv) {
    QIRO_TRY(q, v.quant_conv->forward(params));
    params = std::move(q);
  }
  const auto l = int64_t(v.config.latent_channels);
  // Axis 1 holds the channels: with 4 latent channels, 0 to 3 are the mean and 4 to 7 the log
  // variance.
  QIRO_TRY(mean, tensor::narrow(params, 1, 0, l));
  QIRO_TRY(logvar, tensor::narrow(params, 1, l, l));
  // The square root of exp(logvar) is exp(logvar / 2), so a log variance of 0 gives a deviation of
  // 1.
  QIRO_TRY(half, tensor::mul_scalar(logvar, 0.5));
  QIRO_TRY(sd, tensor::exp(half));
  return LatentDistribution{tensor::contiguous(mean), std::move(sd)};
}

// Mirrors sd_vae_encode: the optional 1×1 convolution comes first here, and the middle block runs
// before the resampling levels. The latents are used as given, with no scaling or shift.
Result<Tensor> sd_vae_decode(const SdVae& vae, const Tensor& latents) {
  const SdVaeImpl& v = SdVaeAccess::impl(vae);
  const VaeDecoder& d = v.decoder;
  Tensor z = latents;
  if (v.post_quant_conv) {
    QIRO_TRY(q, v.post_quant_conv->forward(latents));
    z = std::move(q);
  }
  QIRO_TRY(x0, d.conv_in.forward(z));
  QIRO_TRY(x1, d.mid_block->forward(x0, nullptr));
  Tensor x = std::move(x1);
  for (const auto& b : d.up_blocks) {
    QIRO_TRY(y, b.forward(std::move(x)));
    x = std::move(y);
  }
  return norm_silu_conv(d.conv_norm_out, d.conv_out, x);
}

// Computes mean + std * noise, so mean 1, deviation 2 and noise 0.5 give 2. Passing the noise in
// makes the result repeatable.
Result<Tensor> latent_distribution_sample(const LatentDistribution& dist, const Tensor& noise) {
  if (noise.shape() != dist.mean.shape() || noise.dtype() != dist.mean.dtype()) {
    return tensor::make_error(fmt::format("latent sample: noise {} does not match the mean {}",
                                          noise.debug_string(), dist.mean.debug_string()));
  }
  QIRO_TRY(p, tensor::mul(dist.std, noise));
  return tensor::add(dist.mean, p);
}

Result<Tensor> latent_distribution_sample(const LatentDistribution& dist) {
  QIRO_TRY(n, noise::randn_like(dist.mean, 0.0, 1.0));
  return latent_distribution_sample(dist, n);
}

}  // namespace qiro::models
