// The farm, worker and network-render commands through the command
// dispatcher against the fake web service on 127.0.0.1: each command's
// request as sent (method, target with its query in order, key, body
// bytes), its answer, and what it refuses before sending anything. One
// table per command group; the rows run in order on one service.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_support.h"
#include "huggingface/media_requests.h"
#include "network_render/registration.h"
#include "qiro/core/queue_db.h"
#include "qiro/json/reader.h"
#include "qiro/net/testing/fake_web_service.h"
#include "qiro/net/testing/multipart_reader.h"
#include "qiro/operations/configuration.h"
#include "qiro/os/process.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/output.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;
using net::testing::FakeAccount;
using net::testing::FakeWebService;
using net::testing::ReceivedRequest;
using net::testing::Reply;
using testing::CommandHost;
using testing::err;
using testing::ok;
using Collection = FakeWebService::Collection;

// The text of a failure answer (a JSON string).
std::string failure_text(const CommandAnswer& a) {
  // An answer whose JSON is not a string comes back unchanged, so a prefix check that fails still
  // prints what the command really gave.
  auto v = json::parse(a.json);
  return v && v->as_string() ? std::string(*v->as_string()) : a.json;
}

// The structured failure form. Commands that use it put this object, as text, inside a JSON
// string, which is why the tests pass it through err() like a plain message.
constexpr std::string_view kSignedOut = R"({"kind":"http","status":401,"message":"Sign in to continue"})";

// One call and the one request it must send (none when `method` is empty).
struct Golden {
  // One table row. Rows are aggregates filled by position, so the order of these fields is the
  // order of the columns in the tables below.
  std::string command;
  std::string args;
  // When this is empty, run_table compares the answer and the request count and then skips the
  // row, so target and body are not looked at. Leave them empty in such a row.
  std::string method;
  std::string target;
  // Nullopt and "{}" are different expectations. Nullopt demands an empty body and leaves the
  // content type unchecked; a value demands those exact bytes, key order and number format
  // included, sent as application/json.
  std::optional<std::string> body;
  CommandAnswer answer;
};

// Fixture that signs in as Ada against a fresh service for each test. Derived fixtures extend
// SetUp and TearDown and must call these versions, because service_, the sign-in and key_ come
// from here.
class NetworkCommands : public ::testing::Test {
 protected:
  // The order matters: the base path variable must point at the fake before the first command
  // runs, and the account must exist before api_login asks for it. The key can be read from the
  // service once the sign-in has succeeded.
  void SetUp() override {
    service_ = std::move(*FakeWebService::start());
    ::setenv(operations::kApiBasePathVariable, service_->base_url().c_str(), 1);
    service_->add_account(FakeAccount{.id = "u7", .email = "ada@example.com", .password = "secret", .display_name = "Ada"});
    // The second account is the user added to a farm in the farm table, and the one signed in
    // later when a test needs the account to change.
    service_->add_account(FakeAccount{.id = "u8", .email = "root@example.com", .password = "r", .display_name = "Root"});
    ASSERT_EQ(host_.call("api_login", R"({"input":{"email":"ada@example.com","password":"secret"}})"), ok("null"));
    // A copy taken at this sign-in. A test that signs in as someone else has to read the key
    // again, or the header checks in run_table would compare with the wrong account.
    key_ = service_->key_of("ada@example.com").value();
  }
  // Environment variables belong to the process and would leak into the next test. RUNPOD_POD_ID
  // is set by the registration tests, but clearing it here covers each fixture built on this one.
  void TearDown() override {
    ::unsetenv(operations::kApiBasePathVariable);
    ::unsetenv("RUNPOD_POD_ID");
  }

  // Runs the rows in order without resetting the service, so a row may rely on what earlier rows
  // created, changed or deleted. Moving or removing a row can change the ids and stamps expected
  // further down.
  void run_table(const std::vector<Golden>& rows) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.command + " " + row.args);
      // The service logs requests for the whole test, sign-in included, so a row is judged by the
      // growth of the log and not by its length.
      const size_t before = service_->requests().size();
      EXPECT_EQ(host_.call(row.command, row.args), row.answer);
      auto sent = service_->requests();
      if (row.method.empty()) {
        EXPECT_EQ(sent.size(), before);
        continue;
      }
      // Exactly one request is allowed per row, so a command that searches before it creates does
      // not fit a table. A failed ASSERT here leaves run_table but not the calling test, which
      // carries on after the call.
      ASSERT_EQ(sent.size(), before + 1);
      const ReceivedRequest& r = sent.back();
      EXPECT_EQ(r.method, row.method);
      EXPECT_EQ(r.target, row.target);
      EXPECT_EQ(r.header("X-API-Key"), key_);
      if (row.body) {
        EXPECT_EQ(r.body, *row.body);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
      } else {
        EXPECT_EQ(r.body, "");
      }
    }
  }

  // Declared before host_ and therefore destroyed after it: the host is torn down while the
  // service it talks to still exists.
  std::unique_ptr<FakeWebService> service_;
  CommandHost host_;
  std::string key_;
};

// A farm as this program writes it: the fake's stamps count up from
// 1700000000000.
const std::string kFarm1 =
    R"({"id":"farm-0001","created_at":1700000000000,"updated_at":1700000000001,"status":"ACTIVE","user_id":"u7",)"
    R"("name":"Render room","user_ids":["u7"],"farm_access":[],"worker_ids":[]})";
// The first farm used stamps 000 and 001 for its two times, so the second starts at 002. The whole
// number 600 given to the command is written as 600.0, both in the request and in the answer.
const std::string kFarm2 =
    R"({"id":"farm-0002","created_at":1700000000002,"updated_at":1700000000003,"status":"ACTIVE","user_id":"u7",)"
    R"("name":"B","idle_shutdown_secs":600.0,"user_ids":["u7"],"farm_access":[],"worker_ids":[]})";

