#pragma once
// Tiny SD3.5 models with random weights under the real tensor names and
// file layout, for tests that render end to end from a temporary hub
// cache, and the sizes a host uses with them.

#include <cstdint>
#include <filesystem>

#include "qiro/core/models/stable_diffusion_3/sd3_models.h"

namespace qiro::models::sd3 {

// CLIP-L 32 wide, bigG 64 wide (exact GELU), T5 128 wide; transformers of
// 16 (Large: 2 layers, q/k norms) and 24 wide (Medium: 3 layers, the first
// with a second attention), tables of 16 and 32 patches a side; an
// autoencoder of 32 channels at every level.
Sd3Sizes sd3_tiny_sizes();

// The files of a tiny model under `root`: "sd3.5_large.safetensors" and
// "sd3.5_medium.safetensors" (transformer under "model.diffusion_model",
// autoencoder under "first_stage_model"), "clip_l.safetensors",
// "clip_g.safetensors" (with "text_projection.weight"),
// "t5xxl.safetensors" and the T5 "config.json". The same bytes for the
// same seed.
Result<void> write_tiny_sd3_model(const std::filesystem::path& root, uint64_t seed);

}  // namespace qiro::models::sd3
