// The Flux sampling state, its corrections and the sampling loop on the tiny
// reference transformer (tools/flux/make_transformer_fixtures.py), with a
// real queue database where the loop's record writes matter.
#include <cmath>

#include <gtest/gtest.h>

#include "qiro/core/models/common/flow_sampling.h"
#include "qiro/core/models/flux/generate.h"
#include "qiro/core/queue_db.h"
#include "qiro/tensor/ops.h"
#include "qiro/test_models/tiny_configs.h"
#include "qiro/testing/output.h"
#include "qiro/testing/temp_dir.h"
#include "sdxl_fixture.h"

namespace qiro::models {
namespace {

using tensor::DType;

// Built on the first call and then shared by the tests here. The fixture is static as well and
// finishes construction before the model does, so it is destroyed after it. A failed build does
// not stop the caller: the expectation is recorded once, and later callers get the empty
// transformer.
const FluxTransformer& model() {
  static const FluxTransformer m = [] {
    static const testing_support::Fixture f("transformer.safetensors");
    auto built = flux_new(flux_tiny_config(), f.vs());
    EXPECT_TRUE(built) << built.error().message;
    return built ? std::move(*built) : FluxTransformer{};
  }();
  return m;
}

// Equal shape and seed give equal values, so tests can rebuild the same input instead of storing
// it. The draws are f64; callers that need text inputs in f32 convert them.
Tensor seeded(tensor::Dims shape, uint64_t seed) {
  noise::RenderGenerator g(seed);
  return *g.randn(std::move(shape), 0.0, 1.0, DType::kF64, tensor::cpu_device());
}

TEST(FluxState, PacksTheLatentAndNumbersItsTokens) {
  const Tensor t5 = seeded({1, 7, 64}, 1), pooled = seeded({1, 32}, 2);
  auto s = build_sampling_state(*tensor::to_dtype(t5, DType::kF32), *tensor::to_dtype(pooled, DType::kF32),
                                tensor::zeros({1, 16, 96, 170}, DType::kF64));
  ASSERT_TRUE(s) << s.error().message;
  // Each token holds a 2 × 2 patch of the 16 channels: 96/2 · 170/2 = 48 · 85 = 4080 tokens of 16
  // · 4 = 64 values.
  EXPECT_EQ(s->img.shape(), (tensor::Dims{1, 4080, 64}));
  EXPECT_EQ(s->img_ids.shape(), (tensor::Dims{1, 4080, 3}));
  EXPECT_EQ(s->img_ids.dtype(), DType::kF64);
  const auto ids = s->img_ids.to_vector<double>();
  // The ids are triples of zero, row and column. Tokens 0 and 1 are neighbours in the first row,
  // so just the last value moves.
  EXPECT_EQ(std::vector<double>(ids.begin(), ids.begin() + 6), (std::vector<double>{0, 0, 0, 0, 0, 1}));
  // With 85 tokens to a row, token 85 opens the second row: row 1, column 0.
  EXPECT_EQ(std::vector<double>(ids.begin() + 85 * 3, ids.begin() + 86 * 3), (std::vector<double>{0, 1, 0}));
  EXPECT_EQ(s->txt_ids.shape(), (tensor::Dims{1, 7, 3}));
  EXPECT_EQ(s->txt.dtype(), DType::kF32);
  EXPECT_EQ(s->vec.shape(), (tensor::Dims{1, 32}));
  // An odd height of 95 cannot be split into patches two cells high, and the latent after it has
  // no batch axis. Both must come back as errors.
  EXPECT_FALSE(build_sampling_state(t5, pooled, tensor::zeros({1, 16, 95, 170}, DType::kF64)));
  EXPECT_FALSE(build_sampling_state(t5, pooled, tensor::zeros({16, 96, 170}, DType::kF64)));
}

Tensor f64(std::initializer_list<double> v) {
  return *tensor::from_vector<double>(v, {1, static_cast<int64_t>(v.size())});
}

TEST(FluxCorrections, MomentumBlendAndGuidance) {
  const Tensor pred = f64({1, 2}), a = f64({3, 5}), b = f64({2, 2});
  // ((previous − pred) · (t_curr − p)) · f with t_curr 0.5, p 0.75, f 2.
  auto m = momentum_term(0.5, 0.25, 2.0, 0.75, a, pred);
  ASSERT_TRUE(m && *m);
  // t_curr − p is −0.25 and f doubles it to −0.5, so (3 − 1) · −0.5 = −1 and (5 − 2) · −0.5 =
  // −1.5.
  EXPECT_EQ((*m)->to_vector<double>(), (std::vector<double>{-1.0, -1.5}));
  // A zero time, a zero factor or a NaN time switches the term off. The star opens the outer
  // result, so what must be empty is the optional inside it: no term, rather than an error.
  for (auto [t_curr, t_prev, f] : {std::tuple{0.0, 0.25, 2.0}, {0.5, 0.0, 2.0}, {0.5, 0.25, 0.0},
                                   {0.5, std::nan(""), 2.0}}) {
    EXPECT_FALSE(*momentum_term(t_curr, t_prev, f, 0.75, a, pred));
  }
  EXPECT_FALSE(*momentum_term(0.5, 0.25, 2.0, 0.75, std::nullopt, pred));

  // History [a, b], newest b: count 1 takes b only; a count beyond the
  // history takes both once and divides by two; count 0 takes none.
  const std::vector<Tensor> history{a, b};
  auto one = step_blend_correction(0.5, 0.25, 2.0, 0.75, 1, history, pred);
  ASSERT_TRUE(one && *one);
  // From b alone: (2 − 1) · −0.5 = −0.5 and (2 − 2) · −0.5 = 0.
  EXPECT_EQ((*one)->to_vector<double>(), (std::vector<double>{-0.5, 0.0}));
  auto all = step_blend_correction(0.5, 0.25, 2.0, 0.75, 5, history, pred);
  ASSERT_TRUE(all && *all);
  // a gives −1 and −1.5, b gives −0.5 and 0. Both sums are −1.5, halved to −0.75; dividing by the
  // requested count of 5 would give −0.3.
  EXPECT_EQ((*all)->to_vector<double>(), (std::vector<double>{-0.75, -0.75}));
  std::string out = test::printed([&] { EXPECT_FALSE(*step_blend_correction(0.5, 0.25, 2.0, 0.75, 0, history, pred)); });
  EXPECT_NE(out.find("loops 0\n"), std::string::npos);
  EXPECT_NE(out.find("actual loops 0 \n"), std::string::npos);
  EXPECT_FALSE(*step_blend_correction(0.5, 0.25, 2.0, 0.75, 2, {}, pred));

  // uncond + s · (cond − uncond).
  auto g = apply_guidance(3.0, a, pred);
  ASSERT_TRUE(g);
  // 1 + 3 · (3 − 1) = 7 and 2 + 3 · (5 − 2) = 11.
  EXPECT_EQ(g->to_vector<double>(), (std::vector<double>{7.0, 11.0}));
}

// Row 0 of the text tensors belongs to the prompt and row 1 to the negative prompt; predict picks
// between them by index.
struct Inputs {
  Tensor img, img_ids, txt, txt_ids, vec;
};

// A latent of h × w cells and two text rows (prompt, negative prompt).
Inputs inputs(int64_t h, int64_t w) {
  const Tensor latent = seeded({1, 16, h, w}, 3);
  const Tensor t5 = *tensor::to_dtype(seeded({2, 5, 64}, 4), DType::kF32);
  const Tensor pooled = *tensor::to_dtype(seeded({2, 32}, 5), DType::kF32);
  auto s = build_sampling_state(t5, pooled, latent);
  EXPECT_TRUE(s);
  // The text ids are joined to themselves along the batch axis so that row 1 exists for the
  // negative prompt too.
  return {s->img, s->img_ids, s->txt, *tensor::cat({s->txt_ids, s->txt_ids}, 0), s->vec};
}

// A fresh generator is seeded on each call, so two calls with the same inputs and seed draw the
// same noise. The run is the caller's and carries over between calls.
core::RunResult<Tensor> sample(const Inputs& in, const std::vector<double>& ts, const FluxSampleOptions& o,
                               core::RenderRun& run, uint64_t seed = 9) {
  noise::RenderGenerator rng(seed);
  return flux_sample(model(), in.img, in.img_ids, in.txt, in.txt_ids, in.vec, ts, o, run, rng, core::RenderModelV3{});
}

// The prediction of the tiny model for row r at t (f64).
Tensor predict(const Inputs& in, const Tensor& x, double t, int64_t r) {
  // The model runs in f32 while the latent stays f64, so the inputs are narrowed here and the
  // prediction widened again. Tests compare with exact equality, which depends on these
  // conversions matching the sampler's.
  auto out = flux_forward(model(), *tensor::to_dtype(x, DType::kF32), *tensor::to_dtype(in.img_ids, DType::kF32),
                          *tensor::narrow(in.txt, 0, r, 1), *tensor::to_dtype(*tensor::narrow(in.txt_ids, 0, r, 1), DType::kF32),
                          tensor::full({1}, t, DType::kF32), *tensor::narrow(in.vec, 0, r, 1));
  if (!out) {
    // A fatal assertion needs a function returning void, so the failure is recorded and an empty
    // tensor returned.
    ADD_FAILURE() << out.error().message;
    return Tensor();
  }
  return *tensor::to_dtype(*out, DType::kF64);
}

TEST(FluxSample, EulerStepsGuidanceAndTheTrivialSchedule) {
  const Inputs in = inputs(4, 6);
  core::RenderRun run({});
  FluxSampleOptions o{.height = 32, .width = 48};

  // A single time leaves no interval to step over, so the latent comes back unchanged.
  auto same = sample(in, {1.0}, o, run);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->to_vector<double>(), in.img.to_vector<double>());

