/*
 * Stores a JSON text in a PNG as a compressed zTXt chunk and reads it back; the path-based
 * wrappers at the end do the same for files, including the MP4 writer. Writing decodes the image
 * with libpng and encodes it anew, carrying over only selected chunks and adding the text. Reading
 * does not decode the image: png_metadata_text walks the chunks itself and stops at the image
 * data. The JSON travels as a decimal byte list, so encode_byte_list on the way in must match
 * decode_byte_list on the way out. PngContext links the libpng callbacks to the input, the output
 * and the error message.
 */
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "qiro/base/bytes.h"
#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/files/output_files.h"

namespace qiro::files {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Inflates a zlib stream, refusing output past `cap` bytes.
Outcome<std::string> inflate_capped(ByteView in, size_t cap) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return core::fail(ErrorKind::kCorrupt, "cannot start zlib inflate");
  zs.next_in = const_cast<Bytef*>(in.data());
  // The input is part of a PNG chunk whose length was checked against 0x7FFFFFFF, so the narrowing
  // loses nothing.
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // inflate reports Z_BUF_ERROR when it can make no progress. A fresh output buffer is
      // supplied on each pass, so the cause is input that ran out before the stream's end.
      std::string err = rc == Z_BUF_ERROR ? std::string("zlib stream is truncated")
                                          : fmt::format("zlib error: {}", zs.msg ? zs.msg : zError(rc));
      inflateEnd(&zs);
      return core::fail(ErrorKind::kCorrupt, std::move(err));
    }
    size_t got = sizeof buf - zs.avail_out;
    // Tested before appending, so `out` never grows past `cap`, however strongly the input was
    // compressed. A text of exactly `cap` bytes is still accepted.
    if (out.size() + got > cap) {
      inflateEnd(&zs);
      return core::fail(ErrorKind::kCorrupt, fmt::format("compressed text inflates past {} bytes", cap));
    }
    out.append(buf, got);
  }
  inflateEnd(&zs);
  return out;
}

// libpng reports errors by longjmp; the message is kept here first.
struct PngContext {
  ByteView input;
  // Stays at or below input.size(), which on_read relies on when it subtracts.
  size_t read_pos = 0;
  std::vector<uint8_t>* output = nullptr;
  char error[256] = {};
};

// Must not return: libpng expects its error handler to leave by a jump. The message is copied
// first, cut to 255 characters if longer, and reencode's caller reads it from the context.
void on_error(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(ctx->error, sizeof ctx->error, "%s", message);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep data, png_size_t length) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  if (ctx->input.size() - ctx->read_pos < length) png_error(png, "Read Error: PNG data ends early");
  std::memcpy(data, ctx->input.data() + ctx->read_pos, length);
  ctx->read_pos += length;
}

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  // A C++ exception must not pass through libpng's C frames, so running out of memory is turned
  // into a libpng error.
  try {
    ctx->output->insert(ctx->output->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    png_error(png, "out of memory while encoding PNG");
  }
}

void on_flush(png_structp) {}

