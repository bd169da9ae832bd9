/*
 * Checks the tensor fills by exact repetition from a seed and by their mean and spread. The device
 * generator is shared by the whole process, so tests that compare exact values reseed it right
 * before the draws concerned.
 */
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiro/noise/device_random.h"
#include "qiro/noise/noise_tensor.h"
#include "qiro/noise/render_generator.h"
#include "qiro/tensor/ops.h"
#include "qiro/testing/stats.h"

namespace qiro::noise {
namespace {

using tensor::DType;
using test::moments;

TEST(DeviceRandom, SeededFillsRepeatAndHaveTheirMoments) {
  seed_device_generator(tensor::cpu_device(), 7);
  auto a = randn({64, 64}, 1.5, 2.0, DType::kF64, tensor::cpu_device());
  seed_device_generator(tensor::cpu_device(), 7);
  auto b = randn({64, 64}, 1.5, 2.0, DType::kF64, tensor::cpu_device());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->to_vector<double>(), b->to_vector<double>());
  auto [m, sd] = moments(*a);
  // With 4096 draws of deviation 2, the standard error of the mean is 2 / 64, about 0.031, so the
  // tolerance is roughly three of them.
  EXPECT_NEAR(m, 1.5, 0.1);
  EXPECT_NEAR(sd, 2.0, 0.1);
  auto u = rand_uniform({10000}, DType::kF32, tensor::cpu_device());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->dtype(), DType::kF32);
  for (double x : u->to_vector<double>()) ASSERT_TRUE(x >= 0.0 && x < 1.0);
  EXPECT_NEAR(moments(*u).first, 0.5, 0.02);
}

TEST(StudentTNoiseTensor, ShapeSpreadClampAndErrors) {
  tensor::Tensor ref = tensor::zeros({1, 4, 64, 64}, DType::kF64);
  auto t = student_t_noise_tensor(11.0, ref, 0.0, 1.0);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->shape(), ref.shape());
  EXPECT_EQ(t->dtype(), DType::kF64);
  auto [m, sd] = moments(*t);
  EXPECT_NEAR(m, 0.0, 0.03);
  // Student-t has variance dof / (dof - 2), here 11 / 9, a deviation of about 1.106; the clamp at
  // 5 hardly changes it.
  EXPECT_NEAR(sd, std::sqrt(11.0 / 9.0), 0.04);
  // Scale and offset apply before the clamp; every value stays in [-5, 5]
  // and none is infinite or NaN.
  auto wide = student_t_noise_tensor(1.0, ref, 2.0, 3.0);
  ASSERT_TRUE(wide);
  int at_bound = 0;
  for (double x : wide->to_vector<double>()) {
    ASSERT_TRUE(x >= -5.0 && x <= 5.0) << x;
    at_bound += x == 5.0 || x == -5.0;
  }
  // With dof 1, scale 3 and offset 2, a sample reaches the upper bound once t >= 1, a quarter of
  // the time. Thousands of the 16384 values are therefore clamped, far above this limit.
  EXPECT_GT(at_bound, 100);
  EXPECT_NEAR(moments(*student_t_noise_tensor(2.5, ref, 0.5, 0.1)).first, 0.5, 0.01);
  // NaN is in the list because it fails every comparison, so a plain `dof < 1` check would let it
  // through.
  for (double dof : {0.5, 0.0, -3.0, std::nan("")}) {
    auto bad = student_t_noise_tensor(dof, ref, 0.0, 1.0);
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message, testing::HasSubstr("degrees of freedom"));
  }
  // A single-precision reference fails at the first sum.
  EXPECT_FALSE(student_t_noise_tensor(3.0, tensor::zeros({4, 4}, DType::kF32), 0.0, 1.0));
}

// A render's generator draws the stream the device generator draws from
// the same seed, but on its own: other draws elsewhere do not move it.
TEST(RenderGenerator, SameStreamAsASeededDeviceAndItsOwn) {
  tensor::Tensor ref = tensor::zeros({3, 5, 7}, DType::kF64);
  RenderGenerator rng(7);
  seed_device_generator(tensor::cpu_device(), 7);
  auto mine = rng.randn({4, 6}, 1.5, 2.0, DType::kF32, tensor::cpu_device());
  (void)randn({100}, 0.0, 1.0, DType::kF64, tensor::cpu_device());
  // The 100 draws above moved the device stream but not rng, so the device has to restart before
  // it can be compared with the first fill.
  seed_device_generator(tensor::cpu_device(), 7);
  auto device = randn({4, 6}, 1.5, 2.0, DType::kF32, tensor::cpu_device());
  ASSERT_TRUE(mine && device);
  EXPECT_EQ(mine->dtype(), DType::kF32);
  EXPECT_EQ(mine->to_vector<float>(), device->to_vector<float>());

  (void)randn({100}, 0.0, 1.0, DType::kF64, tensor::cpu_device());
  auto t = rng.student_t_like(11.0, ref, 0.0, 1.0);
  // Brings the device stream to where rng stood before its Student-t draws: restart, then repeat
  // the same 4x6 normal fill. The fill is replayed rather than skipped by a fixed count because a
  // normal may take more than one raw draw.
  seed_device_generator(tensor::cpu_device(), 7);
  (void)randn({4, 6}, 1.5, 2.0, DType::kF32, tensor::cpu_device());
  auto dt = student_t_noise_tensor(11.0, ref, 0.0, 1.0);
  ASSERT_TRUE(t && dt) << (t ? dt.error().message : t.error().message);
  EXPECT_EQ(t->shape(), ref.shape());
  // Exact equality shows that both overloads take their uniform fills in the same order.
  EXPECT_EQ(t->to_vector<double>(), dt->to_vector<double>());
  EXPECT_FALSE(rng.student_t_like(0.5, ref, 0.0, 1.0));

  auto u = rng.rand_uniform({1000}, DType::kF64, tensor::cpu_device());
  ASSERT_TRUE(u);
  for (double x : u->to_vector<double>()) ASSERT_TRUE(x >= 0.0 && x < 1.0);
  auto n = rng.randn_like(ref);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->shape(), ref.shape());
  EXPECT_EQ(n->dtype(), DType::kF64);
}

}  // namespace
}  // namespace qiro::noise