  // One step: latent + pred · dt, one model call.
  std::string out;
  core::RunResult<Tensor> one;
  out = test::printed([&] { one = sample(in, {1.0, 0.0}, o, run); });
  ASSERT_TRUE(one) << one.error().message;
  const Tensor pred = predict(in, in.img, 1.0, 0);
  // dt is the next time minus the current one, 0 − 1 = −1.
  const Tensor want = *tensor::add(in.img, *tensor::mul_scalar(pred, -1.0));
  EXPECT_EQ(one->to_vector<double>(), want.to_vector<double>());
  EXPECT_EQ(out.find("2nd cfg model call done"), std::string::npos);
  EXPECT_EQ(out.find("uploading image"), std::string::npos);

  // Guidance 2: the negative prompt's row is called as well.
  o.guidance = 2.0;
  core::RunResult<Tensor> guided;
  out = test::printed([&] { guided = sample(in, {1.0, 0.0}, o, run); });
  ASSERT_TRUE(guided) << guided.error().message;
  const Tensor uncond = predict(in, in.img, 1.0, 1);
  // With scale 2 this is uncond + 2 · (pred − uncond), fed into the same Euler step as before.
  const Tensor g = *apply_guidance(2.0, pred, uncond);
  EXPECT_EQ(guided->to_vector<double>(), tensor::add(in.img, *tensor::mul_scalar(g, -1.0))->to_vector<double>());
  EXPECT_NE(out.find("2nd cfg model call done"), std::string::npos);
}

TEST(FluxSample, ImplicitStepsBlendAndStepNoiseOnTheDefaultSize) {
  // The default 1360 × 768 image: a latent of 96 × 170 cells, whose width
  // is no multiple of 8, with tiled step noise (|divergence| ≥ 2).
  const Inputs in = inputs(96, 170);
  core::RenderRun run({});
  const std::vector<double> ts = flux_schedule(2, std::nullopt);
  FluxSampleOptions o{.eta = 0.5, .step_blend_factor = 0.3, .step_blend_count = 2, .implicit_steps = 2,
                      .noise_divergence = 2, .height = 768, .width = 1360};
  auto a = sample(in, ts, o, run, 11);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->shape(), in.img.shape());
  // The fatal form stops at the first bad value; the latent has 4080 · 64 = 261120 of them.
  for (double v : a->to_vector<double>()) ASSERT_TRUE(std::isfinite(v));
  // The same seed gives the same latent; another seed other step noise.
  auto again = sample(in, ts, o, run, 11);
  auto other = sample(in, ts, o, run, 12);
  ASSERT_TRUE(again && other);
  EXPECT_EQ(a->to_vector<double>(), again->to_vector<double>());
  // Inputs and schedule are equal, so a difference can come from the generator alone: the step
  // noise does reach the latent.
  EXPECT_NE(a->to_vector<double>(), other->to_vector<double>());
  // A magnitude below 2 leaves the tiled path. For Student-t noise the test asks just that
  // sampling succeeds.
  o.noise_divergence = -1;
  o.step_noise = core::NoiseTypeV1::kStudentT;
  auto student = sample(in, ts, o, run, 11);
  ASSERT_TRUE(student) << student.error().message;
}

