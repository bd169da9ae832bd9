// The render run around stand-in models: statuses, steps, cancel, bounds,
// image-to-image, network reports and prompt conditioning. The models'
// own numerics are tested beside them; here only what the run does with
// their outputs matters.
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "qiro/core/files/render_metadata.h"
#include "qiro/core/image/image_tensor.h"
#include "qiro/core/models/stable_diffusion/generate.h"
#include "qiro/core/queue_db.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/safetensors.h"
#include "qiro/test_models/tiny_configs.h"
#include "qiro/testing/hub_cache.h"
#include "qiro/testing/output.h"
#include "qiro/testing/temp_dir.h"
#include "qiro/tokenizer/tokenizer.h"
#include "sdxl_fixture.h"

namespace qiro::models {
namespace {

namespace fs = std::filesystem;
using core::RenderModelV3;
using testing_support::close_to;

// The hub cache files a model under its commit, so this id is also the name of the snapshot
// folder. The fallback test deletes a folder below snapshots/kCommit and must use the same id as
// put_cached.
constexpr const char* kCommit = "89abcdef0123456789abcdef0123456789abcdef";

// Places `from` (or a stand-in file when none) as `file` of `repo` in the
// hub cache `cache`.
void put_cached(const fs::path& cache, std::string_view repo, std::string_view file, const fs::path& from = {}) {
  if (from.empty()) {
    // The text "weights" is not a real checkpoint. That is enough for FakeModels, which notes the
    // path it is given and never opens the file.
    test::put_hub_text(cache, repo, file, "weights", "main", kCommit);
  } else {
    test::put_hub_file(cache, repo, file, from, "main", kCommit);
  }
}

// The width is the one thing that differs between the two encoders. With 8 for the first and 16
// for the second, the last dimension of a context tells which encoders fed it: 24 for both, 8 for
// the first alone.
ClipTextConfig clip_config(uint64_t width) {
  ClipTextConfig c;
  c.pad_with = "!";
  c.embed_dim = width;
  c.max_position_embeddings = 77;
  return c;
}

// hidden[0, s, d] = id_s / 1000 + d / 100 + width, penultimate the same
// negated; pooled = the first id, repeated.
class FakeText final : public SdTextEncoder {
 public:
  explicit FakeText(uint64_t width) : width_(width) {}
  Result<SdTextEncoding> encode(const Tensor& ids) const override {
    // The ids are flattened, so the result has batch size 1 whatever the shape of the input. At
    // least one id is needed, because the pooled vector is filled from the first.
    auto v = ids.to_vector<uint32_t>();
    std::vector<float> hidden;
    for (uint32_t id : v) {
      // The three terms keep token, feature and encoder apart. Id 320 at feature 3 of the 8-wide
      // encoder gives 0.32 + 0.03 + 8 = 8.35, and the same place in the 16-wide one gives 16.35.
      for (uint64_t d = 0; d < width_; ++d) hidden.push_back(float(id) / 1000.f + float(d) / 100.f + float(width_));
    }
    auto h = tensor::from_vector<float>(std::span<const float>(hidden),
                                        {1, int64_t(v.size()), int64_t(width_)});
    std::vector<float> pooled(width_, float(v.front()));
    auto p = tensor::from_vector<float>(std::span<const float>(pooled), {1, int64_t(width_)});
    return SdTextEncoding{*h, *tensor::mul_scalar(*h, -1.0), *p};
  }

