#pragma once
// The tiny random-weight Stable Diffusion XL and SD3.5 models, written once
// per test program, placed in a hub cache under the repositories and file
// names their renders fetch, for the tests that run those back ends.
#include <filesystem>
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "qiro/core/models/stable_diffusion/model_files.h"
#include "qiro/test_models/sd3.h"
#include "qiro/test_models/sdxl.h"
#include "qiro/testing/hub_cache.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::app::testing {

// The tiny XL model (F32, seed 2024) in the diffusers layout, written once
// per test program and removed when it exits.
inline const std::filesystem::path& tiny_sdxl_model() {
  static const std::unique_ptr<test::TempDir> dir = [] {
    auto d = std::make_unique<test::TempDir>("tiny-xl");
    auto written = models::write_tiny_sdxl_model(d->path(), tensor::DType::kF32, 2024);
    EXPECT_TRUE(written) << written.error().message;
    return d;
  }();
  return dir->path();
}

// Every file of an XL render of `unet_repo` in the hub cache at hf_home:
// both tokenizers (`clip_tokenizer`), the encoders and autoencoder of the
// default repositories, and the UNet as `unet_repo`'s.
inline void place_tiny_sdxl_model(const std::filesystem::path& hf_home, std::string_view unet_repo,
                                  const std::filesystem::path& clip_tokenizer) {
  const std::filesystem::path hub = hf_home / "hub", m = tiny_sdxl_model();
  const auto& repos = models::default_sd_repositories();
  test::put_hub_file(hub, models::kClipTokenizerRepository, "tokenizer.json", clip_tokenizer);
  test::put_hub_file(hub, models::kClip2TokenizerRepository, "tokenizer.json", clip_tokenizer);
  test::put_hub_file(hub, repos.text_encoder, "text_encoder/model.safetensors", m / "text_encoder/model.safetensors");
  for (const char* f : {"text_encoder_2/model.safetensors", "text_encoder_2/model.fp16.safetensors"}) {
    test::put_hub_file(hub, repos.text_encoder, f, m / "text_encoder_2/model.safetensors");
  }
  test::put_hub_file(hub, repos.text_encoder, "vae/diffusion_pytorch_model.safetensors",
                     m / "vae/diffusion_pytorch_model.safetensors");
  test::put_hub_file(hub, repos.fp16_fix_vae, "diffusion_pytorch_model.safetensors",
                     m / "vae/diffusion_pytorch_model.safetensors");
  test::put_hub_file(hub, unet_repo, "unet/diffusion_pytorch_model.safetensors",
                     m / "unet/diffusion_pytorch_model.safetensors");
}

// The tiny SD3.5 checkpoints and encoders (seed 38), written once per test
// program and removed when it exits.
inline const std::filesystem::path& tiny_sd3_models() {
  static const std::unique_ptr<test::TempDir> dir = [] {
    auto d = std::make_unique<test::TempDir>("tiny-sd3");
    auto written = models::sd3::write_tiny_sd3_model(d->path(), 38);
    EXPECT_TRUE(written) << written.error().message;
    return d;
  }();
  return dir->path();
}

// Every file of an SD3.5 Large or Medium render in the hub cache at hf_home;
// `tokenizers` is the folder of the tokenizer fixtures.
inline void place_tiny_sd3_models(const std::filesystem::path& hf_home, const std::filesystem::path& tokenizers) {
  namespace sd3 = models::sd3;
  const std::filesystem::path hub = hf_home / "hub", m = tiny_sd3_models();
  test::put_hub_file(hub, sd3::kSd3TextEncoderRepository, sd3::kSd3ClipGFile, m / "clip_g.safetensors");
  test::put_hub_file(hub, sd3::kSd3TextEncoderRepository, sd3::kSd3ClipLFile, m / "clip_l.safetensors");
  test::put_hub_file(hub, sd3::kSd3TextEncoderRepository, sd3::kSd3T5File, m / "t5xxl.safetensors");
  test::put_hub_file(hub, sd3::kClipLTokenizerRepository, "tokenizer.json", tokenizers / "clip_bpe.json");
  test::put_hub_file(hub, sd3::kClipGTokenizerRepository, "tokenizer.json", tokenizers / "clip_bpe.json");
  test::put_hub_file(hub, sd3::kT5TokenizerRepository, sd3::kT5TokenizerFile, tokenizers / "t5_v1_1_xxl_form.json");
  test::put_hub_file(hub, sd3::kT5ConfigRepository, "config.json", m / "config.json", sd3::kT5ConfigRevision);
  test::put_hub_file(hub, "stabilityai/stable-diffusion-3.5-large", "sd3.5_large.safetensors",
                     m / "sd3.5_large.safetensors");
  test::put_hub_file(hub, "stabilityai/stable-diffusion-3.5-medium", "sd3.5_medium.safetensors",
                     m / "sd3.5_medium.safetensors");
}

}  // namespace qiro::app::testing
