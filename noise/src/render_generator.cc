/*
 * Draws a render's tensors from the ChaCha stream it owns, with the same conversions and fill as
 * the device generators. Without a shared stream no lock is needed, but the order of calls decides
 * which draws each tensor gets.
 */
#include "qiro/noise/render_generator.h"

#include <vector>

#include "qiro/noise/noise.h"
#include "qiro/noise/noise_tensor.h"
#include "qiro/tensor/ops.h"

namespace qiro::noise {

using tensor::DType;
using tensor::Result;
using tensor::Tensor;

Result<Tensor> RenderGenerator::randn(tensor::Dims shape, double mean, double std, DType dtype,
                                      tensor::Device device) {
  return fill_drawn(std::move(shape), dtype, device, [&] { return standard_normal(rng_) * std + mean; });
}

Result<Tensor> RenderGenerator::randn_like(const Tensor& like) {
  return randn(like.shape(), 0.0, 1.0, like.dtype(), like.device());
}

Result<Tensor> RenderGenerator::rand_uniform(tensor::Dims shape, DType dtype, tensor::Device device) {
  return fill_drawn(std::move(shape), dtype, device, [&] { return unit(rng_.next_u64()); });
}

Result<Tensor> RenderGenerator::student_t_like(double dof, const Tensor& reference, double offset, double scale) {
  // The callback sends the uniform fills to this stream. A refused dof returns before the first
  // fill, so it leaves the stream where it was.
  return student_t_noise_tensor(
      dof, reference, offset, scale,
      [&](const tensor::Dims& shape, tensor::Device device) { return rand_uniform(shape, DType::kF64, device); });
}

}  // namespace qiro::noise