 private:
  uint64_t width_;
};

// One instance is shared by the fixture, the fake models and the UNets they create, so a test can
// set hooks before the run and read the counts after it. The mutex covers the counters and lists;
// the hooks are called without it and must be set before the run starts.
struct Calls {
  std::mutex mu;
  int unet_forwards = 0;
  std::vector<tensor::Dims> inputs;
  tensor::Dims text;
  std::vector<std::string> loaded;
  // Receives the number of the call counted from 1, so call 3 is step index 2 in a fresh
  // text-to-image run.
  std::function<void(int call)> on_forward;
  // Called before the name is added to `loaded`, with the kind of model in front of the path, such
  // as "unet:" or "vae:".
  std::function<void(const std::string& what)> on_load;
};

class FakeUnet final : public SdDenoiser {
 public:
  explicit FakeUnet(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  // The run therefore has no need to supply pooled text or size numbers, and forward ignores that
  // argument.
  bool wants_added_conditions() const override { return false; }
  Result<Tensor> forward(const Tensor& latents, double, const Tensor& text, const UnetAddedConditions*) const override {
    int call;
    {
      // The lock ends with this block, before the hook runs. Hooks read and write the queue
      // database, and one that took the non-recursive mutex itself would deadlock if it were still
      // held.
      std::lock_guard lock(calls_->mu);
      call = ++calls_->unet_forwards;
      calls_->inputs.push_back(latents.shape());
      calls_->text = text.shape();
    }
    if (calls_->on_forward) calls_->on_forward(call);
    // The prediction depends on the latents alone, so equal starting noise must lead to equal
    // images, which the seed test relies on.
    return tensor::mul_scalar(latents, 0.5);
  }

 private:
  std::shared_ptr<Calls> calls_;
};

// Encodes an image to the mean of each 8×8 block of its first channel
// (all four latent channels) and decodes channels 0-2 back, 8× larger.
class FakeVae final : public SdAutoencoder {
 public:
  Result<LatentDistribution> encode(const Tensor& image) const override {
    auto first = tensor::narrow(image, 1, 0, 1);
    auto h = image.dim(2) / 8, w = image.dim(3) / 8;
    // Splits each side into blocks and pixels within a block. A 64×64 image becomes {1, 1, 8, 8,
    // 8, 8}, with the rows inside a block at axis 3 and the columns at axis 5.
    auto r = tensor::reshape(tensor::contiguous(*first), {1, 1, h, 8, w, 8});
    // Axis 5 goes first so that axis 3 still means the rows inside a block afterwards. In the
    // other order the column axis would have moved to 4. The result is {1, 1, h, w}, which the
    // repeat turns into {1, 4, h, w}.
    auto m1 = tensor::mean(*r, 5);
    auto m2 = tensor::mean(*m1, 3);
    std::vector<int64_t> reps{1, 4, 1, 1};
    auto mean = tensor::repeat(*m2, reps);
    return LatentDistribution{*mean, tensor::zeros(mean->shape(), mean->dtype())};
  }
  Result<Tensor> decode(const Tensor& latents) const override {
    // The fourth latent channel is dropped and the other three become red, green and blue. Latents
    // of 12×8 come back as an image 96 high and 64 wide, so output sizes can be checked without a
    // real decoder.
    auto rgb = tensor::narrow(latents, 1, 0, 3);
    return tensor::upsample_nearest2d(tensor::contiguous(*rgb), latents.dim(2) * 8, latents.dim(3) * 8);
  }
};

class FakeModels final : public SdxlModels {
 public:
  explicit FakeModels(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  Result<std::unique_ptr<SdTextEncoder>> text_encoder(const ClipTextConfig& config, const std::string& w) override {
    note("clip:" + w);
    // The encoder takes its width from the configuration passed in, so the shapes seen by the UNet
    // also show which configuration the run used for which encoder.
    return std::make_unique<FakeText>(config.embed_dim);
  }
  Result<std::unique_ptr<SdDenoiser>> unet(const UnetConfig&, const std::string& w, tensor::DType) override {
    note("unet:" + w);
    return std::make_unique<FakeUnet>(calls_);
  }
  Result<std::unique_ptr<SdAutoencoder>> vae(const SdVaeConfig&, const std::string& w, tensor::DType) override {
    note("vae:" + w);
    return std::make_unique<FakeVae>();
  }

 private:
  // The hook comes first and outside the lock, so it sees the queue record as it stands at the
  // moment the run asks for the model.
  void note(std::string s) {
    if (calls_->on_load) calls_->on_load(s);
    std::lock_guard lock(calls_->mu);
    calls_->loaded.push_back(std::move(s));
  }
  std::shared_ptr<Calls> calls_;
};

// Writes down each call and then fails it. A run that gave up on a failed report would leave short
// lists behind, so the length of the lists proves that it carried on.
class RecordingReporter final : public NetworkRenderReporter {
 public:
  std::expected<void, std::string> report_step(const std::string& id, uint64_t step) override {
    steps.push_back(id + ":" + std::to_string(step));
    return std::unexpected(std::string("service down"));
  }
  std::expected<void, std::string> upload_preview(const std::string&, const std::string& path) override {
    uploads.push_back(path);
    return std::unexpected(std::string("upload refused"));
  }
  std::vector<std::string> steps, uploads;
};

// Sets up a complete hub cache, an empty queue database and a context with fake models. A test
// changes the one part it is about, calls run(), then reads the stored record, the PNG, the
// printed text or the shared Calls.
class SdxlRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path cache = dir_ / "hub";
    const auto& repos = default_sd_repositories();
    put_cached(cache, std::string(kClipTokenizerRepository), "tokenizer.json", QIRO_CLIP_TOKENIZER);
    put_cached(cache, std::string(kClip2TokenizerRepository), "tokenizer.json", QIRO_CLIP_TOKENIZER);
    put_cached(cache, repos.text_encoder, "text_encoder/model.safetensors");
    put_cached(cache, repos.text_encoder, "text_encoder_2/model.safetensors");
    // The second encoder is present under both its plain and its fp16 name, so the lookup succeeds
    // for either one.
    put_cached(cache, repos.text_encoder, "text_encoder_2/model.fp16.safetensors");
    put_cached(cache, repos.fp16_fix_vae, "diffusion_pytorch_model.safetensors");
    // The UNet is looked up in the repository named by the record, so this name must match
    // `reponame` in record(). The text encoders and the VAE come from the default repositories
    // instead.
    put_cached(cache, "me/model", "unet/diffusion_pytorch_model.safetensors");
    auto db = vask::Database::create((dir_ / "queue.vask").string());
    ASSERT_TRUE(db);
    db_ = *db;
    context_.source = SdModelSource{.cache_dir = cache.string()};
    context_.configs.clip = clip_config(8);
    context_.configs.clip2 = clip_config(16);
    context_.models = std::make_shared<FakeModels>(calls_);
    context_.queue_db = db_;
  }

