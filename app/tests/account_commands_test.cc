// The account commands through the command dispatcher against the fake web
// service on 127.0.0.1: what each sends, what it answers, and what it
// changes locally (the settings record, the profile image file).
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "command_support.h"
#include "qiro/core/queue_db.h"
#include "qiro/net/testing/fake_web_service.h"
#include "qiro/operations/configuration.h"
#include "vask/database.h"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;
using net::testing::FakeAccount;
using net::testing::FakeWebService;
using net::testing::Reply;
using testing::CommandHost;
using testing::err;
using testing::ok;

// Runs each test against a fresh fake service and a fresh command host. The tests call commands
// through host_, then check three sides: the answer, the requests the service recorded, and the
// local settings or files.
class AccountCommands : public ::testing::Test {
 protected:
  // host_ is a member, so it already exists when this points the API variable at the fake service.
  // The commands must therefore look the address up later than the host's construction.
  void SetUp() override {
    service_ = std::move(*FakeWebService::start());
    ::setenv(operations::kApiBasePathVariable, service_->base_url().c_str(), 1);
    // An ordinary account with 10 credits and a three-byte profile image. The second account is an
    // admin and is given no credits, which the transfer tests count on.
    service_->add_account(FakeAccount{.id = "u7", .email = "ada@example.com", .password = "secret",
                                      .display_name = "Ada", .available = 10, .profile_image = "\x01\x02\x03"});
    service_->add_account(
        FakeAccount{.id = "u8", .email = "root@example.com", .password = "r", .display_name = "Root", .admin = true});
  }
  // The variable belongs to the whole process, so it is removed to keep it from reaching other
  // tests.
  void TearDown() override { ::unsetenv(operations::kApiBasePathVariable); }

  // Reads the record straight from the database, so it shows the real key and not the masked form
  // the page gets. It is empty when nobody is signed in.
  std::string stored_key() { return core::settings_get(host_.system_db())->tovanel_settings.api_key; }
  // Email and password are pasted into the JSON unescaped, so they must hold no quotes or
  // backslashes. A failed ASSERT here leaves only this helper; the calling test runs on.
  void sign_in(const std::string& email, const std::string& password) {
    ASSERT_EQ(host_.call("api_login", R"({"input":{"email":")" + email + R"(","password":")" + password + R"("}})"),
              ok("null"));
  }
  // Needs at least one recorded request and a live service_, because back() on an empty list is
  // undefined. The same goes for last_key.
  std::string last_target() { return service_->requests().back().target; }
  std::optional<std::string> last_key() { return service_->requests().back().header("X-API-Key"); }

  // Declared before host_, so it is destroyed after it and the host never outlives the service it
  // talks to.
  std::unique_ptr<FakeWebService> service_;
  CommandHost host_;
};

