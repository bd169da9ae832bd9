// The native SD3.5 back end end to end: tiny random-weight models under the
// real repository ids and file names in a temporary hub cache, the main
// body (a test host that registers the tiny sizes with the router)
// rendering a real queue and driven through its commands, and the back end
// in process for what only a process can choose (its thread count, a
// network render against a fake web service).
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "child_session.h"
#include "generation/generate.h"
#include "generation/sd3_backend.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/core/image/image_tensor.h"
#include "qiro/core/models/stable_diffusion_3/test_models.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/settings.h"
#include "qiro/net/testing/test_server.h"
#include "qiro/os/process.h"
#include "qiro/tensor/parallel.h"
#include "qiro/testing/home.h"
#include "qiro/testing/loopback.h"
#include "qiro/testing/temp_dir.h"
#include "vask/database.h"

namespace qiro::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::RenderModelV3;
namespace sd3 = models::sd3;

constexpr const char* kIdleLine = "QIRO server started. ** Headless mode\n";
constexpr const char* kCommit = "3d5a1b2c3d5a1b2c3d5a1b2c3d5a1b2c3d5a1b2c";

// Places `from` as `file` of `repo` at `revision` in the hub cache.
void put_cached(const fs::path& hub, const std::string& repo, const std::string& file, const fs::path& from,
                const std::string& revision = "main") {
  const std::string folder = "models--" + repo.substr(0, repo.find('/')) + "--" + repo.substr(repo.find('/') + 1);
  const fs::path base = hub / folder;
  fs::create_directories((base / "refs" / revision).parent_path());
  std::ofstream(base / "refs" / revision) << kCommit;
  const fs::path path = base / "snapshots" / kCommit / file;
  fs::create_directories(path.parent_path());
  fs::copy_file(from, path, fs::copy_options::overwrite_existing);
}

