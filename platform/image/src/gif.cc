// GIF through giflib, from and to memory. Only the first frame is decoded,
// composed onto the logical screen (transparent where it does not reach);
// the records are walked one by one, so later frames cost no memory.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "formats.h"
#include "qiro/base/bytes.h"

namespace qiro::image::detail {

namespace {

// The read position handed to giflib as user data. `pos` never passes the end of `bytes`, because
// `read_fn` advances it by no more than what is left, so the subtraction there cannot wrap.
struct Source {
  ByteView bytes;
  size_t pos = 0;
};

// Near the end it returns fewer bytes than asked: with 10 bytes, `pos` 8 and `size` 4 it copies 2,
// and the next call returns 0. giflib takes a short count as a read error.
int read_fn(GifFileType* gif, GifByteType* buf, int size) {
  auto* s = static_cast<Source*>(gif->UserData);
  const size_t n = std::min<size_t>(size < 0 ? 0 : static_cast<size_t>(size), s->bytes.size() - s->pos);
  // Skipped for 0 bytes, since an empty view may hold a null pointer, which `memcpy` must not get.
  if (n) std::memcpy(buf, s->bytes.data() + s->pos, n);
  s->pos += n;
  return static_cast<int>(n);
}

int write_fn(GifFileType* gif, const GifByteType* buf, int size) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), buf, buf + size);
  return size;
}

// giflib has no text for some codes (0 among them, left by a failing read).
std::string gif_error_text(int code) {
  const char* text = GifErrorString(code);
  return text ? std::string(text) : fmt::format("error {}", code);
}

std::string decode_error(int code) { return fmt::format("GIF decoding failed: {}", gif_error_text(code)); }

// Closes the handle however the decode ends.
struct Closer {
  // The return value is built before this destructor runs, so the error returns in `decode_gif`
  // can still read `gif->Error`. `src` is declared before the closer and so outlives the handle
  // that points to it.
  GifFileType* gif;
  ~Closer() {
    int ignored = 0;
    if (gif) DGifCloseFile(gif, &ignored);
  }
};

}  // namespace

