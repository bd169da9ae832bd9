/*
 * Bundles the XL configurations of the UNet, the VAE and both text encoders.
 */
#include "qiro/core/models/stable_diffusion/sdxl_models.h"

namespace qiro::models {

SdModelConfigs sdxl_model_configs() {
  return {.unet = unet_xl_config(), .vae = sd_vae_xl_config(), .clip = clip_xl_config(), .clip2 = clip2_xl_config()};
}

}  // namespace qiro::models
