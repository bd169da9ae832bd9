/*
 * Tests output file naming and the storing of a JSON record inside PNG and MP4 files. The
 * in-memory tests build inputs with libpng or by hand, pass them through the metadata writer, then
 * check the raw chunks or boxes and read the record back. In a PNG the record is a zTXt chunk
 * ahead of the image data, holding the text as a list of decimal byte values; in an MP4 it is a
 * box of raw text appended at the end. The last tests repeat this on real files and check
 * permissions, error kinds and that no temporary files remain.
 */
#include <png.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qiro/core/files/output_files.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::files {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

TEST(OutputFileName, IndexSuffixAndExtensionCases) {
  // The index goes in only when count is above 1, and the suffix only when there is one, both
  // before the last extension. So a.b.c with index 4 of 9 and suffix 1 becomes a.b.4-1.c. A name
  // without an extension gains .png in the cases here.
  struct Case { const char* name; uint64_t index, count; std::optional<uint64_t> suffix; const char* want; };
  const Case cases[] = {
      {"out.png", 2, 3, std::nullopt, "out.2.png"},
      {"out.png", 2, 3, 5, "out.2-5.png"},
      {"out", 1, 2, std::nullopt, "out.1.png"},
      {"out", 0, 1, 3, "out-3.png"},
      {"any.thing.webp", 7, 1, std::nullopt, "any.thing.webp"},
      {"dir/x.mp4", 0, 0, std::nullopt, "dir/x.mp4"},
      {"a.b.c", 4, 9, 1, "a.b.4-1.c"},
      // A dot in a folder name is not an extension.
      {"C:\\a.b\\out", 1, 2, std::nullopt, "C:\\a.b\\out.1.png"},
      {"/tmp/v1.2/render", 3, 4, 8, "/tmp/v1.2/render.3-8.png"},
      {"/tmp/v1.2/render", 0, 1, 8, "/tmp/v1.2/render-8.png"},
  };
  // The input name is printed on failure because several cases share one name.
  for (const Case& c : cases) {
    EXPECT_EQ(output_file_name(c.name, c.index, c.count, c.suffix), c.want) << c.name;
  }
}

TEST(FileExtension, LastComponentOnlyAndCaseKept) {
  EXPECT_EQ(file_extension("a/b/render.png"), "png");
  EXPECT_EQ(file_extension("render.PNG"), "PNG");
  EXPECT_EQ(file_extension("x.tar.mp4"), "mp4");
  // A leading dot starts a file name, not an extension, so this has none.
  EXPECT_EQ(file_extension(".png"), std::nullopt);
  EXPECT_EQ(file_extension("dir.png/file"), std::nullopt);
  EXPECT_EQ(file_extension("noext"), std::nullopt);
  // A dot at the very end gives an empty extension, which callers can tell from no extension at
  // all.
  EXPECT_EQ(file_extension("trailing."), "");
}

TEST(ByteList, EncodeDecodeAndParseErrors) {
  std::string json = "{\"a\":1}";
  std::string list = encode_byte_list(Bytes(json.begin(), json.end()));
  // Each byte becomes its decimal value with no spaces: the opening brace is 123, the quote 34,
  // and so on.
  EXPECT_EQ(list, "[123,34,97,34,58,49,125]");
  auto back = decode_byte_list(list);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), json);
  EXPECT_EQ(encode_byte_list({}), "[]");
  EXPECT_EQ(encode_byte_list(Bytes{0, 255, 7}), "[0,255,7]");
  // The decoder is looser than the encoder: it takes doubled brackets, a plus sign and leading
  // zeros. The next check shows that it needs no brackets either.
  EXPECT_EQ(*decode_byte_list("[[+1,02,255]]"), (Bytes{1, 2, 255}));
  EXPECT_EQ(*decode_byte_list("5"), Bytes{5});
  struct Bad { const char* text; const char* error; };
  // Each item must be a bare number from 0 to 255. An empty list fails because the text between
  // its brackets is read as one empty item, and a space after a comma counts as an invalid digit.
  const Bad bad[] = {{"[]", "cannot parse integer from empty string"},
                     {"[1,,2]", "cannot parse integer from empty string"},
                     {"[1, 2]", "invalid digit found in string"},
                     {"[-1]", "invalid digit found in string"},
                     {"[256]", "number too large to fit in target type"},
                     {"zenthorval text", "invalid digit found in string"}};
  for (const Bad& b : bad) {
    auto r = decode_byte_list(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), (Error{ErrorKind::kCorrupt, b.error})) << b.text;
  }
}

