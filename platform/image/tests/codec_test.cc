// The codecs on files made here with each format's own encoder.
#include <png.h>
#include <stdio.h>
#include <jpeglib.h>
#include <webp/encode.h>
#include <gif_lib.h>
#include <tiffio.h>
#include <ImfRgbaFile.h>
#include <ImfHeader.h>
#include <ImathBox.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qiro/image/codec.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::image {
namespace {

// The same arguments give the same bytes. The multiplier alone would repeat after 256 bytes; the
// shifted term changes every 32 bytes and breaks that cycle. Byte 1 is 37, and byte 32 is 160 ^ 1
// = 161.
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
  // With no buffer, libpng only reports the size needed; the second call does the writing. A row
  // stride of 0 means tightly packed rows.
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::vector<uint8_t> encode_jpeg(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgb) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The standard error manager exits the process on a fatal error, so no libjpeg result is checked
  // below.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that is set before; they also reset the
  // quality, so that is set after.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  // jpeg_write_scanlines advances next_scanline itself, which is what ends this loop.
  while (c.next_scanline < h) {
    JSAMPROW row = const_cast<uint8_t*>(rgb.data()) + size_t{c.next_scanline} * w * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // buf and size are final only once jpeg_finish_compress has run. libjpeg allocated the buffer
  // with malloc, so it is copied and then released with free.
  std::vector<uint8_t> out(buf, buf + size);
  free(buf);
  return out;
}

std::vector<uint8_t> encode_webp_lossless(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  uint8_t* out = nullptr;
  // By default this encoder may change the colour under fully transparent pixels. An exact
  // comparison therefore needs input without a zero alpha; the 9 x 6 pattern has zeros only at
  // bytes 0 and 90, a red and a blue.
  size_t size = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
  std::vector<uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

TEST(ImageCodec, PngKeepsPixelsAndChannels) {
  auto rgb = pattern(7, 5, 3);
  auto png = decode(encode_png(7, 5, PNG_FORMAT_RGB, rgb), ImageFormat::kPng);
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png->width, 7u);
  EXPECT_EQ(png->height, 5u);
  EXPECT_EQ(png->channels, 3u);
  EXPECT_EQ(png->pixels, rgb);

  auto grey = pattern(4, 3, 1);
  auto g = decode(encode_png(4, 3, PNG_FORMAT_GRAY, grey), ImageFormat::kPng);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->channels, 1u);
  EXPECT_EQ(g->pixels, grey);
  auto as_rgb = to_rgb(*g);
  // Grey pixel 1 becomes bytes 3 to 5 of the RGB raster, so its first and last bytes must both
  // repeat the grey value.
  EXPECT_EQ(as_rgb.pixels[3], grey[1]);
  EXPECT_EQ(as_rgb.pixels[5], grey[1]);
}

TEST(ImageCodec, WebPLosslessIsExactAndJpegClose) {
  auto rgba = pattern(9, 6, 4);
  auto webp = decode(encode_webp_lossless(9, 6, rgba), ImageFormat::kWebP);
  ASSERT_TRUE(webp) << webp.error();
  EXPECT_EQ(webp->channels, 4u);
  EXPECT_EQ(webp->pixels, rgba);

  // A single flat colour has no edges for the chroma subsampling and quantisation to blur, so a
  // tolerance of 3 levels is enough.
  std::vector<uint8_t> flat(16 * 8 * 3, 0);
  for (size_t i = 0; i < flat.size(); i += 3) flat[i] = 200, flat[i + 1] = 100, flat[i + 2] = 50;
  auto jpeg = decode(encode_jpeg(16, 8, flat), ImageFormat::kJpeg);
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(jpeg->width, 16u);
  EXPECT_EQ(jpeg->height, 8u);
  for (size_t i = 0; i < flat.size(); ++i) EXPECT_NEAR(jpeg->pixels[i], flat[i], 3) << i;
}

