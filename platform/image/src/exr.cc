// OpenEXR through its RGBA interface, from and to memory. Samples are linear
// half floats; they reach 8 bits by clamping to 0..1 and scaling, the alpha
// kept when the file has one.
#include <ImathBox.h>
#include <ImfArray.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "formats.h"
#include "qiro/base/bytes.h"

namespace qiro::image::detail {

namespace {

class MemoryIn : public Imf::IStream {
 public:
  explicit MemoryIn(ByteView bytes) : Imf::IStream("memory"), bytes_(bytes) {}
  bool read(char c[], int n) override {
    // A seek may have gone anywhere: compare without adding to it.
    if (n < 0 || pos_ > bytes_.size() || static_cast<uint64_t>(n) > bytes_.size() - pos_) {
      throw std::runtime_error("unexpected end of file");
    }
    std::memcpy(c, bytes_.data() + pos_, static_cast<size_t>(n));
    pos_ += static_cast<uint64_t>(n);
    return pos_ < bytes_.size();
  }
  uint64_t tellg() override { return pos_; }
  void seekg(uint64_t pos) override { pos_ = pos; }

 private:
  ByteView bytes_;
  uint64_t pos_ = 0;
};

class MemoryOut : public Imf::OStream {
 public:
  MemoryOut() : Imf::OStream("memory") {}
  void write(const char c[], int n) override {
    if (pos_ + n > out_.size()) out_.resize(pos_ + n);
    std::memcpy(out_.data() + pos_, c, static_cast<size_t>(n));
    pos_ += static_cast<uint64_t>(n);
  }
  uint64_t tellp() override { return pos_; }
  void seekp(uint64_t pos) override { pos_ = pos; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
  uint64_t pos_ = 0;
};

int32_t le32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
}

// Reads the header before OpenEXR does: the library allocates what an
// attribute's declared size and the data window ask for, so every
// attribute must fit inside the file and the data window inside the
// buffer limit. Multi-part and deep files are not read.
std::expected<void, std::string> check_header(ByteView b, uint64_t max_bytes) {
  if (b.size() < 8 || le32(b.data()) != 20000630) return std::unexpected("OpenEXR decoding failed: not an OpenEXR image");
  const uint32_t flags = static_cast<uint32_t>(le32(b.data() + 4));
  if (flags & (0x800 | 0x1000)) return std::unexpected("OpenEXR decoding failed: multi-part and deep images are not supported");
  size_t at = 8;
  auto text = [&](std::string_view& out) {
    const auto* end = static_cast<const uint8_t*>(std::memchr(b.data() + at, 0, std::min<size_t>(256, b.size() - at)));
    if (!end) return false;
    out = std::string_view(reinterpret_cast<const char*>(b.data() + at), static_cast<size_t>(end - (b.data() + at)));
    at += out.size() + 1;
    return true;
  };
  bool window = false;
  for (;;) {
    std::string_view name, type;
    if (at >= b.size() || !text(name)) return std::unexpected("OpenEXR decoding failed: the header is cut short");
    if (name.empty()) break;
    if (!text(type) || b.size() - at < 4) return std::unexpected("OpenEXR decoding failed: the header is cut short");
    const int32_t size = le32(b.data() + at);
    at += 4;
    if (size < 0 || static_cast<uint64_t>(size) > b.size() - at) {
      return std::unexpected(fmt::format("OpenEXR decoding failed: attribute {} is larger than the file", name));
    }
    if (name == "dataWindow" && type == "box2i" && size == 16) {
      const int64_t w = int64_t{le32(b.data() + at + 8)} - le32(b.data() + at) + 1;
      const int64_t h = int64_t{le32(b.data() + at + 12)} - le32(b.data() + at + 4) + 1;
      if (w <= 0 || h <= 0) return std::unexpected(fmt::format("image has no pixels: {} x {}", w, h));
      // Half-float RGBA: eight bytes a pixel while decoding.
      if (auto ok = check_size(static_cast<uint64_t>(w), static_cast<uint64_t>(h), 8, max_bytes); !ok) return ok;
      window = true;
    }
    at += static_cast<size_t>(size);
  }
  if (!window) return std::unexpected("OpenEXR decoding failed: no data window");
  return {};
}

uint8_t to_8bit(float v) {
  if (!(v > 0.0f)) return 0;  // NaN and negatives
  if (v >= 1.0f) return 255;
  return static_cast<uint8_t>(v * 255.0f + 0.5f);
}

}  // namespace

std::expected<Image, std::string> decode_exr(ByteView bytes, uint64_t max_bytes) {
  if (auto ok = check_header(bytes, max_bytes); !ok) return std::unexpected(ok.error());
  try {
    MemoryIn in(bytes);
    Imf::RgbaInputFile file(in);
    const Imath::Box2i window = file.dataWindow();
    const int64_t w = int64_t{window.max.x} - window.min.x + 1, h = int64_t{window.max.y} - window.min.y + 1;
    if (w <= 0 || h <= 0) return std::unexpected(fmt::format("image has no pixels: {} x {}", w, h));
    const bool alpha = file.channels() & Imf::WRITE_A;
    const uint32_t channels = alpha ? 4 : 3;
    // The half-float buffer takes eight bytes a pixel.
    if (auto ok = check_size(w, h, 8, max_bytes); !ok) return std::unexpected(ok.error());
    std::vector<Imf::Rgba> px(static_cast<size_t>(w * h));
    // The frame buffer is addressed from the data window's origin, which
    // may lie far outside the buffer: computed as an address, not by
    // pointer arithmetic.
    const uintptr_t origin = reinterpret_cast<uintptr_t>(px.data()) -
                             (static_cast<uintptr_t>(window.min.x) + static_cast<uintptr_t>(window.min.y) * w) *
                                 sizeof(Imf::Rgba);
    file.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(origin), 1, static_cast<size_t>(w));
    file.readPixels(window.min.y, window.max.y);
    Image out{static_cast<uint32_t>(w), static_cast<uint32_t>(h), channels, PixelBytes(px.size() * channels)};
    for (size_t i = 0; i < px.size(); ++i) {
      uint8_t* q = out.pixels.data() + i * channels;
      q[0] = to_8bit(px[i].r), q[1] = to_8bit(px[i].g), q[2] = to_8bit(px[i].b);
      if (alpha) q[3] = to_8bit(px[i].a);
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("OpenEXR decoding failed: {}", e.what()));
  }
}

std::expected<Bytes, std::string> encode_exr(const Image& image) {
  if (image.width == 0 || image.height == 0) return std::unexpected("an image without pixels cannot be written");
  try {
    const bool alpha = image.channels == 4 || image.channels == 2;
    const size_t n = size_t{image.width} * image.height;
    std::vector<Imf::Rgba> px(n);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* p = image.pixels.data() + i * image.channels;
      const bool grey = image.channels < 3;
      px[i].r = p[0] / 255.0f;
      px[i].g = p[grey ? 0 : 1] / 255.0f;
      px[i].b = p[grey ? 0 : 2] / 255.0f;
      px[i].a = alpha ? p[image.channels - 1] / 255.0f : 1.0f;
    }
    MemoryOut out;
    {
      Imf::Header header(static_cast<int>(image.width), static_cast<int>(image.height));
      Imf::RgbaOutputFile file(out, header, alpha ? Imf::WRITE_RGBA : Imf::WRITE_RGB);
      file.setFrameBuffer(px.data(), 1, image.width);
      file.writePixels(static_cast<int>(image.height));
    }
    return out.take();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("OpenEXR encoding failed: {}", e.what()));
  }
}

}  // namespace qiro::image::detail