class Sd3E2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_dir_ = new test::TempDir("tiny-sd3");
    auto written = sd3::write_tiny_sd3_model(model_dir_->path(), 38);
    ASSERT_TRUE(written) << written.error().message;
  }
  static void TearDownTestSuite() {
    delete model_dir_;
    model_dir_ = nullptr;
  }

  void SetUp() override {
    home_ = home_dir_.str();
    hf_home_ = home_dir_ / "hf";
    const fs::path hub = hf_home_ / "hub";
    const fs::path m = model_dir_->path();
    const fs::path tokenizers = QIRO_TOKENIZER_FIXTURES;
    const std::string encoders(sd3::kSd3TextEncoderRepository);
    put_cached(hub, encoders, std::string(sd3::kSd3ClipGFile), m / "clip_g.safetensors");
    put_cached(hub, encoders, std::string(sd3::kSd3ClipLFile), m / "clip_l.safetensors");
    put_cached(hub, encoders, std::string(sd3::kSd3T5File), m / "t5xxl.safetensors");
    put_cached(hub, std::string(sd3::kClipLTokenizerRepository), "tokenizer.json", tokenizers / "clip_bpe.json");
    put_cached(hub, std::string(sd3::kClipGTokenizerRepository), "tokenizer.json", tokenizers / "clip_bpe.json");
    put_cached(hub, std::string(sd3::kT5TokenizerRepository), std::string(sd3::kT5TokenizerFile),
               tokenizers / "t5_v1_1_xxl_form.json");
    put_cached(hub, std::string(sd3::kT5ConfigRepository), "config.json", m / "config.json",
               std::string(sd3::kT5ConfigRevision));
    put_cached(hub, "stabilityai/stable-diffusion-3.5-large", "sd3.5_large.safetensors",
               m / "sd3.5_large.safetensors");
    put_cached(hub, "stabilityai/stable-diffusion-3.5-medium", "sd3.5_medium.safetensors",
               m / "sd3.5_medium.safetensors");
    home_dir_.set_env("HF_HOME", hf_home_.string());
    home_dir_.set_env("HF_HUB_OFFLINE", "1");
    fs::create_directories(home_ + "/QIRO/img2img");
    source_ = home_ + "/QIRO/img2img/source.png";
    std::vector<uint8_t> px(3 * 64 * 64);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 37) % 251);
    ASSERT_TRUE(core::save_image(*tensor::from_vector<uint8_t>(std::span<const uint8_t>(px), {3, 64, 64}), source_));
  }

  std::shared_ptr<vask::Database> open_db(const std::string& name) {
    auto db = vask::Database::create(home_ + "/QIRO/config/" + name);
    EXPECT_TRUE(db.has_value());
    return db ? *db : nullptr;
  }
  std::shared_ptr<vask::Database> queue_db() { return open_db("render-queue-v0.9.13.db"); }

  std::expected<os::Subprocess, std::string> start() {
    std::map<std::string, std::string> env = {{"HOME", home_},
                                              {"PATH", "/usr/bin:/bin"},
                                              {"HF_HOME", hf_home_.string()},
                                              {"HF_HUB_OFFLINE", "1"},
                                              {"QIRO_API_BASE_URL", test::kClosedLoopbackUrl}};
    auto child = os::Subprocess::spawn({.argv = {QIRO_NATIVE_HOST, "--headless"}, .env = std::move(env)});
    if (child) {
      EXPECT_TRUE(child->read_until(kIdleLine, 60s)) << child->out() << child->err();
    }
    return child;
  }
  std::string call(os::Subprocess& child, const std::string& name, const std::string& args) {
    return testing::call_command(child, name, args);
  }
  std::optional<RenderModelV3> wait_for_status(os::Subprocess& child, const std::string& id,
                                               const std::string& status) {
    std::optional<RenderModelV3> last;
    for (int i = 0; i < 600; ++i) {
      std::string got = call(child, "get_render", R"({"id":")" + id + R"("})");
      if (got.starts_with("ok {")) {
        auto record = core::render_model_v3_from_json_text(got.substr(3));
        if (record) last = *record;
        if (record && record->status == status && record->finished) break;
      }
      child.read_until("\x01 not printed", 100ms);
    }
    return last;
  }
  os::ExitStatus stop(os::Subprocess& child) {
    child.close_stdin();
    child.send_signal(SIGTERM);
    return child.wait(120s);
  }

  RenderModelV3 render(uint64_t seed) {
    RenderModelV3 r;
    r.status = "QUEUED";
    r.pipeline = "SD35_LARGE";
    r.pos = "a lighthouse at dusk";
    r.neg = "blurry";
    r.seed = seed;
    r.width = 64;
    r.height = 72;
    r.steps = 3;
    r.img2imgstrength = 0.5;
    return r;
  }

  // The record a finished render's PNG carries.
  static RenderModelV3 expected_metadata(const RenderModelV3& stored) {
    RenderModelV3 m;
    m.seed = stored.seed.value_or(1);
    m.steps = stored.steps.value_or(28);
    m.time_shift = stored.time_shift.value_or(3.0);
    m.mean = stored.mean.value_or(0.0);
    m.stdev = stored.stdev.value_or(1.0);
    m.step_blend_factor = stored.step_blend_factor.value_or(0.0);
    m.step_blend_count = stored.step_blend_count.value_or(0);
    m.implicit_steps = stored.implicit_steps.value_or(1);
    m.noise_divergence = stored.noise_divergence.value_or(0);
    m.width = (stored.width.value_or(1024) + 7) / 8 * 8;
    m.height = (stored.height.value_or(1024) + 7) / 8 * 8;
    m.guidance = stored.guidance.value_or(4.0);
    m.eta = stored.eta.value_or(0.0);
    m.img2imgstrength = stored.img2imgstrength;
    m.img2img2strength = stored.img2img2strength;
    m.pos = stored.pos;
    m.neg = stored.neg;
    m.img2img = stored.img2img;
    m.img2img2 = stored.img2img2;
    m.reponame = stored.reponame.value_or("stabilityai/stable-diffusion-3.5-large");
    const bool medium = m.reponame == "stabilityai/stable-diffusion-3.5-medium";
    m.repofiles = stored.repofiles.value_or(
        std::vector<std::string>{medium ? "sd3.5_medium.safetensors" : "sd3.5_large.safetensors"});
    m.pipeline = stored.pipeline;
    m.scheduler = stored.scheduler.value_or("linear");
    m.img2img_mode = stored.img2img_mode.value_or(core::Img2ImgModeV1::kClassic);
    m.img2img2_mode = stored.img2img2_mode;
    m.start_noise = stored.start_noise.value_or(core::NoiseTypeV1::kGaussian);
    m.step_noise = stored.step_noise.value_or(core::NoiseTypeV1::kGaussian);
    m.status = "RENDERED";
    return m;
  }

  static test::TempDir* model_dir_;
  test::FakeHome home_dir_{"sd3-e2e"};
  std::string home_;
  fs::path hf_home_;
  std::string source_;
};

