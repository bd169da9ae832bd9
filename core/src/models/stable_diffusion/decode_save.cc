/*
 * Takes latents to an image file in two steps. sd_vae_decode undoes the latent scaling and runs
 * the autoencoder, and sd_save_decoded maps its output to 8-bit pixels and writes it with optional
 * metadata.
 */
#include <chrono>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/files/output_files.h"
#include "qiro/core/models/stable_diffusion/sdxl_models.h"
#include "qiro/tensor/ops.h"

namespace qiro::models {

Result<Tensor> sd_vae_decode(const SdAutoencoder& vae, const Tensor& latents) {
  const auto start = std::chrono::steady_clock::now();
  core::say("Decoding Latent Space to Image (VAE DECODE)");
  // Divides by the VAE scale, since the autoencoder's own decode expects unscaled latents.
  QIRO_TRY(unscaled, tensor::affine(latents, 1.0 / kSdxlVaeScale, 0.0));
  QIRO_TRY(decoded, vae.decode(unscaled));
  core::say(fmt::format("VAE Decoding took {:f}", static_cast<float>(seconds_since(start))));
  return decoded;
}

Result<void> sd_save_decoded(const Tensor& decoded, const std::string& filename,
                             const std::optional<core::RenderModelV3>& metadata) {
  core::say("adjusting?");
  // Mapped to [0, 1] in f32 whatever the model type, so every value is
  // rounded once before the 8-bit truncation.
  QIRO_TRY(wide, tensor::to_dtype(decoded, tensor::DType::kF32));
  // Maps [-1, 1] to [0, 1]: a decoded 0 becomes 0.5, then 127.5, and is stored as 127.
  QIRO_TRY(unit, tensor::affine(wide, 0.5, 0.5));
  core::say("Clamping image to 8bit per channel. We could possible output High Dynamic Range images here.");
  // Decoded values can overshoot the range, and must be limited before the conversion to unsigned
  // bytes.
  QIRO_TRY(clamped, tensor::clamp(unit, 0.0, 1.0));
  QIRO_TRY(scaled, tensor::mul_scalar(clamped, 255.0));
  QIRO_TRY(bytes, tensor::to_dtype(scaled, tensor::DType::kU8));
  // Takes the first image of the batch and drops the batch axis; further images are not written.
  QIRO_TRY(image, tensor::select(bytes, 0, 0));
  core::say("writing file");
  const std::string path = files::output_file_name(filename, 1, 1, std::nullopt);
  core::say(path);
  return save_render_image(tensor::contiguous(image), path, metadata);
}

}  // namespace qiro::models
