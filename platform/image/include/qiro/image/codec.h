#pragma once
// Image files decoded to 8-bit rasters. Every decoder takes outside bytes:
// the frame size is checked against the buffer limit before any pixel is
// allocated, and a decoder's failure comes back as its message.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qiro/base/bytes.h"

namespace qiro::image {

enum class ImageFormat { kPng, kJpeg, kWebP, kTiff, kGif, kExr };

// The largest decoded pixel buffer, in bytes.
inline constexpr uint64_t kDefaultMaxDecodedBytes = 536'870'912;

// The allocator of raster bytes: the elements a vector grows by are
// default-initialised (left unset, as by `new uint8_t[n]`) instead of
// zeroed. Whoever makes a raster writes every byte of it, and zeroing a
// large one first costs as much as a pass of a simple tool.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
};

// The bytes of a raster. Made with a size alone, or grown by `resize`,
// the new bytes are unset: write each one. Made with a fill value, or
// from a std::vector<uint8_t> (a copy), it is as that vector would be,
// and it compares equal to a std::vector<uint8_t> of the same bytes.
class PixelBytes : public std::vector<uint8_t, DefaultInitAllocator<uint8_t>> {
 public:
  using Base = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;
  using Base::Base;
  PixelBytes(const std::vector<uint8_t>& bytes) : Base(bytes.begin(), bytes.end()) {}

  friend bool operator==(const PixelBytes& a, const std::vector<uint8_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
};

// An 8-bit raster, row-major, `channels` bytes a pixel: 1 (luma), 3 (RGB)
// or 4 (RGBA).
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  PixelBytes pixels;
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
