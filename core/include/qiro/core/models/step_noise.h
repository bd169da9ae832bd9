#pragma once
// Extra noise of one ancestral sampling step, sized by the step's sigmas and
// either orthogonalised against the latent (divergence -1, 0, 1) or chosen
// tile by tile on an 8 x 8 grid by its similarity with the noise prediction
// (any other divergence). Draws continue the device generator; diagnostic
// lines go to standard output.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "qiro/tensor/tensor.h"

namespace qiro::models {

using tensor::Result;
using tensor::Tensor;

inline constexpr int64_t kNoiseGrid = 8;

// Step noise already multiplied by the step scale, or none when the step
// gets no extra noise (amount or sigma_to not above 0, a latent rank other
// than 4 on the tiled path, or no tile kept). Tiles of floor(side / 8); the
// last row and column bands also take the remainder, so the result always
// has the latent's shape.
Result<std::optional<Tensor>> tiled_orthogonal_noise(const Tensor& latent, double sigma_from, double sigma_to,
                                                     double amount, uint64_t step, uint64_t steps, bool student_t,
                                                     const Tensor& noise_pred, int64_t divergence,
                                                     const Tensor& reference);

// Joins the filled slots of a grid x grid table (row-major) into one tensor:
// each row band along axis 3, the rows along axis 2.
Result<Tensor> reassemble_noise_tiles(const std::vector<std::optional<Tensor>>& tiles, int64_t grid);

// (mean, population standard deviation) of all elements.
Result<std::pair<double, double>> mean_std_normalize(const Tensor& x);

}  // namespace qiro::models
