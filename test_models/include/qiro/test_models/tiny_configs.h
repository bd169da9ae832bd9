#pragma once
// Small configurations of the shared networks for tests: the same
// vocabularies and sequence lengths as the real ones (real token ids fit),
// a fraction of the widths and depths.

#include "qiro/core/models/autoencoders/sd_vae.h"
#include "qiro/core/models/encoders/clip.h"
#include "qiro/core/models/encoders/t5.h"
#include "qiro/core/models/flux/model.h"
#include "qiro/core/models/stable_diffusion/sdxl_models.h"
#include "qiro/core/models/stable_diffusion/unet_2d.h"

namespace qiro::models {

// CLIP text encoders 32 and 64 wide, two layers each, two heads.
ClipTextConfig clip_tiny_config();
ClipTextConfig clip2_tiny_config();
// A small UNet of the XL shape: levels 32 (no attention), 64 (depth 1, 2
// heads), 64 (depth 1, 2 heads); one layer per block; context width 96
// (clip_tiny_config + clip2_tiny_config); without `addition`.
UnetConfig unet_tiny_config();
// Levels 32, 32, 64, 64 (still a factor of 8); one layer per block; 32
// groups.
SdVaeConfig sd_vae_tiny_config();
// A tiny encoder with the XXL vocabulary, so every id of a T5 tokenizer
// fits (32 wide, 4 heads of 8, feed-forward 48, 2 blocks).
T5Config t5_tiny_config();
// A Flux transformer 64 wide (two heads), two double and two single blocks,
// text width 64, pooled width 32: the reference transformer of
// tools/flux/make_transformer_fixtures.py and the tiny Flux models' one.
FluxConfig flux_tiny_config();
// The four models of the tiny XL a test writes, with added-conditioning
// widths for a UNet file that carries it.
SdModelConfigs sdxl_test_model_configs();

}  // namespace qiro::models
