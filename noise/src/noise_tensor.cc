/*
 * Builds Student-t noise out of whole-tensor operations, so that the arithmetic runs through the
 * tensor library. Each normal tensor takes two uniform fills; the first normal is the numerator,
 * and the following ones are squared and summed into the chi-square. The source of the uniforms is
 * passed in, and the overload without one uses the device's shared generator.
 */
#include "qiro/noise/noise_tensor.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/noise/device_random.h"
#include "qiro/tensor/ops.h"

namespace qiro::noise {
namespace {

using tensor::DType;
using tensor::Result;
using tensor::Tensor;

// sqrt(-2 ln(1 - u1)) * cos(u2 * 2pi): 1 - u lies in (0, 1], so the
// logarithm stays finite.
Result<Tensor> box_muller(const Tensor& reference, const Tensor& two_pi, const UniformDraw& uniform) {
  // u1 feeds the radius and u2 the angle. Swapping the two fills would change the noise a seed
  // gives.
  QIRO_TRY(u1, uniform(reference.shape(), reference.device()));
  QIRO_TRY(u2, uniform(reference.shape(), reference.device()));
  QIRO_TRY(open, tensor::affine(u1, -1.0, 1.0));
  QIRO_TRY(ln, tensor::log(open));
  QIRO_TRY(m2, tensor::mul_scalar(ln, -2.0));
  QIRO_TRY(radius, tensor::sqrt(m2));
  QIRO_TRY(angle, tensor::mul(u2, two_pi));
  QIRO_TRY(c, tensor::cos(angle));
  return tensor::mul(radius, c);
}

}  // namespace

Result<Tensor> student_t_noise_tensor(double dof, const Tensor& reference, double offset, double scale) {
  return student_t_noise_tensor(dof, reference, offset, scale, [](const tensor::Dims& shape, tensor::Device device) {
    return rand_uniform(shape, DType::kF64, device);
  });
}

Result<Tensor> student_t_noise_tensor(double dof, const Tensor& reference, double offset, double scale,
                                      const UniformDraw& uniform) {
  if (!(dof >= 1.0)) return tensor::make_error(fmt::format("degrees of freedom too small: {}", dof));
  // The cast drops the fraction, and the bound keeps it in range, since converting a larger double
  // is undefined. A dof of 2.5 sums two squares and so takes six uniform fills in all, while the
  // ratio below still uses 2.5.
  const int32_t k = dof >= 2147483647.0 ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(dof);
  const auto& shape = reference.shape();
  const auto device = reference.device();
  Tensor two_pi = tensor::full(shape, 6.283185307179586, DType::kF64, device);
  QIRO_TRY(z, box_muller(reference, two_pi, uniform));
  // The sum starts in the reference's type, while the normals are made with 64-bit constants; this
  // is where a reference of another type fails.
  Tensor acc = tensor::zeros(shape, reference.dtype(), device);
  for (int32_t i = 0; i < k; ++i) {
    QIRO_TRY(zi, box_muller(reference, two_pi, uniform));
    QIRO_TRY(sq, tensor::mul(zi, zi));
    QIRO_TRY(sum, tensor::add(acc, sq));
    acc = sum;
  }
  QIRO_TRY(ratio, tensor::div(tensor::full(shape, dof, DType::kF64, device), acc));
  QIRO_TRY(root, tensor::sqrt(ratio));
  QIRO_TRY(t, tensor::mul(z, root));
  QIRO_TRY(scaled, tensor::mul(t, tensor::full(shape, scale, DType::kF64, device)));
  QIRO_TRY(y, tensor::add(scaled, tensor::full(shape, offset, DType::kF64, device)));
  QIRO_TRY(lo, tensor::maximum(y, tensor::full(shape, -5.0, y.dtype(), device)));
  return tensor::minimum(lo, tensor::full(shape, 5.0, lo.dtype(), device));
}

}  // namespace qiro::noise
