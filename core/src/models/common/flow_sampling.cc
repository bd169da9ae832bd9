/*
 * Holds the arithmetic around a flow model's sampling loop: the time schedule, the mixing of image
 * and noise, guidance, and the change between latent images and token rows. Schedules run from 1
 * down to 0 and can be bent by a shift that depends on the sequence length. pack_latents and
 * unpack_latents are inverse rearrangements, so the axis orders in the two must be changed
 * together. The root mean square helpers reduce a difference between tensors to one value.
 */
#include "qiro/core/models/common/flow_sampling.h"

#include <cmath>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/tensor/ops.h"

namespace qiro::models {

// Gives n + 1 points for n steps, since each step needs a start and an end: n = 4 gives 1, 0.75,
// 0.5, 0.25, 0. Dividing each index afresh, instead of adding up a step, makes both ends exact.
std::vector<double> schedule_linspace(uint64_t n) {
  std::vector<double> points;
  if (n == 0) return points;
  points.reserve(n + 1);
  for (uint64_t i = n + 1; i-- > 0;) points.push_back(static_cast<double>(i) / static_cast<double>(n));
  return points;
}

// A straight line through base_shift at a length of 256 and max_shift at 4096, which is 3840
// further on. Lengths outside that span are extrapolated, not clamped.
double flux_schedule_mu(const FluxScheduleShift& shift) {
  const double m = (shift.max_shift - shift.base_shift) / 3840.0;
  return (m * -256.0 + shift.base_shift) + static_cast<double>(shift.seq_len) * m;
}

std::vector<double> flux_schedule(uint64_t steps, std::optional<FluxScheduleShift> shift) {
  std::vector<double> t = schedule_linspace(steps);
  if (!shift) return t;
  // The shift keeps both ends in place and raises the points between them when mu is positive.
  // With e = 3, a point at 0.5 becomes 3 / (1 + 3) = 0.75, while 1 stays e / e = 1.
  const double e = std::exp(flux_schedule_mu(*shift));
  // t = 0 makes 1/t infinite and the value exactly 0.
  for (double& v : t) v = e / ((1.0 / v - 1.0) + e);
  return t;
}

Result<Tensor> mix_source_and_noise(const Tensor& source, const Tensor& noise, double image_amount,
                                    double noise_amount) {
  QIRO_TRY(kept, tensor::mul_scalar(source, image_amount));
  QIRO_TRY(fresh, tensor::mul_scalar(noise, noise_amount));
  return tensor::add(kept, fresh);
}

Result<Tensor> cfg_combine(double scale, const Tensor& prediction) {
  if (prediction.rank() < 1 || prediction.dim(0) < 2) {
    return tensor::make_error(fmt::format("cfg_combine: prediction {} has no conditional and unconditional rows",
                                          tensor::dims_text(prediction.shape())));
  }
  // Row 0 is the conditional prediction and row 1 the unconditional one, so the batch must be
  // built in that order. The result equals uncond + scale * (cond - uncond): a scale of 1 gives
  // cond alone.
  QIRO_TRY(cond, tensor::narrow(prediction, 0, 0, 1));
  QIRO_TRY(uncond, tensor::narrow(prediction, 0, 1, 1));
  QIRO_TRY(a, tensor::mul_scalar(cond, scale));
  QIRO_TRY(b, tensor::mul_scalar(uncond, scale + -1.0));
  return tensor::sub(a, b);
}

Result<Tensor> pack_latents(const Tensor& x) {
  if (x.rank() != 4) {
    return tensor::make_error(fmt::format("pack_latents: {} is not (batch, channels, height, width)",
                                          tensor::dims_text(x.shape())));
  }
  // Each 2 x 2 patch becomes one token that holds its four values channel by channel, so (1, 16,
  // 128, 128) turns into (1, 4096, 64). Height and width must be even for the patches to cover
  // every element.
  const int64_t b = x.dim(0), c = x.dim(1), h = x.dim(2), w = x.dim(3);
  QIRO_TRY(blocks, tensor::reshape(x, {b, c, h / 2, 2, w / 2, 2}));
  QIRO_TRY(order, tensor::permute(blocks, {0, 2, 4, 1, 3, 5}));
  return tensor::reshape(tensor::contiguous(order), {b, ((h / 2) * w) / 2, 4 * c});
}

Result<Tensor> unpack_latents(const Tensor& x, uint64_t height, uint64_t width) {
  if (x.rank() != 3) {
    return tensor::make_error(
        fmt::format("unpack_latents: {} is not (batch, tokens, features)", tensor::dims_text(x.shape())));
  }
  const int64_t b = x.dim(0), n = x.dim(1), features = x.dim(2);
  // A token covers 16 x 16 image pixels, and a partly covered edge counts as a whole token: 1000
  // pixels give 63 tokens and so 126 latent rows.
  const auto gh = static_cast<int64_t>((height + 15) / 16), gw = static_cast<int64_t>((width + 15) / 16);
  // The element counts alone could agree for a wrong split (twice the
  // tokens, half the features), so both are checked.
  if (n != gh * gw || features % 4 != 0) {
    return tensor::make_error(fmt::format(
        "unpack_latents: {} does not hold {} x {} tokens of 4 x C features for a {} x {} image",
        tensor::dims_text(x.shape()), gh, gw, height, width));
  }
  const int64_t c = features / 4;
  QIRO_TRY(blocks, tensor::reshape(x, {b, gh, gw, c, 2, 2}));
  // Puts each patch axis next to its grid axis, (b, c, gh, 2, gw, 2), so that the reshape can
  // merge the pairs into height and width.
  QIRO_TRY(order, tensor::permute(blocks, {0, 3, 1, 4, 2, 5}));
  return tensor::reshape(tensor::contiguous(order), {b, c, 2 * gh, 2 * gw});
}

namespace {

Result<Tensor> root_mean_square(const Tensor& d) {
  QIRO_TRY(sq, tensor::sqr(d));
  QIRO_TRY(m, tensor::mean_all(sq));
  return tensor::sqrt(m);
}

Result<Tensor> same_shape_difference(const Tensor& a, const Tensor& b, const char* what) {
  if (a.shape() != b.shape()) {
    return tensor::make_error(fmt::format("{}: shapes {} and {} differ", what, tensor::dims_text(a.shape()),
                                          tensor::dims_text(b.shape())));
  }
  return tensor::sub(a, b);
}

}  // namespace

Result<Tensor> rms_difference(const Tensor& a, const Tensor& b) {
  QIRO_TRY(d, same_shape_difference(a, b, "rms_difference"));
  return root_mean_square(d);
}

Result<Tensor> rms_distance_to_value(const Tensor& x, double v) {
  Tensor value = tensor::full(x.shape(), v, tensor::DType::kF64, x.device());
  QIRO_TRY(d, same_shape_difference(x, value, "rms_distance_to_value"));
  return root_mean_square(d);
}

}  // namespace qiro::models
