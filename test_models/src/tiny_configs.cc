/*
 * Supplies fixed small network sizes, returned by value so that a caller can alter its own copy.
 * The numbers depend on one another across functions: the UNet's context width 96 is the two CLIP
 * widths, 32 + 64, so changing an encoder means changing the UNet too.
 */
#include "qiro/test_models/tiny_configs.h"

namespace qiro::models {

ClipTextConfig clip_tiny_config() {
  return ClipTextConfig{"!", 49408, 32, 64, 77, 2, 2, 32, ClipActivation::kQuickGelu};
}

ClipTextConfig clip2_tiny_config() {
  return ClipTextConfig{"!", 49408, 64, 128, 77, 2, 2, 64, ClipActivation::kGelu};
}

UnetConfig unet_tiny_config() {
  UnetConfig c;
  c.levels = {{32, std::nullopt, 1}, {64, 1, 2}, {64, 1, 2}};
  c.layers_per_block = 1;
  c.cross_attention_dim = 96;
  return c;
}

SdVaeConfig sd_vae_tiny_config() {
  return SdVaeConfig{{32, 32, 64, 64}, 1, 4, 32, true, true};
}

T5Config t5_tiny_config() {
  // The heads fill the width exactly: 4 × 8 = 32. Fields not set here keep T5Config's defaults.
  T5Config c;
  c.d_model = 32;
  c.d_kv = 8;
  c.d_ff = 48;
  c.num_heads = 4;
  c.num_layers = 2;
  return c;
}

FluxConfig flux_tiny_config() {
  // The rotary axes add up to one head's width: 4 + 14 + 14 = 32 = 64 / 2.
  return FluxConfig{.in_channels = 64, .vector_in_dim = 32, .txt_in_dim = 64, .hidden_size = 64, .num_heads = 2,
                    .double_block_count = 2, .single_block_count = 2, .rope_axes_dims = {4, 14, 14}};
}

SdModelConfigs sdxl_test_model_configs() {
  SdModelConfigs c{.unet = unet_tiny_config(),
                   .vae = sd_vae_tiny_config(),
                   .clip = clip_tiny_config(),
                   .clip2 = clip2_tiny_config()};
  // Used only with a UNet file that carries the added conditioning: the
  // second encoder's projection width, 8-column size encodings.
  c.unet.addition = UnetAdditionConfig{.text_embed_dim = c.clip2->projection_dim, .time_embed_dim = 8, .num_time_ids = 6};
  return c;
}

}  // namespace qiro::models