// Rows build on each other: two creations, listings that expect both, an update and a user added
// to farm-0001, then farm-0002 deleted twice so that the second deletion meets a 404. Refused rows
// have an empty method, which proves the check ran before anything was sent.
TEST_F(NetworkCommands, FarmGroup) {
  const std::string idle = "Idle timeout must be a positive number of seconds";
  // The table runs inside the capture because farm_create also prints a line, and that line is the
  // one place where farmId shows up: the first row passes it, yet the expected request body holds
  // the name alone.
  const std::string printed = test::printed([&] { run_table({
      {"farm_create", R"({"name":"Render room","farmId":"x \"y\""})", "POST", "/farm", R"({"name":"Render room"})",
       ok(kFarm1)},
      {"farm_create", R"({"name":"B","idleShutdownSecs":600})", "POST", "/farm",
       R"({"name":"B","idle_shutdown_secs":600.0})", ok(kFarm2)},
      {"farm_create", R"({"name":"B","idleShutdownSecs":"600"})", "", "", {},
       err("invalid args `idleShutdownSecs` for command `farm_create`: invalid type: string \"600\", expected f32")},
      {"my_farms", "", "GET", "/farms", {}, ok("[" + kFarm1 + "," + kFarm2 + "]")},
      {"my_farms", R"({"limit":20,"offset":40,"sortDirection":"DESC"})", "GET",
       "/farms?_limit=20&_offset=40&_sort_direction=DESC", {}, ok("[]")},
      {"my_farms", R"({"search":"Render room","searchField":"name","sortDirection":{"DESC":null}})", "GET",
       "/farms?_sort_direction=DESC&_search=Render+room&_search_field=name", {}, ok("[" + kFarm1 + "]")},
      {"my_farms", R"({"sortDirection":"desc"})", "", "", {},
       err("invalid args `sortDirection` for command `my_farms`: unknown variant `desc`, expected `ASC` or `DESC`")},
      {"farm_get_by_id", R"({"id":"farm-0001"})", "GET", "/farms/farm-0001", {}, ok(kFarm1)},
      {"farm_get_by_id", R"({"id":"a b/c"})", "GET", "/farms/a+b%2Fc", {},
       err("error in response: status code 404 Not Found")},
      {"farm_update", R"({"id":"farm-0001","update":{"idle_shutdown_secs":0}})", "", "", {}, err(idle)},
      {"farm_update", R"({"id":"farm-0001","update":{"idle_shutdown_secs":-5}})", "", "", {}, err(idle)},
      {"farm_update", R"({"id":"farm-0001","update":{}})", "PUT", "/farms/farm-0001", "{}", ok("null")},
      {"farm_update", R"({"id":"farm-0001","update":{"idle_shutdown_secs":30,"status":"INACTIVE"}})", "PUT",
       "/farms/farm-0001", R"({"status":"INACTIVE","idle_shutdown_secs":30.0})", ok("null")},
      {"farm_add_user", R"({"input":{"user_email":"root@example.com","farm_id":"farm-0001","admin":false}})", "POST",
       "/farm-user", R"({"user_email":"root@example.com","farm_id":"farm-0001","admin":false})", ok("null")},
      {"farm_add_user", R"({"update":{"user_email":"root@example.com","farm_id":"farm-0001","admin":false}})", "", "",
       {}, err("invalid args `input` for command `farm_add_user`: command farm_add_user missing required key input")},
      {"farm_update_user_access", R"({"update":{"farm_id":"farm-0001","user_id":"u8"}})", "POST", "/farm-user-update",
       R"({"farm_id":"farm-0001","user_id":"u8"})", ok("null")},
      {"farm_update_user_access", R"({"update":{"farm_id":"farm-0001","user_id":"u8","status":"INACTIVE"}})", "POST",
       "/farm-user-update", R"({"farm_id":"farm-0001","user_id":"u8","status":"INACTIVE"})", ok("null")},
      {"farm_delete", R"({"id":"farm-0002"})", "DELETE", "/farms/farm-0002", {}, ok("null")},
      {"farm_delete", R"({"id":"farm-0002"})", "DELETE", "/farms/farm-0002", {},
       err("error in response: status code 404 Not Found")},
  }); });
  // The farm id is printed in a quoted debug form, so x "y" appears with its inner quotes escaped
  // inside Some(...). The row without farmId prints None.
  EXPECT_NE(printed.find("farm create Render room Some(\"x \\\"y\\\"\")\n"), std::string::npos);
  EXPECT_NE(printed.find("farm create B None\n"), std::string::npos);
  // The service holds what the commands asked for.
  auto farm = service_->record(Collection::kFarms, "farm-0001").value();
  // INACTIVE comes from the update row that also set 30 seconds. The refused rows with 0 and -5
  // came earlier and left nothing to find here.
  EXPECT_NE(farm.find(R"("status":"INACTIVE")"), std::string::npos) << farm;
  // u8 was added by e-mail address in farm_add_user and is stored by user id. Setting that user's
  // access to INACTIVE afterwards does not take the id off this list.
  EXPECT_NE(farm.find(R"("user_ids":["u7","u8"])"), std::string::npos) << farm;
  EXPECT_EQ(service_->ids(Collection::kFarms), std::vector<std::string>{"farm-0001"});

  // A success answer that is not JSON names its content type.
  service_->script("GET", "/farms/x", Reply::text(200, "<p>", "text/html"));
  // The status is 200, so the failure is about the content type and names the type that was
  // expected, not a status code.
  EXPECT_EQ(host_.call("farm_get_by_id", R"({"id":"x"})"),
            err("error in json: Received `text/html` content type response that cannot be converted to "
                "`models::Farm`"));
  // The body "[]" would parse as an empty list. It is still refused because the answer is labelled
  // text/plain: the label decides, not the bytes. The expected message spells the angle brackets
  // of the list type as &lt; and &gt;.
  service_->script("GET", "/farms", Reply::text(200, "[]", "text/plain"));
  EXPECT_EQ(host_.call("my_farms"), err("error in json: Received `text/plain` content type response that "
                                        "cannot be converted to `Vec&lt;models::Farm&gt;`"));
}

// The record given to add_worker has no user_id, yet u7 is expected here: the service fills it in
// from the account the worker was added for. The null idle_shutdown_secs has to be written out,
// not dropped.
const std::string kWorker1 =
    R"({"id":"worker-0001","created_at":1,"updated_at":2,"status":"ACTIVE","kind":"PEER","user_id":"u7",)"
    R"("machine_id":"desk-1","name":"w1","idle_shutdown_secs":null})";

TEST_F(NetworkCommands, WorkerGroup) {
  service_->add_worker("ada@example.com", R"({"id":"worker-0001","created_at":1,"updated_at":2,"status":"ACTIVE",)"
                                          R"("kind":"PEER","machine_id":"desk-1","name":"w1","idle_shutdown_secs":null})");
  const std::string idle = "Idle timeout must be a positive number of seconds";
  // Updates keep a missing field apart from a null one: {} goes out as {}, while a null
  // idle_shutdown_secs goes out as null. A limit of 2147483648 is one above the i32 maximum and
  // fails while arguments are read. The cloud worker's stamps, 003 and 004, follow from the three
  // used by earlier rows, so adding an update above it shifts them. Its peerConfig is accepted but
  // does not appear in the request.
  run_table({
      {"worker_get_by_id", R"({"id":"worker-0001"})", "GET", "/workers/worker-0001", {}, ok(kWorker1)},
      {"worker_get_by_id", R"({"id":""})", "GET", "/workers/", {}, err("error in response: status code 404 Not Found")},
      {"my_workers", "", "GET", "/workers", {}, ok("[" + kWorker1 + "]")},
      {"my_workers", R"({"limit":null,"offset":null,"sortField":null,"sortDirection":null,"search":null,"searchField":null})",
       "GET", "/workers", {}, ok("[" + kWorker1 + "]")},
      {"my_workers", R"({"limit":-1,"sortField":"_id","sortDirection":"ASC","search":"desk 1","searchField":"machine_id"})",
       "GET", "/workers?limit=-1&sort_field=_id&sort_direction=ASC&search=desk+1&search_field=machine_id", {}, ok("[]")},
      {"my_workers", R"({"limit":2147483648})", "", "", {},
       err("invalid args `limit` for command `my_workers`: invalid value: integer `2147483648`, expected i32")},
      {"worker_update", R"({"id":"worker-0001","newWorker":{"idle_shutdown_secs":0}})", "", "", {}, err(idle)},
      {"worker_update", R"({"id":"worker-0001","newWorker":{"idle_shutdown_secs":-5}})", "", "", {}, err(idle)},
      {"worker_update", R"({"id":"worker-0001","newWorker":{}})", "PUT", "/workers/worker-0001", "{}", ok("null")},
      {"worker_update", R"({"id":"worker-0001","newWorker":{"idle_shutdown_secs":null,"name":"w2"}})", "PUT",
       "/workers/worker-0001", R"({"name":"w2","idle_shutdown_secs":null})", ok("null")},
      {"worker_update", R"({"id":"worker-0001","newWorker":{"status":"ASSIGNED","idle_shutdown_secs":0.5}})", "PUT",
       "/workers/worker-0001", R"({"status":"ASSIGNED","idle_shutdown_secs":0.5})", ok("null")},
      {"worker_update", R"({"id":"worker-0001","newWorker":{"status":"BUSY"}})", "", "", {},
       err("invalid args `newWorker` for command `worker_update`: unknown variant `BUSY`, expected one of `ACTIVE`, "
           "`INACTIVE`, `WORKING`, `ERROR`, `ASSIGNED`")},
      {"worker_delete", R"({"id":"worker-0001"})", "DELETE", "/workers/worker-0001", {}, ok("null")},
      {"worker_delete", R"({"id":"worker-0001"})", "DELETE", "/workers/worker-0001", {},
       err("error in response: status code 404 Not Found")},
      // A cloud worker is simply created: no search, no machine, no GPU.
      {"worker_create",
       R"({"name":"c1","farmId":"farm-1","kind":"CLOUD","cloudConfig":{"status":"REQUESTED","gpu":"A100"},)"
       R"("peerConfig":{"serve_cloud":true},"idleShutdownSecs":0.5})",
       "POST", "/worker",
       R"({"name":"c1","farm_id":"farm-1","kind":"CLOUD","cloud_config":{"status":"REQUESTED","gpu":"A100"},)"
       R"("idle_shutdown_secs":0.5})",
       ok(R"({"id":"worker-0001","created_at":1700000000003,"updated_at":1700000000004,"status":"INACTIVE",)"
          R"("kind":"CLOUD","user_id":"u7","name":"c1","farm_id":"farm-1","cloud_config":{"status":"REQUESTED",)"
          R"("gpu":"A100"},"idle_shutdown_secs":0.5})")},
      {"worker_create", R"({"name":"c1","kind":"CLOUD","idleShutdownSecs":0})", "", "", {},
       err(R"({"kind":"boundary","status":null,"message":"Idle timeout must be a positive number of seconds"})")},
      {"worker_create", R"({"name":"c1","kind":"cloud"})", "", "", {},
       err("invalid args `kind` for command `worker_create`: unknown variant `cloud`, expected `PEER` or `CLOUD`")},
  });
}

