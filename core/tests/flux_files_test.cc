// The Flux model kinds, the weight-file table and the preparation of the
// prompt texts and token windows.
#include <gtest/gtest.h>

#include "qiro/core/models/flux/model_files.h"
#include "qiro/core/models/flux/prompt_encoding.h"

namespace qiro::models {
namespace {

TEST(FluxKinds, NamesFormsAndBaseRepositories) {
  struct Case {
    const char* pipeline;
    FluxModelKind kind;
    const char* name;
    bool quantized, dev;
    const char* base;
  };
  for (const Case& c : std::vector<Case>{
           {"FLUX_SCHNELL", FluxModelKind::kSchnell, "FLUX_SCHNELL", false, false, "tovanel/FLUX.1-schnell"},
           {"FLUX_DEV", FluxModelKind::kDev, "FLUX_DEV", false, true, "tovanel/FLUX.1-dev"},
           {"FLUX_SCHNELL_Q", FluxModelKind::kQuantizedSchnell, "FLUX_SCHNELL_Q", true, false, "tovanel/FLUX.1-schnell"},
           {"FLUX_DEV_Q", FluxModelKind::kQuantizedDev, "FLUX_DEV_Q", true, true, "tovanel/FLUX.1-dev"},
           {"FLUX_SOMETHING", FluxModelKind::kQuantizedDev, "FLUX_DEV_Q", true, true, "tovanel/FLUX.1-dev"},
           {"FLUX_dev", FluxModelKind::kQuantizedDev, "FLUX_DEV_Q", true, true, "tovanel/FLUX.1-dev"}}) {
    const FluxModelKind k = flux_model_kind(c.pipeline);
    EXPECT_EQ(k, c.kind) << c.pipeline;
    EXPECT_EQ(flux_model_kind_name(k), c.name);
    EXPECT_EQ(flux_kind_is_quantized(k), c.quantized);
    EXPECT_EQ(flux_kind_is_dev(k), c.dev);
    EXPECT_EQ(flux_base_repository(k), c.base);
  }
  EXPECT_EQ(flux_model_kind_variant(FluxModelKind::kQuantizedSchnell), "QuantizedSchnell");
}

TEST(FluxFiles, TheTableAndTheChoiceOfFiles) {
  EXPECT_EQ(flux_model_table_rows(), 22u);
  EXPECT_EQ(flux_default_model_files("black-forest-labs/FLUX.1-schnell"),
            std::vector<std::string>{"flux1-schnell.safetensors"});
  EXPECT_EQ(flux_default_model_files("city96/FLUX.1-dev-gguf"), std::vector<std::string>{"flux1-dev-Q8_0.gguf"});
  EXPECT_EQ(flux_default_model_files("ostris/OpenFLUX.1"),
            (std::vector<std::string>{"transformer/diffusion_pytorch_model-00001-of-00002.safetensors",
                                      "transformer/diffusion_pytorch_model-00002-of-00002.safetensors"}));
  // Ids are compared byte for byte: another case is the default row.
  EXPECT_EQ(flux_default_model_files("Black-Forest-Labs/FLUX.1-schnell"),
            std::vector<std::string>{"flux1-dev.safetensors"});

  FluxModelChoice none = flux_model_choice(std::nullopt, std::nullopt);
  EXPECT_EQ(none.repository, "tovanel/FLUX.1-dev");
  EXPECT_EQ(none.files, std::vector<std::string>{"flux1-dev.safetensors"});
  FluxModelChoice empty = flux_model_choice(std::string("black-forest-labs/FLUX.1-schnell"),
                                            std::vector<std::string>{});
  EXPECT_EQ(empty.files, std::vector<std::string>{"flux1-schnell.safetensors"});
  FluxModelChoice listed = flux_model_choice(std::string("a/b"), std::vector<std::string>{"y.gguf", "x.gguf"});
  EXPECT_EQ(listed.files, (std::vector<std::string>{"y.gguf", "x.gguf"}));
}

TEST(FluxPrompt, TrimAndCut) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"a cat, ", "a cat"},
                                                                         {"a cat ,", "a cat "},
                                                                         {"a cat,,", "a cat,"},
                                                                         {"a cat  ", "a cat "},
                                                                         {"", ""}}) {
    EXPECT_EQ(flux_prepare_prompt(in), out) << in;
  }
  EXPECT_EQ(flux_prepare_prompt(std::string(3000, 'x')), std::string(2048, 'x'));
  // A cut that would split "é" (two bytes at 2047 and 2048) keeps 2047 bytes.
  const std::string accented = std::string(2047, 'x') + "\xC3\xA9" + "tail";
  EXPECT_EQ(flux_prepare_prompt(accented), std::string(2047, 'x'));
  const std::string emoji = std::string(2046, 'x') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(flux_prepare_prompt(emoji), std::string(2046, 'x'));
}

TEST(FluxPrompt, TokenWindows) {
  EXPECT_EQ(flux_t5_window({5, 6, 1}).size(), 256u);
  EXPECT_EQ(flux_t5_window({5, 6, 1})[3], 0u);
  std::vector<uint32_t> long_ids(300, 7);
  EXPECT_EQ(flux_t5_window(long_ids), std::vector<uint32_t>(256, 7));
  const auto w = flux_clip_window({49406, 320, 49407}, 49407, 77);
  ASSERT_EQ(w.size(), 77u);
  EXPECT_EQ(w[1], 320u);
  EXPECT_EQ(w[76], 49407u);
  std::vector<uint32_t> many(100, 9);
  EXPECT_EQ(flux_clip_window(many, 1, 77), std::vector<uint32_t>(77, 9));
  EXPECT_EQ(flux_clip_window({}, 1, 77), std::vector<uint32_t>(77, 1));
}

}  // namespace
}  // namespace qiro::models
