// The native Flux back end end to end: tiny random-weight models under the
// real repository ids and file names in a temporary hub cache (the
// transformer as safetensors and as Q8_0 GGUF), the main body (the test
// host that registers the tiny shapes) rendering its queue and driven
// through its commands, the back end in process for what only a process
// can choose (its thread count, a network render), and the real qiro binary
// refusing the tiny model, since it builds only the real shapes.
#include <filesystem>

#include <gtest/gtest.h>

#include "flux_models.h"
#include "generation/flux_backend.h"
#include "generation/generate.h"
#include "native_e2e.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/core/image/image_tensor.h"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;
using core::RenderModelV3;

class FluxE2e : public testing::NativeHostE2e {
 protected:
  FluxE2e() : NativeHostE2e("flux-e2e") {}
  void SetUp() override { testing::place_tiny_flux_models(hf_home_, QIRO_TOKENIZER_FIXTURES); }

  static RenderModelV3 render(uint64_t seed, const char* pipeline = "FLUX_DEV") {
    RenderModelV3 r = tiny_render(seed, "a lighthouse at dusk, ");
    r.neg = "blurry";
    r.pipeline = pipeline;
    return r;
  }

  // The record a finished render's PNG must carry, from the stored one and
  // the defaults of a Flux render.
  static RenderModelV3 expected_metadata(const RenderModelV3& stored, const std::string& repo,
                                         const std::vector<std::string>& files) {
    RenderModelV3 m;
    m.status = "RENDERED";
    m.pos = "a lighthouse at dusk";
    m.neg = stored.neg;
    m.seed = stored.seed.value_or(1);
    m.width = stored.width.value_or(1360);
    m.height = stored.height.value_or(768);
    m.steps = stored.steps.value_or(50);
    m.guidance = stored.guidance.value_or(1.0);
    m.eta = stored.eta.value_or(0.0);
    m.mean = 0.0;
    m.stdev = 1.0;
    m.step_blend_factor = 0.0;
    m.step_blend_count = 0;
    m.time_shift = 1.15;
    m.implicit_steps = 1;
    m.noise_divergence = stored.noise_divergence.value_or(0);
    m.img2img = stored.img2img;
    m.img2imgstrength = stored.img2imgstrength;
    m.img2img_mode = core::Img2ImgModeV1::kClassic;
    m.reponame = repo;
    m.repofiles = files;
    m.pipeline = stored.pipeline;
    m.scheduler = "EXPONENTIAL";
    m.step_noise = core::NoiseTypeV1::kGaussian;
    m.start_noise = core::NoiseTypeV1::kGaussian;
    return m;
  }

  std::string source_image(int side) {
    const std::string path = home_ + "/QIRO/img2img/source-" + std::to_string(side) + ".png";
    fs::create_directories(home_ + "/QIRO/img2img");
    std::vector<uint8_t> px(3 * side * side);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 37) % 251);
    EXPECT_TRUE(core::save_image(*tensor::from_vector<uint8_t>(std::span<const uint8_t>(px), {3, side, side}), path));
    return path;
  }
};

