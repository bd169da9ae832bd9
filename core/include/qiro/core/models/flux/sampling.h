#pragma once
// What the Flux sampling loop works on and the corrections it applies: the
// sampling state of one prompt (packed latent, position ids, text tokens,
// pooled vector), classifier-free guidance of two predictions, and the
// momentum and step-blend terms built from earlier predictions. Pure
// functions of their inputs; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qiro/tensor/tensor.h"

namespace qiro::models {

using tensor::Result;
using tensor::Tensor;

// The model inputs of one prompt, for a latent (b, c, h, w) and encodings
// t5 (B, L, D) and pooled (B, P).
struct FluxState {
  Tensor img;      // (b, (h/2)(w/2), 4c), the latent's type
  Tensor img_ids;  // (b, (h/2)(w/2), 3): [0, block row, block column], row-major
  Tensor txt;      // (b·B, L, D), the encoding's type
  Tensor txt_ids;  // (b, L, 3) zeros, the latent's type
  Tensor vec;      // (b·B, P), the encoding's type
};
// "State { img: …, img_ids: …, txt: …, txt_ids: …, vec: … }".
std::string flux_state_text(const FluxState& s);

// Packs the latent and builds the ids. A latent that is not four-axis, or
// whose height or width is odd, is an error.
Result<FluxState> build_sampling_state(const Tensor& t5, const Tensor& pooled, const Tensor& latent);

// uncond + scale · (cond − uncond), as cond · scale − uncond · (scale + (−1)).
Result<Tensor> apply_guidance(double scale, const Tensor& cond, const Tensor& uncond);

// ((previous − pred) · (t_curr − p)) · factor, or none when t_curr or the
// factor is exactly 0, t_prev is not above 0, or there is no previous
// prediction.
Result<std::optional<Tensor>> momentum_term(double t_curr, double t_prev, double factor, double p,
                                            const std::optional<Tensor>& previous, const Tensor& pred);

// The mean over the last min(count, history) predictions (newest first) of
// ((history[k] − pred) · (t_curr − p)) · factor; none under the conditions
// of momentum_term, with an empty history, or with no term counted.
Result<std::optional<Tensor>> step_blend_correction(double t_curr, double t_prev, double factor, double p,
                                                    uint64_t count, const std::vector<Tensor>& history,
                                                    const Tensor& pred);

}  // namespace qiro::models