  // A valid record from which tests spoil or change single fields. The trailing comma and space in
  // the prompt are there to be trimmed, guidance is left unset to show its default, and the
  // strength has no effect without a source image. The id is part of the file name, so runs with
  // different ids do not overwrite each other's PNG.
  RenderModelV3 record(std::string id = "7") {
    RenderModelV3 r;
    r.id = id;
    r.status = "RENDERING";
    r.pos = "a red fox, ";
    r.neg = "blurry";
    r.seed = 42;
    r.width = 64;
    r.height = 96;
    r.steps = 6;
    r.img2imgstrength = 0.5;
    r.reponame = "me/model";
    r.filename = (dir_ / ("out-" + id + ".png")).string();
    return r;
  }

  // Stores and runs the record, quietly.
  std::expected<void, std::string> run(const RenderModelV3& r, bool store = true) {
    // The run updates the stored record, not `r`, which is const. Tests must therefore look at
    // stored() for status and step, and at `r` just for what was asked.
    if (store) {
      EXPECT_TRUE(core::queue_table_put(*db_, r));
    }
    std::expected<void, std::string> result;
    output_ = test::printed([&] { result = sdxl_generate(context_, r); });
    return result;
  }

  // Reads the database afresh on each call, so hooks can use it in the middle of a run. The record
  // must exist; after a deletion, query the table directly instead.
  RenderModelV3 stored(const std::string& id = "7") { return *core::queue_table_get(*db_, id); }

  test::TempDir dir_{"sdxl-run"};
  std::shared_ptr<vask::Database> db_;
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  SdxlRunContext context_;
  std::string output_;
};

TEST_F(SdxlRun, RendersTheRecordToAPngWithItsMetadata) {
  // LOADING while the text encoders load, RENDERING from the UNet on.
  std::vector<std::string> load_statuses;
  // Four characters are enough to name the kind of model: "clip", "unet" and "vae:", the last with
  // its colon.
  calls_->on_load = [&](const std::string& what) { load_statuses.push_back(what.substr(0, 4) + " " + stored().status); };
  std::vector<std::pair<std::string, uint64_t>> seen;
  calls_->on_forward = [&](int) {
    auto r = stored();
    // 999 cannot be an index of a six-step render, so a step that was not yet stored shows up as a
    // mismatch and is not taken for index 0.
    seen.emplace_back(r.status, r.step.value_or(999));
  };
  RenderModelV3 r = record();
  ASSERT_TRUE(run(r)) << output_;

  // DDIM with Leading spacing: one UNet call per step, each after its step
  // was stored, guidance doubling the batch.
  ASSERT_EQ(calls_->unet_forwards, 6);
  for (uint64_t i = 0; i < 6; ++i) EXPECT_EQ(seen[i], (std::pair<std::string, uint64_t>{"RENDERING", i}));
  // Batch 2 holds the negative and the positive prompt, and the sides are the pixels divided by 8:
  // 96 / 8 = 12 high and 64 / 8 = 8 wide.
  EXPECT_EQ(calls_->inputs[0], (tensor::Dims{2, 4, 12, 8}));
  // The features of both encoders are joined, 8 + 16 = 24, over one chunk of 77 ids.
  EXPECT_EQ(calls_->text, (tensor::Dims{2, 77, 24}));
  EXPECT_EQ(stored().step, 5u);
  // A successful run leaves the queue record at RENDERING. RENDERED appears in the metadata of the
  // file, so a caller cannot wait for it in the table on the strength of this function alone.
  EXPECT_EQ(stored().status, "RENDERING");

  auto image = core::decode_rgb_file(*r.filename);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 64u);
  EXPECT_EQ(image->height, 96u);
  auto meta = files::read_png_metadata(*r.filename);
  ASSERT_TRUE(meta && *meta);
  RenderModelV3 m = **meta;
  EXPECT_EQ(m.status, "RENDERED");
  EXPECT_EQ(m.pos, "a red fox");
  EXPECT_EQ(m.steps, 6u);
  EXPECT_EQ(m.guidance, 7.5);
  EXPECT_EQ(m.seed, 42u);
  EXPECT_EQ(m.step_blend_factor, 0.0);
  EXPECT_EQ(m.step_blend_count, 0);
  // The id, the file name and the step belong to the queue entry, not to the picture, and are left
  // out of the PNG.
  EXPECT_FALSE(m.id);
  EXPECT_FALSE(m.filename);
  EXPECT_FALSE(m.step);

  // Both text encoders from their fixed repository, the fp16-safe VAE.
  EXPECT_EQ(load_statuses,
            (std::vector<std::string>{"clip LOADING", "clip LOADING", "unet RENDERING", "vae: RENDERING"}));
  ASSERT_GE(calls_->loaded.size(), 4u);
  EXPECT_NE(calls_->loaded[0].find(test::hub_repo_folder("", default_sd_repositories().text_encoder).string()),
            std::string::npos);
  EXPECT_NE(calls_->loaded[0].find("text_encoder/model.safetensors"), std::string::npos);
  EXPECT_NE(calls_->loaded[1].find("text_encoder_2/model.safetensors"), std::string::npos);
  EXPECT_NE(calls_->loaded.back().find(test::hub_repo_folder("", default_sd_repositories().fp16_fix_vae).string()),
            std::string::npos);

