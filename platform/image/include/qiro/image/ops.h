#pragma once
// Pixel operations on decoded 8-bit rasters: the image tools' arithmetic.
// Each takes its input by reference and returns a new raster; none keeps
// state, so all are safe to call from any thread. Results are the same bit
// for bit on every machine (the file builds without contracted
// multiply-adds), so they can be checked against a reference.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qiro/image/codec.h"

namespace qiro::image {

// The resampling filters of `resize`.
enum class ResizeFilter { kNearest, kTriangle, kCatmullRom, kGaussian, kLanczos3 };

// "Nearest", "Triangle", "CatmullRom" and "Gaussian" (exactly, case
// sensitive) name their filters; every other text names Lanczos with three
// lobes.
ResizeFilter resize_filter_from_name(std::string_view name);

// 8-bit luma of an RGB raster: L = 0.2126 R + 0.7152 G + 0.0722 B, rounded
// to nearest in 15-bit fixed point (the weights sum to exactly 1).
Image luma(const Image& rgb);

// 255 - v for every colour sample of a 1-, 3- or 4-channel raster, alpha
// kept; then converted to RGB (alpha dropped).
Image invert_to_rgb(const Image& image);

// Rotation by 90 degrees clockwise of an RGB raster: (x, y) of W x H goes to
// (H - 1 - y, x) of H x W.
Image rotate_clockwise(const Image& rgb);

// The Gaussian kernel of standard deviation `sigma`: radius ceil(2 sigma),
// weights exp(-i^2 / (2 sigma^2)) normalised to sum 1 (computed in double,
// stored as float).
std::vector<float> gaussian_kernel(float sigma);

// Separable Gaussian blur of a 1- or 3-channel raster: rows, then columns,
// the border sample repeated, each pass clamped to 0..255 and truncated.
// Fails with "sigma must be > 0.0" for sigma not above 0, and when the
// kernel would be wider than `kMaxBlurSigma` allows.
inline constexpr float kMaxBlurSigma = 1024.0f;
std::expected<Image, std::string> gaussian_blur(const Image& image, float sigma);

// Adds independent normal noise (mean 0, standard deviation `stddev`) to
// every sample, clamped to 0..255 and truncated toward zero. The same seed
// gives the same noise.
Image add_gaussian_noise(const Image& image, float stddev, uint64_t seed);

// The loops the resampling of `resize` runs: kBest the fastest for the
// filter, kScalar the plain loops (float), kFloatVector the float vector
// kernels (AVX2), which match the plain loops byte for byte, kFixedPoint
// the fixed-point vector kernels (AVX2), within one level of them. For
// halving both sides with the triangle filter kBest has integer kernels
// of their own that match the plain loops byte for byte.
enum class ResampleKernels { kBest, kScalar, kFloatVector, kFixedPoint };

// Resamples to exactly `width` x `height` with `filter`, separably (rows,
// then columns), the aspect ratio not kept. Same size copies the pixels.
// Fails for a zero side and when the result or its intermediate would pass
// `max_bytes`. Runs on the calling thread.
std::expected<Image, std::string> resize(const Image& image, uint32_t width, uint32_t height, ResizeFilter filter,
                                         uint64_t max_bytes = kDefaultMaxDecodedBytes,
                                         ResampleKernels kernels = ResampleKernels::kBest);

// Canny edges of a luma raster: Gaussian smoothing (as `gaussian_blur`
// with `sigma`), Sobel gradients with the border repeated, non-maximum
// suppression across the gradient's direction (quantised to 0, 45, 90 and
// 135 degrees; a pixel stays when its magnitude exceeds the neighbour
// behind it and is not below the one ahead; outside the image counts as 0),
// then hysteresis: magnitudes at least `high` are edges, and those at least
// `low` joined to an edge through their 8 neighbours. Edges are 255, all
// else 0.
Image canny_edges(const Image& luma, float sigma, float low, float high);

}  // namespace qiro::image