test::TempDir* Sd3E2e::model_dir_ = nullptr;

TEST_F(Sd3E2e, MainBodyRendersTheQueueInEveryModeAndEndsBadRecordsAsErrors) {
  {
    auto db = queue_db();
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", render(11)));  // 1: Large, text to image
    RenderModelV3 medium = render(12);
    medium.pipeline = "SD35_MEDIUM";
    medium.reponame = "stabilityai/stable-diffusion-3.5-medium";
    medium.pos = "cat";  // under 4 bytes: one chunk
    medium.neg = "";
    medium.scheduler = "EXPONENTIAL";
    medium.eta = 0.5;
    medium.noise_divergence = 2;
    medium.start_noise = core::NoiseTypeV1::kStudentT;
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", medium));  // 2
    for (auto mode : {core::Img2ImgModeV1::kClassic, core::Img2ImgModeV1::kGuide,
                      core::Img2ImgModeV1::kUnsampling}) {  // 3, 4, 5
      RenderModelV3 i2i = render(13);
      i2i.width = 64;
      i2i.height = 64;
      i2i.img2img = source_;
      i2i.img2img_mode = mode;
      ASSERT_TRUE(generate(*db, home_ + "/QIRO", i2i));
    }
    RenderModelV3 strong = render(14);
    strong.img2img = source_;
    strong.img2imgstrength = 1.5;
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", strong));  // 6
    RenderModelV3 no_steps = render(15);
    no_steps.steps = 0;
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", no_steps));  // 7
    RenderModelV3 absent = render(16);
    absent.reponame = "tests/absent";
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", absent));  // 8
    RenderModelV3 mismatch = render(17);
    mismatch.pipeline = "SD35_MEDIUM";  // a Large checkpoint
    ASSERT_TRUE(generate(*db, home_ + "/QIRO", mismatch));  // 9
    for (double strength : {0.0, 1.0}) {                    // 10, 11
      RenderModelV3 i2i = render(18);
      i2i.height = 64;
      i2i.img2img = source_;
      i2i.img2imgstrength = strength;
      ASSERT_TRUE(generate(*db, home_ + "/QIRO", i2i));
    }
  }
  auto child = start();
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(testing::wait_for_text(*child, "in Queue bounced", 4, 6000) &&
              testing::wait_for_text(*child, "render is ok", 7, 6000))
      << child->out() << child->err();
  EXPECT_EQ(stop(*child).code, 0) << child->err();

  auto db = queue_db();
  for (const char* id : {"1", "2", "3", "4", "5", "10", "11"}) {
    auto r = core::queue_table_get(*db, id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, "FINISHED") << id << " " << r->notes.value_or("");
    auto image = core::decode_rgb_file(*r->filename);
    ASSERT_TRUE(image) << id;
    EXPECT_EQ(image->width, 64u) << id;
    EXPECT_EQ(image->height, r->img2img ? 64u : 80u) << id;  // 72 → 5 latent patches of 16
    auto meta = files::read_png_metadata(*r->filename);
    ASSERT_TRUE(meta && *meta) << id;
    EXPECT_EQ(core::render_model_v3_to_json(**meta), core::render_model_v3_to_json(expected_metadata(*r))) << id;
  }
  // The last step index stored; the unsampling pass runs first, then the
  // sampling pass over the whole schedule.
  EXPECT_EQ(core::queue_table_get(*db, "1")->step, 2u);
  EXPECT_EQ(core::queue_table_get(*db, "3")->step, 2u);  // Classic 0.5 of 3: steps 2 only
  EXPECT_EQ(core::queue_table_get(*db, "5")->step, 2u);
  const std::string out = child->out();
  EXPECT_NE(out.find("unsampling"), std::string::npos);
  EXPECT_NE(out.find("t_start 2 sigmas"), std::string::npos) << out.substr(0, 2000);
  auto note = [&](const char* id) { return core::queue_table_get(*db, id)->notes.value_or(""); };
  EXPECT_EQ(core::queue_table_get(*db, "6")->status, "ERROR");
  EXPECT_EQ(note("6"), "img2img-strength should be between 0 and 1, got 1.5");
  EXPECT_EQ(note("7"), "The render's 0 steps are outside 1 to 1000");
  EXPECT_NE(note("8").find("transformer/diffusion_pytorch_model.safetensors of tests/absent"), std::string::npos)
      << note("8");
  EXPECT_EQ(core::queue_table_get(*db, "9")->status, "ERROR");
  EXPECT_NE(note("9").find("model.diffusion_model"), std::string::npos) << note("9");
  // Strength 0 keeps the source latent and samples nothing; 1 starts from
  // noise alone.
  EXPECT_NE(out.find("t_start 3 sigmas [0]"), std::string::npos);
  EXPECT_NE(core::decode_rgb_file(*core::queue_table_get(*db, "10")->filename)->pixels,
            core::decode_rgb_file(*core::queue_table_get(*db, "11")->filename)->pixels);
}