  // One "Repo" line per file loaded (two tokenizers, two encoders, the UNet,
  // the VAE); the look for the second encoder before them says nothing.
  EXPECT_LT(output_.find("Running with prompt"), output_.find("Repo "));
  size_t repo_lines = 0;
  // The leading newline limits the count to lines that begin with "Repo ", so the same word inside
  // another message is not counted.
  for (size_t at = output_.find("\nRepo "); at != std::string::npos; at = output_.find("\nRepo ", at + 1)) ++repo_lines;
  EXPECT_EQ(repo_lines, 6u) << output_;
}

TEST_F(SdxlRun, SameSeedSameImageOtherSeedOther) {
  // Separate ids give separate files, so the first comparison is between two independent renders
  // and not one file read twice.
  RenderModelV3 a = record("1"), b = record("2"), c = record("3");
  c.seed = 43;
  ASSERT_TRUE(run(a));
  ASSERT_TRUE(run(b));
  ASSERT_TRUE(run(c));
  auto read = [](const std::string& p) { return core::decode_rgb_file(p)->pixels; };
  EXPECT_EQ(read(*a.filename), read(*b.filename));
  EXPECT_NE(read(*a.filename), read(*c.filename));
}

TEST_F(SdxlRun, CancelStopsSamplingAndKeepsThePartialImage) {
  // The front end stores CANCEL while the third UNet call runs.
  calls_->on_forward = [&](int call) {
    // Call 3 is index 2, whose step was stored before the call. The call still finishes, and the
    // run notices the cancel before index 3, hence three forwards and a stored step of 2.
    if (call == 3) {
      ASSERT_TRUE(core::queue_table_update(*db_, "7", [](RenderModelV3& r) { r.status = "CANCEL"; }));
    }
  };
  RenderModelV3 r = record();
  // A canceled run counts as success and still writes its image; the cancellation shows in the
  // queue record, while the file's own metadata says RENDERED.
  ASSERT_TRUE(run(r)) << output_;
  EXPECT_EQ(calls_->unet_forwards, 3);
  EXPECT_EQ(stored().status, "CANCELED");
  EXPECT_EQ(stored().step, 2u);  // the cancel was seen at index 3, unstored
  auto meta = files::read_png_metadata(*r.filename);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->status, "RENDERED");
}

