// The SD3 sampler around stand-in transformers whose predictions are known
// in closed form: the Euler update, guidance, the Guide and unsampling
// modes, implicit evaluations, previews, and the stored step and cancel of
// a real queue database.
#include <gtest/gtest.h>

#include <filesystem>

#include "qiro/core/models/stable_diffusion_3/sampling.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/render_run/render_status.h"
#include "qiro/tensor/ops.h"
#include "qiro/testing/temp_dir.h"
#include "vask/database.h"

namespace qiro::models::sd3 {
namespace {

namespace fs = std::filesystem;
using core::RenderModelV3;
using tensor::DType;
using tensor::Dims;

struct Calls {
  std::vector<Dims> shapes;
  std::vector<float> timesteps;
  std::vector<Dims> y_shapes;
};

// Predicts `cond` for the first row and `uncond` for the second, and
// records what it was given.
Sd3Denoiser constant_model(Calls& calls, double cond, double uncond) {
  return [&calls, cond, uncond](const Tensor& x, const Tensor& t, const Tensor& y, const Tensor&) {
    calls.shapes.push_back(x.shape());
    calls.timesteps.push_back(t.to_vector<float>().front());
    calls.y_shapes.push_back(y.shape());
    std::vector<Tensor> rows;
    for (int64_t r = 0; r < x.dim(0); ++r) {
      rows.push_back(tensor::full({1, x.dim(1), x.dim(2), x.dim(3)}, r == 0 ? cond : uncond, DType::kF16));
    }
    return tensor::cat(rows, 0);
  };
}

Sd3SampleInputs inputs(Sd3Denoiser model, std::vector<double> sigmas) {
  Sd3SampleInputs in;
  in.model = std::move(model);
  in.y = tensor::zeros({2, 6}, DType::kF16);
  in.context = tensor::zeros({2, 5, 8}, DType::kF16);
  in.guidance = 4.0;
  in.latent = tensor::full({1, 16, 4, 4}, 0.25, DType::kF64);
  in.sigmas = std::move(sigmas);
  in.height = 32;
  in.width = 32;
  return in;
}

double first_value(const Tensor& t) { return t.to_vector<double>().front(); }

class Sd3Sampling : public ::testing::Test {
 protected:
  core::RenderRun detached() { return core::RenderRun({}); }
  noise::RenderGenerator rng_{7};
  test::TempDir dir_{"sd3-sampling"};
};

TEST_F(Sd3Sampling, EulerStepsWithGuidance) {
  Calls calls;
  auto run = detached();
  // cfg: 4 · 1.0 − 3 · 0.5 = 2.5 at every step; x moves by 2.5 · (0 − 1).
  auto out = sd3_sample(inputs(constant_model(calls, 1.0, 0.5), {1.0, 0.75, 0.5, 0.0}), run, rng_);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_FALSE(out->cancelled);
  EXPECT_DOUBLE_EQ(first_value(out->latent), 0.25 - 2.5);
  ASSERT_EQ(calls.shapes.size(), 3u);
  for (const Dims& s : calls.shapes) EXPECT_EQ(s, (Dims{2, 16, 4, 4}));
  EXPECT_EQ(calls.timesteps, (std::vector<float>{1000.0f, 750.0f, 500.0f}));
  // One value: no step; the latent comes back unchanged.
  calls = {};
  auto none = sd3_sample(inputs(constant_model(calls, 1.0, 0.5), {0.0}), run, rng_);
  ASSERT_TRUE(none);
  EXPECT_DOUBLE_EQ(first_value(none->latent), 0.25);
  EXPECT_TRUE(calls.shapes.empty());
  auto empty = sd3_sample(inputs(constant_model(calls, 1.0, 0.5), {}), run, rng_);
  EXPECT_FALSE(empty);
}

TEST_F(Sd3Sampling, UnsamplingRunsBackwardsOnTheConditionalRow) {
  Calls calls;
  auto run = detached();
  Sd3SampleInputs in = inputs(constant_model(calls, 1.0, 0.5), {1.0, 0.5, 0.0});
  in.unsampling = true;
  in.eta = 1.0;  // the first step (s_curr 0) adds no noise; the second does
  auto out = sd3_sample(in, run, rng_);
  ASSERT_TRUE(out) << out.error().message;
  for (const Dims& s : calls.y_shapes) EXPECT_EQ(s, (Dims{1, 6}));
  for (const Dims& s : calls.shapes) EXPECT_EQ(s, (Dims{1, 16, 4, 4}));
  EXPECT_EQ(calls.timesteps, (std::vector<float>{0.0f, 500.0f}));
  // No guidance: the conditional prediction, over dt = +0.5 twice, then
  // rescaled by the step noise of the second step.
  EXPECT_EQ(out->latent.shape(), (Dims{1, 16, 4, 4}));
}

TEST_F(Sd3Sampling, GuideModeWeighsTheModelByTheStrength) {
  auto run = detached();
  const Tensor source = tensor::full({1, 16, 4, 4}, -0.75, DType::kF64);
  for (double strength : {1.0, 0.0}) {
    Calls calls;
    Sd3SampleInputs in = inputs(constant_model(calls, 1.0, 1.0), {1.0, 0.5});
    in.guide_latent = source;
    in.img2img_mode = core::Img2ImgModeV1::kGuide;
    in.img2imgstrength = strength;
    auto out = sd3_sample(in, run, rng_);
    ASSERT_TRUE(out) << out.error().message;
    // dt = −0.5. Strength 1: the model's velocity alone (1.0), the guide
    // adds nothing. Strength 0: no velocity; the latent moves by
    // (x − source) / 1.0 · dt.
    const double expected = strength == 1.0 ? 0.25 - 0.5 : 0.25 + (0.25 + 0.75) * -0.5;
    EXPECT_DOUBLE_EQ(first_value(out->latent), expected) << strength;
  }
}

TEST_F(Sd3Sampling, ImplicitStepsEvaluateTheModelMoreOften) {
  auto run = detached();
  for (auto [implicit, calls_expected] :
       {std::pair{0u, 3u}, std::pair{1u, 3u}, std::pair{2u, 5u}, std::pair{3u, 7u}}) {
    Calls calls;
    Sd3SampleInputs in = inputs(constant_model(calls, 1.0, 1.0), {1.0, 0.75, 0.5, 0.0});
    in.implicit_steps = implicit;
    ASSERT_TRUE(sd3_sample(in, run, rng_));
    // The last step (s_next 0) has one evaluation.
    EXPECT_EQ(calls.shapes.size(), calls_expected) << implicit;
    if (implicit >= 2) {
      EXPECT_FLOAT_EQ(calls.timesteps[1], 875.0f);
    }
  }
}

TEST_F(Sd3Sampling, StepsCancelAndPreviewsGoThroughTheStoredRecord) {
  auto db = vask::Database::create((dir_.path() / "queue.db").string());
  ASSERT_TRUE(db);
  RenderModelV3 r;
  r.id = "7";
  r.status = "RENDERING";
  ASSERT_TRUE(core::queue_table_put(**db, r));
  core::RenderRun run({.queue_db = *db, .queue_render_id = std::string("7")});
  Calls calls;
  Sd3SampleInputs in = inputs(constant_model(calls, 1.0, 1.0), {1.0, 0.8, 0.6, 0.4, 0.0});
  in.t_start = 10;
  in.filename = (dir_.path() / "out.png").string();
  in.record = RenderModelV3{};
  auto out = sd3_sample(in, run, rng_);
  ASSERT_TRUE(out) << out.error().message;
  // The stored step is the index of the last step begun (t_start + 3).
  EXPECT_EQ(core::queue_table_get(**db, "7")->step, 13u);
  // Previews follow steps while i + 2 is below the 5 values: none here, as
  // every index is past it; from t_start 0 they follow steps 0, 1 and 2.
  EXPECT_FALSE(fs::exists(dir_.path() / "out.png"));
  size_t previews = 0;
  in.t_start = 0;
  ASSERT_TRUE(sd3_sample(in, run, rng_));
  for (const auto& e : fs::directory_iterator(dir_.path())) previews += e.path().extension() == ".png";
  EXPECT_GE(previews, 1u);

  // A CANCEL stored before step 2: two steps are applied, the record says
  // CANCELED, and the latent reached comes back as a success.
  calls = {};
  int seen = 0;
  in.model = [&](const Tensor& x, const Tensor& t, const Tensor& y, const Tensor& c) {
    if (++seen == 2) {
      auto stored = core::queue_table_get(**db, "7");
      stored->status = "CANCEL";
      EXPECT_TRUE(core::queue_table_put(**db, *stored));
    }
    return constant_model(calls, 1.0, 1.0)(x, t, y, c);
  };
  in.filename.reset();
  auto cancelled = sd3_sample(in, run, rng_);
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_TRUE(cancelled->cancelled);
  EXPECT_EQ(calls.shapes.size(), 2u);
  EXPECT_DOUBLE_EQ(first_value(cancelled->latent), 0.25 - 0.2 - 0.2);
  auto stored = core::queue_table_get(**db, "7");
  EXPECT_EQ(stored->status, "CANCELED");
  EXPECT_EQ(stored->step, 1u);
}

}  // namespace
}  // namespace qiro::models::sd3
