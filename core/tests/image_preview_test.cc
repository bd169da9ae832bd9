/*
 * Checks the way from image files to tensors and back, the limits on render sizes, and the
 * projection of latents to small RGB previews. Loaded images are planar with samples from -1 to 1,
 * saved ones are planar bytes, and previews go through a factor table chosen by a model code
 * before they are written as PNG. The Images fixture supplies a temporary directory and writes
 * PNGs with libpng directly, so loading is not tested against the project's own encoder. Functions
 * that print progress run inside printed, which returns the text while their results leave through
 * captured references.
 */
#include <png.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiro/core/files/output_files.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/core/image/image_tensor.h"
#include "qiro/core/preview/latent_preview.h"
#include "qiro/image/codec.h"
#include "qiro/noise/device_random.h"
#include "qiro/tensor/ops.h"
#include "qiro/testing/output.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::core {
namespace {

namespace fs = std::filesystem;
using tensor::DType;
using testing::HasSubstr;

using test::printed;

class Images : public testing::Test {
 protected:
  std::string path(const std::string& n) { return (dir_ / n).string(); }

  // Writes a PNG with libpng's simplified writer in any of its formats.
  std::string write_png(const std::string& name, uint32_t w, uint32_t h, uint32_t format,
                        const std::vector<uint8_t>& pixels) {
    // Zeroing the struct leaves its opaque pointer null, which libpng's simplified API requires
    // before a write; the version must be set too.
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = w;
    img.height = h;
    img.format = format;
    std::string p = path(name);
    // A row stride of 0 means tightly packed rows, so pixels must hold width * height * channels
    // bytes; libpng cannot check the vector's size. EXPECT is used because ASSERT cannot return
    // from a function with a result.
    EXPECT_TRUE(png_image_write_to_file(&img, p.c_str(), 0, pixels.data(), 0, nullptr)) << img.message;
    return p;
  }
  test::TempDir tmp_{"qiro-img"};
  // Initialised from tmp_, so it has to stay declared after it.
  fs::path dir_ = tmp_.path();
};

TEST_F(Images, LoadMapsBytesToPlusMinusOneAndDropsAlpha) {
  // Black, white, grey 128, and a half-transparent red.
  std::string p = write_png("rgba.png", 4, 1, PNG_FORMAT_RGBA,
                            {0, 0, 0, 255, 255, 255, 255, 0, 128, 128, 128, 10, 255, 0, 0, 128});
  for (DType dt : {DType::kF32, DType::kF64}) {
    auto t = load_image_tensor(p, dt);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->shape(), (tensor::Dims{1, 3, 1, 4}));
    EXPECT_EQ(t->dtype(), dt);
    auto v = t->to_vector<double>();
    // Channel-major: red of the 4 pixels, then green, then blue.
    EXPECT_NEAR(v[0], -1.0, 1e-6);
    // The white pixel has alpha 0: blending it over black would give -1 here instead of 1.
    EXPECT_NEAR(v[1], 1.0, 1e-6);
    // A byte b becomes b * 2 / 255 - 1, so 128 gives about 0.0039 and no byte gives exactly 0.
    EXPECT_NEAR(v[2], 128 * 2.0 / 255 - 1, 1e-6);
    EXPECT_NEAR(v[3], 1.0, 1e-6);
    EXPECT_NEAR(v[4 + 3], -1.0, 1e-6);  // green of the red pixel: alpha did not darken it
  }
  std::string grey = write_png("grey.png", 2, 1, PNG_FORMAT_GRAY, {0, 51});
  auto g = load_image_tensor(grey, DType::kF64)->to_vector<double>();
  EXPECT_EQ(g.size(), 6u);
  // The single grey channel is repeated in three planes of two pixels, so indices 1, 3 and 5 are
  // all the second pixel.
  EXPECT_EQ(g[1], g[3]);
  EXPECT_EQ(g[3], g[5]);
  EXPECT_FALSE(load_image_tensor(path("missing.png"), DType::kF32));
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // load.
  std::ofstream(path("junk.png")) << "not an image";
  EXPECT_FALSE(load_image_tensor(path("junk.png"), DType::kF32));
}

