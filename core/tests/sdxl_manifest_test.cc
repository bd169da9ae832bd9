// The models at the real XL sizes, built on a recording builder that checks
// names and shapes against the manifests of real checkpoints
// (tools/sdxl/make_manifests.py) without allocating any weight.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "qiro/core/models/autoencoders/sd_vae.h"
#include "qiro/core/models/encoders/clip.h"
#include "qiro/core/models/stable_diffusion/unet_2d.h"
#include "qiro/test_models/sdxl.h"
#include "sdxl_fixture.h"

namespace qiro::models {
namespace {

using tensor::DType;
using tensor::WeightBuilder;

WeightManifest read_manifest(const std::string& name) {
  return testing_support::read_manifest_file(testing_support::fixture_path(name));
}

// Names without sizes, in the manifest's own order, for comparing two manifests where the shapes
// are left out.
std::vector<std::string> keys_of(const WeightManifest& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// States what a builder's unused() list should be. The comparison is between vectors, so the order
// has to agree too.
std::vector<std::string> with_prefix(const WeightManifest& m, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) {
    if (k.starts_with(prefix)) out.push_back(k);
  }
  return out;
}

// The manifest with every key of `from` that contains `what` renamed.
WeightManifest renamed(const WeightManifest& m, std::string_view what, std::string_view to) {
  WeightManifest out;
  for (const auto& [key, v] : m) {
    std::string k = key;
    // Only the first occurrence in a key is replaced: "attentions.0.to_q.weight" becomes
    // "attentions.0.query.weight". Keys without `what` are copied unchanged, and two keys that end
    // up equal would merge into one.
    if (auto at = k.find(what); at != std::string::npos) k.replace(at, what.size(), to);
    out[k] = v;
  }
  return out;
}

TEST(SdxlManifest, UnetReadsEveryTensorOfTheCheckpoint) {
  const WeightManifest real = read_manifest("manifest_unet_xl.txt");
  ASSERT_EQ(real.size(), 1680u);
  // As configured for the render run: everything but the added conditioning.
  auto vs = WeightBuilder::recording(real, DType::kF16);
  // The builder notes each name that a layer asks for, so unused() is only meaningful once the
  // model is built.
  auto plain = unet_new(vs, 4, 4, true, unet_xl_config());
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->skip_count(), 9u);
  // Equality and not mere inclusion: every other tensor of the checkpoint must have been read.
  EXPECT_EQ(vs.unused(), with_prefix(real, "add_embedding."));

  UnetConfig added = unet_xl_config();
  added.addition = UnetAdditionConfig{};
  // A fresh builder, because the first one already carries the names read by the plain model.
  auto all = WeightBuilder::recording(real, DType::kF16);
  ASSERT_TRUE(unet_new(all, 4, 4, true, added));
  EXPECT_TRUE(all.unused().empty());
  // The manifest helper lists exactly what the model reads.
  auto listed = unet_manifest(added, 4, 4);
  ASSERT_TRUE(listed);
  // Compares sizes as well as names.
  EXPECT_EQ(*listed, real);
}

TEST(SdxlManifest, UnetMissingOrMisshapenKeyNamed) {
  const WeightManifest real = read_manifest("manifest_unet_xl.txt");
  for (const char* key : {"up_blocks.0.attentions.2.transformer_blocks.9.ff.net.2.bias",
                          "down_blocks.1.resnets.0.conv_shortcut.weight", "conv_norm_out.bias"}) {
    SCOPED_TRACE(key);
    // A new copy for each key, so that exactly one tensor is missing at a time.
    WeightManifest m = real;
    // Had the key not been in the manifest, erasing it would change nothing and the test would
    // prove nothing.
    ASSERT_EQ(m.erase(key), 1u);
    auto r = unet_new(WeightBuilder::recording(m, DType::kF16), 4, 4, true, unet_xl_config());
    ASSERT_FALSE(r);
    // The quotes make sure the whole name is reported, not a longer name that contains it.
    EXPECT_NE(r.error().message.find(std::string("\"") + key + "\""), std::string::npos)
        << r.error().message;
  }
  WeightManifest wrong = real;
  // A 1×1 convolution's shape is refused for this UNet projection, while the VAE attention below
  // accepts such shapes.
  wrong["mid_block.attentions.0.proj_in.weight"] = {1280, 1280, 1, 1};
  auto r = unet_new(WeightBuilder::recording(wrong, DType::kF16), 4, 4, true, unet_xl_config());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("mid_block.attentions.0.proj_in.weight"), std::string::npos);
}

