#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiro/core/models/step_noise.h"
#include "qiro/core/models/common/flow_sampling.h"
#include "qiro/core/tensor/latent_stats.h"
#include "flux_fixture.h"
#include "qiro/noise/device_random.h"
#include "qiro/tensor/ops.h"
#include "qiro/testing/output.h"

namespace qiro::models {
namespace {

using tensor::DType;
using testing::HasSubstr;

Tensor random(tensor::Dims shape) { return *noise::randn(std::move(shape), 0.0, 1.0, DType::kF64, tensor::cpu_device()); }

using test::printed;

// Step noise drawn from a generator of its own, as a render draws it.
struct Noise {
  noise::RenderGenerator rng{11};
  StepNoiseDraw draw = step_noise_draws(rng);
  Result<std::optional<Tensor>> operator()(const Tensor& latent, double sigma_from, double sigma_to, double amount,
                                           uint64_t step, uint64_t steps, bool student_t, const Tensor& pred,
                                           int64_t divergence, const Tensor& ref, uint64_t height = 0,
                                           uint64_t width = 0) {
    return tiled_orthogonal_noise(draw, latent, sigma_from, sigma_to, amount, step, steps, student_t, pred,
                                  divergence, ref, height, width);
  }
};

TEST(StepNoise, NothingWithoutAmountOrNextSigma) {
  Noise noise;
  Tensor l = random({1, 4, 16, 16});
  for (auto [amount, st] : {std::pair{0.0, 0.5}, {-1.0, 0.5}, {1.0, 0.0}, {std::nan(""), 0.5}, {1.0, std::nan("")}}) {
    Result<std::optional<Tensor>> r;
    EXPECT_EQ(printed([&] { r = noise(l, 1.0, st, amount, 0, 10, false, l, 0, l); }), "");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
}

TEST(StepNoise, SingleDrawAndOrthogonalised) {
  Noise noise;
  Tensor latent = random({1, 4, 16, 16}), pred = random({1, 4, 16, 16}), ref = random({1, 4, 16, 16});
  Result<std::optional<Tensor>> r;
  std::string lines = printed([&] { r = noise(latent, 1.0, 0.5, 1.0, 0, 4, false, pred, 1, ref); });
  ASSERT_TRUE(r && *r);
  EXPECT_THAT(lines, HasSubstr("scaled: "));
  EXPECT_THAT(lines, HasSubstr("after ortho noise pred cossim noise"));
  // Orthogonal to the latent channel by channel after the last step.
  for (int c = 0; c < 4; ++c) {
    auto dot = core::tensor_dot(*tensor::narrow(latent, 1, c, 1), *tensor::narrow(**r, 1, c, 1));
    EXPECT_NEAR(*dot, 0.0, 1e-9);
  }
  // step = steps gives scale 0.
  printed([&] { r = noise(latent, 1.0, 0.5, 1.0, 4, 4, false, pred, 0, ref); });
  for (double v : (*r)->to_vector<double>()) EXPECT_EQ(v, 0.0);
}

TEST(StepNoise, TiledSelectionCoversSidesThatAreNotMultiplesOfEight) {
  Noise noise;
  Tensor latent = random({1, 4, 21, 35}), pred = random({1, 4, 21, 35});
  Result<std::optional<Tensor>> r;
  std::string lines = printed([&] { r = noise(latent, 1.0, 0.5, 1.0, 0, 4, true, pred, 2, latent); });
  ASSERT_TRUE(r && *r) << lines;
  EXPECT_EQ((*r)->shape(), latent.shape());
  EXPECT_THAT(lines, HasSubstr("grid res8 tile h 2 w:4"));
  // Choosing the most similar of three candidates per tile leans towards the
  // prediction; choosing the least similar leans away.
  double most = 0, least = 0;
  for (int i = 0; i < 4; ++i) {
    printed([&] {
      auto a = noise(latent, 1.0, 0.5, 1.0, 0, 4, false, pred, 2, latent);
      auto b = noise(latent, 1.0, 0.5, 1.0, 0, 4, false, pred, -2, latent);
      most += *(*core::cosine_similarity(pred, **a)).item();
      least += *(*core::cosine_similarity(pred, **b)).item();
    });
  }
  EXPECT_GT(most, least);
  // A packed latent that does not unpack for the image size, and a rank
  // with no layout, get no noise.
  printed([&] { r = noise(random({1, 16, 4}), 1.0, 0.5, 1.0, 0, 4, false, random({1, 16, 4}), 2, latent, 48, 64); });
  EXPECT_FALSE(*r);
  printed([&] { r = noise(random({16, 4}), 1.0, 0.5, 1.0, 0, 4, false, random({16, 4}), 2, latent); });
  EXPECT_FALSE(*r);
}

// The Flux default of 1360 x 768 pixels packs a 96 x 170 latent: tiles of
// 12 x 21 cells, the last column band 23 wide, and the noise comes back
// packed over every token.
TEST(StepNoise, PackedLatentOfTheFluxDefaultSize) {
  Noise noise;
  Tensor latent = random({1, 4080, 64}), pred = random({1, 4080, 64});
  Result<std::optional<Tensor>> r;
  std::string lines =
      printed([&] { r = noise(latent, 0.9, 0.7, 1.0, 1, 20, false, pred, 2, latent, 768, 1360); });
  ASSERT_TRUE(r && *r) << lines;
  EXPECT_EQ((*r)->shape(), latent.shape());
  EXPECT_THAT(lines, HasSubstr("h:96, w: 170"));
  EXPECT_THAT(lines, HasSubstr("grid res8 tile h 12 w:21"));
  auto image = unpack_latents(**r, 768, 1360);
  ASSERT_TRUE(image);
  auto last_band = tensor::narrow(*image, 3, 147, 23);
  EXPECT_GT(*core::tensor_l2_norm(tensor::contiguous(*last_band)), 0.0);
  auto normalized = core::normalize_latent(latent, **r);
  EXPECT_TRUE(normalized) << normalized.error().message;
}

// One generator per render: the same seed gives the same noise, whatever
// else draws from other generators meanwhile.
TEST(StepNoise, RenderGeneratorsRepeatAndStayApart) {
  Tensor latent = random({1, 4, 16, 16}), pred = random({1, 4, 16, 16});
  auto run = [&](uint64_t seed, bool student_t, bool interleave) {
    noise::RenderGenerator rng(seed), other(seed);
    StepNoiseDraw draw = step_noise_draws(rng);
    Result<std::optional<Tensor>> r;
    printed([&] {
      if (interleave) (void)other.randn_like(latent);
      r = tiled_orthogonal_noise(draw, latent, 1.0, 0.5, 1.0, 0, 4, student_t, pred, 2, latent, 0, 0);
    });
    return (*r)->to_vector<double>();
  };
  EXPECT_EQ(run(3, false, false), run(3, false, true));
  EXPECT_EQ(run(3, true, false), run(3, true, true));
  EXPECT_NE(run(3, false, false), run(4, false, false));
  EXPECT_NE(run(3, false, false), run(3, true, false));
}

// Against the float64 reference of tools/flux/reference.py, fed the same
// draws in the order the description fixes (column bands outside, row
// bands inside, the candidates of a tile in a row).
TEST(StepNoise, MatchesTheReferenceGivenTheSameDraws) {
  flux_testing::Fixture f("step_noise.safetensors");
  for (std::string name : {"single", "ortho_packed", "tiled_most", "tiled_least_packed"}) {
    SCOPED_TRACE(name);
    const auto p = f.get(name + ".params").to_vector<double>();
    ASSERT_EQ(p.size(), 8u);
    size_t next = 0;
    std::string misfit;
    StepNoiseDraw draw = [&](const Tensor& like, bool student_t) -> Result<Tensor> {
      const std::string key = name + ".draw." + std::to_string(next++);
      if (!f.has(key)) return tensor::make_error("more draws than the reference took");
      Tensor d = f.get(key);
      if (d.shape() != like.shape() || student_t) misfit = key;
      return d;
    };
    Result<std::optional<Tensor>> r;
    printed([&] {
      r = tiled_orthogonal_noise(draw, f.get(name + ".latent"), p[0], p[1], p[2], uint64_t(p[3]), uint64_t(p[4]),
                                 false, f.get(name + ".pred"), int64_t(p[5]), f.get(name + ".ref"), uint64_t(p[6]),
                                 uint64_t(p[7]));
    });
    ASSERT_TRUE(r && *r) << (r ? "no noise" : r.error().message);
    EXPECT_EQ(misfit, "");
    EXPECT_FALSE(f.has(name + ".draw." + std::to_string(next))) << "draws left over";
    EXPECT_TRUE(flux_testing::close_to(**r, f.get(name + ".noise"), 1e-12, 1e-10));
  }
}

TEST(StepNoise, ReassemblyAndMoments) {
  std::vector<std::optional<Tensor>> empty(64);
  EXPECT_EQ(reassemble_noise_tiles(empty, 8).error().message, "No valid tiles to reassemble");
  std::vector<std::optional<Tensor>> one_row(64);
  for (int c = 0; c < 8; ++c) one_row[8 + c] = tensor::full({1, 1, 2, 3}, c, DType::kF64);
  auto row = reassemble_noise_tiles(one_row, 8);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->shape(), (tensor::Dims{1, 1, 2, 24}));
  auto ms = mean_std_normalize(*tensor::from_vector<double>({1, 2, 3, 4}, {4}));
  EXPECT_DOUBLE_EQ(ms->first, 2.5);
  EXPECT_NEAR(ms->second, 1.118034, 1e-6);
  auto flat = mean_std_normalize(tensor::full({3, 3}, 2.0, DType::kF64));
  EXPECT_EQ(*flat, (std::pair{2.0, 0.0}));
}

}  // namespace
}  // namespace qiro::models
