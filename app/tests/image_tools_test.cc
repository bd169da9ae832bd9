// The image tools on small PNGs made with libpng, their outputs read back
// with libpng; and their outputs on a committed scene beside the outputs
// that tools/image/make_tool_references.py computed with OpenCV and numpy.
#include <png.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "command_support.h"
#include "qiro/json/writer.h"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;
using testing::CommandHost;
using testing::err;
using testing::ok;

struct Raster {
  uint32_t width = 0, height = 0, channels = 0;
  std::vector<uint8_t> px;
};

void write_png(const std::string& path, const Raster& r) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = r.width;
  img.height = r.height;
  img.format = r.channels == 4 ? PNG_FORMAT_RGBA : r.channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  ASSERT_TRUE(png_image_write_to_file(&img, path.c_str(), 0, r.px.data(), 0, nullptr));
}

// The file as stored: grey stays one channel.
Raster read_png(const std::string& path) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_file(&img, path.c_str())) << path;
  Raster r{img.width, img.height, (img.format & PNG_FORMAT_FLAG_COLOR) ? 3u : 1u, {}};
  img.format = r.channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  r.px.resize(size_t{r.width} * r.height * r.channels);
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, r.px.data(), 0, nullptr));
  return r;
}

class ImageTools : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(host_.root() + "/temp"); }
  CommandAnswer run(const std::string& command, const std::string& path, std::string extra = "") {
    std::string a = "{\"path\":";
    json::append_string(a, path);
    return host_.call(command, a + extra + "}");
  }
  std::string temp(const std::string& name) { return host_.root() + "/temp/" + name; }
  std::string quoted(const std::string& s) {
    std::string out;
    json::append_string(out, s);
    return out;
  }
  CommandHost host_;
};

TEST_F(ImageTools, RotateInvertAndLumaArePixelExact) {
  Raster in{3, 2, 4, {}};
  for (uint8_t i = 0; i < 24; ++i) in.px.push_back(static_cast<uint8_t>(i * 10));
  in.px[3] = 128;  // a half-transparent first pixel
  const std::string src = host_.root() + "/photo.final.png";
  write_png(src, in);

  EXPECT_EQ(run("rotate_image", src), ok(quoted(temp("photo.final-rotate.png"))));
  Raster rot = read_png(temp("photo.final-rotate.png"));
  ASSERT_EQ(rot.width, 2u);
  ASSERT_EQ(rot.height, 3u);
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 3; ++x) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(rot.px[(size_t{x} * 2 + (1 - y)) * 3 + c], in.px[(size_t{y} * 3 + x) * 4 + c]);
      }
    }
  }

  EXPECT_EQ(run("invert_image", src), ok(quoted(temp("photo.final-invert.png"))));
  Raster inv = read_png(temp("photo.final-invert.png"));
  ASSERT_EQ(inv.channels, 3u);
  for (size_t i = 0; i < 6; ++i) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(inv.px[i * 3 + c], 255 - in.px[i * 4 + c]);
  }
  // Inverting the inverse gives the first RGB values back.
  fs::rename(temp("photo.final-invert.png"), host_.root() + "/twice.png");
  EXPECT_TRUE(run("invert_image", host_.root() + "/twice.png").ok);
  Raster back = read_png(temp("twice-invert.png"));
  for (size_t i = 0; i < 6; ++i) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(back.px[i * 3 + c], in.px[i * 4 + c]);
  }

  Raster prim{3, 1, 3, {255, 0, 0, 0, 255, 0, 0, 0, 255}};
  write_png(host_.root() + "/rgb.png", prim);
  EXPECT_EQ(run("luma_map", host_.root() + "/rgb.png"), ok(quoted(temp("rgb-luma.png"))));
  Raster l = read_png(temp("rgb-luma.png"));
  ASSERT_EQ(l.channels, 1u);
  EXPECT_EQ(l.px, (std::vector<uint8_t>{54, 182, 18}));  // 0.2126, 0.7152, 0.0722 of 255
}

