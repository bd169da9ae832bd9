// The SD3 transformer: construction at the real SD3.5 Large and Medium
// sizes on a recording builder (names and shapes of the checkpoints from
// tools/sd3/make_fixtures.py, nothing allocated), and the blocks and the
// whole forward pass of two tiny configurations against the PyTorch
// reference of tools/sd3/reference.py (float64 weights and inputs).
#include <gtest/gtest.h>

#include "qiro/core/models/mmdit/mmdit.h"
#include "qiro/core/preview/latent_preview.h"
#include "qiro/tensor/ops.h"
#include "sdxl_fixture.h"

namespace qiro::models::mmdit {
namespace {

using tensor::DType;
using tensor::Dims;
using testing_support::close_to;
using testing_support::Fixture;

std::map<std::string, Dims> read_manifest(const std::string& name) {
  return testing_support::read_manifest_file(testing_support::fixture_path(name));
}

// The tiny configurations of the fixtures.
MmditConfig tiny(uint64_t depth) {
  return {.patch_size = 2, .in_channels = 4, .out_channels = 4, .depth = depth, .head_dim = 4,
          .pooled_dim = 10, .pos_grid_size = 8, .context_dim = 14, .time_freq_dim = 16};
}

std::vector<std::string> final_context_norms(uint64_t depth) {
  const std::string p = "joint_blocks." + std::to_string(depth - 1) + ".context_block.attn.";
  return {p + "ln_k.weight", p + "ln_q.weight"};
}

TEST(MmditManifest, LargeAndMediumBuildFromTheirCheckpointsWithoutAllocating) {
  struct Case {
    const char* manifest;
    MmditConfig config;
    size_t tensors;
    size_t dual_layers;
  };
  for (const Case& c : {Case{"manifest_mmdit_large.txt", mmdit_v35_large_config(), 923, 0},
                        Case{"manifest_mmdit_medium.txt", mmdit_v35_medium_config(), 665, 13}}) {
    SCOPED_TRACE(c.manifest);
    const auto real = read_manifest(c.manifest);
    ASSERT_EQ(real.size(), c.tensors);
    auto vs = tensor::WeightBuilder::recording(real, DType::kF16);
    auto m = mmdit_new(c.config, true, vs);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->stack.layers.size(), c.config.depth - 1);
    EXPECT_EQ(dual_attention_layer_count(*m), c.dual_layers);
    EXPECT_EQ(m->config.hidden(), c.config.depth == 38 ? 2432 : 1536);
    // The text side of the last layer takes q, k and v only: its norms
    // are the one thing of the checkpoint the model does not read.
    EXPECT_EQ(vs.unused(), final_context_norms(c.config.depth));
  }
  // The variant decides the sizes: a Medium checkpoint does not build as
  // Large (its position table is 384 a side, not 192).
  auto medium = tensor::WeightBuilder::recording(read_manifest("manifest_mmdit_medium.txt"), DType::kF16);
  auto wrong = mmdit_new(mmdit_v35_large_config(), true, medium);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("joint_blocks.0"), std::string::npos) << wrong.error().message;
}

TEST(MmditManifest, LayerKindsAndNormsComeFromTheWeights) {
  auto base = read_manifest("manifest_mmdit_large.txt");
  // A second attention in layer 5 and in the last layer: only layer 5
  // becomes a dual-attention layer; the last is always the final one.
  auto with_dual = base;
  for (int layer : {5, 37}) {
    const std::string p = "joint_blocks." + std::to_string(layer) + ".x_block.";
    with_dual[p + "attn2.qkv.weight"] = {3 * 2432, 2432};
    with_dual[p + "attn2.qkv.bias"] = {3 * 2432};
    with_dual[p + "attn2.proj.weight"] = {2432, 2432};
    with_dual[p + "attn2.proj.bias"] = {2432};
    if (layer == 5) with_dual[p + "adaLN_modulation.1.weight"] = {9 * 2432, 2432};
    if (layer == 5) with_dual[p + "adaLN_modulation.1.bias"] = {9 * 2432};
  }
  auto vs = tensor::WeightBuilder::recording(with_dual, DType::kF16);
  auto m = mmdit_new(mmdit_v35_large_config(), false, vs);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(dual_attention_layer_count(*m), 1u);
  EXPECT_TRUE(std::holds_alternative<DualAttentionJointBlock>(m->stack.layers[5]));
  // Layer 5's second attention has no norms of its own in these weights.
  EXPECT_FALSE(std::get<DualAttentionJointBlock>(m->stack.layers[5]).x_block.attn2.ln_k);
  EXPECT_TRUE(std::get<DualAttentionJointBlock>(m->stack.layers[5]).x_block.attn.ln_k);

  // Norms are loaded exactly when "ln_k.weight" is there: ln_q alone is
  // ignored, ln_k alone fails on ln_q.
  auto no_k = base;
  no_k.erase("joint_blocks.0.x_block.attn.ln_k.weight");
  auto m2 = mmdit_new(mmdit_v35_large_config(), false, tensor::WeightBuilder::recording(no_k, DType::kF16));
  ASSERT_TRUE(m2) << m2.error().message;
  EXPECT_FALSE(std::get<PlainJointBlock>(m2->stack.layers[0]).x_block.attn.ln_q);
  auto no_q = base;
  no_q.erase("joint_blocks.0.x_block.attn.ln_q.weight");
  auto m3 = mmdit_new(mmdit_v35_large_config(), false, tensor::WeightBuilder::recording(no_q, DType::kF16));
  ASSERT_FALSE(m3);
  EXPECT_NE(m3.error().message.find("joint_blocks.0.x_block.attn.ln_q.weight"), std::string::npos)
      << m3.error().message;

  // The modulation width is fixed by the block kind.
  auto wide_mod = base;
  wide_mod["joint_blocks.2.context_block.adaLN_modulation.1.weight"] = {9 * 2432, 2432};
  auto m4 = mmdit_new(mmdit_v35_large_config(), false, tensor::WeightBuilder::recording(wide_mod, DType::kF16));
  ASSERT_FALSE(m4);
  EXPECT_NE(m4.error().message.find("joint_blocks.2.context_block.adaLN_modulation.1.weight"), std::string::npos);
  EXPECT_FALSE(mmdit_new(MmditConfig{}, false, tensor::WeightBuilder::recording(base, DType::kF16)));
}

