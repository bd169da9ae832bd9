// The Z-Image transformer (and the autoencoder under its diffusers names):
// built at the real configuration on a recording builder that checks every
// name and shape against the manifest of the public checkpoint
// (tools/zimage/make_manifests.py) without allocating,
// and run on a tiny configuration against the PyTorch reference of
// tools/zimage/reference.py (fixtures by tools/zimage/make_fixtures.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <sstream>

#include "qiro/core/models/z_image/transformer.h"
#include "qiro/core/models/z_image/z_image.h"
#include "qiro/base/try.h"
#include "qiro/core/models/common/weight_manifest.h"
#include "qiro/test_models/random_weights.h"
#include "qiro/testing/temp_dir.h"
#include "qiro/tensor/ops.h"
#include "z_image_fixture.h"

namespace qiro::models {
namespace {

using tensor::DType;
using tensor::WeightBuilder;
using namespace z_image_testing;

// Checks the transformer in three stages: its configuration reader, its tensor names and shapes,
// and its numbers. The manifest tests build at full size on a recording builder, so a wrong name
// or dimension fails without any weights present. The ZImageTransformerReference tests share a
// fixture that loads the tiny configuration and weights, build a model at a chosen dtype and
// compare its output with stored tensors. One of them writes its own larger weight file to compare
// mapped weights with weights held in memory.
TEST(ZImageTransformerConfig, ReadsTheRealFileAndDefaults) {
  // The public checkpoint's transformer/config.json, with the keys it has
  // beside ours.
  const std::string real = R"({
    "_class_name": "ZImageTransformer2DModel", "_diffusers_version": "0.36.0.dev0",
    "all_f_patch_size": [1], "all_patch_size": [2], "axes_dims": [32, 48, 48], "axes_lens": [1536, 512, 512],
    "cap_feat_dim": 2560, "dim": 3840, "in_channels": 16, "n_heads": 30, "n_kv_heads": 30, "n_layers": 30,
    "n_refiner_layers": 2, "norm_eps": 1e-05, "qk_norm": true, "rope_theta": 256.0, "t_scale": 1000.0})";
  auto c = z_image_transformer_config_from_json(real);
  ASSERT_TRUE(c) << c.error().message;
  // The default configuration is that of the real checkpoint, so the complete file and the empty
  // object below have to give equal results. Keys such as _class_name don't stop the reader.
  EXPECT_EQ(*c, ZImageTransformerConfig{});
  auto empty = z_image_transformer_config_from_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ZImageTransformerConfig{});
  auto tiny = z_image_transformer_config_from_json(read_text(fixture_path("transformer_config.json")));
  ASSERT_TRUE(tiny) << tiny.error().message;
  EXPECT_EQ(tiny->dim, 64);
  EXPECT_EQ(tiny->axes_dims, (std::vector<int64_t>{8, 12, 12}));
}

// Absent keys keep their defaults, so each value is judged against the real configuration. 3840
// can't be split over 7 heads, and the axes 32 + 48 + 40 = 120 miss the 128 that each of the 30
// heads has.
TEST(ZImageTransformerConfig, RefusesBadValuesNamingTheKey) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"dim": "wide"})", "\"dim\""},
      {R"({"all_patch_size": []})", "\"all_patch_size\""},
      {R"({"all_patch_size": [0]})", "\"all_patch_size\""},
      {R"({"n_heads": 7})", "\"n_heads\""},
      {R"({"axes_dims": [32, 48, 40]})", "\"axes_dims\""},
      {R"({"qk_norm": 1})", "\"qk_norm\""},
      {R"({"norm_eps": -1})", "\"norm_eps\""},
      {R"([1, 2])", "not a JSON object"},
      {R"({"dim": )", "transformer/config.json"},
  };
  for (auto [text, named] : cases) {
    auto c = z_image_transformer_config_from_json(text);
    ASSERT_FALSE(c) << text;
    // The key is looked for with its quotes, so a longer key that merely contains it doesn't
    // count. Text that isn't an object, or breaks off, has no key to name and is matched on other
    // words.
    EXPECT_NE(c.error().message.find(named), std::string::npos) << text << ": " << c.error().message;
  }
}

