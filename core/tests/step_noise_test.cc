#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiro/core/models/step_noise.h"
#include "qiro/core/tensor/latent_stats.h"
#include "qiro/noise/device_random.h"
#include "qiro/tensor/ops.h"
#include "qiro/testing/output.h"

namespace qiro::models {
namespace {

using tensor::DType;
using testing::HasSubstr;

Tensor random(tensor::Dims shape) { return *noise::randn(std::move(shape), 0.0, 1.0, DType::kF64, tensor::cpu_device()); }

using test::printed;

TEST(StepNoise, NothingWithoutAmountOrNextSigma) {
  Tensor l = random({1, 4, 16, 16});
  for (auto [amount, st] : {std::pair{0.0, 0.5}, {-1.0, 0.5}, {1.0, 0.0}, {std::nan(""), 0.5}, {1.0, std::nan("")}}) {
    Result<std::optional<Tensor>> r;
    EXPECT_EQ(printed([&] { r = tiled_orthogonal_noise(l, 1.0, st, amount, 0, 10, false, l, 0, l); }), "");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
}

TEST(StepNoise, SingleDrawAndOrthogonalised) {
  Tensor latent = random({1, 4, 16, 16}), pred = random({1, 4, 16, 16}), ref = random({1, 4, 16, 16});
  Result<std::optional<Tensor>> r;
  std::string lines = printed([&] { r = tiled_orthogonal_noise(latent, 1.0, 0.5, 1.0, 0, 4, false, pred, 1, ref); });
  ASSERT_TRUE(r && *r);
  EXPECT_THAT(lines, HasSubstr("scaled: "));
  EXPECT_THAT(lines, HasSubstr("after ortho noise pred cossim noise"));
  // Orthogonal to the latent channel by channel after the last step.
  for (int c = 0; c < 4; ++c) {
    auto dot = core::tensor_dot(*tensor::narrow(latent, 1, c, 1), *tensor::narrow(**r, 1, c, 1));
    EXPECT_NEAR(*dot, 0.0, 1e-9);
  }
  // step = steps gives scale 0.
  printed([&] { r = tiled_orthogonal_noise(latent, 1.0, 0.5, 1.0, 4, 4, false, pred, 0, ref); });
  for (double v : (*r)->to_vector<double>()) EXPECT_EQ(v, 0.0);
}

TEST(StepNoise, TiledSelectionCoversSidesThatAreNotMultiplesOfEight) {
  Tensor latent = random({1, 4, 21, 35}), pred = random({1, 4, 21, 35});
  Result<std::optional<Tensor>> r;
  std::string lines = printed([&] { r = tiled_orthogonal_noise(latent, 1.0, 0.5, 1.0, 0, 4, true, pred, 2, latent); });
  ASSERT_TRUE(r && *r) << lines;
  EXPECT_EQ((*r)->shape(), latent.shape());
  EXPECT_THAT(lines, HasSubstr("grid res8 tile h 2 w:4"));
  // Choosing the most similar of three candidates per tile leans towards the
  // prediction; choosing the least similar leans away.
  double most = 0, least = 0;
  for (int i = 0; i < 4; ++i) {
    printed([&] {
      auto a = tiled_orthogonal_noise(latent, 1.0, 0.5, 1.0, 0, 4, false, pred, 2, latent);
      auto b = tiled_orthogonal_noise(latent, 1.0, 0.5, 1.0, 0, 4, false, pred, -2, latent);
      most += *(*core::cosine_similarity(pred, **a)).item();
      least += *(*core::cosine_similarity(pred, **b)).item();
    });
  }
  EXPECT_GT(most, least);
  printed([&] { r = tiled_orthogonal_noise(random({1, 16, 4}), 1.0, 0.5, 1.0, 0, 4, false, random({1, 16, 4}), 2, latent); });
  EXPECT_FALSE(*r);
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
