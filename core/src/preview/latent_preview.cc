/*
 * Turns a latent into a rough RGB picture without running a decoder, and writes it as an enlarged
 * preview image. The model family selects a table of colour factors, and a matrix product maps the
 * latent channels of each cell to red, green and blue. The saving function takes such a picture,
 * enlarges it four times, converts it to bytes and can embed a render record in the file. The
 * working tensors follow the device and type of their input until the final image is moved to the
 * CPU.
 */
#include "qiro/core/preview/latent_preview.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/files/output_files.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/core/image/image_tensor.h"
#include "qiro/core/tensor/latent_stats.h"
#include "qiro/tensor/ops.h"

namespace qiro::core {
namespace {

using tensor::DType;

using Rows = std::vector<std::array<float, 3>>;

// In each of these tables a row belongs to one latent channel and holds its share of red, green
// and blue. The row count must equal the channel count of the latent, or the matrix product fails:
// this table and the next serve 4 channels, the others 16.
const Rows kFactors0 = {{0.3512f, 0.2297f, 0.3227f}, {0.325f, 0.4974f, 0.235f},
                        {-0.2829f, 0.1762f, 0.2721f}, {-0.212f, -0.2616f, -0.7177f}};
const Rows kFactors1 = {{0.3651f, 0.4232f, 0.4341f}, {-0.2533f, -0.0042f, 0.1068f},
                        {0.1076f, 0.1111f, -0.0362f}, {-0.3165f, -0.2492f, -0.2188f}};
const Rows kFactors2 = {
    {-0.0922f, -0.0175f, 0.0749f}, {0.0311f, 0.0633f, 0.0954f},  {0.1994f, 0.0927f, 0.0458f},
    {0.0856f, 0.0339f, 0.0902f},   {0.0587f, 0.0272f, -0.0496f}, {-0.0006f, 0.1104f, 0.0309f},
    {0.0978f, 0.0306f, 0.0427f},   {-0.0042f, 0.1038f, 0.1358f}, {-0.0194f, 0.002f, 0.0669f},
    {-0.0488f, 0.013f, -0.0268f},  {0.0922f, 0.0988f, 0.0951f},  {-0.0278f, 0.0524f, -0.0542f},
    {0.0332f, 0.0456f, 0.0895f},   {-0.0069f, -0.003f, -0.081f}, {-0.0596f, -0.0465f, -0.0293f},
    {-0.1448f, -0.1463f, -0.1189f}};
const Rows kFactors3 = {
    {-0.0346f, 0.0244f, 0.0681f}, {0.0034f, 0.021f, 0.0687f},   {0.0275f, -0.0668f, -0.0433f},
    {-0.0174f, 0.016f, 0.0617f},  {0.0859f, 0.0721f, 0.0329f},  {0.0004f, 0.0383f, 0.0115f},
    {0.0405f, 0.0861f, 0.0915f},  {-0.0236f, -0.0185f, -0.0259f}, {-0.0245f, 0.025f, 0.118f},
    {0.1008f, 0.0755f, -0.0421f}, {-0.0515f, 0.0201f, 0.0011f}, {0.0428f, -0.0012f, -0.0036f},
    {0.0817f, 0.0765f, 0.0749f},  {-0.1264f, -0.0522f, -0.1103f}, {-0.028f, -0.0881f, -0.0499f},
    {-0.1262f, -0.0982f, -0.0778f}};
const Rows kFactors4 = {
    {-0.0395f, -0.0331f, 0.0445f}, {0.0696f, 0.0795f, 0.0518f},  {0.0135f, -0.0945f, -0.0282f},
    {0.0108f, -0.025f, -0.0765f},  {-0.0209f, 0.0032f, 0.0224f}, {-0.0804f, -0.0254f, -0.0639f},
    {-0.0991f, 0.0271f, -0.0669f}, {-0.0646f, -0.0422f, -0.04f}, {-0.0696f, -0.0595f, -0.0894f},
    {-0.0799f, -0.0208f, -0.0375f}, {0.1166f, 0.1627f, 0.0962f}, {0.1165f, 0.0432f, 0.0407f},
    {-0.2315f, -0.192f, -0.1355f}, {-0.027f, 0.0401f, -0.0821f}, {-0.0616f, -0.0997f, -0.0727f},
    {0.0249f, -0.0469f, -0.1703f}};
const Rows kFactors5 = {
    {-0.1299f, -0.1692f, 0.2932f}, {0.0671f, 0.0406f, 0.0442f},  {0.3568f, 0.2548f, 0.1747f},
    {0.0372f, 0.2344f, 0.142f},    {0.0313f, 0.0189f, -0.0328f}, {0.0296f, -0.0956f, -0.0665f},
    {-0.3477f, -0.4059f, -0.2925f}, {0.0166f, 0.1902f, 0.1975f}, {-0.0412f, 0.0267f, -0.1364f},
    {-0.1293f, 0.074f, 0.1636f},   {0.068f, 0.3019f, 0.1128f},   {0.0032f, 0.0581f, 0.0639f},
    {-0.1251f, 0.0927f, 0.1699f},  {0.006f, -0.0633f, 0.0005f},  {0.3477f, 0.2275f, 0.295f},
    {0.1984f, 0.0913f, 0.1861f}};

// Makes a tensor from plain floats and brings it to the device and type of like, so that it can be
// combined with that tensor directly.
Result<Tensor> floats_on(std::span<const float> values, tensor::Dims shape, const Tensor& like) {
  QIRO_TRY(t, tensor::from_vector<float>(values, std::move(shape)));
  QIRO_TRY(placed, tensor::to_device(t, like.device()));
  return tensor::to_dtype(placed, like.dtype());
}

}  // namespace

// Picks the constants for a family number. Members a case does not set keep the defaults of
// LatentPreviewParams, so the first two tables get no bias here. A number without its own case
// falls to the default branch and is not an error.
LatentPreviewParams latent_preview_params(int family) {
  LatentPreviewParams p;
  switch (family) {
    case 1:
      p.rgb_factors = kFactors1;
      p.scale_factor = 1.0;
      break;
    case 2:
      p.rgb_factors = kFactors2;
      p.rgb_bias = std::array<float, 3>{0.2394f, 0.2135f, 0.1925f};
      p.scale_factor = 1.5305;
      p.shift_factor = 0.0609;
      p.channels = 16;
      break;
    case 3:
      p.rgb_factors = kFactors3;
      p.rgb_bias = std::array<float, 3>{-0.0329f, -0.0718f, -0.0851f};
      p.channels = 16;
      break;
    case 4:
      p.rgb_factors = kFactors4;
      p.rgb_bias = std::array<float, 3>{0.0259f, -0.0192f, -0.0761f};
      p.scale_factor = 0.476986;
      p.channels = 16;
      p.size_field = 3;
      break;
    case 5:
      p.rgb_factors = kFactors5;
      p.rgb_bias = std::array<float, 3>{-0.1835f, -0.0868f, -0.336f};
      p.channels = 16;
      p.size_field = 3;
      break;
    default:
      p.rgb_factors = kFactors0;
      p.scale_factor = 0.18215;
      break;
  }
  return p;
}

// Projects the first latent of the batch to colours. A latent of (1, C, H, W) becomes (C, H, W),
// then (W, H, C) so that the channels come last, and the product with the (C, 3) factors gives (W,
// H, 3). Swapping the outer axes back and adding a batch axis yields (1, 3, H, W). Other items of
// the batch are ignored.
Result<Tensor> latent_to_rgb_matmul(const LatentPreviewParams& params, const Tensor& latent) {
  core::say("latent shape " + tensor::dims_text(latent.shape()));
  if (!params.rgb_factors || params.rgb_factors->empty()) return tensor::make_error("no data");
  const Rows& rows = *params.rgb_factors;
  std::vector<float> flat;
  // Lays the rows end to end, the order a (rows, 3) tensor is read in: 16 rows give 48 floats.
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  QIRO_TRY(factors, floats_on(flat, {static_cast<int64_t>(rows.size()), 3}, latent));
  core::say("factors " + tensor_text(factors));
  core::say("factors " + tensor_text(factors));
  QIRO_TRY(first, tensor::select(latent, 0, 0));
  core::say("latent index 0 " + tensor_text(first));
  QIRO_TRY(swapped, tensor::transpose(first, 0, -1));
  core::say("latent transposed " + tensor_text(swapped));
  core::say("start matmul");
  // The transpose exchanged the outer axes, so the values are laid out in their new order before
  // the product.
  QIRO_TRY(product, tensor::matmul(tensor::contiguous(swapped), factors));
  core::say("matmul result " + tensor_text(product));
  Tensor biased = product;
  // The bias has one value per colour and is broadcast over the last axis, which is why it is
  // added while the colours are still last.
  if (params.rgb_bias) {
    QIRO_TRY(bias, floats_on(*params.rgb_bias, {3}, latent));
    QIRO_TRY(sum, tensor::add(product, bias));
    biased = sum;
  }
  core::say("bias add result " + tensor_text(biased));
  // The order counts: the bias is scaled along with the product, the shift is not. A product of
  // 0.1 with bias 0.2, scale 1.5 and shift 0.05 gives 0.3 · 1.5 + 0.05 = 0.5.
  QIRO_TRY(scaled, tensor::mul_scalar(biased, params.scale_factor));
  QIRO_TRY(shifted, tensor::add_scalar(scaled, params.shift_factor));
  core::say("mult scale factor result " + tensor_text(shifted));
  QIRO_TRY(back, tensor::transpose(shifted, -1, 0));
  QIRO_TRY(batched, tensor::unsqueeze(back, 0));
  core::say("unsqeezed result " + tensor_text(batched));
  return batched;
}

// Joins the choice of constants and the projection. The result keeps the latent's small size and
// is not clamped; save_latent_preview does the enlarging and the limiting.
Result<Tensor> latent_preview_rgb(const Tensor& latent, int family) {
  core::say("setup rgb factors");
  LatentPreviewParams params = latent_preview_params(family);
  core::say("apply factors");
  QIRO_TRY(rgb, latent_to_rgb_matmul(params, latent));
  core::say(tensor::dims_text(rgb.shape()));
  return rgb;
}

// Resizes the last two axes by bilinear interpolation on the CPU and returns the result on the
// input's device and in its type. Each batch item and channel is treated as a separate plane. Both
// the target and the source need sides above zero, since the ratios divide by one and the edge
// clamp uses the other.
Result<Tensor> resize_bilinear(const Tensor& x, int64_t height, int64_t width) {
  if (x.rank() != 4) {
    return tensor::make_error(fmt::format("unexpected rank, expected: 4, got: {} ({})", x.rank(),
                                          tensor::dims_text(x.shape())));
  }
  if (height <= 0 || width <= 0) {
    return tensor::make_error(fmt::format("resize_bilinear: size {}x{} is empty", height, width));
  }
  const int64_t b = x.dim(0), c = x.dim(1), h = x.dim(2), w = x.dim(3);
  if (h <= 0 || w <= 0) return tensor::make_error("resize_bilinear: the source is empty");
  core::say("flattening tensor to vec");
  QIRO_TRY(f32, tensor::to_dtype(x, DType::kF32));
  std::vector<float> src = f32.to_vector<float>();
  std::vector<float> out(static_cast<size_t>(b * c * height * width));
  // Source cells per output pixel. Positions are the output index times this ratio, without a
  // half-pixel offset, so the first output pixel equals the first source cell.
  const float ry = static_cast<float>(h) / static_cast<float>(height);
  const float rx = static_cast<float>(w) / static_cast<float>(width);
  for (int64_t plane = 0; plane < b * c; ++plane) {
    const float* s = src.data() + plane * h * w;
    float* d = out.data() + plane * height * width;
    for (int64_t Y = 0; Y < height; ++Y) {
      const float sy = static_cast<float>(Y) * ry;
      const int64_t y0 = static_cast<int64_t>(std::floor(sy));
      // The last row has no neighbour below and is paired with itself. Going from 2 rows to 8, the
      // ratio is 0.25: row 3 lies at 0.75 and blends rows 0 and 1, while row 5 lies at 1.25 and
      // takes row 1 for both.
      const int64_t y1 = std::min(y0 + 1, h - 1);
      const float dy = sy - static_cast<float>(y0);
      for (int64_t X = 0; X < width; ++X) {
        const float sx = static_cast<float>(X) * rx;
        const int64_t x0 = static_cast<int64_t>(std::floor(sx));
        const int64_t x1 = std::min(x0 + 1, w - 1);
        const float dx = sx - static_cast<float>(x0);
        // The four weights add up to 1, so a flat area keeps its value. With dx = 0.25 and dy =
        // 0.5 they are 0.375, 0.125, 0.375 and 0.125.
        d[Y * width + X] = (1 - dx) * (1 - dy) * s[y0 * w + x0] + dx * (1 - dy) * s[y0 * w + x1] +
                           (1 - dx) * dy * s[y1 * w + x0] + dx * dy * s[y1 * w + x1];
      }
    }
  }
  core::say("convert back to tensor");
  QIRO_TRY(t, tensor::from_vector<float>(std::span<const float>(out), {b, c, height, width}));
  QIRO_TRY(placed, tensor::to_device(t, x.device()));
  return tensor::to_dtype(placed, x.dtype());
}

// Maps a value from [−1, 1] to a byte, clamping what lies outside. The cast drops the fraction: −1
// gives 0, 0 gives 127 (from 127.5) and 1 gives 255.
uint8_t preview_byte(double v) {
  double u = (v + 1.0) / 2.0;
  u = std::clamp(u, 0.0, 1.0);
  return static_cast<uint8_t>(u * 255.0);
}

// Writes the preview and returns the name of the file, which is built from path and suffix and may
// differ from path. The rank is checked first because the height and width are read from axes 2
// and 3.
Result<std::string> save_latent_preview(const Tensor& preview, const std::string& path,
                                        std::optional<uint64_t> suffix,
                                        const std::optional<RenderModelV3>& record) {
  if (preview.rank() != 4) {
    return tensor::make_error(fmt::format("unexpected rank, expected: 4, got: {} ({})", preview.rank(),
                                          tensor::dims_text(preview.shape())));
  }
  // Enlarging works on the unclamped floats, so the interpolation is not affected by rounding to
  // bytes.
  QIRO_TRY(big, resize_bilinear(preview, preview.dim(2) * 4, preview.dim(3) * 4));
  QIRO_TRY(first, tensor::select(big, 0, 0));
  // Moves [−1, 1] to [0, 1], limits it, then stretches it to [0, 255]. The clamp has to come
  // before the conversion to bytes, which cannot hold values outside that range.
  QIRO_TRY(shifted, tensor::add_scalar(first, 1.0));
  QIRO_TRY(halved, tensor::div(shifted, scalar_like(shifted, 2.0)));
  QIRO_TRY(clamped, tensor::clamp(halved, 0.0, 1.0));
  QIRO_TRY(scaled, tensor::mul_scalar(clamped, 255.0));
  QIRO_TRY(bytes, tensor::to_dtype(scaled, DType::kU8));
  QIRO_TRY(host, tensor::to_device(bytes, tensor::cpu_device()));
  std::string name = files::output_file_name(path, 1, 1, suffix);
  QIRO_TRY_VOID(save_image(host, name));
  // The metadata goes into the file just written, so the image must be saved first. If embedding
  // fails the caller gets an error, though the image file is already on disk.
  if (record) {
    auto embedded = files::write_png_metadata(name, *record);
    if (!embedded) return tensor::make_error(embedded.error().message);
  }
  return name;
}

}  // namespace qiro::core
