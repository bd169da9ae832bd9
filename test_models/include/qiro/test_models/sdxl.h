#pragma once
// Weight files with random values under the real tensor names, for tests
// that need a whole Stable Diffusion model on disk (a tiny XL in a
// temporary model cache) and for benchmarks at the real sizes.
//
// Manifests come from the model kit (weight_manifest.h), the random weight
// files from random_weights.h.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "qiro/core/models/autoencoders/sd_vae.h"
#include "qiro/core/models/common/weight_manifest.h"
#include "qiro/core/models/encoders/clip.h"
#include "qiro/core/models/stable_diffusion/unet_2d.h"
#include "qiro/tensor/tensor.h"
#include "qiro/test_models/random_weights.h"
#include "qiro/test_models/tiny_configs.h"

namespace qiro::models {

// What each model reads. with_projection adds the second encoder's
// "text_projection.weight" (projection_dim × embed_dim).
Result<WeightManifest> clip_text_manifest(const ClipTextConfig& config, bool with_projection);
Result<WeightManifest> unet_manifest(const UnetConfig& config, uint64_t in_channels,
                                     uint64_t out_channels);
Result<WeightManifest> sd_vae_manifest(const SdVaeConfig& config, uint64_t in_channels,
                                       uint64_t out_channels);

// A builder that makes every tensor asked for on the spot, with the values
// write_random_weights would store (seeded by the name, so the order of
// requests does not matter), and answers contains() true for every name
// but "text_projection.weight" unless with_projection. For building a
// real-size model without a file (benchmarks).
WeightBuilder random_weight_builder(tensor::DType dtype, uint64_t seed, bool with_projection = true);

// The four files of a tiny XL model (clip_tiny_config, clip2_tiny_config
// with projection, unet_tiny_config with 4 channels in and out,
// sd_vae_tiny_config with 3) in the diffusers layout under `root`:
// "text_encoder/model.safetensors", "text_encoder_2/model.safetensors",
// "unet/diffusion_pytorch_model.safetensors",
// "vae/diffusion_pytorch_model.safetensors". The UNet is written with
// `unet` (its addition decides whether "add_embedding.*" is present).
// Folders are created as needed.
Result<void> write_tiny_sdxl_model(const std::filesystem::path& root, tensor::DType dtype,
                                   uint64_t seed, const UnetConfig& unet = unet_tiny_config());

}  // namespace qiro::models