TEST_F(Sd3E2e, WindowCancelsMidRunAndKeepsThePartialImage) {
  auto child = start();
  ASSERT_TRUE(child.has_value());
  std::string b = call(*child, "generate",
                       R"({"render":{"status":"QUEUED","pipeline":"SD35_LARGE","pos":"slow","seed":4,"width":64,)"
                       R"("height":64,"steps":400,"img2imgstrength":0.5}})");
  ASSERT_TRUE(b.starts_with("ok")) << b;
  ASSERT_TRUE(testing::wait_for_text(*child, "Sampler Step    3/400", 1, 6000)) << child->out() << child->err();
  std::string got = call(*child, "get_render", R"({"id":"1"})");
  auto rendering = core::render_model_v3_from_json_text(got.substr(3));
  ASSERT_TRUE(rendering) << got;
  EXPECT_EQ(rendering->status, "RENDERING");
  rendering->status = "CANCEL";
  EXPECT_EQ(call(*child, "update_render", R"({"render":)" + core::render_model_v3_to_json(*rendering) + "}"),
            "ok null");
  auto record = wait_for_status(*child, "1", "CANCELED");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, "CANCELED");
  EXPECT_LT(record->step.value_or(999), 399u);
  auto meta = files::read_png_metadata(*record->filename);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->status, "RENDERED");
  EXPECT_EQ(stop(*child).code, 0);
}