// Nobody signed in: every command that acts for the account answers at
// once, in its own failure form, and sends nothing.
TEST_F(NetworkCommands, SignedOutSendsNothing) {
  ASSERT_EQ(host_.call("api_logout"), ok("null"));
  // Counted after the sign-out, because signing out is itself a request to the service.
  const size_t before = service_->requests().size();
  const std::string text = "Sign in to continue";
  // The arguments are well formed for each command, so the refusal seen is the missing sign-in and
  // not an argument error. The last three rows expect the structured form, the others the bare
  // sentence.
  struct Case {
    std::string command, args, answer;
  } cases[] = {
      {"farm_create", R"({"name":"a"})", text},
      {"my_farms", "", text},
      {"farm_get_by_id", R"({"id":"f"})", text},
      {"farm_update", R"({"id":"f","update":{}})", text},
      {"farm_delete", R"({"id":"f"})", text},
      {"farm_add_user", R"({"input":{"user_email":"e","farm_id":"f","admin":true}})", text},
      {"farm_update_user_access", R"({"update":{"farm_id":"f","user_id":"u"}})", text},
      {"worker_get_by_id", R"({"id":"w"})", text},
      {"worker_update", R"({"id":"w","newWorker":{}})", text},
      {"worker_delete", R"({"id":"w"})", text},
      {"my_workers", "", text},
      {"network_render_get_all", "", text},
      {"network_render_get_all_ids", "", text},
      {"network_render_update", R"({"id":"j","input":{}})", text},
      {"network_render_delete", R"({"id":"j"})", text},
      {"network_render_get_by_id", R"({"id":"j"})", std::string(kSignedOut)},
      {"network_render_create", R"({"input":{"render":{"status":"QUEUED","img2imgstrength":0}}})", std::string(kSignedOut)},
      {"network_render_file", R"({"id":"f","maxBytes":10})", std::string(kSignedOut)},
  };
  for (const auto& c : cases) EXPECT_EQ(host_.call(c.command, c.args), err(c.answer)) << c.command;
  // One count after the whole loop is enough: a request from any of the commands would raise it.
  EXPECT_EQ(service_->requests().size(), before);
}

// An id "." or ".." would go out as a dot segment ("DELETE /farms/..",
// which a server or proxy that removes dot segments reads as "DELETE /"):
// every command that puts an id into a path refuses it, signed in, before
// anything reaches the service. Ids that merely hold dots go out.
TEST_F(NetworkCommands, DotSegmentIdsAreRefusedBeforeAnyRequest) {
  // `rest` is pasted in right after the id to supply the other arguments a command requires. For
  // "." and `,"slot":1` the call gets {"id":".","slot":1}, so the id is the one thing left to
  // object to.
  struct Case {
    std::string command, rest;
  } cases[] = {
      {"farm_get_by_id", ""},
      {"farm_update", R"(,"update":{})"},
      {"farm_delete", ""},
      {"worker_get_by_id", ""},
      {"worker_update", R"(,"newWorker":{})"},
      {"worker_delete", ""},
      {"network_render_get_by_id", ""},
      {"network_render_update", R"(,"input":{})"},
      {"network_render_delete", ""},
      {"network_render_file", R"(,"maxBytes":10)"},
      {"network_render_stream", R"(,"requestId":"0123456789abcdef0123456789ABCDEF----","purpose":"download")"},
      {"network_render_retry_reference", R"(,"slot":1)"},
      {"api_get_user_by_id", ""},
      {"api_get_profile_image", ""},
  };
  for (const auto& c : cases) {
    for (const std::string id : {".", ".."}) {
      const size_t before = service_->requests().size();
      const std::string args = R"({"id":")" + id + "\"" + c.rest + "}";
      // The wording is the same for each command apart from its name, so a new command that puts
      // an id into a path can be added as one more row.
      EXPECT_EQ(host_.call(c.command, args),
                err(fmt::format("invalid args `id` for command `{}`: \"{}\" is not an id: as a path segment it would "
                                "name another path",
                                c.command, id)))
          << c.command << " " << id;
      EXPECT_EQ(service_->requests().size(), before) << c.command << " " << id;
    }
  }
  // Dots inside an id are no dot segment.
  const size_t before = service_->requests().size();
  (void)host_.call("farm_delete", R"({"id":"..."})");
  (void)host_.call("worker_get_by_id", R"({"id":".a"})");
  // The answers were dropped on purpose, since neither id exists on the service. What counts is
  // that both requests went out with the dots intact.
  const auto sent = service_->requests();
  // Stops the test before the two lookups by index below, which would read past the end if a
  // request were missing.
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent[before].target, "/farms/...");
  EXPECT_EQ(sent[before + 1].target, "/workers/.a");
}

// --- worker registration of this desktop --------------------------------------

class Registration : public NetworkCommands {
 protected:
  // The base SetUp comes first because it starts the service and signs in. The variable then gives
  // this machine a fixed identifier, desk-1, which the search and the creation body both carry.
  // The base TearDown clears it.
  void SetUp() override {
    NetworkCommands::SetUp();
    ::setenv("RUNPOD_POD_ID", "desk-1", 1);
  }
  std::expected<core::Worker, std::string> register_desk(std::optional<std::string> farm, int devices = 1) {
    ::setenv("FAKE_NVML_DEVICES", std::to_string(devices).c_str(), 1);
    WorkerRegistration r{.name = "w1", .farm_id = std::move(farm)};
    const MachineProbe probe{.nvml_library = FAKE_NVML};
    auto task = register_worker(host_.runtime(), host_.system_handle(), r, probe);
    auto result = host_.runtime().block_on(std::move(task));
    ::unsetenv("FAKE_NVML_DEVICES");
    return result;
  }
  // `from` is a request count taken earlier, used as the index of the first request after that
  // moment. The result pairs method and target, which lets a test compare a whole sequence at
  // once.
  std::vector<std::string> targets_since(size_t from) {
    std::vector<std::string> out;
    auto sent = service_->requests();
    for (size_t i = from; i < sent.size(); ++i) out.push_back(sent[i].method + " " + sent[i].target);
    return out;
  }
  // First page of the lookup by machine identifier. The order of the query parameters is part of
  // the expectation.
  static constexpr std::string_view kSearch =
      "GET /workers?limit=50&offset=0&sort_field=_id&sort_direction=DESC&search=desk-1&search_field=machine_id";
};

