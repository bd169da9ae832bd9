/*
 * Implements the abstract SDXL model interfaces with the native CPU models. NativeModels is the
 * factory: it opens a weights file, builds the network and wraps it in an adapter that owns it.
 * The denoiser and autoencoder adapters widen their inputs to f32, run the model and cast the
 * result back, so callers see only their own type.
 */
#include <array>

#include "qiro/base/try.h"
#include "qiro/core/models/stable_diffusion/sdxl_models.h"
#include "qiro/tensor/ops.h"

namespace qiro::models {
namespace {

using tensor::DType;

// The CPU kernels compute in f32 whatever the stored type: 16-bit
// activations would only add a conversion and a rounding to every
// operation. The models therefore run on f32 activations (16-bit weights
// stay as they are, widened inside the kernels) and hand their results
// back in the caller's type.
Result<Tensor> widened(const Tensor& t) { return tensor::to_dtype(t, DType::kF32); }

// Does no casting, unlike the other two adapters, because its model is built with f32 weights.
class NativeTextEncoder final : public SdTextEncoder {
 public:
  explicit NativeTextEncoder(ClipTextModel model) : model_(std::move(model)) {}
  Result<SdTextEncoding> encode(const Tensor& ids) const override {
    QIRO_TRY(out, model_.forward_output(ids, ClipOutputOptions{.layers_from_end = 2}));
    // layer_hidden is an optional that is dereferenced without a test, so it depends on
    // layers_from_end being set in the options above.
    return SdTextEncoding{std::move(out.hidden), std::move(*out.layer_hidden), std::move(out.pooled)};
  }

 private:
  ClipTextModel model_;
};

class NativeDenoiser final : public SdDenoiser {
 public:
  explicit NativeDenoiser(UnetModel model) : model_(std::move(model)) {}
  // Answers from the configuration the UNet was really built with, which may differ from the one
  // the caller passed to the factory.
  bool wants_added_conditions() const override { return model_.config().addition.has_value(); }
  Result<Tensor> forward(const Tensor& latents, double timestep, const Tensor& text,
                         const UnetAddedConditions* added) const override {
    QIRO_TRY(x, widened(latents));
    QIRO_TRY(c, widened(text));
    // Declared outside the branch because unet_forward gets a pointer into it; it has to live
    // until that call returns. Without added conditions the model receives null.
    std::optional<UnetAddedConditions> wide;
    if (added) {
      QIRO_TRY(pooled, widened(added->text_embeds));
      QIRO_TRY(ids, widened(added->time_ids));
      wide = UnetAddedConditions{.text_embeds = std::move(pooled), .time_ids = std::move(ids)};
    }
    QIRO_TRY(y, unet_forward(model_, x, timestep, c, wide ? &*wide : nullptr));
    // The result follows the type of the latents, even if the text embedding had another.
    return tensor::to_dtype(y, latents.dtype());
  }

 private:
  UnetModel model_;
};

// Applies no latent scaling: decode expects latents already divided by the VAE scale, as the free
// sd_vae_decode that takes an SdAutoencoder does before calling it.
class NativeAutoencoder final : public SdAutoencoder {
 public:
  explicit NativeAutoencoder(SdVae vae) : vae_(std::move(vae)) {}
  Result<LatentDistribution> encode(const Tensor& image) const override {
    QIRO_TRY(x, widened(image));
    QIRO_TRY(d, sd_vae_encode(vae_, x));
    QIRO_TRY(mean, tensor::to_dtype(d.mean, image.dtype()));
    QIRO_TRY(spread, tensor::to_dtype(d.std, image.dtype()));
    return LatentDistribution{std::move(mean), std::move(spread)};
  }
  Result<Tensor> decode(const Tensor& latents) const override {
    QIRO_TRY(z, widened(latents));
    // Resolves to the overload for SdVae, not to the one that takes an SdAutoencoder and calls
    // this method.
    QIRO_TRY(image, sd_vae_decode(vae_, z));
    return tensor::to_dtype(image, latents.dtype());
  }

 private:
  SdVae vae_;
};

Result<WeightBuilder> open_weights(const std::string& path, tensor::DType dtype) {
  // The loader takes a list of files, so the single path is wrapped in an array of one.
  const std::array<std::filesystem::path, 1> paths{path};
  return WeightBuilder::from_safetensors(paths, dtype);
}

class NativeModels final : public SdxlModels {
 public:
  Result<std::unique_ptr<SdTextEncoder>> text_encoder(const ClipTextConfig& config,
                                                      const std::string& weights) override {
    // Always loads f32, whereas the UNet and VAE below keep their weights in the type the caller
    // asks for.
    auto model = build_clip_text_model(config, weights, tensor::cpu_device(), tensor::DType::kF32);
    if (!model) return std::unexpected(model.error());
    return std::make_unique<NativeTextEncoder>(std::move(*model));
  }

  Result<std::unique_ptr<SdDenoiser>> unet(const UnetConfig& config, const std::string& weights,
                                           tensor::DType dtype) override {
    auto vs = open_weights(weights, dtype);
    if (!vs) return std::unexpected(vs.error());
    // Works on a copy, which is adjusted to the checkpoint: without the add_embedding weights the
    // conditioning is removed, with them a missing one is filled with defaults, and one the caller
    // supplied is kept.
    UnetConfig chosen = config;
    // XL checkpoints carry the pooled-text and size conditioning; a UNet
    // built without it would ignore part of what the model was trained on.
    if (!vs->contains("add_embedding.linear_1.weight")) {
      chosen.addition.reset();
    } else if (!chosen.addition) {
      chosen.addition = UnetAdditionConfig{};
    }
    auto model = unet_new(*vs, 4, 4, true, chosen);
    if (!model) return std::unexpected(model.error());
    return std::make_unique<NativeDenoiser>(std::move(*model));
  }

  Result<std::unique_ptr<SdAutoencoder>> vae(const SdVaeConfig& config, const std::string& weights,
                                             tensor::DType dtype) override {
    auto vs = open_weights(weights, dtype);
    if (!vs) return std::unexpected(vs.error());
    auto model = sd_vae_new(*vs, 3, 3, config);
    if (!model) return std::unexpected(model.error());
    return std::make_unique<NativeAutoencoder>(std::move(*model));
  }
};

}  // namespace

std::shared_ptr<SdxlModels> native_sdxl_models() { return std::make_shared<NativeModels>(); }

}  // namespace qiro::models
