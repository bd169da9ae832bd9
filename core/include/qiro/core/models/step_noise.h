#pragma once
// Extra noise of one ancestral sampling step, sized by the step's sigmas and
// either orthogonalised against the latent (divergence -1, 0, 1) or chosen
// tile by tile on an 8 x 8 grid by its similarity with the noise prediction
// (any other divergence). Latents are image-shaped (b, c, h, w) or packed
// (b, tokens, 4c) as the flow-matching loops keep them; all hold 64-bit
// floats. Draws come from the caller (a render's own generator); diagnostic
// lines go to standard output.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "qiro/noise/render_generator.h"
#include "qiro/tensor/tensor.h"

namespace qiro::models {

using tensor::Result;
using tensor::Tensor;

inline constexpr int64_t kNoiseGrid = 8;
// Degrees of freedom of Student-t step noise.
inline constexpr double kStepNoiseStudentDof = 11.0;

// One draw of step noise shaped, typed and placed like `like`: standard
// normal, or Student-t (kStepNoiseStudentDof, location 0, scale 1) when
// `student_t`.
using StepNoiseDraw = std::function<Result<Tensor>(const Tensor& like, bool student_t)>;
// The draws of a render's generator, which must outlive the result.
StepNoiseDraw step_noise_draws(noise::RenderGenerator& rng);

// Step noise already multiplied by the step scale, in the latent's layout,
// or none when the step gets no extra noise (amount or sigma_to not above 0,
// a latent rank other than 3 or 4 on the tiled path, a packed latent that
// does not unpack for image_height × image_width pixels, or no tile kept).
// The tiles are floor(side / 8) latent cells; the last row and column bands
// also take the remainder, so the noise covers the whole latent. The tiles
// are drawn column band by column band, row band by row band within each,
// `|divergence| + 1` candidates per tile in a row.
Result<std::optional<Tensor>> tiled_orthogonal_noise(const StepNoiseDraw& draw, const Tensor& latent,
                                                     double sigma_from, double sigma_to, double amount,
                                                     uint64_t step, uint64_t steps, bool student_t,
                                                     const Tensor& noise_pred, int64_t divergence,
                                                     const Tensor& reference, uint64_t image_height,
                                                     uint64_t image_width);

// Joins the filled slots of a grid x grid table (row-major) into one tensor:
// each row band along axis 3, the rows along axis 2.
Result<Tensor> reassemble_noise_tiles(const std::vector<std::optional<Tensor>>& tiles, int64_t grid);

// (mean, population standard deviation) of all elements.
Result<std::pair<double, double>> mean_std_normalize(const Tensor& x);

}  // namespace qiro::models
