// The native Stable Diffusion XL back end end to end: a tiny random-weight
// XL model with the real tensor names in a temporary hub cache, the main
// body (in a test host that registers the tiny shapes with the router)
// rendering its queue and driven through its commands as the window drives
// it, the back end in process for what only a process can choose (its
// thread count, a network render), and the real qiro binary refusing the
// tiny model, since it builds only the real shapes.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "child_session.h"
#include "generation/generate.h"
#include "generation/sdxl_backend.h"
#include "native_e2e.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/core/image/image_tensor.h"
#include "qiro/core/models/stable_diffusion/model_files.h"
#include "qiro/core/queue_db.h"
#include "qiro/os/process.h"
#include "qiro/test_models/sdxl.h"
#include "qiro/testing/home.h"
#include "qiro/testing/hub_cache.h"
#include "qiro/testing/loopback.h"
#include "qiro/testing/temp_dir.h"
#include "sd_models.h"
#include "vask/database.h"

namespace qiro::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::RenderModelV3;

constexpr const char* kModelRepo = "tests/tiny-xl";
// The same model, its UNet with the added conditioning of XL checkpoints.
constexpr const char* kAddedModelRepo = "tests/tiny-xl-added";

class SdxlE2e : public testing::NativeHostE2e {
 protected:
  SdxlE2e() : NativeHostE2e("sdxl-e2e") {}
  static void SetUpTestSuite() {
    added_model_dir_ = new test::TempDir("tiny-xl-added");
    auto written = models::write_tiny_sdxl_model(added_model_dir_->path(), tensor::DType::kF32, 2024,
                                                 models::sdxl_test_model_configs().unet);
    ASSERT_TRUE(written) << written.error().message;
  }
  static void TearDownTestSuite() {
    delete added_model_dir_;
    added_model_dir_ = nullptr;
  }

  void SetUp() override { testing::place_tiny_sdxl_model(hf_home_, kModelRepo, QIRO_CLIP_TOKENIZER); }

  RenderModelV3 render(uint64_t seed) {
    RenderModelV3 r = tiny_render(seed, "a lighthouse at dusk, ");
    r.neg = "blurry";
    r.reponame = kModelRepo;
    return r;
  }

  // The record a finished render's PNG must carry.
  static RenderModelV3 expected_metadata(const RenderModelV3& stored) {
    RenderModelV3 m;
    m.seed = stored.seed;
    m.width = stored.width;
    m.height = stored.height;
    m.eta = stored.eta;
    m.steps = stored.steps;
    m.guidance = stored.guidance.value_or(7.5);
    m.step_blend_factor = stored.step_blend_factor.value_or(0.0);
    m.step_blend_count = stored.step_blend_count.value_or(0);
    m.status = "RENDERED";
    m.pos = "a lighthouse at dusk";
    m.neg = stored.neg;
    m.img2img = stored.img2img;
    m.reponame = stored.reponame;
    m.repofiles = stored.repofiles;
    m.pipeline = stored.pipeline;
    m.scheduler = stored.scheduler;
    m.img2imgstrength = stored.img2imgstrength;
    m.bitdepth = stored.bitdepth;
    m.img2img_mode = core::Img2ImgModeV1::kClassic;
    return m;
  }

  static test::TempDir* added_model_dir_;
};

test::TempDir* SdxlE2e::added_model_dir_ = nullptr;

