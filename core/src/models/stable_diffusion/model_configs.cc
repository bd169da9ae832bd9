#include "qiro/core/models/stable_diffusion/generate.h"

namespace qiro::models {

SdModelConfigs sdxl_model_configs() {
  return {.unet = unet_xl_config(), .vae = sd_vae_xl_config(), .clip = clip_xl_config(), .clip2 = clip2_xl_config()};
}

SdModelConfigs sdxl_test_model_configs() {
  return {.unet = unet_tiny_config(),
          .vae = sd_vae_tiny_config(),
          .clip = clip_tiny_config(),
          .clip2 = clip2_tiny_config()};
}

}  // namespace qiro::models