TEST(ImageCodec, SizeLimitAndBrokenDataAreErrors) {
  auto png = encode_png(100, 100, PNG_FORMAT_RGB, pattern(100, 100, 3));
  // The raster takes 30000 bytes. A limit of 29999 is refused and exactly 30000 is accepted below,
  // so the limit is inclusive.
  auto limited = decode(png, ImageFormat::kPng, 100 * 100 * 3 - 1);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "image too large: 100 x 100");
  EXPECT_TRUE(decode(png, ImageFormat::kPng, 100 * 100 * 3));

  // A header claiming 65535 x 65535 RGBA is refused before any allocation.
  auto huge = encode_png(1, 1, PNG_FORMAT_RGBA, pattern(1, 1, 4));
  // Width and height are big-endian at bytes 16 and 20, after the signature and the chunk's length
  // and type. Both become 0x0000ffff, a raster of about 17 GB in RGBA.
  huge[16] = huge[20] = 0, huge[17] = huge[21] = 0, huge[18] = huge[22] = 0xff, huge[19] = huge[23] = 0xff;
  EXPECT_FALSE(decode(huge, ImageFormat::kPng));

  auto jpeg = encode_jpeg(16, 8, std::vector<uint8_t>(16 * 8 * 3, 9));
  for (auto format : {ImageFormat::kPng, ImageFormat::kJpeg, ImageFormat::kWebP}) {
    // Twenty bytes hold the JPEG start marker and the JFIF header but no frame. For the other two
    // formats they are simply the wrong signature.
    std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + 20);
    EXPECT_FALSE(decode(cut, format == ImageFormat::kJpeg ? format : format));
    EXPECT_FALSE(decode({}, format));
  }
  // decode takes the format it is given and does not fall back to the one the signature shows.
  EXPECT_FALSE(decode(png, ImageFormat::kJpeg));
}

TEST(ImageCodec, FormatsByExtensionAndSignature) {
  EXPECT_EQ(format_from_extension("/a/b.PNG"), ImageFormat::kPng);
  EXPECT_EQ(format_from_extension("photo.final.jpeg"), ImageFormat::kJpeg);
  EXPECT_EQ(format_from_extension("x.webp"), ImageFormat::kWebP);
  EXPECT_EQ(format_from_extension("picture"), std::nullopt);
  // A name that is nothing but a dot and letters counts as having no extension.
  EXPECT_EQ(format_from_extension(".png"), std::nullopt);
  auto png = encode_png(2, 2, PNG_FORMAT_RGB, pattern(2, 2, 3));
  EXPECT_EQ(format_from_signature(png), ImageFormat::kPng);

  qiro::test::TempDir dir("qiro-codec");
  const std::string fake_jpg = dir.file("png-inside.jpg");
  std::ofstream(fake_jpg, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
  // The file holds PNG data under a JPEG name. With true the content decides and decoding works;
  // with false the name decides and the JPEG decoder refuses the bytes.
  EXPECT_TRUE(decode_file(fake_jpg, true));
  EXPECT_FALSE(decode_file(fake_jpg, false));
  EXPECT_FALSE(decode_file(dir.file("missing.png"), true));
}

// A GIF assembled with giflib itself: a 4 x 3 screen, a 2 x 2 interlaced
// frame at (1, 1) with colour 3 transparent.
std::vector<uint8_t> giflib_fixture() {
  std::vector<uint8_t> out;
  int error = 0;
  // giflib hands the address of out back as UserData, and the callback appends each piece to it.
  // Returning n reports the whole piece as written; a smaller count would be an error.
  GifFileType* gif = EGifOpen(&out, [](GifFileType* g, const GifByteType* b, int n) {
    auto* v = static_cast<std::vector<uint8_t>*>(g->UserData);
    v->insert(v->end(), b, b + n);
    return n;
  }, &error);
  GifColorType colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 200, 0}, {1, 2, 3}};
  // giflib accepts only a power of two as the number of colours.
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EXPECT_EQ(EGifPutScreenDesc(gif, 4, 3, 2, 0, map), GIF_OK);
  GraphicsControlBlock gcb{};
  gcb.TransparentColor = 3;
  GifByteType ext[4];
  const size_t n = EGifGCBToExtension(&gcb, ext);
  // A graphics control block applies to the image that follows it, so it goes out before the image
  // descriptor.
  EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext), GIF_OK);
  // The frame has no colour map of its own and so uses the screen's.
  EXPECT_EQ(EGifPutImageDesc(gif, 1, 1, 2, 2, true, nullptr), GIF_OK);
  // Interlaced: row 0 then row 1 (pass 1 holds row 0; pass 4 row 1).
  GifPixelType row0[2] = {1, 2}, row1[2] = {3, 1};
  EXPECT_EQ(EGifPutLine(gif, row0, 2), GIF_OK);
  EXPECT_EQ(EGifPutLine(gif, row1, 2), GIF_OK);
  // Closing writes the trailer through the callback, so out is complete only after this.
  EGifCloseFile(gif, &error);
  // The screen descriptor took a copy of the map, so this one is still the test's to free.
  GifFreeMapObject(map);
  return out;
}

