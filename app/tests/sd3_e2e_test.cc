// The native SD3.5 back end end to end: tiny random-weight models under the
// real repository ids and file names in a temporary hub cache, the main
// body (a test host that registers the tiny sizes with the router)
// rendering a real queue and driven through its commands, and the back end
// in process for what only a process can choose (its thread count, a
// network render against a fake web service).
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "child_session.h"
#include "generation/generate.h"
#include "generation/sd3_backend.h"
#include "native_e2e.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/core/image/image_tensor.h"
#include "qiro/core/queue_db.h"
#include "qiro/os/process.h"
#include "qiro/test_models/sd3.h"
#include "qiro/testing/home.h"
#include "qiro/testing/temp_dir.h"
#include "sd_models.h"

namespace qiro::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::RenderModelV3;
namespace sd3 = models::sd3;

// The tests work in two ways over the same temporary home and model cache. Some start the host as
// a child process and talk to it through its commands, its output and the queue database. Others
// call the back end in this process and pass it the tiny sizes themselves.
class Sd3E2e : public testing::NativeHostE2e {
 protected:
  Sd3E2e() : NativeHostE2e("sd3-e2e") {}
  void SetUp() override {
    testing::place_tiny_sd3_models(hf_home_, QIRO_TOKENIZER_FIXTURES);
    fs::create_directories(home_ + "/QIRO/img2img");
    source_ = home_ + "/QIRO/img2img/source.png";
    std::vector<uint8_t> px(3 * 64 * 64);
    // Gives a source image that is not flat but the same in every run. The remainder by 251 keeps
    // each value within a byte: index 7 gives 259, stored as 8.
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 37) % 251);
    ASSERT_TRUE(core::save_image(*tensor::from_vector<uint8_t>(std::span<const uint8_t>(px), {3, 64, 64}), source_));
  }
  // Hides the base method to fix which executable is started.
  std::expected<os::Subprocess, std::string> start() { return NativeHostE2e::start(QIRO_NATIVE_HOST); }

  // The record the tests vary. Each passes its own seed and then changes only the fields its case
  // is about.
  RenderModelV3 render(uint64_t seed) {
    RenderModelV3 r = tiny_render(seed, "a lighthouse at dusk");
    r.pipeline = "SD35_LARGE";
    r.neg = "blurry";
    return r;
  }

  // The record a finished render's PNG carries.
  static RenderModelV3 expected_metadata(const RenderModelV3& stored) {
    // Starts from an empty record, so a field not set below is expected to be absent from the
    // file, such as the id, the file name or the notes. Each value_or gives the default the back
    // end is expected to write out when the queue record leaves the field open.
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
    // Rounds up to a multiple of 8: 65 becomes 72, and 72 stays 72. The image itself can be
    // larger, as a record of height 72 gives a picture 80 pixels high.
    m.width = (stored.width.value_or(1024) + 7) / 8 * 8;
    m.height = (stored.height.value_or(1024) + 7) / 8 * 8;
    m.guidance = stored.guidance.value_or(4.0);
    m.eta = stored.eta.value_or(0.0);
    // Copied without a default, so a strength that was never given stays absent.
    m.img2imgstrength = stored.img2imgstrength;
    m.img2img2strength = stored.img2img2strength;
    m.pos = stored.pos;
    m.neg = stored.neg;
    m.img2img = stored.img2img;
    m.img2img2 = stored.img2img2;
    m.reponame = stored.reponame.value_or("stabilityai/stable-diffusion-3.5-large");
    // The default file name follows the repository and not the pipeline.
    const bool medium = m.reponame == "stabilityai/stable-diffusion-3.5-medium";
    m.repofiles = stored.repofiles.value_or(
        std::vector<std::string>{medium ? "sd3.5_medium.safetensors" : "sd3.5_large.safetensors"});
    m.pipeline = stored.pipeline;
    m.scheduler = stored.scheduler.value_or("linear");
    m.img2img_mode = stored.img2img_mode.value_or(core::Img2ImgModeV1::kClassic);
    m.img2img2_mode = stored.img2img2_mode;
    m.start_noise = stored.start_noise.value_or(core::NoiseTypeV1::kGaussian);
    m.step_noise = stored.step_noise.value_or(core::NoiseTypeV1::kGaussian);
    // The word in the file differs from the queue record, which ends as FINISHED.
    m.status = "RENDERED";
    return m;
  }

  std::string source_;
};

