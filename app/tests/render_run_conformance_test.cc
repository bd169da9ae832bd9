// One suite that every render back end passes, run through the real queue
// runner and router as a user's render goes: a cancel stored before and
// during the run, the record deleted mid-run, the program stopping, the
// previews and the order of the record's writes. What a cancel leaves is
// the render-run module's (qiro/core/render_run/render_run.h); a back end
// states only which of its two outcomes it has.
//
// A new back end joins with a BackendSetup of its own and one line in
// kBackends at the bottom.
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_support.h"
#include "diffusers_venv.h"
#include "flux_models.h"
#include "generation/comfy_backend.h"
#include "generation/diffusers_backend.h"
#include "generation/flux_backend.h"
#include "generation/router.h"
#include "generation/sd3_backend.h"
#include "generation/sdxl_backend.h"
#include "generation/z_image_backend.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/render_run/render_run.h"
#include "qiro/core/settings.h"
#include "qiro/json/reader.h"
#include "qiro/net/testing/fake_comfyui.h"
#include "qiro/net/testing/test_server.h"
#include "qiro/operations/configuration.h"
#include "qiro/tensor/gguf.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/safetensors.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/home.h"
#include "qiro/testing/hub_cache.h"
#include "qiro/testing/temp_dir.h"
#include "queue/runner.h"
#include "runner_host.h"
#include "sd_models.h"
#include "standin_backend.h"
#include "z_image_tiny.h"

namespace qiro::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::RenderModelV3;
using core::RenderStatus;

// One network's weights in a file of a hub cache: the tensors whose names
// begin with `prefix` (empty: every tensor), and the network's last layer
// when the file holds it.
struct WeightFile {
  fs::path path;
  std::string prefix;
  std::string last_layer;
};

// The path of `file` of `repo` in the hub cache at hf_home.
fs::path hub_path(const fs::path& hf_home, std::string_view repo, std::string_view file) {
  return test::hub_repo_folder(hf_home / "hub", repo) / "snapshots" / test::hub_commit() / std::string(file);
}

bool is_gguf(const fs::path& path) { return path.extension() == ".gguf"; }

// The tensors of `f`, each as stored.
std::vector<std::pair<std::string, tensor::Tensor>> read_weights(const fs::path& path) {
  std::vector<std::pair<std::string, tensor::Tensor>> out;
  if (is_gguf(path)) {
    auto file = tensor::GgufFile::open(path);
    EXPECT_TRUE(file) << file.error().message;
    if (!file) return out;
    for (const auto& info : file->content().tensors) out.emplace_back(info.name, *file->tensor(info.name));
  } else {
    auto file = tensor::SafetensorsFile::open(path);
    EXPECT_TRUE(file) << file.error().message;
    if (!file) return out;
    for (const auto& [name, entry] : file->header().entries) out.emplace_back(name, *file->tensor(name));
  }
  return out;
}

// Writes the tensors back over `path` (a file of the same format).
void write_weights(const fs::path& path, const std::vector<std::pair<std::string, tensor::Tensor>>& tensors) {
  if (is_gguf(path)) {
    std::vector<std::pair<std::string, tensor::GgufValue>> metadata;
    {
      auto file = tensor::GgufFile::open(path);
      ASSERT_TRUE(file) << file.error().message;
      metadata = file->content().metadata;
    }
    const fs::path fresh = path.string() + ".new";
    ASSERT_TRUE(tensor::write_gguf(fresh, metadata, tensors));
    fs::rename(fresh, path);
  } else {
    ASSERT_TRUE(tensor::write_safetensors(path, tensors));
  }
}

// A damaged file: every value of its float tensors under the prefix NaN,
// and in a GGUF file the scale of every Q8_0 block (its first two bytes, an
// f16) NaN, as a broken conversion leaves them.
void put_nan(const WeightFile& f) {
  if (is_gguf(f.path)) {
    std::vector<uint8_t> bytes = test::read_bytes(f.path);
    auto content = tensor::parse_gguf(std::as_bytes(std::span<const uint8_t>(bytes)));
    ASSERT_TRUE(content) << content.error().message;
    size_t blocks = 0;
    for (const auto& info : content->tensors) {
      if (!info.name.starts_with(f.prefix) || info.dtype != tensor::DType::kQ8_0) continue;
      for (int64_t b = 0; b < info.byte_size() / 34; ++b, ++blocks) {
        test::put_le16(bytes, content->data_offset + info.offset + size_t(b) * 34, 0x7E00);
      }
    }
    ASSERT_GT(blocks, 0u) << f.path;
    ASSERT_TRUE(test::write_file(f.path, std::as_bytes(std::span<const uint8_t>(bytes))));
    return;
  }
  auto tensors = read_weights(f.path);
  for (auto& [name, t] : tensors) {
    if (name.starts_with(f.prefix) && tensor::is_float(t.dtype())) {
      t = tensor::full(t.shape(), std::numeric_limits<double>::quiet_NaN(), t.dtype());
    }
  }
  write_weights(f.path, tensors);
}