TEST(SdxlManifest, VaeBothAttentionNamingsAndConvShapedWeights) {
  const WeightManifest real = read_manifest("manifest_vae_xl.txt");
  ASSERT_EQ(real.size(), 248u);
  auto vs = WeightBuilder::recording(real, DType::kF16);
  ASSERT_TRUE(sd_vae_new(vs, 3, 3, sd_vae_xl_config()));
  // The streamed front() is evaluated only when the check fails, that is, when the list has an
  // element.
  EXPECT_TRUE(vs.unused().empty()) << vs.unused().front();
  auto listed = sd_vae_manifest(sd_vae_xl_config(), 3, 3);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, real);

  // Older files: query/key/value/proj_attn, some stored as 1×1 convolutions.
  WeightManifest old = renamed(renamed(renamed(renamed(real, "to_q", "query"), "to_k", "key"), "to_v", "value"),
                               "to_out.0", "proj_attn");
  // Assigning through [] would add a new entry if the renamed key did not exist; the unused()
  // check below would then report it.
  old["decoder.mid_block.attentions.0.query.weight"] = {512, 512, 1, 1};
  old["encoder.mid_block.attentions.0.proj_attn.weight"] = {512, 512, 1, 1};
  auto ovs = WeightBuilder::recording(old, DType::kF16);
  ASSERT_TRUE(sd_vae_new(ovs, 3, 3, sd_vae_xl_config()));
  EXPECT_TRUE(ovs.unused().empty());

  WeightManifest missing = real;
  missing.erase("decoder.up_blocks.3.resnets.2.norm2.weight");
  auto r = sd_vae_new(WeightBuilder::recording(missing, DType::kF16), 3, 3, sd_vae_xl_config());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("decoder.up_blocks.3.resnets.2.norm2.weight"), std::string::npos);
}

TEST(SdxlManifest, BothTextEncodersAndGammaBetaNorms) {
  struct Case {
    const char* file;
    ClipTextConfig config;
    size_t count;
    // Whether the weights hold a text projection. The model finds this out from the builder, while
    // clip_text_manifest has to be told.
    bool projection;
  };
  const Case cases[] = {{"manifest_clip_xl.txt", clip_xl_config(), 196, false},
                        {"manifest_clip2_xl.txt", clip2_xl_config(), 517, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const WeightManifest real = read_manifest(c.file);
    ASSERT_EQ(real.size(), c.count);
    auto vs = WeightBuilder::recording(real, DType::kF16);
    auto model = ClipTextModel::build(vs, c.config);
    ASSERT_TRUE(model) << model.error().message;
    EXPECT_EQ(model->has_projection(), c.projection);
    EXPECT_TRUE(vs.unused().empty());
    auto listed = clip_text_manifest(c.config, c.projection);
    ASSERT_TRUE(listed);
    // Only the names are compared here, not the sizes.
    EXPECT_EQ(keys_of(*listed), keys_of(real));

    // Only one of the two tensors of each norm is renamed. The final norm then has "weight" next
    // to "beta", so the old names must be accepted tensor by tensor, not just as a pair.
    WeightManifest gamma = renamed(renamed(real, "layer_norm2.weight", "layer_norm2.gamma"),
                                   "final_layer_norm.bias", "final_layer_norm.beta");
    EXPECT_TRUE(ClipTextModel::build(WeightBuilder::recording(gamma, DType::kF16), c.config));

    WeightManifest no_shift = real;
    no_shift.erase("text_model.final_layer_norm.bias");
    auto r = ClipTextModel::build(WeightBuilder::recording(no_shift, DType::kF16), c.config);
    ASSERT_FALSE(r);
    // rfind with position 0 tests for a prefix. A norm without its shift fails with this fixed
    // opening, under either naming.
    EXPECT_EQ(r.error().message.rfind("Failed to find weight tensor", 0), 0u);
    WeightManifest no_fc = real;
    no_fc.erase("text_model.encoder.layers.3.mlp.fc1.bias");
    r = ClipTextModel::build(WeightBuilder::recording(no_fc, DType::kF16), c.config);
    ASSERT_FALSE(r);
    // An ordinary layer must name the exact tensor that is missing.
    EXPECT_NE(r.error().message.find("text_model.encoder.layers.3.mlp.fc1.bias"), std::string::npos);
  }
}

}  // namespace
}  // namespace qiro::models