TEST(Utf8, AcceptsValidAndNamesFirstBadByte) {
  // Turns the literal into bytes first. A result of nullopt means valid text, and anything else
  // describes the error.
  auto check = [](std::string s) { return utf8_error(Bytes(s.begin(), s.end())); };
  EXPECT_EQ(check("plain"), std::nullopt);
  // One sequence each of two, three and four bytes.
  EXPECT_EQ(check("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), std::nullopt);
  EXPECT_TRUE(check("ab\xff"));
  EXPECT_TRUE(check("\xc0\xaf"));          // overlong
  EXPECT_TRUE(check("\xed\xa0\x80"));      // surrogate
  EXPECT_TRUE(check("\xe2\x82"));          // truncated
}

// ---- PNG ------------------------------------------------------------------

struct Chunk {
  // The four type letters, which are part of what the CRC covers.
  std::string type;
  Bytes data;
  // The checksum as stored in the file, not one computed here; walk_png compares the two.
  uint32_t crc;
};

// The first byte is widened to unsigned before the shift, since a value of 0x80 or more moved up
// by 24 would not fit a signed int. The other shifts stay within range.
uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// Splits a PNG into chunks by hand, checking the signature and every CRC.
std::vector<Chunk> walk_png(const Bytes& png) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  EXPECT_EQ(std::memcmp(png.data(), sig, 8), 0);
  std::vector<Chunk> chunks;
  size_t off = 8;
  // 12 is the size of a chunk with no data: four bytes each for length, type and CRC.
  while (off + 12 <= png.size()) {
    uint32_t len = be32(&png[off]);
    // The length counts the data alone, so the data starts 8 bytes into the chunk and the CRC
    // follows right after it.
    Chunk c{std::string(reinterpret_cast<const char*>(&png[off + 4]), 4),
            Bytes(png.begin() + off + 8, png.begin() + off + 8 + len), be32(&png[off + 8 + len])};
    // The CRC runs over type and data but not the length field, hence the start at off + 4 and the
    // extra 4 bytes.
    EXPECT_EQ(c.crc, static_cast<uint32_t>(crc32(0, &png[off + 4], len + 4))) << c.type;
    chunks.push_back(std::move(c));
    off += 12 + len;
  }
  // The walk must end exactly on the last byte, so stray bytes after the final chunk fail the
  // test.
  EXPECT_EQ(off, png.size());
  return chunks;
}

std::string inflate_all(const Bytes& in) {
  std::string out(1 << 20, '\0');
  // On entry len is the room available, here 1 MiB, and uncompress changes it to the number of
  // bytes written. A longer result would give an error code instead of Z_OK.
  uLongf len = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &len, in.data(), in.size()), Z_OK);
  out.resize(len);
  return out;
}

// Describes a source image. The defaults give a 5 x 4 RGB image with 8 bits per channel and no
// extras, so a test names only what it changes.
struct PngSpec {
  uint32_t width = 5, height = 4;
  int bit_depth = 8, color_type = PNG_COLOR_TYPE_RGB;
  bool interlaced = false;
  // The palette flag writes the colour table but does not set the colour type, so a palette case
  // has to set both.
  bool palette = false, trns = false, gamma = false;
  std::vector<std::pair<std::string, bool>> texts = {};  // text, compressed
};