// Sets the first weight of the file's last layer to `value` (a finite
// number of the tensor's type; a quantised tensor is stored as f32 then).
// False when the file does not hold the layer.
bool set_first_weight(const WeightFile& f, double value) {
  auto tensors = read_weights(f.path);
  bool found = false;
  for (auto& [name, t] : tensors) {
    if (name != f.last_layer) continue;
    const tensor::DType stored = tensor::is_float(t.dtype()) ? t.dtype() : tensor::DType::kF32;
    std::vector<double> values = t.to_vector<double>();
    values.at(0) = value;
    auto wide = tensor::from_vector<double>(std::span<const double>(values), t.shape());
    auto back = wide ? tensor::to_dtype(*wide, stored) : wide;
    EXPECT_TRUE(back);
    if (!back) return false;
    t = *back;
    found = true;
  }
  if (found) write_weights(f.path, tensors);
  return found;
}

// How many weights under the prefix are not numbers.
core::NonFiniteCount non_finite_weights(const WeightFile& f) {
  core::NonFiniteCount bad;
  for (const auto& [name, t] : read_weights(f.path)) {
    if (!name.starts_with(f.prefix)) continue;
    const core::NonFiniteCount c = core::count_non_finite(t);
    bad.nan += c.nan;
    bad.infinite += c.infinite;
  }
  return bad;
}

// What a back end under the suite brings.
class BackendSetup {
 public:
  virtual ~BackendSetup() = default;
  // Registers the back end with `router` and starts what it needs.
  virtual void attach(GenerationRouter& router, testing::CommandHost& host) = 0;
  // A queued record of `steps` steps that this back end renders, each step
  // long enough for the test to act between two of them.
  virtual RenderModelV3 record(uint64_t steps) = 0;
  // The step stored last by a run of `steps` steps that ends normally.
  virtual uint64_t last_step(uint64_t steps) const = 0;
  // A cancelled run ends with success and whatever image it reached (a
  // native pipeline), or with kRunCancelledText (ComfyUI).
  virtual bool cancel_succeeds() const = 0;
  // Whether a cancelled run leaves an image at the output name.
  virtual bool cancel_keeps_image() const = 0;
  // Whether the run stores CANCELED over the user's CANCEL.
  virtual bool acknowledges_cancel() const { return true; }
  // Whether a preview is written over the output while the run goes on.
  virtual bool writes_previews() const = 0;
  // The folder the outputs go to, when the back end only writes inside its
  // own data folder.
  virtual std::optional<fs::path> output_dir() const { return std::nullopt; }
  // A native pipeline's weights in the hub cache it reads (after attach):
  // those of the network each step runs, and those of the autoencoder (each
  // copy it may take); none for the back ends that run no network here.
  virtual std::vector<WeightFile> denoiser_files() const { return {}; }
  virtual std::vector<WeightFile> autoencoder_files() const { return {}; }
  // The largest finite value of the number format the denoiser's weights
  // are computed in.
  virtual double denoiser_format_max() const { return 0; }
  // `r` with no guidance and no step noise, and a scheduler whose step adds
  // the prediction to the latent: nothing in a step subtracts one infinity
  // from another.
  virtual void plain_sampling(RenderModelV3& r) const {
    r.guidance = 1.0;
    r.eta = 0.0;
    r.noise_divergence = 0;
  }
};

struct ConformanceBackend {
  std::string name;
  std::function<std::unique_ptr<BackendSetup>()> make;

  friend void PrintTo(const ConformanceBackend& b, std::ostream* os) { *os << b.name; }
};

// The test stand-in (standin_backend.h).
class StandinSetup final : public BackendSetup {
 public:
  void attach(GenerationRouter& router, testing::CommandHost&) override { testing::register_standin(router); }
  RenderModelV3 record(uint64_t steps) override {
    RenderModelV3 r;
    r.pos = "a fox";
    r.steps = steps;
    r.seed = 15;  // milliseconds a step
    return r;
  }
  uint64_t last_step(uint64_t steps) const override { return steps; }
  bool cancel_succeeds() const override { return true; }
  bool cancel_keeps_image() const override { return false; }
  bool acknowledges_cancel() const override { return false; }
  bool writes_previews() const override { return false; }
};

