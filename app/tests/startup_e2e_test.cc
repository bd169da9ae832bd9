// Runs the real qiro binary with HOME in a fresh temporary folder and pins
// its standard output, standard error and exit status byte for byte.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_session.h"
#include "lib/cli.h"
#include "qiro/core/queue_db.h"
#include "qiro/net/testing/fake_web_service.h"
#include "qiro/os/process.h"
#include "qiro/testing/loopback.h"
#include "qiro/testing/temp_dir.h"
#include "vask/database.h"

namespace qiro::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Supplied by the build as a string literal. The same text is passed as the program's own
// argument, so it comes back as the first entry of the banner's list.
constexpr const char* kBinary = QIRO_BINARY;
using testing::kIdleLine;
// The worker prints this at a moment of its own, so the exact comparisons cut it out; only the
// account test looks for it.
constexpr std::string_view kWaitsLine = "Network rendering waits for a signed-in account\n";
// Every option appears in this text, set or not. A new option or a changed order therefore also
// changes kHeadlessDebug and the copies written out in the deep-link and secrets tests.
const std::string kNoArgsDebug =
    "Args { headless: false, serve: None, serve_nel_cloud: None, download_images: None, login: None, "
    "list_farms: false, create_worker: None, install_hf_token: None }";
const std::string kHeadlessDebug =
    "Args { headless: true, serve: None, serve_nel_cloud: None, download_images: None, login: None, "
    "list_farms: false, create_worker: None, install_hf_token: None }";

// Gives each test its own home folder and builds the expected standard output from pieces in print
// order: banner, parsed arguments, created folders, then the run lines. The comparisons are mostly
// of whole texts, so a line added to or moved in the program's start must be changed in the
// matching piece here.
class StartupE2eTest : public ::testing::Test {
 protected:
  // Only works out the path of the data root. The folder itself must not exist yet, since the
  // tests expect the program to create it or, after a parse error, to leave it absent.
  void SetUp() override {
    home_ = home_dir_.path().string();
    root_ = home_ + "/QIRO";
  }

  // The French LANG goes with English expected texts, so messages are not meant to follow the
  // caller's locale.
  os::SpawnOptions options(const std::vector<std::string>& args, std::string service = test::kClosedLoopbackUrl) const {
    std::vector<std::string> argv{kBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    // No web service for the background tasks unless the test runs one.
    // The single-instance socket lives in this test's own folder: a start
    // must never hand over to a QIRO window running elsewhere on the
    // machine.
    return {.argv = argv,
            .env = {{{"HOME", home_}, {"PATH", "/usr/bin:/bin"}, {"LANG", "fr_FR.UTF-8"},
                     {"XDG_RUNTIME_DIR", home_}, {"QIRO_API_BASE_URL", service}}}};
  }

  // Runs a start that ends by itself.
  os::RunResult run_to_end(const std::vector<std::string>& args) const {
    // For starts that are expected to finish; one that idles would run into the 60 second limit.
    auto r = os::run_process(options(args), {}, 60s);
    EXPECT_TRUE(r.has_value());
    // ASSERT macros cannot be used in a function that returns a value, so a failed launch is
    // recorded above and an empty result is returned for the caller's comparisons to reject.
    return r.value_or(os::RunResult{});
  }

  // Runs a start that idles, then ends it with `sig` once it announced itself.
  os::RunResult run_idle(const std::vector<std::string>& args, int sig = SIGTERM) const {
    auto child = os::Subprocess::spawn(options(args));
    EXPECT_TRUE(child.has_value());
    if (!child) return {};
    // The signal must wait for the idle line: sent earlier, it could cut the start short and leave
    // the output incomplete.
    EXPECT_TRUE(child->read_until(kIdleLine, 60s)) << child->out() << child->err();
    // Idling must not end by itself.
    EXPECT_FALSE(child->read_until("never printed", 200ms));
    child->send_signal(sig);
    // The texts are compared whole, so they are taken only after the process has ended. Anything
    // printed during shutdown counts too.
    auto status = child->wait(60s);
    return {status, without_worker_line(child->out()), child->err()};
  }

  // The network-render worker task says it started, at a moment of its own
  // after the databases are open, and after its first pause that nobody is
  // signed in; the rest of the lines keep their order.
  static std::string without_worker_line(std::string out) {
    // Cuts out the lines whose position depends on timing, after checking what is fixed about
    // them: the worker line is there, comes after the queue database is open and appears once.
    const std::string line = "Run Network Render\n";
    const size_t at = out.find(line);
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos) return out;
    // If the database line is missing, find gives npos, the largest value, so this check fails in
    // that case as well.
    EXPECT_GT(at, out.find("loading queue got db")) << out;
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
    out.erase(at, line.size());
    // After the erase, `at` is where the text following the worker line begins, so only a waiting
    // line after it is removed; one printed too early stays and breaks the comparison. It may also
    // be absent, because the signal can arrive before the worker's first pause is over.
    if (const size_t waits = out.find(kWaitsLine, at); waits != std::string::npos) out.erase(waits, kWaitsLine.size());
    return out;
  }