TEST_F(FluxE2e, MainBodyRendersBothWeightFormsAndImg2Img) {
  const std::string source = source_image(64);
  const std::string tiny_source = source_image(4);
  {
    auto db = queue_db();
    auto add = [&](const RenderModelV3& r) { ASSERT_TRUE(generate(*db, home_ + "/QIRO", r)); };
    add(render(11));  // 1: safetensors, tovanel/FLUX.1-dev by default
    RenderModelV3 q = render(12, "FLUX_DEV_Q");
    q.reponame = testing::kFluxGgufRepository;
    q.guidance = 2.0;
    add(q);  // 2: GGUF, guidance with the negative prompt
    for (double strength : {0.0, 0.35, 1.0}) {  // 3, 4, 5
      RenderModelV3 i2i = render(13, "FLUX_SCHNELL");
      i2i.img2img = source;
      i2i.img2imgstrength = strength;
      i2i.steps = 10;
      i2i.height = 64;  // the source's size
      add(i2i);
    }
    RenderModelV3 sharded = render(11);
    sharded.reponame = testing::kFluxShardedRepository;
    add(sharded);  // 6: the weights of 1 in two shards read as one
  }
  auto child = start(QIRO_NATIVE_HOST);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(wait_for_text(*child, "render is ok", 6)) << child->out() << child->err();
  EXPECT_EQ(stop(*child).code, 0) << child->err();

  auto db = queue_db();
  const std::vector<std::string> dev_files{"flux1-dev.safetensors"};
  struct Finished {
    const char* id;
    std::string repo;
    std::vector<std::string> files;
    uint32_t height;
  };
  for (const Finished& f : std::vector<Finished>{{"1", "tovanel/FLUX.1-dev", dev_files, 80},
                                                 {"2", testing::kFluxGgufRepository, {"flux1-dev-Q8_0.gguf"}, 80},
                                                 {"3", "tovanel/FLUX.1-dev", dev_files, 64},
                                                 {"4", "tovanel/FLUX.1-dev", dev_files, 64},
                                                 {"5", "tovanel/FLUX.1-dev", dev_files, 64}}) {
    auto r = core::queue_table_get(*db, f.id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, "FINISHED") << f.id << " " << r->notes.value_or("");
    auto image = core::decode_rgb_file(*r->filename);
    ASSERT_TRUE(image) << f.id;
    EXPECT_EQ(image->width, 64u) << f.id;
    EXPECT_EQ(image->height, f.height) << f.id;
    auto meta = files::read_png_metadata(*r->filename);
    ASSERT_TRUE(meta && *meta) << f.id;
    EXPECT_EQ(**meta, expected_metadata(*r, f.repo, f.files)) << f.id;
  }
  EXPECT_EQ(core::queue_table_get(*db, "1")->step, 2u);
  // Strength 0.35 of 10 steps starts at index 7 and runs three steps
  // (indices 0 to 2 of the four timesteps used); strength 0 runs none, so
  // the step stays the queue's 0.
  EXPECT_EQ(core::queue_table_get(*db, "4")->step, 2u);
  EXPECT_EQ(core::queue_table_get(*db, "3")->step, 0u);
  EXPECT_NE(core::decode_rgb_file(*core::queue_table_get(*db, "3")->filename)->pixels,
            core::decode_rgb_file(*core::queue_table_get(*db, "5")->filename)->pixels);
  auto sharded = core::queue_table_get(*db, "6");
  EXPECT_EQ(sharded->status, "FINISHED") << sharded->notes.value_or("");
  EXPECT_EQ(core::decode_rgb_file(*sharded->filename)->pixels,
            core::decode_rgb_file(*core::queue_table_get(*db, "1")->filename)->pixels);
}

TEST_F(FluxE2e, BadRecordsEndAsErrorsWithTheirNotes) {
  const std::string source = source_image(64);
  const std::string tiny_source = source_image(4);
  {
    auto db = queue_db();
    auto add = [&](const RenderModelV3& r) { ASSERT_TRUE(generate(*db, home_ + "/QIRO", r)); };
    RenderModelV3 strong = render(14);
    strong.img2img = source;
    strong.img2imgstrength = 1.5;
    add(strong);  // 1
    RenderModelV3 none = render(15);
    none.steps = 0;
    add(none);  // 2
    RenderModelV3 absent = render(16);
    absent.reponame = "tests/absent";
    add(absent);  // 3
    RenderModelV3 wrong_form = render(17, "FLUX_DEV_Q");
    wrong_form.repofiles = std::vector<std::string>{"flux1-dev.safetensors"};
    add(wrong_form);  // 4: a safetensors file for a GGUF kind
    RenderModelV3 tiny = render(18, "FLUX_SCHNELL");
    tiny.img2img = tiny_source;
    add(tiny);  // 5
    RenderModelV3 huge = render(19);
    huge.width = 1u << 20;
    add(huge);  // 6
  }
  auto child = start(QIRO_NATIVE_HOST);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(wait_for_text(*child, "in Queue bounced", 6)) << child->out() << child->err();
  EXPECT_EQ(stop(*child).code, 0) << child->err();
  auto db = queue_db();
  struct Failed {
    const char* id;
    std::string note;
    bool exact;
  };
  for (const Failed& f : std::vector<Failed>{
           {"1", "img2img-strength should be between 0 and 1, got 1.5", true},
           {"2", "The render's 0 steps are outside 1 to 1000", true},
           {"3", "Model file flux1-dev.safetensors of tests/absent is not in the model cache", false},
           {"4", "not a GGUF file", false},
           {"5", "The source image of 4x4 pixels is smaller than 8 a side", true},
           {"6", "The render's width of 1048576 pixels is outside 64 to 4096", true}}) {
    auto r = core::queue_table_get(*db, f.id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, "ERROR") << f.id;
    const std::string note = r->notes.value_or("");
    if (f.exact) {
      EXPECT_EQ(note, f.note) << f.id;
    } else {
      EXPECT_FALSE(note.empty()) << f.id;
      EXPECT_NE(note.find(f.note), std::string::npos) << f.id << ": " << note;
    }
  }
}