// A native pipeline on tiny random-weight models in a hub cache, with
// HF_HOME (offline) pointing at it while the setup lives. Its runs index
// their steps from 0, and a cancelled one succeeds with the image reached.
class NativeSetup : public BackendSetup {
 public:
  void attach(GenerationRouter& router, testing::CommandHost&) override {
    const fs::path hf_home = place_models();
    hf_home_path_ = hf_home;
    env_.set("HF_HOME", hf_home.string());
    env_.set("HF_HUB_OFFLINE", "1");
    router.set_backend(kind_, run_);
  }
  uint64_t last_step(uint64_t steps) const override { return steps - 1; }
  bool cancel_succeeds() const override { return true; }
  bool cancel_keeps_image() const override { return true; }

 protected:
  NativeSetup(Backend kind, BlockingBackend run) : kind_(kind), run_(std::move(run)) {}
  // Fills the hub cache the back end reads; its HF_HOME.
  virtual fs::path place_models() = 0;
  // The HF_HOME the back end reads (after attach).
  const fs::path& hf_home() const { return hf_home_path_; }
  // A hub cache of the test's own, made on first use.
  const fs::path& own_hf_home() {
    if (!hf_home_) hf_home_ = std::make_unique<test::TempDir>("conformance-hf");
    return hf_home_->path();
  }
  // A small render of `steps` steps at 64 × 64.
  static RenderModelV3 small_record(uint64_t steps) {
    RenderModelV3 r;
    r.pos = "a lighthouse at dusk";
    r.seed = 5;
    r.width = 64;
    r.height = 64;
    r.steps = steps;
    r.img2imgstrength = 0.5;
    return r;
  }

 private:
  Backend kind_;
  BlockingBackend run_;
  std::unique_ptr<test::TempDir> hf_home_;
  fs::path hf_home_path_;
  test::ScopedEnv env_;
};

// The native SDXL pipeline on the tiny XL model (sd_models.h).
class SdxlSetup final : public NativeSetup {
 public:
  static constexpr const char* kRepo = "tests/tiny-xl";

  SdxlSetup()
      : NativeSetup(Backend::kStableDiffusion, [](const GenerationJob& job) {
          return native_sdxl_render_with(job, models::sdxl_test_model_configs());
        }) {}
  RenderModelV3 record(uint64_t steps) override {
    RenderModelV3 r = small_record(steps);
    r.reponame = kRepo;
    return r;
  }
  bool writes_previews() const override { return true; }
  std::vector<WeightFile> denoiser_files() const override {
    return {{hub_path(hf_home(), kRepo, "unet/diffusion_pytorch_model.safetensors"), "", "conv_out.weight"}};
  }
  std::vector<WeightFile> autoencoder_files() const override {
    const auto& repos = models::default_sd_repositories();
    return {{hub_path(hf_home(), repos.text_encoder, "vae/diffusion_pytorch_model.safetensors"), ""},
            {hub_path(hf_home(), repos.fp16_fix_vae, "diffusion_pytorch_model.safetensors"), ""}};
  }
  // The UNet of a render without a bit depth runs in f16.
  double denoiser_format_max() const override { return 65504.0; }
  // The default scheduler (DDIM) mixes the prediction into the latent twice.
  void plain_sampling(RenderModelV3& r) const override {
    NativeSetup::plain_sampling(r);
    r.scheduler = "EULER_ANCESTRAL";
  }

 private:
  fs::path place_models() override {
    testing::place_tiny_sdxl_model(own_hf_home(), kRepo, QIRO_CLIP_TOKENIZER);
    return own_hf_home();
  }
};

