/*
 * These tests cover what happens around a render while it runs: status texts, writes to the queue
 * record, reports to the network, previews, the check for non-finite values, and saving the output
 * with its record. The queue tests share a fixture with a fresh database, where put sets up a
 * record, a write is made, and stored reads the result back. A write answers with a StepVerdict
 * that tells the run to go on or that it was cancelled, while a stop request or a deleted record
 * comes back as an error. Reporter stands in for the network service and logs the calls it
 * receives.
 */
#include "qiro/core/render_run/render_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <mutex>

#include "qiro/core/files/output_files.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/core/image/image_tensor.h"
#include "qiro/core/queue_db.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/tensor.h"
#include "qiro/testing/output.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::core {
namespace {

namespace fs = std::filesystem;

TEST(RenderStatusText, EverySpellingRoundTripsAndOthersAreNone) {
  // Relies on the enum values running without gaps from 0 to kPaused; a status added after kPaused
  // would not be covered until this bound moves.
  for (uint32_t i = 0; i <= static_cast<uint32_t>(RenderStatus::kPaused); ++i) {
    const auto s = static_cast<RenderStatus>(i);
    EXPECT_EQ(parse_render_status(render_status_text(s)), s);
  }
  EXPECT_EQ(parse_render_status("CANCELED"), RenderStatus::kCanceled);
  // Matching is exact: lower case, a doubled L or a trailing space gives no status.
  for (std::string_view other : {"", "queued", "RENDERED", "CANCELLED", "FINISHED "}) {
    EXPECT_EQ(parse_render_status(other), std::nullopt) << other;
  }
  RenderModelV3 r;
  EXPECT_FALSE(is_settled(r));  // an empty status is none
  // Settled covers both outcomes and cancels, while is_cancel holds only for the two cancel
  // spellings. The first entry spells out the tuple type so that the plain braces after it can
  // convert to it.
  for (auto [text, settled, cancel] : {std::tuple{"CANCEL", true, true}, {"CANCELED", true, true},
                                       {"FINISHED", true, false}, {"ERROR", true, false},
                                       {"RENDERING", false, false}, {"NETWORK", false, false}}) {
    r.status = text;
    EXPECT_EQ(is_settled(r), settled) << text;
    EXPECT_EQ(is_cancel(r), cancel) << text;
  }
}

TEST(RunErrorType, TakesTheErrorsOfEveryLayer) {
  EXPECT_EQ(RunError(tensor::Error{"shape"}).message, "shape");
  EXPECT_EQ(RunError(core::Error{ErrorKind::kStorage, "disk"}).message, "disk");
  // Two values cannot fill a shape of three, so from_vector fails. The next line then shows that a
  // tensor error can be returned directly from a function whose error type is RunError.
  auto through = []() -> RunResult<int> {
    const std::vector<float> two{1, 2};
    auto t = tensor::from_vector<float>(std::span<const float>(two), {3});  // wrong count
    if (!t) return std::unexpected(t.error());
    return 1;
  }();
  ASSERT_FALSE(through);
  EXPECT_FALSE(through.error().message.empty());
  // The outcome keeps the success or failure but reduces the error to its bare message.
  const auto text = run_outcome_text(RunResult<>(std::unexpected(RunError("x"))));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "x");
}

// Records calls in a log that the test owns, so the log must outlive the reporter. Tests flip fail
// and withdrawn between calls to change the service's answers; uploads are refused whatever the
// flags say, though they are still logged.
class Reporter final : public NetworkRenderReporter {
 public:
  explicit Reporter(std::vector<std::string>* log) : log_(log) {}
  std::expected<void, std::string> report_step(const std::string& id, uint64_t step) override {
    // Logged before the failure is decided, so a refused report still shows up in the log.
    log_->push_back("network " + id + " " + std::to_string(step));
    if (fail) return std::unexpected(std::string("service down"));
    return {};
  }
  std::expected<void, std::string> upload_preview(const std::string& id, const std::string& path) override {
    log_->push_back("upload " + id + " " + fs::path(path).filename().string());
    return std::unexpected(std::string("upload refused"));
  }
  bool job_withdrawn(const std::string&) const override { return withdrawn; }
  bool fail = false;
  bool withdrawn = false;