// Everything here is plain data or owned by the caller, so a longjmp out of
// libpng skips no destructor. Returns false with ctx->error set on failure.
bool reencode(PngContext* ctx, const char* zTXt_text, size_t zTXt_length, std::vector<uint8_t>* frame,
              std::vector<png_bytep>* rows) {
  // The same context serves as error pointer here and as I/O pointer for the callbacks. These four
  // pointers are set before setjmp and left alone until the destroy calls, because a local changed
  // between setjmp and longjmp has no reliable value afterwards.
  png_structp rp = png_create_read_struct(PNG_LIBPNG_VER_STRING, ctx, on_error, on_warning);
  png_infop ri = rp ? png_create_info_struct(rp) : nullptr;
  png_structp wp = png_create_write_struct(PNG_LIBPNG_VER_STRING, ctx, on_error, on_warning);
  png_infop wi = wp ? png_create_info_struct(wp) : nullptr;
  if (!rp || !ri || !wp || !wi) {
    // Creation can fail halfway, so only the structs that exist are destroyed.
    if (rp) png_destroy_read_struct(&rp, ri ? &ri : nullptr, nullptr);
    if (wp) png_destroy_write_struct(&wp, wi ? &wi : nullptr);
    std::snprintf(ctx->error, sizeof ctx->error, "cannot create PNG codec");
    return false;
  }
  // Errors of the decoder and of the encoder both come back here.
  if (setjmp(png_jmpbuf(rp))) {
    png_destroy_read_struct(&rp, &ri, nullptr);
    png_destroy_write_struct(&wp, &wi);
    return false;
  }
  // Each libpng struct has its own jump buffer, so an error raised through `wp` lands here and one
  // raised through `rp` lands above. Both paths free both structs.
  if (setjmp(png_jmpbuf(wp))) {
    png_destroy_read_struct(&rp, &ri, nullptr);
    png_destroy_write_struct(&wp, &wi);
    return false;
  }
  png_set_read_fn(rp, ctx, on_read);
  png_set_user_limits(rp, kMaxPngSide, kMaxPngSide);
  // A chunk's declared length is allocated before its bytes are read, so a
  // damaged length would otherwise cost up to 2 GiB. Text and unknown chunks
  // are dropped by the rewrite anyway: skip them without buffering.
  png_set_chunk_malloc_max(rp, kMaxPngChunkBytes);
  png_set_keep_unknown_chunks(rp, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  // libpng reads this as five-byte entries, four letters and a NUL. The count in the next call has
  // to match the number of entries, so change both together.
  static const png_byte kDropped[] = "tEXt\0zTXt\0iTXt\0tIME\0pHYs\0sPLT\0hIST\0eXIf\0";
  png_set_keep_unknown_chunks(rp, PNG_HANDLE_CHUNK_NEVER, kDropped, 8);
  png_read_info(rp, ri);

  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0;
  png_get_IHDR(rp, ri, &width, &height, &bit_depth, &color_type, &interlace, nullptr, nullptr);
  // Asks libpng to merge the passes of an interlaced image. It has to come before
  // png_read_update_info, which settles the row size used below.
  png_set_interlace_handling(rp);
  png_read_update_info(rp, ri);
  size_t rowbytes = png_get_rowbytes(rp, ri);
  // Multiplied in 64 bits, so a large image cannot wrap around the limit where size_t is 32 bits
  // wide.
  if (rowbytes == 0 || uint64_t{rowbytes} * height > kMaxPngFrameBytes) {
    png_error(rp, "Failed to determine output buffer size");
  }
  // Deflate cannot expand more than about 1032 to 1, so a frame larger than
  // the whole file could ever inflate to is missing most of its rows. The
  // decoder would zero-fill them and the rewrite would then compress up to a
  // gigabyte of nothing; refuse such a file before allocating the frame.
  if ((uint64_t{rowbytes} + 1) * height > uint64_t{ctx->input.size()} * 1032 + 65536) {
    png_error(rp, "Not enough image data");
  }
  try {
    frame->resize(rowbytes * height);
    rows->resize(height);
  } catch (const std::bad_alloc&) {
    png_error(rp, "out of memory while decoding PNG");
  }
  // The row pointers point into `frame`, which must not be resized from here until the image is
  // written.
  for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = frame->data() + y * rowbytes;
  // Only the image data is read; png_read_end is not called, so chunks after it are not carried
  // over.
  png_read_image(rp, rows->data());

  png_set_write_fn(wp, ctx, on_write, on_flush);
  // The rows were decoded without any format conversion, so the source's bit depth and colour type
  // still describe them. Only the interlacing is dropped.
  png_set_IHDR(wp, wi, width, height, bit_depth, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);

  // The chunks a decoder needs to show the pixels as the source meant them.
  png_colorp palette = nullptr;
  int palette_size = 0;
  // Each chunk is copied only if the source has it. All of them must be set before png_write_info,
  // which writes them ahead of the image data.
  if (png_get_PLTE(rp, ri, &palette, &palette_size)) png_set_PLTE(wp, wi, palette, palette_size);
  png_bytep trans_alpha = nullptr;
  int trans_count = 0;
  png_color_16p trans_color = nullptr;
  if (png_get_tRNS(rp, ri, &trans_alpha, &trans_count, &trans_color)) {
    png_set_tRNS(wp, wi, trans_alpha, trans_count, trans_color);
  }
  png_fixed_point gamma = 0;
  if (png_get_gAMA_fixed(rp, ri, &gamma)) png_set_gAMA_fixed(wp, wi, gamma);
  png_fixed_point wx, wy, rx, ry, gx, gy, bx, by;
  if (png_get_cHRM_fixed(rp, ri, &wx, &wy, &rx, &ry, &gx, &gy, &bx, &by)) {
    png_set_cHRM_fixed(wp, wi, wx, wy, rx, ry, gx, gy, bx, by);
  }
  int intent = 0;
  if (png_get_sRGB(rp, ri, &intent)) png_set_sRGB(wp, wi, intent);
  png_charp icc_name = nullptr;
  int icc_compression = 0;
  png_bytep icc_profile = nullptr;
  png_uint_32 icc_length = 0;
  if (png_get_iCCP(rp, ri, &icc_name, &icc_compression, &icc_profile, &icc_length)) {
    png_set_iCCP(wp, wi, icc_name, icc_compression, icc_profile, icc_length);
  }
  png_color_8p sig_bit = nullptr;
  if (png_get_sBIT(rp, ri, &sig_bit)) png_set_sBIT(wp, wi, sig_bit);
  png_color_16p background = nullptr;
  if (png_get_bKGD(rp, ri, &background)) png_set_bKGD(wp, wi, background);

  png_text text{};
  text.compression = PNG_TEXT_COMPRESSION_zTXt;
  text.key = const_cast<png_charp>(kPngKeyword);
  text.text = const_cast<png_charp>(zTXt_text);
  text.text_length = zTXt_length;
  // Set before png_write_info so that the text lands in front of IDAT. png_metadata_text stops at
  // the first IDAT and would not find it later in the file.
  png_set_text(wp, wi, &text, 1);

  png_write_info(wp, wi);
  png_write_image(wp, rows->data());
  png_write_end(wp, nullptr);
  png_destroy_write_struct(&wp, &wi);
  png_destroy_read_struct(&rp, &ri, nullptr);
  return true;
}

}  // namespace

