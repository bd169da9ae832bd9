/*
 * Turns a list of names and shapes into a file of reproducible random tensors. For each entry
 * random_weight_tensor starts a fresh Stream from the hash of name and seed, fills a float buffer
 * and converts it to the wanted type. No generator state passes between tensors, so adding or
 * reordering entries leaves the others' values alone. The converted tensors are all held in memory
 * until the file is written.
 */
#include "qiro/test_models/random_weights.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/safetensors.h"

namespace qiro::models {

using tensor::DType;
using tensor::Dims;
using tensor::Result;
using tensor::Tensor;

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// splitmix64: a fixed, portable stream for a name and a seed.
struct Stream {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // The added half keeps the result above 0 (at least 2^-54), so the logarithm in normal() stays
  // finite.
  double uniform() { return (double(next() >> 11) + 0.5) * 0x1.0p-53; }
  // Box-Muller with the cosine half only: every value costs two draws, u first, and changing that
  // order changes every generated file.
  double normal() {
    const double u = uniform(), v = uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * v);
  }
};

uint64_t name_hash(std::string_view name, uint64_t seed) {
  uint64_t h = 1469598103934665603ull ^ seed;
  // Going through unsigned char gives bytes above 127 the same hash whether or not plain char is
  // signed.
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

bool is_norm_scale(std::string_view name) {
  const bool scale = ends_with(name, ".weight") || ends_with(name, ".gamma");
  return scale && name.find("norm") != std::string_view::npos;
}

}  // namespace

Result<Tensor> random_weight_tensor(const std::string& name, const Dims& shape, DType dtype,
                                    uint64_t seed) {
  Stream rng{name_hash(name, seed)};
  const int64_t count = tensor::element_count(shape);
  std::vector<float> values(static_cast<size_t>(count));
  if (shape.size() == 1) {
    const bool scale = is_norm_scale(name);
    for (auto& v : values) v = float((scale ? 1.0 : 0.0) + 0.05 * rng.normal());
  } else {
    // Everything after the first axis counts as input: a {64, 32, 3, 3} kernel has 18432 / 64 =
    // 288, so sd is about 0.059. A scalar gets fan-in 1, and both max calls keep a zero-length
    // axis from dividing by zero.
    const int64_t fan_in = shape.empty() ? 1 : count / std::max<int64_t>(shape[0], 1);
    const double sd = 1.0 / std::sqrt(double(std::max<int64_t>(fan_in, 1)));
    for (auto& v : values) v = float(sd * rng.normal());
  }
  QIRO_TRY(t, tensor::from_vector<float>(std::span<const float>(values), shape));
  return tensor::to_dtype(t, dtype);
}

Result<void> write_random_weights(const std::filesystem::path& path, const WeightManifest& manifest,
                                  DType dtype, uint64_t seed) {
  if (!tensor::is_float(dtype)) {
    return tensor::make_error(fmt::format("random weights: {} is not a float type", tensor::dtype_name(dtype)));
  }
  std::vector<std::pair<std::string, Tensor>> tensors;
  tensors.reserve(manifest.size());
  for (const auto& [name, shape] : manifest) {
    QIRO_TRY(t, random_weight_tensor(name, shape, dtype, seed));
    tensors.emplace_back(name, std::move(t));
  }
  return tensor::write_safetensors(path, tensors);
}

}  // namespace qiro::models