 private:
  std::vector<std::string>* log_;
};

class RenderRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = vask::Database::create((dir_.path() / "queue.vask").string());
    // A fatal failure in SetUp keeps the test body from running, so tests can use db_ without
    // checking it.
    ASSERT_TRUE(db);
    db_ = *db;
  }
  // Replaces the whole record, so putting an id again also clears its step. Several tests rely on
  // this to start over from a known state.
  void put(const std::string& status, std::string id = "7") {
    RenderModelV3 r;
    r.id = id;
    r.status = status;
    ASSERT_TRUE(queue_table_put(*db_, r));
  }
  // Dereferences the lookup unchecked, so the record must exist.
  RenderModelV3 stored(const std::string& id = "7") { return *queue_table_get(*db_, id); }

  // Declared before db_ and so destroyed after it: the fixture lets go of the database before the
  // directory that holds it.
  test::TempDir dir_{"render-run"};
  std::shared_ptr<vask::Database> db_;
};

// What one write does to each stored status: the run's status is stored
// only over a status that is not settled, a cancel stops the run.
TEST_F(RenderRunTest, WritesNeverReplaceACancelOrAnOutcome) {
  struct Case {
    std::string stored;
    bool acknowledge;
    std::string after_status;  // after store_run_status(RENDERING)
    std::string after_step;    // after store_run_step(3, RENDERING)
    StepVerdict verdict;
    std::optional<uint64_t> step;
  };
  // A settled outcome keeps its status but still takes the step: FINISHED stays FINISHED while
  // step becomes 3. A cancel takes no step. With acknowledge it turns from CANCEL into CANCELED,
  // and without it the stored text stays as it was.
  const Case cases[] = {
      {"LOADING", true, "RENDERING", "RENDERING", StepVerdict::kGoOn, 3},
      {"QUEUED", true, "RENDERING", "RENDERING", StepVerdict::kGoOn, 3},
      {"FINISHED", true, "FINISHED", "FINISHED", StepVerdict::kGoOn, 3},
      {"ERROR", true, "ERROR", "ERROR", StepVerdict::kGoOn, 3},
      {"CANCEL", true, "CANCELED", "CANCELED", StepVerdict::kCancelled, std::nullopt},
      {"CANCELED", true, "CANCELED", "CANCELED", StepVerdict::kCancelled, std::nullopt},
      {"CANCEL", false, "CANCEL", "CANCEL", StepVerdict::kCancelled, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    put(c.stored);
    auto v = store_run_status(*db_, "7", RenderStatus::kRendering, c.acknowledge);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, c.verdict);
    EXPECT_EQ(stored().status, c.after_status);
    // The status write may have changed the record, so it is put back before the step write is
    // tried on the same starting state.
    put(c.stored);
    v = store_run_step(*db_, "7", 3, RenderStatus::kRendering, c.acknowledge);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.verdict);
    EXPECT_EQ(stored().status, c.after_step);
    EXPECT_EQ(stored().step, c.step);
    // By now the record may read CANCEL or CANCELED; both count as a cancel being asked for.
    EXPECT_EQ(run_cancel_asked(*db_, "7"), c.verdict == StepVerdict::kCancelled);
    // store_run_cancel_check takes no acknowledge flag and turns CANCEL into CANCELED itself, so
    // the row without acknowledgement does not apply to it. Other statuses must come through
    // unchanged.
    if (c.acknowledge) {
      put(c.stored);
      EXPECT_EQ(store_run_cancel_check(*db_, "7"), c.verdict);
      EXPECT_EQ(stored().status, c.verdict == StepVerdict::kCancelled ? "CANCELED" : c.stored);
    }
  }
}

TEST_F(RenderRunTest, ADeletedRecordIsNeverStoredAgain) {
  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not share one braced list.
  for (auto write : {+[](vask::Database& db) { return store_run_status(db, "8", RenderStatus::kLoading); },
                     +[](vask::Database& db) { return store_run_step(db, "8", 1); }}) {
    auto v = write(*db_);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "Get Render Not Found 8");
    // The failed write must not have created the record.
    EXPECT_FALSE(queue_table_get(*db_, "8").has_value());
  }
  // The run passes the storage error on to its caller instead of treating the lost record as a
  // cancel.
  RenderRun run({.queue_db = db_, .queue_render_id = "8"});
  EXPECT_EQ(run.step(0).error().message, "Get Render Not Found 8");
}