TEST(FluxSample, ACancelStopsBeforeTheStepAndPreviewsAreWritten) {
  // Declared first and so destroyed last, after the database whose file lies inside it.
  test::TempDir dir("flux-sample");
  auto db = vask::Database::create((dir.path() / "queue.vask").string());
  ASSERT_TRUE(db);
  core::RenderModelV3 r;
  r.id = "1";
  r.status = "RENDERING";
  // The row must exist before sampling, under the id given to the run, because the loop reads its
  // status and writes its step there.
  ASSERT_TRUE(core::queue_table_put(**db, r));
  const Inputs in = inputs(4, 6);
  core::RenderRun run({.queue_db = *db, .queue_render_id = "1"});
  FluxSampleOptions o{.output_path = (dir.path() / "out.png").string(), .height = 32, .width = 48};
  auto done = sample(in, flux_schedule(3, std::nullopt), o, run);
  ASSERT_TRUE(done) << done.error().message;
  // Steps are numbered from zero, so three steps leave 2 in the record.
  EXPECT_EQ(core::queue_table_get(**db, "1")->step, 2u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "out.png"));

  r.status = "CANCEL";
  ASSERT_TRUE(core::queue_table_put(**db, r));
  auto cancelled = sample(in, flux_schedule(3, std::nullopt), o, run);
  // Cancelling is not an error: the call succeeds and returns the latent as it stood, here the
  // untouched input since no step ran.
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->to_vector<double>(), in.img.to_vector<double>());
  // The loop answers the requested CANCEL by storing CANCELED.
  EXPECT_EQ(core::queue_table_get(**db, "1")->status, "CANCELED");
}

}  // namespace
}  // namespace qiro::models
