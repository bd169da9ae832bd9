// The native Z-Image render end to end: tiny random-weight models under the
// real repository ids and file names in a temporary hub cache
// (z_image_tiny.h), the shipped qiro binary rendering its queue and driven
// through its commands, and the back end in process for what only a process
// can choose (its thread count, a network render).
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "child_session.h"
#include "native_e2e.h"
#include "generation/generate.h"
#include "generation/z_image_backend.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/core/image/image_tensor.h"
#include "qiro/core/queue_db.h"
#include "qiro/os/process.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/home.h"
#include "qiro/testing/hub_cache.h"
#include "qiro/testing/temp_dir.h"
#include "z_image_tiny.h"

namespace qiro::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::RenderModelV3;

class ZImageE2e : public testing::NativeHostE2e {
 protected:
  ZImageE2e() : NativeHostE2e("z-image-e2e", testing::tiny_z_image_hub(fs::path(QIRO_CHAT_FIXTURES) / "tokenizer.json")) {}

  std::optional<RenderModelV3> get_render(os::Subprocess& child, const std::string& id) {
    const std::string got = call(child, "get_render", R"({"id":")" + id + R"("})");
    if (!got.starts_with("ok {")) return std::nullopt;
    auto r = core::render_model_v3_from_json_text(got.substr(3));
    return r ? std::optional<RenderModelV3>(*r) : std::nullopt;
  }
  // Waits until render `id` is settled (its end time stored) or a minute and
  // a half has passed; the last record read.
  std::optional<RenderModelV3> wait_settled(os::Subprocess& child, const std::string& id) {
    std::optional<RenderModelV3> last;
    for (int i = 0; i < 900; ++i) {
      last = get_render(child, id);
      if (last && last->finished) break;
      child.read_until("\x01 not printed", 100ms);
    }
    return last;
  }

  // Each seed its own prompt, so that renders queued in one second get
  // files of their own.
  static RenderModelV3 render(uint64_t seed) {
    RenderModelV3 r = tiny_render(seed, "a lighthouse at dusk " + std::to_string(seed) + ", ");
    r.pipeline = "Z-IMAGE_TURBO";
    r.height = 80;
    return r;
  }

  // What the PNG of a finished render must carry, field by field.
  static RenderModelV3 expected_metadata(const RenderModelV3& stored) {
    RenderModelV3 m;
    m.status = "RENDERING";
    m.seed = stored.seed.value_or(1);
    m.width = stored.width.value_or(1440);
    m.height = stored.height.value_or(768);
    m.steps = stored.steps.value_or(9);
    m.guidance = stored.guidance.value_or(1.0);
    m.eta = stored.eta.value_or(0.0);
    m.time_shift = stored.time_shift.value_or(1.15);
    m.mean = stored.mean.value_or(0.0);
    m.stdev = stored.stdev.value_or(1.0);
    m.step_blend_factor = stored.step_blend_factor.value_or(0.0);
    m.step_blend_count = stored.step_blend_count.value_or(0);
    m.implicit_steps = stored.implicit_steps.value_or(1);
    m.noise_divergence = stored.noise_divergence.value_or(0);
    m.pos = stored.pos->substr(0, stored.pos->size() - 2);  // without ", "
    // The one negative prompt of the tests ends in a comma, which goes.
    m.neg = stored.neg ? (stored.neg == "blurry," ? "blurry" : *stored.neg) : "";
    m.img2img = stored.img2img;
    m.img2imgstrength = stored.img2imgstrength;
    m.repofiles = stored.repofiles;
    m.pipeline = stored.pipeline;
    m.reponame = stored.reponame.value_or(std::string(models::kZImageBf16Repository));
    m.scheduler = stored.scheduler.value_or("EXPONENTIAL");
    m.start_noise = stored.start_noise.value_or(core::NoiseTypeV1::kGaussian);
    m.step_noise = stored.step_noise.value_or(core::NoiseTypeV1::kGaussian);
    m.img2img_mode = core::Img2ImgModeV1::kClassic;
    return m;
  }

};