void write_to_vector(png_structp png, png_bytep data, png_size_t n) {
  // libpng delivers the encoded file in pieces. The pointer is the vector handed to
  // png_set_write_fn, and each piece is added to its end.
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// An independent encoder for the sources: libpng's own writer with the
// options a foreign program might use.
Bytes encode_source(const PngSpec& s) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // With no error handler given, libpng reports a failure by jumping back to this point with a
  // non-zero value. The test is then marked as failed and gets an empty image.
  if (setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "encoding the test source failed";
    return {};
  }
  png_set_write_fn(png, &out, write_to_vector, nullptr);
  png_set_IHDR(png, info, s.width, s.height, s.bit_depth, s.color_type,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, 0, 0);
  png_color pal[16];
  // Sixteen distinct colours, so a changed index shows up as a changed pixel. Entry 1, for
  // example, is 16, 247, 5.
  for (int i = 0; i < 16; ++i) pal[i] = {uint8_t(i * 16), uint8_t(255 - i * 8), uint8_t(i * 5)};
  if (s.palette) png_set_PLTE(png, info, pal, 16);
  // Transparency for the first four palette entries only. PNG treats entries beyond the end of
  // this table as opaque.
  png_byte alpha[4] = {0, 64, 128, 200};
  if (s.trns) png_set_tRNS(png, info, alpha, 4, nullptr);
  if (s.gamma) png_set_gAMA_fixed(png, info, 45455);
  std::vector<png_text> texts;
  // Every text gets the same keyword, which differs from the one the metadata writer uses.
  for (auto& [t, compressed] : s.texts) {
    png_text pt{};
    pt.compression = compressed ? PNG_TEXT_COMPRESSION_zTXt : PNG_TEXT_COMPRESSION_NONE;
    pt.key = const_cast<char*>("Comment");
    pt.text = const_cast<char*>(t.c_str());
    pt.text_length = t.size();
    texts.push_back(pt);
  }
  // Texts have to be set before png_write_info, which writes them ahead of the image data.
  if (!texts.empty()) png_set_text(png, info, texts.data(), int(texts.size()));
  png_write_info(png, info);
  int channels = s.color_type == PNG_COLOR_TYPE_RGB ? 3 : s.color_type == PNG_COLOR_TYPE_RGBA ? 4 : 1;
  // Rows are rounded up to whole bytes. 17 pixels of 1 bit take 3 bytes, and 9 palette pixels of 4
  // bits take 5.
  size_t rowbytes = (size_t(s.width) * channels * s.bit_depth + 7) / 8;
  std::vector<Bytes> rows(s.height, Bytes(rowbytes));
  std::vector<png_bytep> ptrs;
  for (uint32_t y = 0; y < s.height; ++y) {
    // A fixed pattern that differs between rows and columns, cut to one byte: row 1, byte 2 holds
    // 37 + 22 = 59.
    for (size_t x = 0; x < rowbytes; ++x) rows[y][x] = uint8_t((y * 37 + x * 11) & (s.palette ? 0xFF : 0xFF));
    if (s.palette) {  // indices must stay below 16
      // With 8 bits per pixel the upper half of each byte is cleared. With 4 bits each byte holds
      // two indices that cannot exceed 15, so it stays as it is.
      for (auto& b : rows[y]) b &= s.bit_depth == 8 ? 0x0F : 0xFF;
    }
    // The pointers stay valid because rows got its full size up front and is not resized
    // afterwards.
    ptrs.push_back(rows[y].data());
  }
  // libpng runs the interlace passes itself here, so the rows are given in plain order for both
  // kinds of image.
  png_write_image(png, ptrs.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Decodes to 8-bit-per-channel RGBA (16-bit kept as 16) through libpng's
// simplified reader, as a viewer would show the image.
Bytes pixels(const Bytes& png, bool sixteen = false) {
  png_image image{};
  // The simplified reader requires the version to be set and the other fields to be zero before
  // the first call.
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
  // The format has to be chosen before the buffer is made, since PNG_IMAGE_SIZE is computed from
  // it. A 7 x 3 image in 8-bit RGBA needs 84 bytes.
  image.format = sixteen ? PNG_FORMAT_LINEAR_RGB_ALPHA : PNG_FORMAT_RGBA;
  Bytes out(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) << image.message;
  return out;
}

// The accented letter takes two bytes in UTF-8, which shows that the stored list counts bytes and
// not characters.
const std::string kRecord =
    "{\"id\":\"r1\",\"status\":\"DONE\",\"pos\":\"caf\xc3\xa9 at night\",\"seed\":42}";

TEST(PngMetadata, RgbOutputLayoutIsExact) {
  // The source already carries two texts. The compressed one is itself a valid byte list, so it
  // could be read as a record if the writer left it in place.
  Bytes src = encode_source({.width = 7, .height = 3, .texts = {{"old", false}, {"[1,2]", true}}});
  auto out = png_with_metadata(src, kRecord);
  ASSERT_TRUE(out) << out.error().message;
  auto chunks = walk_png(*out);
  // The least possible is a header, the record, one image data chunk and the end chunk.
  ASSERT_GE(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].type, "IHDR");
  // Width 7 and height 3 as four bytes each, then depth 8 and colour type 2 for RGB. The last
  // three zeros are the compression, filter and interlace methods.
  EXPECT_EQ(chunks[0].data, (Bytes{0, 0, 0, 7, 0, 0, 0, 3, 8, 2, 0, 0, 0}));
  EXPECT_EQ(chunks[1].type, "zTXt");
  const Bytes& z = chunks[1].data;
  ASSERT_GT(z.size(), 12u);
  // Ten letters of keyword, the zero byte that ends it and a zero for the compression method. The
  // length is given because the literal contains zero bytes.
  EXPECT_EQ(std::string(z.begin(), z.begin() + 12), std::string("zenthorval\0\0", 12));
  EXPECT_EQ(inflate_all(Bytes(z.begin() + 12, z.end())),
            "[123,34,105,100,34,58,34,114,49,34,44,34,115,116,97,116,117,115,34,58,34,68,79,78,"
            "69,34,44,34,112,111,115,34,58,34,99,97,102,195,169,32,97,116,32,110,105,103,104,"
            "116,34,44,34,115,101,101,100,34,58,52,50,125]");
  // Everything between the record and the end chunk must be image data, which proves that both old
  // texts are gone.
  for (size_t i = 2; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].type, "IDAT");
  EXPECT_EQ(chunks.back().type, "IEND");
  EXPECT_TRUE(chunks.back().data.empty());
  // Pixels are compared rather than file bytes, as the image data may be compressed differently.
  EXPECT_EQ(pixels(*out), pixels(src));

  auto text = png_metadata_text(*out);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, kRecord);
}

