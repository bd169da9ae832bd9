#pragma once
// The tiny random-weight Flux models (models::write_tiny_flux_models) in a
// hub cache, under the repositories and file names a Flux render fetches,
// for the tests that run the Flux back end.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "qiro/core/models/flux/model_files.h"
#include "qiro/tensor/safetensors.h"
#include "qiro/test_models/flux.h"
#include "qiro/testing/hub_cache.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::app::testing {

// The GGUF conversion of the built-in table the quantised renders use.
inline constexpr const char* kFluxGgufRepository = "city96/FLUX.1-dev-gguf";
// A two-shard repository of the table: the same transformer split in two.
inline constexpr const char* kFluxShardedRepository = "ostris/OpenFLUX.1";

// The tiny models, written once per test program and removed when it exits.
inline const std::filesystem::path& tiny_flux_models() {
  static const std::unique_ptr<test::TempDir> dir = [] {
    auto d = std::make_unique<test::TempDir>("tiny-flux");
    auto written = models::write_tiny_flux_models(d->path(), 37);
    EXPECT_TRUE(written) << written.error().message;
    return d;
  }();
  return dir->path();
}

// Every file of a Flux render in the hub cache at hf_home; `tokenizers` is
// the folder of the tokenizer fixtures.
inline void place_tiny_flux_models(const std::filesystem::path& hf_home, const std::filesystem::path& tokenizers) {
  const std::filesystem::path hub = hf_home / "hub", m = tiny_flux_models();
  for (const char* base : {"tovanel/FLUX.1-dev", "tovanel/FLUX.1-schnell"}) {
    test::put_hub_file(hub, base, "ae.safetensors", m / models::kTinyFluxAutoencoder);
  }
  test::put_hub_file(hub, "tovanel/FLUX.1-dev", "flux1-dev.safetensors", m / models::kTinyFluxTransformer);
  test::put_hub_file(hub, kFluxGgufRepository, "flux1-dev-Q8_0.gguf", m / models::kTinyFluxTransformerQ8);
  {
    // Every other tensor in each shard.
    auto file = tensor::SafetensorsFile::open(m / models::kTinyFluxTransformer);
    ASSERT_TRUE(file) << file.error().message;
    std::vector<std::pair<std::string, tensor::Tensor>> shards[2];
    size_t i = 0;
    for (const auto& [name, entry] : file->header().entries) shards[i++ % 2].emplace_back(name, *file->tensor(name));
    const auto files = models::flux_default_model_files(kFluxShardedRepository);
    ASSERT_EQ(files.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
      const std::filesystem::path shard = m / ("shard-" + std::to_string(k) + ".safetensors");
      ASSERT_TRUE(tensor::write_safetensors(shard, shards[k]));
      test::put_hub_file(hub, kFluxShardedRepository, files[k], shard);
    }
  }
  test::put_hub_file(hub, models::kFluxT5Repository, models::kFluxT5File, m / models::kTinyFluxT5);
  test::put_hub_file(hub, models::kFluxT5ConfigRepository, models::kFluxT5ConfigFile, m / models::kTinyFluxT5Config,
                     models::kFluxT5ConfigRevision);
  test::put_hub_file(hub, models::kFluxT5TokenizerRepository, models::kFluxT5TokenizerFile,
                     tokenizers / "t5_v1_1_xxl_form.json");
  test::put_hub_file(hub, models::kFluxClipRepository, models::kFluxClipFile, m / models::kTinyFluxClip);
  test::put_hub_file(hub, models::kFluxClipRepository, models::kFluxClipTokenizerFile, tokenizers / "clip_bpe.json");
}

}  // namespace qiro::app::testing