TEST_F(ZImageE2e, QueueRendersBothTransformerFormsImageToImageAndEndsBadRecordsAsErrors) {
  const std::string source = home_ + "/QIRO/source.png";
  {
    std::vector<uint8_t> px(3 * 80 * 64);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 37) % 251);
    ASSERT_TRUE(core::save_image(*tensor::from_vector<uint8_t>(std::span<const uint8_t>(px), {3, 80, 64}), source));
  }
  {
    auto db = queue_db();
    // 1: the BF16 community repository (no reponame), two shards, no index.
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", render(11)));
    // 2: the official repository's three F32 shards through their index,
    // with guidance, a negative prompt and Student-t noise.
    RenderModelV3 official = render(12);
    official.reponame = "Tongyi-MAI/Z-Image-Turbo";
    official.guidance = 3.0;
    official.neg = "blurry,";
    official.start_noise = core::NoiseTypeV1::kStudentT;
    official.scheduler = "LINEAR";
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", official));
    for (double strength : {0.0, 0.5, 1.0}) {  // 3, 4, 5
      RenderModelV3 i2i = render(13);
      i2i.steps = 4;
      i2i.img2img = source;
      i2i.img2imgstrength = strength;
      ASSERT_TRUE(generate(*db, home_ + "/QIRO", i2i));
    }
    RenderModelV3 odd = render(14);  // 6
    odd.width = 1000;
    odd.height = 768;
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", odd));
    RenderModelV3 strong = render(15);  // 7
    strong.img2img = source;
    strong.img2imgstrength = 1.5;
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", strong));
    RenderModelV3 none = render(16);  // 8
    none.steps = 0;
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", none));
    RenderModelV3 wrong_size = render(17);  // 9: a source image of another size
    wrong_size.width = 64;
    wrong_size.height = 64;
    wrong_size.img2img = source;
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", wrong_size));
  }
  auto child = start(QIRO_BINARY);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(testing::wait_for_text(*child, "render is ok", 5, 3000) &&
              testing::wait_for_text(*child, "in Queue bounced", 4, 3000))
      << child->out() << child->err();
  EXPECT_EQ(stop(*child).code, 0) << child->err();

  auto db = queue_db();
  for (const char* id : {"1", "2", "3", "4", "5"}) {
    auto r = core::queue_table_get(*db, id);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->finished) << id;
    EXPECT_EQ(r->status, "FINISHED") << id << " " << r->notes.value_or("");
    EXPECT_EQ(r->step, *r->steps - 1) << id;
    auto image = core::decode_rgb_file(*r->filename);
    ASSERT_TRUE(image) << id;
    EXPECT_EQ(image->width, 64u) << id;
    EXPECT_EQ(image->height, 80u) << id;
    auto meta = files::read_png_metadata(*r->filename);
    ASSERT_TRUE(meta && *meta) << id;
    EXPECT_EQ(core::render_model_v3_to_json(**meta), core::render_model_v3_to_json(expected_metadata(*r))) << id;
  }
  const std::pair<const char*, const char*> errors[] = {
      {"6", "Image dimensions must be divisible by 16. Got 1000x768. Try 992x768 or 1008x784 instead."},
      {"7", "img2img-strength should be between 0 and 1, got 1.5"},
      {"8", "The render's 0 steps are outside 1 to 1000"},
      {"9", "The source image is 64x80 pixels; the render is 64x64"},
  };
  for (auto [id, note] : errors) {
    auto r = core::queue_table_get(*db, id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, "ERROR") << id;
    EXPECT_EQ(r->notes, note) << id;
  }
  // Strength 0 samples only the last step, 1 every step from pure noise.
  auto pixels = [&](const char* id) { return core::decode_rgb_file(*core::queue_table_get(*db, id)->filename)->pixels; };
  EXPECT_NE(pixels("3"), pixels("5"));
  EXPECT_NE(pixels("4"), pixels("5"));
}

