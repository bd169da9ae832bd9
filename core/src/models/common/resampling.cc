/*
 * Changes the spatial size of feature maps with one learned 3x3 convolution, either striding by 2
 * to shrink them or convolving after nearest-neighbour enlargement to grow them.
 */
#include "qiro/core/models/common/resampling.h"

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/tensor/ops.h"

namespace qiro::models {

Result<Downsampler> Downsampler::build(const WeightBuilder& vs, uint64_t in, uint64_t out,
                                       uint64_t padding) {
  Downsampler d;
  QIRO_TRY(conv, load_conv2d(vs.pp("conv"), int64_t(in), int64_t(out), 3,
                             {.stride = 2, .padding = int64_t(padding)}));
  d.conv_ = std::move(conv);
  d.padding_ = padding;
  return d;
}

Result<Tensor> Downsampler::forward(const Tensor& x) const {
  if (padding_ != 0) return conv_.forward(x);
  // Pads one column on the right and one row at the bottom only: width 64 becomes 65, and the
  // stride 2 kernel then gives (65 - 3) / 2 + 1 = 32.
  QIRO_TRY(pw, tensor::pad(x, 3, 0, 1));
  QIRO_TRY(ph, tensor::pad(pw, 2, 0, 1));
  return conv_.forward(ph);
}

Result<Upsampler> Upsampler::build(const WeightBuilder& vs, uint64_t in, uint64_t out) {
  Upsampler u;
  QIRO_TRY(conv, load_conv2d(vs.pp("conv"), int64_t(in), int64_t(out), 3, {.stride = 1, .padding = 1}));
  u.conv_ = std::move(conv);
  return u;
}

Result<Tensor> Upsampler::forward(const Tensor& x, std::optional<SpatialSize> size) const {
  if (x.rank() != 4) {
    return tensor::make_error(fmt::format("upsampler: input {} must have four axes", tensor::dims_text(x.shape())));
  }
  // A given size is height then width, for targets that are not exact doubles, such as 25 from 13.
  const SpatialSize target = size.value_or(SpatialSize{2 * x.dim(2), 2 * x.dim(3)});
  QIRO_TRY(up, tensor::upsample_nearest2d(x, target.first, target.second));
  return conv_.forward(up);
}

}  // namespace qiro::models