  // `shown_args` is the list after filtering and masking, each entry with its leading comma: `,
  // "--headless"` gives `["<binary>", "--headless"]`, and an empty text leaves the binary alone.
  std::string banner(const std::string& shown_args) const {
    return "Welcome to QIRO v0.12.0 cli filtered args [\"" + std::string(kBinary) + "\"" + shown_args + "]\n";
  }

  // The two lines printed for a folder that was missing. A folder that already exists prints
  // nothing, so callers add this only for the ones they expect to be made.
  static std::string created(const std::string& path) {
    return "Setting up creating " + path + "\nCreated res Ok(\n    (),\n)\n";
  }

  // The root comes first because the others lie inside it. The rest must stand in the order in
  // which the program creates them, as the result is compared as one text.
  std::string all_folders_created() const {
    std::string out = created(root_);
    for (const char* f : {"renders", "img2img", "temp", "resized", "config", "network-renders", "network-img2img",
                          "models", "loras"}) {
      out += created(root_ + "/" + f);
    }
    return out;
  }

  // `status`: the settings' rendering state as stored; the network-render
  // worker sets it to "READY" at every start.
  std::string db_lines(const std::string& status = "") const {
    // The settings line is printed before the worker changes the status, so it shows what the
    // previous start left behind: empty on a fresh home, READY once a start has run.
    return "loading system got db Database { path: \"" + root_ + "/config/system-v0.9.25.db\" }\n" +
           "qiro settings Ok(QiroSettings { render_location: Local, serve_render_worker: false, num_previews: 2, "
           "auto_download_images: Some(true), tovanel_settings: TovanelSettings { username: \"\", password: \"\", "
           "api_key: \"\" }, status: \"" +
           status + "\", serve_nr_comfy: false, comfy_url: Some(\"http://127.0.0.1:8188\") })\n" +
           "loading queue got db Database { path: \"" + root_ + "/config/render-queue-v0.9.13.db\" }\n";
  }

  // The parsed arguments are printed a second time here, after the folders. The text ends with the
  // idle line, so a start compared with it may print nothing more, not even while shutting down.
  std::string run_lines(const std::string& debug, const std::string& status = "") const {
    return "in run args " + debug + "\nsetting up single instance\nIn run\n" + db_lines(status) + "no create woker\n" +
           kIdleLine;
  }

  // Starts within one test share this home, and with it the folders and databases; starts in
  // different tests do not.
  test::TempDir home_dir_{"qiro-home"};
  std::string home_, root_;
};

