/*
 * Turns PNG, JPEG and WebP bytes into 8-bit rasters and back, and hands TIFF, GIF and OpenEXR to
 * the codecs in `detail`. Reading goes from `decode_file` through the choice of a format to
 * `decode`, then to one decoder, which parses the header, passes the frame size to `check_size`
 * and only then allocates pixels. Writing goes from `write_image_file` to `encode`, which checks
 * the raster before an encoder sees it. Calls share no state, and failures come back as text; the
 * JPEG library's errors arrive by `longjmp` and are turned into text here too.
 */
#include "qiro/image/codec.h"

#include <png.h>
#include <stdio.h>
// jpeglib.h expects size_t and FILE declared before it.
#include <jpeglib.h>
#include <setjmp.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "formats.h"
#include "qiro/base/bytes.h"

namespace qiro::image {

using namespace std::literals;

namespace {

// The cast to unsigned char matters: a byte above 127, as in a UTF-8 name, may be negative as a
// char, and `tolower` is undefined for such values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

namespace detail {

// `channels` must not be 0, as it divides. The quotients round down without letting anything extra
// through: with max_bytes 100 and 3 channels the limit is 33 pixels, so 6 x 5 passes (90 bytes)
// and 5 x 7 fails (105 bytes).
std::expected<void, std::string> check_size(uint64_t w, uint64_t h, uint64_t channels, uint64_t max_bytes) {
  if (w == 0 || h == 0) return std::unexpected(fmt::format("image has no pixels: {} x {}", w, h));
  // w and h are at most 2^32 each; the product of three fits in 128 bits, so
  // check step by step against the limit.
  if (w > max_bytes || h > max_bytes / w || w * h > max_bytes / channels) {
    return std::unexpected(fmt::format("image too large: {} x {}", w, h));
  }
  return {};
}

}  // namespace detail

namespace {

using detail::check_size;

std::expected<Image, std::string> decode_png(ByteView bytes, uint64_t max_bytes) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    return std::unexpected(fmt::format("PNG decoding failed: {}", png.message));
  }
  const bool alpha = png.format & PNG_FORMAT_FLAG_ALPHA;
  const bool colour = png.format & PNG_FORMAT_FLAG_COLOR;
  // Setting the format asks libpng to convert while reading, so palette and 16-bit files also come
  // out as 8-bit samples. Grey with alpha becomes RGBA, since no two-channel raster is produced.
  png.format = alpha ? PNG_FORMAT_RGBA : colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  const uint32_t channels = alpha ? 4 : colour ? 3 : 1;
  if (auto ok = check_size(png.width, png.height, channels, max_bytes); !ok) {
    // A successful begin leaves a read state inside `png`; leaving before the finish call must
    // release it.
    png_image_free(&png);
    return std::unexpected(ok.error());
  }
  Image out{png.width, png.height, channels, {}};
  out.pixels.resize(size_t{png.width} * png.height * channels);
  // A row stride of 0 means tightly packed rows, which is how `pixels` was sized. No background
  // colour is needed, because alpha is never removed from a file that has it.
  if (!png_image_finish_read(&png, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = png.message;
    png_image_free(&png);
    return std::unexpected(fmt::format("PNG decoding failed: {}", message));
  }
  return out;
}

// `mgr` must stay the first member: the library only knows a pointer to it, and `jpeg_fail` casts
// that pointer back to the whole struct to reach `jump` and `message`.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces the library's default handler, which would end the process. It must not return, so it
// formats the text while `cinfo` is still intact and jumps to the `setjmp` of the running decode
// or encode.
void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

// Drops warnings and trace messages, which would otherwise go to stderr. Data damage that the
// library only warns about therefore does not fail the decode.
void jpeg_quiet(j_common_ptr, int) {}

std::expected<Image, std::string> decode_jpeg(ByteView bytes, uint64_t max_bytes) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  // Only trivially destructible locals live across the setjmp; the raster
  // is allocated through a pointer that the error path frees.
  Image* volatile out = nullptr;
  // Returns 0 when set up and 1 when `jpeg_fail` jumps back. It comes before
  // `jpeg_create_decompress` so that an error in any library call lands here; `out` is still null
  // until the raster exists, and deleting null does nothing.
  if (setjmp(err.jump)) {
    delete out;
    jpeg_destroy_decompress(&cinfo);
    return std::unexpected(fmt::format("JPEG decoding failed: {}", err.message));
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  // Only grey and RGB are asked for. A file whose colours the library cannot convert to RGB, such
  // as CMYK, ends in `jpeg_fail` when decompression starts.
  cinfo.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  const uint32_t channels = grey ? 1 : 3;
  if (auto ok = check_size(cinfo.image_width, cinfo.image_height, channels, max_bytes); !ok) {
    jpeg_destroy_decompress(&cinfo);
    return std::unexpected(ok.error());
  }
  jpeg_start_decompress(&cinfo);
  // The output size is known once decompression has started, and equals the checked image size
  // because no scaling is requested. `out` is volatile since a plain local changed after `setjmp`
  // has no reliable value after the jump, and the error path has to delete it.
  out = new Image{cinfo.output_width, cinfo.output_height, channels, {}};
  out->pixels.resize(size_t{out->width} * out->height * channels);
  // `jpeg_read_scanlines` advances `output_scanline` itself, so the row address is derived from it
  // anew for each call.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->pixels.data() + size_t{cinfo.output_scanline} * out->width * channels;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  // The pixels move into `result`, so the delete frees only the emptied Image.
  Image result = std::move(*out);
  delete out;
  return result;
}

std::expected<Image, std::string> decode_webp(ByteView bytes, uint64_t max_bytes) {
  WebPBitstreamFeatures features;
  // Reads the header only, which gives the size and alpha flag needed for the check before any
  // pixels are allocated.
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
    return std::unexpected("WebP decoding failed: not a WebP image");
  }
  const uint32_t channels = features.has_alpha ? 4 : 3;
  if (auto ok = check_size(features.width, features.height, channels, max_bytes); !ok) {
    return std::unexpected(ok.error());
  }
  Image out{static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height), channels, {}};
  out.pixels.resize(size_t{out.width} * out.height * channels);
  // Fits an int easily: WebP sides end at 16383, so the widest RGBA row is 65532 bytes.
  const int stride = static_cast<int>(out.width * channels);
  const bool ok = features.has_alpha
                      ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(), stride)
                      : WebPDecodeRGBInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(), stride);
  if (!ok) return std::unexpected("WebP decoding failed: broken image data");
  return out;
}

}  // namespace

