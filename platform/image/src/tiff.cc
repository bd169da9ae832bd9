// TIFF through libtiff, from and to memory. libtiff's own allocations are
// capped by the same limit as the raster, and its messages are caught per
// file instead of printed.
#include <tiffio.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "formats.h"
#include "qiro/base/bytes.h"

namespace qiro::image::detail {

namespace {

// The memory a TIFF handle reads from or writes to.
struct Stream {
  // Filled for decoding and left empty for encoding; seek_fn and size_fn choose the buffer they
  // measure by whether this is empty.
  ByteView in;
  Bytes out;
  // One position serves reads and writes. A seek may leave it past the end, where read_fn finds
  // nothing left.
  uint64_t pos = 0;
  std::string error;
};

tmsize_t read_fn(thandle_t h, void* buf, tmsize_t size) {
  auto* s = static_cast<Stream*>(h);
  if (size < 0) return -1;
  // The comparison comes first because the unsigned subtraction would wrap if a seek had gone past
  // the end. With 10 bytes and pos 8, a request for 4 copies 2.
  const uint64_t have = s->pos < s->in.size() ? s->in.size() - s->pos : 0;
  const uint64_t n = std::min<uint64_t>(have, static_cast<uint64_t>(size));
  if (n) std::memcpy(buf, s->in.data() + s->pos, n);
  s->pos += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t write_fn(thandle_t h, void* buf, tmsize_t size) {
  auto* s = static_cast<Stream*>(h);
  if (size < 0) return -1;
  const uint64_t end = s->pos + static_cast<uint64_t>(size);
  // Grows only when the write passes the end. libtiff seeks back to patch offsets, and such a
  // write must leave the bytes after it in place.
  if (end > s->out.size()) s->out.resize(end);
  std::memcpy(s->out.data() + s->pos, buf, static_cast<size_t>(size));
  s->pos = end;
  return size;
}

// libtiff requires a write callback even for a handle opened for reading, so this one refuses.
tmsize_t no_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_fn(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Stream*>(h);
  const uint64_t size = s->in.empty() ? s->out.size() : s->in.size();
  uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : size;
  // off is unsigned, so a backward seek arrives wrapped and the addition wraps it back: pos 100
  // plus 2^64 - 10 gives 90.
  s->pos = base + off;
  return s->pos;
}

// The Stream belongs to the caller, so out and error can still be read after TIFFClose.
int close_fn(thandle_t) { return 0; }

toff_t size_fn(thandle_t h) {
  auto* s = static_cast<Stream*>(h);
  return s->in.empty() ? s->out.size() : s->in.size();
}

int keep_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* s = static_cast<Stream*>(user);
  // Only the first message is kept; later ones would otherwise hide where the failure began.
  if (s->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    s->error = module ? fmt::format("{}: {}", module, text) : text;
  }
  // Nonzero tells libtiff the message is dealt with, so its global handler does not print it as
  // well.
  return 1;
}

int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The handle keeps the address of s for its callbacks and its error handler, so s must outlive it
// and must not move.
TIFF* open(Stream& s, const char* mode, uint64_t max_alloc) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  // libtiff takes 0 as no limit, which is what encode_tiff passes.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(max_alloc));

  TIFFOpenOptionsSetErrorHandlerExtR(opts, keep_error, &s);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, quiet, &s);
  TIFF* tif = TIFFClientOpenExt("memory", mode, &s, read_fn, *mode == 'r' ? no_write : write_fn, seek_fn, close_fn,
                                size_fn, nullptr, nullptr, opts);
  // libtiff copies the options while opening, so they can go whether or not the open succeeded.
  TIFFOpenOptionsFree(opts);
  return tif;
}

std::string failure(const Stream& s, std::string_view what) {
  return fmt::format("TIFF decoding failed: {}", s.error.empty() ? std::string(what) : s.error);
}

}  // namespace

std::expected<Image, std::string> decode_tiff(ByteView bytes, uint64_t max_bytes) {
  Stream s{bytes, {}, 0, {}};
  // "m": no memory mapping of a stream that is not a file.
  // libtiff's directory and strip buffers stay below the raster's own
  // limit (with room for the directory of a tiny image).
  TIFF* tif = open(s, "rm", std::max<uint64_t>(max_bytes, 1 << 20));
  if (!tif) return std::unexpected(failure(s, "not a TIFF image"));
  uint32_t w = 0, h = 0;
  uint16_t samples = 1, photometric = PHOTOMETRIC_RGB, extra = 0;
  uint16_t* extra_types = nullptr;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &extra_types);
  // libtiff's RGBA reader takes every colour model; it always hands out
  // four bytes a pixel, so that is the size to check.
  if (auto ok = check_size(w, h, 4, max_bytes); !ok) {
    TIFFClose(tif);
    return std::unexpected(ok.error());
  }
  std::vector<uint32_t> rgba(size_t{w} * h);
  char message[1024] = "";
  // The reason for a refusal lands in message; failure uses it only when keep_error has caught
  // nothing.
  if (!TIFFRGBAImageOK(tif, message)) {
    TIFFClose(tif);
    return std::unexpected(failure(s, message));
  }
  // The orientation puts the top row first, where libtiff's plain RGBA call would start at the
  // bottom.
  const int read = TIFFReadRGBAImageOriented(tif, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(tif);
  if (!read) return std::unexpected(failure(s, "broken image data"));
  const bool grey = (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) &&
                    samples - extra == 1;
  // Grey gives 1, RGB 3 and RGBA 4. Grey with alpha gives 2, which the next line widens to 4.
  const uint32_t channels = (grey ? 1 : 3) + (extra > 0 ? 1 : 0);
  Image out{w, h, channels == 2 ? 4u : channels, {}};
  out.pixels.resize(size_t{w} * h * out.channels);
  for (size_t i = 0; i < rgba.size(); ++i) {
    const uint32_t p = rgba[i];
    uint8_t* q = out.pixels.data() + i * out.channels;
    const uint8_t px[4] = {static_cast<uint8_t>(TIFFGetR(p)), static_cast<uint8_t>(TIFFGetG(p)),
                           static_cast<uint8_t>(TIFFGetB(p)), static_cast<uint8_t>(TIFFGetA(p))};
    // Grey with alpha has no raster of its own: it becomes RGBA.
    std::memcpy(q, px, out.channels == 1 ? 1 : out.channels);
  }
  return out;
}

std::expected<Bytes, std::string> encode_tiff(const Image& image) {
  Stream s;
  TIFF* tif = open(s, "w", 0);
  if (!tif) return std::unexpected(fmt::format("TIFF encoding failed: {}", s.error));
  const uint16_t c = static_cast<uint16_t>(image.channels);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  // The default strip size is worked out from the width, samples, depth and compression, so those
  // fields must be set before this call.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  if (c == 4 || c == 2) {
    const uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &alpha);
  }
  const size_t row = size_t{image.width} * c;
  for (uint32_t y = 0; y < image.height; ++y) {
    if (TIFFWriteScanline(tif, const_cast<uint8_t*>(image.pixels.data()) + y * row, y, 0) < 0) {
      TIFFClose(tif);
      return std::unexpected(fmt::format("TIFF encoding failed: {}", s.error));
    }
  }
  // Closing flushes the last strip and writes the directory, yet returns nothing; a failure there
  // shows only in s.error.
  TIFFClose(tif);
  if (!s.error.empty()) return std::unexpected(fmt::format("TIFF encoding failed: {}", s.error));
  return std::move(s.out);
}

}  // namespace qiro::image::detail