TEST_F(Registration, OneDesktopKeepsOneWorkerAndMovesItBetweenFarms) {
  size_t from = service_->requests().size();
  auto created = register_desk("farm-1", 2);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(targets_since(from), (std::vector<std::string>{std::string(kSearch), "POST /worker"}));
  // The second GPU (16 GiB in the stand-in library) in decimal gigabytes.
  EXPECT_EQ(service_->requests().back().body,
            R"({"machine_id":"desk-1","name":"w1","farm_id":"farm-1","memory":17.179869,"gpu":"Fake GPU 1"})");
  EXPECT_EQ(created->machine_id, "desk-1");

  // Found again: the same farm sends nothing more, another farm moves it.
  from = service_->requests().size();
  // This call runs with one device while the creation had two, so the probe would now report a
  // different GPU. Still nothing beyond the search is sent: a GPU change alone does not update the
  // worker.
  auto same = register_desk("farm-1");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->id, created->id);
  EXPECT_EQ(targets_since(from), std::vector<std::string>{std::string(kSearch)});
  from = service_->requests().size();
  // Moving sends the farm id alone, so the name and GPU stored earlier stay as they are. The id
  // must not change either, as the same worker is kept.
  auto moved = register_desk("farm-2");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->id, created->id);
  EXPECT_EQ(moved->farm_id, "farm-2");
  EXPECT_EQ(moved->name, "w1");
  EXPECT_EQ(targets_since(from), (std::vector<std::string>{std::string(kSearch), "PUT /workers/" + created->id}));
  EXPECT_EQ(service_->requests().back().body, R"({"farm_id":"farm-2"})");
  EXPECT_EQ(service_->ids(Collection::kWorkers).size(), 1u);
}

// The service is made to answer the search with near misses, and the program has to compare kind
// and machine identifier itself. If it accepted one of them it would take over that worker instead
// of creating its own.
TEST_F(Registration, OnlyThisMachinesDesktopWorkerMatches) {
  // A cloud worker with this identifier and desktops whose identifier
  // differs in case or blanks are someone else's; the service's search is
  // not trusted to be exact.
  std::string listed = "[";
  for (auto [kind, machine] : {std::pair{"CLOUD", "desk-1"}, {"PEER", "Desk-1"}, {"PEER", " desk-1"}}) {
    // `listed` starts as the single character "[", so a longer text means an entry is already
    // there and a comma is due.
    if (listed.size() > 1) listed += ',';
    listed += std::string(R"({"id":"x)") + machine + R"(","created_at":1,"updated_at":1,"status":"ACTIVE","kind":")" +
              kind + R"(","machine_id":")" + machine + "\"}";
  }
  service_->script("GET", "/workers", Reply::text(200, listed + "]", "application/json"));
  const size_t from = service_->requests().size();
  auto created = register_desk(std::nullopt);
  ASSERT_TRUE(created) << created.error();
  // The last request is the one that matters: had one of the three been taken for a match, no
  // creation would follow the search.
  EXPECT_EQ(targets_since(from).back(), "POST /worker");
  // No name was lost and no farm was asked for.
  EXPECT_EQ(service_->requests().back().body.find("farm_id"), std::string::npos);
}

// Three situations on one fixture: a match deep in the list, a service that repeats a page, and a
// conflict on creation. The scripts are replaced or removed between them, and the machine
// identifier changes for the conflicts so that earlier workers cannot match.
TEST_F(Registration, SearchPagesAndConflicts) {
  // Pages of 50 foreign workers, the match on the third page.
  auto page = [](int first, bool with_match) {
    // Builds a full page of 50, as many as the search asks for, so that its length gives no reason
    // to stop. The match sits in the last slot: with first = 100 and i = 49 its id is p149, which
    // is the id expected below.
    std::string out = "[";
    for (int i = 0; i < 50; ++i) {
      if (i) out += ',';
      const bool mine = with_match && i == 49;
      out += fmt::format(R"({{"id":"p{}","created_at":1,"updated_at":1,"status":"ACTIVE","kind":"PEER","machine_id":"{}"}})",
                         first + i, mine ? "desk-1" : "other");
    }
    return out + "]";
  };
  service_->script("GET", "/workers", [&](const ReceivedRequest& r) {
    // The first page carries offset=0 and falls through to the final 0. An offset other than 50 or
    // 100 would also get the first page.
    const int offset = r.query.find("offset=100") != std::string::npos ? 100 : r.query.find("offset=50") != std::string::npos ? 50 : 0;
    return Reply::text(200, page(offset, offset == 100), "application/json");
  });
  size_t from = service_->requests().size();
  auto found = register_desk(std::nullopt);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->id, "p149");
  auto sent = targets_since(from);
  // Three searches and nothing else: finding the worker with no farm asked for leads to no
  // creation and no update.
  ASSERT_EQ(sent.size(), 3u);
  // The trailing "&" pins the number, so an offset such as 1000 would not pass.
  EXPECT_NE(sent[2].find("offset=100&"), std::string::npos) << sent[2];

  // A service that ignores the offset: the same page twice, then a creation.
  service_->script("GET", "/workers", Reply::text(200, page(0, false), "application/json"));
  from = service_->requests().size();
  ASSERT_TRUE(register_desk(std::nullopt));
  sent = targets_since(from);
  // Two searches and one creation. The second page equals the first, and that has to end the
  // paging; without such a stop a service like this one would keep the search going for ever.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], "POST /worker");

  // A conflict: the worker appeared meanwhile and the second search finds it.
  service_->unscript("GET", "/workers");
  ::setenv("RUNPOD_POD_ID", "desk-3", 1);
  // The handler adds the worker before it answers 409, so the first search finds nothing, the
  // creation fails and the repeated search succeeds. The worker is already in farm-9, the farm
  // asked for.
  service_->script("POST", "/worker", [&](const ReceivedRequest&) {
    service_->add_worker("ada@example.com", R"({"id":"late","machine_id":"desk-3","farm_id":"farm-9"})");
    return Reply::text(409, "\"exists\"", "application/json");
  });
  auto late = register_desk("farm-9");
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(late->id, "late");
  // The conflict stays the answer when the second search finds nothing.
  service_->script("POST", "/worker", Reply::text(409, "\"exists\"", "application/json"));
  ::setenv("RUNPOD_POD_ID", "desk-2", 1);
  // No worker is registered for desk-2, so the second search is empty and the original 409 is
  // returned. Its message is the raw response body, including the JSON quotes around exists.
  EXPECT_EQ(register_desk("farm-9"), std::unexpected(std::string(R"({"kind":"http","status":409,"message":"\"exists\""})")));
}

// Covers the reasons to stop before the network is used: no GPU library, a library that fails to
// start, an unusable machine identifier and no signed-in account. The proof is in the request
// counts at the end.
TEST_F(Registration, RefusalsBeforeAnythingIsSent) {
  const size_t from = service_->requests().size();
  // No NVIDIA library here: the no-GPU text, also through the command.
  EXPECT_EQ(host_.call("worker_create", R"({"name":"w1","farmId":"f"})"), err(kNoGpuMessage));
  ::setenv("FAKE_NVML_INIT", "9", 1);
  // Here the library loads but its init call returns 9. The user gets the same text as when there
  // is no library at all.
  EXPECT_EQ(register_desk("f"), std::unexpected(std::string(kNoGpuMessage)));
  ::unsetenv("FAKE_NVML_INIT");
  ::setenv("RUNPOD_POD_ID", " \t", 1);
  // An identifier made of a space and a tab counts as none. Registering with it would give a
  // worker that later searches could not tie to this machine.
  EXPECT_EQ(register_desk("f"),
            std::unexpected(std::string(R"({"kind":"boundary","status":null,"message":"Could not identify this desktop"})")));
  ::setenv("RUNPOD_POD_ID", "desk-1", 1);
  ASSERT_EQ(host_.call("api_logout"), ok("null"));
  const size_t after_logout = service_->requests().size();
  EXPECT_EQ(register_desk("f"), std::unexpected(std::string(kSignedOut)));
  EXPECT_EQ(host_.call("worker_create", R"({"name":"c1","kind":"CLOUD"})"), err(kSignedOut));
  EXPECT_EQ(service_->requests().size(), after_logout);
  // Closes the count for the whole test: `from` was taken before the first refusal, so a
  // difference of one leaves room for the sign-out and for no other request.
  EXPECT_EQ(after_logout, from + 1);  // only the sign-out
}

}  // namespace
}  // namespace qiro::app

// --- network-render jobs ---------------------------------------------------------

