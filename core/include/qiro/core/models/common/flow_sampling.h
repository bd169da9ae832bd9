#pragma once
// What the flow-matching pipelines (Flux, SD3, Z-Image) share around their
// sampling loops: the descending timestep points and the resolution-shifted
// schedule, the image-to-image start, the guidance combination, the packing of latents into 2 × 2
// patch tokens and back, and the root-mean-square measures the loops print.
// Schedules are computed in 64-bit floats on the host and reproduce bit for
// bit; the tensor helpers keep no state, leave their inputs unchanged and
// return the tensor library's error on a shape or type mismatch.
//
// Latent layouts: image-shaped (b, c, h, w), and packed (b, (h/2)(w/2), 4c)
// with token r · (w/2) + k for block row r and block column k, and feature
// 4 · ch + 2 · dy + dx holding latent cell (ch, 2r + dy, 2k + dx).

#include <cstdint>
#include <optional>
#include <vector>

#include "qiro/tensor/tensor.h"

namespace qiro::models {

using tensor::Result;
using tensor::Tensor;

// i / n for i = n, n − 1, …, 0: n + 1 points from 1.0 down to 0.0, each an
// exact quotient of two integers. n = 0 gives no points (there is no step).
std::vector<double> schedule_linspace(uint64_t n);

// The start of an image-to-image render: source · image_amount + noise ·
// noise_amount, in the operands' type (source and noise of one shape).
Result<Tensor> mix_source_and_noise(const Tensor& source, const Tensor& noise, double image_amount,
                                    double noise_amount);

// The resolution-dependent shift of a flow-matching schedule: mu runs
// linearly from base_shift at a sequence length of 256 to max_shift at 4096.
struct FluxScheduleShift {
  uint64_t seq_len = 256;
  double base_shift = 0.5;
  double max_shift = 1.15;
};
// mu = ((max − base) / 3840 · (−256) + base) + seq_len · (max − base) / 3840,
// in this order of operations.
double flux_schedule_mu(const FluxScheduleShift& shift);
// steps + 1 timesteps from 1.0 down to 0.0 (schedule_linspace), each t
// replaced by e / ((1/t − 1) + e) with e = exp(mu) when a shift is given; 1.0
// and 0.0 stay where they are. steps = 0 gives an empty list, which callers
// refuse before sampling.
std::vector<double> flux_schedule(uint64_t steps, std::optional<FluxScheduleShift> shift);

// Classifier-free guidance over a prediction whose axis 0 holds the
// conditional row first and the unconditional row second: row 0 · scale −
// row 1 · (scale + (−1)), keeping axis 0 with length 1. Fails with fewer
// than two rows.
Result<Tensor> cfg_combine(double scale, const Tensor& prediction);

// (b, c, h, w) with h and w even → (b, (h/2)(w/2), 4c) in x's type. One
// copy, made by the reordering of the axes.
Result<Tensor> pack_latents(const Tensor& x);
// (b, n, C) → (b, C/4, 2 · ⌈height/16⌉, 2 · ⌈width/16⌉) for an image of
// height × width pixels. n must be ⌈height/16⌉ · ⌈width/16⌉ and C a multiple
// of 4.
Result<Tensor> unpack_latents(const Tensor& x, uint64_t height, uint64_t width);

// sqrt(mean((a − b)²)) as a tensor with no axes in the operands' type; a and
// b must have one shape (no broadcasting) and one type.
Result<Tensor> rms_difference(const Tensor& a, const Tensor& b);
// sqrt(mean((x − v)²)) as a tensor with no axes; x must hold 64-bit floats.
Result<Tensor> rms_distance_to_value(const Tensor& x, double v);

}  // namespace qiro::models
