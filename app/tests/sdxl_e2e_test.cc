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
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "child_session.h"
#include "native_e2e.h"
#include "generation/generate.h"
#include "generation/sdxl_backend.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/core/image/image_tensor.h"
#include "qiro/core/models/stable_diffusion/model_files.h"
#include "qiro/core/models/stable_diffusion/random_weights.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/settings.h"
#include "qiro/net/testing/test_server.h"
#include "qiro/os/process.h"
#include "qiro/tensor/parallel.h"
#include "qiro/testing/loopback.h"
#include "qiro/testing/home.h"
#include "qiro/testing/temp_dir.h"
#include "vask/database.h"

namespace qiro::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::RenderModelV3;

constexpr const char* kCommit = "5dbe0c1a5dbe0c1a5dbe0c1a5dbe0c1a5dbe0c1a";
constexpr const char* kModelRepo = "tests/tiny-xl";
// The same model, its UNet with the added conditioning of XL checkpoints.
constexpr const char* kAddedModelRepo = "tests/tiny-xl-added";

// Places `from` as `file` of `repo` in the hub cache at HF_HOME.
void put_cached(const fs::path& hf_home, const std::string& repo, const std::string& file, const fs::path& from) {
  const std::string folder = "models--" + repo.substr(0, repo.find('/')) + "--" + repo.substr(repo.find('/') + 1);
  const fs::path base = hf_home / "hub" / folder;
  fs::create_directories(base / "refs");
  std::ofstream(base / "refs" / "main") << kCommit;
  const fs::path path = base / "snapshots" / kCommit / file;
  fs::create_directories(path.parent_path());
  fs::copy_file(from, path, fs::copy_options::overwrite_existing);
}

void remove_cached(const fs::path& hf_home, const std::string& repo, const std::string& file) {
  const std::string folder = "models--" + repo.substr(0, repo.find('/')) + "--" + repo.substr(repo.find('/') + 1);
  fs::remove(hf_home / "hub" / folder / "snapshots" / kCommit / file);
}

class SdxlE2e : public testing::NativeHostE2e {
 protected:
  SdxlE2e() : NativeHostE2e("sdxl-e2e") {}
  static void SetUpTestSuite() {
    model_dir_ = new test::TempDir("tiny-xl");
    auto written = models::write_tiny_sdxl_model(model_dir_->path(), tensor::DType::kF32, 2024);
    ASSERT_TRUE(written) << written.error().message;
    added_model_dir_ = new test::TempDir("tiny-xl-added");
    written = models::write_tiny_sdxl_model(added_model_dir_->path(), tensor::DType::kF32, 2024,
                                            models::sdxl_test_model_configs().unet);
    ASSERT_TRUE(written) << written.error().message;
  }
  static void TearDownTestSuite() {
    delete model_dir_;
    model_dir_ = nullptr;
    delete added_model_dir_;
    added_model_dir_ = nullptr;
  }

  void SetUp() override {
    const auto& repos = models::default_sd_repositories();
    const fs::path m = model_dir_->path();
    put_cached(hf_home_, std::string(models::kClipTokenizerRepository), "tokenizer.json", QIRO_CLIP_TOKENIZER);
    put_cached(hf_home_, std::string(models::kClip2TokenizerRepository), "tokenizer.json", QIRO_CLIP_TOKENIZER);
    put_cached(hf_home_, repos.text_encoder, "text_encoder/model.safetensors", m / "text_encoder/model.safetensors");
    for (const char* f : {"text_encoder_2/model.safetensors", "text_encoder_2/model.fp16.safetensors"}) {
      put_cached(hf_home_, repos.text_encoder, f, m / "text_encoder_2/model.safetensors");
    }
    put_cached(hf_home_, repos.text_encoder, "vae/diffusion_pytorch_model.safetensors",
               m / "vae/diffusion_pytorch_model.safetensors");
    put_cached(hf_home_, repos.fp16_fix_vae, "diffusion_pytorch_model.safetensors",
               m / "vae/diffusion_pytorch_model.safetensors");
    put_cached(hf_home_, kModelRepo, "unet/diffusion_pytorch_model.safetensors",
               m / "unet/diffusion_pytorch_model.safetensors");
  }

