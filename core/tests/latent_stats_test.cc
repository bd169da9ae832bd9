/*
 * Checks the per-channel arithmetic on latents: finding the channel axis from the rank, rescaling
 * a changed latent to its former peaks, removing the part of a target that lies along a reference,
 * and the correlation, dot product and norm helpers. Normalisation and projection both depend on
 * the axis lookup and hand on its error for a rank it does not know. Inputs are mostly f64, since
 * the f32 ones tried here are refused. Calls that print run inside printed, and their results are
 * assigned through captured references.
 */
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiro/noise/device_random.h"
#include "qiro/core/tensor/latent_stats.h"
#include "qiro/tensor/ops.h"
#include "qiro/testing/output.h"

namespace qiro::core {
namespace {

using tensor::DType;
using testing::HasSubstr;

// The number of values must match the shape, because the result is dereferenced without a check.
Tensor values(std::vector<double> v, tensor::Dims shape) {
  return *tensor::from_vector<double>(std::span<const double>(v), std::move(shape));
}

Tensor random(tensor::Dims shape) { return *noise::randn(std::move(shape), 0.0, 1.0, DType::kF64, tensor::cpu_device()); }

// A failed result is recorded as a test failure and gives an empty vector, so the error is never
// dereferenced.
std::vector<double> elems(const Result<Tensor>& t) {
  EXPECT_TRUE(t) << t.error().message;
  return t ? t->to_vector<double>() : std::vector<double>{};
}

using test::printed;

TEST(ChannelAxis, LayoutsByRank) {
  Result<std::pair<int64_t, int>> r;
  EXPECT_EQ(printed([&] { r = latent_channel_axis(tensor::zeros({1, 4, 8, 8}, DType::kF64)); }), "rank 4 sd\n");
  // The pair is the channel count, then the axis it was read from: 4 on axis 1 here, 64 on axis 2
  // for the packed layout below.
  EXPECT_EQ(*r, (std::pair<int64_t, int>{4, 1}));
  EXPECT_EQ(printed([&] { r = latent_channel_axis(tensor::zeros({1, 4096, 64}, DType::kF64)); }), "rank 3 flux\n");
  EXPECT_EQ(*r, (std::pair<int64_t, int>{64, 2}));
  for (tensor::Dims d : {tensor::Dims{4, 4}, tensor::Dims{1, 1, 1, 1, 1}}) {
    Tensor t = tensor::zeros(d, DType::kF64);
    EXPECT_EQ(latent_channel_axis(t).error().message, "no channels found");
    printed([&] {
      EXPECT_EQ(normalize_latent(t, t).error().message, "no channels found");
      EXPECT_EQ(channel_statistics(t, t).error().message, "no channels found");
    });
  }
}

// With s = latent + term, each channel becomes s / max|s| * peak, where peak is the largest
// absolute value of the latent before the addition.
TEST(NormalizeLatent, RescalesEachChannelToItsFormerPeak) {
  // Channel 0: max 3, min -5 -> peak 5. Channel 1: all negative -> peak |min|.
  // Channel 2 sums to zero and stays zero instead of NaN.
  Tensor latent = values({3, -5, -1, -2, 1, -1}, {1, 3, 2, 1});
  Tensor term = values({1, 1, 0.5, 0.5, -1, 1}, {1, 3, 2, 1});
  Result<Tensor> r;
  std::string lines = printed([&] { r = normalize_latent(latent, term); });
  EXPECT_THAT(lines, HasSubstr("normalize latent image "));
  EXPECT_THAT(lines, HasSubstr("rank 4 sd\n"));
  auto v = elems(r);
  ASSERT_EQ(v.size(), 6u);
  EXPECT_DOUBLE_EQ(v[0], 5.0);   // (4, -4) / 4 * 5
  EXPECT_DOUBLE_EQ(v[1], -5.0);
  EXPECT_DOUBLE_EQ(v[2], -0.5 / 1.5 * 2.0);  // (-0.5, -1.5) / 1.5 * 2
  EXPECT_DOUBLE_EQ(v[3], -2.0);
  EXPECT_EQ(v[4], 0.0);
  EXPECT_EQ(v[5], 0.0);

  Tensor big = random({1, 4, 16, 16});
  Tensor zero = tensor::zeros({1, 4, 16, 16}, DType::kF64);
  // A zero term divides each channel by its peak and multiplies it back, so only rounding may
  // differ.
  printed([&] { r = normalize_latent(big, zero); });
  auto same = elems(r);
  auto orig = big.to_vector<double>();
  for (size_t i = 0; i < orig.size(); ++i) EXPECT_NEAR(same[i], orig[i], 1e-15);

  // Packed latents use the last axis; a term with fewer channels fails.
  Tensor packed = random({1, 16, 8});
  printed([&] {
    r = normalize_latent(packed, random({1, 16, 8}));
    EXPECT_TRUE(r);
    EXPECT_FALSE(normalize_latent(packed, random({1, 16, 6})));
    EXPECT_FALSE(normalize_latent(big, random({1, 4, 8, 8})));
    // The shapes agree, so the f32 type is what gets refused.
    EXPECT_FALSE(normalize_latent(tensor::zeros({1, 2, 2, 2}, DType::kF32), tensor::zeros({1, 2, 2, 2}, DType::kF32)));
  });
}

// Each target channel loses (ref . target) / (ref . ref) times the reference channel, so what
// remains is orthogonal to the reference.
TEST(ChannelStatistics, RemovesEachChannelsProjection) {
  Tensor ref = random({1, 4, 8, 8});
  Tensor noise = random({1, 4, 8, 8});
  Result<Tensor> r;
  printed([&] { r = channel_statistics(ref, noise); });
  ASSERT_TRUE(r);
  for (int c = 0; c < 4; ++c) {
    auto dot = tensor_dot(*tensor::narrow(ref, 1, c, 1), *tensor::narrow(*r, 1, c, 1));
    EXPECT_NEAR(*dot, 0.0, 1e-12);
  }
  // A multiple of the reference vanishes; a zero reference channel leaves the
  // target channel as it was.
  Tensor scaled = *tensor::mul_scalar(ref, -2.5);
  printed([&] { r = channel_statistics(ref, scaled); });
  for (double x : elems(r)) EXPECT_NEAR(x, 0.0, 1e-12);
  Tensor zero_ref = tensor::zeros({1, 4, 8, 8}, DType::kF64);
  printed([&] { r = channel_statistics(zero_ref, noise); });
  // The zero reference would make the coefficient 0 / 0; the target has to come back exactly, not
  // as NaN.
  EXPECT_EQ(elems(r), noise.to_vector<double>());
  printed([&] {
    // The target sets the channel count: two reference channels cannot serve four, while six can,
    // and the output keeps the target's shape.
    EXPECT_FALSE(channel_statistics(random({1, 2, 8, 8}), random({1, 4, 8, 8})));
    auto fewer = channel_statistics(random({1, 6, 8, 8}), random({1, 4, 8, 8}));
    ASSERT_TRUE(fewer);
    EXPECT_EQ(fewer->shape(), (tensor::Dims{1, 4, 8, 8}));
  });
}

TEST(CosineSimilarity, CorrelationCases) {
  Tensor a = random({2, 3, 5});
  auto sim = [](const Tensor& x, const Tensor& y) { return *cosine_similarity(x, y)->item(); };
  EXPECT_NEAR(sim(a, a), 1.0, 1e-12);
  EXPECT_NEAR(sim(a, *tensor::neg(a)), -1.0, 1e-12);
  // Scaling by 3 and adding 7 leaves the result at 1 because the means are removed first; a plain
  // cosine would change with the offset.
  EXPECT_NEAR(sim(a, *tensor::affine(a, 3.0, 7.0)), 1.0, 1e-12);
  Tensor flat = tensor::full({2, 3, 5}, 4.0, DType::kF64);
  // A constant tensor has no deviation from its mean, so the quotient is undefined and 0 is
  // returned instead, whichever side it is on.
  EXPECT_EQ(sim(flat, a), 0.0);
  EXPECT_EQ(sim(a, flat), 0.0);
  EXPECT_EQ(cosine_similarity(a, a)->rank(), 0);
  EXPECT_FALSE(cosine_similarity(a, random({2, 3, 4})));
  Tensor f32 = *tensor::to_dtype(a, DType::kF32);
  auto bad = cosine_similarity(f32, f32);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, HasSubstr("f64"));
  EXPECT_DOUBLE_EQ(*tensor_l2_norm(values({3, 4}, {2})), 5.0);
  EXPECT_DOUBLE_EQ(*tensor_dot(values({1, 2}, {2}), values({3, 4}, {2})), 11.0);
  EXPECT_EQ(elems(unit_normalize(values({3, 4}, {2}))), (std::vector<double>{0.6, 0.8}));
}

}  // namespace
}  // namespace qiro::core