TEST_F(FluxE2e, DefaultSizeWithStepNoiseAndACancelMidRun) {
  auto child = start(QIRO_NATIVE_HOST);
  ASSERT_TRUE(child.has_value());
  // 1360 × 768 (a latent of 96 × 170 cells), tiled step noise on.
  std::string a = call(*child, "generate",
                       R"({"render":{"status":"QUEUED","pos":"harbour","pipeline":"FLUX_SCHNELL","seed":3,"steps":2,)"
                       R"("eta":0.5,"noise_divergence":2,"img2imgstrength":0.5}})");
  ASSERT_TRUE(a.starts_with("ok")) << a;
  ASSERT_TRUE(wait_for_text(*child, "render is ok")) << child->out() << child->err();
  auto record = wait_for_status(*child, "1", "FINISHED");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, "FINISHED") << record->notes.value_or("");
  auto image = core::decode_rgb_file(*record->filename);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 1360u);
  EXPECT_EQ(image->height, 768u);
  EXPECT_NE(child->out().find("normalized channel add"), std::string::npos);

  // A long render, cancelled once it has stored a few steps.
  std::string b = call(*child, "generate",
                       R"({"render":{"status":"QUEUED","pos":"slow","pipeline":"FLUX_DEV","seed":4,"width":64,)"
                       R"("height":64,"steps":400,"img2imgstrength":0.5}})");
  ASSERT_TRUE(b.starts_with("ok")) << b;
  ASSERT_TRUE(wait_for_text(*child, "**** Step    3/ 401")) << child->out() << child->err();
  cancel_rendering(*child, "2");
  ASSERT_TRUE(wait_for_text(*child, "render is ok", 2)) << child->out() << child->err();
  expect_cancelled_with_partial_image(*child, "2", 400);
  EXPECT_EQ(stop(*child).code, 0);
}

TEST_F(FluxE2e, SameSeedGivesTheSameBytesOnOneAndEightThreads) {
  RenderModelV3 r = render(31, "FLUX_DEV_Q");
  r.reponame = testing::kFluxGgufRepository;
  r.eta = 0.4;
  r.noise_divergence = -1;
  expect_same_bytes_on_one_and_eight_threads(r, [](const GenerationJob& job) {
    return native_flux_render_with(job, models::flux_test_model_shapes());
  });
}

TEST_F(FluxE2e, NetworkRenderReportsEveryStepInOrderAndUploadsPreviews) {
  RenderModelV3 r = render(41);
  r.steps = 4;
  const auto got = run_network_render(r, "nr-9", "key-9", [](const GenerationJob& job) {
    return native_flux_render_with(job, models::flux_test_model_shapes());
  });
  EXPECT_EQ(got.steps, testing::rendering_step_reports(4));
  EXPECT_EQ(got.uploads, 3u);  // a preview after every step but the last
  EXPECT_EQ(got.others, std::vector<std::string>{});
}

// The shipped program builds the real Flux shapes: it refuses the tiny
// transformer and says which tensor does not fit.
TEST_F(FluxE2e, ShippedBinaryRefusesTheTinyModel) {
  {
    auto db = queue_db();
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", render(51)));
  }
  auto child = start(QIRO_BINARY);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(wait_for_text(*child, "in Queue bounced")) << child->out() << child->err();
  EXPECT_EQ(stop(*child).code, 0);
  auto r = core::queue_table_get(*queue_db(), "1");
  EXPECT_EQ(r->status, "ERROR");
  EXPECT_NE(r->notes.value_or("").find("shape mismatch"), std::string::npos) << r->notes.value_or("");
}

}  // namespace
}  // namespace qiro::app