// The Tech Lab's autoencoder round trip through the main body's commands.
TEST_F(Sd3E2e, VaeRoundTripWritesBesideTheImageInsideTheDataRootOnly) {
  auto child = start();
  ASSERT_TRUE(child.has_value());
  const std::string done = call(*child, "vae_encode_decode", R"({"file":")" + source_ + R"("})");
  const std::string out = source_ + "-vae-enc-dec.png";
  EXPECT_EQ(done, "ok \"" + out + "\"") << child->out() << child->err();
  auto image = core::decode_rgb_file(out);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 64u);
  EXPECT_EQ(image->height, 64u);
  // Again on its own output: the name grows, and the posterior sample is
  // drawn afresh.
  const std::string again = call(*child, "vae_encode_decode", R"({"file":")" + out + R"("})");
  EXPECT_EQ(again, "ok \"" + out + "-vae-enc-dec.png\"");

  // Outside the data root, a folder, a missing file: refused, nothing written.
  test::TempDir outside("sd3-outside");
  const std::string foreign = (outside.path() / "x.png").string();
  fs::copy_file(source_, foreign);
  for (const std::string& bad : {foreign, home_ + "/QIRO/img2img/../../x.png", home_ + "/QIRO/img2img",
                                 home_ + "/QIRO/img2img/missing.png"}) {
    const std::string answer = call(*child, "vae_encode_decode", R"({"file":")" + bad + R"("})");
    EXPECT_TRUE(answer.starts_with("err ")) << bad << ": " << answer;
  }
  EXPECT_FALSE(fs::exists(foreign + "-vae-enc-dec.png"));
  EXPECT_EQ(stop(*child).code, 0);
}

TEST_F(Sd3E2e, SameSeedGivesTheSameBytesOnOneAndEightThreads) {
  auto db = queue_db();
  std::vector<std::string> bytes;
  for (int threads : {1, 8}) {
    RenderModelV3 r = render(31);
    r.status = "RENDERING";
    r.id = std::to_string(threads);
    r.eta = 0.3;
    r.filename = home_ + "/QIRO/renders/threads-" + std::to_string(threads) + ".png";
    fs::create_directories(home_ + "/QIRO/renders");
    ASSERT_TRUE(core::queue_table_put(*db, r));
    tensor::set_num_threads(threads);
    GenerationJob job{.render = r, .queue_render_id = r.id, .queue_db = db, .stop = std::make_shared<StopFlag>()};
    auto done = native_sd3_render_with(job, sd3::sd3_tiny_sizes());
    ASSERT_TRUE(done) << done.error();
    std::ifstream in(*r.filename, std::ios::binary);
    bytes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  tensor::set_num_threads(8);
  ASSERT_FALSE(bytes[0].empty());
  EXPECT_EQ(bytes[0], bytes[1]);
}

TEST_F(Sd3E2e, NetworkRenderReportsEveryStepInOrder) {
  auto server = std::move(*net::testing::TestServer::start());
  server->route("PUT", "/network_renders/nr-3", [](const auto&) { return net::testing::Reply::text(200, "{}"); });
  server->route("POST", "/network_renders_image", [](const auto&) { return net::testing::Reply::text(200, ""); });
  home_dir_.set_env("QIRO_API_BASE_URL", server->url(""));
  auto system_db = open_db("system-v0.9.25.db");
  auto settings = core::qiro_settings_default();
  settings.tovanel_settings.api_key = "key-3";
  ASSERT_TRUE(core::settings_put(*system_db, settings));

  RenderModelV3 r = render(41);
  r.steps = 4;
  r.filename = home_ + "/QIRO/network-renders/nr-3.png";
  fs::create_directories(home_ + "/QIRO/network-renders");
  GenerationJob job{
      .render = r, .network_render_id = "nr-3", .system_db = system_db, .stop = std::make_shared<StopFlag>()};
  auto done = native_sd3_render_with(job, sd3::sd3_tiny_sizes());
  ASSERT_TRUE(done) << done.error();
  size_t reports = 0, uploads = 0;
  for (const auto& request : server->requests()) {
    EXPECT_EQ(request.header("X-API-Key"), "key-3");
    if (request.method == "PUT") {
      EXPECT_EQ(request.body, R"({"status":"RENDERING","step":)" + std::to_string(reports) + "}");
      ++reports;
    } else {
      ++uploads;
    }
  }
  EXPECT_EQ(reports, 4u);
  EXPECT_EQ(uploads, 3u);  // previews follow indices 0 to 2 of 5 values
  EXPECT_TRUE(fs::exists(*r.filename));
}

}  // namespace
}  // namespace qiro::app
