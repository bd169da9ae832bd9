#pragma once
// Image files decoded to 8-bit rasters. Every decoder takes outside bytes:
// the frame size is checked against the buffer limit before any pixel is
// allocated, and a decoder's failure comes back as its message.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/base/bytes.h"

namespace qiro::image {

enum class ImageFormat { kPng, kJpeg, kWebP, kTiff, kGif, kExr };

// The largest decoded pixel buffer, in bytes.
inline constexpr uint64_t kDefaultMaxDecodedBytes = 536'870'912;

// An 8-bit raster, row-major, `channels` bytes a pixel: 1 (luma), 3 (RGB)
// or 4 (RGBA).
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  std::vector<uint8_t> pixels;
};

// The format named by a path's extension (letters in any case), if any:
// png, apng, jpg, jpeg, jfif, jpe, webp, tif, tiff, gif, exr.
std::optional<ImageFormat> format_from_extension(std::string_view path);
// The format whose signature starts `bytes`, if any.
std::optional<ImageFormat> format_from_signature(ByteView bytes);

// Decodes the whole of `bytes` as `format`, keeping alpha (RGBA) or grey
// (luma) when the file has it, else RGB; GIF always gives RGBA (its first
// frame on the logical screen). Fails when the decoded buffer
// would pass `max_bytes`, with the message "image too large: W x H".
std::expected<Image, std::string> decode(ByteView bytes, ImageFormat format,
                                         uint64_t max_bytes = kDefaultMaxDecodedBytes);

// Reads and decodes the file at `path`. With `sniff`, a known signature at
// the file's start wins over its extension; without it the extension alone
// decides.
std::expected<Image, std::string> decode_file(const std::string& path, bool sniff,
                                              uint64_t max_bytes = kDefaultMaxDecodedBytes);

// The raster as 8-bit RGB (alpha dropped, luma repeated).
Image to_rgb(const Image& image);

// The file bytes of `image` (1, 3 or 4 channels) in `format`: PNG and
// TIFF keep the channels; JPEG drops alpha (quality 90); WebP is lossless;
// GIF reduces to a 256-colour palette; OpenEXR stores half floats v / 255.
std::expected<std::vector<uint8_t>, std::string> encode(const Image& image, ImageFormat format);

// Writes `image` at `path` in the format its extension names, replacing
// the file. Fails for an extension no format has, with the encoder's
// message, or when the file cannot be written.
std::expected<void, std::string> write_image_file(const std::string& path, const Image& image);

// Writes a 1-channel (grey), 3-channel (RGB) or 4-channel (RGBA) raster as a
// PNG file at `path`, replacing it. Fails with libpng's message.
std::expected<void, std::string> write_png_file(const std::string& path, const Image& image);

}  // namespace qiro::image
