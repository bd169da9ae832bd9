#include "qiro/core/models/stable_diffusion/sdxl_models.h"

namespace qiro::models {

SdModelConfigs sdxl_model_configs() {
  return {.unet = unet_xl_config(), .vae = sd_vae_xl_config(), .clip = clip_xl_config(), .clip2 = clip2_xl_config()};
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