// The native SD3.5 pipeline on the tiny Medium model (sd_models.h). Tiled
// step noise of many candidates a tile makes each step long enough to act
// between two.
class Sd3Setup final : public NativeSetup {
 public:
  Sd3Setup()
      : NativeSetup(Backend::kSd3, [](const GenerationJob& job) {
          return native_sd3_render_with(job, models::sd3::sd3_tiny_sizes());
        }) {}
  RenderModelV3 record(uint64_t steps) override {
    RenderModelV3 r = small_record(steps);
    r.pipeline = "SD35_MEDIUM";
    r.reponame = "stabilityai/stable-diffusion-3.5-medium";
    r.width = 128;
    r.height = 128;
    r.eta = 1.0;
    r.noise_divergence = 24;
    return r;
  }
  bool writes_previews() const override { return true; }
  std::vector<WeightFile> denoiser_files() const override {
    const std::string prefix = std::string(models::sd3::kSd3TransformerPrefix) + ".";
    return {{checkpoint(), prefix, prefix + "final_layer.linear.weight"}};
  }
  std::vector<WeightFile> autoencoder_files() const override {
    return {{checkpoint(), std::string(models::sd3::kSd3AutoencoderPrefix) + "."}};
  }
  // The transformer runs in f16.
  double denoiser_format_max() const override { return 65504.0; }

 private:
  fs::path checkpoint() const {
    return hub_path(hf_home(), "stabilityai/stable-diffusion-3.5-medium", "sd3.5_medium.safetensors");
  }
  fs::path place_models() override {
    testing::place_tiny_sd3_models(own_hf_home(), QIRO_TOKENIZER_FIXTURES);
    return own_hf_home();
  }
};

// The ComfyUI run against the fake server, whose prompt sends one progress
// event a step.
class ComfySetup final : public BackendSetup {
 public:
  void attach(GenerationRouter& router, testing::CommandHost& host) override {
    auto f = net::testing::FakeComfyUI::start();
    ASSERT_TRUE(f) << f.error();
    fake_ = std::move(*f);
    ASSERT_TRUE(core::settings_update(host.system_db(), [&](core::QiroSettings& s) { s.comfy_url = fake_->url(); }));
    router.set_async_backend(Backend::kComfyUi, comfy_backend(host.runtime()));
    router.set_comfy_maintenance(comfy_maintenance());
  }
  RenderModelV3 record(uint64_t steps) override {
    namespace fake = net::testing;
    using fake::ComfyStep;
    fake_->add_file("a.png", "", "output", "comfy image bytes");
    std::vector<ComfyStep> script{ComfyStep::text(fake::comfy_executing_message("3"))};
    for (uint64_t i = 1; i <= steps; ++i) {
      script.push_back(ComfyStep::wait(40ms));
      script.push_back(ComfyStep::text(fake::comfy_progress_message(i, steps)));
    }
    script.push_back(ComfyStep::text(fake::comfy_executed_message("9", "a.png", "output")));
    script.push_back(ComfyStep::text(fake::comfy_success_message()));
    fake_->set_script(std::move(script));
    RenderModelV3 r;
    r.pipeline = "COMFYUI_SDXL";
    r.json_data = R"({"3":{"class_type":"KSampler"}})";
    return r;
  }
  uint64_t last_step(uint64_t steps) const override { return steps; }
  bool cancel_succeeds() const override { return false; }
  bool cancel_keeps_image() const override { return false; }
  bool writes_previews() const override { return false; }

 private:
  std::unique_ptr<net::testing::FakeComfyUI> fake_;
};

// The Python back end with the scripts of the source tree, in a data folder
// of the test's own whose .venv holds the system python3 and the stand-ins
// of torch and diffusers; "slow" makes each step 0.3 s.
class DiffusersSetup final : public BackendSetup {
 public:
  void attach(GenerationRouter& router, testing::CommandHost&) override {
    make_diffusers_standin_venv(root());
    fs::create_directories(root() / "renders");
    router.set_backend(Backend::kDiffusers, diffusers_backend(root().string(), {.working_dir = QIRO_SOURCE_ROOT}));
  }
  RenderModelV3 record(uint64_t steps) override {
    RenderModelV3 r;
    r.pipeline = "DIFFUSERS_Z-IMAGE";
    r.reponame = "Tongyi-MAI/Z-Image-Turbo";
    r.pos = "slow";
    r.steps = steps;
    r.width = 32;
    r.height = 32;
    r.seed = 3;
    return r;
  }
  uint64_t last_step(uint64_t steps) const override { return steps; }
  bool cancel_succeeds() const override { return true; }
  bool cancel_keeps_image() const override { return false; }
  bool writes_previews() const override { return false; }
  std::optional<fs::path> output_dir() const override { return root() / "renders"; }

 private:
  fs::path root() const { return dir_.path() / "QIRO"; }
  test::TempDir dir_{"conformance-diffusers"};
};

