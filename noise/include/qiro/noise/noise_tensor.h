#pragma once
// Student-t noise drawn directly as a tensor on the compute device, from the
// device's own generator (not from a seed of this call).

#include "qiro/tensor/tensor.h"

namespace qiro::noise {

// Student-t noise shaped and placed like `reference` (which must hold 64-bit
// floats): Box-Muller normals divided by sqrt(chi / dof), where chi sums
// floor(dof) squared normals, then scaled, offset and clamped to [-5, 5].
// dof below 1 (or NaN) is refused: there would be no chi-square term. The
// uniform draws feeding the logarithms are taken in (0, 1].
tensor::Result<tensor::Tensor> student_t_noise_tensor(double dof, const tensor::Tensor& reference,
                                                      double offset, double scale);

}  // namespace qiro::noise
