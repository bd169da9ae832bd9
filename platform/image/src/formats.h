#pragma once
// The codecs behind codec.h, one file a format. Each decoder takes outside
// bytes and checks the frame size against `max_bytes` before it allocates
// pixels; each encoder returns the file's bytes.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "qiro/base/bytes.h"
#include "qiro/image/codec.h"

namespace qiro::image::detail {

using Bytes = std::vector<uint8_t>;

// Fails unless 0 < w, 0 < h and w * h * channels <= max_bytes.
std::expected<void, std::string> check_size(uint64_t w, uint64_t h, uint64_t channels, uint64_t max_bytes);

std::expected<Image, std::string> decode_tiff(ByteView bytes, uint64_t max_bytes);
std::expected<Image, std::string> decode_gif(ByteView bytes, uint64_t max_bytes);
std::expected<Image, std::string> decode_exr(ByteView bytes, uint64_t max_bytes);

std::expected<Bytes, std::string> encode_tiff(const Image& image);
std::expected<Bytes, std::string> encode_gif(const Image& image);
std::expected<Bytes, std::string> encode_exr(const Image& image);

}  // namespace qiro::image::detail
