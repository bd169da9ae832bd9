/*
 * Loads one image, encodes it to a latent, decodes that latent again and saves the result next to
 * the input. The steps run strictly in sequence, and the first one that fails returns its error,
 * so a file is written only after decoding and the conversion to bytes have succeeded.
 */
#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/image/image_tensor.h"
#include "qiro/core/models/stable_diffusion_3/sd3_models.h"
#include "qiro/tensor/ops.h"

namespace qiro::models::sd3 {

Result<std::string> sd3_vae_encode_decode(const HubFileSource& source, const flux::FluxAutoencoderConfig& config,
                                          const std::string& image_path, noise::RenderGenerator& rng) {
  core::say(fmt::format("vae encode decode for {}", image_path));
  QIRO_TRY(half_image, core::load_image_tensor(image_path, tensor::DType::kF16));
  core::say("pixels loaded to gopu for img2img " + half_image.debug_string());
  // The pixels were already rounded to 16 bits on loading; widening them does not bring that
  // precision back, it only gives the encoder 32-bit input.
  QIRO_TRY(image, tensor::to_dtype(half_image, tensor::DType::kF32));
  QIRO_TRY(checkpoint, hub_model_file(source, std::string(kSd3VaeRoundTripRepository),
                                      std::string(kSd3VaeRoundTripFile)));
  QIRO_TRY(vae, sd3_load_autoencoder(config, checkpoint));
  QIRO_TRY(latent, flux::flux_autoencoder_encode(vae, image, rng));
  // The latent as the 16-bit value the round trip keeps.
  QIRO_TRY(half, tensor::to_dtype(latent, tensor::DType::kF16));
  core::say("image encoded to latent space " + half.debug_string());
  // The decoder gets the latent widened from its 16-bit form, not `latent` itself, so the saved
  // picture includes that rounding.
  QIRO_TRY(wide, tensor::to_dtype(half, tensor::DType::kF32));
  QIRO_TRY(decoded, flux::flux_autoencoder_decode(vae, wide));
  core::say("new image dencoded from latent space " + decoded.debug_string());
  QIRO_TRY(pixels, sd3_image_bytes(decoded));
  core::say("new image clamped " + pixels.debug_string());
  // The suffix follows the whole path, extension included: "a.png" gives "a.png-vae-enc-dec.png",
  // and the input is not overwritten.
  const std::string out = fmt::format("{}-vae-enc-dec.png", image_path);
  QIRO_TRY_VOID(core::save_image(pixels, out));
  core::say(fmt::format("new image saved {}", out));
  return out;
}

}  // namespace qiro::models::sd3