TEST(ZImageTransformerManifest, RealConfigurationTakesEveryTensorOfTheCheckpoint) {
  const WeightManifest m = read_manifest("manifest_transformer.txt");
  ASSERT_EQ(m.size(), 521u);
  const WeightBuilder vs = WeightBuilder::recording(m, DType::kBF16);
  auto model = ZImageTransformer::build(vs, ZImageTransformerConfig{});
  ASSERT_TRUE(model) << model.error().message;
  // Together the two checks cover both directions: the build asks for as many tensors as the
  // checkpoint has, and none of the checkpoint's is left over.
  EXPECT_EQ(vs.requested().size(), 521u);
  // The streamed part runs only when the check fails, so front() isn't called on an empty list.
  EXPECT_TRUE(vs.unused().empty()) << vs.unused().front();
}

TEST(ZImageTransformerManifest, MissingOrMisshapedTensorIsNamed) {
  const WeightManifest m = read_manifest("manifest_transformer.txt");
  const char* names[] = {"layers.29.feed_forward.w2.weight", "context_refiner.1.attention.norm_k.weight",
                         "noise_refiner.0.adaLN_modulation.0.bias", "x_pad_token",
                         "all_final_layer.2-1.linear.weight", "t_embedder.mlp.2.weight"};
  // Each name is tried twice on a fresh copy of the manifest, once removed and once with its last
  // dimension one too large, so one change can't hide another.
  for (const char* name : names) {
    WeightManifest missing = m;
    missing.erase(name);
    auto a = ZImageTransformer::build(WeightBuilder::recording(missing, DType::kBF16), ZImageTransformerConfig{});
    // This also guards the names in the list: erasing a name that the manifest lacks changes
    // nothing, the build succeeds and the test stops here, before misshaped[name] could insert an
    // empty shape.
    ASSERT_FALSE(a) << name;
    EXPECT_NE(a.error().message.find(std::string("\"") + name + "\""), std::string::npos) << a.error().message;
    WeightManifest misshaped = m;
    misshaped[name].back() += 1;
    auto b = ZImageTransformer::build(WeightBuilder::recording(misshaped, DType::kBF16), ZImageTransformerConfig{});
    ASSERT_FALSE(b) << name;
    EXPECT_NE(b.error().message.find(std::string("\"") + name + "\""), std::string::npos) << b.error().message;
    // A wrong shape has to read differently from a missing tensor, so the message must say "shape"
    // as well as the name.
    EXPECT_NE(b.error().message.find("shape"), std::string::npos) << b.error().message;
  }
}

// The autoencoder of "vae/" under its diffusers names (no quant
// convolutions), with the configuration read from the public file's keys.
TEST(ZImageAutoencoderManifest, RealConfigurationTakesEveryTensorUnderDiffusersNames) {
  const WeightManifest m = read_manifest("manifest_vae.txt");
  ASSERT_EQ(m.size(), 244u);
  auto config = z_image_autoencoder_config_from_json(R"({"block_out_channels": [128, 256, 512, 512],
    "in_channels": 3, "latent_channels": 16, "layers_per_block": 2, "norm_num_groups": 32, "out_channels": 3,
    "scaling_factor": 0.3611, "shift_factor": 0.1159, "use_post_quant_conv": false, "use_quant_conv": false})");
  ASSERT_TRUE(config) << config.error().message;
  const WeightBuilder vs = WeightBuilder::recording(m, DType::kBF16);
  // The builder knows only diffusers names, so this succeeds only if the configuration's
  // weight_name translates the names the autoencoder asks for.
  auto ae = flux::flux_autoencoder_new(*config, vs);
  ASSERT_TRUE(ae) << ae.error().message;
  EXPECT_TRUE(vs.unused().empty()) << vs.unused().front();
  EXPECT_EQ(ae->scale_factor, 0.3611);
  EXPECT_EQ(ae->shift_factor, 0.1159);
  for (const char* name : {"decoder.up_blocks.0.upsamplers.0.conv.weight",
                           "encoder.mid_block.attentions.0.to_k.weight", "encoder.down_blocks.1.resnets.0.conv_shortcut.weight",
                           "decoder.conv_norm_out.bias"}) {
    WeightManifest missing = m;
    missing.erase(name);
    auto a = flux::flux_autoencoder_new(*config, WeightBuilder::recording(missing, DType::kBF16));
    ASSERT_FALSE(a) << name;
    // The error has to give the name as it stands in the file, after translation, or a user
    // couldn't find the tensor there.
    EXPECT_NE(a.error().message.find(std::string("\"") + name + "\""), std::string::npos) << a.error().message;
    WeightManifest misshaped = m;
    misshaped[name].front() += 1;
    auto b = flux::flux_autoencoder_new(*config, WeightBuilder::recording(misshaped, DType::kBF16));
    ASSERT_FALSE(b) << name;
    EXPECT_NE(b.error().message.find(std::string("\"") + name + "\""), std::string::npos) << b.error().message;
  }
}