TEST_F(SdxlRun, StoredCancelIsNeverReplacedAndDeletedRecordNotStoredAgain) {
  RenderModelV3 r = record();
  r.status = "CANCEL";
  ASSERT_TRUE(run(r));
  // A cancel that was stored before the run began is honoured before any sampling. The run must
  // not overwrite it with LOADING or RENDERING on the way.
  EXPECT_EQ(calls_->unet_forwards, 0);
  EXPECT_EQ(stored().status, "CANCELED");

  calls_->on_forward = [&](int call) {
    // The first run made no UNet call, so the shared counter is still 0 and this is the second
    // call of record 8. The next update has to fail on the missing record; inserting it again
    // would bring back a render the user deleted.
    if (call == 2) {
      ASSERT_TRUE(core::queue_table_delete(*db_, "8"));
    }
  };
  auto gone = run(record("8"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Get Render Not Found 8");
  EXPECT_FALSE(core::queue_table_get(*db_, "8"));
}

TEST_F(SdxlRun, BadRecordsEndWithAClearError) {
  // Each case spoils one field of a valid record, so the error can have no other cause. `error`
  // needs to match just the start of the message.
  struct Case {
    std::function<void(RenderModelV3&)> change;
    std::string error;
    // What the run stored before it failed.
    std::string status = "LOADING";
  };
  // The sizes lie one step of 8 outside the limits, 4096 + 8 and 64 - 8. The largest uint64 is
  // included because rounding it up to a multiple of 8 would wrap around to a small number, so the
  // check has to hold for the value as given.
  const std::vector<Case> cases = {
      {[](RenderModelV3& r) { r.img2imgstrength = 1.5; }, "img2img-strength should be between 0 and 1, got 1.5"},
      {[](RenderModelV3& r) { r.img2imgstrength = -0.25; }, "img2img-strength should be between 0 and 1, got -0.25"},
      {[](RenderModelV3& r) { r.width = 4104; }, "The render's width of 4104 pixels is outside 64 to 4096"},
      {[](RenderModelV3& r) { r.height = 56; }, "The render's height of 56 pixels is outside 64 to 4096"},
      {[](RenderModelV3& r) { r.width = UINT64_MAX; }, "The render's width of 18446744073709551615 pixels is outside 64 to 4096"},
      {[](RenderModelV3& r) { r.steps = 0; }, "The render's 0 steps are outside 1 to 1000"},
      {[](RenderModelV3& r) { r.steps = 1001; }, "The render's 1001 steps are outside 1 to 1000"},
      {[](RenderModelV3& r) { r.filename.reset(); }, "The render has no output file name", "QUEUED"},
      {[](RenderModelV3& r) { r.reponame = "other/model"; },
       "Model file unet/diffusion_pytorch_model.safetensors of other/model is not in the model cache", "RENDERING"},
      {[](RenderModelV3& r) { r.reponame = "../model"; }, "Invalid model repository", "RENDERING"},
  };
  int n = 0;
  for (const auto& c : cases) {
    RenderModelV3 r = record(std::to_string(100 + n++));
    // Starting from QUEUED shows how far a run got: QUEUED means it failed before storing a
    // status, LOADING before the UNet stage, and RENDERING when the UNet file was looked up.
    r.status = "QUEUED";
    c.change(r);
    auto result = run(r);
    ASSERT_FALSE(result) << c.error;
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    EXPECT_EQ(stored(*r.id).status, c.status) << c.error;
  }
  EXPECT_EQ(calls_->unet_forwards, 0);
}

TEST_F(SdxlRun, MissingSecondEncoderFallsBackToTheFirst) {
  fs::remove_all(test::hub_repo_folder(dir_ / "hub", default_sd_repositories().text_encoder) / "snapshots" / kCommit /
                 "text_encoder_2");
  ASSERT_TRUE(run(record())) << output_;
  // The stand-in UNet takes any width; the real one refuses 8 features.
  EXPECT_EQ(calls_->text, (tensor::Dims{2, 77, 8}));
}

TEST_F(SdxlRun, ImageToImageSamplesTheLastIndicesByStrength) {
  // A source image: left half black, right half white.
  std::vector<uint8_t> px(3 * 64 * 64);
  // The pixels are stored plane by plane, as channel, row, column. The edge at x = 32 falls on a
  // block boundary, so each 8×8 block is purely black or purely white and FakeVae's mean
  // introduces no grey.
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) px[(c * 64 + y) * 64 + x] = x < 32 ? 0 : 255;
  auto src = tensor::from_vector<uint8_t>(std::span<const uint8_t>(px), {3, 64, 64});
  const std::string source = (dir_ / "source.png").string();
  ASSERT_TRUE(core::save_image(*src, source));

  // The strength is the share of the six steps that is sampled: 0.5 × 6 = 3 calls, taken from the
  // end of the schedule. The indices skipped before them are still stored, so progress ends at 5
  // in each case.
  for (auto [strength, calls] : {std::pair{0.0, 0}, std::pair{0.5, 3}, std::pair{1.0, 6}}) {
    // The counter is shared across the runs of this loop and has to start from 0 for each
    // strength.
    calls_->unet_forwards = 0;
    RenderModelV3 r = record("i" + std::to_string(calls));
    r.img2img = source;
    r.img2imgstrength = strength;
    ASSERT_TRUE(run(r)) << output_;
    EXPECT_EQ(calls_->unet_forwards, calls) << strength;
    EXPECT_EQ(stored(*r.id).step, 5u) << strength;  // every index stored
    auto image = core::decode_rgb_file(*r.filename);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 64u);
    // The record asks for a height of 96, but the source image is 64 high, and with a source the
    // output follows its size.
    EXPECT_EQ(image->height, 64u);
    if (strength == 0.0) {
      // Nothing sampled: the decoded source (through the stand-in VAE).
      EXPECT_LE(image->pixels[0], 1);
      // Decoded pixels are interleaved RGB, so this is the red value of the last pixel in the top
      // row, on the white side. One level of slack allows for rounding on the way through the VAE.
      EXPECT_GE(image->pixels[63 * 3], 254);
    }
  }
}

TEST_F(SdxlRun, NetworkRenderReportsEveryStepAndEveryPreviewWithoutStopping) {
  auto reporter = std::make_shared<RecordingReporter>();
  context_.reporter = reporter;
  context_.network_render_id = "nr-1";
  context_.queue_db = nullptr;  // network renders have no queue record
  std::string errors;
  std::expected<void, std::string> result;
  // run() captures ordinary output in `output_`; the upload failures are looked for on stderr,
  // which needs its own capture around it. Passing false keeps the record out of the table.
  errors = test::printed_to_stderr([&] { result = run(record(), false); });
  ASSERT_TRUE(result) << output_;
  EXPECT_EQ(reporter->steps, (std::vector<std::string>{"nr-1:0", "nr-1:1", "nr-1:2", "nr-1:3", "nr-1:4", "nr-1:5"}));
  // Previews follow indices 0 to steps - 3.
  EXPECT_EQ(reporter->uploads.size(), 4u);
  EXPECT_NE(errors.find("Render preview upload failed: upload refused"), std::string::npos);
}

TEST_F(SdxlRun, GuidanceOneRunsASingleBatch) {
  RenderModelV3 r = record();
  r.guidance = 1.0;
  r.neg = std::string(2000, 'x');  // never tokenised without guidance
  ASSERT_TRUE(run(r)) << output_;
  // Without guidance there is no negative half, so both the latents and the context have batch
  // size 1.
  EXPECT_EQ(calls_->inputs[0], (tensor::Dims{1, 4, 12, 8}));
  EXPECT_EQ(calls_->text, (tensor::Dims{1, 77, 24}));
  EXPECT_EQ(output_.find("using guide scale"), std::string::npos);
}