  RenderModelV3 render(uint64_t seed) {
    RenderModelV3 r;
    r.status = "QUEUED";
    r.pos = "a lighthouse at dusk, ";
    r.neg = "blurry";
    r.seed = seed;
    r.width = 64;
    r.height = 72;
    r.steps = 3;
    r.img2imgstrength = 0.5;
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

  static test::TempDir* model_dir_;
  static test::TempDir* added_model_dir_;
};

test::TempDir* SdxlE2e::model_dir_ = nullptr;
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
  remove_cached(hf_home_, models::default_sd_repositories().text_encoder, "text_encoder_2/model.fp16.safetensors");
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
  put_cached(hf_home_, kAddedModelRepo, "unet/diffusion_pytorch_model.safetensors",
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
  std::string got = call(*child, "get_render", R"({"id":"2"})");
  auto rendering = core::render_model_v3_from_json_text(got.substr(3));
  ASSERT_TRUE(rendering) << got;
  record = *rendering;
  EXPECT_EQ(record->status, "RENDERING");
  record->status = "CANCEL";
  EXPECT_EQ(call(*child, "update_render", R"({"render":)" + core::render_model_v3_to_json(*record) + "}"), "ok null");
  ASSERT_TRUE(wait_for_text(*child, "render is ok", 2)) << child->out() << child->err();
  record = wait_for_status(*child, "2", "CANCELED");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, "CANCELED");
  EXPECT_TRUE(record->finished.has_value());
  EXPECT_LT(record->step.value_or(999), 399u);
  // The partial image is decoded and carries its record.
  auto meta = files::read_png_metadata(*record->filename);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->status, "RENDERED");
  EXPECT_EQ(stop(*child).code, 0);
}

TEST_F(SdxlE2e, SameSeedGivesTheSameBytesOnOneAndEightThreads) {
  auto db = queue_db();
  std::vector<std::string> bytes;
  for (int threads : {1, 8}) {
    RenderModelV3 r = render(31);
    r.status = "RENDERING";
    r.id = std::to_string(threads);
    r.filename = home_ + "/QIRO/renders/threads-" + std::to_string(threads) + ".png";
    ASSERT_TRUE(core::queue_table_put(*db, r));
    tensor::set_num_threads(threads);
    GenerationJob job{.render = r, .queue_render_id = r.id, .queue_db = db, .stop = std::make_shared<StopFlag>()};
    auto done = native_sdxl_render_with(job, models::sdxl_test_model_configs());
    ASSERT_TRUE(done) << done.error();
    std::ifstream in(*r.filename, std::ios::binary);
    bytes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  tensor::set_num_threads(8);
  ASSERT_FALSE(bytes[0].empty());
  EXPECT_EQ(bytes[0], bytes[1]);
}

TEST_F(SdxlE2e, NetworkRenderReportsEveryStepToTheWebService) {
  auto server = std::move(*net::testing::TestServer::start());
  server->route("PUT", "/network_renders/nr-9", [](const auto&) { return net::testing::Reply::text(200, "{}"); });
  server->route("POST", "/network_renders_image", [](const auto&) { return net::testing::Reply::text(200, ""); });
  home_dir_.set_env("QIRO_API_BASE_URL", server->url(""));
  auto system_db = open_db("system-v0.9.25.db");
  auto settings = core::qiro_settings_default();
  settings.tovanel_settings.api_key = "key-9";
  ASSERT_TRUE(core::settings_put(*system_db, settings));

  RenderModelV3 r = render(41);
  r.steps = 4;
  r.filename = home_ + "/QIRO/network-renders/nr-9.png";
  fs::create_directories(home_ + "/QIRO/network-renders");
  GenerationJob job{
      .render = r, .network_render_id = "nr-9", .system_db = system_db, .stop = std::make_shared<StopFlag>()};
  auto done = native_sdxl_render_with(job, models::sdxl_test_model_configs());
  ASSERT_TRUE(done) << done.error();
  size_t reports = 0, uploads = 0;
  for (const auto& request : server->requests()) {
    EXPECT_EQ(request.header("X-API-Key"), "key-9");
    if (request.method == "PUT") {
      EXPECT_EQ(request.body, R"({"status":"RENDERING","step":)" + std::to_string(reports) + "}");
      ++reports;
    } else {
      ++uploads;
    }
  }
  EXPECT_EQ(reports, 4u);
  EXPECT_EQ(uploads, 2u);  // previews follow indices 0 and 1 of 4
  EXPECT_TRUE(fs::exists(*r.filename));
}

}  // namespace
}  // namespace qiro::app
