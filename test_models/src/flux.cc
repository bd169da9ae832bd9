/*
 * Builds the tiny Flux files by running each network's constructor under record_manifest, or
 * asking for its ready manifest, and passing the names and shapes to write_random_weights. Sizes
 * come from flux_test_model_shapes, except T5's, which come from the JSON text that is both parsed
 * here and written beside the weights. The GGUF file is made by reading the f32 transformer back,
 * so that file must be written first. An error returned by one step ends the run and leaves the
 * files already written in place.
 */
#include "qiro/test_models/flux.h"

#include <fstream>

#include "qiro/base/try.h"
#include "qiro/core/models/common/weight_manifest.h"
#include "qiro/core/models/encoders/t5.h"
#include "qiro/tensor/gguf.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/safetensors.h"
#include "qiro/test_models/random_weights.h"
#include "qiro/test_models/tiny_configs.h"

namespace qiro::models {
namespace {

using tensor::DType;

constexpr const char* kTinyT5ConfigJson = R"({
  "d_model": 64,
  "d_kv": 16,
  "d_ff": 128,
  "num_heads": 4,
  "num_layers": 2,
  "vocab_size": 1024,
  "feed_forward_proj": "gated-gelu",
  "relative_attention_num_buckets": 32,
  "relative_attention_max_distance": 128,
  "layer_norm_epsilon": 1e-06
})";

// The same tensors, each matrix quantised to Q8_0 (its rows hold whole
// blocks) and everything else f32.
tensor::Result<void> write_q8_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  QIRO_TRY(file, tensor::SafetensorsFile::open(from));
  std::vector<std::pair<std::string, tensor::Tensor>> tensors;
  for (const auto& [name, entry] : file.header().entries) {
    QIRO_TRY(t, file.tensor(name));
    // Blocks run along a row, so the row length must divide evenly: with Q8_0's 32 elements a
    // block, a row of 64 is two blocks and is quantised, while a row of 48 stays f32.
    const bool quantise = t.rank() == 2 && t.dim(1) % tensor::block_elements(DType::kQ8_0) == 0;
    QIRO_TRY(stored, tensor::to_dtype(t, quantise ? DType::kQ8_0 : DType::kF32));
    tensors.emplace_back(name, std::move(stored));
  }
  return tensor::write_gguf(to, {}, tensors);
}

}  // namespace

FluxModelShapes flux_test_model_shapes() {
  FluxModelShapes s;
  s.transformer = flux_tiny_config();
  s.clip = clip_tiny_config();
  // Changes this copy only; other users of clip_tiny_config keep the value it returns.
  s.clip.pad_with.reset();
  s.autoencoder.channel_multipliers = {1, 1, 1, 1};
  s.autoencoder.base_channels = 32;
  s.autoencoder.res_blocks_per_level = 1;
  return s;
}

tensor::Result<void> write_tiny_flux_models(const std::filesystem::path& dir, uint64_t seed) {
  const FluxModelShapes s = flux_test_model_shapes();
  std::filesystem::create_directories(dir);
  QIRO_TRY(transformer, record_manifest([&](const WeightBuilder& vs) -> Result<void> {
             // The built model is dropped at once; only the tensor requests it made matter.
             QIRO_TRY(m, flux_new(s.transformer, vs));
             return {};
           }));
  QIRO_TRY_VOID(write_random_weights(dir / kTinyFluxTransformer, transformer, DType::kF32, seed));
  QIRO_TRY_VOID(write_q8_copy(dir / kTinyFluxTransformer, dir / kTinyFluxTransformerQ8));
  QIRO_TRY(ae, flux::flux_autoencoder_manifest(s.autoencoder));
  // Each weight file has its own seed offset, so a name that occurs in two files does not get the
  // same random stream.
  QIRO_TRY_VOID(write_random_weights(dir / kTinyFluxAutoencoder, ae, DType::kF32, seed + 1));
  QIRO_TRY(t5_config, t5_config_from_json(kTinyT5ConfigJson));
  QIRO_TRY(t5, t5_manifest(t5_config));
  QIRO_TRY_VOID(write_random_weights(dir / kTinyFluxT5, t5, DType::kF32, seed + 2));
  {
    std::ofstream out(dir / kTinyFluxT5Config, std::ios::binary);
    out << kTinyT5ConfigJson;
    if (!out) return tensor::make_error("could not write " + (dir / kTinyFluxT5Config).string());
  }
  QIRO_TRY(clip, record_manifest([&](const WeightBuilder& vs) -> Result<void> {
             QIRO_TRY(m, ClipTextModel::build(vs, s.clip));
             return {};
           }));
  return write_random_weights(dir / kTinyFluxClip, clip, DType::kF32, seed + 3);
}

}  // namespace qiro::models