namespace qiro::app {
namespace {

// A render record as the front end sends it, its sources bare names.
constexpr std::string_view kRender =
    R"({"id":"r1","status":"QUEUED","pos":"a cat","pipeline":"SDXL","steps":4,"img2img":"a.png","img2img2":"b.png",)"
    R"("img2imgstrength":0.5})";

// The eight bytes of the PNG signature followed by plain text. Uploads accept it, so the image
// check goes by how the file starts and does not decode it. The total is 25 bytes, a size the
// limit tests calculate with.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the image";

class JobCommands : public NetworkCommands {
 protected:
  // A file in the data root's img2img folder.
  std::string image(const std::string& name, const std::string& bytes) {
    fs::create_directories(fs::path(host_.root()) / "img2img");
    auto path = fs::path(host_.root()) / "img2img" / name;
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the path is handed to a command.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // Reads the stored record from the service directly, without a command, so looking at the state
  // adds no request to the log. The id is that of the first job created on a fresh service.
  std::string job_json() { return service_->record(Collection::kJobs, "job-0001").value(); }
};

// Follows one job from creation through both uploads, updates and listings to its deletion. The
// steps share job-0001, so the statuses and stamps expected later depend on everything before
// them.
TEST_F(JobCommands, JobGroup) {
  // The render names two image sources that have not been uploaded yet. The job therefore starts
  // PAUSED, although the render inside it says QUEUED; the two statuses are separate.
  auto created = host_.call("network_render_create", R"({"input":{"render":)" + std::string(kRender) + "}}");
  ASSERT_TRUE(created.ok) << created.json;
  EXPECT_TRUE(created.json.starts_with(R"({"id":"job-0001","created_at":1700000000000,"updated_at":1700000000001,"status":"PAUSED","user_id":"u7","render":{)"))
      << created.json;
  auto post = service_->requests().back();
  EXPECT_EQ(post.target, "/network-render");
  EXPECT_EQ(post.header("X-API-Key"), key_);
  // The record goes as given: nothing added, nothing changed.
  EXPECT_TRUE(post.body.starts_with(R"({"render":{"id":"r1",)")) << post.body;
  EXPECT_NE(post.body.find(R"("pos":"a cat")"), std::string::npos) << post.body;
  // Steps are given but no seed. A seed showing up here would mean the command fills in defaults
  // before sending.
  EXPECT_EQ(post.body.find("seed"), std::string::npos) << post.body;

  // Two references, slot 1 then slot 2; the job waits for both.
  const std::string a = image("a.png", kPng), b = image("b.png", kPng + "2");
  EXPECT_EQ(host_.call("network_render_upload_reference", R"({"id":"job-0001","slot":1,"path":")" + a + "\"}"), ok("null"));
  EXPECT_NE(job_json().find(R"("status":"PAUSED")"), std::string::npos);
  // The second upload is what releases the job: after slot 1 alone it was still PAUSED, now both
  // named sources are there and it is QUEUED.
  EXPECT_EQ(host_.call("network_render_upload_reference", R"({"id":"job-0001","slot":2,"path":")" + b + "\"}"), ok("null"));
  EXPECT_NE(job_json().find(R"("status":"QUEUED")"), std::string::npos);
  auto upload = service_->requests().back();
  EXPECT_EQ(upload.target, "/network_renders_img2img2");
  // The length is announced up front, so the multipart body is sent with a known size.
  EXPECT_TRUE(upload.header("Content-Length"));
  auto parts = net::testing::read_multipart(upload.body, upload.header("Content-Type").value_or("")).value();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "name");
  // The name field carries the bare file name, not the local path the command was given.
  EXPECT_EQ(parts[0].body, "b.png");
  EXPECT_EQ(parts[1].body, "job-0001");
  EXPECT_EQ(parts[2].file_name, "b.png");
  // The file part states no content type of its own.
  EXPECT_FALSE(parts[2].content_type);
  // The extra "2" at the end sets this file apart from the one in slot 1, so swapped slots would
  // be noticed here.
  EXPECT_EQ(service_->reference("job-0001", 2)->bytes, kPng + "2");

  const std::string slot = R"({"kind":"boundary","status":null,"message":"Reference slot must be 1 or 2"})";
  const std::string job = R"("id":"job-0001")";
  // Slots fail in two stages: 256 does not fit a u8 and is refused while arguments are read,
  // whereas 3 and 0 fit and are refused by the range check, in the structured form. List arguments
  // become repeated query keys, and an empty list adds none. The listing shows the render's keys
  // in another order than they were sent, with pipeline last.
  run_table({
      {"network_render_upload_reference", R"({"id":"job-0001","slot":3,"path":")" + a + "\"}", "", "", {}, err(slot)},
      {"network_render_upload_reference", R"({"id":"job-0001","slot":256,"path":")" + a + "\"}", "", "", {},
       err("invalid args `slot` for command `network_render_upload_reference`: invalid value: integer `256`, expected u8")},
      {"network_render_retry_reference", R"({"id":"job-0001","slot":0})", "", "", {}, err(slot)},
      {"network_render_update", R"({"id":"job-0001","input":{"status":"PAUSED"}})", "PUT", "/network_renders/job-0001",
       R"({"status":"PAUSED"})", ok("null")},
      {"network_render_update", R"({"id":"job-0001","input":{}})", "PUT", "/network_renders/job-0001", "{}", ok("null")},
      {"network_render_get_all_ids", R"({"limit":100,"sortField":"created_at","sortDirection":"ASC","searches":["PAUSED","abc"],"searchFields":["status"]})",
       "GET", "/network_render_ids?limit=100&sort_field=created_at&sort_direction=ASC&searches=PAUSED&searches=abc&search_fields=status",
       {}, ok(R"(["job-0001"])")},
      {"network_render_get_all_ids", R"({"searches":[]})", "GET", "/network_render_ids", {}, ok(R"(["job-0001"])")},
      {"network_render_get_all_ids", R"({"searches":["FINISHED"],"searchFields":["status"]})", "GET",
       "/network_render_ids?searches=FINISHED&search_fields=status", {}, ok("[]")},
      {"network_render_get_all", R"({"limit":-1,"sortDirection":"desc"})", "", "", {},
       err("invalid args `sortDirection` for command `network_render_get_all`: unknown variant `desc`, expected `ASC` or `DESC`")},
      {"network_render_get_all", R"({"sortField":"_id","sortDirection":"DESC","search":"PAUSED","searchField":"status"})", "GET",
       "/network_renders?sort_field=_id&sort_direction=DESC&search=PAUSED&search_field=status", {},
       ok(R"([{"id":"job-0001","created_at":1700000000000,"updated_at":1700000000003,"status":"PAUSED","user_id":"u7",)"
          R"("render":{"id":"r1","status":"QUEUED","pos":"a cat","steps":4,"img2img":"a.png","img2imgstrength":0.5,)"
          R"("img2img2":"b.png","pipeline":"SDXL"}}])")},
      {"network_render_delete", R"({"id":"a b/c"})", "DELETE", "/network_renders/a+b%2Fc", {},
       err("error in response: status code 404 Not Found")},
  });
  // The jobs as this program writes them: the writer's key order, whatever
  // order the service used.
  auto one = host_.call("network_render_get_by_id", R"({"id":"job-0001"})");
  ASSERT_TRUE(one.ok) << one.json;
  EXPECT_TRUE(one.json.starts_with("{" + job + R"(,"created_at":1700000000000,"updated_at":)")) << one.json;
  // Fetching a single job asks caches not to answer, so a status that has just changed is not
  // hidden by a stored copy.
  EXPECT_EQ(service_->requests().back().header("Cache-Control"), "no-store");
  // The message is the service's body as received. That body is a JSON string, so its quotes
  // appear escaped inside the failure object.
  EXPECT_EQ(host_.call("network_render_get_by_id", R"({"id":"nope"})"),
            err(R"({"kind":"http","status":404,"message":"\"Network render not found\""})"));
  EXPECT_EQ(host_.call("network_render_delete", R"({"id":"job-0001"})"), ok("null"));
  EXPECT_TRUE(service_->ids(Collection::kJobs).empty());
}

