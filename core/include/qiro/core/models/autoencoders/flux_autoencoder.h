#pragma once
// The 16-channel autoencoder of the flow-matching pipelines (Flux, SD3,
// Z-Image): images to latents (encode) and latents back to images
// (decode). One network for all of them; a family supplies only the names
// its checkpoint stores the tensors under and its latent scale and shift.
//
// Layout: Flux's own "ae.safetensors" names, under "encoder" and "decoder":
// conv_in, down.{i}.block.{j} (residual blocks of norm1, conv1, norm2, conv2
// and, where the channel count changes, nin_shortcut), down.{i}.downsample.conv,
// mid.block_1, mid.attn_1 (q, k, v, proj_out as 1×1 convolutions, norm),
// mid.block_2, up.{i}.block.{j}, up.{i}.upsample.conv, norm_out, conv_out.
// With the Flux configuration construction requests 244 tensors: 106 under
// "encoder", 138 under "decoder". Attention projections may also be stored
// as linear weights (c, c), as diffusers checkpoints hold them.
//
// Built once per render from a weight builder (every tensor converted to the
// builder's type and device); immutable afterwards. Encode and decode keep
// no state, run on the calling thread and spread their kernels over the
// tensor pool with the same bits on any thread count; any number of calls
// may read one autoencoder at once. Images and latents are (batch, channels,
// height, width) in the weights' type. Every group norm has 32 groups and
// epsilon 1e-6; the only non-linearity is SiLU. The middle attention is one
// head over all channels, by the fused kernel (memory linear in the number
// of positions).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/core/models/common/attention.h"
#include "qiro/core/models/common/hub_files.h"
#include "qiro/core/models/common/nn.h"
#include "qiro/core/models/common/resnet.h"
#include "qiro/core/models/common/resampling.h"
#include "qiro/core/models/common/weight_manifest.h"
#include "qiro/core/models/common/weight_names.h"
#include "qiro/noise/render_generator.h"