// Three starts on the same home: the first makes everything, the second finds it all in place, and
// the third has one folder to replace.
TEST_F(StartupE2eTest, FirstStartCreatesTheNineFoldersThenLaterStartsAreSilent) {
  auto first = run_idle({"--headless"});
  EXPECT_EQ(first.status.code, 0);
  // No signal in the status means the program caught SIGTERM and left by itself instead of being
  // killed by it.
  EXPECT_EQ(first.status.signal, 0);
  EXPECT_EQ(first.out, banner(", \"--headless\"") + "args " + kHeadlessDebug + "\n" + all_folders_created() +
                           run_lines(kHeadlessDebug));
  EXPECT_EQ(first.err, "");

  // SIGINT must lead to the same orderly end as SIGTERM.
  auto later = run_idle({"--headless"}, SIGINT);
  EXPECT_EQ(later.status.code, 0);
  EXPECT_EQ(later.out,
            banner(", \"--headless\"") + "args " + kHeadlessDebug + "\n" + run_lines(kHeadlessDebug, "READY"));
  EXPECT_EQ(later.err, "");

  // This removes a folder only if it is empty, which temp still is as nothing has been rendered.
  // The next start must recreate this one alone.
  fs::remove(root_ + "/temp");
  auto again = run_idle({"--headless"});
  EXPECT_EQ(again.out, banner(", \"--headless\"") + "args " + kHeadlessDebug + "\n" + created(root_ + "/temp") +
                           run_lines(kHeadlessDebug, "READY"));
}

TEST_F(StartupE2eTest, AFileWhereTheDataRootShouldBeEndsWithStatus101) {
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program starts.
  std::ofstream(root_) << "not a folder";
  auto r = run_to_end({"--headless"});
  EXPECT_EQ(r.status.code, 101);
  // Creating the folder gives code 17 because the name is taken, while the final message gives 20
  // because a plain file holds that name. The output stops there: no subfolder is tried and no run
  // line follows.
  EXPECT_EQ(r.out, banner(", \"--headless\"") + "args " + kHeadlessDebug + "\nSetting up creating " + root_ +
                       "\nCreated res Err(\n    Os {\n        code: 17,\n        kind: AlreadyExists,\n"
                       "        message: \"File exists\",\n    },\n)\n");
  EXPECT_EQ(r.err, "Could not create the data folder " + root_ + ": Not a directory (os error 20)\n");
}

TEST_F(StartupE2eTest, DeepLinksAnywhereAreDroppedBeforeParsing) {
  // The link between `--serve` and `true` shows why filtering comes first: left in place, it would
  // be taken as the value of `--serve`. With the links gone the list is `--serve true --headless`,
  // hence `Some(true)` below.
  auto r = run_idle({"qiro://open?x=1", "--serve", "qiro://between", "true", "--headless", "qiro://"});
  const std::string debug =
      "Args { headless: true, serve: Some(true), serve_nel_cloud: None, download_images: None, login: None, "
      "list_farms: false, create_worker: None, install_hf_token: None }";
  EXPECT_EQ(r.status.code, 0);
  // The banner shows the list after filtering, so none of the three links appears in it.
  EXPECT_EQ(r.out, banner(", \"--serve\", \"true\", \"--headless\"") + "args " + debug + "\n" + all_folders_created() +
                       run_lines(debug));
}