TEST_F(JobCommands, ReferenceFilesAreCheckedBeforeTheyAreRead) {
  ASSERT_TRUE(host_.call("network_render_create", R"({"input":{"render":)" + std::string(kRender) + "}}").ok);
  // The name ends in .png but the content is text, so a check of the extension alone would let it
  // through.
  const std::string text = image("notes.png", "just text");
  fs::create_directories(fs::path(host_.root()) / "img2img" / "dir.png");
  const auto outside = fs::temp_directory_path() / "qiro-farm-outside.png";
  std::ofstream(outside, std::ios::binary) << kPng;
  // create_symlink throws when the name already exists, so a link left there has to go first.
  fs::remove(fs::path(host_.root()) / "img2img" / "link.png");
  fs::create_symlink(outside, fs::path(host_.root()) / "img2img" / "link.png");
  // 64u << 20 is 67108864 bytes. The signature text takes 25 and the filler is 67108864 - 25 + 1,
  // which makes the file 67108865 bytes: one over the limit, and a valid start, so size is the
  // only objection.
  const std::string big = image("big.png", kPng + std::string((64u << 20) - kPng.size() + 1, 'x'));
  auto boundary = [](std::string m) { return R"({"kind":"boundary","status":null,"message":")" + m + "\"}"; };
  // Answers are compared by their beginning, because the missing-file and the relative-path
  // messages go on after the part written here.
  struct Case {
    std::string path;
    std::string answer_start;
  } cases[] = {
      {text, boundary("Reference is not an image file")},
      {host_.root() + "/img2img/dir.png", boundary("Reference must be a regular file")},
      {host_.root() + "/img2img/missing.png", R"({"kind":"io","status":null,"message":"No such file or directory")"},
      {big, boundary("Reference image exceeds 64 MiB")},
      {host_.root() + "/img2img/..", boundary("Reference must have a valid filename")},
      {host_.root() + "/img2img/link.png", boundary("Reference must be a regular file")},
      {"../outside.png", R"({"kind":"boundary","status":null,"message":"The path ../outside.png may not contain)"},
  };
  const size_t before = service_->requests().size();
  // The link row points at a real image yet is refused for being a link. The same target given by
  // its own path is accepted after the loop, so the refusal is about the link and not about the
  // location.
  for (const auto& c : cases) {
    auto answer = host_.call("network_render_upload_reference", R"({"id":"job-0001","slot":1,"path":")" + c.path + "\"}");
    EXPECT_FALSE(answer.ok) << c.path;
    // The failure is an object held as text in a JSON string, so it is unwrapped first; otherwise
    // the prefixes would have to be written with escaped quotes.
    EXPECT_TRUE(failure_text(answer).starts_with(c.answer_start)) << c.path << " " << answer.json;
  }
  EXPECT_EQ(service_->requests().size(), before);
  // An image the user picked outside the data folder goes as it is.
  EXPECT_EQ(host_.call("network_render_upload_reference", R"({"id":"job-0001","slot":1,"path":")" + outside.string() + "\"}"),
            ok("null"));
  EXPECT_EQ(service_->requests().size(), before + 1);
  // This file lies in the shared temporary folder, not under the host's data root, so it is
  // removed by hand.
  fs::remove(outside);
}

}  // namespace
}  // namespace qiro::app

