#pragma once
// The Stable Diffusion XL networks as a render uses them: the model
// configurations, the pipeline configuration of a record, the text encoders,
// UNet and VAE behind small interfaces (native ones or stand-ins), the prompt
// conditioning and the final decode and save. Nothing here touches the
// databases; the run that joins these to a queued record is generate.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qiro/core/models/autoencoders/sd_vae.h"
#include "qiro/core/models/common/native_run.h"
#include "qiro/core/models/encoders/clip.h"
#include "qiro/core/models/scheduler.h"
#include "qiro/core/models/stable_diffusion/model_files.h"
#include "qiro/core/models/stable_diffusion/unet_2d.h"
#include "qiro/core/render_model.h"

namespace qiro::models {

// The shapes of the four models of an XL-class pipeline.
struct SdModelConfigs {
  UnetConfig unet;
  SdVaeConfig vae;
  ClipTextConfig clip;
  std::optional<ClipTextConfig> clip2;
};
// The real XL shapes.
SdModelConfigs sdxl_model_configs();

struct SdPipelineConfig {
  std::optional<uint64_t> attention_slice_size;
  UnetConfig unet;
  SdVaeConfig vae;
  ClipTextConfig clip;
  std::optional<ClipTextConfig> clip2;
  std::shared_ptr<SchedulerConfig> scheduler;
  uint64_t width = 1024;
  uint64_t height = 1024;
};

// The configuration of a render: sides raised to the next multiple of 8
// (1024 when absent), the scheduler chosen by its exact name with `eta`
// (0.0 when absent). Prints "height, width: {} {} sampler {}". Never fails.
SdPipelineConfig sd_pipeline_config(std::optional<uint64_t> attention_slice_size,
                                    std::optional<uint64_t> height, std::optional<uint64_t> width,
                                    std::optional<double> eta, const std::optional<std::string>& scheduler,
                                    const SdModelConfigs& models);

// The models as the run uses them. An interface so that tests can run the
// loop around stand-ins; native_sdxl_models() builds the real classes.
// One pass of a text encoder over ids u32 (1, seq), in f32.
struct SdTextEncoding {
  // (1, seq, embed_dim): the final layer norm of the last layer.
  Tensor hidden;
  // (1, seq, embed_dim): the output of the layer before the last, without
  // any norm.
  Tensor penultimate;
  // (1, width): the pooled output (projected when the encoder has a
  // projection).
  Tensor pooled;
};
class SdTextEncoder {
 public:
  virtual ~SdTextEncoder() = default;
  virtual Result<SdTextEncoding> encode(const Tensor& ids) const = 0;
};
class SdDenoiser {
 public:
  virtual ~SdDenoiser() = default;
  // Whether forward needs the pooled text and the size numbers.
  virtual bool wants_added_conditions() const = 0;
  virtual Result<Tensor> forward(const Tensor& latents, double timestep, const Tensor& text,
                                 const UnetAddedConditions* added) const = 0;
};
class SdAutoencoder {
 public:
  virtual ~SdAutoencoder() = default;
  virtual Result<LatentDistribution> encode(const Tensor& image) const = 0;
  // latents already divided by the VAE scale.
  virtual Result<Tensor> decode(const Tensor& latents) const = 0;
};
class SdxlModels {
 public:
  virtual ~SdxlModels() = default;
  virtual Result<std::unique_ptr<SdTextEncoder>> text_encoder(const ClipTextConfig& config,
                                                              const std::string& weights) = 0;
  virtual Result<std::unique_ptr<SdDenoiser>> unet(const UnetConfig& config, const std::string& weights,
                                                   tensor::DType dtype) = 0;
  virtual Result<std::unique_ptr<SdAutoencoder>> vae(const SdVaeConfig& config, const std::string& weights,
                                                     tensor::DType dtype) = 0;
};
// The native CLIP, UNet and VAE on the CPU, each from a memory-mapped
// safetensors file. The UNet file decides whether the model has added
// conditioning: a file holding "add_embedding.linear_1.weight" is built with
// it (of the widths in the configuration's `addition`, XL's when it names
// none), any other file without it.
std::shared_ptr<SdxlModels> native_sdxl_models();

// One text encoder's conditioning (prompt chunks of the sequence length,
// negative first with guidance), all of `dtype`: the final states and the
// penultimate states, each (g, 77·k, embed_dim), and the pooled output
// (g, width) of the first chunk.
struct SdTextConditioning {
  Tensor context;
  Tensor penultimate;
  Tensor pooled;
};
Result<SdTextConditioning> sd_text_embeddings(const SdModelSource& source, SdxlModels& models,
                                              const std::string& prompt, const std::string& negative_prompt,
                                              const SdPipelineConfig& config, bool use_f16, tensor::DType dtype,
                                              bool use_guidance, bool first, const std::optional<std::string>& reponame);

// What the UNet is conditioned on.
struct SdUnetConditioning {
  // (g, tokens, sum of the encoders' widths).
  Tensor context;
  // Present for a UNet with added conditioning.
  std::optional<UnetAddedConditions> added;
};
// Joins the encoders' conditioning (first encoder first) for the UNet.
// Without added conditioning: the final states along the features. With
// it, as XL checkpoints were trained: the penultimate states along the
// features, and the last encoder's pooled output with the size numbers
// (height, width, crop top 0, crop left 0, height, width) for each of the
// g rows, of the context's type. Fails on an empty list or on encoders
// whose token counts differ.
Result<SdUnetConditioning> sd_unet_conditioning(std::span<const SdTextConditioning> encoders, bool added,
                                                uint64_t height, uint64_t width);

// Decodes latents (1, 4, h, w) into the image (1, 3, H, W), about [-1, 1].
Result<Tensor> sd_vae_decode(const SdAutoencoder& vae, const Tensor& latents);
// Writes the decoded image as 8 bits at `filename` (trunc(255 · clamp(x / 2
// + 0.5, 0, 1)) per value), then embeds `metadata`.
Result<void> sd_save_decoded(const Tensor& decoded, const std::string& filename,
                             const std::optional<core::RenderModelV3>& metadata);

}  // namespace qiro::models
