#pragma once
// The random generator of one render: the Gaussian, uniform and Student-t
// draws of its starting noise, step noise and autoencoder samples. Each
// render owns one, seeded from its record, so two renders running at the
// same time never share a stream and a seed always gives the same images.
// Not thread-safe: one render draws from it on its own thread. Draws are
// taken one after another on the calling thread, so they do not depend on
// the number of worker threads.

#include <cstdint>

#include "qiro/noise/chacha.h"
#include "qiro/tensor/tensor.h"

namespace qiro::noise {

class RenderGenerator {
 public:
  explicit RenderGenerator(uint64_t seed) : rng_(seed) {}
  RenderGenerator(const RenderGenerator&) = delete;
  RenderGenerator& operator=(const RenderGenerator&) = delete;

  // Normal draws with the given mean and standard deviation, drawn in
  // 64-bit floats and converted to `dtype`.
  tensor::Result<tensor::Tensor> randn(tensor::Dims shape, double mean, double std, tensor::DType dtype,
                                       tensor::Device device);
  // Standard normal draws shaped, typed and placed like `like`.
  tensor::Result<tensor::Tensor> randn_like(const tensor::Tensor& like);
  // Uniform draws in [0, 1), drawn in 64-bit floats and converted to `dtype`.
  tensor::Result<tensor::Tensor> rand_uniform(tensor::Dims shape, tensor::DType dtype, tensor::Device device);
  // Student-t draws shaped and placed like `reference` (64-bit floats), as
  // student_t_noise_tensor (noise_tensor.h) makes them, from this stream.
  tensor::Result<tensor::Tensor> student_t_like(double dof, const tensor::Tensor& reference, double offset,
                                                double scale);

 private:
  ChaChaStream rng_;
};

}  // namespace qiro::noise
