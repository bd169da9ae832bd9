/*
 * Makes models filled with reproducible random numbers, and finds out which tensors they need by
 * building them. The manifest functions give a model builder a ShapeRecorder, which notes the
 * names and shapes it is asked for, and return those notes. write_random_weights turns such a
 * manifest into a safetensors file, while random_weight_builder serves values straight from
 * memory. Both go through random_tensor, so the same name, shape, type and seed give the same
 * numbers on either path.
 */
#include "qiro/core/models/stable_diffusion/random_weights.h"

#include <cmath>
#include <mutex>
#include <numbers>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/safetensors.h"

namespace qiro::models {

using tensor::DType;
using tensor::Dims;

namespace {

constexpr std::string_view kProjection = "text_projection.weight";

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Answers every lookup with a zero broadcast to the shape asked for and
// remembers the name and shape.
class ShapeRecorder : public tensor::WeightSource {
 public:
  explicit ShapeRecorder(bool with_projection) : with_projection_(with_projection) {}
  // With the projection off, names ending in text_projection.weight are reported as absent, so a
  // builder that asks first can leave that layer out.
  bool contains(const std::string& name) const override {
    return with_projection_ || !ends_with(name, kProjection);
  }
  Result<Tensor> get(const std::string& name, const Dims& shape, DType dtype, double) override {
    {
      std::lock_guard lock(mutex_);
      manifest_[name] = shape;
    }
    // A single zero backs the whole tensor: with strides of 0, every index lands on element 0.
    // Even a large UNet can be recorded without allocating its weights.
    Tensor one = tensor::zeros({1}, dtype);
    return Tensor(one.storage(), dtype, shape, Dims(shape.size(), 0), 0);
  }
  WeightManifest manifest() const {
    std::lock_guard lock(mutex_);
    return manifest_;
  }

