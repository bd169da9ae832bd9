/*
 * Moves pictures between image files and tensors. Loading reads the file, has libpng decode it to
 * packed 8-bit RGB, resizes it if asked and turns it into a (1, 3, height, width) tensor with
 * values from -1 to 1. Saving takes a u8 (3, height, width) tensor the other way, to interleaved
 * pixels, an encoder and a replaced file. Failures come back as Result errors; libpng reports its
 * own by a long jump, which decode_png_rgb turns into a false return.
 */
#include "qiro/core/image/image_tensor.h"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "qiro/base/bytes.h"
#include "qiro/base/try.h"
#include "qiro/core/files/output_files.h"
#include "qiro/image/codec.h"
#include "qiro/tensor/ops.h"

namespace qiro::core {
namespace {

using tensor::DType;

std::string lower_extension(const std::string& path) {
  auto ext = files::file_extension(path);
  std::string e = ext ? std::string(*ext) : std::string();
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// One object serves libpng as both its error pointer and its read pointer. pos never passes
// input.size(), so the subtraction in on_read cannot wrap.
struct PngReadContext {
  ByteView input;
  size_t pos = 0;
  char error[256] = {};
};

// libpng requires an error handler that does not return. This one keeps the message, cut to 255
// characters, and jumps back to the setjmp in decode_png_rgb.
void on_error(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<PngReadContext*>(png_get_error_ptr(png));
  std::snprintf(ctx->error, sizeof ctx->error, "%s", message);
  png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}
void on_read(png_structp png, png_bytep data, png_size_t length) {
  auto* ctx = static_cast<PngReadContext*>(png_get_io_ptr(png));
  // Compares with what is left instead of adding length to pos, which could overflow. png_error
  // does not come back, so the copy runs only when enough bytes remain.
  if (ctx->input.size() - ctx->pos < length) png_error(png, "Read Error: PNG data ends early");
  std::memcpy(data, ctx->input.data() + ctx->pos, length);
  ctx->pos += length;
}

// Decodes to 8-bit RGB. Locals touched after setjmp live in `out` and the
// row list, both owned by the caller.
bool decode_png_rgb(PngReadContext* ctx, RgbImage* out, std::vector<png_bytep>* rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, ctx, on_error, on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    if (png) png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(ctx->error, sizeof ctx->error, "cannot create PNG decoder");
    return false;
  }
  // setjmp first returns 0; a png_error in the calls below lands here again with a nonzero value,
  // the message already in ctx->error. png and info do not change in between, so both can still be
  // freed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, ctx, on_read);
  png_set_user_limits(png, kMaxDecodeSide, kMaxDecodeSide);
  png_read_info(png, info);
  // These transforms bring each PNG colour type to three bytes a pixel: palettes and small grey
  // depths widen to 8 bits, 16 bits shrink to 8, alpha is dropped without blending, grey is copied
  // to three channels. A 1-bit grey pixel of 1 becomes 255, 255, 255.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  // The row pointers below stand width * 3 bytes apart, so a longer row would run into the next
  // one.
  if (png_get_rowbytes(png, info) != size_t{out->width} * 3) png_error(png, "unexpected PNG row layout");
  try {
    out->pixels.resize(size_t{out->width} * out->height * 3);
    rows->resize(out->height);
  } catch (const std::bad_alloc&) {
    png_error(png, "out of memory while decoding PNG");
  }
  // Row 2 of a 4-pixel-wide image starts at byte 24. pixels must not be resized from here on, or
  // the pointers dangle.
  for (uint32_t y = 0; y < out->height; ++y) (*rows)[y] = out->pixels.data() + size_t{y} * out->width * 3;
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// The dtype changes before the scaling, since u8 cannot hold the fractions. The factor is 2/255,
// so 0 becomes -1, 255 becomes 1 and 128 about 0.004.
Result<Tensor> rgb_to_tensor(const RgbImage& img, DType dtype) {
  QIRO_TRY(hwc, tensor::from_vector<uint8_t>(ByteView(img.pixels), {int64_t{img.height}, int64_t{img.width}, 3}));
  QIRO_TRY(chw, tensor::permute(hwc, {2, 0, 1}));
  QIRO_TRY(typed, tensor::to_dtype(chw, dtype));
  QIRO_TRY(scaled, tensor::mul_scalar(typed, 0.00784313725490196));
  QIRO_TRY(shifted, tensor::add_scalar(scaled, -1.0));
  return tensor::unsqueeze(shifted, 0);
}

// Cubic kernel, slightly negative between 1 and 2. A point halfway between pixels weighs its two
// near neighbours 0.5625 each and the two outer ones -0.0625 each, which adds up to 1.
double catmull_rom(double x) {
  x = std::fabs(x);
  if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
  if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
  return 0.0;
}

// Weights of one output position along one axis.
struct Taps {
  int64_t first;
  std::vector<float> weights;
};

// Pixel centres lie at half positions, so output i looks at (i + 0.5) * ratio in the source. When
// shrinking, the kernel is stretched by the ratio so that no source pixel is skipped. For 4 to 2,
// output 0 has centre 1 and support 4, and its range -3..5 is clipped to 0..4.
std::vector<Taps> taps_for(uint32_t src, uint32_t dst) {
  const double ratio = static_cast<double>(src) / dst;
  const double widen = std::max(1.0, ratio);
  const double support = 2.0 * widen;
  std::vector<Taps> out(dst);
  for (uint32_t i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * ratio;
    int64_t lo = static_cast<int64_t>(std::floor(centre - support));
    int64_t hi = static_cast<int64_t>(std::ceil(centre + support));
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, src);
    Taps& t = out[i];
    t.first = lo;
    double sum = 0;
    std::vector<double> w;
    for (int64_t k = lo; k < hi; ++k) {
      double v = catmull_rom((k + 0.5 - centre) / widen);
      w.push_back(v);
      sum += v;
    }
    // Clipping at the borders can leave a sum other than 1; dividing by it keeps a flat colour
    // flat.
    for (double v : w) t.weights.push_back(static_cast<float>(sum != 0 ? v / sum : 0));
  }
  return out;
}

}  // namespace

Result<std::pair<int64_t, int64_t>> checked_image_size(std::optional<uint64_t> width,
                                                       std::optional<uint64_t> height) {
  // Width is checked first, so when both sides are bad the error names the width. Both limits are
  // inclusive.
  for (auto [name, side] : {std::pair{"width", width}, std::pair{"height", height}}) {
    if (!side) return tensor::make_error(fmt::format("the render has no {}", name));
    if (*side < kMinImageSide || *side > kMaxImageSide) {
      return tensor::make_error(fmt::format("image {} {} is outside {}..{} pixels", name, *side, kMinImageSide,
                                            kMaxImageSide));
    }
  }
  return std::pair{static_cast<int64_t>(*width), static_cast<int64_t>(*height)};
}

Result<void> save_image(const Tensor& image, const std::string& path) {
  if (image.rank() != 3) {
    return tensor::make_error(fmt::format("unexpected rank, expected: 3, got: {} ({})", image.rank(),
                                          tensor::dims_text(image.shape())));
  }
  if (image.dim(0) != 3) return tensor::make_error("save_image expects an input of shape (3, height, width)");
  const int64_t h = image.dim(1), w = image.dim(2);
  QIRO_TRY(hwc, tensor::permute(image, {1, 2, 0}));
  if (hwc.dtype() != DType::kU8) {
    return tensor::make_error(fmt::format("unexpected dtype, expected: u8, got: {}", tensor::dtype_name(hwc.dtype())));
  }
  QIRO_TRY(host, tensor::to_device(tensor::contiguous(hwc), tensor::cpu_device()));
  std::vector<uint8_t> bytes = host.to_vector<uint8_t>();
  // The sides are tested before w * h * 3 is formed and before they are narrowed to 32 bits for
  // the encoder.
  if (w <= 0 || h <= 0 || w > int64_t{kMaxDecodeSide} || h > int64_t{kMaxDecodeSide} ||
      bytes.size() != static_cast<size_t>(w * h * 3)) {
    return tensor::make_error(fmt::format("error saving image \"{}\"", path));
  }
  // The extension chooses the encoder (".png" an 8-bit RGB PNG); the file
  // is replaced whole, so a failed save leaves the old one standing.
  const auto format = ::qiro::image::format_from_extension(path);
  if (!format) return tensor::make_error(fmt::format("{}: no image format has this extension", path));
  auto encoded = ::qiro::image::encode(::qiro::image::Image{static_cast<uint32_t>(w), static_cast<uint32_t>(h), 3, std::move(bytes)},
                               *format);
  if (!encoded) return tensor::make_error(fmt::format("error saving image \"{}\": {}", path, encoded.error()));
  auto written = files::replace_file(path, *encoded, files::FileMode::kPlain);
  if (!written) return tensor::make_error(written.error().message);
  return {};
}

Result<RgbImage> decode_rgb_file(const std::string& path) {
  auto bytes = files::read_file(path);
  if (!bytes) return tensor::make_error(bytes.error().message);
  // The name decides, not the content: "a.PNG" passes, a PNG named "a.jpg" does not.
  if (lower_extension(path) != "png") {
    return tensor::make_error(fmt::format("unsupported image format for \"{}\"", path));
  }
  PngReadContext ctx;
  ctx.input = *bytes;
  RgbImage img;
  std::vector<png_bytep> rows;
  if (!decode_png_rgb(&ctx, &img, &rows)) {
    return tensor::make_error(fmt::format("cannot decode \"{}\": {}", path, ctx.error));
  }
  return img;
}

Result<Tensor> load_image_tensor(const std::string& path, DType dtype) {
  QIRO_TRY(img, decode_rgb_file(path));
  return rgb_to_tensor(img, dtype);
}

Result<Tensor> load_image_tensor_resized(const std::string& path, DType dtype) {
  QIRO_TRY(img, decode_rgb_file(path));
  // Clearing the low five bits rounds down to a multiple of 32: 1000x770 gives 992x768. A side
  // below 32 gives 0 and is refused below.
  const uint32_t w = img.width & ~31u, h = img.height & ~31u;
  if (w == 0 || h == 0) {
    return tensor::make_error(
        fmt::format("image \"{}\" of {}x{} is too small: both sides must be at least 32 pixels", path, img.width,
                    img.height));
  }
  // Sides that already fit skip the resampling, so the pixels stay exact.
  if (w == img.width && h == img.height) return rgb_to_tensor(img, dtype);
  return rgb_to_tensor(resize_to_fill(img, w, h), dtype);
}

RgbImage resize_catmull_rom(const RgbImage& src, uint32_t width, uint32_t height) {
  // Horizontal pass into floats, then vertical pass with rounding.
  auto hx = taps_for(src.width, width);
  // Has the new width but still the old height. Floats keep the fractions and overshoot of the
  // first pass, so rounding happens once.
  std::vector<float> mid(size_t{width} * src.height * 3);
  for (uint32_t y = 0; y < src.height; ++y) {
    const uint8_t* row = src.pixels.data() + size_t{y} * src.width * 3;
    for (uint32_t x = 0; x < width; ++x) {
      float acc[3] = {0, 0, 0};
      const Taps& t = hx[x];
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const uint8_t* p = row + (t.first + k) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += t.weights[k] * p[c];
      }
      for (int c = 0; c < 3; ++c) mid[(size_t{y} * width + x) * 3 + c] = acc[c];
    }
  }
  auto vy = taps_for(src.height, height);
  RgbImage out{width, height, std::vector<uint8_t>(size_t{width} * height * 3)};
  for (uint32_t y = 0; y < height; ++y) {
    const Taps& t = vy[y];
    for (uint32_t x = 0; x < width; ++x) {
      float acc[3] = {0, 0, 0};
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const float* p = mid.data() + ((t.first + k) * width + x) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += t.weights[k] * p[c];
      }
      for (int c = 0; c < 3; ++c) {
        // The negative weights can push a sum outside 0..255 next to sharp edges; unclamped, 260
        // would wrap to 4.
        out.pixels[(size_t{y} * width + x) * 3 + c] =
            static_cast<uint8_t>(std::clamp(std::lround(acc[c]), 0l, 255l));
      }
    }
  }
  return out;
}

// The larger scale makes both sides cover the target, and the surplus is cut evenly. 1000x770 to
// 992x768 scales by 0.9974 to 997x768, then drops 2 columns on the left and 3 on the right. The
// sides of src must not be 0, as they are divisors.
RgbImage resize_to_fill(const RgbImage& src, uint32_t width, uint32_t height) {
  const double scale = std::max(static_cast<double>(width) / src.width, static_cast<double>(height) / src.height);
  const uint32_t rw = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(src.width * scale)));
  const uint32_t rh = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(src.height * scale)));
  RgbImage resized = resize_catmull_rom(src, rw, rh);
  const uint32_t cw = std::min(width, rw), ch = std::min(height, rh);
  const uint32_t ox = (rw - cw) / 2, oy = (rh - ch) / 2;
  RgbImage out{cw, ch, std::vector<uint8_t>(size_t{cw} * ch * 3)};
  for (uint32_t y = 0; y < ch; ++y) {
    std::memcpy(out.pixels.data() + size_t{y} * cw * 3,
                resized.pixels.data() + (size_t{y + oy} * rw + ox) * 3, size_t{cw} * 3);
  }
  return out;
}

}  // namespace qiro::core