TEST_F(SdxlE2e, MainBodyRendersTheQueueAndEndsBadRecordsAsErrors) {
  const std::string source = home_ + "/QIRO/img2img/source.png";
  {
    fs::create_directories(home_ + "/QIRO/img2img");
    std::vector<uint8_t> px(3 * 64 * 64);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 37) % 251);
    ASSERT_TRUE(core::save_image(*tensor::from_vector<uint8_t>(std::span<const uint8_t>(px), {3, 64, 64}), source));
  }
  {
    auto db = queue_db();
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", render(11)));  // 1: text to image, 16-bit
    RenderModelV3 wide = render(12);
    wide.bitdepth = 32;
    wide.scheduler = "EULER_ANCESTRAL";
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", wide));  // 2: 32-bit, another scheduler
    RenderModelV3 bad = render(13);
    bad.img2imgstrength = 1.5;
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", bad));  // 3
    RenderModelV3 absent = render(14);
    absent.reponame = "tests/absent";
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", absent));  // 4
    for (double strength : {0.0, 0.5, 1.0}) {              // 5, 6, 7
      RenderModelV3 i2i = render(15);
      i2i.img2img = source;
      i2i.img2imgstrength = strength;
      ASSERT_TRUE(generate(*db, home_ + "/QIRO", i2i));
    }
    RenderModelV3 huge = render(16);
    huge.width = 1u << 20;
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", huge));  // 8
  }
  auto child = start(QIRO_NATIVE_HOST);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(wait_for_text(*child, "in Queue bounced", 3) && wait_for_text(*child, "render is ok", 5))
      << child->out() << child->err();
  EXPECT_EQ(stop(*child).code, 0) << child->err();

  auto db = queue_db();
  for (const char* id : {"1", "2", "5", "6", "7"}) {
    auto r = core::queue_table_get(*db, id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, "FINISHED") << id << " " << r->notes.value_or("");
    auto image = core::decode_rgb_file(*r->filename);
    ASSERT_TRUE(image) << id;
    const bool i2i = r->img2img.has_value();
    EXPECT_EQ(image->width, 64u) << id;
    EXPECT_EQ(image->height, i2i ? 64u : 72u) << id;
    auto meta = files::read_png_metadata(*r->filename);
    ASSERT_TRUE(meta && *meta) << id;
    EXPECT_EQ(**meta, expected_metadata(*r)) << id;
  }
  // The last index stored: DDIM (Leading) has 3, Euler ancestral
  // (Trailing) 4 timesteps.
  EXPECT_EQ(core::queue_table_get(*db, "1")->step, 2u);
  EXPECT_EQ(core::queue_table_get(*db, "2")->step, 3u);
  auto bad = core::queue_table_get(*db, "3");
  EXPECT_EQ(bad->status, "ERROR");
  EXPECT_EQ(bad->notes, "img2img-strength should be between 0 and 1, got 1.5");
  auto absent = core::queue_table_get(*db, "4");
  EXPECT_EQ(absent->status, "ERROR");
  EXPECT_NE(absent->notes.value_or("").find("unet/diffusion_pytorch_model.safetensors of tests/absent"),
            std::string::npos)
      << absent->notes.value_or("");
  auto huge = core::queue_table_get(*db, "8");
  EXPECT_EQ(huge->status, "ERROR");
  EXPECT_EQ(huge->notes, "The render's width of 1048576 pixels is outside 64 to 4096");
  // Strength 0 samples nothing and 1 samples from pure noise: they differ.
  EXPECT_NE(core::decode_rgb_file(*core::queue_table_get(*db, "5")->filename)->pixels,
            core::decode_rgb_file(*core::queue_table_get(*db, "7")->filename)->pixels);
}

TEST_F(SdxlE2e, WithoutTheSecondEncoderTheUnetRefusesTheNarrowContext) {
  fs::remove(test::hub_repo_folder(hf_home_ / "hub", models::default_sd_repositories().text_encoder) / "snapshots" /
             test::hub_commit() / "text_encoder_2/model.fp16.safetensors");
  {
    auto db = queue_db();
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", render(21)));
  }
  auto child = start(QIRO_NATIVE_HOST);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(wait_for_text(*child, "in Queue bounced")) << child->out() << child->err();
  EXPECT_NE(child->out().find("fail on modal call"), std::string::npos);
  EXPECT_EQ(stop(*child).code, 0);
  auto r = core::queue_table_get(*queue_db(), "1");
  EXPECT_EQ(r->status, "ERROR");
  EXPECT_TRUE(r->notes && !r->notes->empty());
}

