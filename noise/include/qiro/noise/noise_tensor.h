#pragma once
// Student-t noise drawn directly as a tensor on the compute device, from the
// device's own generator (not from a seed of this call).

#include <functional>
#include <span>
#include <vector>

#include "qiro/tensor/ops.h"
#include "qiro/tensor/tensor.h"

namespace qiro::noise {

// A tensor of `shape` whose elements are `draw()` in row-major order, drawn
// as 64-bit floats on the calling thread, converted to `dtype` and placed
// on `device`.
template <class Draw>
tensor::Result<tensor::Tensor> fill_drawn(tensor::Dims shape, tensor::DType dtype, tensor::Device device,
                                          Draw draw) {
  const int64_t n = tensor::element_count(shape);
  if (n < 0) return tensor::make_error("random fill: negative length");
  std::vector<double> values(static_cast<size_t>(n));
  for (double& v : values) v = draw();
  auto t = tensor::from_vector<double>(std::span<const double>(values), std::move(shape));
  if (!t) return t;
  auto typed = tensor::to_dtype(*t, dtype);
  if (!typed) return typed;
  return tensor::to_device(*typed, device);
}

// Uniform draws in [0, 1) of a shape, as 64-bit floats on a device.
using UniformDraw = std::function<tensor::Result<tensor::Tensor>(const tensor::Dims&, tensor::Device)>;

// Student-t noise shaped and placed like `reference` (which must hold 64-bit
// floats): Box-Muller normals divided by sqrt(chi / dof), where chi sums
// floor(dof) squared normals, then scaled, offset and clamped to [-5, 5].
// dof below 1 (or NaN) is refused: there would be no chi-square term. The
// uniform draws feeding the logarithms are taken in (0, 1].
tensor::Result<tensor::Tensor> student_t_noise_tensor(double dof, const tensor::Tensor& reference,
                                                      double offset, double scale);
// The same with the uniform draws taken from `uniform` (a render's own
// generator) in place of the device's.
tensor::Result<tensor::Tensor> student_t_noise_tensor(double dof, const tensor::Tensor& reference,
                                                      double offset, double scale, const UniformDraw& uniform);

}  // namespace qiro::noise