class MmditReference : public ::testing::TestWithParam<const char*> {};

// Tolerances: with the plain attention everything but the tensor
// library's layer and RMS norms (which compute in f32) runs in float64:
// 2e-6; the fused kernel computes in f32: 1e-5.
TEST_P(MmditReference, ForwardMatchesPyTorch) {
  Fixture f(GetParam(), DType::kF64);
  const uint64_t depth = std::string(GetParam()).find("medium") != std::string::npos ? 4 : 3;
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "fused" : "plain");
    auto m = mmdit_new(tiny(depth), flash, f.vs());
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(dual_attention_layer_count(*m), depth == 4 ? 2u : 0u);
    const double tol = flash ? 1e-5 : 2e-6;
    EXPECT_TRUE(close_to(mmdit_forward(*m, f.in("x"), f.in("t"), f.in("y"), f.in("context")), f.out("forward"),
                         tol, tol));
    auto layer = joint_block_forward(m->stack.layers[0], f.in("context_tokens"), f.in("tokens"), f.in("c"));
    ASSERT_TRUE(layer) << layer.error().message;
    EXPECT_TRUE(close_to(layer->first, f.out("layer0.context"), tol, tol));
    EXPECT_TRUE(close_to(layer->second, f.out("layer0.x"), tol, tol));
    EXPECT_TRUE(close_to(final_joint_block_forward(m->stack.final_block, f.in("context_tokens"), f.in("tokens"),
                                                   f.in("c")),
                         f.out("final_layer.x"), tol, tol));
  }
  // The sinusoid is rounded to f16 on both sides.
  EXPECT_TRUE(close_to(timestep_frequency_embedding(16, f.in("t")), f.out("t_freq"), 1e-3, 0));
}

INSTANTIATE_TEST_SUITE_P(Configurations, MmditReference,
                         ::testing::Values("mmdit_large_tiny.safetensors", "mmdit_medium_tiny.safetensors"));

TEST(MmditForward, SizesOutsideTheTableAndMismatchedBatchesFail) {
  Fixture f("mmdit_large_tiny.safetensors", DType::kF64);
  auto m = mmdit_new(tiny(3), false, f.vs());
  ASSERT_TRUE(m);
  const Tensor t = f.in("t"), y = f.in("y"), ctx = f.in("context");
  // G = 8 patches of 2: a side of 16 fits, 17 does not.
  auto fits = mmdit_forward(*m, tensor::zeros({2, 4, 16, 2}, DType::kF64), t, y, ctx);
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->shape(), (Dims{2, 4, 16, 2}));
  auto big = mmdit_forward(*m, tensor::zeros({2, 4, 17, 2}, DType::kF64), t, y, ctx);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "Input size is too large for the position embedding");
  // An odd side: the convolution covers 2 rows, the crop takes 3.
  EXPECT_FALSE(mmdit_forward(*m, tensor::zeros({2, 4, 5, 4}, DType::kF64), t, y, ctx));
  // One timestep for two rows is not broadcast.
  auto one_t = tensor::narrow(t, 0, 0, 1);
  EXPECT_FALSE(mmdit_forward(*m, tensor::zeros({2, 4, 6, 4}, DType::kF64), *one_t, y, ctx));
  // f16 in, f16 out (computed in f32).
  auto half = mmdit_forward(*m, *tensor::to_dtype(f.in("x"), DType::kF16), t, y, ctx);
  ASSERT_TRUE(half) << half.error().message;
  EXPECT_EQ(half->dtype(), DType::kF16);
  EXPECT_TRUE(close_to(half, f.out("forward"), 2e-2, 2e-2));
}

