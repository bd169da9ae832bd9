// png_load_metadata and get_image_metadata on files made here: PNGs from
// libpng's own writer, MP4 box structures assembled byte by byte, and the
// render record written by the program's metadata writer.
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "command_support.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/image/codec.h"
#include "qiro/json/writer.h"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;
using testing::CommandHost;
using testing::err;
using testing::ok;

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string box(std::string_view type, const std::string& body) {
  return be32(static_cast<uint32_t>(body.size() + 8)) + std::string(type) + body;
}

// A track: header with the 16.16 size, handler, and for video an avc1
// sample entry with its own size when `entry` is set.
std::string trak(std::string_view handler, uint16_t w, uint16_t h, std::optional<std::pair<uint16_t, uint16_t>> entry) {
  std::string tkhd = std::string(4, '\0') + std::string(20, '\0') + std::string(8, '\0') + std::string(8, '\0') +
                     std::string(36, '\0') + be32(uint32_t{w} << 16) + be32(uint32_t{h} << 16);
  std::string hdlr = std::string(8, '\0') + std::string(handler) + std::string(12, '\0') + "name" + '\0';
  std::string stbl;
  if (entry) {
    std::string avc1 = std::string(6, '\0') + be16(1) + std::string(16, '\0') + be16(entry->first) +
                       be16(entry->second) + std::string(50, '\0');
    stbl = box("stbl", box("stsd", std::string(4, '\0') + be32(1) + box("avc1", avc1)));
  }
  return box("trak", box("tkhd", tkhd) + box("mdia", box("hdlr", hdlr) + box("minf", stbl)));
}

std::string mp4(const std::string& tracks) {
  return box("ftyp", "isom" + be32(512) + "isomavc1") + box("mdat", std::string(100, '\x55')) +
         box("moov", box("mvhd", std::string(100, '\0')) + tracks);
}

class ImageMetadata : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = host_.root() + "/renders/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string write_png(const std::string& name, uint32_t w, uint32_t h) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = w;
    img.height = h;
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> px(size_t{w} * h * 3, 77);
    const std::string path = host_.root() + "/renders/" + name;
    EXPECT_TRUE(png_image_write_to_file(&img, path.c_str(), 0, px.data(), 0, nullptr));
    return path;
  }
  CommandAnswer size_of(const std::string& path) {
    std::string a = "{\"input\":";
    json::append_string(a, path);
    return host_.call("get_image_metadata", a + "}");
  }
  CommandAnswer record_of(const std::string& path) {
    std::string a = "{\"path\":";
    json::append_string(a, path);
    return host_.call("png_load_metadata", a + "}");
  }
  CommandHost host_;
};