// The native Z-Image render on tiny random-weight models under the real
// repository ids (z_image_tiny.h), with the shipped configuration reading
// them from their JSON files.
class ZImageSetup final : public NativeSetup {
 public:
  ZImageSetup() : NativeSetup(Backend::kZImage, native_z_image_render) {}
  RenderModelV3 record(uint64_t steps) override {
    RenderModelV3 r = small_record(steps);
    r.pipeline = "Z-IMAGE";
    r.pos = "a harbour at night";
    r.seed = 8;
    return r;
  }
  bool writes_previews() const override { return false; }
  // The render names no repository: the two BF16 shards of the community
  // conversion.
  std::vector<WeightFile> denoiser_files() const override {
    std::vector<WeightFile> files;
    for (const std::string& shard : models::z_image_transformer_fallback_shard_names()) {
      files.push_back(
          {hub_path(hf_home(), models::kZImageBf16Repository, shard), "", "all_final_layer.2-1.linear.weight"});
    }
    return files;
  }
  std::vector<WeightFile> autoencoder_files() const override {
    return {{hub_path(hf_home(), models::kZImageBaseRepository, models::kZImageVaeFile), ""}};
  }
  // BF16's largest finite value.
  double denoiser_format_max() const override { return 3.3895e38; }

 private:
  // A copy of the shared tiny hub, which a test may damage.
  fs::path place_models() override {
    fs::copy(testing::tiny_z_image_hub(fs::path(QIRO_CHAT_FIXTURES) / "tokenizer.json"), own_hf_home(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return own_hf_home();
  }
};

// The outcome of a render for another machine and the steps it reported
// to the web service, in order.
struct NetworkRun {
  std::expected<std::string, std::string> outcome;
  std::vector<uint64_t> reported;
};

class RenderRunConformance : public ::testing::TestWithParam<ConformanceBackend>, protected testing::RunnerHost {
 protected:
  void SetUp() override {
    backend_ = GetParam().make();
    make_router();
    backend_->attach(*router_, host_);
    make_runner();
  }
  void TearDown() override {
    if (started_) stop_runner(30s);
    runner_.reset();
    router_.reset();
  }

  void start() {
    started_ = true;
    runner_->start();
  }

  // Stores a queued record of `steps` steps, changed by `change`; its id.
  std::string queue(uint64_t steps, const std::string& status = "QUEUED",
                    const std::function<void(RenderModelV3&)>& change = {}) {
    RenderModelV3 r = backend_->record(steps);
    if (change) change(r);
    r.status = status;
    const fs::path dir = backend_->output_dir().value_or(out_dir_.path());
    r.filename = (dir / ("render-" + std::to_string(++count_) + ".png")).string();
    auto stored = core::queue_create_render(host_.queue_db(), r);
    EXPECT_TRUE(stored) << stored.error();
    return stored ? *stored->id : std::string();
  }
  std::optional<RenderModelV3> get(const std::string& id) {
    auto r = core::queue_table_get(host_.queue_db(), id);
    if (!r) return std::nullopt;
    return *r;
  }
  bool wait_for(const std::string& id, const std::function<bool(const RenderModelV3&)>& done) {
    return RunnerHost::wait_for(id, done, 120s);
  }
  bool wait_idle() {
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (router_->busy() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return router_->busy() == 0;
  }
  std::string cancelled_status() const { return backend_->acknowledges_cancel() ? "CANCELED" : "CANCEL"; }

  // A render of `steps` steps for another machine, served by a fake web
  // service that answers each step report with the job and the status
  // `status_at(n)` gives for the n-th report (from 1).
  NetworkRun run_network(uint64_t steps, const std::function<const char*(int)>& status_at) {
    NetworkRun run;
    auto server = net::testing::TestServer::start();
    EXPECT_TRUE(server) << server.error();
    if (!server) return run;
    test::ScopedEnv env;
    env.set(operations::kApiBasePathVariable, (*server)->url(""));
    EXPECT_TRUE(core::settings_update(host_.system_db(), [](core::QiroSettings& s) { s.tovanel_settings.api_key = "k"; }));
    std::mutex mu;
    (*server)->route("PUT", "/network_renders/nr-1", [&](const net::testing::ReceivedRequest& request) {
      std::lock_guard lock(mu);
      auto body = json::parse(request.body);
      const json::Value* step = body ? body->find("step") : nullptr;
      EXPECT_TRUE(step && step->as_u64()) << request.body;
      if (step && step->as_u64()) run.reported.push_back(*step->as_u64());
      const int n = static_cast<int>(run.reported.size());
      return net::testing::Reply::text(
          200, fmt::format(R"({{"id":"nr-1","created_at":1,"updated_at":2,"status":"{}","user_id":"u","render":{{}}}})",
                           status_at(n)),
          "application/json");
    });
    (*server)->route("POST", "/network_renders_image", [](const auto&) { return net::testing::Reply::text(200, ""); });

    RenderModelV3 r = backend_->record(steps);
    r.status = "QUEUED";
    r.filename = (backend_->output_dir().value_or(out_dir_.path()) / "network.png").string();
    GenerationJob job{.render = r, .network_render_id = "nr-1", .system_db = host_.system_handle()};
    run.outcome = host_.runtime().block_on(router_->run_generation(std::move(job)));
    (*server)->stop();
    return run;
  }

  test::TempDir out_dir_{"conformance-out"};
  std::unique_ptr<BackendSetup> backend_;
  int count_ = 0;
  bool started_ = false;
};

// The user cancels between the runner's start of the render and the back
// end's first write: the run stops at once and keeps the cancel.
TEST_P(RenderRunConformance, CancelBeforeTheRun) {
  const std::string id = queue(4, "CANCEL");
  GenerationJob job{.render = *get(id), .queue_render_id = id, .system_db = host_.system_handle(),
                    .queue_db = host_.queue_handle()};
  auto outcome = host_.runtime().block_on(router_->run_generation(std::move(job)));
  auto r = get(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, cancelled_status());
  EXPECT_LE(r->step.value_or(0), 1u);
  if (backend_->cancel_succeeds()) {
    EXPECT_TRUE(outcome) << outcome.error();
  } else {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), core::kRunCancelledText);
  }
  EXPECT_EQ(fs::exists(*r->filename), backend_->cancel_keeps_image());
}

TEST_P(RenderRunConformance, CancelDuringTheRunIsKeptWithItsFinishTime) {
  const uint64_t steps = 40;
  const std::string id = queue(steps);
  start();
  ASSERT_TRUE(wait_for(id, [](auto& r) { return r.step.value_or(0) >= 2; }));
  ASSERT_TRUE(core::queue_table_update(host_.queue_db(), id, [](RenderModelV3& r) { r.status = "CANCEL"; }));
  ASSERT_TRUE(wait_for(id, [](auto& r) { return r.finished.has_value(); }));
  auto r = get(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, cancelled_status());
  EXPECT_LT(r->step.value_or(0), backend_->last_step(steps));
  EXPECT_EQ(r->notes, std::nullopt);
  EXPECT_EQ(fs::exists(*r->filename), backend_->cancel_keeps_image());
}

TEST_P(RenderRunConformance, ARecordDeletedMidRunIsNotStoredAgain) {
  const std::string id = queue(40);
  start();
  ASSERT_TRUE(wait_for(id, [](auto& r) { return r.step.value_or(0) >= 2; }));
  ASSERT_TRUE(core::queue_table_delete(host_.queue_db(), id));
  ASSERT_TRUE(wait_idle());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(get(id).has_value());
  // The runner goes on with the next render.
  const std::string next = queue(2);
  ASSERT_TRUE(wait_for(next, [](auto& r) { return r.finished.has_value(); }));
  EXPECT_EQ(get(next)->status, "FINISHED");
}

TEST_P(RenderRunConformance, StopOnShutdownQueuesTheRenderAgain) {
  const std::string id = queue(40);
  start();
  ASSERT_TRUE(wait_for(id, [](auto& r) { return r.step.value_or(0) >= 1; }));
  runner_->request_stop();
  ASSERT_TRUE(host_.runtime().block_on(runner_->wait_stopped(30s)));
  auto r = get(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "QUEUED");
  EXPECT_EQ(r->notes, std::string(kStoppedNote));
  EXPECT_EQ(r->started, std::nullopt);
  EXPECT_EQ(r->finished, std::nullopt);
  EXPECT_EQ(router_->busy(), 0);
}

TEST_P(RenderRunConformance, PreviewsAppearWhileTheRunGoesOn) {
  if (!backend_->writes_previews()) GTEST_SKIP() << GetParam().name << " writes no previews";
  const uint64_t steps = 12;
  const std::string id = queue(steps);
  start();
  std::optional<uint64_t> seen_at;
  ASSERT_TRUE(wait_for(id, [&](auto& r) {
    if (!seen_at && core::has_status(r, RenderStatus::kRendering) && fs::exists(*r.filename)) seen_at = r.step;
    return r.finished.has_value();
  }));
  ASSERT_TRUE(seen_at.has_value());
  EXPECT_LT(*seen_at, backend_->last_step(steps));
  EXPECT_EQ(get(id)->status, "FINISHED");
}

// The record's writes come in the run's order: LOADING or RENDERING, the
// steps rising, and the outcome after the last step.
TEST_P(RenderRunConformance, TheRecordSeesTheRunsWritesInOrder) {
  const uint64_t steps = 6;
  const std::string id = queue(steps);
  start();
  std::vector<std::string> statuses;
  std::vector<uint64_t> seen_steps;
  ASSERT_TRUE(wait_for(id, [&](auto& r) {
    if (statuses.empty() || statuses.back() != r.status) statuses.push_back(r.status);
    if (r.step && (seen_steps.empty() || seen_steps.back() != *r.step)) seen_steps.push_back(*r.step);
    return r.finished.has_value();
  }));
  EXPECT_TRUE(std::is_sorted(seen_steps.begin(), seen_steps.end())) << ::testing::PrintToString(seen_steps);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "FINISHED");
  for (size_t i = 0; i + 1 < statuses.size(); ++i) {
    EXPECT_TRUE(statuses[i] == "QUEUED" || statuses[i] == "LOADING" || statuses[i] == "RENDERING") << statuses[i];
  }
  auto r = get(id);
  EXPECT_EQ(r->step, backend_->last_step(steps));
  EXPECT_TRUE(r->started && r->finished && *r->started <= *r->finished);
  EXPECT_TRUE(fs::exists(*r->filename));
  EXPECT_EQ(router_->busy(), 0);
}

