#pragma once
// The separable resampler behind `resize` for every filter but nearest:
// the filters' weights, and the kernels that apply them: plain loops, AVX2
// in float (the same bytes), AVX2 in fixed point (within one level), and
// AVX2 in integers for halving with the triangle filter (the same bytes).

#include <cstddef>
#include <cstdint>

#include "qiro/image/ops.h"

namespace qiro::image::detail {

// The most full-width rows of the intermediate (resampled across, not yet
// down) that `resample` keeps at once for a source of `n` rows resampled to
// `m` (the vector kernels keep fewer).
size_t resample_window_rows(uint32_t n, uint32_t m, ResizeFilter filter);

// `in` resampled to `width` x `height` with `filter` (not kNearest). Sizes
// must have been checked by the caller.
Image resample(const Image& in, uint32_t width, uint32_t height, ResizeFilter filter, ResampleKernels kernels);

}  // namespace qiro::image::detail