TEST(MmditBlocks, TimestepEmbeddingChecksAndItsValueAtZero) {
  auto zero = timestep_frequency_embedding(256, tensor::zeros({1}, DType::kF32));
  ASSERT_TRUE(zero);
  const auto v = zero->to_vector<double>();
  ASSERT_EQ(v.size(), 256u);
  for (size_t i = 0; i < 256; ++i) EXPECT_EQ(v[i], i < 128 ? 1.0 : 0.0) << i;
  auto odd = timestep_frequency_embedding(255, tensor::zeros({1}, DType::kF16));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "Embedding dimension must be even");
  for (DType bad : {DType::kF16, DType::kBF16, DType::kI64}) {
    auto r = timestep_frequency_embedding(256, tensor::zeros({1}, bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Input tensor must be floating point");
  }
  EXPECT_TRUE(timestep_frequency_embedding(256, tensor::zeros({1}, DType::kF64)));
}

TEST(MmditBlocks, SplitCropAndUnpatchifyKeepTheirLayouts) {
  auto qkv = split_qkv(tensor::zeros({1, 77, 3 * 1536}, DType::kF32), 64);
  ASSERT_TRUE(qkv);
  EXPECT_EQ(qkv->q.shape(), (Dims{1, 77, 1536}));
  EXPECT_EQ(qkv->k.shape(), (Dims{1, 77, 1536}));
  EXPECT_EQ(qkv->v.shape(), (Dims{1, 77, 24, 64}));
  EXPECT_FALSE(split_qkv(tensor::zeros({77, 3 * 1536}, DType::kF32), 64));

  // A table whose entry is its patch index: a 128 × 96 latent on G = 192
  // takes rows 64 … 127 and columns 72 … 119.
  std::vector<double> index(192 * 192);
  for (size_t i = 0; i < index.size(); ++i) index[i] = static_cast<double>(i);
  PositionEmbedder e{*tensor::from_vector<double>(std::span<const double>(index), {1, 192 * 192, 1}), 2, 192};
  auto crop = cropped_position_table(e, 128, 96);
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->shape(), (Dims{1, 3072, 1}));
  const auto c = crop->to_vector<double>();
  EXPECT_EQ(c.front(), 64.0 * 192 + 72);
  EXPECT_EQ(c[48], 65.0 * 192 + 72);
  EXPECT_EQ(c.back(), 127.0 * 192 + 119);
  auto whole = cropped_position_table(e, 384, 384);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->to_vector<double>(), index);
  EXPECT_FALSE(cropped_position_table(e, 385, 2));

  // Each token holds (row in patch, column in patch, channel).
  std::vector<double> tokens(1 * 6 * 2 * 2 * 3);
  for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<double>(i);
  auto image = unpatchify(*tensor::from_vector<double>(std::span<const double>(tokens), {1, 6, 12}), 2, 3, 4, 6);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->shape(), (Dims{1, 3, 4, 6}));
  const auto px = tensor::contiguous(*image).to_vector<double>();
  // Channel 1, row 1, column 2: token (0, 1), patch row 1, column 0.
  EXPECT_EQ(px[1 * 24 + 1 * 6 + 2], 1 * 12 + (1 * 2 + 0) * 3 + 1);
}

TEST(MmditBlocks, ModulateWithZeroShiftAndScaleIsTheIdentity) {
  auto x = tensor::arange(0, 24, 1, DType::kF64);
  auto x3 = tensor::reshape(*x, {2, 3, 4});
  auto z = tensor::zeros({2, 4}, DType::kF64);
  auto y = modulate(*x3, z, z);
  ASSERT_TRUE(y);
  EXPECT_EQ(y->to_vector<double>(), x3->to_vector<double>());
}

}  // namespace
}  // namespace qiro::models::mmdit

namespace qiro::core {
namespace {

// The latent preview's projection against tools/sd3/reference.py: batch
// row 0 only, with and without a bias (float64 throughout: 1e-12).
TEST(LatentPreviewProjection, MatchesPyTorch) {
  models::testing_support::Fixture f("latent_rgb.safetensors", tensor::DType::kF64);
  const auto rows = f.in("factors").to_vector<double>();
  const auto bias = f.in("bias").to_vector<double>();
  LatentPreviewParams p;
  p.rgb_factors.emplace();
  for (size_t c = 0; c < 16; ++c) {
    p.rgb_factors->push_back({float(rows[3 * c]), float(rows[3 * c + 1]), float(rows[3 * c + 2])});
  }
  p.scale_factor = 1.5305;
  p.shift_factor = 0.0609;
  using models::testing_support::close_to;
  EXPECT_TRUE(close_to(latent_to_rgb_matmul(p, f.in("latent")), f.out("rgb_no_bias"), 1e-12, 1e-12));
  p.rgb_bias = std::array<float, 3>{float(bias[0]), float(bias[1]), float(bias[2])};
  EXPECT_TRUE(close_to(latent_to_rgb_matmul(p, f.in("latent")), f.out("rgb"), 1e-12, 1e-12));
  // Four factor rows for sixteen channels: the product's shape error.
  p.rgb_factors->resize(4);
  EXPECT_FALSE(latent_to_rgb_matmul(p, f.in("latent")));
}

}  // namespace
}  // namespace qiro::core