std::expected<Image, std::string> decode_gif(ByteView bytes, uint64_t max_bytes) {
  Source src{bytes, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&src, read_fn, &error);
  if (!gif) return std::unexpected(decode_error(error));
  Closer closer{gif};
  // This value is -1, which no pixel index equals, so without a graphics control block nothing is
  // treated as transparent. The block comes ahead of its image, hence the variable outside the
  // loop.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return std::unexpected(decode_error(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return std::unexpected("GIF decoding failed: no image in the file");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return std::unexpected(decode_error(gif->Error));
      bool first = true;
      while (ext) {
        if (first && code == GRAPHICS_EXT_FUNC_CODE) {
          GraphicsControlBlock gcb;
          // `ext[0]` is the block's length and the data follows it. A block of the wrong length is
          // ignored and leaves `transparent` unchanged.
          if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
        }
        first = false;
        // Every sub-block has to be read, wanted or not, or the next record type would be taken
        // from the middle of the extension. `ext` turns null at the end.
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return std::unexpected(decode_error(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return std::unexpected(decode_error(gif->Error));
    const GifImageDesc& d = gif->Image;
    // A screen of zero size takes the frame's.
    const uint32_t sw = gif->SWidth ? gif->SWidth : d.Width, sh = gif->SHeight ? gif->SHeight : d.Height;
    if (auto ok = check_size(sw, sh, 4, max_bytes); !ok) return std::unexpected(ok.error());
    // The frame is checked apart from the screen, as it may be larger and sets the size of `line`
    // and `rows`. A frame with a zero side fails here.
    if (auto ok = check_size(d.Width, d.Height, 4, max_bytes); !ok) return std::unexpected(ok.error());
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map) return std::unexpected("GIF decoding failed: no colour table");
    Image out{sw, sh, 4, PixelBytes(size_t{sw} * sh * 4, 0)};
    std::vector<GifPixelType> line(d.Width);
    // Interlaced rows come in four passes.
    std::vector<uint32_t> rows;
    if (d.Interlace) {
      // For a height of 10 the passes give rows 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
      static constexpr uint32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (uint32_t y = kStart[pass]; y < static_cast<uint32_t>(d.Height); y += kStep[pass]) rows.push_back(y);
      }
    } else {
      for (uint32_t y = 0; y < static_cast<uint32_t>(d.Height); ++y) rows.push_back(y);
    }
    for (uint32_t row : rows) {
      // Lines are compressed as one stream, so a row that falls outside the screen must still be
      // decoded before it is skipped.
      if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return std::unexpected(decode_error(gif->Error));
      const int64_t y = int64_t{d.Top} + row;
      if (y < 0 || y >= sh) continue;
      for (int x = 0; x < d.Width; ++x) {
        const int64_t sx = int64_t{d.Left} + x;
        if (sx < 0 || sx >= sw || line[x] == transparent) continue;
        uint8_t* q = out.pixels.data() + (size_t(y) * sw + size_t(sx)) * 4;
        // An index beyond the colour table leaves the pixel transparent, as the raster starts out
        // all zero.
        if (line[x] >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[line[x]];
        q[0] = c.Red, q[1] = c.Green, q[2] = c.Blue, q[3] = 255;
      }
    }
    return out;
  }
}

std::expected<Bytes, std::string> encode_gif(const Image& image) {
  const Image rgb = to_rgb(image);
  const size_t n = size_t{rgb.width} * rgb.height;
  if (n == 0) return std::unexpected("an image without pixels cannot be written");
  // GIF stores sides in 16 bits.
  if (rgb.width > 65535 || rgb.height > 65535) return std::unexpected("GIF encoding failed: larger than 65535 pixels");
  // The quantiser wants each colour in a plane of its own and fills `indexed` with palette
  // positions.
  std::vector<GifByteType> r(n), g(n), b(n), indexed(n);
  for (size_t i = 0; i < n; ++i) r[i] = rgb.pixels[3 * i], g[i] = rgb.pixels[3 * i + 1], b[i] = rgb.pixels[3 * i + 2];
  int colours = 256;
  std::vector<GifColorType> palette(256);
  if (GifQuantizeBuffer(rgb.width, rgb.height, &colours, r.data(), g.data(), b.data(), indexed.data(),
                        palette.data()) == GIF_ERROR) {
    return std::unexpected("GIF encoding failed: the colours could not be reduced");
  }
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, write_fn, &error);
  if (!gif) return std::unexpected(fmt::format("GIF encoding failed: {}", gif_error_text(error)));
  // giflib accepts only powers of two as a table size, so all 256 entries go in even when fewer
  // colours are used. The frame has no table of its own and uses this one.
  ColorMapObject* map = GifMakeMapObject(256, palette.data());
  bool ok = map && EGifPutScreenDesc(gif, rgb.width, rgb.height, 8, 0, map) == GIF_OK &&
            EGifPutImageDesc(gif, 0, 0, rgb.width, rgb.height, false, nullptr) == GIF_OK;
  for (uint32_t y = 0; ok && y < rgb.height; ++y) {
    ok = EGifPutLine(gif, indexed.data() + size_t{y} * rgb.width, rgb.width) == GIF_OK;
  }
  // Taken before the close, which frees the handle.
  const int code = ok ? 0 : gif->Error;
  GifFreeMapObject(map);
  // The close runs after a failure too, to free the handle, but its own error counts only if
  // nothing failed earlier. It also writes the trailer through `write_fn`, so `out` is complete
  // only afterwards.
  if (EGifCloseFile(gif, &error) == GIF_ERROR && ok) {
    return std::unexpected(fmt::format("GIF encoding failed: {}", gif_error_text(error)));
  }
  if (!ok) return std::unexpected(fmt::format("GIF encoding failed: {}", gif_error_text(code)));
  return out;
}

}  // namespace qiro::image::detail