// The web service hears of each step once, in the run's order, up to the
// last step.
TEST_P(RenderRunConformance, ANetworkRenderReportsEachStepOnce) {
  const uint64_t steps = 4;
  NetworkRun run = run_network(steps, [](int) { return "RENDERING"; });
  EXPECT_TRUE(run.outcome) << run.outcome.error();
  ASSERT_FALSE(run.reported.empty());
  EXPECT_EQ(std::adjacent_find(run.reported.begin(), run.reported.end(), std::greater_equal<>()), run.reported.end())
      << ::testing::PrintToString(run.reported);
  EXPECT_EQ(run.reported.back(), backend_->last_step(steps)) << ::testing::PrintToString(run.reported);
}

// A render for another machine whose requester pauses the job: the web
// service answers the third step report with the job PAUSED, and the run
// stops there as after a cancel, with a cancel's outcome, reporting no
// further step.
TEST_P(RenderRunConformance, ANetworkJobWithdrawnMidRunStopsTheRun) {
  NetworkRun run = run_network(40, [](int n) { return n >= 3 ? "PAUSED" : "RENDERING"; });
  if (backend_->cancel_succeeds()) {
    EXPECT_TRUE(run.outcome) << run.outcome.error();
  } else {
    ASSERT_FALSE(run.outcome);
    EXPECT_EQ(run.outcome.error(), core::kRunCancelledText);
  }
  EXPECT_EQ(run.reported.size(), 3u) << ::testing::PrintToString(run.reported);
}