TEST(PngMetadata, ForeignEncodingsKeepDecodingAndCarryTheRecord) {
  // The kept list names chunk types that must survive the rewrite, since without them the image
  // would look different.
  struct Case { const char* what; PngSpec spec; std::vector<std::string> kept; };
  const Case cases[] = {
      {"palette with transparency", {.width = 9, .height = 5, .bit_depth = 4,
        .color_type = PNG_COLOR_TYPE_PALETTE, .palette = true, .trns = true}, {"PLTE", "tRNS"}},
      {"8-bit palette", {.width = 3, .height = 3, .bit_depth = 8,
        .color_type = PNG_COLOR_TYPE_PALETTE, .palette = true}, {"PLTE"}},
      {"interlaced rgb", {.width = 13, .height = 11, .interlaced = true, .gamma = true}, {"gAMA"}},
      {"16-bit rgba", {.width = 6, .height = 2, .bit_depth = 16, .color_type = PNG_COLOR_TYPE_RGBA}, {}},
      {"1-bit grey", {.width = 17, .height = 3, .bit_depth = 1, .color_type = PNG_COLOR_TYPE_GRAY}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes src = encode_source(c.spec);
    auto out = png_with_metadata(src, kRecord);
    ASSERT_TRUE(out) << out.error().message;
    auto chunks = walk_png(*out);
    // Positions in the header data: 12 is the interlace method, 8 the bit depth and 9 the colour
    // type. Depth and colour type must come through unchanged.
    EXPECT_EQ(chunks[0].data[12], 0) << "written de-interlaced";
    EXPECT_EQ(chunks[0].data[8], c.spec.bit_depth);
    EXPECT_EQ(chunks[0].data[9], c.spec.color_type);
    for (const auto& type : c.kept) {
      EXPECT_TRUE(std::any_of(chunks.begin(), chunks.end(), [&](auto& ch) { return ch.type == type; }))
          << type;
    }
    int ztxt = 0;
    for (auto& ch : chunks) ztxt += ch.type == "zTXt";
    EXPECT_EQ(ztxt, 1);
    // 16-bit images are compared at full depth, because a comparison in 8 bits could hide a loss
    // of precision.
    EXPECT_EQ(pixels(*out, c.spec.bit_depth == 16), pixels(src, c.spec.bit_depth == 16));
    auto text = png_metadata_text(*out);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, kRecord);
  }
}

TEST(PngMetadata, RewritingReplacesTheRecord) {
  Bytes src = encode_source({});
  auto once = png_with_metadata(src, "{\"v\":1}");
  ASSERT_TRUE(once);
  auto twice = png_with_metadata(*once, "{\"v\":2}");
  ASSERT_TRUE(twice);
  int ztxt = 0;
  // The old record must be removed and not just placed behind the new one, so exactly one is left.
  for (auto& ch : walk_png(*twice)) ztxt += ch.type == "zTXt";
  EXPECT_EQ(ztxt, 1);
  EXPECT_EQ(*png_metadata_text(*twice), "{\"v\":2}");
}

// Builds a PNG from chunks by hand, for the reader's corner cases.
Bytes assemble(const std::vector<std::pair<std::string, Bytes>>& chunks) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (auto& [type, data] : chunks) {
    uint32_t n = data.size();
    // Type and data are joined first because the checksum covers both, while the length written
    // before them counts the data alone.
    Bytes body(type.begin(), type.end());
    body.insert(body.end(), data.begin(), data.end());
    uint32_t crc = crc32(0, body.data(), body.size());
    // Numbers in a PNG are stored with the highest byte first.
    for (int s : {24, 16, 8, 0}) out.push_back(uint8_t(n >> s));
    out.insert(out.end(), body.begin(), body.end());
    for (int s : {24, 16, 8, 0}) out.push_back(uint8_t(crc >> s));
  }
  return out;
}