TEST_F(Images, ResizedLoadFillsAndCropsToMultiplesOf32) {
  // A vertical gradient shows which rows survive the crop.
  std::vector<uint8_t> px(1000 * 700 * 3);
  for (uint32_t y = 0; y < 700; ++y)
    for (uint32_t x = 0; x < 1000; ++x)
      for (int c = 0; c < 3; ++c) px[(y * 1000 + x) * 3 + c] = static_cast<uint8_t>(y * 255 / 699);
  std::string p = write_png("big.png", 1000, 700, PNG_FORMAT_RGB, px);
  auto t = load_image_tensor_resized(p, DType::kF32);
  ASSERT_TRUE(t) << t.error().message;
  // Each side is rounded down to a multiple of 32: 1000 to 31 * 32 = 992 and 700 to 21 * 32 = 672.
  // The larger ratio, 0.992 against 0.96, sets the scale, so the width fits exactly and only the
  // height is cropped.
  EXPECT_EQ(t->shape(), (tensor::Dims{1, 3, 672, 992}));
  // Scaled to 992 x 694 and 11 rows cut from the top: output row 0 shows
  // source row about 11.6.
  double top = (*t->to_vector<double>().begin() + 1) * 255 / 2;
  // The expected grey is about 4.2. One source row is worth about 0.36, so the tolerance absorbs
  // byte rounding but still rejects an image cropped only at the bottom, whose top would be near
  // 0.
  EXPECT_NEAR(top, 11.6 * 255 / 699, 1.0);

  std::vector<uint8_t> small(64 * 96 * 3);
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(i * 13);
  // Both sides are already multiples of 32, so the resized load must neither resample nor crop,
  // and the samples must match exactly.
  std::string exact = write_png("exact.png", 64, 96, PNG_FORMAT_RGB, small);
  auto a = load_image_tensor(exact, DType::kF32);
  auto b = load_image_tensor_resized(exact, DType::kF32);
  EXPECT_EQ(a->to_vector<float>(), b->to_vector<float>());
  // The width of 20 would round down to 0, so the image is refused even though its height could
  // hold 32 rows.
  std::string tiny = write_png("tiny.png", 20, 40, PNG_FORMAT_RGB, std::vector<uint8_t>(20 * 40 * 3));
  auto refused = load_image_tensor_resized(tiny, DType::kF32);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("too small"));
}

TEST_F(Images, SaveImageWritesAndRefusesBadTensors) {
  std::vector<uint8_t> chw(3 * 2 * 5);
  for (size_t i = 0; i < chw.size(); ++i) chw[i] = static_cast<uint8_t>(i * 8);
  Tensor img = *tensor::from_vector<uint8_t>(std::span<const uint8_t>(chw), {3, 2, 5});
  std::string p = path("out.png");
  // Saving has to replace a file that is already there.
  std::ofstream(p) << "old content";
  ASSERT_TRUE(save_image(img, p));
  auto back = load_image_tensor(p, DType::kF64);
  ASSERT_TRUE(back) << back.error().message;
  auto v = back->to_vector<double>();
  // The largest sample is 29 * 8 = 232, so no byte wraps. Both sides are planar, which lets one
  // index serve for both.
  for (size_t i = 0; i < chw.size(); ++i) EXPECT_NEAR((v[i] + 1) * 255 / 2, chw[i], 1e-9);

  auto four = save_image(tensor::zeros({4, 2, 2}, DType::kU8), path("four.png"));
  EXPECT_EQ(four.error().message, "save_image expects an input of shape (3, height, width)");
  EXPECT_THAT(save_image(tensor::zeros({3, 2, 2}, DType::kF32), path("f32.png")).error().message, HasSubstr("u8"));
  EXPECT_FALSE(save_image(tensor::zeros({3, 2}, DType::kU8), path("rank.png")));
  // The shape and type are rejected before the output is created, so a refused save leaves no file
  // behind.
  EXPECT_FALSE(fs::exists(path("four.png")));
  EXPECT_FALSE(fs::exists(path("f32.png")));
  // The tensor is the valid one from above, so the unknown extension alone causes the refusal.
  EXPECT_FALSE(save_image(img, path("out.xyz")));
  EXPECT_FALSE(fs::exists(path("out.xyz")));
}