TEST_F(ZImageE2e, CommandsRenderAndACancelMidRunKeepsThePartialImage) {
  auto child = start(QIRO_NATIVE_HOST);
  ASSERT_TRUE(child.has_value());
  std::string b = call(*child, "generate",
                       R"({"render":{"status":"QUEUED","pipeline":"Z-IMAGE","pos":"slow","seed":4,"width":64,)"
                       R"("height":64,"steps":400,"img2imgstrength":0.5}})");
  ASSERT_TRUE(b.starts_with("ok")) << b;
  std::optional<RenderModelV3> rendering;
  for (int i = 0; i < 600; ++i) {
    rendering = get_render(*child, "1");
    if (rendering && rendering->status == "RENDERING" && rendering->step.value_or(0) >= 3) break;
    child->read_until("\x01 not printed", 100ms);
  }
  ASSERT_TRUE(rendering && rendering->step.value_or(0) >= 3) << child->out() << child->err();
  cancel(*child, *rendering);
  auto record = wait_settled(*child, "1");
  ASSERT_TRUE(record && record->finished);
  EXPECT_EQ(record->status, "CANCELED");
  EXPECT_LT(record->step.value_or(999), 399u);
  auto meta = cancelled_image_record(*child, *record->filename);
  ASSERT_TRUE(meta) << child->out();
  EXPECT_EQ(meta->step, record->step);
  EXPECT_EQ(meta->steps, 400u);
  EXPECT_EQ(stop(*child).code, 0);
}

// A record that names no output file, rendered by the shipped binary whose
// working folder is not the data root: the image goes into the data root's
// renders folder under a name of its own, which the record then holds, and
// nothing is written into the working folder.
TEST_F(ZImageE2e, ARecordWithoutAFileNameRendersIntoTheRendersFolder) {
  test::TempDir elsewhere("z-image-cwd");
  {
    auto db = queue_db();
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", render(51)));
    ASSERT_TRUE(core::queue_table_update(*db, "1", [](RenderModelV3& r) { r.filename.reset(); }));
  }
  auto child = start(QIRO_BINARY, {}, elsewhere.path().string());
  ASSERT_TRUE(child.has_value());
  // The run's last line, whatever its outcome; the runner then stores it.
  const bool ended = testing::wait_for_text(*child, "Z-IMAGE did run", 1, 900) &&
                     (testing::wait_for_text(*child, "render is ok", 1, 50) ||
                      testing::wait_for_text(*child, "in Queue bounced", 1, 50));
  EXPECT_EQ(stop(*child).code, 0) << child->err();
  ASSERT_TRUE(ended) << child->out() << child->err();
  auto db = queue_db();
  auto record = core::queue_table_get(*db, "1");
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->finished);
  EXPECT_EQ(record->status, "FINISHED") << record->notes.value_or("");
  ASSERT_TRUE(record->filename);
  EXPECT_EQ(fs::path(*record->filename).parent_path(), fs::path(home_) / "QIRO" / "renders");
  EXPECT_TRUE(fs::path(*record->filename).filename().string().ends_with("_a_lighthouse_at_dusk_51_.png"))
      << *record->filename;
  auto image = core::decode_rgb_file(*record->filename);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 64u);
  EXPECT_EQ(image->height, 80u);
  EXPECT_TRUE(fs::is_empty(elsewhere.path())) << fs::directory_iterator(elsewhere.path())->path();
}

// Renders `r` in process without a queue record, its output at `name` in
// the renders folder.
BackendResult render_alone(const std::string& home, RenderModelV3 r, const std::string& name) {
  fs::create_directories(home + "/QIRO/renders");
  r.filename = home + "/QIRO/renders/" + name;
  GenerationJob job{.render = r, .stop = std::make_shared<StopFlag>()};
  return native_z_image_render(job);
}