Bytes ztxt(const std::string& keyword, const std::string& text) {
  Bytes d(keyword.begin(), keyword.end());
  // The first zero ends the keyword and the second is the compression method.
  d.push_back(0);
  d.push_back(0);
  // compressBound gives the largest size the result can have. compress then sets n to the real
  // size, and only that many bytes are added to the chunk.
  uLongf n = compressBound(text.size());
  Bytes z(n);
  compress(z.data(), &n, reinterpret_cast<const Bytef*>(text.data()), text.size());
  d.insert(d.end(), z.begin(), z.begin() + n);
  return d;
}

TEST(PngMetadata, ReaderCornerCases) {
  // A 1 x 1 grey image with 8 bits per pixel.
  const Bytes ihdr = {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0};
  const Bytes idat = {0x78, 0x9c, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01};
  std::string list = encode_byte_list(Bytes(kRecord.begin(), kRecord.end()));
  // Capturing has to start before the call, as the reader prints the parse error to standard
  // output and then reports no record instead of an error.
  testing::internal::CaptureStdout();
  // A foreign zTXt before the record hides it: it is not a byte list.
  auto foreign = png_metadata_text(assemble({{"IHDR", ihdr}, {"zTXt", ztxt("Comment", "hello")},
                                             {"zTXt", ztxt("zenthorval", list)}, {"IDAT", idat}, {"IEND", {}}}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid digit found in string\n");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(*foreign, std::nullopt);
  // After the image data, or in tEXt, the record is not seen.
  auto after = png_metadata_text(assemble({{"IHDR", ihdr}, {"IDAT", idat},
                                           {"zTXt", ztxt("zenthorval", list)}, {"IEND", {}}}));
  EXPECT_EQ(*after, std::nullopt);
  Bytes plain(list.begin(), list.end());
  // A tEXt chunk has the keyword, one zero byte and then plain text, without a compression method.
  plain.insert(plain.begin(), {'z', 'e', 'n', 't', 'h', 'o', 'r', 'v', 'a', 'l', 0});
  EXPECT_EQ(*png_metadata_text(assemble({{"IHDR", ihdr}, {"tEXt", plain}, {"IDAT", idat}, {"IEND", {}}})),
            std::nullopt);
  // Any keyword is taken.
  EXPECT_EQ(*png_metadata_text(assemble({{"IHDR", ihdr}, {"zTXt", ztxt("other", list)}, {"IDAT", idat}})),
            kRecord);
  // Damaged records are errors: bad zlib, not UTF-8.
  Bytes broken = ztxt("zenthorval", list);
  // The cut is made before assemble, so the chunk's length and CRC are still right and only the
  // compressed stream inside is incomplete.
  broken.resize(broken.size() - 6);
  EXPECT_FALSE(png_metadata_text(assemble({{"IHDR", ihdr}, {"zTXt", broken}, {"IDAT", idat}})));
  // The list itself parses, but the bytes 255 and 254 are not valid UTF-8. That is an error,
  // unlike a text that is no list at all, which counts as no record.
  EXPECT_FALSE(png_metadata_text(assemble({{"IHDR", ihdr}, {"zTXt", ztxt("k", "[255,254]")}, {"IDAT", idat}})));
  // A zip bomb stops at the cap (a small one here; kMaxMetadataBytes in use).
  std::string bomb = "[" + std::string(100000, '1') + "]";
  // The text is 100002 bytes long once inflated, about twice the cap of 50000 passed here.
  auto big = png_metadata_text(assemble({{"IHDR", ihdr}, {"zTXt", ztxt("k", bomb)}, {"IDAT", idat}}), 50000);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message.find("inflates past"), std::string::npos);
  EXPECT_EQ(big.error().kind, ErrorKind::kCorrupt);
  // Not a PNG, truncated, no IHDR.
  EXPECT_FALSE(png_metadata_text(Bytes{1, 2, 3}));
  Bytes cut = assemble({{"IHDR", ihdr}, {"zTXt", ztxt("k", list)}, {"IDAT", idat}});
  // The image data chunk takes 12 + 10 = 22 bytes, so removing 30 also takes the CRC and the last
  // 4 data bytes of the zTXt chunk.
  cut.resize(cut.size() - 30);
  EXPECT_FALSE(png_metadata_text(cut));
  EXPECT_FALSE(png_metadata_text(assemble({{"IDAT", idat}})));
}

TEST(PngMetadata, RewriteRefusesHugeAndBrokenImages) {
  // 20000 x 20000 declared: refused before any pixel is decoded.
  Bytes huge = assemble({{"IHDR", {0, 0, 0x4E, 0x20, 0, 0, 0x4E, 0x20, 8, 2, 0, 0, 0}},
                         {"IDAT", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}}, {"IEND", {}}});
  EXPECT_FALSE(png_with_metadata(huge, "{}"));
  // 11000 x 11000 RGBA at 16 bits is within the size limits, but a few bytes
  // of image data cannot fill it: refused at once instead of zero-filled.
  Bytes hollow = assemble({{"IHDR", {0, 0, 0x2A, 0xF8, 0, 0, 0x2A, 0xF8, 16, 6, 0, 0, 0}},
                           {"IDAT", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}}, {"IEND", {}}});
  // The header asks for 11000 x 11000 x 8 bytes, 968 million in all. The exact message checked
  // below shows that this rule refused it and not the size limit.
  auto refused = png_with_metadata(hollow, "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Not enough image data");
  Bytes src = encode_source({});
  Bytes cut(src.begin(), src.begin() + src.size() / 2);
  EXPECT_FALSE(png_with_metadata(cut, "{}"));
  EXPECT_FALSE(png_with_metadata(Bytes{'n', 'o', 't'}, "{}"));
}

