/*
 * These tests write a render record into PNG and MP4 files and read it back. sample_record and
 * kPinnedJson hold the same record as a struct and as text, so a change to one needs the matching
 * change to the other. The PNG test finds and inflates the stored chunk itself, the MP4 test
 * compares the whole file byte by byte, and the last test covers files with a missing, foreign,
 * old or malformed record. The metadata calls print to stdout, so each test captures that output,
 * and some check it.
 */
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiro/core/files/output_files.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::files {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testing::HasSubstr;

// The non-ASCII letter in pos is two UTF-8 bytes, which the pinned JSON expects unescaped. eta is
// set to zero on purpose: it must come out as 0.0, while fields left unset come out as null.
RenderModelV3 sample_record() {
  RenderModelV3 r;
  r.id = "r-17";
  r.status = "DONE";
  r.pos = "a lighthouse, caf\xc3\xa9";
  r.seed = 42;
  r.width = 1024;
  r.height = 768;
  r.steps = 32;
  r.guidance = 7.5;
  r.img2imgstrength = 0.5;
  r.filename = "/tmp/out.png";
  r.scheduler = "QIRO_V1";
  r.step_blend_count = 2;
  r.step_blend_factor = 0.25;
  r.eta = 0.0;
  return r;
}

// The record's JSON with all 41 keys in declaration order.
const char* kPinnedJson =
    "{\"id\":\"r-17\",\"status\":\"DONE\",\"notes\":null,\"created\":null,\"started\":null,\"finished\":null,"
    "\"pos\":\"a lighthouse, caf\xc3\xa9\",\"neg\":null,\"seed\":42,\"width\":1024,\"height\":768,\"steps\":32,"
    "\"guidance\":7.5,\"img2img\":null,\"img2imgstrength\":0.5,\"img2img_mode\":null,\"img2img2\":null,"
    "\"img2img2strength\":null,\"img2img2_mode\":null,\"filename\":\"/tmp/out.png\",\"step\":null,"
    "\"reponame\":null,\"repofiles\":null,\"pipeline_repo\":null,\"pipeline_name\":null,\"loras\":null,"
    "\"bitdepth\":null,\"eta\":0.0,\"pipeline\":null,\"mean\":null,\"stdev\":null,\"step_blend_factor\":0.25,"
    "\"step_blend_count\":2,\"time_shift\":null,\"implicit_steps\":null,\"scheduler\":\"QIRO_V1\","
    "\"step_noise\":null,\"start_noise\":null,\"noise_divergence\":null,\"json_data\":null,\"frames\":null}";

// Fills a w by h RGB image with a repeating byte pattern. The cast to size_t keeps the buffer size
// from wrapping in 32 bits. A failed ASSERT here only leaves this helper, so the calling test
// carries on.
void write_png(const std::string& path, uint32_t w, uint32_t h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGB;
  Bytes pixels(size_t(w) * h * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7);
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr));
}

// Dereferences the result unchecked, so call it only for a file that exists.
Bytes slurp(const std::string& path) { return *read_file(path); }

class RenderMetadata : public testing::Test {
 protected:
  std::string path(const std::string& name) { return (dir_ / name).string(); }
  // Must stay declared before dir_, which is initialised from it.
  test::TempDir tmp_{"qiro-meta"};
  fs::path dir_ = tmp_.path();
};

TEST_F(RenderMetadata, PngCarriesThePinnedJsonByteList) {
  std::string png = path("out.png");
  write_png(png, 4, 3);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(write_png_metadata(png, sample_record()));
  std::string lines = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(lines.rfind("save png metadata " + png + " RenderModelV3 { id: Some(\"r-17\"), status: \"DONE\"", 0), 0u)
      << lines;

  // Walk to the zTXt chunk by hand.
  Bytes bytes = slurp(png);
  // Skips the eight-byte PNG signature.
  size_t off = 8;
  std::string text;
  // A chunk takes 12 bytes besides its data: length, type and CRC, four each. The loop ends when
  // fewer than that remain.
  while (off + 12 <= bytes.size()) {
    uint32_t len = (bytes[off] << 24) | (bytes[off + 1] << 16) | (bytes[off + 2] << 8) | bytes[off + 3];
    if (std::memcmp(&bytes[off + 4], "zTXt", 4) == 0) {
      // The data starts with the ten-letter keyword, its terminating zero and a zero for the
      // compression method, 12 bytes in all. The zlib stream therefore starts at 8 + 12 = 20 and
      // is len - 12 long.
      ASSERT_EQ(std::memcmp(&bytes[off + 8], "zenthorval\0\0", 12), 0);
      std::string out(1 << 16, '\0');
      // Goes in as the buffer's capacity and comes back as the inflated length; text longer than
      // 65536 bytes would fail the call.
      uLongf n = out.size();
      ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &n, &bytes[off + 20], len - 12), Z_OK);
      text.assign(out.data(), n);
    }
    off += 12 + len;
  }
  // The inflated text is a list of byte values, not the JSON itself, so it is decoded before the
  // comparison.
  auto json = decode_byte_list(text);
  ASSERT_TRUE(json);
  EXPECT_EQ(std::string(json->begin(), json->end()), kPinnedJson);

  testing::internal::CaptureStdout();
  auto back = read_render_metadata(png);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "load metadata " + png + "\n");
  // The outer test catches a failed read, the inner one a file without a record.
  ASSERT_TRUE(back && *back) << (back ? "none" : back.error().message);
  EXPECT_EQ(**back, sample_record());
}