namespace qiro::app {
namespace {

TEST_F(JobCommands, FileFetchIntoMemory) {
  service_->add_file("f1", {"\x89PNG", "image/png; q=1", std::nullopt});
  // The file name in this header holds bytes outside ASCII, and the expected contentDisposition is
  // null. The fetch itself still succeeds, with an empty data list for the empty file.
  service_->add_file("f2", {"", "image/png", "attachment; filename=\"a\xc3\xa9.png\""});
  service_->script("GET", "/network_renders_file/moved", Reply::redirect(302, service_->base_url() + "/elsewhere"));
  // Forty bytes sent in chunks of eight, without a total length up front. The limit of 39 can
  // therefore be noticed only by counting what arrives, unlike a limit compared with an announced
  // length.
  Reply chunked = Reply::text(200, std::string(40, 'x'), "application/octet-stream");
  chunked.chunked = true;
  chunked.piece_size = 8;
  service_->script("GET", "/network_renders_file/chunked", chunked);
  auto boundary = [](std::string m) { return err(R"({"kind":"boundary","status":null,"message":")" + m + "\"}"); };
  // 256 characters is the longest id let through: it reaches the service and gets a 404. The row
  // that appends one more "i" is refused with nothing sent.
  const std::string id256(256, 'i');
  // `sends` marks whether the refusal may come after the request. Size limits outside 1 to
  // 268435456, which is 256 MiB, and bad ids are caught before it; media that turns out too large
  // is found after it. A limit equal to the size, 4 for the four bytes of f1, is accepted.
  struct Case {
    std::string args;
    bool sends;
    CommandAnswer answer;
  } cases[] = {
      {R"({"id":"f1","maxBytes":1000})", true, ok(R"({"data":[137,80,78,71],"contentType":"image/png; q=1","contentDisposition":null})")},
      {R"({"id":"f1","maxBytes":4})", true, ok(R"({"data":[137,80,78,71],"contentType":"image/png; q=1","contentDisposition":null})")},
      {R"({"id":"f1","maxBytes":3})", true, boundary("Media exceeds the download size limit")},
      {R"({"id":"chunked","maxBytes":39})", true, boundary("Media exceeds the download size limit")},
      {R"({"id":"f2","maxBytes":268435456})", true, ok(R"({"data":[],"contentType":"image/png","contentDisposition":null})")},
      {R"({"id":"f1","maxBytes":0})", false, boundary("Invalid media size limit")},
      {R"({"id":"f1","maxBytes":268435457})", false, boundary("Invalid media size limit")},
      {R"({"id":"","maxBytes":10})", false, boundary("Invalid output file ID")},
      {R"({"id":")" + id256 + R"(i","maxBytes":10})", false, boundary("Invalid output file ID")},
      {R"({"id":")" + id256 + R"(","maxBytes":10})", true, err(R"({"kind":"http","status":404,"message":"Media request failed"})")},
      {R"({"id":"moved","maxBytes":10})", true, err(R"({"kind":"http","status":302,"message":"Media request failed"})")},
      {R"({"id":"f1","maxBytes":-1})", false,
       err("invalid args `maxBytes` for command `network_render_file`: invalid value: integer `-1`, expected u64")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const size_t before = service_->requests().size();
    EXPECT_EQ(host_.call("network_render_file", c.args), c.answer);
    ASSERT_EQ(service_->requests().size(), before + (c.sends ? 1 : 0));
    if (!c.sends) continue;
    // Kept in a named variable because `r` below refers into it.
    const auto sent = service_->requests();
    const auto& r = sent.back();
    EXPECT_EQ(r.header("X-API-Key"), key_);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_FALSE(r.header("User-Agent"));
  }
  // The redirect was not followed.
  for (const auto& r : service_->requests()) EXPECT_NE(r.path, "/elsewhere");
}

// 36 characters: 32 hexadecimal digits in both cases, then four dashes. The dashes are not where a
// UUID has them, so accepting this id shows that length and character set are checked, not the
// layout.
constexpr std::string_view kRequestA = "0123456789abcdef0123456789ABCDEF----";

std::string stream_args(std::string_view id, std::string_view request, std::string_view purpose) {
  return fmt::format(R"({{"id":"{}","requestId":"{}","purpose":"{}"}})", id, request, purpose);
}

// Pads the number with zeros to 36 digits, the length a request id must have, so different numbers
// give different valid ids.
std::string request_id(int n) { return fmt::format("{:036}", n); }

class MediaStream : public JobCommands {
 protected:
  // The record of media requests is reset because tests reuse the same numbers, and an id already
  // finished or released is refused. The file's header holds an encoded name, my%20render.png,
  // which is to be saved as my_render.png.
  void SetUp() override {
    JobCommands::SetUp();
    reset_media_requests_for_testing();
    service_->add_file("f2", {kPng, "image/png", "attachment; filename*=UTF-8''my%20render.png"});
  }
  void TearDown() override {
    reset_media_requests_for_testing();
    JobCommands::TearDown();
  }
  // Sorted because directory iteration has no fixed order and the lists are compared as a whole.
  // The renders folder must exist, as the iterator throws otherwise.
  std::vector<std::string> renders() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(host_.root()) / "renders")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Gives an empty string when the answer is not an object or the key is missing or not a string,
  // so a failed command shows up as a failed comparison.
  std::string value_of(const CommandAnswer& a, std::string_view key) {
    auto v = json::parse(a.json);
    const json::Value* m = v && v->as_object() ? v->as_object()->find(key) : nullptr;
    return m && m->as_string() ? std::string(*m->as_string()) : "";
  }
  // A body that takes about two seconds to arrive.
  void slow_file(const std::string& id) {
    Reply slow = Reply::text(200, std::string(4000, 'x'), "image/png");
    // 4000 bytes in pieces of 100 make 40 pieces, and a pause of 50 ms for each gives the two
    // seconds. The tests that interrupt a transfer after half a second depend on this margin.
    slow.piece_size = 100;
    slow.piece_pause = std::chrono::milliseconds(50);
    service_->script("GET", "/network_renders_file/" + id, slow);
  }
};

TEST_F(MediaStream, DownloadAndPreview) {
  const std::string renders = (fs::path(host_.root()) / "renders").string();
  auto saved = host_.call("network_render_stream", stream_args("f2", kRequestA, "download"));
  EXPECT_EQ(saved, ok(R"({"path":")" + renders + R"(/my_render.png","filename":"my_render.png","mime":"image/png","saved":true})"));
  EXPECT_EQ(test::read_file(renders + "/my_render.png"), kPng);
  EXPECT_EQ(service_->requests().back().header("Cache-Control"), "no-store");
  // A finished download leaves its id released; a second file gets a free name.
  EXPECT_EQ(host_.call("network_render_stream", stream_args("f2", kRequestA, "download")),
            err("Media request canceled or limit reached"));
  EXPECT_EQ(value_of(host_.call("network_render_stream", stream_args("f2", request_id(1), "download")), "filename"),
            "my_render (1).png");

  // A stream larger than its limit (a setting) leaves nothing behind.
  const auto files = this->renders();
  ::setenv("QIRO_MEDIA_STREAM_MAX_BYTES", std::to_string(kPng.size() - 1).c_str(), 1);
  // The limit is one byte less than the file, so the download fails; the next call sets it to the
  // exact size and succeeds. A new request id is used each time because a used one would be
  // refused for that reason instead.
  EXPECT_EQ(host_.call("network_render_stream", stream_args("f2", request_id(2), "download")),
            err(R"({"kind":"boundary","status":null,"message":"Media exceeds the download size limit"})"));
  ::setenv("QIRO_MEDIA_STREAM_MAX_BYTES", std::to_string(kPng.size()).c_str(), 1);
  EXPECT_TRUE(host_.call("network_render_stream", stream_args("f2", request_id(3), "download")).ok);
  ::unsetenv("QIRO_MEDIA_STREAM_MAX_BYTES");
  // Two downloads ran since the list was taken and one file was added, so the refused one left no
  // partial file.
  EXPECT_EQ(this->renders().size(), files.size() + 1);

  const size_t before = service_->requests().size();
  // In turn: 35 characters, 37 characters, and 36 characters ending in "g", which is not a
  // hexadecimal digit.
  for (std::string bad : {request_id(1).substr(1), request_id(1) + "0", std::string(35, '-') + "g"}) {
    EXPECT_EQ(host_.call("network_render_stream", stream_args("f2", bad, "download")), err("Invalid media request"));
  }
  // 36 dashes pass as an id, so the purpose is what is refused here: it is matched with its case,
  // and an empty one is no default.
  EXPECT_EQ(host_.call("network_render_stream", stream_args("f2", std::string(36, '-'), "Download")), err("Invalid media request"));
  EXPECT_EQ(host_.call("network_render_stream", stream_args("f2", std::string(36, '-'), "")), err("Invalid media request"));
  EXPECT_EQ(service_->requests().size(), before);

  // Previews: held until released, in folders only this user can enter;
  // at most eight at once.
  std::vector<std::string> folders;
  // Ids 10 to 17 fill the eight places. None is released inside the loop, since the next call has
  // to find the limit reached.
  for (int i = 10; i < 18; ++i) {
    auto preview = host_.call("network_render_stream", stream_args("f2", request_id(i), "preview"));
    ASSERT_TRUE(preview.ok) << preview.json;
    EXPECT_NE(preview.json.find(R"("saved":false)"), std::string::npos);
    const fs::path path = value_of(preview, "path");
    EXPECT_EQ(test::read_file(path.string()), kPng);
    EXPECT_TRUE(path.parent_path().filename().string().starts_with("qiro-media-preview-"));
    // The mask keeps the nine permission bits and drops others such as the sticky bit. What
    // remains must be 0700: full access for the owner and none for group and others.
    EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    folders.push_back(path.parent_path().string());
  }
  EXPECT_EQ(host_.call("network_render_stream", stream_args("f2", request_id(18), "preview")),
            err("Media request canceled or limit reached"));
  EXPECT_EQ(host_.call("network_render_stream_release", R"({"requestId":")" + request_id(10) + "\"}"), ok("null"));
  EXPECT_FALSE(fs::exists(folders[0]));
  EXPECT_TRUE(fs::exists(folders[1]));
  // Id 18 was turned away a moment ago because the places were full and works now that id 10 has
  // given one up. A refusal for the limit does not use up the id, while a finished download or a
  // release does.
  EXPECT_TRUE(host_.call("network_render_stream", stream_args("f2", request_id(18), "preview")).ok);
  // Released before it started: refused.
  EXPECT_EQ(host_.call("network_render_stream_release", R"({"requestId":")" + request_id(30) + "\"}"), ok("null"));
  EXPECT_EQ(host_.call("network_render_stream", stream_args("f2", request_id(30), "download")),
            err("Media request canceled or limit reached"));
  // Releases 11 to 18; id 10 has gone already. The folder check that follows covers ids 10 to 17,
  // the ones whose paths were collected.
  for (int i = 11; i < 19; ++i) host_.call("network_render_stream_release", R"({"requestId":")" + request_id(i) + "\"}");
  for (const auto& f : folders) EXPECT_FALSE(fs::exists(f)) << f;
}

TEST_F(MediaStream, AReleaseOrSignOutMidTransferLeavesNoFile) {
  slow_file("slow");
  const auto start = renders();
  // The release goes first because the sign-out ends the session, and no further download could
  // start after it.
  for (bool sign_out : {false, true}) {
    SCOPED_TRACE(sign_out);
    // A separate id for each pass, since the released one can no longer be used.
    const std::string id = request_id(sign_out ? 2 : 1);
    CommandAnswer answer;
    std::thread call([&] { answer = host_.call("network_render_stream", stream_args("slow", id, "download")); });
    // Long enough for the transfer to have begun and well short of its two seconds, so the
    // interruption falls in the middle.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (sign_out) {
      ASSERT_EQ(host_.call("api_logout"), ok("null"));
    } else {
      ASSERT_EQ(host_.call("network_render_stream_release", R"({"requestId":")" + id + "\"}"), ok("null"));
    }
    // The thread writes `answer`, so it may be read only after the join.
    call.join();
    if (sign_out) {
      // The command's own watch or the download's, whichever looks first.
      EXPECT_TRUE(answer == err("Account changed during download") ||
                  answer == err(R"({"kind":"boundary","status":null,"message":"Media download canceled"})"))
          << answer.json;
    } else {
      EXPECT_EQ(answer, err("Media request canceled"));
    }
    // Compared with the list taken before the first pass: neither a finished file nor a partly
    // written one may remain.
    EXPECT_EQ(renders(), start);
  }
}