TEST(ImageCodec, GifFirstFrameOnItsScreen) {
  auto gif = decode(giflib_fixture(), ImageFormat::kGif);
  ASSERT_TRUE(gif) << gif.error();
  ASSERT_EQ(gif->width, 4u);
  ASSERT_EQ(gif->height, 3u);
  ASSERT_EQ(gif->channels, 4u);
  // Everything outside the frame is expected as transparent black, and so is the frame's
  // transparent pixel, which is why only three pixels are put. Pixel (2, 1) lands at byte (1 * 4 +
  // 2) * 4 = 24.
  std::vector<uint8_t> want(4 * 3 * 4, 0);
  auto put = [&](int x, int y, std::array<uint8_t, 4> px) { std::copy(px.begin(), px.end(), want.begin() + (y * 4 + x) * 4); };
  put(1, 1, {255, 0, 0, 255});
  put(2, 1, {0, 200, 0, 255});
  put(2, 2, {255, 0, 0, 255});  // (1, 2) is the transparent colour
  EXPECT_EQ(gif->pixels, want);
}

// A TIFF written through libtiff with the given layout.
std::vector<uint8_t> libtiff_fixture(const std::string& dir, uint32_t w, uint32_t h, uint16_t samples, uint16_t bits,
                                     const std::vector<uint8_t>& raw) {
  // Each call overwrites the same file, so the fixture is returned as bytes and not as a path.
  const std::string path = dir + "/fixture.tif";
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  if (samples == 4) {
    const uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &alpha);
  }
  // The row length comes from the data, so it holds for any depth: the 16-bit 5 x 2 RGB case has
  // 60 bytes, 30 a row.
  const size_t row = raw.size() / h;
  for (uint32_t y = 0; y < h; ++y) TIFFWriteScanline(t, const_cast<uint8_t*>(raw.data()) + y * row, y, 0);
  // The directory is written on closing; the file is not a readable TIFF before that.
  TIFFClose(t);
  return test::read_bytes(path);
}

TEST(ImageCodec, TiffFromLibtiffAndFromTheCommandLine) {
  test::TempDir dir;
  // 16-bit RGB: each sample scales to the nearest 8-bit value.
  std::vector<uint8_t> raw16;
  std::vector<uint8_t> want;
  for (int i = 0; i < 5 * 2 * 3; ++i) {
    // The largest value is 29 * 2000 + 77 = 58077, so nothing wraps in 16 bits.
    const uint16_t v = static_cast<uint16_t>(i * 2000 + 77);
    raw16.push_back(v & 0xff), raw16.push_back(v >> 8);  // the file's native (little-endian) order
    // Adding half the divisor rounds to nearest: 4077 scales to 15.86 and must give 16, where
    // plain division would give 15.
    want.push_back(static_cast<uint8_t>((uint32_t{v} * 255 + 32767) / 65535));
  }
  auto t16 = decode(libtiff_fixture(dir.path().string(), 5, 2, 3, 16, raw16), ImageFormat::kTiff);
  ASSERT_TRUE(t16) << t16.error();
  EXPECT_EQ(t16->channels, 3u);
  EXPECT_EQ(t16->pixels, want);

  auto rgba = pattern(3, 4, 4);
  for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;  // opaque: no premultiplication to undo
  auto t8 = decode(libtiff_fixture(dir.path().string(), 3, 4, 4, 8, rgba), ImageFormat::kTiff);
  ASSERT_TRUE(t8) << t8.error();
  EXPECT_EQ(t8->channels, 4u);
  EXPECT_EQ(t8->pixels, rgba);

  auto grey = pattern(6, 3, 1);
  auto tg = decode(libtiff_fixture(dir.path().string(), 6, 3, 1, 8, grey), ImageFormat::kTiff);
  ASSERT_TRUE(tg) << tg.error();
  EXPECT_EQ(tg->channels, 1u);
  EXPECT_EQ(tg->pixels, grey);

  // Debian's ppm2tiff, compressing with LZW.
  auto rgb = pattern(7, 3, 3);
  // The text header gives width, height and largest sample; the raw RGB bytes follow straight
  // after its last newline.
  std::string ppm = "P6\n7 3\n255\n";
  ppm.append(rgb.begin(), rgb.end());
  const auto in = dir.path() / "in.ppm", out = dir.path() / "out.tif";
  ASSERT_TRUE(test::write_file(in, ppm));
  // This needs ppm2tiff on the search path; without it the shell returns a nonzero status and the
  // test fails here.
  ASSERT_EQ(std::system(fmt::format("ppm2tiff -c lzw '{}' '{}'", in.string(), out.string()).c_str()), 0);
  auto cli = decode_file(out.string(), false);
  ASSERT_TRUE(cli) << cli.error();
  EXPECT_EQ(cli->pixels, rgb);
}

