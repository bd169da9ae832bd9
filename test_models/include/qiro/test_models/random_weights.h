#pragma once
// Random weight files for any network of the model kit: every tensor of a
// manifest (weight_manifest.h) with values that keep a network numerically
// tame, for tests that need a whole model on disk and for benchmarks at the
// real sizes. Tests and benchmarks only: the product never links this.

#include <cstdint>
#include <filesystem>
#include <string>

#include "qiro/core/models/common/weight_manifest.h"
#include "qiro/tensor/tensor.h"

namespace qiro::models {

// The tensor write_random_weights stores under `name`, seeded by the name
// and `seed` (so the order of requests does not matter): norm scales
// (names holding "norm", ending ".weight" or ".gamma") near 1, other
// one-axis tensors near 0, other weights normal with standard deviation
// 1/√fan_in.
tensor::Result<tensor::Tensor> random_weight_tensor(const std::string& name,
                                                    const tensor::Dims& shape,
                                                    tensor::DType dtype, uint64_t seed);

// Writes a safetensors file holding every tensor of `manifest` in `dtype`
// (a float type), the same bytes for the same seed.
tensor::Result<void> write_random_weights(const std::filesystem::path& path,
                                          const WeightManifest& manifest, tensor::DType dtype,
                                          uint64_t seed);

}  // namespace qiro::models