// One child works through eleven records, seven good and four bad. The numbers beside the calls
// are the ids the records get in order of queueing, and the checks look them up by those ids, so a
// record added in the middle shifts the ones after it.
TEST_F(Sd3E2e, MainBodyRendersTheQueueInEveryModeAndEndsBadRecordsAsErrors) {
  {
    // The block closes this handle before the child starts and opens the queue itself. The
    // database is opened here again only after the child has stopped.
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
    // A strength above 1 has to be refused, and the same goes for the zero steps in the next
    // record.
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
  // The counts have to match the records above: 6, 7, 8 and 9 bounce, and 1 to 5 with 10 and 11
  // succeed. The bad ones stand between good ones, so this also shows that an error does not end
  // the queue.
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
    // Comparing the JSON covers the whole record at once, including fields that should be missing.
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
  // A record without a note gives an empty string, so the comparison fails with a readable
  // message.
  auto note = [&](const char* id) { return core::queue_table_get(*db, id)->notes.value_or(""); };
  EXPECT_EQ(core::queue_table_get(*db, "6")->status, "ERROR");
  EXPECT_EQ(note("6"), "img2img-strength should be between 0 and 1, got 1.5");
  EXPECT_EQ(note("7"), "The render's 0 steps are outside 1 to 1000");
  // The message has to name both the file and the repository. Only that part is looked for, so the
  // words around it may change.
  EXPECT_NE(note("8").find("transformer/diffusion_pytorch_model.safetensors of tests/absent"), std::string::npos)
      << note("8");
  EXPECT_EQ(core::queue_table_get(*db, "9")->status, "ERROR");
  // The checkpoint is present but of the wrong kind, so this error comes from its contents and not
  // from a missing file.
  EXPECT_NE(note("9").find("model.diffusion_model"), std::string::npos) << note("9");
  // Strength 0 keeps the source latent and samples nothing; 1 starts from
  // noise alone.
  EXPECT_NE(out.find("t_start 3 sigmas [0]"), std::string::npos);
  // Both records have the same seed, source and size, so only the strength can make the pixels
  // differ.
  EXPECT_NE(core::decode_rgb_file(*core::queue_table_get(*db, "10")->filename)->pixels,
            core::decode_rgb_file(*core::queue_table_get(*db, "11")->filename)->pixels);
}

// Unlike the test above, the record is queued through the running host. It is the first in an
// empty queue, hence the id 1.
TEST_F(Sd3E2e, WindowCancelsMidRunAndKeepsThePartialImage) {
  auto child = start();
  ASSERT_TRUE(child.has_value());
  std::string b = call(*child, "generate",
                       R"({"render":{"status":"QUEUED","pipeline":"SD35_LARGE","pos":"slow","seed":4,"width":64,)"
                       R"("height":64,"steps":400,"img2imgstrength":0.5}})");
  ASSERT_TRUE(b.starts_with("ok")) << b;
  // Waits until sampling is under way, so that the cancel interrupts the steps and not the
  // loading. The spaces are part of the printed line and must match it exactly.
  ASSERT_TRUE(testing::wait_for_text(*child, "Sampler Step    3/400", 1, 6000)) << child->out() << child->err();
  cancel_rendering(*child, "1");
  expect_cancelled_with_partial_image(*child, "1", 400);
  EXPECT_EQ(stop(*child).code, 0);
}

// The Tech Lab's autoencoder round trip through the main body's commands.
TEST_F(Sd3E2e, VaeRoundTripWritesBesideTheImageInsideTheDataRootOnly) {
  auto child = start();
  ASSERT_TRUE(child.has_value());
  const std::string done = call(*child, "vae_encode_decode", R"({"file":")" + source_ + R"("})");
  // The suffix goes after the full name, extension included, which gives
  // source.png-vae-enc-dec.png.
  const std::string out = source_ + "-vae-enc-dec.png";
  EXPECT_EQ(done, "ok \"" + out + "\"") << child->out() << child->err();
  auto image = core::decode_rgb_file(out);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 64u);
  EXPECT_EQ(image->height, 64u);
  // Again on its own output: the name grows, and the posterior sample is
  // drawn afresh.
  const std::string again = call(*child, "vae_encode_decode", R"({"file":")" + out + R"("})");
  // As the suffix is added once more, the second result does not overwrite the first.
  EXPECT_EQ(again, "ok \"" + out + "-vae-enc-dec.png\"");

  // Outside the data root, a folder, a missing file: refused, nothing written.
  test::TempDir outside("sd3-outside");
  const std::string foreign = (outside.path() / "x.png").string();
  // A copy of a valid image, so that its place is the one reason left to refuse it.
  fs::copy_file(source_, foreign);
  // The second path begins with the data root but climbs out of it and comes to x.png directly
  // under home_, so comparing the start of the text would not be enough to refuse it.
  for (const std::string& bad : {foreign, home_ + "/QIRO/img2img/../../x.png", home_ + "/QIRO/img2img",
                                 home_ + "/QIRO/img2img/missing.png"}) {
    const std::string answer = call(*child, "vae_encode_decode", R"({"file":")" + bad + R"("})");
    EXPECT_TRUE(answer.starts_with("err ")) << bad << ": " << answer;
  }
  EXPECT_FALSE(fs::exists(foreign + "-vae-enc-dec.png"));
  EXPECT_EQ(stop(*child).code, 0);
}

// An eta above 0 adds fresh noise during the steps, so the test covers the random draws as well as
// the arithmetic, which must not depend on how the work is split among threads.
TEST_F(Sd3E2e, SameSeedGivesTheSameBytesOnOneAndEightThreads) {
  RenderModelV3 r = render(31);
  r.eta = 0.3;
  // The tiny sizes are passed by hand, as no host in this process registers them with a router.
  expect_same_bytes_on_one_and_eight_threads(
      r, [](const GenerationJob& job) { return native_sd3_render_with(job, sd3::sd3_tiny_sizes()); });
}

TEST_F(Sd3E2e, NetworkRenderReportsEveryStepInOrder) {
  RenderModelV3 r = render(41);
  r.steps = 4;
  const auto got = run_network_render(
      r, "nr-3", "key-3", [](const GenerationJob& job) { return native_sd3_render_with(job, sd3::sd3_tiny_sizes()); });
  // Compares the whole list, so a step that is missing, repeated or out of order fails the test.
  EXPECT_EQ(got.steps, testing::rendering_step_reports(4));
  EXPECT_EQ(got.uploads, 3u);  // previews follow indices 0 to 2 of 5 values
  // Nothing but step reports and uploads may reach the fake service.
  EXPECT_EQ(got.others, std::vector<std::string>{});
}

}  // namespace
}  // namespace qiro::app
