#pragma once
// Latent previews: a rough RGB picture of a latent without the VAE. Every
// latent channel contributes to red, green and blue through a per-family
// factor matrix, plus a bias, a scale and a shift; the result is upscaled
// four times, mapped to 8 bits and written as a PNG carrying the render
// record. Diagnostic lines go to standard output.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qiro/core/render_model.h"
#include "qiro/tensor/tensor.h"

namespace qiro::core {

using tensor::Result;
using tensor::Tensor;

// Family codes 0 to 5; 1 is the Stable Diffusion loop, 2 SD3, 3 Flux.
struct LatentPreviewParams {
  std::optional<std::vector<std::array<float, 3>>> rgb_factors;
  std::optional<std::array<float, 3>> rgb_bias;
  double scale_factor = 1.0;
  double shift_factor = 0.0;
  uint32_t channels = 4;
  uint32_t size_field = 2;
};

// The parameters of a family code; unknown codes get code 0's.
LatentPreviewParams latent_preview_params(int family);

// (N, C, H, W) latent -> (1, 3, H, W) colours of batch element 0 in the
// latent's element type on its device: (sum_c latent[c] * factor[c] + bias)
// * scale + shift. "no data" without factor rows; the product's shape error
// when C differs from the number of rows.
Result<Tensor> latent_to_rgb_matmul(const LatentPreviewParams& params, const Tensor& latent);

// latent_to_rgb_matmul with the family's parameters.
Result<Tensor> latent_preview_rgb(const Tensor& latent, int family);

// (b, c, h, w) -> (b, c, H, W) by bilinear sampling at index x size ratio
// (no half-pixel offset), in 32-bit floats on the host.
Result<Tensor> resize_bilinear(const Tensor& x, int64_t height, int64_t width);

// 8-bit value of a preview value v: trunc(255 * clamp((v + 1) / 2, 0, 1)).
uint8_t preview_byte(double v);

// Upscales the preview four times, maps it to 8 bits and writes it as a PNG
// at output_file_name(path, 1, 1, suffix), with the record embedded when
// given. Returns the path written.
Result<std::string> save_latent_preview(const Tensor& preview, const std::string& path,
                                        std::optional<uint64_t> suffix,
                                        const std::optional<RenderModelV3>& record);

}  // namespace qiro::core
