// The schedules, guidance, latent packing and measures shared by the
// flow-matching pipelines, against the goldens of their descriptions
// (schedule values computed independently in Python).
#include <cmath>
#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiro/core/models/common/flow_sampling.h"
#include "qiro/tensor/ops.h"

namespace qiro::models {
namespace {

using tensor::DType;
using testing::ElementsAre;
using testing::HasSubstr;

// Fills a tensor with its own row-major indices. No two elements are equal, so after packing a
// value tells exactly where it came from. The counts used here, about 262000 at most, are exact in
// float32 too.
Tensor iota(tensor::Dims shape, DType dtype = DType::kF64) {
  std::vector<double> v(static_cast<size_t>(tensor::element_count(shape)));
  std::iota(v.begin(), v.end(), 0.0);
  return *tensor::to_dtype(*tensor::from_vector<double>(std::span<const double>(v), shape), dtype);
}

// Reads one element through the strides, without bounds checks. It reads the data as double, so
// the tensor must be kF64, and the index needs one entry per axis.
double at(const Tensor& t, std::initializer_list<int64_t> index) {
  int64_t offset = 0, i = 0;
  for (int64_t k : index) offset += k * t.strides()[size_t(i++)];
  return t.data<double>()[offset];
}

// A schedule of n steps has n + 1 points, from 1 down to 0, and point i is (n - i) / n. Zero steps
// give an empty list, not a lone end point.
TEST(FlowSchedule, LinspacePointsAreExactQuotients) {
  EXPECT_THAT(schedule_linspace(4), ElementsAre(1.0, 0.75, 0.5, 0.25, 0.0));
  EXPECT_THAT(schedule_linspace(1), ElementsAre(1.0, 0.0));
  // Exact equality is intended: 5 / 10 is exactly 0.5, whereas subtracting 0.1 five times would
  // pile up rounding errors.
  EXPECT_EQ(schedule_linspace(10)[5], 0.5);
  EXPECT_TRUE(schedule_linspace(0).empty());
  EXPECT_EQ(flux_schedule(4, std::nullopt), schedule_linspace(4));
  EXPECT_TRUE(flux_schedule(0, FluxScheduleShift{}).empty());
}

TEST(FlowSchedule, ShiftedGoldens) {
  // Mu lies on a straight line through 256 and 4096 tokens and is not clamped outside them. For 16
  // tokens it is 0.85 - 240 * (3.0 - 0.85) / 3840 = 0.715625, below the base shift.
  const FluxScheduleShift small{16, 0.85, 3.0};
  EXPECT_EQ(flux_schedule_mu(small), 0.715625);
  const auto t = flux_schedule(4, small);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t.front(), 1.0);
  // A point t moves to e^mu / (e^mu + 1/t - 1). With e^mu about 2.04546 and t = 0.75 that is
  // 2.04546 / 2.37879, about 0.85987. The two ends, 1 and 0, must stay exact.
  EXPECT_NEAR(t[1], 0.859873209535073, 1e-15);
  EXPECT_NEAR(t[2], 0.671642885709051, 1e-15);
  EXPECT_NEAR(t[3], 0.40540660188809924, 1e-15);
  EXPECT_EQ(t.back(), 0.0);
  // The two ends of the linear mu: 256 tokens give the base shift, 4096 the
  // maximum.
  EXPECT_NEAR(flux_schedule_mu({4096, 0.5, 1.15}), 1.15, 1e-15);
  // With two steps the middle point is t = 0.5, where the formula reduces to e^mu / (e^mu + 1), so
  // this value depends on mu alone.
  EXPECT_NEAR(flux_schedule(2, FluxScheduleShift{4096, 0.5, 1.15})[1], 0.7595109169491111, 1e-15);
  EXPECT_EQ(flux_schedule_mu({256, 0.5, 1.15}), 0.5);
  EXPECT_NEAR(flux_schedule(2, FluxScheduleShift{256, 0.5, 1.15})[1], 0.6224593312018546, 1e-15);
}

TEST(CfgCombine, ConditionalFirstUnconditionalSecond) {
  auto pred = *tensor::from_vector<double>({1.0, 2.0, 10.0, 20.0}, {2, 2});
  // The result is uncond + scale * (cond - uncond). Scale 1 returns the conditional row and scale
  // 0 the unconditional one; scale 4 gives 10 + 4 * (1 - 10) = -26 and 20 + 4 * (2 - 20) = -52.
  // Swapping the two rows would exchange the first two cases.
  for (auto [scale, want0, want1] : {std::tuple{1.0, 1.0, 2.0}, {0.0, 10.0, 20.0}, {4.0, -26.0, -52.0}}) {
    auto g = cfg_combine(scale, pred);
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_EQ(g->shape(), (tensor::Dims{1, 2}));
    EXPECT_THAT(g->to_vector<double>(), ElementsAre(want0, want1)) << scale;
  }
  // A batch of one has no second half to act as the unconditional prediction, so it is an error.
  EXPECT_FALSE(cfg_combine(2.0, *tensor::from_vector<double>({1.0, 2.0}, {1, 2})));
}

TEST(LatentPacking, TokensAndFeaturesOfTheBlocks) {
  const Tensor x = iota({1, 16, 128, 128});
  auto packed = pack_latents(x);
  ASSERT_TRUE(packed) << packed.error().message;
  // Blocks of 2 x 2 become tokens: 64 * 64 = 4096 of them, with 16 channels * 4 cells = 64
  // features.
  EXPECT_EQ(packed->shape(), (tensor::Dims{1, 4096, 64}));
  const Tensor p = tensor::contiguous(*packed);
  // For this width the token is (row / 2) * 64 + col / 2, and the feature is ch * 4 + (row % 2) *
  // 2 + col % 2. The checks below probe one part of that rule at a time.
  auto cell = [&](int64_t ch, int64_t row, int64_t col) { return at(x, {0, ch, row, col}); };
  // Token 1 holds columns 2 and 3 of rows 0 and 1, channel by channel.
  EXPECT_EQ(at(p, {0, 1, 0}), cell(0, 0, 2));
  EXPECT_EQ(at(p, {0, 1, 1}), cell(0, 0, 3));
  EXPECT_EQ(at(p, {0, 1, 2}), cell(0, 1, 2));
  EXPECT_EQ(at(p, {0, 1, 3}), cell(0, 1, 3));
  // Feature 5 of token 0 is channel 1, row 0, column 1.
  EXPECT_EQ(at(p, {0, 0, 5}), cell(1, 0, 1));
  // Token 64 starts the second row of blocks.
  EXPECT_EQ(at(p, {0, 64, 0}), cell(0, 2, 0));

  // The sizes passed here are in pixels. One token covers 16 x 16 pixels, so 1024 gives 64 blocks
  // per side.
  auto back = unpack_latents(p, 1024, 1024);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->shape(), x.shape());
  EXPECT_EQ(back->to_vector<double>(), x.to_vector<double>());
}

