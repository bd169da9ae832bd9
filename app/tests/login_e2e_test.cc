// `qiro --headless --login email,password` run as the real binary against
// the fake web service: the key is stored protected, a later start reports
// the account, a failed sign-in ends non-zero and says why.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include <gtest/gtest.h>

#include "qiro/core/queue_db.h"
#include "qiro/net/testing/fake_web_service.h"
#include "qiro/os/process.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::testing::FakeAccount;
using net::testing::FakeWebService;

class LoginE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::move(*FakeWebService::start());
    service_->add_account(
        FakeAccount{.id = "u7", .email = "ada@example.com", .password = "p,a,ss", .display_name = "Ada"});
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path().string()},
            {"PATH", "/usr/bin:/bin"},
            {"QIRO_API_BASE_URL", service_->base_url()}};
  }
  os::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), QIRO_BINARY);
    auto r = os::run_process({.argv = args, .env = env()}, {}, 60s);
    EXPECT_TRUE(r);
    return r.value_or(os::RunResult{});
  }
  // The stored bytes of the settings record, read while no child runs.
  std::string stored_settings() {
    auto db = vask::Database::create(home_.file("QIRO/config/system-v0.9.25.db"));
    if (!db) return "";
    auto bytes = core::settings_stored_bytes(**db);
    if (!bytes || !*bytes) return "";
    return std::string((*bytes)->begin(), (*bytes)->end());
  }

  test::TempDir home_{"qiro-login"};
  std::unique_ptr<FakeWebService> service_;
};

TEST_F(LoginE2e, SignsInStoresTheKeyProtectedAndAStartReportsTheAccount) {
  auto r = run({"--headless", "--login", "ada@example.com,p,a,ss"});
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("\nOk(())\n")) << r.out;
  EXPECT_EQ(r.out.find("p,a,ss"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Headless mode"), std::string::npos);
  // The password went to the service split at the first comma only.
  ASSERT_EQ(service_->requests().size(), 1u);
  EXPECT_EQ(service_->requests()[0].body, R"({"email":"ada@example.com","password":"p,a,ss"})");
  const std::string key = service_->key_of("ada@example.com").value();
  const std::string stored = stored_settings();
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.find(key), std::string::npos) << "the key is stored in the clear";

  // A normal start asks the service who is signed in.
  auto child = os::Subprocess::spawn({.argv = {QIRO_BINARY, "--headless"}, .env = env()});
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(child->read_until("Signed in as Ada <ada@example.com>", 60s)) << child->out() << child->err();
  EXPECT_EQ(service_->requests().back().header("X-API-Key"), key);
  child->send_signal(SIGTERM);
  child->wait(60s);

  // After the service revoked the key, the start says so.
  service_->script("GET", "/api-me", net::testing::Reply::text(401, "Unauthorized"));
  auto again = os::Subprocess::spawn({.argv = {QIRO_BINARY, "--headless"}, .env = env()});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->read_until("sign in again", 60s)) << again->out();
  again->send_signal(SIGTERM);
  again->wait(60s);
}

TEST_F(LoginE2e, AFailedSignInEndsNonZeroAndSaysWhy) {
  struct Case {
    std::string value;
    std::string line;
  } cases[] = {
      {"ada@example.com,wrong",
       R"(Err("{\"kind\":\"http\",\"status\":401,\"message\":\"\\\"Invalid email or password\\\"\"}"))"},
      {"no-comma", R"(Err("The sign-in value must be the e-mail address and the password, separated by a comma"))"},
  };
  for (const auto& c : cases) {
    auto r = run({"--headless", "--login", c.value});
    EXPECT_EQ(r.status.code, 1) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("\n" + c.line + "\n")) << r.out;
    EXPECT_EQ(r.out.find("wrong"), std::string::npos) << r.out;
  }
  // The service down: a network failure, nothing stored.
  const std::string url = service_->base_url();
  service_.reset();
  os::SpawnOptions options{.argv = {QIRO_BINARY, "--login", "a@b.c,x"}};
  options.env = {{"HOME", home_.path().string()}, {"PATH", "/usr/bin:/bin"}, {"QIRO_API_BASE_URL", url}};
  auto r = os::run_process(options, {}, 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 1);
  EXPECT_NE(r->out.find(R"(Err("{\"kind\":\"network\",\"status\":null,)"), std::string::npos) << r->out;
}