// Follows one account through a failed sign-in, a good one, an account query and the sign-out,
// checking the stored record after the steps that may change it.
TEST_F(AccountCommands, SignInAndOut) {
  // A settings change of the page survives the sign-in.
  auto settings = core::settings_get(host_.system_db()).value();
  settings.comfy_url = "http://127.0.0.1:9999";
  ASSERT_TRUE(core::settings_put(host_.system_db(), settings));

  // The service's error body is itself a JSON string, and its quotes are kept in the message,
  // hence the escaped quotes inside it.
  EXPECT_EQ(host_.call("api_login", R"({"input":{"email":"ada@example.com","password":"wrong"}})"),
            err(R"({"kind":"http","status":401,"message":"\"Invalid email or password\""})"));
  // A refused sign-in must leave no key behind.
  EXPECT_EQ(stored_key(), "");
  sign_in("ada@example.com", "secret");
  const std::string key = *service_->key_of("ada@example.com");
  EXPECT_EQ(stored_key(), key);
  // The sign-in must change the key inside the existing record, not write a new record over it.
  EXPECT_EQ(core::settings_get(host_.system_db())->comfy_url, "http://127.0.0.1:9999");
  // The sign-in sent no key and only the two fields.
  EXPECT_FALSE(service_->requests().back().header("X-API-Key"));
  EXPECT_EQ(service_->requests().back().body, R"({"email":"ada@example.com","password":"secret"})");

  // The page sees that someone is signed in, never the key.
  auto page = host_.call("get_qiro_settings");
  ASSERT_TRUE(page.ok);
  // Searches the whole answer, so the key may not appear under another field either.
  EXPECT_EQ(page.json.find(key), std::string::npos);
  EXPECT_NE(page.json.find(R"("api_key":"********")"), std::string::npos) << page.json;

  auto me = host_.call("api_get_me");
  ASSERT_TRUE(me.ok) << me.json;
  EXPECT_EQ(me.json, FakeWebService::user_json(*service_->account("ada@example.com")));
  EXPECT_EQ(last_key(), key);

  EXPECT_EQ(host_.call("api_logout"), ok("null"));
  EXPECT_EQ(last_target(), "/logout");
  EXPECT_EQ(last_key(), key);  // so the service revokes it
  // The sign-out resets the entire record, not just the key, so the comfy_url set above goes too.
  EXPECT_EQ(core::settings_get(host_.system_db()).value(), core::qiro_settings_default());
  EXPECT_FALSE(service_->key_of("ada@example.com"));
  // With no key stored the mask must vanish as well, since the page takes it as the sign of
  // someone being signed in.
  EXPECT_EQ(host_.call("get_qiro_settings").json.find("********"), std::string::npos);
  // Signed out, the page's account check is answered here.
  const size_t sent = service_->requests().size();
  EXPECT_EQ(host_.call("api_get_me"), err(R"({"kind":"http","status":401,"message":"Sign in to continue"})"));
  EXPECT_EQ(service_->requests().size(), sent);
}

// Commands that act for an account must stop before the network when no key is stored. The first
// two answer with ApiError JSON, the other three with plain text, so the table holds the exact
// answer for each.
TEST_F(AccountCommands, NobodySignedInSendsNothingOnTheAccountsBehalf) {
  const std::string signed_out = R"({"kind":"http","status":401,"message":"Sign in to continue"})";
  struct Case {
    std::string name;
    std::string args;
    CommandAnswer answer;
  } cases[] = {
      {"api_get_me", "", err(signed_out)},
      {"worker_available_cloud_gpus", "", err(signed_out)},
      {"api_update_me", R"({"input":{"display_name":"Eve"}})", err("Sign in to continue")},
      {"api_transfer_credit", R"({"input":{"email":"root@example.com","amount":4}})", err("Sign in to continue")},
      {"get_all_users", R"({"limit":5})", err("Sign in to continue")},
  };
  for (const auto& c : cases) EXPECT_EQ(host_.call(c.name, c.args), c.answer) << c.name;
  // The streamed text is evaluated only when the check fails, that is when the list is not empty,
  // so front() is valid there.
  EXPECT_TRUE(service_->requests().empty()) << service_->requests().front().target;
  // The refused transfer of 4 must not have reached the receiver, whose balance started at 0.
  EXPECT_EQ(service_->account("root@example.com")->available, 0);

  // What carries no key still goes to the service, which decides.
  EXPECT_EQ(host_.call("api_get_user_by_id", R"({"id":"u8"})"), err("error in response: status code 401 Unauthorized"));
  EXPECT_EQ(host_.call("request_reset_password", R"({"input":{"email":"ada@example.com"}})"), ok("null"));
  // The table above sent nothing, so exactly these two calls are on record and index 0 is the user
  // lookup.
  ASSERT_EQ(service_->requests().size(), 2u);
  EXPECT_EQ(service_->requests()[0].target, "/users/u8");
}