// ---- MP4 ------------------------------------------------------------------

Bytes box(const std::string& type, const std::string& payload, uint32_t size_field = 0xFFFFFFFF) {
  // The default size_field means the true size, header included. Other values are written as
  // given, which lets a test claim a wrong size or use 0 for a box that runs to the end of the
  // file.
  uint32_t size = size_field == 0xFFFFFFFF ? uint32_t(8 + payload.size()) : size_field;
  Bytes b;
  for (int s : {24, 16, 8, 0}) b.push_back(uint8_t(size >> s));
  b.insert(b.end(), type.begin(), type.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Mp4Metadata, AppendsOneBoxByteForByte) {
  Bytes ftyp = box("ftyp", "isom\0\0\2\0isomiso2");
  Bytes moov = box("moov", std::string(20, 'm'));
  Bytes mdat = box("mdat", std::string(33, 'd'));
  Bytes src = cat({ftyp, moov, mdat});
  auto out = mp4_with_metadata(src, kRecord);
  ASSERT_TRUE(out) << out.error().message;
  Bytes want = src;
  // The box size includes its own 8-byte header and is written with the highest byte first.
  uint32_t size = 8 + kRecord.size();
  want.insert(want.end(), {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size),
                           0x4A, 0x53, 0x4E, 0x58});
  want.insert(want.end(), kRecord.begin(), kRecord.end());
  EXPECT_EQ(*out, want);
  EXPECT_EQ(*mp4_metadata_text(*out), kRecord);
  // A file without a record box is a normal result with no value, not an error.
  EXPECT_EQ(*mp4_metadata_text(src), std::nullopt);

  // A second record replaces the first; two old boxes both go.
  Bytes doubled = cat({ftyp, box("JSNX", "{\"old\":1}"), moov, box("JSNX", "{\"old\":2}"), mdat});
  // With two record boxes the reader returns the first.
  EXPECT_EQ(*mp4_metadata_text(doubled), "{\"old\":1}");
  auto again = mp4_with_metadata(doubled, kRecord);
  ASSERT_TRUE(again);
  // Both old boxes are gone, the other boxes keep their order, and the new record is the last box.
  EXPECT_EQ(*again, want);
  auto thrice = mp4_with_metadata(*again, "{\"n\":3}");
  // 8 bytes of header plus the 7 characters of the new record.
  EXPECT_EQ(thrice->size(), src.size() + 8 + 7);
  EXPECT_EQ(*mp4_metadata_text(*thrice), "{\"n\":3}");
}