TEST_F(ImageTools, BlurAndNoise) {
  Raster dot{9, 9, 3, std::vector<uint8_t>(9 * 9 * 3, 0)};
  for (int c = 0; c < 3; ++c) dot.px[(4 * 9 + 4) * 3 + c] = 255;
  const std::string src = host_.root() + "/dot.png";
  write_png(src, dot);
  EXPECT_EQ(run("gaussian_blur", src, R"(,"sigma":0)"), err("sigma must be > 0.0"));
  EXPECT_FALSE(run("gaussian_blur", src, R"(,"sigma":1e9)").ok);
  EXPECT_FALSE(fs::exists(temp("dot-blur.png")));
  EXPECT_EQ(run("gaussian_blur", src, R"(,"sigma":1)"), ok(quoted(temp("dot-blur.png"))));
  Raster b = read_png(temp("dot-blur.png"));
  auto at = [&](int x, int y) { return b.px[(size_t(y) * 9 + x) * 3]; };
  // Five taps: the spot spreads two pixels each way and no further.
  EXPECT_GT(at(4, 4), at(3, 4));
  EXPECT_EQ(at(3, 4), at(5, 4));
  EXPECT_EQ(at(4, 2), at(4, 6));
  EXPECT_GT(at(6, 4), 0);
  EXPECT_EQ(at(7, 4), 0);
  EXPECT_EQ(at(4, 1), 0);

  Raster grey{32, 32, 3, std::vector<uint8_t>(32 * 32 * 3, 128)};
  write_png(host_.root() + "/grey.png", grey);
  EXPECT_EQ(run("add_noise_to_image", host_.root() + "/grey.png"), ok(quoted(temp("grey-noise.png"))));
  Raster n1 = read_png(temp("grey-noise.png"));
  EXPECT_TRUE(run("add_noise_to_image", host_.root() + "/grey.png").ok);
  Raster n2 = read_png(temp("grey-noise.png"));
  EXPECT_NE(n1.px, n2.px);
  double mean = 0;
  for (auto v : n1.px) mean += v;
  mean /= n1.px.size();
  EXPECT_NEAR(mean, 127.5, 1.5);  // truncation toward zero lowers the mean by about half a step
}

TEST_F(ImageTools, FailuresAreReportedAndWriteNothing) {
  Raster px{2, 2, 3, std::vector<uint8_t>(12, 9)};
  write_png(host_.root() + "/fake.jpg", px);
  EXPECT_FALSE(run("luma_map", host_.root() + "/fake.jpg").ok);  // decoder by extension
  EXPECT_FALSE(run("invert_image", host_.root() + "/missing.png").ok);
  EXPECT_FALSE(fs::exists(temp("fake-luma.png")));
  // No temp folder: the write fails and says so.
  write_png(host_.root() + "/ok.png", px);
  fs::remove_all(host_.root() + "/temp");
  EXPECT_FALSE(run("rotate_image", host_.root() + "/ok.png").ok);
}

// The committed references, made by tools/image/make_tool_references.py.
std::string reference(const std::string& name) {
  return std::string(QIRO_SOURCE_DIR) + "/app/tests/data/image_tools/" + name;
}

// Greatest difference of two rasters of one shape; 256 for another shape.
int max_difference(const Raster& a, const Raster& b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels) return 256;
  int most = 0;
  for (size_t i = 0; i < a.px.size(); ++i) most = std::max(most, std::abs(int(a.px[i]) - int(b.px[i])));
  return most;
}

TEST_F(ImageTools, OutputsMatchIndependentReferences) {
  const std::string scene = host_.root() + "/scene.png";
  fs::copy_file(reference("scene.png"), scene);
  fs::create_directories(host_.root() + "/resized");
  struct Case {
    std::string command, extra, output, expected;
    int tolerance;  // 0 where the arithmetic is fixed to the bit
  };
  const std::vector<Case> cases = {
      {"rotate_image", "", "temp/scene-rotate.png", "ref-rotate.png", 0},
      {"invert_image", "", "temp/scene-invert.png", "ref-invert.png", 0},
      // The rounding of luma is ours to choose: fixed point against float.
      {"luma_map", "", "temp/scene-luma.png", "ref-luma.png", 1},
      {"gaussian_blur", R"(,"sigma":1)", "temp/scene-blur.png", "ref-blur-1.png", 0},
      {"gaussian_blur", R"(,"sigma":2.3)", "temp/scene-blur.png", "ref-blur-2.3.png", 0},
      {"find_edges", "", "temp/scene-edge.png", "ref-edge.png", 0},
  };
  std::vector<Case> all = cases;
  for (std::string filter : {"Nearest", "Triangle", "CatmullRom", "Gaussian", "Lanczos3"}) {
    for (auto [w, h] : {std::pair{20, 31}, std::pair{74, 11}}) {
      const std::string size = fmt::format("{}x{}", w, h);
      // Our sums (fixed point) may round the other way from the float64
      // reference.
      all.push_back({"image_resize", fmt::format(R"(,"nwidth":{},"nheight":{},"filter":"{}")", w, h, filter),
                     "resized/scene-_" + size + ".png", fmt::format("ref-{}-{}.png", filter, size),
                     filter == "Nearest" ? 0 : 1});
    }
  }
  for (const auto& c : all) {
    const auto answer = run(c.command, scene, c.extra);
    ASSERT_EQ(answer, ok(quoted(host_.root() + "/" + c.output))) << c.command << c.extra;
    EXPECT_LE(max_difference(read_png(host_.root() + "/" + c.output), read_png(reference(c.expected))), c.tolerance)
        << c.command << c.extra;
  }
  // The same scene with a varying alpha inverts to the same colours; the
  // alpha is dropped.
  fs::copy_file(reference("scene-alpha.png"), host_.root() + "/scene-alpha.png");
  ASSERT_TRUE(run("invert_image", host_.root() + "/scene-alpha.png").ok);
  EXPECT_EQ(max_difference(read_png(temp("scene-alpha-invert.png")), read_png(reference("ref-invert.png"))), 0);
}