// The cloud GPU offers: what passes the page's number range, the failures
// as ApiError JSON, and nothing sent when the settings cannot be read.
TEST_F(AccountCommands, CloudGpuOffers) {
  sign_in("ada@example.com", "secret");
  const std::string key = *service_->key_of("ada@example.com");
  // The numbers come in as text and are pasted as they stand, so no conversion in the test can
  // round a value at the edge of the range.
  auto offers = [](std::string memory, std::string price) {
    return R"({"gpus":[{"id":"g1","name":"A100","pool":null,"manufacturer":"NVIDIA","memory":)" + memory +
           R"(,"secure":true,"community":false,"price":{"secure":)" + price +
           R"(,"community":1.25},"nelCloudPrice":{"secure":2.0,"community":1.75},)"
           R"("maxCount":{"secure":8,"community":2},"dataCenters":[]}]})";
  };
  // The largest safe integer is 2^53 - 1 = 9007199254740991. That value passes, one more fails,
  // and so does -9007199254740992. The limit holds for prices as well: 1e16 is above it although
  // it is written as a floating-point number.
  const std::string too_large =
      R"({"kind":"boundary","status":null,"message":"API integer exceeds JavaScript's safe number range"})";
  // Accepted bodies are expected back character for character. The last case has a valid JSON body
  // but the wrong content type, so the type alone is enough to refuse it.
  struct Case {
    Reply reply;
    CommandAnswer answer;
  } cases[] = {
      {Reply::text(200, R"({"gpus":[]})", "application/json"), ok(R"({"gpus":[]})")},
      {Reply::text(200, offers("9007199254740991", "0.25"), "application/json"),
       ok(offers("9007199254740991", "0.25"))},
      {Reply::text(200, offers("9007199254740992", "0.25"), "application/json"), err(too_large)},
      {Reply::text(200, offers("-9007199254740992", "0.25"), "application/json"), err(too_large)},
      {Reply::text(200, offers("80", "1e16"), "application/json"), err(too_large)},
      {Reply::text(401, R"({"detail":"revoked"})", "application/json"),
       err(R"({"kind":"http","status":401,"message":"{\"detail\":\"revoked\"}"})")},
      {Reply::text(200, R"({"gpus":[]})", "text/plain"),
       err(R"({"kind":"json","status":null,"message":"Received `text/plain` content type response that cannot )"
           R"(be converted to `models::AvailableCloudGpus`"})")},
  };
  for (const auto& c : cases) {
    // Scripted anew for each case, so each call meets its own reply.
    service_->script("GET", "/workers/available_cloud_gpus", c.reply);
    EXPECT_EQ(host_.call("worker_available_cloud_gpus"), c.answer) << c.reply.body;
    EXPECT_EQ(last_target(), "/workers/available_cloud_gpus");
    // The key goes along in each case, including the one answered with 401: a refusal by the
    // service does not sign the user out here.
    EXPECT_EQ(last_key(), key);
  }

  // A settings record that cannot be read: nothing is sent.
  {
    // Writes below the settings functions, which would only store a well-formed record.
    auto tx = host_.system_db().begin_write();
    ASSERT_TRUE(tx.has_value());
    {
      const vask::TableSpec settings{"qiro_settings", vask::key_str(),
                                     vask::value_user_defined("Bincode<qiro_core::entities::qiro_api::QiroSettings>")};
      // The inner block ends the table handle's life before the transaction is committed.
      auto table = (*tx)->open_table(settings);
      ASSERT_TRUE(table.has_value());
      // Three bytes that do not decode as a settings record take the place of the one the sign-in
      // stored.
      ASSERT_TRUE(table->insert(vask::as_bytes("qiro"), std::vector<uint8_t>{9, 9, 9}).has_value());
    }
    ASSERT_TRUE((*tx)->commit().has_value());
  }
  const size_t sent = service_->requests().size();
  EXPECT_EQ(host_.call("worker_available_cloud_gpus"),
            err(R"({"kind":"configuration","status":null,"message":"Could not load API settings"})"));
  // An unreadable record is a configuration error, not a signed-out state, and without a key
  // nothing may be sent.
  EXPECT_EQ(service_->requests().size(), sent);
}