// A UNet file with the added-conditioning tensors is conditioned as XL
// checkpoints are (penultimate states, pooled text and sizes), one without
// them on the final states; both render to the end.
TEST_F(SdxlE2e, TheUnetFileDecidesHowTheRenderIsConditioned) {
  test::put_hub_file(hf_home_ / "hub", kAddedModelRepo, "unet/diffusion_pytorch_model.safetensors",
                     added_model_dir_->path() / "unet/diffusion_pytorch_model.safetensors");
  {
    auto db = queue_db();
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", render(51)));  // 1
    RenderModelV3 added = render(51);
    added.reponame = kAddedModelRepo;
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", added));  // 2
  }
  auto child = start(QIRO_NATIVE_HOST);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(wait_for_text(*child, "render is ok", 2)) << child->out() << child->err();
  EXPECT_EQ(stop(*child).code, 0) << child->err();
  const std::string out = child->out();
  const size_t plain_at = out.find(" text conditioning: final states");
  const size_t added_at = out.find(" text conditioning: penultimate states, pooled text and sizes");
  ASSERT_NE(plain_at, std::string::npos) << out;
  ASSERT_NE(added_at, std::string::npos) << out;
  EXPECT_LT(plain_at, added_at);
  auto db = queue_db();
  auto plain = core::queue_table_get(*db, "1");
  auto added = core::queue_table_get(*db, "2");
  EXPECT_EQ(plain->status, "FINISHED") << plain->notes.value_or("");
  EXPECT_EQ(added->status, "FINISHED") << added->notes.value_or("");
  EXPECT_NE(core::decode_rgb_file(*plain->filename)->pixels, core::decode_rgb_file(*added->filename)->pixels);
}

// The shipped program always builds the real XL shapes: no variable of the
// environment makes it take the tiny test model, whose weights it refuses.
TEST_F(SdxlE2e, ShippedBinaryTakesNoTestSizesFromTheEnvironment) {
  {
    auto db = queue_db();
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", render(31)));
  }
  auto child = start(QIRO_BINARY, {{"QIRO_SDXL_TEST_SIZES", "1"}});
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(wait_for_text(*child, "in Queue bounced")) << child->out() << child->err();
  EXPECT_EQ(stop(*child).code, 0);
  auto r = core::queue_table_get(*queue_db(), "1");
  EXPECT_EQ(r->status, "ERROR");
  EXPECT_TRUE(r->notes && !r->notes->empty());
}

TEST_F(SdxlE2e, WindowRendersThroughCommandsAndCancelsMidRun) {
  auto child = start(QIRO_NATIVE_HOST);
  ASSERT_TRUE(child.has_value());
  std::string a = call(*child, "generate",
                       R"({"render":{"status":"QUEUED","pos":"harbour","seed":3,"width":64,"height":64,"steps":2,)"
                       R"("reponame":"tests/tiny-xl","img2imgstrength":0.5}})");
  ASSERT_TRUE(a.starts_with("ok \"" + home_ + "/QIRO/renders/")) << a;
  const std::string path = a.substr(4, a.size() - 5);
  ASSERT_TRUE(wait_for_text(*child, "render is ok")) << child->out() << child->err();
  auto record = wait_for_status(*child, "1", "FINISHED");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, "FINISHED");
  EXPECT_EQ(record->step, 1u);
  std::string listed = call(*child, "list_render_dir", "{}");
  EXPECT_NE(listed.find(fs::path(path).filename().string()), std::string::npos) << listed;

  // A long render, cancelled once it has stored a few steps.
  std::string b = call(*child, "generate",
                       R"({"render":{"status":"QUEUED","pos":"slow","seed":4,"width":64,"height":64,"steps":400,)"
                       R"("reponame":"tests/tiny-xl","img2imgstrength":0.5}})");
  ASSERT_TRUE(b.starts_with("ok")) << b;
  ASSERT_TRUE(wait_for_text(*child, "step 3/400 done")) << child->out() << child->err();
  cancel_rendering(*child, "2");
  ASSERT_TRUE(wait_for_text(*child, "render is ok", 2)) << child->out() << child->err();
  expect_cancelled_with_partial_image(*child, "2", 400);
  EXPECT_EQ(stop(*child).code, 0);
}

TEST_F(SdxlE2e, SameSeedGivesTheSameBytesOnOneAndEightThreads) {
  expect_same_bytes_on_one_and_eight_threads(render(31), [](const GenerationJob& job) {
    return native_sdxl_render_with(job, models::sdxl_test_model_configs());
  });
}

TEST_F(SdxlE2e, NetworkRenderReportsEveryStepToTheWebService) {
  RenderModelV3 r = render(41);
  r.steps = 4;
  const auto got = run_network_render(r, "nr-9", "key-9", [](const GenerationJob& job) {
    return native_sdxl_render_with(job, models::sdxl_test_model_configs());
  });
  EXPECT_EQ(got.steps, testing::rendering_step_reports(4));
  EXPECT_EQ(got.uploads, 2u);  // previews follow indices 0 and 1 of 4
  EXPECT_EQ(got.others, std::vector<std::string>{});
}

}  // namespace
}  // namespace qiro::app