TEST(Mp4Metadata, SixtyFourBitAndToEndBoxes) {
  // A first box with a 64-bit size is walked over, not a dead end.
  Bytes large = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 24};
  large.insert(large.end(), 8, 0xAB);
  Bytes src = cat({large, box("moov", "xyz")});
  auto out = mp4_with_metadata(src, kRecord);
  ASSERT_TRUE(out) << out.error().message;
  // The original bytes must stay as they were, with the record added behind them.
  EXPECT_TRUE(std::equal(src.begin(), src.end(), out->begin()));
  EXPECT_EQ(*mp4_metadata_text(*out), kRecord);

  // A last box running to the end gets its real size, so the record lies
  // after it rather than inside it.
  Bytes to_end = cat({box("ftyp", "abcd"), box("mdat", std::string(10, 'v'), 0)});
  auto fixed = mp4_with_metadata(to_end, kRecord);
  ASSERT_TRUE(fixed);
  // The first box takes 12 bytes, so bytes 12 to 15 are the size field of the second, which was 0
  // in the source.
  EXPECT_EQ((*fixed)[12], 0);
  EXPECT_EQ((*fixed)[15], 18);  // 8 + 10
  EXPECT_EQ(*mp4_metadata_text(*fixed), kRecord);
}

TEST(Mp4Metadata, MalformedBoxesAreRefusedOrEndTheWalk) {
  // The second box claims 500 bytes but only 10 are there. The writer refuses such a file, while
  // the reader just ends its walk and finds no record.
  Bytes past = cat({box("ftyp", "abcd"), box("mdat", "xy", 500)});
  EXPECT_FALSE(mp4_with_metadata(past, "{}"));
  EXPECT_EQ(*mp4_metadata_text(past), std::nullopt);
  // A size of 4 is smaller than the 8-byte header, so the walk could not move on properly.
  Bytes tiny = cat({box("ftyp", "abcd"), box("bad!", "", 4)});
  EXPECT_FALSE(mp4_with_metadata(tiny, "{}"));
  EXPECT_EQ(*mp4_metadata_text(tiny), std::nullopt);
  // A 64-bit size counts its 16-byte header too, so 9 is too small.
  Bytes bad64 = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 9};
  EXPECT_FALSE(mp4_with_metadata(bad64, "{}"));
  // Fewer than 8 trailing bytes are dropped.
  Bytes tail = cat({box("ftyp", "abcd"), Bytes{1, 2, 3}});
  auto out = mp4_with_metadata(tail, "{}");
  ASSERT_TRUE(out);
  // 12 bytes of ftyp and 10 for the new box; the 3 loose bytes are not carried over.
  EXPECT_EQ(out->size(), 12u + 10u);
  // A record box that runs past the end, or is not UTF-8, is an error.
  EXPECT_FALSE(mp4_metadata_text(cat({box("ftyp", "abcd"), box("JSNX", "{}", 99)})));
  EXPECT_FALSE(mp4_metadata_text(cat({box("JSNX", "\xff\xfe")})));
  EXPECT_EQ(*mp4_metadata_text(Bytes{}), std::nullopt);
}

// ---- Files ------------------------------------------------------------------

class MetadataFiles : public testing::Test {
 protected:
  std::string put(const std::string& name, const Bytes& bytes) {
    std::string path = (dir_ / name).string();
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  // For files that must exist, as the result is used without a check.
  Bytes get(const std::string& path) { return *read_file(path); }
  // Counts everything directly in the folder, so a leftover temporary file changes the number.
  size_t entries() { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); }
  test::TempDir tmp_{"qiro-files"};
  // Initialised from tmp_, which therefore has to be declared first.
  fs::path dir_ = tmp_.path();
};

