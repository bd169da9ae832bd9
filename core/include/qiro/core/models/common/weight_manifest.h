#pragma once
// Manifests and random weight files for any network of the model kit.
//
// A manifest is the map of tensor name to shape that a model reads; it is
// taken by building the model on a builder that records every lookup, so it
// is exactly what the model asks for and nothing is allocated. Random
// weight files hold every tensor of a manifest with values that keep a
// network numerically tame, for tests that need a whole model on disk and
// for benchmarks at the real sizes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "qiro/tensor/tensor.h"
#include "qiro/tensor/weights.h"

namespace qiro::models {

using WeightManifest = std::map<std::string, tensor::Dims>;

// Runs `build` on a builder whose every lookup returns a zero broadcast to
// the shape asked for (strides 0, nothing allocated) and records the name
// and shape. contains() answers `contains(name)`, true for every name when
// not given. A failed build is returned as its error.
tensor::Result<WeightManifest> record_manifest(
    const std::function<tensor::Result<void>(const tensor::WeightBuilder&)>& build,
    const std::function<bool(const std::string&)>& contains = {});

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