// `--serve-nel-cloud` with a stored key: the account's cloud-serving
// preference goes to the service, signed with the key, and the program
// then starts as usual. With the service gone it says the same line and
// starts all the same.
TEST_F(LoginE2e, TheCloudServingSwitchSetsTheAccountsPreferenceAndStartUpGoesOn) {
  ASSERT_EQ(run({"--headless", "--login", "ada@example.com,p,a,ss"}).status.code, 0);
  const std::string key = service_->key_of("ada@example.com").value();
  for (const bool enabled : {true, false}) {
    const size_t before = service_->requests().size();
    auto child = os::Subprocess::spawn(
        {.argv = {QIRO_BINARY, "--headless", "--serve-nel-cloud", enabled ? "true" : "false"}, .env = env()});
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(child->read_until("serve nel cloud", 60s)) << child->out() << child->err();
    EXPECT_TRUE(child->read_until("Headless mode", 60s)) << child->out() << child->err();
    std::vector<net::testing::ReceivedRequest> updates;
    for (size_t i = before; i < service_->requests().size(); ++i) {
      if (service_->requests()[i].path == "/api-me/update") updates.push_back(service_->requests()[i]);
    }
    ASSERT_EQ(updates.size(), 1u) << child->out();
    EXPECT_EQ(updates[0].method, "POST");
    EXPECT_EQ(updates[0].header("X-API-Key"), key);
    EXPECT_EQ(updates[0].body, std::string(R"({"nel_cloud":{"enabled":)") + (enabled ? "true" : "false") + "}}");
    EXPECT_EQ(service_->account("ada@example.com")->nel_cloud, enabled);
    // Printed once the request has completed, before start-up goes on.
    EXPECT_LT(child->out().find("serve nel cloud"), child->out().find("Headless mode")) << child->out();
    child->send_signal(SIGTERM);
    EXPECT_EQ(child->wait(60s).code, 0) << child->out() << child->err();
  }

  const std::string url = service_->base_url();
  service_.reset();
  os::SpawnOptions options{.argv = {QIRO_BINARY, "--headless", "--serve-nel-cloud", "true"}};
  options.env = {{"HOME", home_.path().string()}, {"PATH", "/usr/bin:/bin"}, {"QIRO_API_BASE_URL", url}};
  auto child = os::Subprocess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(child->read_until("serve nel cloud", 60s)) << child->out() << child->err();
  EXPECT_TRUE(child->read_until("Headless mode", 60s)) << child->out() << child->err();
  child->send_signal(SIGTERM);
  EXPECT_EQ(child->wait(60s).code, 0) << child->out() << child->err();
}

// What the process list shows of a running process: its argument memory.
std::string command_line_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// While the service holds the sign-in, the password is gone from the
// program's argument memory; the e-mail address stays, so the process
// list still says what runs. Nor does the list tell the password's length:
// a longer one shows the same.
TEST_F(LoginE2e, ThePasswordLeavesTheProcessListWhileTheSignInRuns) {
  std::vector<std::string> lists;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--headless", "--login", "ada@example.com,s3cret,pass"},
        std::vector<std::string>{"--login=ada@example.com,s3cret,pass"},
        std::vector<std::string>{"--headless", "--login", "ada@example.com,s3cret,pass,and,a,good,deal,more"}}) {
    auto arrived = std::make_shared<std::promise<void>>();
    auto looked = std::make_shared<std::promise<void>>();
    service_->script("POST", "/api-login", [arrived, seen = looked->get_future().share()](const net::testing::ReceivedRequest&) {
      arrived->set_value();
      seen.wait_for(60s);
      return net::testing::Reply::text(401, "\"Invalid email or password\"");
    });
    std::vector<std::string> argv = {QIRO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = os::Subprocess::spawn({.argv = argv, .env = env()});
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(arrived->get_future().wait_for(60s), std::future_status::ready) << child->out() << child->err();
    const std::string shown = command_line_of(child->pid());
    looked->set_value();
    EXPECT_EQ(child->wait(60s).code, 1) << child->out() << child->err();
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("pass"), std::string::npos) << shown;
    EXPECT_NE(shown.find("ada@example.com,"), std::string::npos) << shown;
    EXPECT_TRUE(shown.starts_with(std::string(QIRO_BINARY) + '\0')) << shown;
    std::string listed = shown;
    while (!listed.empty() && listed.back() == '\0') listed.pop_back();
    std::replace(listed.begin(), listed.end(), '\0', ' ');
    lists.push_back(listed);
  }
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0], std::string(QIRO_BINARY) + " --headless --login ada@example.com,***");
  EXPECT_EQ(lists[2], lists[0]);
  EXPECT_EQ(lists[1], std::string(QIRO_BINARY) + " --login=ada@example.com,***");
}

}  // namespace
}  // namespace qiro::app