// Every side that is a multiple of 16 renders, down to 16; a side of 0 and
// sides above 4096 end as errors that say why, the upper bound with the
// memory it comes from.
TEST_F(ZImageE2e, SidesThatAreMultiplesOf16RenderAndOthersSayWhy) {
  struct Row {
    uint64_t width, height;
    std::optional<std::string> error;  // none: renders at that size
  };
  const std::vector<Row> rows = {
      {48, 48, std::nullopt},
      {32, 64, std::nullopt},
      {16, 16, std::nullopt},
      {0, 64, "The render's width is 0 pixels; the smallest side is 16"},
      {16, 8192,
       "The render's height of 8192 pixels is above 4096, the largest side rendered: at 4096 x 4096 pixels one layer "
       "of the autoencoder's decode already takes 16 GiB"},
      {1000, 768, "Image dimensions must be divisible by 16. Got 1000x768. Try 992x768 or 1008x784 instead."},
  };
  for (const Row& row : rows) {
    const std::string what = std::to_string(row.width) + "x" + std::to_string(row.height);
    RenderModelV3 r = render(61);
    r.steps = 2;
    r.width = row.width;
    r.height = row.height;
    const std::string name = "size-" + what + ".png";
    const BackendResult done = render_alone(home_, r, name);
    if (row.error) {
      ASSERT_FALSE(done) << what;
      EXPECT_EQ(done.error(), *row.error);
      EXPECT_FALSE(fs::exists(home_ + "/QIRO/renders/" + name)) << what;
      continue;
    }
    ASSERT_TRUE(done) << what << ": " << done.error();
    auto image = core::decode_rgb_file(home_ + "/QIRO/renders/" + name);
    ASSERT_TRUE(image) << what;
    EXPECT_EQ(image->width, row.width) << what;
    EXPECT_EQ(image->height, row.height) << what;
  }
}

// The size is checked once the models are loaded: a damaged transformer
// shard ends a render of a size it would refuse with the shard's own error,
// the one a good size gets.
TEST_F(ZImageE2e, ADamagedShardIsReportedBeforeABadSize) {
  test::TempDir copy("z-image-damaged");
  fs::copy(hf_home_, copy.path(), fs::copy_options::recursive);
  const fs::path shard = test::hub_repo_folder(copy.path() / "hub", models::kZImageBf16Repository) / "snapshots" /
                         test::hub_commit() / models::z_image_transformer_fallback_shard_names().front();
  ASSERT_TRUE(fs::exists(shard));
  ASSERT_TRUE(test::write_file(shard, std::string_view("not a weight file")));
  test::ScopedEnv env;
  env.set("HF_HOME", copy.path().string());
  RenderModelV3 good = render(62);
  good.steps = 2;
  const BackendResult with_good_size = render_alone(home_, good, "damaged-good.png");
  ASSERT_FALSE(with_good_size);
  RenderModelV3 bad = good;
  bad.width = 1000;
  bad.height = 768;
  const BackendResult with_bad_size = render_alone(home_, bad, "damaged-bad.png");
  ASSERT_FALSE(with_bad_size);
  EXPECT_EQ(with_bad_size.error(), with_good_size.error());
  EXPECT_FALSE(with_bad_size.error().starts_with("Image dimensions")) << with_bad_size.error();
}

TEST_F(ZImageE2e, SameSeedGivesTheSameBytesOnOneAndEightThreads) {
  RenderModelV3 r = render(31);
  r.neg = "fog";
  r.guidance = 2.0;
  expect_same_bytes_on_one_and_eight_threads(r, native_z_image_render);
}

TEST_F(ZImageE2e, NetworkRenderReportsEveryStepInOrder) {
  RenderModelV3 r = render(41);
  r.steps = 4;
  const auto got = run_network_render(r, "nr-3", "key-3", native_z_image_render);
  // Step 0 when sampling starts, then every later step before it is
  // sampled: each step once.
  EXPECT_EQ(got.steps, testing::rendering_step_reports(4));
  EXPECT_EQ(got.uploads, 0u);
  EXPECT_EQ(got.others, std::vector<std::string>{});
}

}  // namespace
}  // namespace qiro::app