TEST_F(SdxlRun, StopRequestEndsTheRunForTheCallerToQueueAgain) {
  // Becomes true once two UNet calls are done. Unlike a stored CANCEL, a stop request makes the
  // run return an error, and the fixed text lets the caller tell it from a real failure.
  context_.stop_requested = [&] { return calls_->unet_forwards == 2; };
  auto result = run(record());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kSdStoppedText);
}

// Prompt conditioning on its own: chunks of 77 ids, negative first.
class SdxlConditioning : public SdxlRun {
 protected:
  // A prompt of exactly `n` ids with the start and end tokens.
  std::string prompt_of(size_t n) {
    auto tok = tokenizer::Tokenizer::from_file(QIRO_CLIP_TOKENIZER);
    // A word that is one token of this vocabulary.
    std::string word;
    for (std::string w : {"a", "the", "fox", "dog", "over"}) {
      // Three ids mean the start token, the word and the end token. Such a word adds exactly one
      // id each time it is appended, so the loop below can reach any `n` from 2 up without
      // stepping over it.
      if (tok->encode(w, true)->size() == 3) {
        word = " " + w;
        break;
      }
    }
    std::string p;
    while (tok->encode(p, true)->size() < n) p += word;
    // Guards the boundary tests, which depend on 77 and 78 being exact: a word that merged with
    // its neighbour would shift the count.
    EXPECT_EQ(tok->encode(p, true)->size(), n);
    return p;
  }
  Result<SdTextConditioning> embed(const std::string& pos, const std::string& neg, bool guidance) {
    SdPipelineConfig config;
    config.clip = clip_config(8);
    config.clip2 = clip_config(16);
    Result<SdTextConditioning> r;
    test::printed([&] {
      r = sd_text_embeddings(context_, pos, neg, config, false, tensor::DType::kF32, guidance, true, std::nullopt);
    });
    return r;
  }
};

TEST_F(SdxlConditioning, LongPromptsAreCutIntoChunksNotTruncated) {
  // The chunk count is the length divided by 77, rounded up: 77 ids give one chunk, 78 give two
  // (154 positions) and 200 give three (231 positions).
  auto one = embed(prompt_of(77), "", true);
  ASSERT_TRUE(one);
  // With the arguments embed() passes, the context holds just the first encoder's 8 features,
  // unlike the 24 of the full runs above.
  EXPECT_EQ(one->context.shape(), (tensor::Dims{2, 77, 8}));
  auto two = embed(prompt_of(78), "", true);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->context.shape(), (tensor::Dims{2, 154, 8}));
  auto three = embed(prompt_of(200), "", true);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->context.shape(), (tensor::Dims{2, 231, 8}));
  // The unconditional half is the negative's embedding divided by k, k
  // times over.
  auto u3 = tensor::select(three->context, 0, 0)->to_vector<float>();
  auto u1 = tensor::select(one->context, 0, 0)->to_vector<float>();
  for (size_t i = 0; i < 77 * 8; ++i) {
    // The negative prompt is empty in both embeddings, so they can be compared value by value.
    // With k = 3, the copy for rep 2 starts at 2 × 77 × 8 = 1232 and holds a third of each
    // single-chunk value.
    for (size_t rep = 0; rep < 3; ++rep) ASSERT_FLOAT_EQ(u3[rep * 77 * 8 + i], u1[i] / 3.f);
  }
}

TEST_F(SdxlConditioning, NegativePromptLimitAppliesOnlyWithGuidance) {
  // The limit includes the start and end tokens: 77 ids pass and 78 are refused. A long positive
  // prompt is cut into chunks, but a negative one is an error.
  EXPECT_TRUE(embed("fox", prompt_of(77), true));
  auto too_long = embed("fox", prompt_of(78), true);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "the negative prompt is too long, 78 > max-tokens (77)");
  auto unguided = embed("fox", prompt_of(78), false);
  ASSERT_TRUE(unguided);
  EXPECT_EQ(unguided->context.dim(0), 1);
}

// The run's conditioning of the UNet against the PyTorch reference
// (tools/sdxl/reference.py, float64): the real CLIP encoders of the clip_l
// and clip_g fixtures and a small UNet, with and without the added
// conditioning tensors in its file. The UNet's prediction for the
// fixture's latents under that conditioning is checked too.
//
// Tolerances: the contexts and the pooled text 1e-4 absolute + 1e-4
// relative (two CLIP layers in f32, as the encoders' own test); the size
// numbers exactly; the prediction 1e-2 + 1e-2 (the fused attention rounds
// its inputs to f16, as the UNet's own test). The two forms differ by more
// than 0.5 in the prediction.
struct UnetSeen {
  // Also serves as the flag for "the UNet was called": SeeingUnet records while it is empty, and
  // the fixture's stop check ends the run as soon as it is set.
  std::optional<Tensor> text;
  std::optional<UnetAddedConditions> added;
  // The outer optional tells whether the UNet was reached, the inner Result whether its forward
  // succeeded.
  std::optional<Result<Tensor>> prediction;
  Tensor latents;  // the case's fixed latents
};