TEST_F(RenderRunTest, StepsReportLocallyThenToTheNetworkAndStopFirst) {
  put("RENDERING");
  std::vector<std::string> log;
  auto reporter = std::make_shared<Reporter>(&log);
  // The run's callback reads this by reference, so setting it later takes effect at the next step.
  // It is declared before run and so outlives it.
  bool stop = false;
  RenderRun run({.queue_db = db_,
                 .queue_render_id = "7",
                 .network_render_id = "n1",
                 .reporter = reporter,
                 .stop_requested = [&] { return stop; }});
  std::string out = test::printed([&] {
    for (uint64_t i = 0; i < 3; ++i) {
      // An ASSERT inside the lambda leaves only the lambda; the comparisons after it would still
      // run.
      ASSERT_EQ(run.step(i), StepVerdict::kGoOn);
      // The local record holds the step before the network hears of it.
      log.back() += " local=" + std::to_string(stored().step.value_or(99));
      // Set after step 1 has been reported, so step 2 is the one the service refuses. The verdict
      // for step 2 is still to go on: a failed report is printed but does not end the run.
      reporter->fail = i == 1;
    }
  });
  EXPECT_EQ(log, (std::vector<std::string>{"network n1 0 local=0", "network n1 1 local=1", "network n1 2 local=2"}));
  EXPECT_EQ(out, "res update nr Ok(())\nres update nr Ok(())\nres update nr Err(service down)\n");

  // A cancelled step goes to neither destination beyond the CANCELED.
  put("CANCEL");
  ASSERT_EQ(run.step(3), StepVerdict::kCancelled);
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(stored().status, "CANCELED");

  // A stop ends the run before anything is written.
  put("RENDERING");
  stop = true;
  // A stop is reported as an error with a fixed text, unlike a cancel, which is a verdict. The put
  // above cleared the step, so an empty step proves that nothing was stored.
  auto stopped = run.step(4);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, kRunStoppedText);
  EXPECT_EQ(stored().step, std::nullopt);
  EXPECT_EQ(log.size(), 3u);
}

// Back ends whose progress restarts (a second sampler, a tiled decode) or
// names a step twice: the job hears each step once and rising, and a
// withdrawal still stops the run on a step that is not sent.
TEST_F(RenderRunTest, TheJobHearsEachStepOnceAndRising) {
  std::vector<std::string> log;
  auto reporter = std::make_shared<Reporter>(&log);
  // Without a queue database only the reporting side is at work.
  RenderRun run({.network_render_id = "n1", .reporter = reporter});
  (void)test::printed([&] {
    // Of these seven calls four are sent. After 2 has gone out, the following 1 and 0 are dropped
    // because they do not rise above it, and 3 is sent again as a new highest step.
    for (uint64_t i : {0, 1, 1, 2, 1, 0, 3}) EXPECT_EQ(run.report_network_step(i), StepVerdict::kGoOn) << i;
    reporter->withdrawn = true;
    EXPECT_EQ(run.report_network_step(3), StepVerdict::kCancelled);
  });
  EXPECT_EQ(log, (std::vector<std::string>{"network n1 0", "network n1 1", "network n1 2", "network n1 3"}));
}

TEST_F(RenderRunTest, WithoutARecordNothingIsWritten) {
  // A network render has no queue database; a queue record without an id
  // says so at every write.
  RenderRun network({.network_render_id = "n1"});
  EXPECT_EQ(network.set_status(RenderStatus::kLoading), StepVerdict::kGoOn);
  EXPECT_EQ(network.step(0), StepVerdict::kGoOn);
  put("RENDERING");
  // The database does hold record 7, so the last check shows that a run without an id leaves
  // existing records alone. Each of the two writes prints its notice and lets the run go on.
  RenderRun idless({.queue_db = db_});
  std::string out = test::printed([&] {
    EXPECT_EQ(idless.set_status(RenderStatus::kLoading), StepVerdict::kGoOn);
    EXPECT_EQ(idless.step(0), StepVerdict::kGoOn);
  });
  EXPECT_EQ(out, "no id found\nno id found\n");
  EXPECT_EQ(stored().status, "RENDERING");
}