TEST_F(StartupE2eTest, SecretsNeverReachTheOutput) {
  // The token installation is a one-shot action that ends the program.
  auto r = run_to_end({"--login", "me@example.com,hunter2", "--install-hf-token=hf_TOPSECRET", "--headless"});
  // Both ways of giving a value are covered, as a separate argument and after an equals sign; each
  // becomes `***` in the banner and here.
  const std::string debug =
      "Args { headless: true, serve: None, serve_nel_cloud: None, download_images: None, login: Some(\"***\"), "
      "list_farms: false, create_worker: None, install_hf_token: Some(\"***\") }";
  // Only the beginning is pinned, because what follows depends on how the installation goes. The
  // searches below cover the rest of the text.
  EXPECT_TRUE(r.out.starts_with(banner(", \"--login\", \"***\", \"--install-hf-token=***\", \"--headless\"") +
                                "args " + debug + "\n" + all_folders_created()))
      << r.out;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
  EXPECT_EQ(r.out.find("TOPSECRET"), std::string::npos);
  EXPECT_EQ(r.err.find("TOPSECRET"), std::string::npos);

  auto bad = run_to_end({"--login=me@example.com,hunter2", "hunter2"});
  EXPECT_EQ(bad.status.code, 1);
  EXPECT_EQ(bad.out, banner(", \"--login=***\", \"hunter2\""));
  EXPECT_EQ(bad.err,
            "Error parsing arguments: error: unexpected argument '***' found\n\nUsage: qiro [OPTIONS]\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(bad.err.find("hunter2"), std::string::npos);
}

// Help and version count as parse results too: they go to standard error with status 1, after the
// banner and before any folder is made.
TEST_F(StartupE2eTest, HelpVersionAndParseErrorsEndWithStatus1AndTouchNothing) {
  const std::string usage = "\n\nUsage: qiro [OPTIONS]\n\nFor more information, try '--help'.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--help"}, "Error parsing arguments: " + cli_help_text() + "\n"},
      {{"-h"}, "Error parsing arguments: " + cli_help_text() + "\n"},
      {{"--version"}, "Error parsing arguments: qiro 0.12.0\n"},
      {{"-V"}, "Error parsing arguments: qiro 0.12.0\n"},
      {{"--bogus"}, "Error parsing arguments: error: unexpected argument '--bogus' found" + usage},
      {{"QIRO://upper"}, "Error parsing arguments: error: unexpected argument 'QIRO://upper' found" + usage},
      {{"--serve", "TRUE"},
       "Error parsing arguments: error: invalid value 'TRUE' for '--serve <SERVE>'\n  [possible values: true, false]" +
           usage},
      {{"--download-images"},
       "Error parsing arguments: error: a value is required for '--download-images <DOWNLOAD_IMAGES>' but none was "
       "supplied\n  [possible values: true, false]" +
           usage},
      {{"--login"}, "Error parsing arguments: error: a value is required for '--login <LOGIN>' but none was supplied" +
                        usage},
      {{"--list-farms=1"},
       "Error parsing arguments: error: unexpected value '1' for '--list-farms' found; no more were expected" + usage},
      {{"--serve", "true", "--serve", "false"},
       "Error parsing arguments: error: the argument '--serve <SERVE>' cannot be used multiple times" + usage},
  };
  for (const auto& c : cases) {
    auto r = run_to_end(c.args);
    std::string shown;
    // Turns `--serve TRUE` into `, "--serve", "TRUE"`, the form that banner() expects.
    for (const auto& a : c.args) shown += ", \"" + a + "\"";
    EXPECT_EQ(r.status.code, 1) << c.err;
    EXPECT_EQ(r.out, banner(shown));
    EXPECT_EQ(r.err, c.err);
    // The cases share one home, so a folder left behind by one would make the later ones fail here
    // as well.
    EXPECT_FALSE(fs::exists(root_)) << c.err;
  }
}