TEST(ImageCodec, ExrHalfFloatsReachEightBits) {
  test::TempDir dir;
  const std::string path = (dir.path() / "f.exr").string();
  {
    // The file is finished when this object is destroyed, so the block has to end before the file
    // is decoded.
    Imf::RgbaOutputFile file(path.c_str(), Imf::Header(3, 2), Imf::WRITE_RGB);
    std::vector<Imf::Rgba> px(6);
    const float values[6] = {0.0f, 0.5f, 1.0f, 2.0f, -1.0f, 0.25f};
    // Each channel takes the same list shifted by one, so swapped channels would show: pixel 0 is
    // (0, 0.5, 1).
    for (int i = 0; i < 6; ++i) px[i] = Imf::Rgba(values[i], values[(i + 1) % 6], values[(i + 2) % 6], 1.0f);
    // The strides count pixels, not bytes: 1 to the next column and 3 to the next row.
    file.setFrameBuffer(px.data(), 1, 3);
    file.writePixels(2);
  }
  auto exr = decode_file(path, false);
  ASSERT_TRUE(exr) << exr.error();
  EXPECT_EQ(exr->channels, 3u);
  // Values are clamped to 0..1 and scaled by 255 with rounding, without a gamma curve: 0.5 gives
  // 127.5 and so 128, 0.25 gives 63.75 and so 64, while 2 becomes 255 and -1 becomes 0.
  const std::vector<uint8_t> v = {0, 128, 255, 255, 0, 64};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(exr->pixels[i * 3], v[i]) << i;
    EXPECT_EQ(exr->pixels[i * 3 + 1], v[(i + 1) % 6]) << i;
  }
}

TEST(ImageCodec, EveryEncoderReadsBack) {
  test::TempDir dir;
  // Smooth, so that JPEG stays close.
  std::vector<uint8_t> rgb;
  for (int y = 0; y < 9; ++y) {
    // The channels peak at 228, 224 and 176, so no sample wraps and breaks the smooth ramp.
    for (int x = 0; x < 13; ++x) rgb.insert(rgb.end(), {uint8_t(x * 19), uint8_t(y * 28), uint8_t(100 + x * 3 + y * 5)});
  }
  Image image{13, 9, 3, rgb};
  struct Case {
    std::string name;
    int tolerance;  // 0: lossless
  };
  for (const Case& c : std::vector<Case>{{"a.png", 0}, {"a.tiff", 0}, {"a.webp", 0}, {"a.exr", 0}, {"a.jpg", 12}}) {
    const std::string path = (dir.path() / c.name).string();
    // Only the extension tells the writer which format to use, and the read below relies on the
    // name as well.
    ASSERT_TRUE(write_image_file(path, image)) << c.name;
    auto back = decode_file(path, false);
    ASSERT_TRUE(back) << c.name << ": " << back.error();
    ASSERT_EQ(back->width, 13u);
    ASSERT_EQ(back->height, 9u);
    // Bringing the result to three channels keeps the sample indices in step with rgb, whatever
    // channel count the decoder returned.
    auto back_rgb = to_rgb(*back);
    int most = 0;
    // The single worst sample is judged, not an average, so one wrong pixel is enough to fail a
    // lossless format.
    for (size_t i = 0; i < rgb.size(); ++i) most = std::max(most, std::abs(int(back_rgb.pixels[i]) - int(rgb[i])));
    EXPECT_LE(most, c.tolerance) << c.name;
  }
  // A GIF holds few colours: a picture of four of them comes back exactly.
  Image four{8, 8, 3, {}};
  for (int i = 0; i < 64; ++i) {
    const uint8_t c[4][3] = {{0, 0, 0}, {248, 0, 0}, {0, 248, 0}, {0, 0, 248}};
    four.pixels.insert(four.pixels.end(), c[i % 4], c[i % 4] + 3);
  }
  const std::string gif = (dir.path() / "a.gif").string();
  ASSERT_TRUE(write_image_file(gif, four));
  auto back = decode_file(gif, true);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(to_rgb(*back).pixels, four.pixels);

  // In turn: an extension without an encoder, no extension at all, a directory that does not
  // exist, and a 2 x 2 RGB image holding 3 bytes where 12 are needed.
  EXPECT_FALSE(write_image_file((dir.path() / "a.bmp").string(), image));
  EXPECT_FALSE(write_image_file((dir.path() / "none").string(), image));
  EXPECT_FALSE(write_image_file((dir.path() / "no-such/a.png").string(), image));
  EXPECT_FALSE(encode(Image{2, 2, 3, {1, 2, 3}}, ImageFormat::kPng));
}

