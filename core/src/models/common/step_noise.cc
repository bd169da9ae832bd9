/*
 * Makes extra noise for a sampling step, scaled by the step's sigmas and fading towards the last
 * step. Divergence values from -1 to 1 use a single draw, either as drawn or passed through
 * channel statistics against three tensors. Larger magnitudes cut the prediction into a grid, draw
 * several candidates per tile, and keep the one most or least similar to it. An empty optional
 * means no noise for this step.
 */
#include "qiro/core/models/step_noise.h"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/models/common/flow_sampling.h"
#include "qiro/core/tensor/latent_stats.h"
#include "qiro/tensor/ops.h"

namespace qiro::models {
namespace {

Result<double> similarity(const Tensor& a, const Tensor& b) {
  QIRO_TRY(s, core::cosine_similarity(a, b));
  return core::read_f64(s);
}

// Start and length of band `i` of `n` bands over `side`: the last band takes
// the remainder.
std::pair<int64_t, int64_t> band(int64_t side, int64_t n, int64_t i) {
  // Side 130 in 4 bands gives 32, 32, 32 and 34.
  int64_t size = side / n;
  return {i * size, i == n - 1 ? side - i * size : size};
}

}  // namespace

StepNoiseDraw step_noise_draws(noise::RenderGenerator& rng) {
  // The returned function holds the generator by reference, so the generator must outlive it.
  return [&rng](const Tensor& like, bool student_t) -> Result<Tensor> {
    if (student_t) return rng.student_t_like(kStepNoiseStudentDof, like, 0.0, 1.0);
    return rng.randn_like(like);
  };
}

// Measures only: x is not changed, and the caller gets the mean and the population deviation,
// which divides by the full count. Values 1 and 3 give 2 and 1.
Result<std::pair<double, double>> mean_std_normalize(const Tensor& x) {
  QIRO_TRY(m, tensor::mean_all(x));
  QIRO_TRY(mean, core::read_f64(m));
  QIRO_TRY(d, tensor::sub(x, core::scalar_like(x, mean)));
  QIRO_TRY(sq, tensor::mul(d, d));
  QIRO_TRY(v, tensor::mean_all(sq));
  QIRO_TRY(var, core::read_f64(v));
  return std::pair{mean, std::sqrt(var)};
}

Result<Tensor> reassemble_noise_tiles(const std::vector<std::optional<Tensor>>& tiles, int64_t grid) {
  std::vector<Tensor> rows;
  for (int64_t r = 0; r < grid; ++r) {
    std::vector<Tensor> row;
    for (int64_t c = 0; c < grid; ++c) {
      // Slots are numbered row by row, as tiled_orthogonal_noise fills them. Empty ones are left
      // out, so the joined image shrinks instead of holding a gap.
      size_t slot = static_cast<size_t>(r * grid + c);
      if (slot < tiles.size() && tiles[slot]) row.push_back(*tiles[slot]);
    }
    if (row.empty()) continue;
    QIRO_TRY(joined, tensor::cat(std::span<const Tensor>(row), 3));
    rows.push_back(joined);
  }
  if (rows.empty()) return tensor::make_error("No valid tiles to reassemble");
  return tensor::cat(std::span<const Tensor>(rows), 2);
}

Result<std::optional<Tensor>> tiled_orthogonal_noise(const StepNoiseDraw& draw, const Tensor& latent,
                                                     double sigma_from, double sigma_to, double amount,
                                                     uint64_t step, uint64_t steps, bool student_t,
                                                     const Tensor& noise_pred, int64_t divergence,
                                                     const Tensor& reference, uint64_t image_height,
                                                     uint64_t image_width) {
  using None = std::optional<Tensor>;
  // The negated tests also turn NaN away, and a final step to sigma 0 gets no noise.
  if (!(amount > 0) || !(sigma_to > 0)) return None{};
  const double sf2 = sigma_from * sigma_from, st2 = sigma_to * sigma_to;
  // For sigmas 2 and 1, up is about 0.866 and down 0.5, so an amount of 1 gives variance 0.866 *
  // 0.25, about 0.217. fabs keeps the root real if sigma_to is the larger.
  const double sigma_up = std::sqrt(std::fabs(st2 * (sf2 - st2) / sf2));
  const double sigma_down = st2 / sigma_from;
  const double step_size = sigma_from - sigma_to;
  const double variance = amount * sigma_up * sigma_down * sigma_down;
  // Step 5 of 20 leaves 0.75, which squared multiplies the variance by 0.5625.
  const double left = 1.0 - static_cast<double>(step) / static_cast<double>(steps);
  const double scale = variance * left * left;
  core::say(fmt::format("sigma_down: {:.3f}, up: {:.3f}, ", sigma_down, sigma_up));
  core::say(fmt::format("step_size {:.4f}", step_size));
  core::say(fmt::format("variance {:.4f} ", variance));
  core::say(fmt::format("scaled: {:.4f}", scale));

  if (divergence >= -1 && divergence <= 1) {
    QIRO_TRY(noise, draw(latent, student_t));
    QIRO_TRY(s1, similarity(noise_pred, noise));
    core::say(fmt::format("noise pred cossim noise {:.5f}", s1));
    QIRO_TRY(s2, similarity(latent, noise));
    core::say(fmt::format("latent cossim noise {:.5f}", s2));
    if (divergence != 0) {
      // Each call takes the previous result, so the order of reference, prediction and latent
      // matters, and only c goes on to be scaled.
      QIRO_TRY(a, core::channel_statistics(reference, noise));
      QIRO_TRY(sa, similarity(reference, a));
      core::say(fmt::format(" after ortho latent cossim noise {:.5f}", sa));
      QIRO_TRY(b, core::channel_statistics(noise_pred, a));
      QIRO_TRY(sb, similarity(noise_pred, b));
      core::say(fmt::format("after ortho noise pred cossim noise {:.5f}", sb));
      QIRO_TRY(c, core::channel_statistics(latent, b));
      QIRO_TRY(sc, similarity(latent, c));
      core::say(fmt::format(" after ortho latent cossim noise {:.5f}", sc));
      noise = c;
    }
    QIRO_TRY(out, tensor::mul_scalar(noise, scale));
    return None{out};
  }

  // Tiles are cut from the image-shaped forms; packed latents go there and
  // the noise comes back packed.
  const bool packed = latent.rank() == 3;
  Tensor image = latent, pred = noise_pred;
  if (packed) {
    auto l = unpack_latents(latent, image_height, image_width);
    auto p = unpack_latents(noise_pred, image_height, image_width);
    if (!l || !p) return None{};
    image = *l;
    pred = *p;
  } else if (latent.rank() != 4 || noise_pred.rank() != 4) {
    return None{};
  }
  const int64_t height = image.dim(2), width = image.dim(3);
  const int64_t tile_h = height / kNoiseGrid, tile_w = width / kNoiseGrid;
  core::say(fmt::format("step noise latent {}", core::tensor_text(pred)));
  core::say(fmt::format("h:{}, w: {}", height, width));
  core::say(fmt::format("grid res{} tile h {} w:{}", kNoiseGrid, tile_h, tile_w));
  // An image smaller than the grid would give empty bands.
  if (tile_h == 0 || tile_w == 0) return None{};
  // Divergence 3 or -3 draws 4 candidates per tile; the sign decides whether the most or the least
  // similar is kept.
  const int64_t candidates = (divergence < 0 ? -divergence : divergence) + 1;
  std::vector<std::optional<Tensor>> table(kNoiseGrid * kNoiseGrid);
  std::vector<double> kept(table.size(), 0.0);
  // Columns run outside rows and the draws follow that order, so swapping the loops would hand
  // different random values to the tiles.
  for (int64_t c = 0; c < kNoiseGrid; ++c) {
    for (int64_t r = 0; r < kNoiseGrid; ++r) {
      auto [y0, h] = band(height, kNoiseGrid, r);
      auto [x0, w] = band(width, kNoiseGrid, c);
      QIRO_TRY(rows, tensor::narrow(pred, 2, y0, h));
      QIRO_TRY(tile, tensor::narrow(rows, 3, x0, w));
      const size_t slot = static_cast<size_t>(r * kNoiseGrid + c);
      for (int64_t n = 0; n < candidates; ++n) {
        QIRO_TRY(candidate, draw(tile, student_t));
        auto sim = similarity(tile, candidate);
        // A failed comparison costs one candidate, whereas a failed draw above ends the call.
        if (!sim) {
          core::say(fmt::format("error on cossim {}", sim.error().message));
          continue;
        }
        // The first usable candidate fills the slot whatever its similarity, so the initial 0.0 in
        // kept is never compared. After that, ties go to the later one.
        if (!table[slot] || (divergence > 0 && *sim >= kept[slot]) || (divergence < 0 && *sim <= kept[slot])) {
          table[slot] = candidate;
          kept[slot] = *sim;
        }
      }
    }
  }
  auto joined = reassemble_noise_tiles(table, kNoiseGrid);
  if (!joined) {
    core::say(" no reassembled noise found");
    return None{};
  }
  // Serves the log only; a failure here puts its message in the line and does not stop the step.
  auto tiled_sim = similarity(pred, *joined);
  core::say(
      fmt::format("tiled noise cossim {}", tiled_sim ? fmt::format("{}", *tiled_sim) : tiled_sim.error().message));
  QIRO_TRY(out, tensor::mul_scalar(*joined, scale));
  if (!packed) return None{out};
  QIRO_TRY(repacked, pack_latents(out));
  return None{repacked};
}

}  // namespace qiro::models