TEST_F(ImageTools, ResizeAndEdgesOnPlainImages) {
  fs::create_directories(host_.root() + "/resized");
  Raster flat{16, 12, 3, std::vector<uint8_t>(16 * 12 * 3, 77)};
  const std::string src = host_.root() + "/cat.png";
  write_png(src, flat);
  // A uniform image has no edges.
  EXPECT_EQ(run("find_edges", src), ok(quoted(temp("cat-edge.png"))));
  Raster edges = read_png(temp("cat-edge.png"));
  EXPECT_EQ(edges.channels, 1u);
  EXPECT_EQ(edges.px, std::vector<uint8_t>(16 * 12, 0));

  // Every filter keeps a flat colour flat; the size is exactly as asked.
  for (std::string filter : {"Triangle", "CatmullRom", "Gaussian", "Nearest", "nearest", "Lanczos3", ""}) {
    const std::string a = fmt::format(R"(,"nwidth":7,"nheight":29,"filter":"{}")", filter);
    EXPECT_EQ(run("image_resize", src, a), ok(quoted(host_.root() + "/resized/cat-_7x29.png"))) << filter;
    Raster r = read_png(host_.root() + "/resized/cat-_7x29.png");
    EXPECT_EQ(r.width, 7u);
    EXPECT_EQ(r.height, 29u);
    EXPECT_EQ(r.px, std::vector<uint8_t>(7 * 29 * 3, 77)) << filter;
  }
  // Lower-case "nearest" is Lanczos: on a checkerboard it differs from the
  // nearest neighbour.
  Raster board{8, 8, 3, {}};
  for (int i = 0; i < 64; ++i) board.px.insert(board.px.end(), 3, ((i / 8 + i % 8) % 2) ? 255 : 0);
  write_png(host_.root() + "/board.png", board);
  run("image_resize", host_.root() + "/board.png", R"(,"nwidth":5,"nheight":5,"filter":"Nearest")");
  const Raster nearest = read_png(host_.root() + "/resized/board-_5x5.png");
  run("image_resize", host_.root() + "/board.png", R"(,"nwidth":5,"nheight":5,"filter":"nearest")");
  const Raster lanczos = read_png(host_.root() + "/resized/board-_5x5.png");
  for (uint8_t v : nearest.px) EXPECT_TRUE(v == 0 || v == 255);
  EXPECT_NE(nearest.px, lanczos.px);

  // Its own size copies the pixels.
  EXPECT_TRUE(run("image_resize", host_.root() + "/board.png", R"(,"nwidth":8,"nheight":8,"filter":"Gaussian")").ok);
  EXPECT_EQ(read_png(host_.root() + "/resized/board-_8x8.png").px, board.px);

  // Zero sides and targets past the buffer limit are errors, and write
  // nothing; a fractional size is an argument error.
  for (std::string a : {R"(,"nwidth":0,"nheight":5,"filter":"Triangle")",
                        R"(,"nwidth":5,"nheight":0,"filter":"Triangle")",
                        R"(,"nwidth":4294967295,"nheight":4294967295,"filter":"Triangle")",
                        R"(,"nwidth":200000,"nheight":1000,"filter":"Nearest")"}) {
    EXPECT_FALSE(run("image_resize", src, a).ok) << a;
  }
  EXPECT_EQ(run("image_resize", src, R"(,"nwidth":512.0,"nheight":5,"filter":"Triangle")").ok, false);
  EXPECT_FALSE(fs::exists(host_.root() + "/resized/cat-_0x5.png"));
  EXPECT_FALSE(fs::exists(host_.root() + "/resized/cat-_200000x1000.png"));
}

}  // namespace
}  // namespace qiro::app
