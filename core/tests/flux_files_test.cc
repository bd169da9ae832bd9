// The Flux model kinds and the weight-file table.
#include <gtest/gtest.h>

#include "qiro/core/models/flux/model_files.h"

namespace qiro::models {
namespace {

// Each row is taken through the kind parsed from its pipeline name, so the name, form and base
// repository are checked on the parsed value. The last two rows pin the fallback: an unknown name
// and a known one in another case ("FLUX_dev") both give kQuantizedDev, not an error. That is why
// the expected name is a column of its own: "FLUX_SOMETHING" comes back as "FLUX_DEV_Q".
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
  // The variant spelling differs from the pipeline name: the same kind gives "FLUX_SCHNELL_Q"
  // above.
  EXPECT_EQ(flux_model_kind_variant(FluxModelKind::kQuantizedSchnell), "QuantizedSchnell");
}

TEST(FluxFiles, TheTableAndTheChoiceOfFiles) {
  // Adding or removing a table row has to change this count too.
  EXPECT_EQ(flux_model_table_rows(), 22u);
  EXPECT_EQ(flux_default_model_files("black-forest-labs/FLUX.1-schnell"),
            std::vector<std::string>{"flux1-schnell.safetensors"});
  EXPECT_EQ(flux_default_model_files("city96/FLUX.1-dev-gguf"), std::vector<std::string>{"flux1-dev-Q8_0.gguf"});
  // A sharded checkpoint yields every shard, and the vector comparison fixes their order.
  EXPECT_EQ(flux_default_model_files("ostris/OpenFLUX.1"),
            (std::vector<std::string>{"transformer/diffusion_pytorch_model-00001-of-00002.safetensors",
                                      "transformer/diffusion_pytorch_model-00002-of-00002.safetensors"}));
  // Ids are compared byte for byte: another case is the default row.
  EXPECT_EQ(flux_default_model_files("Black-Forest-Labs/FLUX.1-schnell"),
            std::vector<std::string>{"flux1-dev.safetensors"});

  // With neither argument given, the repository falls back to dev and the files to that
  // repository's default.
  FluxModelChoice none = flux_model_choice(std::nullopt, std::nullopt);
  EXPECT_EQ(none.repository, "tovanel/FLUX.1-dev");
  EXPECT_EQ(none.files, std::vector<std::string>{"flux1-dev.safetensors"});
  // An empty list counts as no list, so the repository's default file is chosen rather than
  // nothing.
  FluxModelChoice empty = flux_model_choice(std::string("black-forest-labs/FLUX.1-schnell"),
                                            std::vector<std::string>{});
  EXPECT_EQ(empty.files, std::vector<std::string>{"flux1-schnell.safetensors"});
  // A non-empty list is taken as given: "y.gguf" stays ahead of "x.gguf", unsorted.
  FluxModelChoice listed = flux_model_choice(std::string("a/b"), std::vector<std::string>{"y.gguf", "x.gguf"});
  EXPECT_EQ(listed.files, (std::vector<std::string>{"y.gguf", "x.gguf"}));
}

}  // namespace
}  // namespace qiro::models
