// The codecs on files made here with each format's own encoder.
#include <png.h>
#include <stdio.h>
#include <jpeglib.h>
#include <webp/encode.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qiro/image/codec.h"

namespace qiro::image {
namespace {

std::vector<uint8_t> pattern(uint32_t w, uint32_t h, uint32_t channels) {
  std::vector<uint8_t> px(size_t{w} * h * channels);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 37) ^ (i >> 5));
  return px;
}

std::vector<uint8_t> encode_png(uint32_t w, uint32_t h, uint32_t format, const std::vector<uint8_t>& px) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = format;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::vector<uint8_t> encode_jpeg(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgb) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < h) {
    JSAMPROW row = const_cast<uint8_t*>(rgb.data()) + size_t{c.next_scanline} * w * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> out(buf, buf + size);
  free(buf);
  return out;
}

std::vector<uint8_t> encode_webp_lossless(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  uint8_t* out = nullptr;
  size_t size = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
  std::vector<uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

TEST(ImageCodec, PngKeepsPixelsAndChannels) {
  auto rgb = pattern(7, 5, 3);
  auto png = decode(encode_png(7, 5, PNG_FORMAT_RGB, rgb), ImageFormat::Png);
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png->width, 7u);
  EXPECT_EQ(png->height, 5u);
  EXPECT_EQ(png->channels, 3u);
  EXPECT_EQ(png->pixels, rgb);

  auto grey = pattern(4, 3, 1);
  auto g = decode(encode_png(4, 3, PNG_FORMAT_GRAY, grey), ImageFormat::Png);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->channels, 1u);
  EXPECT_EQ(g->pixels, grey);
  auto as_rgb = to_rgb(*g);
  EXPECT_EQ(as_rgb.pixels[3], grey[1]);
  EXPECT_EQ(as_rgb.pixels[5], grey[1]);
}

TEST(ImageCodec, WebPLosslessIsExactAndJpegClose) {
  auto rgba = pattern(9, 6, 4);
  auto webp = decode(encode_webp_lossless(9, 6, rgba), ImageFormat::WebP);
  ASSERT_TRUE(webp) << webp.error();
  EXPECT_EQ(webp->channels, 4u);
  EXPECT_EQ(webp->pixels, rgba);

  std::vector<uint8_t> flat(16 * 8 * 3, 0);
  for (size_t i = 0; i < flat.size(); i += 3) flat[i] = 200, flat[i + 1] = 100, flat[i + 2] = 50;
  auto jpeg = decode(encode_jpeg(16, 8, flat), ImageFormat::Jpeg);
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(jpeg->width, 16u);
  EXPECT_EQ(jpeg->height, 8u);
  for (size_t i = 0; i < flat.size(); ++i) EXPECT_NEAR(jpeg->pixels[i], flat[i], 3) << i;
}

TEST(ImageCodec, SizeLimitAndBrokenDataAreErrors) {
  auto png = encode_png(100, 100, PNG_FORMAT_RGB, pattern(100, 100, 3));
  auto limited = decode(png, ImageFormat::Png, 100 * 100 * 3 - 1);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "image too large: 100 x 100");
  EXPECT_TRUE(decode(png, ImageFormat::Png, 100 * 100 * 3));

  // A header claiming 65535 x 65535 RGBA is refused before any allocation.
  auto huge = encode_png(1, 1, PNG_FORMAT_RGBA, pattern(1, 1, 4));
  huge[16] = huge[20] = 0, huge[17] = huge[21] = 0, huge[18] = huge[22] = 0xff, huge[19] = huge[23] = 0xff;
  EXPECT_FALSE(decode(huge, ImageFormat::Png));

  auto jpeg = encode_jpeg(16, 8, std::vector<uint8_t>(16 * 8 * 3, 9));
  for (auto format : {ImageFormat::Png, ImageFormat::Jpeg, ImageFormat::WebP}) {
    std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + 20);
    EXPECT_FALSE(decode(cut, format == ImageFormat::Jpeg ? format : format));
    EXPECT_FALSE(decode({}, format));
  }
  EXPECT_FALSE(decode(png, ImageFormat::Jpeg));
}

TEST(ImageCodec, FormatsByExtensionAndSignature) {
  EXPECT_EQ(format_from_extension("/a/b.PNG"), ImageFormat::Png);
  EXPECT_EQ(format_from_extension("photo.final.jpeg"), ImageFormat::Jpeg);
  EXPECT_EQ(format_from_extension("x.webp"), ImageFormat::WebP);
  EXPECT_EQ(format_from_extension("picture"), std::nullopt);
  EXPECT_EQ(format_from_extension(".png"), std::nullopt);
  auto png = encode_png(2, 2, PNG_FORMAT_RGB, pattern(2, 2, 3));
  EXPECT_EQ(format_from_signature(png), ImageFormat::Png);

  char dir[] = "/tmp/qiro-codec-XXXXXX";
  ::mkdtemp(dir);
  const std::string fake_jpg = std::string(dir) + "/png-inside.jpg";
  std::ofstream(fake_jpg, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
  EXPECT_TRUE(decode_file(fake_jpg, true));
  EXPECT_FALSE(decode_file(fake_jpg, false));
  EXPECT_FALSE(decode_file(std::string(dir) + "/missing.png", true));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qiro::image