Outcome<std::vector<uint8_t>> png_with_metadata(ByteView png, std::string_view json) {
  // zTXt text is Latin-1 by the PNG standard; a list of digits, commas and brackets is plain
  // ASCII, so UTF-8 JSON passes through unchanged.
  std::string list = encode_byte_list(ByteView(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  std::vector<uint8_t> out;
  // `frame` and `rows` live here and not in reencode, where a longjmp would jump over their
  // destructors.
  std::vector<uint8_t> frame;
  std::vector<png_bytep> rows;
  PngContext ctx;
  ctx.input = png;
  ctx.output = &out;
  if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0) {
    return core::fail(ErrorKind::kCorrupt, "Invalid PNG signature");
  }
  if (!reencode(&ctx, list.c_str(), list.size(), &frame, &rows)) {
    return core::fail(ErrorKind::kCorrupt, ctx.error[0] ? ctx.error : "PNG encoding failed");
  }
  return out;
}

// Uses the first intact zTXt chunk before the image data and returns an empty result if there is
// none. A broken chunk layout, a failed inflate or invalid UTF-8 is an error.
Outcome<MetadataText> png_metadata_text(ByteView png, size_t max_text) {
  if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0) {
    return core::fail(ErrorKind::kCorrupt, "Invalid PNG signature");
  }
  size_t off = 8;
  bool first = true;
  while (true) {
    // The smallest chunk has 12 bytes: length, type and CRC of 4 bytes each. `off` never passes
    // the end, because the length check below keeps the whole chunk inside the file, so the
    // subtraction cannot wrap.
    if (png.size() - off < 12) return core::fail(ErrorKind::kCorrupt, "PNG ends before its image data");
    const uint8_t* c = png.data() + off;
    uint32_t length = be32(c);
    if (length > 0x7FFFFFFFu || length > png.size() - off - 12) {
      return core::fail(ErrorKind::kCorrupt, fmt::format("PNG chunk at offset {} is truncated or too long", off));
    }
    std::string_view type(reinterpret_cast<const char*>(c + 4), 4);
    const uint8_t* data = c + 8;
    if (first) {
      if (type != "IHDR" || length != 13) return core::fail(ErrorKind::kCorrupt, "PNG does not start with IHDR");
      uint32_t w = be32(data), h = be32(data + 4);
      if (w == 0 || h == 0 || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) {
        return core::fail(ErrorKind::kCorrupt, fmt::format("PNG image size {}x{} is invalid", w, h));
      }
      first = false;
    } else if (type == "IDAT" || type == "IEND") {
      return MetadataText{};
    } else if (type == "zTXt") {
      // The CRC covers the type and the data but not the length field, hence the start at c + 4
      // and the 4 extra bytes.
      uint32_t crc = static_cast<uint32_t>(crc32(0, c + 4, length + 4));
      // The keyword ends at this NUL and must be 1 to 79 bytes long. The compression method byte
      // after it must lie inside the chunk before it is looked at, and 0 stands for deflate.
      const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, length));
      // Like a PNG decoder, a damaged zTXt chunk is skipped rather than read.
      if (crc == be32(data + length) && nul && nul > data && nul - data <= 79 &&
          static_cast<size_t>(nul - data) + 2 <= length && nul[1] == 0) {
        // Skips the keyword, its NUL and the method byte: a 7-byte keyword puts the compressed
        // data at offset 9.
        size_t start = static_cast<size_t>(nul - data) + 2;
        QIRO_TRY(text, inflate_capped(ByteView(data + start, length - start), max_text));
        auto bytes = decode_byte_list(text);
        if (!bytes) {
          // Text that is no byte list is logged and treated as no metadata, since other programs
          // write zTXt chunks too.
          core::say(bytes.error().message);
          return MetadataText{};
        }
        if (auto bad = utf8_error(*bytes)) return core::fail(ErrorKind::kCorrupt, std::move(*bad));
        return MetadataText{std::string(bytes->begin(), bytes->end())};
      }
    }
    off += 12 + size_t{length};
  }
}

