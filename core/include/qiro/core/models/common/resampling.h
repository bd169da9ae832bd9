#pragma once
// The resamplers between the resolutions of the UNet and the autoencoders:
// a strided convolution down, nearest-neighbour and a convolution up. Each
// is built from the weight builder at its own prefix, immutable afterwards;
// forward is thread-safe. Tensors are (batch, channels, height, width).

#include <cstdint>
#include <optional>
#include <utility>

#include "qiro/core/models/common/nn.h"

namespace qiro::models {

// Height and width an up-sampler must reach.
using SpatialSize = std::pair<int64_t, int64_t>;

// Halves height and width with a strided 3×3 convolution ("conv"). Padding
// 0 pads one zero column and row at the right and bottom first.
class Downsampler {
 public:
  static Result<Downsampler> build(const WeightBuilder& vs, uint64_t in, uint64_t out,
                                   uint64_t padding);
  Result<Tensor> forward(const Tensor& x) const;

 private:
  Conv2d conv_;
  uint64_t padding_ = 1;
};

// Nearest-neighbour to twice the size (or to `size`), then a 3×3 "conv".
class Upsampler {
 public:
  static Result<Upsampler> build(const WeightBuilder& vs, uint64_t in, uint64_t out);
  Result<Tensor> forward(const Tensor& x, std::optional<SpatialSize> size) const;

 private:
  Conv2d conv_;
};

}  // namespace qiro::models
