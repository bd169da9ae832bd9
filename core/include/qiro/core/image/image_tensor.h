#pragma once
// Images as tensors. Images read from files become (1, 3, height, width)
// tensors on the CPU with values p * 2/255 - 1 (red, green, blue); images to
// write are (3, height, width) tensors of 8-bit values. Files are chosen by
// extension; PNG is the format this build reads and writes.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "qiro/tensor/tensor.h"

namespace qiro::core {

using tensor::Result;
using tensor::Tensor;

// Sides this program renders and decodes.
inline constexpr uint64_t kMinImageSide = 8;
inline constexpr uint64_t kMaxImageSide = 8192;
// The largest image file side decoded at all.
inline constexpr uint32_t kMaxDecodeSide = 16384;

// A render's width and height as tensor sides, checked against
// kMinImageSide..kMaxImageSide (absent sides are errors too).
Result<std::pair<int64_t, int64_t>> checked_image_size(std::optional<uint64_t> width,
                                                       std::optional<uint64_t> height);

// Writes a (3, height, width) u8 tensor as an image file chosen by the path's
// extension; the file is replaced whole.
Result<void> save_image(const Tensor& image, const std::string& path);

// Decodes an image file to a (1, 3, height, width) tensor of `dtype` on the
// CPU: alpha dropped, grey expanded, 16-bit samples reduced to their high
// byte, then v * 2/255 - 1.
Result<Tensor> load_image_tensor(const std::string& path, tensor::DType dtype);

// The same, first resized to fill (Catmull-Rom) and centre-cropped to the
// width and height rounded down to multiples of 32. A side below 32 pixels
// is an error.
Result<Tensor> load_image_tensor_resized(const std::string& path, tensor::DType dtype);

// An 8-bit RGB raster (row-major, 3 bytes a pixel).
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};
Result<RgbImage> decode_rgb_file(const std::string& path);
// Resizes with the Catmull-Rom filter (widened when shrinking).
RgbImage resize_catmull_rom(const RgbImage& src, uint32_t width, uint32_t height);
// Scales to cover width x height keeping the aspect ratio (sides rounded,
// at least 1), then crops the centre.
RgbImage resize_to_fill(const RgbImage& src, uint32_t width, uint32_t height);

}  // namespace qiro::core
