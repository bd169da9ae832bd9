/*
 * Lists the tensors of the Stable Diffusion networks and writes a tiny XL model from those lists.
 * Each manifest function runs a network's constructor under record_manifest, so the list follows
 * the constructor's own requests. random_weight_builder needs neither list nor file: its
 * RandomSource makes each tensor through the same random_weight_tensor that fills the files, so
 * equal name, shape, type and seed give equal values.
 */
#include "qiro/test_models/sdxl.h"

#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qiro/base/try.h"

namespace qiro::models {

using tensor::DType;
using tensor::Dims;

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Either form of the text projection's key.
bool is_projection(std::string_view name) {
  return ends_with(name, "text_projection.weight") || ends_with(name, "text_projection");
}

// Holds no tensors and no generator state, only the seed and the projection switch, so asking
// twice for a name gives the same values again.
class RandomSource : public tensor::WeightSource {
 public:
  RandomSource(uint64_t seed, bool with_projection) : seed_(seed), with_projection_(with_projection) {}
  bool contains(const std::string& name) const override {
    return with_projection_ || !is_projection(name);
  }
  // The unnamed double is ignored; values depend on name, shape, type and seed alone.
  Result<Tensor> get(const std::string& name, const Dims& shape, DType dtype, double) override {
    return random_weight_tensor(name, shape, dtype, seed_);
  }

 private:
  uint64_t seed_;
  bool with_projection_;
};

}  // namespace

Result<WeightManifest> clip_text_manifest(const ClipTextConfig& config, bool with_projection) {
  // The second callback answers whether a tensor exists. Without the projection both spellings of
  // its key are denied, so the encoder is built as if the file had none.
  return record_manifest(
      [&](const WeightBuilder& vs) -> Result<void> {
        QIRO_TRY_VOID(ClipTextModel::build(vs, config));
        return {};
      },
      [with_projection](const std::string& name) { return with_projection || !is_projection(name); });
}

Result<WeightManifest> unet_manifest(const UnetConfig& config, uint64_t in_channels,
                                     uint64_t out_channels) {
  return record_manifest([&](const WeightBuilder& vs) -> Result<void> {
    QIRO_TRY_VOID(unet_new(vs, in_channels, out_channels, true, config));
    return {};
  });
}

Result<WeightManifest> sd_vae_manifest(const SdVaeConfig& config, uint64_t in_channels,
                                       uint64_t out_channels) {
  return record_manifest([&](const WeightBuilder& vs) -> Result<void> {
    QIRO_TRY_VOID(sd_vae_new(vs, in_channels, out_channels, config));
    return {};
  });
}

WeightBuilder random_weight_builder(DType dtype, uint64_t seed, bool with_projection) {
  return WeightBuilder::from_source(std::make_shared<RandomSource>(seed, with_projection), dtype);
}

Result<void> write_tiny_sdxl_model(const std::filesystem::path& root, DType dtype, uint64_t seed,
                                   const UnetConfig& unet) {
  struct File {
    const char* folder;
    const char* name;
    Result<WeightManifest> manifest;
  };
  // All four manifests are made before the loop checks the first, which is why each is kept as a
  // Result. An error in a later one surfaces only at its turn, after the earlier files are on
  // disk.
  File files[] = {
      {"text_encoder", "model.safetensors", clip_text_manifest(clip_tiny_config(), false)},
      {"text_encoder_2", "model.safetensors", clip_text_manifest(clip2_tiny_config(), true)},
      {"unet", "diffusion_pytorch_model.safetensors", unet_manifest(unet, 4, 4)},
      {"vae", "diffusion_pytorch_model.safetensors", sd_vae_manifest(sd_vae_tiny_config(), 3, 3)},
  };
  uint64_t k = 0;
  for (auto& f : files) {
    if (!f.manifest) return std::unexpected(f.manifest.error());
    const std::filesystem::path dir = root / f.folder;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      return tensor::make_error(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    }
    // Seeds run in array order: text_encoder `seed`, text_encoder_2 +1, unet +2, vae +3. To
    // reproduce the UNet file's values, random_weight_builder must therefore be given seed + 2.
    QIRO_TRY_VOID(write_random_weights(dir / f.name, *f.manifest, dtype, seed + k++));
  }
  return {};
}

}  // namespace qiro::models