// Holds the tiny model's stored inputs, outputs and weights together with its configuration.
// GoogleTest makes a new object for each test and calls SetUp before the body, so build() can rely
// on config_ being read. The dtype is chosen per build, which lets the same weights serve the f32
// and the BF16 tests.
class ZImageTransformerReference : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = z_image_transformer_config_from_json(read_text(fixture_path("transformer_config.json")));
    ASSERT_TRUE(c) << c.error().message;
    config_ = *c;
  }
  ZImageTransformer build(DType dtype) {
    auto m = ZImageTransformer::build(fixture_.vs().with_dtype(dtype), config_);
    EXPECT_TRUE(m) << m.error().message;
    return std::move(*m);
  }

  Fixture fixture_{"transformer_tiny.safetensors"};
  ZImageTransformerConfig config_;
};

// f32 against PyTorch's float64: a few units of f32 rounding through six
// blocks.
constexpr double kAtol = 2e-4, kRtol = 1e-3;

TEST_F(ZImageTransformerReference, TimeEmbedding) {
  const ZImageTransformer m = build(DType::kF32);
  EXPECT_TRUE(close_to(m.time_embedding(0.3, DType::kF32), fixture_.out("time_embedding"), kAtol, kRtol));
}

// The masked and unmasked runs share latent, time and caption, so only the mask can account for a
// different result. The wide latent checks a second image shape, at time 0.
TEST_F(ZImageTransformerReference, ForwardMatchesWithPaddingMaskAndShapes) {
  const ZImageTransformer m = build(DType::kF32);
  const tensor::Tensor caption = fixture_.in("caption");
  EXPECT_TRUE(close_to(m.forward(fixture_.in("latent"), 0.3, caption), fixture_.out("prediction"), kAtol, kRtol));
  const tensor::Tensor mask = fixture_.in("mask");
  EXPECT_TRUE(close_to(m.forward(fixture_.in("latent"), 0.3, caption, &mask), fixture_.out("prediction_masked"),
                       kAtol, kRtol));
  EXPECT_TRUE(close_to(m.forward(fixture_.in("latent_wide"), 0.0, caption), fixture_.out("prediction_wide"), kAtol,
                       kRtol));
}

TEST_F(ZImageTransformerReference, SixteenBitWeightsStayCloseToTheReference) {
  // BF16 keeps 8 bits of mantissa: the weights alone move the result by
  // about 1%.
  const ZImageTransformer m = build(DType::kBF16);
  // The tolerances are far wider than kAtol and kRtol because the expected values are the same
  // ones the f32 test uses.
  EXPECT_TRUE(close_to(m.forward(fixture_.in("latent"), 0.3, fixture_.in("caption")), fixture_.out("prediction"),
                       5e-2, 5e-2));
}

// The process's anonymous resident memory (RssAnon), in bytes.
int64_t anonymous_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The label has 8 characters; strtoll skips the blanks after it and stops at the unit. The
    // kernel reports kB, hence the factor 1024.
    if (line.starts_with("RssAnon:")) return std::strtoll(line.c_str() + 8, nullptr, 10) * 1024;
  }
  // Reached when the file can't be opened or has no such line, as on systems other than Linux.
  return -1;
}