class SeeingUnet final : public SdDenoiser {
 public:
  SeeingUnet(std::unique_ptr<SdDenoiser> inner, std::shared_ptr<UnetSeen> seen)
      : inner_(std::move(inner)), seen_(std::move(seen)) {}
  // Passes on the answer of the real UNet, so the run decides whether to build the added
  // conditions just as it would without the wrapper.
  bool wants_added_conditions() const override { return inner_->wants_added_conditions(); }
  Result<Tensor> forward(const Tensor& latents, double, const Tensor& text,
                         const UnetAddedConditions* added) const override {
    if (!seen_->text) {
      seen_->text = text;
      if (added) seen_->added = *added;
      // The run's own latents come from its seed and could not match the reference. The real UNet
      // is therefore given the fixture's latents and the fixed value 500.0, together with the text
      // and added conditions that the run built.
      seen_->prediction = inner_->forward(seen_->latents, 500.0, text, added);
    }
    // The run needs a tensor of the right shape to go on to its next stop check; the picture is
    // never looked at.
    return tensor::zeros(latents.shape(), latents.dtype());
  }

 private:
  std::unique_ptr<SdDenoiser> inner_;
  std::shared_ptr<UnetSeen> seen_;
};

// Loads real models and wraps only the UNet, so the text encoders under test are the ones a normal
// run uses.
class SeeingModels final : public SdxlModels {
 public:
  explicit SeeingModels(std::shared_ptr<UnetSeen> seen) : seen_(std::move(seen)) {}
  Result<std::unique_ptr<SdTextEncoder>> text_encoder(const ClipTextConfig& c, const std::string& w) override {
    return native_->text_encoder(c, w);
  }
  Result<std::unique_ptr<SdDenoiser>> unet(const UnetConfig& c, const std::string& w, tensor::DType t) override {
    auto inner = native_->unet(c, w, t);
    if (!inner) return std::unexpected(inner.error());
    return std::make_unique<SeeingUnet>(std::move(*inner), seen_);
  }
  Result<std::unique_ptr<SdAutoencoder>> vae(const SdVaeConfig& c, const std::string& w, tensor::DType t) override {
    return native_->vae(c, w, t);
  }

 private:
  std::shared_ptr<SdxlModels> native_ = native_sdxl_models();
  std::shared_ptr<UnetSeen> seen_;
};

class SdxlConditioningReference : public SdxlRun {
 protected:
  void SetUp() override {
    SdxlRun::SetUp();
    const fs::path cache = dir_ / "hub";
    const auto& repos = default_sd_repositories();
    put_cached(cache, repos.text_encoder, "text_encoder/model.safetensors", testing_support::fixture_path("clip_l.safetensors"));
    for (const char* f : {"text_encoder_2/model.safetensors", "text_encoder_2/model.fp16.safetensors"}) {
      put_cached(cache, repos.text_encoder, f, testing_support::fixture_path("clip_g.safetensors"));
    }
    // The fixture's UNet as two checkpoints: as written, and without its
    // added-conditioning tensors.
    auto file = tensor::SafetensorsFile::open(testing_support::fixture_path("conditioning.safetensors"));
    ASSERT_TRUE(file) << file.error().message;
    std::vector<std::pair<std::string, Tensor>> added, plain;
    for (const auto& [name, entry] : file->header().entries) {
      // The fixture also holds inputs and expected outputs. Weights are the entries under "unet.",
      // and cutting those five characters gives the checkpoint's own key, so
      // "unet.add_embedding.x" becomes "add_embedding.x".
      if (!name.starts_with("unet.")) continue;
      auto t = file->tensor(name);
      ASSERT_TRUE(t);
      const std::string key = name.substr(5);
      added.emplace_back(key, *t);
      // Both checkpoints share the remaining weights, so any difference between the two forms
      // comes from the presence of these tensors. The configuration below is the same for both.
      if (!key.starts_with("add_embedding.")) plain.emplace_back(key, *t);
    }
    ASSERT_TRUE(tensor::write_safetensors(dir_ / "added.safetensors", added));
    ASSERT_TRUE(tensor::write_safetensors(dir_ / "plain.safetensors", plain));
    put_cached(cache, "tests/added", "unet/diffusion_pytorch_model.safetensors", dir_ / "added.safetensors");
    put_cached(cache, "tests/plain", "unet/diffusion_pytorch_model.safetensors", dir_ / "plain.safetensors");

    context_.configs.clip = clip_tiny_config();
    context_.configs.clip.vocab_size = 1000;
    context_.configs.clip2 = clip2_tiny_config();
    context_.configs.clip2->vocab_size = 1000;
    UnetConfig unet;
    unet.levels = {{32, std::nullopt, 1}, {32, 1, 2}};
    unet.layers_per_block = 1;
    // Has to equal the width of the joined contexts of the two tiny encoders, since the cross
    // attention reads them directly.
    unet.cross_attention_dim = 96;
    unet.addition = UnetAdditionConfig{.text_embed_dim = 64, .time_embed_dim = 8, .num_time_ids = 6};
    context_.configs.unet = unet;
    context_.models = std::make_shared<SeeingModels>(seen_);
    // Ends the run after its first UNet call, which is all the comparison needs. The capture
    // copies the pointer, so it follows the same object as the models do.
    context_.stop_requested = [seen = seen_] { return seen->text.has_value(); };
  }