// The environment above names no display: a start without --headless says
// so before any background task starts, and points at --headless.
TEST_F(StartupE2eTest, WithoutHeadlessAndWithoutADisplayItSaysSoAndEnds) {
  auto r = run_to_end({});
  EXPECT_EQ(r.status.code, 101);
  // The text is compared without removing the worker line, so the worker must not have started.
  // The databases are already open by then, which is why their lines are expected.
  EXPECT_EQ(r.out, banner("") + "args " + kNoArgsDebug + "\n" + all_folders_created() + "in run args " +
                       kNoArgsDebug + "\nsetting up single instance\nIn run\n" + db_lines() + "no create woker\n");
  EXPECT_NE(r.err.find("Cannot open the QIRO window: no display is available"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("qiro --headless"), std::string::npos) << r.err;
}

// The two network-render tasks run beside the queue runner in a headless
// start. Signed out they send the web service nothing: the worker sets the
// status READY and says once that it waits. Signed in (with --login), the
// worker looks up its worker record after its first pause, the download
// task asks for finished jobs after its own, each with the key, and each
// keeps going.
TEST_F(StartupE2eTest, NetworkRenderTasksWaitForAnAccountThenRun) {
  auto service = std::move(*net::testing::FakeWebService::start());
  service->add_account({.id = "u7", .email = "ada@example.com", .password = "pw", .display_name = "Ada"});
  // Empty lists leave both tasks with nothing to do, so they keep polling and their requests can
  // be counted.
  service->script("GET", "/workers", net::testing::Reply::text(200, "[]", "application/json"));
  service->script("GET", "/network_renders", net::testing::Reply::text(200, "[]", "application/json"));
  // Counts requests with exactly this path whose query begins with `query`; an empty `query`
  // matches them all.
  auto count = [&](std::string_view path, std::string_view query) {
    size_t n = 0;
    for (const auto& r : service->requests()) n += r.path == path && r.query.starts_with(query);
    return n;
  };

  auto signed_out = os::Subprocess::spawn(options({"--headless"}, service->base_url()));
  ASSERT_TRUE(signed_out.has_value());
  ASSERT_TRUE(signed_out->read_until(kIdleLine, 60s)) << signed_out->out() << signed_out->err();
  EXPECT_TRUE(signed_out->read_until(std::string(kWaitsLine), 60s)) << signed_out->out();
  // Two more cycles of each task (2 and 4 seconds apart).
  EXPECT_FALSE(signed_out->read_until("never printed", 5s));
  signed_out->send_signal(SIGTERM);
  EXPECT_EQ(signed_out->wait(60s).code, 0);
  // The message after the check is evaluated only when the check fails, so front() is not called
  // on an empty list.
  EXPECT_TRUE(service->requests().empty()) << service->requests().front().target;
  // The first and last occurrence being at the same place means the line was printed once,
  // although several cycles have passed.
  EXPECT_EQ(signed_out->out().find(kWaitsLine), signed_out->out().rfind(kWaitsLine)) << signed_out->out();

  // Signing in is a start that ends by itself. It leaves the account in the home folder, where the
  // next start finds it without `--login`.
  auto login = os::run_process(options({"--headless", "--login", "ada@example.com,pw"}, service->base_url()), {}, 60s);
  ASSERT_TRUE(login.has_value());
  ASSERT_EQ(login->status.code, 0) << login->out << login->err;
  const std::string key = service->key_of("ada@example.com").value();
  auto child = os::Subprocess::spawn(options({"--headless"}, service->base_url()));
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->read_until(kIdleLine, 60s)) << child->out() << child->err();
  // Waits for up to 300 times 100 ms, about 30 seconds, using a text that never comes as the
  // pause. Running out of time is not an error here; the counts below then fail. The loop does not
  // wait for the FINISHED request, so that one has to come before the RENDERING one.
  for (int i = 0; i < 300 && (count("/workers", "") < 2 || count("/network_renders", "search=RENDERING") < 1); ++i) {
    child->read_until("never printed", 100ms);
  }
  // The value after `search=` is left open. Two lookups show that the worker goes on after an
  // empty answer.
  EXPECT_GE(count("/workers", "limit=1&sort_field=updated_at&sort_direction=DESC&search="), 2u);
  EXPECT_GE(count("/network_renders", "search=FINISHED&search_field=status"), 1u);
  EXPECT_GE(count("/network_renders", "search=RENDERING&search_field=status"), 1u);
  // Other requests, such as the sign-in itself, are skipped: the key is required only on the two
  // polled paths.
  for (const auto& r : service->requests()) {
    if (r.path == "/workers" || r.path == "/network_renders") {
      EXPECT_EQ(r.header("X-API-Key"), key) << r.target;
    }
  }
  child->send_signal(SIGTERM);
  EXPECT_EQ(child->wait(60s).code, 0);
  EXPECT_NE(child->out().find("Run Network Render\n"), std::string::npos) << child->out();
  EXPECT_EQ(child->out().find(kWaitsLine), std::string::npos) << child->out();
  // Must come after the child has ended, since a database held by a running instance cannot be
  // opened a second time.
  auto system_db = vask::Database::create(root_ + "/config/system-v0.9.25.db");
  ASSERT_TRUE(system_db.has_value());
  EXPECT_EQ(core::settings_get(**system_db)->status, "READY");
}

