#pragma once
// The variational autoencoder of the Stable Diffusion pipeline: images to
// latent distributions (encode), latents to images (decode).
//
// Built once per use from the VAE weight file by tensor name ("encoder.…",
// "decoder.…", "quant_conv", "post_quant_conv"; the middle-block attention
// accepts both the "to_q/to_k/to_v/to_out.0" and the older
// "query/key/value/proj_attn" namings, and 1×1-convolution shaped
// weights). Immutable afterwards; calls keep no state, run on the calling
// thread and spread their kernels over the tensor pool, with the same bits
// on any thread count. Weights keep the builder's type; activations may be
// f32 or f16 and results have the input's type. The middle-block attention
// runs in f32 in chunks of query rows, so a 1024×1024 decode never holds the
// full (H·W)² score matrix.

#include <cstdint>
#include <memory>
#include <vector>

#include "qiro/tensor/tensor.h"
#include "qiro/tensor/weights.h"

namespace qiro::models {

using tensor::Result;
using tensor::Tensor;
using tensor::WeightBuilder;

// The latent scale of XL-class VAEs: latents are sampled × this before the
// UNet and divided by it before decoding (the caller applies it).
inline constexpr double kSdxlVaeScale = 0.13025;

struct SdVaeConfig {
  // Channel count of each level, first to last; at least one entry. Each
  // level but the last halves the resolution.
  std::vector<uint64_t> block_out_channels;
  uint64_t layers_per_block = 2;
  uint64_t latent_channels = 4;
  uint64_t norm_num_groups = 32;
  bool use_quant_conv = true;
  bool use_post_quant_conv = true;
};

// 128, 256, 512, 512; two layers per block; 4 latent channels; 32 groups.
SdVaeConfig sd_vae_xl_config();

// A diagonal Gaussian over latents: mean and standard deviation, one shape.
struct LatentDistribution {
  Tensor mean;
  Tensor std;
};

struct SdVaeImpl;

// A built VAE; cheap to copy (copies share the weights).
class SdVae {
 public:
  const SdVaeConfig& config() const;

 private:
  friend struct SdVaeAccess;
  explicit SdVae(std::shared_ptr<const SdVaeImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const SdVaeImpl> impl_;
};

// Builds the encoder, then the decoder, then the quant convolutions; the
// first missing or ill-shaped tensor ends it with an error naming its key.
// The run passes 3 channels in and 3 out.
Result<SdVae> sd_vae_new(const WeightBuilder& vs, uint64_t in_channels, uint64_t out_channels,
                         const SdVaeConfig& config);

// image (N, in_channels, H, W) scaled to [-1, 1], H and W multiples of
// 2^(levels − 1) → distribution of (N, latent_channels, H / 8, W / 8) for
// four levels. The log-variance is not clamped.
Result<LatentDistribution> sd_vae_encode(const SdVae& vae, const Tensor& image);

// latents (N, latent_channels, h, w), already divided by the scale →
// image (N, out_channels, 8h, 8w) for four levels, values around [-1, 1].
Result<Tensor> sd_vae_decode(const SdVae& vae, const Tensor& latents);

// mean + std · n with n standard normal draws from the device generator of
// the mean's device (noise/device_random.h).
Result<Tensor> latent_distribution_sample(const LatentDistribution& dist);
// mean + std · noise with the caller's own draws (noise of the mean's
// shape, type and device), for a run that keeps its own generator.
Result<Tensor> latent_distribution_sample(const LatentDistribution& dist, const Tensor& noise);

}  // namespace qiro::models
