// Every decoder on the same outside bytes. A decoder may refuse them, but
// never crash, leak or allocate past its limit; what it accepts must be a
// whole raster.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qiro/base/bytes.h"
#include "qiro/image/codec.h"

namespace {

// Small enough that every decoder's buffers stay well inside the fuzzer's
// memory limit.
constexpr uint64_t kLimit = 16 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qiro::image::ImageFormat;
  const qiro::ByteView bytes(data, size);
  for (auto format : {ImageFormat::kPng, ImageFormat::kJpeg, ImageFormat::kWebP, ImageFormat::kTiff,
                      ImageFormat::kGif, ImageFormat::kExr}) {
    auto image = qiro::image::decode(bytes, format, kLimit);
    if (!image) continue;
    const uint64_t want = uint64_t{image->width} * image->height * image->channels;
    if (image->width == 0 || image->height == 0 || want > kLimit || image->pixels.size() != want) std::abort();
    const auto rgb = qiro::image::to_rgb(*image);
    if (rgb.pixels.size() != uint64_t{image->width} * image->height * 3) std::abort();
  }
  return 0;
}