// A weight file whose values are NaN (every value, or every block scale of
// a quantised file): the render ends as an error at its first step, naming
// the file, and leaves no image, where it used to finish black.
TEST_P(RenderRunConformance, NaNInTheDenoisersWeightsEndsTheRunAsAnError) {
  const auto files = backend_->denoiser_files();
  if (files.empty()) GTEST_SKIP() << GetParam().name << " runs no network here";
  for (const WeightFile& f : files) put_nan(f);
  const std::string id = queue(3);
  start();
  ASSERT_TRUE(wait_for(id, [](auto& r) { return r.finished.has_value(); }));
  const auto r = get(id);
  EXPECT_EQ(r->status, "ERROR");
  const std::string notes = r->notes.value_or("");
  EXPECT_TRUE(notes.starts_with(std::string(core::kNonFiniteText) + " (NaN) at step 0; the model file may be "
                                                                    "damaged: "))
      << notes;
  for (const WeightFile& f : files) EXPECT_NE(notes.find(f.path.string()), std::string::npos) << notes;
  EXPECT_FALSE(fs::exists(*r->filename));
}

// One weight of the denoiser's last layer near the largest value of the
// number format it is computed in, as a flipped exponent bit leaves it: the
// file holds only numbers, and the infinities come from the run's own
// arithmetic, where that weight meets an input above 1 in the first step.
// The render ends there as an error naming the file.
TEST_P(RenderRunConformance, AnInfinityProducedMidRunEndsTheRunAsAnError) {
  const auto files = backend_->denoiser_files();
  if (files.empty()) GTEST_SKIP() << GetParam().name << " runs no network here";
  size_t changed = 0;
  for (const WeightFile& f : files) {
    if (set_first_weight(f, 0.99 * backend_->denoiser_format_max())) ++changed;
    EXPECT_FALSE(non_finite_weights(f).any()) << f.path;
  }
  ASSERT_EQ(changed, 1u);
  const std::string id = queue(3, "QUEUED", [&](RenderModelV3& r) { backend_->plain_sampling(r); });
  start();
  ASSERT_TRUE(wait_for(id, [](auto& r) { return r.finished.has_value(); }));
  const auto r = get(id);
  EXPECT_EQ(r->status, "ERROR");
  const std::string notes = r->notes.value_or("");
  EXPECT_TRUE(notes.starts_with(std::string(core::kNonFiniteText) + " (")) << notes;
  EXPECT_NE(notes.find("infinities) at step 0; the model file may be damaged: " + files.front().path.string()),
            std::string::npos)
      << notes;
  EXPECT_FALSE(fs::exists(*r->filename));
}