TEST_F(ImageMetadata, ImageSizesByFullDecode) {
  EXPECT_EQ(size_of(write_png("cat.png", 1024, 768)), ok(R"({"height":768,"width":1024})"));
  // The signature wins over the extension.
  EXPECT_EQ(size_of(write_png("cat.jpg", 33, 17)), ok(R"({"height":17,"width":33})"));
  EXPECT_EQ(size_of(host_.root() + "/renders/picture"), err("no metadata"));
  // A damaged pixel stream fails although the header reads.
  std::ifstream in(write_png("broken.png", 64, 64), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  bytes.resize(bytes.size() - 30);
  EXPECT_FALSE(size_of(write("broken2.png", bytes)).ok);
  EXPECT_FALSE(size_of(host_.root() + "/renders/missing.png").ok);
  EXPECT_FALSE(size_of(write("clip.MP4", mp4(trak("vide", 1920, 1080, std::nullopt)))).ok);
  EXPECT_EQ(host_.call("get_image_metadata", "{}"),
            err("invalid args `input` for command `get_image_metadata`: command get_image_metadata missing required "
                "key input"));
}

TEST_F(ImageMetadata, EveryCodecBySizeAndSignature) {
  // Files of every format, and each one under a name of another format:
  // the signature chooses the decoder.
  image::Image px{19, 7, 3, std::vector<uint8_t>(19 * 7 * 3, 120)};
  const std::vector<std::pair<std::string, std::string>> formats = {
      {"png", "jpg"}, {"jpg", "png"}, {"webp", "gif"}, {"tif", "webp"}, {"gif", "tiff"}, {"exr", "png"}};
  for (const auto& [ext, other] : formats) {
    const std::string path = host_.root() + "/renders/img." + ext;
    ASSERT_TRUE(image::write_image_file(path, px)) << ext;
    EXPECT_EQ(size_of(path), ok(R"({"height":7,"width":19})")) << ext;
    const std::string renamed = host_.root() + "/renders/" + ext + "-inside." + other;
    fs::copy_file(path, renamed);
    EXPECT_EQ(size_of(renamed), ok(R"({"height":7,"width":19})")) << ext << " as " << other;
  }
  // Debian's own encoder of TIFF.
  std::string ppm = "P6\n5 3\n255\n" + std::string(5 * 3 * 3, '\x40');
  write("in.ppm", ppm);
  const std::string tif = host_.root() + "/renders/cli.tif";
  ASSERT_EQ(std::system(("ppm2tiff '" + host_.root() + "/renders/in.ppm' '" + tif + "'").c_str()), 0);
  EXPECT_EQ(size_of(tif), ok(R"({"height":3,"width":5})"));
}

TEST_F(ImageMetadata, VideoSizesFromTheTracks) {
  struct Case {
    std::string tracks;
    CommandAnswer answer;
  } cases[] = {
      {trak("soun", 0, 0, std::nullopt) + trak("vide", 1920, 1080, std::nullopt), ok(R"({"height":1080,"width":1920})")},
      {trak("vide", 640, 360, std::pair<uint16_t, uint16_t>{1280, 720}), ok(R"({"height":720,"width":1280})")},
      {trak("soun", 0, 0, std::nullopt) + trak("sbtl", 0, 0, std::nullopt), err("no md")},
      {"", err("no md")},
      {trak("meta", 0, 0, std::nullopt) + trak("vide", 8, 8, std::nullopt), err("unsupported handler type")},
  };
  for (const auto& c : cases) EXPECT_EQ(size_of(write("clip.mp4", mp4(c.tracks))), c.answer);
  // A box that claims more than the file holds.
  EXPECT_FALSE(size_of(write("cut.mp4", mp4(trak("vide", 8, 8, std::nullopt)).substr(0, 150))).ok);
}

TEST_F(ImageMetadata, RenderRecordsReadBack) {
  core::RenderModelV3 record;
  record.id = "7b6f1c9e-0000-4000-8000-000000000001";
  record.status = "Finished";
  record.pos = "a cat on a mat";
  record.seed = 42;
  const std::string png = write_png("render.png", 16, 16);
  files::write_render_metadata(png, record);
  EXPECT_EQ(record_of(png), ok(core::render_model_v3_to_json(record)));

  const std::string video = write("render.mp4", mp4(trak("vide", 64, 64, std::nullopt)));
  files::write_render_metadata(video, record);
  EXPECT_EQ(record_of(video), ok(core::render_model_v3_to_json(record)));
  EXPECT_EQ(size_of(video), ok(R"({"height":64,"width":64})"));

  EXPECT_EQ(record_of(write_png("plain.png", 4, 4)), err("no metadata"));
  fs::copy_file(png, host_.root() + "/renders/render.PNG");
  EXPECT_EQ(record_of(host_.root() + "/renders/render.PNG"), err("no metadata"));
  auto missing = record_of(host_.root() + "/renders/missing.png");
  ASSERT_FALSE(missing.ok);
  EXPECT_TRUE(missing.json.ends_with(" error getting png no metadata\"")) << missing.json;
}

}  // namespace
}  // namespace qiro::app
