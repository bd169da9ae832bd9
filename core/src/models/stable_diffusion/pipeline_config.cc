#include <fmt/format.h>

#include "qiro/core/console.h"
#include "qiro/core/models/stable_diffusion/sdxl_models.h"

namespace qiro::models {
namespace {

uint64_t side_or_default(std::optional<uint64_t> side) {
  if (!side) return 1024;
  // Raised to the next multiple of 8; a side near the top of the range
  // stays where it is instead of wrapping to 0 (the bounds check refuses it).
  if (*side % 8 == 0 || *side > UINT64_MAX - 8) return *side;
  return *side + (8 - *side % 8);
}

}  // namespace

SdPipelineConfig sd_pipeline_config(std::optional<uint64_t> attention_slice_size, std::optional<uint64_t> height,
                                    std::optional<uint64_t> width, std::optional<double> eta,
                                    const std::optional<std::string>& scheduler, const SdModelConfigs& models) {
  SdPipelineConfig config{.attention_slice_size = attention_slice_size,
                          .unet = models.unet,
                          .vae = models.vae,
                          .clip = models.clip,
                          .clip2 = models.clip2,
                          .scheduler = sd_scheduler_config(scheduler, eta.value_or(0.0)),
                          .width = side_or_default(width),
                          .height = side_or_default(height)};
  config.unet.attention_slice_size = attention_slice_size;
  core::say(fmt::format("height, width: {} {} sampler {}", config.height, config.width,
                        scheduler ? fmt::format("Some(\"{}\")", *scheduler) : std::string("None")));
  return config;
}

}  // namespace qiro::models