// The extension picks the encoder: a lossless TIFF reads back sample for
// sample, with TIFF's own signature, not PNG's.
TEST_F(Images, SaveImageEncodesByExtension) {
  std::vector<uint8_t> chw(3 * 4 * 3);
  // The 36 values run from 1 to 246 without wrapping and are all different, so a swapped channel
  // or pixel cannot go unnoticed.
  for (size_t i = 0; i < chw.size(); ++i) chw[i] = static_cast<uint8_t>(i * 7 + 1);
  Tensor img = *tensor::from_vector<uint8_t>(std::span<const uint8_t>(chw), {3, 4, 3});
  // The upper-case extension checks that the encoder is chosen without regard to case.
  const std::string p = path("out.TIF");
  ASSERT_TRUE(save_image(img, p));
  std::ifstream in(p, std::ios::binary);
  std::string head(4, '\0');
  in.read(head.data(), 4);
  // The lengths are given because the signatures contain a NUL byte, at which a plain literal
  // would end. Either byte order is accepted.
  EXPECT_TRUE(head == std::string("II*\0", 4) || head == std::string("MM\0*", 4)) << head;
  auto back = qiro::image::decode_file(p, /*sniff=*/false);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->width, 3u);
  ASSERT_EQ(back->height, 4u);
  ASSERT_EQ(back->channels, 3u);
  for (size_t c = 0; c < 3; ++c) {
    // Decoded pixels are interleaved while the tensor is planar with 4 * 3 = 12 samples per
    // channel: channel 1 of pixel 2 is at 7 in the first and at 14 in the second.
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(back->pixels[i * 3 + c], chw[c * 12 + i]) << c << " " << i;
  }
}

TEST(ImageSize, RenderSidesAreChecked) {
  EXPECT_EQ(*checked_image_size(1024, 768), (std::pair<int64_t, int64_t>{1024, 768}));
  // Both limits, 8 and 8192, are themselves allowed; the next two lines step one past each.
  EXPECT_TRUE(checked_image_size(8, 8192));
  EXPECT_FALSE(checked_image_size(7, 64));
  EXPECT_FALSE(checked_image_size(64, 8193));
  EXPECT_FALSE(checked_image_size(std::nullopt, 64));
  // Multiplied by 64 this side would wrap to 0 in 64 bits, so each side must be checked before any
  // area is computed.
  EXPECT_FALSE(checked_image_size(64, 1ull << 62));
}

