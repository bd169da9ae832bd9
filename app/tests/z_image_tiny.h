#pragma once
// A hub cache holding tiny random-weight Z-Image models under the real
// repository ids and file names: the base repository with the tokenizer,
// the three text-encoder shards, the autoencoder and the official form of
// the transformer (three F32 shards with their index file), and the BF16
// community repository with the two-shard BF16 form. The configurations
// are small JSON files like the real ones, so the shipped qiro renders
// with them as it is.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <fmt/format.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qiro/chat/llm.h"
#include "qiro/core/models/common/weight_manifest.h"
#include "qiro/core/models/z_image/transformer.h"
#include "qiro/core/models/z_image/z_image.h"
#include "qiro/test_models/random_weights.h"
#include "qiro/testing/hub_cache.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::app::testing {

namespace z_image_tiny {

namespace fs = std::filesystem;

inline const char* kTransformerConfig = R"({"_class_name": "ZImageTransformer2DModel", "all_patch_size": [2],
  "all_f_patch_size": [1], "in_channels": 16, "dim": 64, "n_layers": 2, "n_refiner_layers": 1, "n_heads": 2,
  "n_kv_heads": 2, "norm_eps": 1e-05, "qk_norm": true, "cap_feat_dim": 48, "rope_theta": 256.0, "t_scale": 1000.0,
  "axes_dims": [8, 12, 12], "axes_lens": [1536, 512, 512]})";
// The vocabulary of the chat tests' byte-level tokenizer (265 ids).
inline const char* kTextEncoderConfig = R"({"architectures": ["Qwen3ForCausalLM"], "model_type": "qwen3",
  "vocab_size": 265, "hidden_size": 48, "intermediate_size": 80, "num_hidden_layers": 3, "num_attention_heads": 4,
  "num_key_value_heads": 2, "head_dim": 16, "rms_norm_eps": 1e-06, "rope_theta": 1000000.0,
  "max_position_embeddings": 4096, "attention_bias": false, "hidden_act": "silu", "tie_word_embeddings": true})";
inline const char* kVaeConfig = R"({"_class_name": "AutoencoderKL", "in_channels": 3, "out_channels": 3,
  "latent_channels": 16, "block_out_channels": [32, 32, 32, 32], "layers_per_block": 1, "norm_num_groups": 32,
  "scaling_factor": 0.3611, "shift_factor": 0.1159, "use_quant_conv": false, "use_post_quant_conv": false})";

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// `m` split over `count` files named by `name(i)` (i from 1), round robin.
inline void write_shards(const fs::path& dir, const models::WeightManifest& m, size_t count,
                         const std::function<std::string(size_t)>& name, tensor::DType dtype, uint64_t seed) {
  std::vector<models::WeightManifest> parts(count);
  size_t i = 0;
  for (const auto& [k, v] : m) parts[i++ % count][k] = v;
  for (size_t s = 0; s < count; ++s) {
    const fs::path path = dir / name(s + 1);
    fs::create_directories(path.parent_path());
    auto w = models::write_random_weights(path, parts[s], dtype, seed);
    ASSERT_TRUE(w) << w.error().message;
  }
}

// The index file of `m` split as write_shards splits it.
inline std::string index_json(const models::WeightManifest& m, size_t count,
                              const std::function<std::string(size_t)>& name) {
  std::string out = R"({"metadata": {"total_size": 0}, "weight_map": {)";
  size_t i = 0;
  for (const auto& [k, v] : m) {
    out += (i ? ", \"" : "\"") + k + "\": \"" + name(i % count + 1) + "\"";
    ++i;
  }
  return out + "}}";
}

}  // namespace z_image_tiny

// Fills the hub cache at `hf_home` (see above); `tokenizer` is a
// byte-level tokenizer.json with the chat template's special tokens.
inline void write_tiny_z_image_models(const std::filesystem::path& hf_home, const std::filesystem::path& tokenizer) {
  using namespace z_image_tiny;
  namespace fs = std::filesystem;
  const fs::path base = test::hub_snapshot(hf_home / "hub", models::kZImageBaseRepository);
  fs::create_directories(base / "tokenizer");
  fs::copy_file(tokenizer, base / "tokenizer/tokenizer.json", fs::copy_options::overwrite_existing);

  write_text(base / "text_encoder/config.json", kTextEncoderConfig);
  auto te_config = chat::read_hf_llm_config(kTextEncoderConfig, chat::LlmConfig{.arch = chat::LlmArch::kQwen3});
  ASSERT_TRUE(te_config) << te_config.error().message;
  auto te = models::record_manifest(
      [&](const tensor::WeightBuilder& vs) -> tensor::Result<void> {
        auto m = chat::LlmModel::load_weights(vs, *te_config);
        if (!m) return std::unexpected(m.error());
        return {};
      },
      [](const std::string& name) { return name.starts_with("model.") && !name.ends_with(".bias"); });
  ASSERT_TRUE(te) << te.error().message;
  write_shards(base, *te, 3, [](size_t i) { return models::z_image_text_encoder_shard_names()[i - 1]; },
               tensor::DType::kBF16, 7);

  write_text(base / "vae/config.json", kVaeConfig);
  auto vae_config = models::z_image_autoencoder_config_from_json(kVaeConfig);
  ASSERT_TRUE(vae_config) << vae_config.error().message;
  auto vae = models::record_manifest([&](const tensor::WeightBuilder& vs) -> tensor::Result<void> {
    auto m = models::flux::flux_autoencoder_new(*vae_config, vs);
    if (!m) return std::unexpected(m.error());
    return {};
  });
  ASSERT_TRUE(vae) << vae.error().message;
  auto vw = models::write_random_weights(base / models::kZImageVaeFile, *vae, tensor::DType::kF32, 11);
  ASSERT_TRUE(vw) << vw.error().message;

  auto t_config = models::z_image_transformer_config_from_json(kTransformerConfig);
  ASSERT_TRUE(t_config) << t_config.error().message;
  auto tr = models::record_manifest([&](const tensor::WeightBuilder& vs) -> tensor::Result<void> {
    auto m = models::ZImageTransformer::build(vs, *t_config);
    if (!m) return std::unexpected(m.error());
    return {};
  });
  ASSERT_TRUE(tr) << tr.error().message;
  // The official form: three F32 shards and their index.
  auto three = [](size_t i) { return fmt::format("diffusion_pytorch_model-{:05}-of-00003.safetensors", i); };
  write_text(base / models::kZImageTransformerConfigFile, kTransformerConfig);
  write_shards(base / "transformer", *tr, 3, three, tensor::DType::kF32, 13);
  write_text(base / models::kZImageTransformerIndexFile, index_json(*tr, 3, three));
  // The community BF16 form: two shards under the fixed names, no index.
  const fs::path bf16 = test::hub_snapshot(hf_home / "hub", models::kZImageBf16Repository);
  write_text(bf16 / models::kZImageTransformerConfigFile, kTransformerConfig);
  write_shards(bf16, *tr, 2, [](size_t i) { return models::z_image_transformer_fallback_shard_names()[i - 1]; },
               tensor::DType::kBF16, 13);
}

// A hub cache filled once per test program (see write_tiny_z_image_models)
// and removed when it exits; its HF_HOME.
inline const std::filesystem::path& tiny_z_image_hub(const std::filesystem::path& tokenizer) {
  static const std::unique_ptr<test::TempDir> dir = [&] {
    auto d = std::make_unique<test::TempDir>("tiny-z-image");
    write_tiny_z_image_models(d->path(), tokenizer);
    return d;
  }();
  return dir->path();
}

}  // namespace qiro::app::testing