TEST_F(StartupE2eTest, BothDatabasesAreCreatedPrivateAndASecondStartEndsAtTheLock) {
  auto first = os::Subprocess::spawn(options({"--headless"}));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->read_until(kIdleLine, 60s)) << first->out() << first->err();
  // Read and write for the owner only, checked while the first instance still has the files open.
  for (const char* name : {"system-v0.9.25.db", "render-queue-v0.9.13.db"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "/config/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  // Listing farms needs the system database too, so even this one-shot action stops at the lock.
  for (auto args : {std::vector<std::string>{"--headless"}, std::vector<std::string>{"--list-farms"}}) {
    auto second = run_to_end(args);
    EXPECT_EQ(second.status.code, 101);
    // The last line comes before the database lines, so the second start gave up without reading
    // any settings.
    EXPECT_TRUE(second.out.ends_with("setting up single instance\nIn run\n")) << second.out;
    EXPECT_EQ(second.err, "Could not open the system database " + root_ +
                              "/config/system-v0.9.25.db: DatabaseAlreadyOpen\n");
  }

  // The first instance is not disturbed.
  first->send_signal(SIGTERM);
  EXPECT_EQ(first->wait(60s).code, 0);
}

TEST_F(StartupE2eTest, AnUnreadableQueueIsSavedAsideAndAFreshOneStarts) {
  // Returns true only if it created something, so this also confirms that the home was empty.
  ASSERT_TRUE(fs::create_directories(root_ + "/config"));
  const std::string db_path = root_ + "/config/render-queue-v0.9.13.db";
  {
    // The block closes the database before the program is started, as the open handle would
    // otherwise hold the lock.
    auto db = vask::Database::create(db_path);
    ASSERT_TRUE(db.has_value());
    auto tx = (*db)->begin_write();
    ASSERT_TRUE(tx.has_value());
    // Name and types have to match what the program opens, so that the table itself is accepted
    // and only the record in it cannot be read.
    auto table = (*tx)->open_table(
        {"queue", vask::key_string(), vask::value_user_defined("Bincode<qiro_core::entities::queue::RenderModelV3>")});
    ASSERT_TRUE(table.has_value());
    const std::string key = "1", garbage = "\x07not a record";
    ASSERT_TRUE(table->insert(vask::as_bytes(key), vask::as_bytes(garbage)).has_value());
    ASSERT_TRUE((*tx)->commit().has_value());
  }
  // Takes the name that the saved queue will want, to show that an earlier copy is kept.
  std::ofstream(db_path + ".invalid") << "an older copy";

  auto r = run_idle({"--headless"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_NE(r.out.find("it was saved as " + db_path + ".invalid and a new queue was started\n"), std::string::npos)
      << r.out;
  // The older copy moves to `.invalid.1` and the newly saved queue gets the plain `.invalid` name.
  std::ifstream older(db_path + ".invalid.1");
  std::string older_text((std::istreambuf_iterator<char>(older)), std::istreambuf_iterator<char>());
  EXPECT_EQ(older_text, "an older copy");
  // The older copy is 13 bytes of text, so the larger file must be the saved database.
  EXPECT_GT(fs::file_size(db_path + ".invalid"), fs::file_size(db_path + ".invalid.1"));

  // The new queue is empty and the saved copy still holds the record.
  auto fresh = vask::Database::create(db_path);
  // Opening works through create() for existing files too, here and for the saved copy.
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(core::queue_table_load(**fresh).value().size(), 0u);
  auto saved = vask::Database::create(db_path + ".invalid");
  ASSERT_TRUE(saved.has_value());
  // Loading still fails because the unreadable record is in there, so the copy was not emptied or
  // repaired.
  EXPECT_FALSE(core::queue_table_load(**saved).has_value());
}

TEST_F(StartupE2eTest, AnArgumentThatIsNotUnicodeEndsBeforeTheBanner) {
  // The byte e9 starts a longer UTF-8 sequence that never follows. The count in the message takes
  // the program itself as 0, so `--login` is 1 and this value is 2.
  auto r = run_to_end({"--login", "caf\xe9"});
  EXPECT_EQ(r.status.code, 101);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Argument 2 is not valid Unicode text: \"caf\xe9\"\n");
}

}  // namespace
}  // namespace qiro::app