TEST(LatentPreview, FactorTablesAndFamilies) {
  struct Row { int code; size_t rows; bool bias; double scale, shift; };
  // The row count of a table is the number of latent channels it can project: 4 or 16.
  const Row rows[] = {{0, 4, false, 0.18215, 0.0}, {1, 4, false, 1.0, 0.0}, {2, 16, true, 1.5305, 0.0609},
                      {3, 16, true, 1.0, 0.0},     {4, 16, true, 0.476986, 0.0}, {5, 16, true, 1.0, 0.0},
                      {9, 4, false, 0.18215, 0.0}};
  for (const Row& r : rows) {
    auto p = latent_preview_params(r.code);
    ASSERT_TRUE(p.rgb_factors);
    EXPECT_EQ(p.rgb_factors->size(), r.rows) << r.code;
    EXPECT_EQ(p.rgb_bias.has_value(), r.bias) << r.code;
    EXPECT_EQ(p.scale_factor, r.scale);
    EXPECT_EQ(p.shift_factor, r.shift);
  }
  // Spot checks of the tables, first and last rows.
  EXPECT_EQ((*latent_preview_params(0).rgb_factors)[3][2], -0.7177f);
  EXPECT_EQ((*latent_preview_params(1).rgb_factors)[0][0], 0.3651f);
  EXPECT_EQ((*latent_preview_params(2).rgb_factors)[15][1], -0.1463f);
  EXPECT_EQ((*latent_preview_params(3).rgb_factors)[9][0], 0.1008f);
  EXPECT_EQ((*latent_preview_params(4).rgb_factors)[12][0], -0.2315f);
  EXPECT_EQ((*latent_preview_params(5).rgb_factors)[14][2], 0.295f);
  EXPECT_EQ((*latent_preview_params(3).rgb_bias)[2], -0.0851f);
  EXPECT_EQ(latent_preview_params(4).size_field, 3u);
}

TEST(LatentPreview, ProjectionMatchesTheFormula) {
  // Code 1 has four channels and no bias, code 2 sixteen channels with a bias, so both forms of
  // the formula run.
  for (int code : {1, 2}) {
    auto p = latent_preview_params(code);
    const int64_t C = p.rgb_factors->size();
    Tensor latent = *noise::randn({2, C, 3, 5}, 0.0, 1.0, DType::kF64, tensor::cpu_device());
    Result<Tensor> rgb;
    std::string lines = printed([&] { rgb = latent_preview_rgb(latent, code); });
    ASSERT_TRUE(rgb) << rgb.error().message;
    // Two latents go in but one image comes out: only batch row 0 is previewed.
    EXPECT_EQ(rgb->shape(), (tensor::Dims{1, 3, 3, 5}));
    EXPECT_THAT(lines, HasSubstr("setup rgb factors\napply factors\nlatent shape [2, " + std::to_string(C)));
    // This line is expected for code 1 as well, so it is printed even when there is no bias to
    // add.
    EXPECT_THAT(lines, HasSubstr("bias add result "));
    EXPECT_THAT(lines, testing::EndsWith("[1, 3, 3, 5]\n"));
    auto l = latent.to_vector<double>();
    auto out = rgb->to_vector<double>();
    for (int k = 0; k < 3; ++k)
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
          double want = p.rgb_bias ? double((*p.rgb_bias)[k]) : 0.0;
          double dot = 0;
          for (int c = 0; c < C; ++c) dot += l[(c * 3 + y) * 5 + x] * double((*p.rgb_factors)[c][k]);
          // The bias joins the sum before scaling and the shift comes last; another order gives
          // different colours for code 2.
          want = (dot + want) * p.scale_factor + p.shift_factor;
          EXPECT_NEAR(out[(k * 3 + y) * 5 + x], want, 1e-12);
        }
  }
  printed([&] {
    // The channel count must match the chosen table: 16 channels against 4 rows here, the reverse
    // on the next line.
    EXPECT_FALSE(latent_preview_rgb(tensor::zeros({1, 16, 4, 4}, DType::kF32), 1));
    EXPECT_FALSE(latent_preview_rgb(tensor::zeros({1, 4, 4, 4}, DType::kF32), 2));
    LatentPreviewParams empty;
    EXPECT_EQ(latent_to_rgb_matmul(empty, tensor::zeros({1, 4, 4, 4}, DType::kF32)).error().message, "no data");
  });
}