// Looks only at the last path component, so a dot in a directory name does not count.
// "a.b/photo.PNG" gives kPng, while ".png" (a leading dot only), "photo." and "photo" give
// nothing.
std::optional<ImageFormat> format_from_extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string ext = lower(name.substr(dot + 1));
  if (ext == "png" || ext == "apng") return ImageFormat::kPng;
  if (ext == "jpg" || ext == "jpeg" || ext == "jfif" || ext == "jpe") return ImageFormat::kJpeg;
  if (ext == "webp") return ImageFormat::kWebP;
  if (ext == "tif" || ext == "tiff") return ImageFormat::kTiff;
  if (ext == "gif") return ImageFormat::kGif;
  if (ext == "exr") return ImageFormat::kExr;
  return std::nullopt;
}

std::optional<ImageFormat> format_from_signature(ByteView b) {
  // The length is tested before the compare, so input shorter than a signature, even empty input,
  // simply does not match.
  auto starts = [&](std::string_view sig, size_t at = 0) {
    return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return ImageFormat::kPng;
  if (starts("\xff\xd8\xff")) return ImageFormat::kJpeg;
  // Bytes 4 to 7 hold the RIFF size, which varies, so they are skipped. RIFF alone is not enough,
  // as other formats use that container.
  if (starts("RIFF") && starts("WEBP", 8)) return ImageFormat::kWebP;
  // The `sv` suffix keeps the zero bytes. Converted from a plain literal, "MM\0*" would stop at
  // the zero and match anything that starts with "MM". The four cover both byte orders of classic
  // TIFF and BigTIFF.
  if (starts("II*\0"sv) || starts("MM\0*"sv) || starts("II+\0"sv) || starts("MM\0+"sv)) return ImageFormat::kTiff;
  if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::kGif;
  if (starts("\x76\x2f\x31\x01")) return ImageFormat::kExr;
  return std::nullopt;
}

std::expected<Image, std::string> decode(ByteView bytes, ImageFormat format, uint64_t max_bytes) {
  switch (format) {
    case ImageFormat::kPng:
      return decode_png(bytes, max_bytes);
    case ImageFormat::kJpeg:
      return decode_jpeg(bytes, max_bytes);
    case ImageFormat::kWebP:
      return decode_webp(bytes, max_bytes);
    case ImageFormat::kTiff:
      return detail::decode_tiff(bytes, max_bytes);
    case ImageFormat::kGif:
      return detail::decode_gif(bytes, max_bytes);
    case ImageFormat::kExr:
      return detail::decode_exr(bytes, max_bytes);
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer.
  return std::unexpected("unknown image format");
}

std::expected<Image, std::string> decode_file(const std::string& path, bool sniff, uint64_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::unexpected(fmt::format("{}: read failed", path));
  std::optional<ImageFormat> format = format_from_extension(path);
  // With `sniff` the content outranks the extension: PNG data named photo.jpg decodes as PNG,
  // whereas without it the data goes to the JPEG decoder and fails. Unrecognised content keeps the
  // extension's format.
  if (sniff) {
    if (auto by_content = format_from_signature(bytes)) format = by_content;
  }
  if (!format) return std::unexpected("The image format could not be determined");
  return decode(bytes, *format, max_bytes);
}

// Alpha is dropped, not blended, so a transparent pixel shows its stored colour; one that a GIF
// frame left uncovered (0, 0, 0, 0) becomes black. A raster that is not grey must have at least
// three channels.
Image to_rgb(const Image& image) {
  if (image.channels == 3) return image;
  Image out{image.width, image.height, 3, PixelBytes(size_t{image.width} * image.height * 3)};
  const size_t n = size_t{image.width} * image.height;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = image.pixels.data() + i * image.channels;
    uint8_t* q = out.pixels.data() + i * 3;
    if (image.channels == 1) {
      q[0] = q[1] = q[2] = p[0];
    } else {
      q[0] = p[0], q[1] = p[1], q[2] = p[2];
    }
  }
  return out;
}

namespace {

std::expected<std::vector<uint8_t>, std::string> encode_png(const Image& image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = image.channels == 1 ? PNG_FORMAT_GRAY : image.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With a null buffer the call only works out the size; the second call writes into a buffer of
  // that size and sets `size` to the bytes used.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
    return std::unexpected(fmt::format("PNG encoding failed: {}", png.message));
  }
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    return std::unexpected(fmt::format("PNG encoding failed: {}", png.message));
  }
  out.resize(size);
  return out;
}