// The fuzz seeds with an image extension, written by OpenCV (and one GIF
// assembled by hand): other writers' files decode by their signature. (The
// seeds without one are inputs the fuzzer once found troublesome.)
TEST(ImageCodec, OtherWritersFilesDecode) {
  // The build supplies the corpus directory through this macro.
  const std::filesystem::path dir = std::filesystem::path(QIRO_IMAGE_CORPUS);
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.path().has_extension()) continue;
    auto image = decode_file(entry.path().string(), true);
    ASSERT_TRUE(image) << entry.path() << ": " << image.error();
    const bool gif = entry.path().extension() == ".gif";
    EXPECT_EQ(image->width, gif ? 2u : 5u) << entry.path();
    EXPECT_EQ(image->height, gif ? 2u : 6u) << entry.path();
    ++seen;
  }
  // Without a minimum count, an empty directory would pass with nothing decoded.
  EXPECT_GE(seen, 6u);
}

TEST(ImageCodec, NewFormatsBySignatureAndLimits) {
  Image image{3, 3, 3, pattern(3, 3, 3)};
  for (auto format : {ImageFormat::kTiff, ImageFormat::kGif, ImageFormat::kExr}) {
    auto bytes = encode(image, format);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(format_from_signature(*bytes), format);
    // The limit applies before the pixels are allocated.
    auto limited = decode(*bytes, format, 3 * 3 * 3 - 1);
    // The raster takes 27 bytes and the limit is 26. The TIFF decoder counts four bytes a pixel,
    // so it compares 36 instead and refuses as well.
    ASSERT_FALSE(limited);
    EXPECT_NE(limited.error().find("image too large"), std::string::npos) << int(format) << limited.error();
    // Cut files are errors, not crashes (a GIF cut after its first frame
    // still has that frame).
    for (size_t keep : {size_t{0}, size_t{8}, bytes->size() / 2}) {
      // No bytes at all, then eight, which for TIFF is the whole header with no directory behind
      // it, then half the file.
      std::vector<uint8_t> cut(bytes->begin(), bytes->begin() + keep);
      EXPECT_FALSE(decode(cut, format)) << int(format) << " " << keep << " of " << bytes->size();
    }
  }
  EXPECT_EQ(format_from_extension("scan.TIF"), ImageFormat::kTiff);
  EXPECT_EQ(format_from_extension("x.tiff"), ImageFormat::kTiff);
  EXPECT_EQ(format_from_extension("anim.gif"), ImageFormat::kGif);
  EXPECT_EQ(format_from_extension("hdr.exr"), ImageFormat::kExr);

  // An OpenEXR attribute that claims more bytes than the file holds is
  // refused before OpenEXR allocates it.
  auto exr = *encode(image, ImageFormat::kExr);
  // The length is given because the text contains zero bytes: 9 for the name and 7 for the type,
  // each with its terminator. Without it the string would end after "channels".
  const std::string tag("channels\0chlist\0", 16);
  auto at = std::search(exr.begin(), exr.end(), tag.begin(), tag.end());
  ASSERT_NE(at, exr.end());
  // In an OpenEXR header the attribute's size follows its name and type as four little-endian
  // bytes, so it starts right after the tag. The value written is the largest positive 32-bit one.
  test::put_le32(exr, static_cast<size_t>(at - exr.begin()) + tag.size(), 0x7fffffff);
  auto bomb = decode(exr, ImageFormat::kExr);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error(), "OpenEXR decoding failed: attribute channels is larger than the file");

  // A GIF screen of 65535 x 65535 is refused before its canvas exists.
  auto huge = giflib_fixture();
  // The screen's width and height are two little-endian bytes each, right after the six-byte
  // signature.
  huge[6] = huge[7] = huge[8] = huge[9] = 0xff;
  auto r = decode(huge, ImageFormat::kGif);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("image too large"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace qiro::image
