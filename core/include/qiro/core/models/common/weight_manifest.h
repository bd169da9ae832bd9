#pragma once
// Manifests for any network of the model kit.
//
// A manifest is the map of tensor name to shape that a model reads; it is
// taken by building the model on a builder that records every lookup, so it
// is exactly what the model asks for and nothing is allocated.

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

}  // namespace qiro::models