// The local sign-out must not depend on the service: the command reports the network failure, yet
// the key is gone afterwards.
TEST_F(AccountCommands, SignOutStandsWhenTheServiceIsDown) {
  sign_in("ada@example.com", "secret");
  // Destroys the fake service, so nothing answers at its address. From here on last_target and
  // last_key may not be used, as they go through this pointer.
  service_.reset();
  auto answer = host_.call("api_logout");
  ASSERT_FALSE(answer.ok);
  // The error is a JSON string whose text is ApiError JSON, hence the escaped quotes. Only its
  // start is compared, because the rest depends on how the connection failed.
  EXPECT_TRUE(answer.json.starts_with(R"("{\"kind\":\"network\",\"status\":null,)")) << answer.json;
  EXPECT_EQ(stored_key(), "");
}

// The two profile commands differ on purpose in this test: api_get_me refuses numbers beyond the
// safe range, while api_update_me passes the same record through.
TEST_F(AccountCommands, OwnProfileAndTheSafeIntegerCheck) {
  sign_in("ada@example.com", "secret");
  struct Case {
    std::string available;
    bool safe;
  } cases[] = {{"12.5", true}, {"9007199254740991.0", true}, {"9007199254740992.0", false}};
  // The credits are floating-point numbers, so the limit applies to the value and not to an
  // integer type: 9007199254740991.0 passes and 9007199254740992.0 does not.
  for (const auto& c : cases) {
    std::string user = R"({"id":"u7","created_at":1,"updated_at":2,"status":"ACTIVE","admin":false,)"
                       R"("display_name":"Ada","verified":true,"credits":{"available":)" +
                       c.available + R"(,"reserved":0.0}})";
    // Both routes get the same record, so a difference in the answers can only come from the
    // commands.
    service_->script("GET", "/api-me", Reply::text(200, user, "application/json"));
    service_->script("POST", "/api-me/update", Reply::text(200, user, "application/json"));
    auto me = host_.call("api_get_me");
    EXPECT_EQ(me.ok, c.safe) << c.available << " " << me.json;
    if (!c.safe) {
      EXPECT_EQ(me, err(R"({"kind":"boundary","status":null,"message":"API integer exceeds JavaScript's safe number range"})"));
    }
    // The update answers the record as it came.
    EXPECT_EQ(host_.call("api_update_me", R"({"input":{}})"), ok(user));
  }
  // An input without fields is sent as an empty object: fields not given are left out, not sent as
  // null.
  EXPECT_EQ(service_->requests().back().body, "{}");
  service_->script("POST", "/api-me/update", Reply::text(422, R"({"detail":"bad"})", "application/json"));
  EXPECT_EQ(host_.call("api_update_me", R"({"input":{"nel_cloud":{"enabled":true}}})"),
            err("error in response: status code 422 Unprocessable Entity"));
  // Only the field that was given is sent, and the nested object arrives unchanged. The error
  // above carries the status line alone, without the service's body.
  EXPECT_EQ(service_->requests().back().body, R"({"nel_cloud":{"enabled":true}})");
  // The wrong content type is refused before the body matters, and the message names the type the
  // body was meant to become.
  service_->script("GET", "/api-me", Reply::text(200, "{}", "text/plain"));
  EXPECT_EQ(host_.call("api_get_me"),
            err(R"({"kind":"json","status":null,"message":"Received `text/plain` content type response that cannot be converted to `models::User`"})"));
}

// Signed in first, so that the missing key on the requests below is the commands' choice and not
// just the lack of a stored one.
TEST_F(AccountCommands, RegistrationAndPasswordReset) {
  sign_in("ada@example.com", "secret");
  auto user = host_.call("api_register", R"({"input":{"email":"new@example.com","password":"pw1"}})");
  ASSERT_TRUE(user.ok) << user.json;
  EXPECT_NE(user.json.find(R"("email":"new@example.com")"), std::string::npos);
  EXPECT_FALSE(last_key());
  EXPECT_EQ(service_->requests().back().body, R"({"email":"new@example.com","password":"pw1"})");
  // The same input a second time: the first call really created the account, so the service
  // reports a conflict.
  EXPECT_EQ(host_.call("api_register", R"({"input":{"email":"new@example.com","password":"pw1"}})"),
            err("error in response: status code 409 Conflict"));

  // Both password commands leave the stored key at home.
  EXPECT_EQ(host_.call("request_reset_password", R"({"input":{"email":"new@example.com"}})"), ok("null"));
  EXPECT_FALSE(last_key());
  // Taken from the service directly, standing in for the message a user would receive.
  auto code = service_->reset_code("new@example.com");
  ASSERT_TRUE(code);
  // A wrong code fails, and the real one must still work after it.
  EXPECT_EQ(host_.call("set_password", R"({"input":{"code":"nope","new_password":"pw2"}})"),
            err("error in response: status code 400 Bad Request"));
  EXPECT_EQ(host_.call("set_password", R"({"input":{"code":")" + *code + R"(","new_password":"pw2"}})"),
            ok("null"));
  EXPECT_FALSE(last_key());
  // Checked in the service's own record, as the command answers only null.
  EXPECT_EQ(service_->account("new@example.com")->password, "pw2");

  // A malformed argument is refused before anything is sent.
  const size_t sent = service_->requests().size();
  // The error names the argument, the command and the first missing field. The misspelt "mail" is
  // not what it complains about.
  EXPECT_EQ(host_.call("request_reset_password", R"({"input":{"mail":"a"}})"),
            err("invalid args `input` for command `request_reset_password`: missing field `email`"));
  EXPECT_EQ(host_.call("api_login", R"({"input":{}})"),
            err("invalid args `input` for command `api_login`: missing field `email`"));
  EXPECT_EQ(service_->requests().size(), sent);
}

// Covers the same commands for an ordinary account and then for an admin, since who may list users
// is decided by the service.
TEST_F(AccountCommands, UsersAndCredits) {
  sign_in("ada@example.com", "secret");
  // Called without arguments: all of them are optional, and the 403 comes from the service because
  // u7 is no admin.
  EXPECT_EQ(host_.call("get_all_users"), err("error in response: status code 403 Forbidden"));
  EXPECT_EQ(host_.call("api_get_user_by_id", R"({"id":"a/b c"})"),
            err("error in response: status code 404 Not Found"));
  // The slash is encoded as %2F, so the ID stays one path segment and cannot address another
  // route. The space becomes a plus sign.
  EXPECT_EQ(last_target(), "/users/a%2Fb+c");
  EXPECT_TRUE(last_key());
  auto root = host_.call("api_get_user_by_id", R"({"id":"u8"})");
  EXPECT_EQ(root, ok(FakeWebService::user_json(*service_->account("root@example.com"))));

  EXPECT_EQ(host_.call("api_transfer_credit", R"({"input":{"email":"root@example.com","amount":4}})"), ok("null"));
  // The amount goes out as a floating-point number, so the page's 4 is sent as 4.0.
  EXPECT_EQ(service_->requests().back().body, R"({"email":"root@example.com","amount":4.0})");
  EXPECT_EQ(service_->account("root@example.com")->available, 4);
  // After the first transfer u7 has 10 - 4 = 6 credits, so 400 is more than it can give and the
  // service refuses.
  EXPECT_EQ(host_.call("api_transfer_credit", R"({"input":{"email":"root@example.com","amount":400}})"),
            err("error in response: status code 400 Bad Request"));

  // Signing in without signing out first replaces the stored key, and the calls below run as the
  // admin.
  sign_in("root@example.com", "r");
  auto all = host_.call("get_all_users", R"({"limit":20,"offset":40,"sortDirection":"DESC","search":"a b"})");
  ASSERT_TRUE(all.ok) << all.json;
  // There are only two accounts, yet the list is not empty at offset 40: the fake service does not
  // apply the paging, so the parameters are checked through the request target instead.
  EXPECT_TRUE(all.json.starts_with(R"([{"id":"u7",)")) << all.json;
  // The page's sortDirection becomes sort_direction in the query, and the space in the search text
  // is sent as a plus sign.
  EXPECT_EQ(last_target(), "/users?limit=20&offset=40&sort_direction=DESC&search=a+b");
  // The direction is checked against its two exact spellings while the arguments are parsed.
  EXPECT_EQ(host_.call("get_all_users", R"({"sortDirection":"down"})"),
            err("invalid args `sortDirection` for command `get_all_users`: unknown variant `down`, expected `ASC` or `DESC`"));
}

// The image command both returns the bytes as a JSON list and writes them to a file. The test
// checks the good case, then replies that must leave no file, then a file name that tries to climb
// out of the folder.
TEST_F(AccountCommands, ProfileImageLandsSafely) {
  const fs::path folder = fs::path(host_.root()) / "renders" / "profile-images";
  // The account's image bytes 0x01 0x02 0x03 come back as the numbers 1, 2 and 3.
  EXPECT_EQ(host_.call("api_get_profile_image", R"({"id":"u7"})"), ok("[1,2,3]"));
  EXPECT_EQ(last_target(), "/profile_image/u7");
  // Nobody has signed in during this test, so the image can be fetched without a key.
  EXPECT_FALSE(last_key());
  std::ifstream in(folder / "u7.png", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\x01\x02\x03");

  // An empty error means that only the failure is checked and not its text.
  struct Case {
    Reply reply;
    std::string error;
  } cases[] = {
      {[] {
         Reply r = Reply::text(200, "\x89PNG raw", "image/png");
         r.headers.push_back({"Content-Disposition", "attachment; filename=\"raw.png\""});
         return r;
       }(),
       ""},
      {Reply::text(200, "[1,2]", "application/json"), "The profile image answer names no file"},
      {Reply::text(404, "no such user"), "no such user"},
      {Reply::text(500, ""), ""},
      {[] {
         // 256 does not fit in a byte, so the list is refused as a whole, although its first
         // element is valid and a file name is given.
         Reply r = Reply::text(200, "[1,256]", "application/json");
         r.headers.push_back({"Content-Disposition", "attachment; filename=\"big.png\""});
         return r;
       }(),
       "The profile image is not a list of bytes"},
  };
  for (auto& c : cases) {
    service_->script("GET", "/profile_image/x", c.reply);
    auto answer = host_.call("api_get_profile_image", R"({"id":"x"})");
    ASSERT_FALSE(answer.ok) << answer.json;
    if (!c.error.empty()) {
      EXPECT_EQ(answer, err(c.error));
    }
  }
  // Nothing but the first image was written, and no temporary file stays.
  std::vector<std::string> names;
  // Directory order is unspecified, but the comparison is exact because a single name is expected.
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"u7.png"});

  // A name with a folder part is reduced to a plain name inside the folder.
  Reply escape = Reply::text(200, "[7]", "application/json");
  // Taken literally, two steps up from renders/profile-images would place the file directly in the
  // host's root.
  escape.headers.push_back({"Content-Disposition", "attachment; filename=\"../../escape.png\""});
  service_->script("GET", "/profile_image/x", escape);
  EXPECT_EQ(host_.call("api_get_profile_image", R"({"id":"x"})"), ok("[7]"));
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file();
  // The first image plus the new one: the file was written inside the folder and not dropped.
  EXPECT_EQ(files, 2u);
  EXPECT_FALSE(fs::exists(fs::path(host_.root()) / "escape.png"));
  // One folder up is checked as well, in case only part of the path was removed.
  EXPECT_FALSE(fs::exists(fs::path(host_.root()) / "renders" / "escape.png"));
}

}  // namespace
}  // namespace qiro::app
