/*
 * Writes a tiny SD3.5 in its single-checkpoint layout, with the text encoders in files of their
 * own. checkpoint_manifest records the transformer and the autoencoder separately and merges the
 * two lists, once for Large and once for Medium, which differ in size and in which layers have a
 * second attention. The CLIP manifests come from clip_text_manifest, and T5's from the same JSON
 * text that is saved as config.json. All weights are stored as f16.
 */
#include "qiro/test_models/sd3.h"

#include <fstream>

#include "qiro/base/try.h"
#include "qiro/core/models/common/weight_manifest.h"
#include "qiro/test_models/sdxl.h"

namespace qiro::models::sd3 {
namespace {

using tensor::DType;

// d_model has to equal the context_dim of tiny_mmdit, 128; change both together.
constexpr std::string_view kTinyT5Config =
    R"({"vocab_size":640,"d_model":128,"d_kv":8,"d_ff":64,"num_heads":4,"num_layers":2,)"
    R"("feed_forward_proj":"gated-gelu"})";

// The width follows from depth × head_dim: 2 × 8 = 16 for Large, 3 × 8 = 24 for Medium. pooled_dim
// 96 is the two CLIP projection widths together, 32 + 64.
mmdit::MmditConfig tiny_mmdit(uint64_t depth, uint64_t head_dim, uint64_t grid) {
  return {.patch_size = 2, .in_channels = 16, .out_channels = 16, .depth = depth, .head_dim = head_dim,
          .pooled_dim = 96, .pos_grid_size = grid, .context_dim = 128, .time_freq_dim = 256};
}

// The transformer and the autoencoder in one checkpoint. `dual` says
// whether a layer's image side has a second attention.
Result<WeightManifest> checkpoint_manifest(const Sd3Sizes& sizes, const mmdit::MmditConfig& config,
                                           const std::function<bool(const std::string&)>& dual) {
  QIRO_TRY(transformer, record_manifest(
                            [&](const WeightBuilder& vs) -> Result<void> {
                              QIRO_TRY_VOID(mmdit::mmdit_new(config, false, vs.pp(kSd3TransformerPrefix)));
                              return {};
                            },
                            [&](const std::string& name) {
                              // Decides which optional tensors the constructor is told exist:
                              // names holding "attn2" are left to `dual`, and all others are
                              // reported present.
                              return name.find("attn2") == std::string::npos || dual(name);
                            }));
  QIRO_TRY(vae, record_manifest([&](const WeightBuilder& vs) -> Result<void> {
    QIRO_TRY_VOID(sd3_autoencoder_new(sizes.vae, vs));
    return {};
  }));
  // merge leaves out names already in the target, so the two networks must keep distinct prefixes
  // to share one file.
  transformer.merge(vae);
  return transformer;
}

}  // namespace

Sd3Sizes sd3_tiny_sizes() {
  Sd3Sizes s;
  s.text.clip_l = clip_tiny_config();
  s.text.clip_g = clip2_tiny_config();
  s.text.clip_g.activation = ClipActivation::kGeluErf;
  s.large = tiny_mmdit(2, 8, 16);
  s.medium = tiny_mmdit(3, 8, 32);
  s.vae.channel_multipliers = {1, 1, 1, 1};
  s.vae.base_channels = 32;
  return s;
}

Result<void> write_tiny_sd3_model(const std::filesystem::path& root, uint64_t seed) {
  const Sd3Sizes sizes = sd3_tiny_sizes();
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  QIRO_TRY(large, checkpoint_manifest(sizes, sizes.large, [](const std::string&) { return false; }));
  QIRO_TRY_VOID(write_random_weights(root / "sd3.5_large.safetensors", large, DType::kF16, seed));
  QIRO_TRY(medium, checkpoint_manifest(sizes, sizes.medium, [](const std::string& name) {
    // "joint_blocks.0.attn2" names pass and "joint_blocks.1.attn2" names do not, so only Medium's
    // first layer gets the second attention.
    return name.find("joint_blocks.0.") != std::string::npos;
  }));
  QIRO_TRY_VOID(write_random_weights(root / "sd3.5_medium.safetensors", medium, DType::kF16, seed + 1));
  QIRO_TRY(clip_l, clip_text_manifest(sizes.text.clip_l, false));
  QIRO_TRY_VOID(write_random_weights(root / "clip_l.safetensors", clip_l, DType::kF16, seed + 2));
  QIRO_TRY(clip_g, clip_text_manifest(sizes.text.clip_g, true));
  // Bit offsets from `seed` differ per weight file, 0 to 4, so Large and Medium do not share
  // random streams for the tensor names they have in common.
  QIRO_TRY_VOID(write_random_weights(root / "clip_g.safetensors", clip_g, DType::kF16, seed + 3));
  QIRO_TRY(t5_config, t5_config_from_json(kTinyT5Config));
  QIRO_TRY(t5, t5_manifest(t5_config));
  QIRO_TRY_VOID(write_random_weights(root / "t5xxl.safetensors", t5, DType::kF16, seed + 4));
  std::ofstream(root / "config.json") << kTinyT5Config;
  return {};
}

}  // namespace qiro::models::sd3
