#pragma once
// The random generator of each compute device: the Gaussian and uniform
// fills that the schedulers and the tiled step noise draw from. Every device
// has one generator, shared by all its users and guarded by a lock; it
// starts from kDefaultDeviceSeed, so unseeded runs repeat, and a render may
// reseed it. The draws are the seeded ChaCha stream of this library.

#include <cstdint>

#include "qiro/tensor/tensor.h"

namespace qiro::noise {

inline constexpr uint64_t kDefaultDeviceSeed = 299792458;

// Restarts the generator of `device` from `seed`.
void seed_device_generator(tensor::Device device, uint64_t seed);

// A tensor of normal draws with the given mean and standard deviation,
// drawn in 64-bit floats and converted to `dtype`.
tensor::Result<tensor::Tensor> randn(tensor::Dims shape, double mean, double std,
                                     tensor::DType dtype, tensor::Device device);
// The same, shaped, typed and placed like `like`.
tensor::Result<tensor::Tensor> randn_like(const tensor::Tensor& like, double mean, double std);

// Uniform draws in [0, 1), drawn in 64-bit floats and converted to `dtype`.
tensor::Result<tensor::Tensor> rand_uniform(tensor::Dims shape, tensor::DType dtype,
                                            tensor::Device device);

// A separate generator for CPU-side draws that no render seeds.
tensor::Result<tensor::Tensor> randn_cpu_unseeded(tensor::Dims shape, double mean, double std);

}  // namespace qiro::noise