 private:
  bool with_projection_;
  mutable std::mutex mutex_;
  WeightManifest manifest_;
};

// splitmix64: a fixed, portable stream for a name and a seed.
struct Stream {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, and the added half holds the result above 0: a draw of 0 gives 2^-54,
  // so the logarithm in normal() stays finite.
  double uniform() { return (double(next() >> 11) + 0.5) * 0x1.0p-53; }
  // Box-Muller: two uniform draws make one normal value. u is drawn before v, and swapping them
  // would change the numbers a seed gives.
  double normal() {
    const double u = uniform(), v = uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * v);
  }
};

// Folds the name in byte by byte with xor and multiply, wrapping modulo 2^64. The stream depends
// on name and seed alone, so a tensor's values do not change with the order in which tensors are
// requested.
uint64_t name_hash(std::string_view name, uint64_t seed) {
  uint64_t h = 1469598103934665603ull ^ seed;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

bool is_norm_scale(std::string_view name) {
  const bool scale = ends_with(name, ".weight") || ends_with(name, ".gamma");
  return scale && name.find("norm") != std::string_view::npos;
}

Result<Tensor> random_tensor(const std::string& name, const Dims& shape, DType dtype, uint64_t seed) {
  Stream rng{name_hash(name, seed)};
  const int64_t count = tensor::element_count(shape);
  std::vector<float> values(static_cast<size_t>(count));
  if (shape.size() == 1) {
    // A vector named like a norm's scale is drawn around 1, so that it starts close to leaving its
    // input unscaled; other vectors are drawn around 0.
    const bool scale = is_norm_scale(name);
    for (auto& v : values) v = float((scale ? 1.0 : 0.0) + 0.05 * rng.normal());
  } else {
    // The spread shrinks as the inputs per output grow: {320, 4, 3, 3} has 11520 elements, so
    // fan_in is 36 and sd is 1/6. The max calls prevent a division by zero when an axis is empty.
    const int64_t fan_in = shape.empty() ? 1 : count / std::max<int64_t>(shape[0], 1);
    const double sd = 1.0 / std::sqrt(double(std::max<int64_t>(fan_in, 1)));
    for (auto& v : values) v = float(sd * rng.normal());
  }
  QIRO_TRY(t, tensor::from_vector<float>(std::span<const float>(values), shape));
  return tensor::to_dtype(t, dtype);
}

class RandomSource : public tensor::WeightSource {
 public:
  RandomSource(uint64_t seed, bool with_projection) : seed_(seed), with_projection_(with_projection) {}
  bool contains(const std::string& name) const override {
    return with_projection_ || !ends_with(name, kProjection);
  }
  Result<Tensor> get(const std::string& name, const Dims& shape, DType dtype, double) override {
    return random_tensor(name, shape, dtype, seed_);
  }

 private:
  uint64_t seed_;
  bool with_projection_;
};

}  // namespace

Result<WeightManifest> clip_text_manifest(const ClipTextConfig& config, bool with_projection) {
  auto rec = std::make_shared<ShapeRecorder>(with_projection);
  // The built model is thrown away; building it is what fills the recorder, which rec keeps alive
  // for the read below.
  QIRO_TRY_VOID(ClipTextModel::build(WeightBuilder::from_source(rec, DType::kF32), config));
  return rec->manifest();
}

Result<WeightManifest> unet_manifest(const UnetConfig& config, uint64_t in_channels,
                                     uint64_t out_channels) {
  auto rec = std::make_shared<ShapeRecorder>(false);
  QIRO_TRY_VOID(unet_new(WeightBuilder::from_source(rec, DType::kF32), in_channels, out_channels,
                         true, config));
  return rec->manifest();
}

Result<WeightManifest> sd_vae_manifest(const SdVaeConfig& config, uint64_t in_channels,
                                       uint64_t out_channels) {
  auto rec = std::make_shared<ShapeRecorder>(false);
  QIRO_TRY_VOID(sd_vae_new(WeightBuilder::from_source(rec, DType::kF32), in_channels, out_channels,
                           config));
  return rec->manifest();
}

WeightBuilder random_weight_builder(DType dtype, uint64_t seed, bool with_projection) {
  return WeightBuilder::from_source(std::make_shared<RandomSource>(seed, with_projection), dtype);
}

Result<void> write_random_weights(const std::filesystem::path& path, const WeightManifest& manifest,
                                  DType dtype, uint64_t seed) {
  if (!tensor::is_float(dtype)) {
    return tensor::make_error(fmt::format("random weights: {} is not a float type", tensor::dtype_name(dtype)));
  }
  std::vector<std::pair<std::string, Tensor>> tensors;
  tensors.reserve(manifest.size());
  for (const auto& [name, shape] : manifest) {
    QIRO_TRY(t, random_tensor(name, shape, dtype, seed));
    tensors.emplace_back(name, std::move(t));
  }
  return tensor::write_safetensors(path, tensors);
}

Result<void> write_tiny_sdxl_model(const std::filesystem::path& root, DType dtype, uint64_t seed,
                                   const UnetConfig& unet) {
  struct File {
    const char* folder;
    const char* name;
    Result<WeightManifest> manifest;
  };
  File files[] = {
      {"text_encoder", "model.safetensors", clip_text_manifest(clip_tiny_config(), false)},
      {"text_encoder_2", "model.safetensors", clip_text_manifest(clip2_tiny_config(), true)},
      {"unet", "diffusion_pytorch_model.safetensors", unet_manifest(unet, 4, 4)},
      {"vae", "diffusion_pytorch_model.safetensors", sd_vae_manifest(sd_vae_tiny_config(), 3, 3)},
  };
  uint64_t k = 0;
  for (auto& f : files) {
    // The manifests were all made above, but a failed one is reported at its own turn, after the
    // files before it have been written.
    if (!f.manifest) return std::unexpected(f.manifest.error());
    const std::filesystem::path dir = root / f.folder;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      return tensor::make_error(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    }
    // The seed moves on by one per file, from seed for text_encoder to seed + 3 for vae. With one
    // shared seed, equal tensor names in the two encoders would draw from the same stream.
    QIRO_TRY_VOID(write_random_weights(dir / f.name, *f.manifest, dtype, seed + k++));
  }
  return {};
}

}  // namespace qiro::models