// A path without the exact extension "png" succeeds and is left alone. The file is replaced only
// after the new PNG is complete in memory, so a failed rewrite does not touch it.
Outcome<void> write_png_metadata_text(const std::string& path,
                                                         std::string_view json) {
  auto ext = file_extension(path);
  if (!ext || *ext != "png") return {};
  QIRO_TRY(bytes, read_file(path));
  QIRO_TRY(rewritten, png_with_metadata(bytes, json));
  return replace_file(path, rewritten, FileMode::kPlain);
}

Outcome<MetadataText> read_png_metadata_text(const std::string& path) {
  auto ext = file_extension(path);
  if (!ext || *ext != "png") return MetadataText{};
  QIRO_TRY(bytes, read_file(path));
  return png_metadata_text(bytes);
}

// Follows the same steps as the PNG writer. It loads the whole video into memory, unlike
// read_mp4_metadata_text, which reads from the open file.
Outcome<void> write_mp4_metadata_text(const std::string& path,
                                                         std::string_view json) {
  auto ext = file_extension(path);
  if (!ext || *ext != "mp4") return {};
  QIRO_TRY(bytes, read_file(path));
  QIRO_TRY(rewritten, mp4_with_metadata(bytes, json));
  return replace_file(path, rewritten, FileMode::kPlain);
}

}  // namespace qiro::files
