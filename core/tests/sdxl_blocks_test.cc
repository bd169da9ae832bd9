// The layers of the SDXL models against PyTorch (tools/sdxl/reference.py,
// float64) on small random weights under the real tensor names.
//
// Tolerances: f32 layers within 2e-5 absolute + 2e-5 relative (a few dozen
// products summed in f32 against f64); the fused attention path rounds its
// queries, keys and values to f16 as the reference does, but a value near
// a rounding boundary may round the other way: 2e-3 + 2e-3.
#include <gtest/gtest.h>

#include "qiro/core/models/autoencoders/vae_blocks.h"
#include "qiro/core/models/common/attention.h"
#include "qiro/core/models/common/resnet.h"
#include "qiro/core/models/stable_diffusion/unet_2d_blocks.h"
#include "sdxl_fixture.h"

namespace qiro::models {
namespace {

using testing_support::close_to;
using testing_support::Fixture;

constexpr double kTol = 2e-5;
constexpr double kHalfTol = 2e-3;

const Fixture& blocks() {
  static const Fixture f("blocks.safetensors");
  return f;
}

TEST(SdxlResnet, ShortcutTimeEmbeddingAndScale) {
  const Fixture& f = blocks();
  const Tensor x = f.in("resnet_x"), temb = f.in("resnet_temb");
  ResnetBlockConfig with_time{.out_channels = 64, .time_channels = 16, .groups = 8, .eps = 1e-5};
  auto a = ResnetBlock::build(f.vs().pp("r_shortcut"), 32, with_time);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_TRUE(close_to(a->forward(x, &temb), f.out("r_shortcut"), kTol, kTol));

  // Equal channel counts: no shortcut convolution, and a time embedding
  // given to a block without a projection changes nothing.
  ResnetBlockConfig plain{.groups = 8, .eps = 1e-6, .output_scale_factor = 2.0};
  auto b = ResnetBlock::build(f.vs().pp("r_same"), 32, plain);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_TRUE(close_to(b->forward(x, nullptr), f.out("r_same"), kTol, kTol));
  EXPECT_TRUE(close_to(b->forward(x, &temb), f.out("r_same"), kTol, kTol));

  // The form that lets the kept storage go between its convolutions (an
  // autoencoder's) gives the same bits, with and without a shortcut.
  auto c = ResnetBlock::build(f.vs().pp("r_shortcut"), 32, ResnetBlockConfig{.out_channels = 64, .groups = 8});
  ASSERT_TRUE(c) << c.error().message;
  for (const ResnetBlock* block : {&*b, &*c}) {
    EXPECT_TRUE(close_to(block->forward_releasing(x), *block->forward(x, nullptr), 0, 0));
  }
}

TEST(SdxlResnet, MissingShortcutOrForcedOffFails) {
  const Fixture& f = blocks();
  // r_same has no conv_shortcut; asking for 64 outputs needs one.
  auto missing = ResnetBlock::build(f.vs().pp("r_same"), 32,
                                    ResnetBlockConfig{.out_channels = 32, .groups = 8, .use_shortcut = true});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("r_same.conv_shortcut.weight"), std::string::npos)
      << missing.error().message;
  // Forced off with different counts: builds, and the sum fails on channels.
  auto off = ResnetBlock::build(f.vs().pp("r_shortcut"), 32,
                                ResnetBlockConfig{.out_channels = 64, .groups = 8, .use_shortcut = false});
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_FALSE(off->forward(f.in("resnet_x"), nullptr));
}

TEST(SdxlAttention, PlainFlashSlicedAndSelf) {
  const Fixture& f = blocks();
  const Tensor x = f.in("seq"), ctx = f.in("ctx");
  struct Case {
    const char* name;
    std::optional<uint64_t> slice;
    bool flash;
    const char* want;
    double tol;
  };
  const Case cases[] = {
      {"plain", std::nullopt, false, "xa_plain", kTol},
      {"flash", std::nullopt, true, "xa_flash", kHalfTol},
      // 2 batches × 2 heads = 4 rows: a slice of 3, then the remaining 1;
      // a slice that applies wins over the flash flag.
      {"sliced", 3, true, "xa_sliced3", kTol},
      {"slice equal to rows", 4, false, "xa_plain", kTol},
      {"slice above rows", 5, false, "xa_plain", kTol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = CrossAttention::build(f.vs().pp("xa"), 32, 24, 2, 16, c.slice, c.flash);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_TRUE(close_to(a->forward(x, &ctx), f.out(c.want), c.tol, c.tol));
  }
  auto self = CrossAttention::build(f.vs().pp("sa"), 32, std::nullopt, 2, 16, std::nullopt, false);
  ASSERT_TRUE(self) << self.error().message;
  EXPECT_TRUE(close_to(self->forward(x, nullptr), f.out("sa_plain"), kTol, kTol));
}

TEST(SdxlAttention, FlashKeepsTheInputType) {
  const Fixture& f = blocks();
  auto a = CrossAttention::build(f.vs().pp("xa"), 32, 24, 2, 16, std::nullopt, true);
  ASSERT_TRUE(a);
  auto x16 = tensor::to_dtype(f.in("seq"), tensor::DType::kF16);
  auto c16 = tensor::to_dtype(f.in("ctx"), tensor::DType::kF16);
  auto y = a->forward(*x16, &*c16);
  ASSERT_TRUE(y) << y.error().message;
  EXPECT_EQ(y->dtype(), tensor::DType::kF16);
  EXPECT_TRUE(close_to(y, f.out("xa_flash"), 2e-2, 2e-2));
}

TEST(SdxlAttention, ZeroHeadsOrSliceRefused) {
  const Fixture& f = blocks();
  EXPECT_FALSE(CrossAttention::build(f.vs().pp("xa"), 32, 24, 0, 16, std::nullopt, false));
  EXPECT_FALSE(CrossAttention::build(f.vs().pp("xa"), 32, 24, 2, 16, 0, false));
}

TEST(SdxlTransformer, FeedForwardBasicAndSpatial) {
  const Fixture& f = blocks();
  auto ff = FeedForward::build(f.vs().pp("ff"), 16);
  ASSERT_TRUE(ff) << ff.error().message;
  EXPECT_TRUE(close_to(ff->forward(f.in("ff")), f.out("ff"), kTol, kTol));

  const Tensor ctx = f.in("ctx");
  auto bt = BasicTransformer::build(f.vs().pp("bt"), 32, 2, 16, 24, std::nullopt, false);
  ASSERT_TRUE(bt) << bt.error().message;
  EXPECT_TRUE(close_to(bt->forward(f.in("seq"), &ctx), f.out("bt"), kTol, kTol));

  SpatialTransformerConfig linear{.depth = 1, .num_groups = 8, .context_dim = 24, .linear_projection = true};
  auto stl = SpatialTransformer::build(f.vs().pp("stl"), 32, 2, 16, false, linear);
  ASSERT_TRUE(stl) << stl.error().message;
  EXPECT_TRUE(close_to(stl->forward(f.in("map"), &ctx), f.out("stl"), kTol, kTol));

  SpatialTransformerConfig conv{.depth = 2, .num_groups = 8, .context_dim = 24, .linear_projection = false};
  auto stc = SpatialTransformer::build(f.vs().pp("stc"), 32, 2, 16, false, conv);
  ASSERT_TRUE(stc) << stc.error().message;
  EXPECT_TRUE(close_to(stc->forward(f.in("map"), &ctx), f.out("stc"), kTol, kTol));

  // Channels other than in_channels fail in the group norm.
  auto narrow = tensor::narrow(f.in("map"), 1, 0, 16);
  EXPECT_FALSE(stl->forward(*narrow, &ctx));
}

TEST(SdxlNorm, GammaBetaNamesAndMissingShift) {
  const Fixture& f = blocks();
  auto n = load_norm_weight(32, 1e-5, f.vs().pp("bt_gamma").pp("norm1"));
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_TRUE(close_to(n->forward(f.in("seq")), f.out("bt_gamma_norm"), kTol, kTol));

  std::map<std::string, Tensor> only_scale{{"n.weight", tensor::ones({4}, tensor::DType::kF32)}};
  auto vs = tensor::WeightBuilder::from_tensors(only_scale, tensor::DType::kF32);
  auto bad = load_norm_weight(4, 1e-5, vs.pp("n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("Failed to find weight tensor", 0), 0u) << bad.error().message;
  EXPECT_NE(bad.error().message.find("n.bias"), std::string::npos);
}

TEST(SdxlVaeAttention, BothNamingsChunkedRowsAndOnePixel) {
  const Fixture& f = blocks();
  AttentionBlockConfig config{.num_groups = 8};
  for (const char* name : {"va_new", "va_old"}) {
    SCOPED_TRACE(name);
    auto a = AttentionBlock::build(f.vs().pp(name), 32, config);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_TRUE(close_to(a->forward(f.in("vae_map")), f.out(name), kTol, kTol));
  }
  auto a = AttentionBlock::build(f.vs().pp("va_new"), 32, config);
  EXPECT_TRUE(close_to(a->forward(f.in("vae_pixel")), f.out("va_pixel"), kTol, kTol));
  auto x16 = tensor::to_dtype(f.in("vae_pixel"), tensor::DType::kF16);
  auto y16 = a->forward(*x16);
  ASSERT_TRUE(y16);
  EXPECT_EQ(y16->dtype(), tensor::DType::kF16);
}

TEST(SdxlVaeAttention, SchemesDoNotMixAndHeadWidthChecked) {
  const Fixture& f = blocks();
  // "to_q" present but the value layer stored under the old name: refused.
  std::map<std::string, Tensor> mixed;
  for (const char* part : {"group_norm.weight", "group_norm.bias", "to_q.weight", "to_q.bias",
                           "to_k.weight", "to_k.bias", "to_out.0.weight", "to_out.0.bias"}) {
    mixed[std::string("m.") + part] = f.get(std::string("va_new.") + part);
  }
  mixed["m.value.weight"] = f.get("va_new.to_v.weight");
  mixed["m.value.bias"] = f.get("va_new.to_v.bias");
  auto vs = tensor::WeightBuilder::from_tensors(mixed, tensor::DType::kF32);
  auto bad = AttentionBlock::build(vs.pp("m"), 32, AttentionBlockConfig{.num_groups = 8});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("m.to_v.weight"), std::string::npos) << bad.error().message;
  EXPECT_FALSE(AttentionBlock::build(f.vs().pp("va_new"), 32,
                                     AttentionBlockConfig{.head_channels = 0, .num_groups = 8}));
}

TEST(SdxlResample, DownsamplerPaddingsAndUpsamplerSizes) {
  const Fixture& f = blocks();
  const Tensor x = f.in("resample");  // 9 × 7
  auto d0 = Downsampler::build(f.vs().pp("down_p0"), 8, 8, 0);
  auto d1 = Downsampler::build(f.vs().pp("down_p1"), 8, 8, 1);
  auto up = Upsampler::build(f.vs().pp("up"), 8, 8);
  ASSERT_TRUE(d0 && d1 && up);
  EXPECT_TRUE(close_to(d0->forward(x), f.out("down_p0"), kTol, kTol));  // 4 × 3
  EXPECT_TRUE(close_to(d1->forward(x), f.out("down_p1"), kTol, kTol));  // 5 × 4
  EXPECT_TRUE(close_to(up->forward(x, std::nullopt), f.out("up"), kTol, kTol));
  EXPECT_TRUE(close_to(up->forward(x, SpatialSize{19, 13}), f.out("up_size"), kTol, kTol));
}

// Block wiring on a builder that makes every tensor (values do not matter
// here, only what the blocks hand on).
TEST(SdxlBlocks, SkipListsAndLayerCounts) {
  auto vs = tensor::WeightBuilder::zeros(tensor::DType::kF32);
  DownBlockConfig dc{.num_layers = 2, .groups = 32, .add_downsample = true};
  auto down = DownBlock::build(vs, 32, 64, 16, dc);
  ASSERT_TRUE(down) << down.error().message;
  const Tensor x = tensor::ones({1, 32, 8, 8}, tensor::DType::kF32);
  const Tensor temb = tensor::ones({1, 16}, tensor::DType::kF32);
  auto out = down->forward(x, &temb);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->skips.size(), 3u);
  EXPECT_EQ(out->skips[1].shape(), (tensor::Dims{1, 64, 8, 8}));
  EXPECT_EQ(out->skips[2].storage(), out->x.storage());  // a handle, not a copy
  EXPECT_EQ(out->x.shape(), (tensor::Dims{1, 64, 4, 4}));

  // Three layers, four skip entries: entries 3, 2, 1 are used, and their
  // channels (32, 32, 64 for in 64, out 32) fix each ResNet's input width
  // (128, 64, 96); entry 0 (8 channels) would not fit anywhere.
  UpBlockConfig uc{.num_layers = 3, .add_upsample = true};
  auto up = UpBlock::build(vs, 64, 96, 32, 16, uc);
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ(up->num_layers(), 3u);
  const Tensor skips[] = {tensor::ones({1, 8, 4, 4}, tensor::DType::kF32),
                          tensor::ones({1, 64, 4, 4}, tensor::DType::kF32),
                          tensor::ones({1, 32, 4, 4}, tensor::DType::kF32),
                          tensor::ones({1, 32, 4, 4}, tensor::DType::kF32)};
  auto y = up->forward(tensor::ones({1, 96, 4, 4}, tensor::DType::kF32), skips, &temb, SpatialSize{7, 9});
  ASSERT_TRUE(y) << y.error().message;
  EXPECT_EQ(y->shape(), (tensor::Dims{1, 32, 7, 9}));
  EXPECT_FALSE(up->forward(tensor::ones({1, 96, 4, 4}, tensor::DType::kF32),
                           std::span<const Tensor>(skips, 2), &temb, std::nullopt));

  // Derived group counts of the middle blocks: 64 channels give 16, and
  // fewer than 4 channels give 0 groups, which the group norm refuses.
  EXPECT_TRUE(VaeMidBlock::build(vs, 64, std::nullopt, VaeMidBlockConfig{.num_layers = 0}));
  EXPECT_FALSE(VaeMidBlock::build(vs, 3, std::nullopt, VaeMidBlockConfig{.num_layers = 0}));
}

}  // namespace
}  // namespace qiro::models