// An autoencoder whose weights are NaN: the steps go by and the render ends
// as an error at the decoded image, naming the autoencoder's file.
TEST_P(RenderRunConformance, NaNInTheAutoencodersWeightsEndsTheRunAtTheDecodedImage) {
  const auto files = backend_->autoencoder_files();
  if (files.empty()) GTEST_SKIP() << GetParam().name << " runs no network here";
  for (const WeightFile& f : files) put_nan(f);
  const uint64_t steps = 3;
  const std::string id = queue(steps);
  start();
  ASSERT_TRUE(wait_for(id, [](auto& r) { return r.finished.has_value(); }));
  const auto r = get(id);
  EXPECT_EQ(r->status, "ERROR");
  EXPECT_EQ(r->step, backend_->last_step(steps));
  const std::string notes = r->notes.value_or("");
  EXPECT_TRUE(notes.starts_with(std::string(core::kNonFiniteText) + " (NaN) in the decoded image; the model file "
                                                                    "may be damaged: "))
      << notes;
  const bool named = std::any_of(files.begin(), files.end(),
                                 [&](const WeightFile& f) { return notes.ends_with(f.path.string()); });
  EXPECT_TRUE(named) << notes;
}

// The native Flux render on the tiny models, its transformer from GGUF.
class FluxSetup final : public NativeSetup {
 public:
  FluxSetup()
      : NativeSetup(Backend::kFlux, [](const GenerationJob& job) {
          return native_flux_render_with(job, models::flux_test_model_shapes());
        }) {}
  RenderModelV3 record(uint64_t steps) override {
    RenderModelV3 r = small_record(steps);
    r.pipeline = "FLUX_DEV_Q";
    r.reponame = testing::kFluxGgufRepository;
    return r;
  }
  bool writes_previews() const override { return true; }
  std::vector<WeightFile> denoiser_files() const override {
    return {
        {hub_path(hf_home(), testing::kFluxGgufRepository, "flux1-dev-Q8_0.gguf"), "", "final_layer.linear.weight"}};
  }
  std::vector<WeightFile> autoencoder_files() const override {
    return {{hub_path(hf_home(), "tovanel/FLUX.1-dev", "ae.safetensors"), ""},
            {hub_path(hf_home(), "tovanel/FLUX.1-schnell", "ae.safetensors"), ""}};
  }
  // The transformer computes in f32.
  double denoiser_format_max() const override { return 3.4028e38; }

 private:
  fs::path place_models() override {
    testing::place_tiny_flux_models(own_hf_home(), QIRO_TOKENIZER_FIXTURES);
    return own_hf_home();
  }
};

const ConformanceBackend kBackends[] = {
    {"Standin", [] { return std::make_unique<StandinSetup>(); }},
    {"Sdxl", [] { return std::make_unique<SdxlSetup>(); }},
    {"Sd3", [] { return std::make_unique<Sd3Setup>(); }},
    {"Flux", [] { return std::make_unique<FluxSetup>(); }},
    {"ComfyUI", [] { return std::make_unique<ComfySetup>(); }},
    {"Diffusers", [] { return std::make_unique<DiffusersSetup>(); }},
    {"ZImage", [] { return std::make_unique<ZImageSetup>(); }},
};

INSTANTIATE_TEST_SUITE_P(Backends, RenderRunConformance, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qiro::app
