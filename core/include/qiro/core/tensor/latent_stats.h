#pragma once
// Per-channel statistics of latents. Latents come in two layouts, told apart
// by rank: (batch, channels, height, width) with channels on axis 1 ("rank 4
// sd") and packed (batch, tokens, channels) with channels on axis 2 ("rank 3
// flux"). All tensors handed in hold 64-bit floats; scalars are read back to
// the host as doubles. Inputs are never changed. Diagnostic lines go to
// standard output.

#include <cstdint>
#include <string>
#include <utility>

#include "qiro/tensor/tensor.h"

namespace qiro::core {

using tensor::Result;
using tensor::Tensor;

// A tensor's standard text form: a summary of its values, then a line with
// its dimensions, element type and device.
std::string tensor_text(const Tensor& t);

// (channel count, channel axis), or "no channels found" for ranks other than
// 3 and 4. Prints the layout line.
Result<std::pair<int64_t, int>> latent_channel_axis(const Tensor& x);

// Adds `term` to `latent` channel by channel and rescales each channel so its
// peak magnitude (the larger of its max and |min|, NaN ignored) is the
// latent channel's peak. A channel whose sum has peak 0 is left as the sum.
Result<Tensor> normalize_latent(const Tensor& latent, const Tensor& term);

// `target` with each channel made orthogonal to the same channel of
// `reference` (one Gram-Schmidt step). A reference channel of all zeros has
// no direction and leaves the target channel unchanged.
Result<Tensor> channel_statistics(const Tensor& reference, const Tensor& target);

// The correlation coefficient of a and b (the cosine of the angle between
// the mean-centred tensors) as a rank-0 tensor; 0 when either is constant.
Result<Tensor> cosine_similarity(const Tensor& a, const Tensor& b);

// sqrt of the sum of squares of all elements.
Result<double> tensor_l2_norm(const Tensor& t);
// t divided element-wise by its L2 norm.
Result<Tensor> unit_normalize(const Tensor& t);
// The sum of the element-wise products.
Result<double> tensor_dot(const Tensor& a, const Tensor& b);

// The single value of a 64-bit float tensor, or an element-type error.
Result<double> read_f64(const Tensor& t);
// A rank-0 tensor of `v` in t's element type on t's device.
Tensor scalar_like(const Tensor& t, double v);

}  // namespace qiro::core