// A sign-out while the job is being created: the answer is the guard's,
// even though the service answers with the job.
TEST_F(JobCommands, TheAccountGuardEndsARequestWhenTheAccountChanges) {
  // The service answers 200 with a complete job after 1.5 seconds, while the sign-out comes at
  // 0.4. A success answer is thus on its way, and the command must still report the change of
  // account.
  service_->script("POST", "/network-render", [&](const ReceivedRequest&) {
    Reply slow = Reply::text(200, R"({"id":"j","created_at":1,"updated_at":1,"status":"QUEUED","user_id":"u7","render":{"status":"QUEUED","img2imgstrength":0}})",
                             "application/json");
    slow.delay = std::chrono::milliseconds(1500);
    return slow;
  });
  CommandAnswer answer;
  std::thread call([&] { answer = host_.call("network_render_create", R"({"input":{"render":{"status":"QUEUED","img2imgstrength":0,"pos":"x"}}})"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(host_.call("api_logout"), ok("null"));
  call.join();
  EXPECT_EQ(answer, err(R"({"kind":"boundary","status":null,"message":"Account changed during request"})"));

  // Signed in again as someone else before the upload starts.
  ASSERT_EQ(host_.call("api_login", R"({"input":{"email":"root@example.com","password":"r"}})"), ok("null"));
  // Follows the account now signed in, as key_ still held Ada's key.
  key_ = service_->key_of("root@example.com").value();
  service_->unscript("POST", "/network-render");
  ASSERT_TRUE(host_.call("network_render_create", R"({"input":{"render":{"status":"QUEUED","img2imgstrength":0,"pos":"x","img2img":"a.png"}}})").ok);
  service_->script("POST", "/network_renders_img2img", [&](const ReceivedRequest&) {
    Reply slow = Reply::text(200, "");
    slow.delay = std::chrono::milliseconds(1500);
    return slow;
  });
  const std::string a = image("a.png", kPng);
  std::thread upload([&] {
    answer = host_.call("network_render_upload_reference", R"({"id":"job-0001","slot":1,"path":")" + a + "\"}");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // This time nobody signs out: another account signs in over the running upload. The command must
  // notice that the account is a different one, not merely that there is none.
  ASSERT_EQ(host_.call("api_login", R"({"input":{"email":"ada@example.com","password":"secret"}})"), ok("null"));
  upload.join();
  EXPECT_EQ(answer, err(R"({"kind":"boundary","status":null,"message":"Account changed during request"})"));
}

}  // namespace
}  // namespace qiro::app

// --- the command line, as the real binary ----------------------------------------

namespace qiro::app {
namespace {

using namespace std::chrono_literals;

// Runs the built program as separate processes against the fake service. Nothing is shared in
// memory between runs, so what one run leaves for the next lies in the home folder or on the
// service.
class FarmCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::move(*FakeWebService::start());
    service_->add_account(FakeAccount{.id = "u7", .email = "ada@example.com", .password = "secret", .display_name = "Ada"});
    // The stand-in NVIDIA library under the name the program loads.
    fs::create_directories(home_.path() / "lib");
    fs::create_symlink(FAKE_NVML, home_.path() / "lib" / "libnvidia-ml.so.1");
  }
  // Puts the program's path in front of the arguments and points it at the temporary home, the
  // fake service and a fixed machine identifier. A process that could not be run or exceeded 60
  // seconds is recorded as a failure, and an empty result is returned so the caller can go on.
  os::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), QIRO_BINARY);
    std::map<std::string, std::string> env{{"HOME", home_.path().string()},
                                           {"PATH", "/usr/bin:/bin"},
                                           {"QIRO_API_BASE_URL", service_->base_url()},
                                           {"RUNPOD_POD_ID", "desk-e2e"},
                                           {"LD_LIBRARY_PATH", (home_.path() / "lib").string()}};
    auto r = os::run_process({.argv = args, .env = env}, {}, 60s);
    EXPECT_TRUE(r);
    return r.value_or(os::RunResult{});
  }
  test::TempDir home_{"qiro-farm-cli"};
  std::unique_ptr<FakeWebService> service_;
};

TEST_F(FarmCommandLine, ListFarmsAndCreateWorker) {
  // The sign-in happens in a process of its own. The later runs pass no credentials, so they
  // depend on what this one stored under the shared home.
  ASSERT_EQ(run({"--headless", "--login", "ada@example.com,secret"}).status.code, 0);
  const std::string key = service_->key_of("ada@example.com").value();
  // The handler checks the key by way of the content type: with the wrong key the same body is
  // labelled text/plain, which the program refuses, so the exit code below would not be 0.
  service_->script("GET", "/farms", [&](const ReceivedRequest& r) {
    return Reply::text(200,
                       R"([{"id":"farm-7","created_at":1,"updated_at":2,"status":"ACTIVE","name":"Room","user_ids":[],)"
                       R"("farm_access":[],"worker_ids":[]}])",
                       r.header("X-API-Key") == key ? "application/json" : "text/plain");
  });
  auto farms = run({"--headless", "--list-farms"});
  EXPECT_EQ(farms.status.code, 0) << farms.out << farms.err;
  EXPECT_NE(farms.out.find("[Farm { id: \"farm-7\""), std::string::npos) << farms.out;
  // The command line lists active farms only, by asking the service to filter on the status field.
  EXPECT_EQ(service_->requests().back().target, "/farms?_search=ACTIVE&_search_field=status");
  EXPECT_EQ(farms.out.find("Headless mode"), std::string::npos);

  auto worker = run({"--headless", "--create-worker", "w1,farm-7"});
  EXPECT_EQ(worker.status.code, 0) << worker.out << worker.err;
  EXPECT_NE(worker.out.find("s w1,farm-7\nname w1 and farm farm-7\n"), std::string::npos) << worker.out;
  EXPECT_NE(worker.out.find("create worker for farm Ok(Worker { id: \"worker-"), std::string::npos) << worker.out;
  // One device by default: handle 1 gives 8 GiB, 8589934592 bytes, written as 8.589934. The farm
  // id comes from the part of the argument after the comma.
  EXPECT_EQ(service_->requests().back().body,
            R"({"machine_id":"desk-e2e","name":"w1","farm_id":"farm-7","memory":8.589934,"gpu":"Fake GPU 0"})");
  // Registered again: the same worker, no second one.
  EXPECT_EQ(run({"--headless", "--create-worker", "w1,farm-7"}).status.code, 0);
  EXPECT_EQ(service_->ids(Collection::kWorkers).size(), 1u);

  // Failures end non-zero and say why.
  service_->script("GET", "/farms", Reply::text(500, "down"));
  auto down = run({"--headless", "--list-farms"});
  EXPECT_EQ(down.status.code, 1);
  // The command-line failures are looked for in standard output, not in the error stream, and the
  // exit code is 1.
  EXPECT_NE(down.out.find("Err(\"error in response: status code 500 Internal Server Error\")"), std::string::npos) << down.out;
  service_->script("GET", "/workers", Reply::text(503, "busy"));
  auto refused = run({"--headless", "--create-worker", "w1,farm-7"});
  EXPECT_EQ(refused.status.code, 1);
  // The failure is already a JSON object in text form, and printing it in quoted form escapes its
  // quotes once more.
  EXPECT_NE(refused.out.find(R"(create worker for farm Err("{\"kind\":\"http\",\"status\":503,\"message\":\"busy\"}"))"),
            std::string::npos)
      << refused.out;
  // Without a comma there is no farm id. The argument is still echoed, but the line with name and
  // farm is missing, and the message tells the user how to find a farm's id.
  auto shape = run({"--headless", "--create-worker", "w1"});
  EXPECT_EQ(shape.status.code, 1);
  EXPECT_NE(shape.out.find("s w1\ncreate worker for farm Err("), std::string::npos) << shape.out;
  EXPECT_NE(shape.out.find("`qiro --list-farms` lists your farms with their ids"), std::string::npos) << shape.out;
}

}  // namespace
}  // namespace qiro::app