std::expected<std::vector<uint8_t>, std::string> encode_jpeg(const Image& image) {
  // JPEG holds no alpha: grey stays grey, everything else is RGB.
  const Image src = image.channels == 1 ? image : to_rgb(image);
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  // The library writes the buffer's address through &out, so it is in
  // memory, not a register, when an error jumps back.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    free(out);
    return std::unexpected(fmt::format("JPEG encoding failed: {}", err.message));
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &size);
  // Size, component count and colour space must be set before `jpeg_set_defaults`, which derives
  // the file's colour space from them. The quality follows, because the defaults would overwrite
  // it.
  cinfo.image_width = src.width;
  cinfo.image_height = src.height;
  cinfo.input_components = static_cast<int>(src.channels);
  cinfo.in_color_space = src.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // The library's row type is not const, but compression only reads the samples.
    JSAMPROW row = const_cast<uint8_t*>(src.pixels.data()) + size_t{cinfo.next_scanline} * src.width * src.channels;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Finishing flushes the last bytes and updates `out` and `size`; before it they do not describe
  // the complete file.
  jpeg_finish_compress(&cinfo);
  std::vector<uint8_t> bytes(out, out + size);
  jpeg_destroy_compress(&cinfo);
  // `jpeg_mem_dest` allocates with malloc and leaves the buffer to the caller, so destroying
  // `cinfo` does not free it.
  free(out);
  return bytes;
}