TEST(LatentPacking, SizesThatAreNotMultiplesOfSixteen) {
  // The Flux default of 1360 x 768 pixels: a 96 x 170 latent, 4080 tokens.
  const Tensor x = iota({1, 16, 96, 170}, DType::kF32);
  auto p = pack_latents(x);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->shape(), (tensor::Dims{1, 4080, 64}));
  EXPECT_EQ(p->dtype(), DType::kF32);
  // Height comes before width. In blocks this is 48 x 85, and swapping the two would keep the
  // token count but scramble the values.
  auto back = unpack_latents(*p, 768, 1360);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_vector<float>(), x.to_vector<float>());
  // Height 1000 rounds up to 63 rows of blocks (126 latent rows).
  auto tall = unpack_latents(tensor::zeros({1, 63 * 4, 64}, DType::kF64), 1000, 64);
  ASSERT_TRUE(tall) << tall.error().message;
  // The width of 64 pixels is 4 blocks, hence 8 latent columns. Rounding the height down to 62
  // rows of blocks is refused by the next check.
  EXPECT_EQ(tall->shape(), (tensor::Dims{1, 16, 126, 8}));
  EXPECT_FALSE(unpack_latents(tensor::zeros({1, 62 * 4, 64}, DType::kF64), 1000, 64));
}

TEST(LatentPacking, ShapesThatDoNotFitFail) {
  // An odd height or width leaves half a block over, and a latent without its batch axis is
  // refused too.
  EXPECT_FALSE(pack_latents(tensor::zeros({1, 16, 127, 128}, DType::kF64)));
  EXPECT_FALSE(pack_latents(tensor::zeros({1, 16, 128, 127}, DType::kF64)));
  EXPECT_FALSE(pack_latents(tensor::zeros({16, 128, 128}, DType::kF64)));
  EXPECT_FALSE(unpack_latents(tensor::zeros({1, 16, 128, 128}, DType::kF64), 1024, 1024));
  // The four tokens are right for 32 x 32 pixels, but 62 features cannot be split into blocks of
  // four.
  EXPECT_FALSE(unpack_latents(tensor::zeros({1, 4, 62}, DType::kF64), 32, 32));
  // Twice the tokens with half the features holds the same number of
  // elements, and is still refused.
  auto split = unpack_latents(tensor::zeros({1, 8, 32}, DType::kF64), 32, 32);
  ASSERT_FALSE(split);
  // Here 8 * 32 and 4 * 64 are both 256 elements, so a bare reshape would succeed and mix up the
  // tokens. The shape must be checked explicitly, and the error names the function.
  EXPECT_THAT(split.error().message, HasSubstr("unpack_latents"));
}

TEST(RmsMeasures, DifferenceAndDistance) {
  auto a = *tensor::from_vector<double>({1.0, -2.0, 3.0, 5.0}, {2, 2});
  auto b = *tensor::from_vector<double>({1.0, 0.0, 0.0, 1.0}, {2, 2});
  auto same = rms_difference(a, a);
  ASSERT_TRUE(same);
  // The measure is a scalar tensor of rank 0, which is why item() can be read from it.
  EXPECT_EQ(same->rank(), 0);
  EXPECT_EQ(*same->item(), 0.0);
  EXPECT_DOUBLE_EQ(*rms_difference(a, b)->item(), std::sqrt((0.0 + 4 + 9 + 16) / 4));
  // A {2} tensor could broadcast against {2, 2}, but differing shapes are refused, as are
  // differing dtypes in the next line.
  EXPECT_FALSE(rms_difference(a, *tensor::from_vector<double>({1.0, 2.0}, {2})));
  EXPECT_FALSE(rms_difference(a, *tensor::to_dtype(b, DType::kF32)));
  auto f32 = *tensor::from_vector<float>({1.0f, 2.0f}, {2});
  EXPECT_EQ(rms_difference(f32, f32)->dtype(), DType::kF32);

  EXPECT_DOUBLE_EQ(*rms_distance_to_value(a, 0.0)->item(), std::sqrt((1.0 + 4 + 9 + 25) / 4));
  // The distances from 1.0 are 0, -3, 2 and 4, whose squares add up to 29.
  EXPECT_DOUBLE_EQ(*rms_distance_to_value(a, 1.0)->item(), std::sqrt((0.0 + 9 + 4 + 16) / 4));
  // The same two-element float32 tensor that rms_difference accepts is refused here.
  EXPECT_FALSE(rms_distance_to_value(f32, 0.0));
}

}  // namespace
}  // namespace qiro::models