namespace qiro::models::flux {

// The file the Flux base repository holds the autoencoder in.
inline constexpr std::string_view kFluxAutoencoderFile = "ae.safetensors";

// The defaults are Flux's (and SD3's and Z-Image's network).
struct FluxAutoencoderConfig {
  // One entry per level, level 0 nearest the image; level i works at
  // base_channels × entry i, and every level but the last halves the size.
  std::vector<uint64_t> channel_multipliers{1, 2, 4, 4};
  // An image size of the checkpoint's configuration; nothing reads it.
  uint64_t resolution = 256;
  uint64_t in_channels = 3;
  uint64_t base_channels = 128;
  uint64_t out_channels = 3;
  // Residual blocks per encoder level; decoder levels have one more.
  uint64_t res_blocks_per_level = 2;
  uint64_t latent_channels = 16;
  // encode gives (z − shift_factor) · scale_factor; decode undoes it.
  double scale_factor = 0.3611;
  double shift_factor = 0.1159;
  // The stored name of each name of the layout above; empty: stored as
  // named (Flux). See flux_autoencoder_diffusers_names.
  WeightRename weight_name;
};

// (mean, log-variance) halves along split_axis; `sample` draws from the
// Gaussian, otherwise the mean is the latent.
struct LatentDistribution {
  uint64_t split_axis = 1;
  bool sample = true;
};

struct EncoderLevel {
  std::vector<ResnetBlock> block;
  // Right and bottom zero padding, then a 3×3 stride-2 convolution; absent
  // at the last level.
  std::optional<Downsampler> downsample;
};

struct DecoderLevel {
  std::vector<ResnetBlock> block;
  // Nearest-neighbour doubling, then a 3×3 convolution; absent at level 0.
  std::optional<Upsampler> upsample;
};

struct FluxEncoder {
  Conv2d conv_in;
  std::vector<EncoderLevel> down;
  ResnetBlock mid_block_1;
  AttentionBlock mid_attn_1;
  ResnetBlock mid_block_2;
  Conv2d conv_out;
  GroupNorm norm_out;
};

struct FluxDecoder {
  Conv2d conv_in;
  ResnetBlock mid_block_1;
  AttentionBlock mid_attn_1;
  ResnetBlock mid_block_2;
  // Indexed by level: up[0] is the level nearest the image and runs last.
  std::vector<DecoderLevel> up;
  GroupNorm norm_out;
  Conv2d conv_out;
};

struct FluxAutoencoder {
  FluxEncoder encoder;
  FluxDecoder decoder;
  LatentDistribution latent_distribution;
  double shift_factor = 0.1159;
  double scale_factor = 0.3611;
};

// Builds the encoder from "encoder", then the decoder from "decoder", of
// `weights` (the root of the file, or of the checkpoint's autoencoder
// prefix), through config.weight_name. The first missing or misshaped
// tensor ends it with the builder's error, which names the stored name and
// both shapes; nothing partly built is returned. A channel count that 32
// does not divide is refused before its tensors are read.
Result<FluxAutoencoder> flux_autoencoder_new(const FluxAutoencoderConfig& config, const WeightBuilder& weights);
Result<FluxEncoder> flux_autoencoder_encoder_new(const FluxAutoencoderConfig& config, const WeightBuilder& weights);
Result<FluxDecoder> flux_autoencoder_decoder_new(const FluxAutoencoderConfig& config, const WeightBuilder& weights);

// What flux_autoencoder_new reads with `config` (its stored names), for
// writing a weight file of random values.
Result<WeightManifest> flux_autoencoder_manifest(const FluxAutoencoderConfig& config);

// "ae.safetensors" of the repository `repo_id` (found in the hub cache or
// fetched through `files`), opened as weights of `dtype` on `device`, built
// with flux_autoencoder_new.
Result<FluxAutoencoder> flux_autoencoder_load(const HubFileSource& files, const std::string& repo_id,
                                              tensor::DType dtype, tensor::Device device,
                                              const FluxAutoencoderConfig& config);

// image (b, in_channels, H, W), values in [−1, 1] → latent (b,
// latent_channels, H/8, W/8) with the Flux configuration (each downsampling
// takes floor(side / 2); sides under 8 are refused). The sample draws its
// noise from `rng`.
Result<Tensor> flux_autoencoder_encode(const FluxAutoencoder& ae, const Tensor& image, noise::RenderGenerator& rng);
// latent (b, latent_channels, h, w) → image (b, out_channels, 8h, 8w) with
// the Flux configuration, nominally in [−1, 1] and not clamped.
Result<Tensor> flux_autoencoder_decode(const FluxAutoencoder& ae, const Tensor& latent);

// The steps of encode and decode.
// The moments (b, 2 · latent_channels, …): means first, then log-variances.
Result<Tensor> flux_autoencoder_encoder_forward(const FluxEncoder& encoder, const Tensor& image);
Result<Tensor> flux_autoencoder_decoder_forward(const FluxDecoder& decoder, const Tensor& latent);
// The moments split in two along split_axis: mean, or mean + exp(logvar /
// 2) · ε with ε drawn from `rng` (the log-variance is not clamped). Fails
// when the axis does not split into two equal halves.
Result<Tensor> latent_distribution_forward(const LatentDistribution& dist, const Tensor& moments,
                                           noise::RenderGenerator& rng);

// The diffusers names of the layout (Z-Image's "vae/" folder) for a
// network of `levels` levels: "encoder.down.1.block.0.nin_shortcut.weight" is
// stored as "encoder.down_blocks.1.resnets.0.conv_shortcut.weight", and with
// four levels "decoder.up.3.upsample.conv.bias" as
// "decoder.up_blocks.0.upsamplers.0.conv.bias" (diffusers counts decoder
// levels from the deepest) and "decoder.mid.attn_1.q.weight" as
// "decoder.mid_block.attentions.0.to_q.weight". Names outside the layout
// come back unchanged.
WeightRename flux_autoencoder_diffusers_names(size_t levels);

}  // namespace qiro::models::flux