// Lossless: what was written reads back unchanged.
std::expected<std::vector<uint8_t>, std::string> encode_webp(const Image& image) {
  const bool alpha = image.channels == 4;
  // The encoder calls used here take three or four channels, so grey is widened and reads back as
  // RGB.
  const Image src = alpha ? image : to_rgb(image);
  uint8_t* out = nullptr;
  const int stride = static_cast<int>(src.width * src.channels);
  const size_t size = alpha ? WebPEncodeLosslessRGBA(src.pixels.data(), src.width, src.height, stride, &out)
                            : WebPEncodeLosslessRGB(src.pixels.data(), src.width, src.height, stride, &out);
  if (size == 0) {
    WebPFree(out);
    return std::unexpected("WebP encoding failed");
  }
  std::vector<uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> encode(const Image& image, ImageFormat format) {
  if (image.width == 0 || image.height == 0) return std::unexpected("an image without pixels cannot be written");
  // The encoders walk `pixels` by width, height and channels without looking at its length, so the
  // two must agree here: a 2 x 2 RGB raster needs exactly 12 bytes.
  if (image.pixels.size() != size_t{image.width} * image.height * image.channels ||
      !(image.channels == 1 || image.channels == 3 || image.channels == 4)) {
    return std::unexpected("the pixels do not form an image of that size");
  }
  switch (format) {
    case ImageFormat::kPng:
      return encode_png(image);
    case ImageFormat::kJpeg:
      return encode_jpeg(image);
    case ImageFormat::kWebP:
      return encode_webp(image);
    case ImageFormat::kTiff:
      return detail::encode_tiff(image);
    case ImageFormat::kGif:
      return detail::encode_gif(image);
    case ImageFormat::kExr:
      return detail::encode_exr(image);
  }
  return std::unexpected("unknown image format");
}

std::expected<void, std::string> write_image_file(const std::string& path, const Image& image) {
  const auto format = format_from_extension(path);
  if (!format) return std::unexpected(fmt::format("{}: no image format has this extension", path));
  // Encoding comes before the file is opened, since opening truncates it: a raster that cannot be
  // encoded leaves an existing file as it was.
  auto bytes = encode(image, *format);
  if (!bytes) return std::unexpected(bytes.error());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  // Closing flushes what is still buffered, so the test after it also catches errors such as a
  // full disk.
  out.close();
  if (!out) return std::unexpected(fmt::format("{}: write failed", path));
  return {};
}

// Writes PNG whatever the path's extension. The caller must supply a raster whose `pixels` match
// its size and channels, as `encode` is not involved.
std::expected<void, std::string> write_png_file(const std::string& path, const Image& image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = image.channels == 1 ? PNG_FORMAT_GRAY : image.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  if (image.width == 0 || image.height == 0) return std::unexpected("an image without pixels cannot be written");
  if (!png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(), 0, nullptr)) {
    // Copied first, so the text does not depend on what the free leaves in `png`.
    std::string message = png.message;
    png_image_free(&png);
    return std::unexpected(fmt::format("{}: {}", path, message));
  }
  return {};
}

}  // namespace qiro::image