TEST(LatentPreview, ZeroLatentColourAndEightBitMapping) {
  Result<Tensor> rgb;
  printed([&] { rgb = latent_preview_rgb(tensor::zeros({1, 16, 2, 2}, DType::kF64), 2); });
  auto v = rgb->to_vector<double>();
  // With a zero latent only bias * scale + shift is left. The bias passes through float first,
  // because its rounding can exceed the 1e-12 tolerance.
  const double want[3] = {double(0.2394f) * 1.5305 + 0.0609, double(0.2135f) * 1.5305 + 0.0609,
                          double(0.1925f) * 1.5305 + 0.0609};
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(v[k * 4 + i], want[k], 1e-12);
  // The zero latent previews as the colour (181, 176, 172).
  EXPECT_EQ(preview_byte(want[0]), 181);
  EXPECT_EQ(preview_byte(want[1]), 176);
  EXPECT_EQ(preview_byte(want[2]), 172);
  EXPECT_EQ(preview_byte(-1.0), 0);
  EXPECT_EQ(preview_byte(-3.0), 0);
  EXPECT_EQ(preview_byte(0.0), 127);
  EXPECT_EQ(preview_byte(1.0), 255);
  EXPECT_EQ(preview_byte(7.0), 255);
}

TEST(LatentPreview, BilinearUpscaleKeepsSourceSamples) {
  Tensor src = *noise::randn({1, 2, 5, 7}, 0.0, 1.0, DType::kF32, tensor::cpu_device());
  Result<Tensor> up;
  printed([&] { up = resize_bilinear(src, 20, 28); });
  ASSERT_TRUE(up);
  auto s = src.to_vector<float>();
  auto u = up->to_vector<float>();
  for (int c = 0; c < 2; ++c) {
    // Output position p samples the source at p / 4, without a half-pixel offset, so every fourth
    // row and column hits a source sample exactly and can be compared with ==.
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) EXPECT_EQ(u[(c * 20 + 4 * y) * 28 + 4 * x], s[(c * 5 + y) * 7 + x]);
    // Rows 17 to 19 fall at 4.25 to 4.75, beyond the last source row 4, and must repeat that row.
    for (int Y = 17; Y < 20; ++Y)
      for (int x = 0; x < 7; ++x) EXPECT_EQ(u[(c * 20 + Y) * 28 + 4 * x], s[(c * 5 + 4) * 7 + x]);
  }
  EXPECT_FALSE(resize_bilinear(tensor::zeros({2, 2}, DType::kF32), 4, 4));
}

TEST_F(Images, PreviewFileCarriesTheRecordWhenGiven) {
  Tensor latent = *noise::randn({2, 4, 128, 128}, 0.0, 1.0, DType::kF64, tensor::cpu_device());
  RenderModelV3 record;
  record.id = "p1";
  record.status = "RENDERING";
  Result<std::string> with, without;
  std::string lines = printed([&] {
    auto rgb = latent_preview_rgb(latent, 1);
    // A failed ASSERT leaves only the lambda, not the test, which is why the results are checked
    // again outside.
    ASSERT_TRUE(rgb);
    with = save_latent_preview(*rgb, path("render.png"), 7, record);
    without = save_latent_preview(*rgb, path("plain.png"), std::nullopt, std::nullopt);
  });
  ASSERT_TRUE(with) << with.error().message;
  // The number goes between stem and extension; without one the path is used unchanged.
  EXPECT_EQ(*with, path("render-7.png"));
  ASSERT_TRUE(without);
  EXPECT_EQ(*without, path("plain.png"));
  auto img = decode_rgb_file(*with);
  ASSERT_TRUE(img);
  // The saved preview is four times the latent's 128 a side.
  EXPECT_EQ(img->width, 512u);
  EXPECT_EQ(img->height, 512u);
  EXPECT_THAT(lines, HasSubstr("flattening tensor to vec\nconvert back to tensor\n"));
  auto got = files::read_png_metadata(*with);
  // Two layers are tested: whether the file could be read, and whether it holds a record. The
  // plain file passes the first and has nothing in the second.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->id, "p1");
  EXPECT_EQ(*files::read_png_metadata(*without), std::nullopt);
}

}  // namespace
}  // namespace qiro::core