TEST_F(MetadataFiles, PngAndMp4RoundTripThroughFiles) {
  std::string png = put("render.png", encode_source({}));
  ::chmod(png.c_str(), 0644);
  ASSERT_TRUE(write_png_metadata_text(png, kRecord));
  EXPECT_EQ(*read_png_metadata_text(png), kRecord);
  // The mode set above must survive, although the file's content is replaced.
  EXPECT_EQ(fs::status(png).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(entries(), 1u) << "no temporary file left behind";

  std::string mp4 = put("clip.mp4", cat({box("ftyp", "abcd"), box("mdat", "zz")}));
  ASSERT_TRUE(write_mp4_metadata_text(mp4, kRecord));
  // Writing twice must leave a single record. The size check below adds up 12 and 10 for the two
  // boxes, 8 for the record header and the record itself.
  ASSERT_TRUE(write_mp4_metadata_text(mp4, kRecord));
  EXPECT_EQ(*read_mp4_metadata_text(mp4), kRecord);
  EXPECT_EQ(get(mp4).size(), 12u + 10u + 8u + kRecord.size());
}

TEST_F(MetadataFiles, OtherExtensionsAndFailuresLeaveFilesAlone) {
  Bytes src = encode_source({});
  std::string upper = put("render.PNG", src);
  // The extension check is case-sensitive, so for .PNG the writer reports success and changes
  // nothing, and the readers find no record.
  ASSERT_TRUE(write_png_metadata_text(upper, kRecord));
  EXPECT_EQ(get(upper), src);
  EXPECT_EQ(*read_png_metadata_text(upper), std::nullopt);
  EXPECT_EQ(*read_mp4_metadata_text(upper), std::nullopt);

  Bytes junk = {'j', 'u', 'n', 'k'};
  std::string bad = put("broken.png", junk);
  EXPECT_FALSE(write_png_metadata_text(bad, kRecord));
  EXPECT_EQ(get(bad), junk);
  std::string bad_mp4 = put("broken.mp4", cat({box("ftyp", "ab", 400)}));
  EXPECT_FALSE(write_mp4_metadata_text(bad_mp4, kRecord));
  // Only the three files created above; a refused write leaves no temporary file behind.
  EXPECT_EQ(entries(), 3u);

  EXPECT_FALSE(write_png_metadata_text((dir_ / "missing.png").string(), kRecord));
  EXPECT_FALSE(read_png_metadata_text((dir_ / "missing.png").string()));
  EXPECT_FALSE(read_mp4_metadata_text((dir_ / "missing.mp4").string()));
  // A folder with a matching extension gets past the name check and fails when it is read, which
  // gives kIo below rather than kNotFound.
  fs::create_directory(dir_ / "folder.png");
  EXPECT_FALSE(write_png_metadata_text((dir_ / "folder.png").string(), kRecord));

  // A caller tells a missing file from one that cannot be read and from
  // bytes that are not what they should be.
  EXPECT_EQ(read_png_metadata_text((dir_ / "missing.png").string()).error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(read_mp4_metadata_text((dir_ / "missing.mp4").string()).error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(read_png_metadata_text((dir_ / "folder.png").string()).error().kind, ErrorKind::kIo);
  EXPECT_EQ(write_png_metadata_text(bad, kRecord).error().kind, ErrorKind::kCorrupt);
  EXPECT_EQ(write_mp4_metadata_text(bad_mp4, kRecord).error().kind, ErrorKind::kCorrupt);
}

// A user's file is created as a plain create would make it and keeps the
// mode it had when replaced; a secret is 0600 whatever the umask or the
// file it replaces.
TEST_F(MetadataFiles, ReplaceFileModes) {
  struct Case {
    FileMode mode;
    mode_t umask;
    int existing;  // the target's mode before, -1 when there is none
    mode_t expected;
  };
  // A new plain file gets 0666 without the umask bits: 022 gives 0644 and 077 gives 0600. An
  // existing 0640 is kept even though a new file would have got 0644.
  const Case cases[] = {
      {FileMode::kPlain, 022, -1, 0644},    {FileMode::kPlain, 002, -1, 0664},
      {FileMode::kPlain, 077, -1, 0600},    {FileMode::kPlain, 022, 0640, 0640},
      {FileMode::kPlain, 000, 0600, 0600},  {FileMode::kSecret, 022, -1, 0600},
      {FileMode::kSecret, 000, -1, 0600},   {FileMode::kSecret, 000, 0644, 0600},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << i << " umask 0" << std::oct << c.umask);
    std::string path = (dir_ / ("file" + std::to_string(i++))).string();
    if (c.existing >= 0) {
      // put expects a bare name, so the folder part is removed. The chmod that follows sets the
      // exact mode whatever the umask is.
      put(path.substr(path.rfind('/') + 1), Bytes{9});
      ::chmod(path.c_str(), static_cast<mode_t>(c.existing));
    }
    // The umask belongs to the whole process. It is put back before the first assertion, since a
    // failing ASSERT leaves the function and would carry it into later tests.
    mode_t saved = ::umask(c.umask);
    auto written = replace_file(path, Bytes{1, 2, 3}, c.mode);
    ::umask(saved);
    ASSERT_TRUE(written) << written.error().message;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that stat returns along with the permissions.
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    EXPECT_EQ(get(path), (Bytes{1, 2, 3}));
  }
  EXPECT_EQ(entries(), std::size(cases)) << "no temporary file left behind";
}

TEST_F(MetadataFiles, ReplaceFileFailsCleanlyInAMissingFolder) {
  // The parent folder is missing. The call must fail without creating it, so the test folder stays
  // empty.
  auto r = replace_file((dir_ / "no" / "such.png").string(), Bytes{1, 2}, FileMode::kPlain);
  EXPECT_FALSE(r);
  EXPECT_EQ(entries(), 0u);
}

}  // namespace
}  // namespace qiro::files