  // The models, the UNet wrapper and the stop check each hold this pointer. Between cases the
  // object is therefore reset in place; assigning a new pointer would leave them watching the old
  // one.
  std::shared_ptr<UnetSeen> seen_ = std::make_shared<UnetSeen>();
};

TEST_F(SdxlConditioningReference, TheUnetFileDecidesTheFormAndBothMatchPyTorch) {
  testing_support::Fixture f("conditioning.safetensors");
  std::string letters;
  // Ninety single letters with spaces between them, starting over at "a" after "z". Ninety words
  // need more than 77 ids, so the "long" case covers conditioning made of several chunks.
  for (int i = 0; i < 90; ++i) letters += std::string(i ? " " : "") + char('a' + i % 26);
  struct Case {
    std::string name, prompt;
    double guidance;
  };
  const Case cases[] = {{"short", "a b c d e", 7.5}, {"long", letters, 7.5}, {"unguided", "a b c d e", 1.0}};
  auto tok = tokenizer::Tokenizer::from_file(QIRO_CLIP_TOKENIZER);
  ASSERT_TRUE(tok);
  // The ids are compared before anything is rendered, so a tokenizer difference is reported as
  // such and not as a numeric error in the encoders.
  ASSERT_EQ(*tok->encode("x y z", true), f.in("negative_ids").to_vector<uint32_t>());
  int n = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(*tok->encode(c.prompt, true), f.in(c.name + ".prompt_ids").to_vector<uint32_t>()) << c.name;
    // The name selects both the checkpoint repository and the expected tensors, such as
    // "short.context_plain".
    for (const std::string path : {"plain", "added"}) {
      SCOPED_TRACE(c.name + " " + path);
      *seen_ = UnetSeen{.latents = f.in(c.name + ".latents")};
      RenderModelV3 r = record(std::to_string(++n));
      r.pos = c.prompt;
      r.neg = "x y z";
      r.guidance = c.guidance;
      r.width = 64;
      r.height = 96;
      r.bitdepth = 32;
      r.reponame = "tests/" + path;
      auto result = run(r);
      // Failure is the expected end here, because the stop check cuts the run short. The next line
      // makes sure that it was this stop and no other error.
      ASSERT_FALSE(result);
      ASSERT_EQ(result.error(), kSdStoppedText) << output_;
      ASSERT_TRUE(seen_->text && seen_->prediction);
      EXPECT_TRUE(close_to(*seen_->text, f.out(c.name + ".context_" + path), 1e-4, 1e-4));
      EXPECT_TRUE(close_to(*seen_->prediction, f.out(c.name + ".prediction_" + path), 1e-2, 1e-2));
      // The plain file must lead to no added conditions at all, even though the configuration
      // describes them.
      ASSERT_EQ(seen_->added.has_value(), path == "added");
      if (seen_->added) {
        EXPECT_TRUE(close_to(seen_->added->text_embeds, f.out(c.name + ".text_embeds"), 1e-4, 1e-4));
        EXPECT_TRUE(close_to(seen_->added->time_ids, f.out(c.name + ".time_ids"), 0, 0));
      }
    }
  }
}

TEST(SdPipelineConfig, SidesAndSchedulers) {
  SdModelConfigs models;
  struct Case {
    std::optional<uint64_t> h, w;
    uint64_t eh, ew;
  };
  // Sides are rounded up to a multiple of 8: 1001 becomes 1008, 7 becomes 8, while 1000 and 0
  // stay. A missing height becomes 1024. The limits of 64 to 4096 are not applied at this stage,
  // as the 0 shows.
  for (auto c : {Case{std::nullopt, 1000, 1024, 1000}, Case{7, 1001, 8, 1008}, Case{0, 8, 0, 8}}) {
    SdPipelineConfig p;
    test::printed([&] { p = sd_pipeline_config(std::nullopt, c.h, c.w, std::nullopt, std::nullopt, models); });
    EXPECT_EQ(p.height, c.eh);
    EXPECT_EQ(p.width, c.ew);
  }
  auto text = [&](std::optional<std::string> name) {
    SdPipelineConfig p;
    test::printed([&] { p = sd_pipeline_config(std::nullopt, std::nullopt, std::nullopt, 0.5, name, models); });
    return p.scheduler->debug_text();
  };
  EXPECT_NE(text(std::nullopt).find("Leading"), std::string::npos);
  // Naming "DDIM" is not the same as giving no name: the default spaces its steps as Leading, the
  // named one as Trailing.
  EXPECT_NE(text("DDIM").find("Trailing"), std::string::npos);
  // Scheduler names are case-sensitive. The lower-case form is not recognised and ends up with a
  // DDIM scheduler instead of an error.
  EXPECT_TRUE(text("qiro_v1").starts_with("DDIMSchedulerConfig"));
  EXPECT_TRUE(text("QIRO_V1").starts_with("QiroSamplerSchedulerConfig"));
  EXPECT_EQ(img2img_strength_error(2.0), "img2img-strength should be between 0 and 1, got 2");
}

}  // namespace
}  // namespace qiro::models