TEST_F(RenderMetadata, Mp4CarriesTheJsonItself) {
  std::string mp4 = path("clip.mp4");
  // One complete 12-byte box: big-endian size, type and four bytes of content.
  Bytes src = {0, 0, 0, 12, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'};
  std::ofstream(mp4, std::ios::binary).write(reinterpret_cast<const char*>(src.data()), src.size());
  testing::internal::CaptureStdout();
  write_render_metadata(mp4, sample_record());
  // The second write must replace the first record: the expected bytes below hold a single JSNX
  // box.
  write_render_metadata(mp4, sample_record());
  std::string lines = testing::internal::GetCapturedStdout();
  EXPECT_THAT(lines, HasSubstr("save metadata " + mp4 + " RenderModelV3 {"));
  EXPECT_THAT(lines, HasSubstr("save mp4 metadata " + mp4 + " RenderModelV3 {"));
  Bytes want = src;
  // A box's size includes its own eight-byte header.
  uint32_t size = 8 + std::strlen(kPinnedJson);
  want.insert(want.end(), {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size), 'J', 'S', 'N', 'X'});
  want.insert(want.end(), kPinnedJson, kPinnedJson + std::strlen(kPinnedJson));
  EXPECT_EQ(slurp(mp4), want);
  testing::internal::CaptureStdout();
  auto back = read_render_metadata(mp4);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, sample_record());
}

TEST_F(RenderMetadata, OtherFilesFailuresAndDamagedRecords) {
  testing::internal::CaptureStdout();
  // Unreadable or foreign files: the write reports nothing and changes nothing.
  write_render_metadata(path("missing.png"), sample_record());
  EXPECT_FALSE(fs::exists(path("missing.png")));
  std::ofstream(path("notes.txt")) << "hello";
  write_render_metadata(path("notes.txt"), sample_record());
  EXPECT_EQ(slurp(path("notes.txt")), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(*read_render_metadata(path("notes.txt")), std::nullopt);
  // This file does not exist either, yet it reads as having no record, while the missing PNG below
  // is an error.
  EXPECT_EQ(*read_render_metadata(path("noext")), std::nullopt);
  EXPECT_FALSE(read_render_metadata(path("missing.png")));

  // An older file whose record has "prompt" but no "pos" reads with pos set.
  std::string old = path("old.mp4");
  std::string json = "{\"img2imgstrength\":0.3,\"prompt\":\"sunset\"}";
  // The size is put in the lowest byte alone, which works while the box stays under 256 bytes;
  // here it is 8 + 41 = 49.
  Bytes mp4 = {0, 0, 0, uint8_t(8 + json.size()), 'J', 'S', 'N', 'X'};
  mp4.insert(mp4.end(), json.begin(), json.end());
  std::ofstream(old, std::ios::binary).write(reinterpret_cast<const char*>(mp4.data()), mp4.size());
  auto r = read_render_metadata(old);
  ASSERT_TRUE(r && *r) << (r ? "none" : r.error().message);
  EXPECT_EQ((*r)->pos, "sunset");
  EXPECT_EQ((*r)->pipeline, "");

  // A record that is present but not a record is an error.
  std::string bad = path("bad.mp4");
  // The box is well formed, with 8 + 4 = 12 bytes, but its content is a broken JSON array.
  Bytes junk = {0, 0, 0, 12, 'J', 'S', 'N', 'X', '[', '1', ',', ']'};
  std::ofstream(bad, std::ios::binary).write(reinterpret_cast<const char*>(junk.data()), junk.size());
  EXPECT_FALSE(read_render_metadata(bad));
  testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace qiro::files