TEST_F(RenderRunTest, PreviewsAreWrittenOverTheOutputAndUploaded) {
  std::vector<std::string> log;
  RenderRun run({.network_render_id = "n1", .reporter = std::make_shared<Reporter>(&log)});
  const tensor::Tensor latents = tensor::zeros({1, 4, 8, 8}, tensor::DType::kF32);
  const std::string out = (dir_.path() / "out.png").string();
  // Starts from an empty record and fills in the settings; the checks at the end show that the
  // status becomes RENDERING while id and filename stay unset.
  RenderModelV3 meta = run_metadata_record(RenderModelV3{}, {.steps = 4, .guidance = 7.5, .pos = "fox"});
  std::string errors;
  RunResult<std::string> written;
  // The helper returns the captured text, so the preview's own result has to leave the lambda
  // through a variable.
  errors = test::printed_to_stderr([&] { written = run.preview(latents, 1, out, meta); });
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, out);
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(log, (std::vector<std::string>{"upload n1 out.png"}));
  // The refused upload is only printed; the preview still succeeds and returns the local path.
  EXPECT_EQ(errors, "Render preview upload failed: upload refused\n");
  EXPECT_EQ(meta.status, "RENDERING");
  EXPECT_EQ(meta.id, std::nullopt);
  EXPECT_EQ(meta.filename, std::nullopt);
}

// A NaN or an infinity anywhere in a tensor of any float format ends the
// run with a text naming what was found, when, and the file when known;
// finite values, however large, and integer tensors pass.
TEST(RunFiniteCheck, NaNAndInfinitiesInEveryFormatEndTheRun) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    std::vector<double> values;
    std::optional<std::string> found;  // none: the check passes
  };
  // The finite row stays within half precision, whose largest value is 65504, so converting it to
  // kF16 cannot create an infinity. When both kinds occur, the text must name both.
  const std::vector<Row> rows = {
      {{0.0, -1.5, 3e4, -6e4}, std::nullopt},
      {{1.0, nan, 2.0, 3.0}, "NaN"},
      {{1.0, 2.0, 3.0, inf}, "infinities"},
      {{-inf, 2.0, 3.0, 4.0}, "infinities"},
      {{nan, inf, -inf, 0.0}, "NaN and infinities"},
  };
  for (tensor::DType dtype : {tensor::DType::kF32, tensor::DType::kF64, tensor::DType::kF16, tensor::DType::kBF16}) {
    for (const Row& row : rows) {
      // Built as f64 and then converted, so that one set of rows serves all four formats.
      auto wide = tensor::from_vector<double>(std::span<const double>(row.values), {2, 2});
      ASSERT_TRUE(wide);
      auto t = tensor::to_dtype(*wide, dtype);
      ASSERT_TRUE(t);
      const std::string what = std::string(tensor::dtype_name(dtype)) + " " + row.found.value_or("finite");
      // A view that is not contiguous is read in its own order.
      auto view = tensor::transpose(*t, 0, 1);
      ASSERT_TRUE(view);
      for (const tensor::Tensor& x : {*t, *view}) {
        const auto checked = check_finite(x, "at step 3", "/m/unet.safetensors");
        if (!row.found) {
          EXPECT_TRUE(checked) << what << ": " << checked.error().message;
          continue;
        }
        ASSERT_FALSE(checked) << what;
        EXPECT_EQ(checked.error().message, "The model produced values that are not numbers (" + *row.found +
                                               ") at step 3; the model file may be damaged: /m/unet.safetensors")
            << what;
      }
    }
  }
  // Values near the top of f32 are numbers, and so is every integer tensor.
  EXPECT_TRUE(check_finite(tensor::full({4}, 3.0e38, tensor::DType::kF32), "at step 0", ""));
  EXPECT_TRUE(check_finite(tensor::full({4}, 255.0, tensor::DType::kU8), "at step 0", ""));
  // An empty file name drops the whole closing part about the model file from the message.
  const auto unnamed = check_finite(tensor::full({1}, nan, tensor::DType::kF32), "in the decoded image", "");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message, "The model produced values that are not numbers (NaN) in the decoded image");
  // Counts elements rather than just noting their presence, and negative infinities count as
  // infinite.
  const NonFiniteCount counted = count_non_finite(tensor::full({5}, -inf, tensor::DType::kF32));
  EXPECT_EQ(counted.infinite, 5u);
  EXPECT_EQ(counted.nan, 0u);
}