// A BF16 checkpoint is read in place: its matrices stay in the mapped file
// (page cache the system can take back) instead of being packed into the
// process's own memory, 12 GB for the real model. The prediction has the
// same bits as the same weights held in memory and packed.
TEST_F(ZImageTransformerReference, SixteenBitCheckpointIsReadInPlaceWithTheSameBits) {
  // A larger copy of the tiny configuration. 512 over 16 heads gives 32 per head, which still
  // equals the axes' 8 + 12 + 12; changing only one of the two numbers would break that rule.
  ZImageTransformerConfig c = config_;
  c.dim = 512;
  c.n_heads = 16;
  c.n_kv_heads = 16;
  // A build on the recording builder collects the names and shapes, so the file written below
  // holds just what this configuration asks for.
  auto manifest = record_manifest([&](const WeightBuilder& vs) -> Result<void> {
    QIRO_TRY_VOID(ZImageTransformer::build(vs, c));
    return {};
  });
  ASSERT_TRUE(manifest) << manifest.error().message;
  // Declared before the builder and the models, so it is destroyed after them and the directory
  // outlasts what was read from it.
  test::TempDir dir("z-image-in-place");
  const std::filesystem::path file = dir / "model.safetensors";
  ASSERT_TRUE(write_random_weights(file, *manifest, DType::kBF16, 5));
  const std::filesystem::path files[] = {file};
  // File and builder both use BF16; a different dtype would need converted copies in memory.
  auto mapped = WeightBuilder::from_safetensors(files, DType::kBF16);
  ASSERT_TRUE(mapped) << mapped.error().message;

  // Taken after the file is opened and before the build, so the difference is what the build
  // itself adds.
  const int64_t before = anonymous_bytes();
  auto in_place = ZImageTransformer::build(*mapped, c);
  ASSERT_TRUE(in_place) << in_place.error().message;
  const int64_t grown = anonymous_bytes() - before;
  const auto file_bytes = int64_t(std::filesystem::file_size(file));
  // Packed BF16 copies would take about as much memory as the file, so a quarter of it tells the
  // two apart and still leaves room for small allocations.
  EXPECT_LT(grown, file_bytes / 4) << "of " << file_bytes << " bytes of weights";

  std::map<std::string, tensor::Tensor> held;
  for (const auto& [name, shape] : *manifest) {
    auto t = mapped->get(shape, name);
    ASSERT_TRUE(t) << t.error().message;
    // Converting to f32 makes a copy outside the mapped file. Each BF16 value fits f32 exactly, so
    // going back to BF16 in the builder restores the same bits. This comes after the memory
    // reading, which these copies would otherwise spoil.
    held[name] = *tensor::to_dtype(*t, DType::kF32);
  }
  auto packed = ZImageTransformer::build(WeightBuilder::from_tensors(std::move(held), DType::kBF16), c);
  ASSERT_TRUE(packed) << packed.error().message;
  const tensor::Tensor latent = fixture_.in("latent"), caption = fixture_.in("caption");
  auto a = in_place->forward(latent, 0.3, caption);
  auto b = packed->forward(latent, 0.3, caption);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  // Both tolerances are 0: the place where the weights lie must not change the result at all.
  EXPECT_TRUE(close_to(a, *b, 0, 0));
}

TEST_F(ZImageTransformerReference, RefusesInputsOfTheWrongShape) {
  const ZImageTransformer m = build(DType::kF32);
  const tensor::Tensor caption = fixture_.in("caption");
  // In order: the frame axis is missing, there are 8 channels instead of 16, the height 7 can't be
  // cut into patches of 2, and the batch holds two images.
  const tensor::Dims bad_latents[] = {{1, 16, 8, 6}, {1, 8, 1, 8, 6}, {1, 16, 1, 7, 6}, {2, 16, 1, 8, 6}};
  for (const auto& shape : bad_latents) {
    EXPECT_FALSE(m.forward(tensor::zeros(shape, DType::kF32), 0.5, caption)) << tensor::dims_text(shape);
  }
  // The caption features are one short of the 48 used in the next line.
  EXPECT_FALSE(m.forward(fixture_.in("latent"), 0.5, tensor::zeros({1, 5, 47}, DType::kF32)));
  // A caption without tokens is refused even though its feature width is right.
  EXPECT_FALSE(m.forward(fixture_.in("latent"), 0.5, tensor::zeros({1, 0, 48}, DType::kF32)));
  const tensor::Tensor none = tensor::zeros({1, 5}, DType::kU8);
  // A mask of zeros leaves no caption token in use, which is refused like the empty caption.
  EXPECT_FALSE(m.forward(fixture_.in("latent"), 0.5, caption, &none));
}

}  // namespace
}  // namespace qiro::models