TEST(RunOutput, NamesAndSaves) {
  // Index 0 keeps the path as it is. Later indexes go before the extension, so 2 gives
  // 2026_fox_2.png, or at the end when there is no extension.
  EXPECT_EQ(run_output_path("/o/2026_fox.png", 0), "/o/2026_fox.png");
  EXPECT_EQ(run_output_path("/o/2026_fox.png", 2), "/o/2026_fox_2.png");
  EXPECT_EQ(run_output_path("fox", 1), "fox_1");
  test::TempDir dir("run-output");
  const std::string path = (dir.path() / "a.bin").string();
  const std::vector<uint8_t> bytes{1, 2, 3};
  ASSERT_TRUE(save_run_output(path, bytes));
  EXPECT_EQ(files::read_file(path), bytes);
  // A missing parent directory is not created; the save returns an error.
  EXPECT_FALSE(save_run_output((dir.path() / "missing" / "a.bin").string(), bytes));
}

// The record goes into a PNG or MP4 by its extension; a file it cannot go
// into ends the run with the file's name and the reason, and stays as it
// was.
TEST(RunOutput, AnOutputWhoseRecordCannotBeWrittenEndsTheRun) {
  test::TempDir dir("run-metadata");
  RenderModelV3 record;
  record.status = "RENDERED";
  record.pos = "a fox";
  const std::string png = (dir.path() / "a.png").string();
  ASSERT_TRUE(save_image(tensor::zeros({3, 8, 8}, tensor::DType::kU8), png));
  // Neither a PNG signature nor a usable MP4 box: read as a big-endian size, the first four bytes
  // give far more than the 12 bytes present.
  const std::vector<uint8_t> text{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  struct Row {
    std::string name;
    std::optional<std::string> reason;  // none: the run goes on
  };
  // Each reason is a fragment looked for in the message. The text file has no reason because its
  // extension takes no record, which counts as success and leaves the file unchanged.
  const std::vector<Row> rows = {
      {"not-a.png", "Invalid PNG signature"},
      {"not-a.mp4", "MP4 box"},
      {"missing.png", "cannot open"},
      {"notes.txt", std::nullopt},
  };
  for (const Row& row : rows) {
    const std::string path = (dir.path() / row.name).string();
    // This name is left without a file so that opening it fails; the check after the loop confirms
    // that the attempt did not create one.
    if (row.name != "missing.png") {
      ASSERT_TRUE(files::replace_file(path, text, files::FileMode::kPlain));
    }
    RunResult<> saved;
    test::printed([&] { saved = save_run_metadata(path, record); });
    if (!row.reason) {
      EXPECT_TRUE(saved) << row.name << ": " << saved.error().message;
    } else {
      ASSERT_FALSE(saved) << row.name;
      const std::string want = "The render's record could not be written into " + path + ": ";
      EXPECT_TRUE(saved.error().message.starts_with(want)) << saved.error().message;
      EXPECT_NE(saved.error().message.find(*row.reason), std::string::npos) << saved.error().message;
    }
    if (row.name != "missing.png") {
      EXPECT_EQ(files::read_file(path), text) << row.name;
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "missing.png"));
  RunResult<> saved;
  test::printed([&] { saved = save_run_metadata(png, record); });
  ASSERT_TRUE(saved) << saved.error().message;
  std::optional<files::MetadataRecord> back;
  // A failed read becomes an empty record here, so the assertion below catches both a read error
  // and an absent record.
  test::printed([&] { back = files::read_render_metadata(png).value_or(std::nullopt); });
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->pos, "a fox");
  EXPECT_EQ((*back)->status, "RENDERED");
}

}  // namespace
}  // namespace qiro::core
