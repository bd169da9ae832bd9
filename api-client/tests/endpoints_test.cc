// The account endpoints against the fake web service on 127.0.0.1: what
// goes on the wire (a golden request log), how answers are judged by status
// and content type, the three error body shapes, and where the key goes.
#include <gtest/gtest.h>

#include "qiro/api/farm_api.h"
#include "qiro/api/model_api.h"
#include "qiro/api/network_render_api.h"
#include "qiro/api/worker_api.h"
#include "qiro/api/user_api.h"
#include "qiro/net/testing/fake_web_service.h"
#include "qiro/operations/client_error.h"

namespace qiro::api {
namespace {

using net::testing::FakeAccount;
using net::testing::FakeWebService;
using net::testing::ReceivedRequest;
using net::testing::Reply;
using operations::ApiError;

// A complete user in the service's JSON form. Tests reuse it as a valid body, so that a failure
// must come from the status, the headers or the transport. The display name "Ada" is what the
// content type test looks for after decoding.
constexpr std::string_view kUser =
    R"({"id":"u1","created_at":1,"updated_at":2,"status":"ACTIVE","admin":false,"display_name":"Ada",)"
    R"("verified":true,"credits":{"available":5.0,"reserved":0.0}})";

// Gives every test its own runtime and fake service, so request logs start empty and scripted
// replies do not carry over from one test to the next.
class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(*runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1}));
    service_ = std::move(*FakeWebService::start());
  }
  // Builds a stored-key configuration and points it at the fake service. Pass std::nullopt for a
  // signed-out caller, or a token from a login to act as that account. It reads service_, so it
  // must be called while the service is still there.
  ApiConfiguration config(std::optional<std::string> key = "the-key") {
    auto c = operations::api_configuration_with_key(rt_->executor(), std::move(key)).value();
    c.base_path = service_->base_url();
    return c;
  }
  // Blocks the test thread until the coroutine is done. Requests therefore arrive in the order the
  // test writes them, and temporaries such as config() in run(api_me_get(config())) live long
  // enough, because they last to the end of the full expression.
  template <typename T>
  T run(runtime::Task<T> task) {
    return rt_->block_on(std::move(task));
  }
  // One line per request: method, target, the key and content type when
  // sent, and the body.
  std::string log() const {
    std::string out;
    for (const ReceivedRequest& r : service_->requests()) {
      out += r.method + " " + r.target;
      // The key is written only when the header was sent, so a golden line without " key=" also
      // proves that the key stayed at home.
      if (auto k = r.header("X-API-Key")) out += " key=" + *k;
      if (auto t = r.header("Content-Type")) out += " type=" + *t;
      if (!r.body.empty()) out += " " + r.body;
      out += "\n";
    }
    return out;
  }

  std::unique_ptr<runtime::Runtime> rt_;
  // Held by pointer so that a test can shut the service down halfway, as TransportFailureIsNetwork
  // does.
  std::unique_ptr<FakeWebService> service_;
};

// Calls the account endpoints and the model list once or more and compares the whole log as one
// text. A changed field order, a missing header or an additional request makes it fail.
TEST_F(Endpoints, GoldenRequestLog) {
  // Paths are scripted in their encoded form, as they arrive on the wire: "/users/a%2Fb+c" answers
  // the id "a/b c".
  for (std::string path : {"/api-login", "/api-me", "/api-me/update", "/logout", "/password-reset", "/password-set",
                           "/register", "/users", "/users/a%2Fb+c", "/api-transfer-credits", "/models"}) {
    // Each body must suit the decoder of its endpoint: a token for the login, an array for the
    // list, a catalogue for the models. Calls without a result, such as the logout, get a user as
    // well and succeed because they do not decode it.
    std::string body = path == "/api-login" ? R"({"token":"t"})"
                       : path == "/users"   ? "[" + std::string(kUser) + "]"
                       : path == "/models"  ? R"({"schema_version":2,"pipelines":["SDXL"],"models":[],"lora_groups":{},"lora_groups_by_pipeline":{}})"
                                            : std::string(kUser);
    service_->script("*", path, Reply::text(200, body, "application/json"));
  }
  auto c = config();
  EXPECT_TRUE(run(api_login_post(c, {"a@b.c", "pw", std::nullopt})));
  // Same login with a code. Together with the call before, it shows that an unset code is left out
  // of the JSON rather than sent as null.
  EXPECT_TRUE(run(api_login_post(c, {"a@b.c", "pw", "123"})));
  EXPECT_TRUE(run(api_me_get(c)));
  // An update without changes still sends the body "{}" and its content type, unlike the logout,
  // which has no body at all.
  EXPECT_TRUE(run(api_me_update_post(c, {})));
  EXPECT_TRUE(run(api_me_update_post(c, {.nel_cloud = core::UserNelCloudSettings{true}})));
  EXPECT_TRUE(run(logout_post(c)));
  EXPECT_TRUE(run(password_reset_post(c, {"a@b.c"})));
  EXPECT_TRUE(run(password_set_post(c, {"c0de", "new pw"})));
  EXPECT_TRUE(run(register_post(c, {std::nullopt, "a@b.c", "pw", std::nullopt})));
  EXPECT_TRUE(run(users_get(c, {})));
  // Sets every field of the query, with characters that need escaping: the space in "name x"
  // becomes "+", and "a&b=c" becomes "a%26b%3Dc", so it cannot split into further pairs.
  EXPECT_TRUE(run(users_get(c, {20, 40, "name x", SortDirection::kDesc, "a&b=c"})));
  EXPECT_TRUE(run(users_get(c, {.search = "only"})));
  EXPECT_TRUE(run(users_id_get(c, "a/b c")));
  // The whole number 2 is expected as 2.0 on the wire, because the amount is written as a
  // floating-point number.
  EXPECT_TRUE(run(api_transfer_credits_post(c, {"b@c.d", 2})));
  EXPECT_TRUE(run(models_get(c)));
  EXPECT_EQ(log(),
            "POST /api-login type=application/json {\"email\":\"a@b.c\",\"password\":\"pw\"}\n"
            "POST /api-login type=application/json {\"email\":\"a@b.c\",\"password\":\"pw\",\"code\":\"123\"}\n"
            "GET /api-me key=the-key\n"
            "POST /api-me/update key=the-key type=application/json {}\n"
            "POST /api-me/update key=the-key type=application/json {\"nel_cloud\":{\"enabled\":true}}\n"
            "POST /logout key=the-key\n"
            "POST /password-reset type=application/json {\"email\":\"a@b.c\"}\n"
            "POST /password-set type=application/json {\"code\":\"c0de\",\"new_password\":\"new pw\"}\n"
            "POST /register type=application/json {\"email\":\"a@b.c\",\"password\":\"pw\"}\n"
            "GET /users key=the-key\n"
            "GET /users?limit=20&offset=40&sort_field=name+x&sort_direction=DESC&search=a%26b%3Dc key=the-key\n"
            "GET /users?search=only key=the-key\n"
            "GET /users/a%2Fb+c key=the-key\n"
            "POST /api-transfer-credits key=the-key type=application/json {\"email\":\"b@c.d\",\"amount\":2.0}\n"
            "GET /models\n");
  // These headers are not part of log(), so they are checked here for every request received.
  for (const auto& r : service_->requests()) {
    EXPECT_EQ(r.header("User-Agent"), "OpenAPI-Generator/0.2.1/cpp") << r.target;
    EXPECT_EQ(r.header("Accept"), "*/*") << r.target;
  }
}

// Covers the render job endpoints, including the list forms that differ from the account ones:
// repeated query keys and a required worker id.
TEST_F(Endpoints, NetworkRenderRequestLog) {
  // Made with the serializer itself, so the reply stays a complete job when fields are added to
  // the type.
  const std::string job = core::network_render_to_json(core::NetworkRender{.id = "j1"});
  service_->script("*", "/network-render", Reply::text(200, job, "application/json"));
  service_->script("*", "/network_renders", Reply::text(200, "[" + job + "]", "application/json"));
  service_->script("*", "/network_render_ids", Reply::text(200, R"(["j1","j2"])", "application/json"));
  service_->script("GET", "/network_renders/a%2Fb+c", Reply::text(200, job, "application/json"));
  service_->script("PUT", "/network_renders/a%2Fb+c", Reply::text(204, ""));
  // The delete call has no result to decode, so a plain text body must not turn the success into
  // an error.
  service_->script("DELETE", "/network_renders/a%2Fb+c", Reply::text(200, "ignored"));
  service_->script("*", "/network_renders_ready", Reply::text(200, "[]", "application/json"));
  auto c = config();
  auto created = run(network_render_post(c, {core::Render{}}));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->id, "j1");
  // Zero is a value, not an unset field: offset=0 has to appear in the query.
  EXPECT_TRUE(run(network_renders_get(c, {.limit = 10, .offset = 0})));
  EXPECT_TRUE(run(network_renders_get(c, {.search = "a b", .search_field = "status"})));
  // A list repeats its key once for each element, in order: {"x", "y z"} gives
  // "searches=x&searches=y+z". An empty list adds no pair.
  auto ids = run(network_render_ids_get(c, {.searches = {"x", "y z"}}));
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"j1", "j2"}));
  EXPECT_TRUE(run(network_render_ids_get(c, {.sort_direction = SortDirection::kAsc, .search_fields = {"status"}})));
  EXPECT_TRUE(run(network_renders_id_get(c, "a/b c")));
  EXPECT_TRUE(run(network_renders_id_put(c, "a/b c", {.status = core::NetworkRenderStatus::kRendering, .step = 3})));
  EXPECT_TRUE(run(network_renders_id_delete(c, "a/b c")));
  // The worker id is a separate argument and leads the query, even when the rest is empty. This
  // endpoint spells its search keys "_search" and "_search_field", but limit has no underscore.
  EXPECT_TRUE(run(network_renders_ready_get(c, "w 1", {})));
  EXPECT_TRUE(run(network_renders_ready_get(c, "w1", {.limit = 1, .search = "s", .search_field = "f"})));
  // Serialized with the same function as the request, so the log comparison proves that the body
  // is passed through intact, not that its layout is right.
  const std::string body = core::create_network_render_to_json({core::Render{}});
  EXPECT_EQ(log(),
            "POST /network-render key=the-key type=application/json " + body + "\n"
            "GET /network_renders?limit=10&offset=0 key=the-key\n"
            "GET /network_renders?search=a+b&search_field=status key=the-key\n"
            "GET /network_render_ids?searches=x&searches=y+z key=the-key\n"
            "GET /network_render_ids?sort_direction=ASC&search_fields=status key=the-key\n"
            "GET /network_renders/a%2Fb+c key=the-key\n"
            "PUT /network_renders/a%2Fb+c key=the-key type=application/json {\"status\":\"RENDERING\",\"step\":3}\n"
            "DELETE /network_renders/a%2Fb+c key=the-key\n"
            "GET /network_renders_ready?worker_id=w+1 key=the-key\n"
            "GET /network_renders_ready?worker_id=w1&limit=1&_search=s&_search_field=f key=the-key\n");
  // A list with one bad job fails as a whole.
  service_->script("*", "/network_renders", Reply::text(200, "[" + job + R"(,{"id":1}])", "application/json"));
  auto bad = run(network_renders_get(c, {}));
  ASSERT_FALSE(bad);
  // Alternative 1 of the error is an answer that could not be decoded; alternative 3, used further
  // down, is a refusal that carries a status.
  EXPECT_EQ(bad.error().value.index(), 1u);
}

// Covers the farm endpoints. Their list keys all start with an underscore ("_limit", "_search"),
// unlike those of the workers, so the two query forms must not be merged.
TEST_F(Endpoints, FarmRequestLog) {
  // Written without spaces and in the serializer's field order, because the test compares it as
  // text after a round trip.
  const std::string farm = R"({"id":"f1","created_at":1,"updated_at":2,"status":"ACTIVE","name":"Farm",)"
                           R"("user_ids":[],"farm_access":[],"worker_ids":[]})";
  service_->script("*", "/farm", Reply::text(200, farm, "application/json"));
  service_->script("*", "/farms", Reply::text(200, "[" + farm + "]", "application/json"));
  service_->script("GET", "/farms/f+1", Reply::text(200, farm, "application/json"));
  service_->script("*", "/farm-user", Reply::text(200, ""));
  service_->script("*", "/farm-user-update", Reply::text(200, ""));
  service_->script("PUT", "/farms/f+1", Reply::text(204, ""));
  service_->script("DELETE", "/farms/f+1", Reply::text(204, ""));
  auto c = config();
  auto created = run(farm_post(c, {"Farm", 30}));
  ASSERT_TRUE(created);
  // Decoding and writing back must give the same text, which catches a field that is dropped,
  // renamed or reordered.
  EXPECT_EQ(core::farm_to_json(*created), farm);
  EXPECT_TRUE(run(farm_user_post(c, {"b@c.d", "f1", true})));
  // A false admin flag has to be sent: leaving it out would not tell the service to take the right
  // away.
  EXPECT_TRUE(run(farm_user_update_post(c, {.farm_id = "f1", .user_id = "u2", .admin = false})));
  EXPECT_TRUE(run(farms_get(c, {.limit = 10, .offset = 0})));
  EXPECT_TRUE(run(farms_get(c, {.sort_direction = SortDirection::kDesc, .search = "ACTIVE", .search_field = "status"})));
  EXPECT_TRUE(run(farms_id_get(c, "f 1")));
  EXPECT_TRUE(run(farms_id_put(c, "f 1", {.name = "New"})));
  EXPECT_TRUE(run(farms_id_delete(c, "f 1")));
  EXPECT_EQ(log(),
            "POST /farm key=the-key type=application/json {\"name\":\"Farm\",\"idle_shutdown_secs\":30.0}\n"
            "POST /farm-user key=the-key type=application/json "
            "{\"user_email\":\"b@c.d\",\"farm_id\":\"f1\",\"admin\":true}\n"
            "POST /farm-user-update key=the-key type=application/json "
            "{\"farm_id\":\"f1\",\"user_id\":\"u2\",\"admin\":false}\n"
            "GET /farms?_limit=10&_offset=0 key=the-key\n"
            "GET /farms?_sort_direction=DESC&_search=ACTIVE&_search_field=status key=the-key\n"
            "GET /farms/f+1 key=the-key\n"
            "PUT /farms/f+1 key=the-key type=application/json {\"name\":\"New\"}\n"
            "DELETE /farms/f+1 key=the-key\n");
}

// Covers the worker endpoints, with attention to the idle time, where null and a number are
// different things on the wire.
TEST_F(Endpoints, WorkerRequestLog) {
  const std::string worker = R"({"id":"w1","created_at":1,"updated_at":2,"status":"ACTIVE","kind":"PEER",)"
                             R"("idle_shutdown_secs":null})";
  service_->script("*", "/worker", Reply::text(200, worker, "application/json"));
  service_->script("*", "/workers", Reply::text(200, "[" + worker + "]", "application/json"));
  service_->script("GET", "/workers/w1", Reply::text(200, worker, "application/json"));
  service_->script("PUT", "/workers/w1", Reply::text(204, ""));
  service_->script("DELETE", "/workers/w1", Reply::text(204, ""));
  // The keys mix two styles ("nelCloudPrice" and "maxCount" beside plain lower case) and pool is
  // an explicit null. The round trip below requires both to come back exactly like this.
  const std::string gpus =
      R"({"gpus":[{"id":"g1","name":"A100","pool":null,"manufacturer":"NVIDIA","memory":80,"secure":true,)"
      R"("community":true,"price":{"secure":1.5,"community":1.25},"nelCloudPrice":{"secure":2.0,"community":1.75},)"
      R"("maxCount":{"secure":8,"community":2},"dataCenters":[]}]})";
  service_->script("GET", "/workers/available_cloud_gpus", Reply::text(200, gpus, "application/json"));
  auto c = config();
  // An empty inner optional is a value of its own: it is sent as "idle_shutdown_secs":null. The
  // update below passes 60 and sends 60.0.
  auto created = run(worker_post(c, {.machine_id = "m1", .kind = core::WorkerKind::kPeer,
                                     .idle_shutdown_secs = std::optional<float>()}));
  ASSERT_TRUE(created);
  // The three states of the idle time survive the round trip.
  EXPECT_EQ(core::worker_to_json(*created), worker);
  EXPECT_TRUE(run(workers_get(c, {.search = "a b", .search_field = "machine_id"})));
  EXPECT_TRUE(run(workers_id_get(c, "w1")));
  EXPECT_TRUE(run(workers_id_put(c, "w1", {.name = "n", .idle_shutdown_secs = std::optional<float>(60)})));
  EXPECT_TRUE(run(workers_id_delete(c, "w1")));
  auto offers = run(workers_available_cloud_gpus_get(c));
  ASSERT_TRUE(offers);
  EXPECT_EQ(core::available_cloud_gpus_to_json(*offers), gpus);
  EXPECT_EQ(log(),
            "POST /worker key=the-key type=application/json "
            "{\"machine_id\":\"m1\",\"kind\":\"PEER\",\"idle_shutdown_secs\":null}\n"
            "GET /workers?search=a+b&search_field=machine_id key=the-key\n"
            "GET /workers/w1 key=the-key\n"
            "PUT /workers/w1 key=the-key type=application/json {\"name\":\"n\",\"idle_shutdown_secs\":60.0}\n"
            "DELETE /workers/w1 key=the-key\n"
            "GET /workers/available_cloud_gpus key=the-key\n");
}

// The content type is judged before the body. "application/json" and "+json" types pass, with or
// without parameters; "text/json" and a capitalised spelling do not, although the body is a valid
// user. An absent header counts as application/octet-stream, while an empty one is reported as
// empty. Only then does the parser run, so an empty body under the right type gives an EOF error.
TEST_F(Endpoints, AnswersAreJudgedByContentType) {
  struct Case {
    // No value means that the header is not sent at all; an empty string means that it is sent
    // with nothing in it.
    std::optional<std::string> content_type;
    std::string body;
    std::string error;  // empty: read
  } cases[] = {
      {"application/json", std::string(kUser), ""},
      {"application/json; charset=utf-8", std::string(kUser), ""},
      {"application/problem+json", std::string(kUser), ""},
      {std::nullopt, std::string(kUser),
       "Received `application/octet-stream` content type response that cannot be converted to `models::User`"},
      {"text/plain; charset=utf-8", std::string(kUser),
       "Received `text/plain` content type response that cannot be converted to `models::User`"},
      {"text/json", std::string(kUser),
       "Received `text/json` content type response that cannot be converted to `models::User`"},
      {"Application/JSON", std::string(kUser),
       "Received `Application/JSON` content type response that cannot be converted to `models::User`"},
      {"", std::string(kUser), "Received `` content type response that cannot be converted to `models::User`"},
      {"application/json", "", "EOF while parsing a value at line 1 column 0"},
      {"application/json", R"({"id":"u1"})", "missing field `created_at` at line 1 column 11"},
  };
  for (const auto& c : cases) {
    // The handler runs later, when the request arrives, and stays registered after this round, so
    // it copies the case instead of referring to it.
    service_->script("GET", "/api-me", [c](const ReceivedRequest&) {
      // Built by hand because the header must be absent in one case; the status keeps its default.
      Reply r;
      r.body = c.body;
      if (c.content_type) r.headers.push_back({"Content-Type", *c.content_type});
      return r;
    });
    auto got = run(api_me_get(config()));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.content_type.value_or("(none)");
      EXPECT_EQ(got->display_name, "Ada");
      continue;
    }
    ASSERT_FALSE(got) << c.content_type.value_or("(none)");
    // Checked first because std::get throws when another alternative is held, which would hide the
    // real outcome.
    ASSERT_EQ(got.error().value.index(), 1u);
    EXPECT_EQ(std::get<1>(got.error().value).to_string(), c.error);
  }
}

// Follows error answers through to the forms shown to callers and in diagnostics, then checks
// where success begins.
TEST_F(Endpoints, RefusalsCarryStatusBodyAndEntity) {
  // A 404 whose body is no JSON: no entity; the ApiError keeps the body as
  // message and shows only the status line.
  service_->script("GET", "/users/x", Reply::text(404, "no such user"));
  auto missing = run(users_id_get(config(), "x"));
  ASSERT_FALSE(missing);
  // A refusal keeps the status and the raw body even when the body could not be read as an error
  // entity.
  const auto& refusal = std::get<3>(missing.error().value);
  EXPECT_EQ(refusal.status, 404);
  EXPECT_EQ(refusal.content, "no such user");
  EXPECT_FALSE(refusal.entity);
  ApiError e = ApiError::from_client_error(missing.error());
  EXPECT_EQ(operations::api_error_to_json(e), R"({"kind":"http","status":404,"message":"no such user"})");
  // The display text names only the status, while the body travels in message, so the two can be
  // shown separately.
  EXPECT_EQ(e.display, "error in response: status code 404 Not Found");

  // The three body shapes: a text, an empty array, any other value.
  service_->script("GET", "/api-me", Reply::text(401, R"("Sign in")", "application/json"));
  auto text = run(api_me_get(config()));
  ASSERT_FALSE(text);
  // The diagnostic gives sizes in place of contents. The 9 bytes are the seven characters of Sign
  // in plus the two JSON quotes.
  EXPECT_EQ(operations::client_error_diagnostic(text.error()),
            "ResponseError(ResponseContent { status: 401, content: <9 bytes>, entity: Some(Text(<hidden>)) })");
  service_->script("POST", "/register", Reply::text(409, "[]", "application/json"));
  // Also shows that a signed-out call reports refusals in the same way as one with a key.
  auto empty = run(register_post(config(std::nullopt), {std::nullopt, "a@b.c", "pw", std::nullopt}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(operations::client_error_diagnostic(empty.error()),
            "ResponseError(ResponseContent { status: 409, content: <2 bytes>, entity: Some(Empty) })");
  // An object is neither a text nor an empty array, so it lands in the third shape; {"e":1} is 7
  // bytes long.
  service_->script("POST", "/api-login", Reply::text(500, R"({"e":1})", "application/json"));
  auto unknown = run(api_login_post(config(std::nullopt), {"a", "b", std::nullopt}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(operations::client_error_diagnostic(unknown.error()),
            "ResponseError(ResponseContent { status: 500, content: <7 bytes>, entity: Some(UnknownValue(<hidden>)) })");

  // Statuses below 400 are successes; a 204 without body too.
  service_->script("POST", "/api-transfer-credits", Reply::text(204, ""));
  EXPECT_TRUE(run(api_transfer_credits_post(config(), {"b@c.d", 1})));
  // A 202 is decoded just like a 200: the token has to come out of the body.
  service_->script("POST", "/api-login", Reply::text(202, R"({"token":"t2"})", "application/json"));
  auto accepted = run(api_login_post(config(std::nullopt), {"a", "b", std::nullopt}));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->token, "t2");
}

TEST_F(Endpoints, TransportFailureIsNetwork) {
  // Taken before the shutdown, because config() asks the service for its address.
  auto c = config();
  service_.reset();  // nobody listens on the port any more
  auto got = run(api_me_get(c));
  ASSERT_FALSE(got);
  ApiError e = ApiError::from_client_error(got.error());
  EXPECT_EQ(e.kind, operations::ApiErrorKind::kNetwork);
  // No answer arrived, so there is no status to report; callers must not expect one for this kind
  // of error.
  EXPECT_FALSE(e.status);
  EXPECT_TRUE(e.display.starts_with("error in net: ")) << e.display;
}

// A path id "." or ".." would go out as a dot segment, which servers and
// proxies remove ("/farms/.." read as "/"): every endpoint with a path id
// refuses it as a failure to build the request, and nothing is sent. The
// ids the service gives the background tasks pass here too.
TEST_F(Endpoints, DotSegmentIdsAreNeverSent) {
  auto c = config();
  // Form encoding leaves dots as they are, so escaping alone would not keep these two ids out of
  // the path.
  for (const std::string id : {".", ".."}) {
    // An ASSERT inside a lambda leaves only the lambda, so the remaining endpoints are still
    // checked after one fails.
    auto http_refusal = [&](const auto& result) {
      ASSERT_FALSE(result) << id;
      ApiError e = ApiError::from_client_error(result.error());
      EXPECT_EQ(e.kind, operations::ApiErrorKind::kNetwork) << id;
      // A dead connection has the same error kind, so the text is what shows that the id was the
      // reason.
      EXPECT_NE(e.display.find("dot segment"), std::string::npos) << e.display;
    };
    http_refusal(run(users_id_get(c, id)));
    http_refusal(run(farms_id_get(c, id)));
    http_refusal(run(farms_id_put(c, id, {})));
    http_refusal(run(farms_id_delete(c, id)));
    http_refusal(run(workers_id_get(c, id)));
    http_refusal(run(workers_id_put(c, id, {})));
    http_refusal(run(workers_id_delete(c, id)));
    http_refusal(run(network_renders_id_get(c, id)));
    http_refusal(run(network_renders_id_put(c, id, {})));
    http_refusal(run(network_renders_id_delete(c, id)));
  }
  // The empty log proves that the refusal came before anything was sent, for both ids and all the
  // calls above.
  EXPECT_EQ(log(), "");
}

// Uses two listeners on different ports, which makes them different origins for the same host.
TEST_F(Endpoints, KeyNeverReachesAnotherOrigin) {
  // A stored-key configuration follows the redirect but drops the key at
  // the second listener; the authenticated one follows nothing and judges
  // the 3xx answer itself.
  auto elsewhere = std::move(*FakeWebService::start());
  elsewhere->script("GET", "/api-me", Reply::text(200, std::string(kUser), "application/json"));
  service_->script("GET", "/api-me", Reply::redirect(302, elsewhere->base_url() + "/api-me"));
  auto followed = run(api_me_get(config()));
  ASSERT_TRUE(followed);
  // One request at the second listener proves that the redirect was followed; without this check,
  // a missing key there would prove nothing.
  ASSERT_EQ(elsewhere->requests().size(), 1u);
  EXPECT_FALSE(elsewhere->requests()[0].header("X-API-Key"));

  // Derived from the same stored-key configuration, so the difference in behaviour comes from this
  // step and not from the key.
  auto authenticated = operations::authenticated_api_configuration(config(), rt_->executor()).value();
  auto unfollowed = run(api_me_get(authenticated));
  ASSERT_FALSE(unfollowed);
  // A 302 is below 400 and is therefore not a refusal. It goes on to the decoder, which stops at
  // the missing content type.
  EXPECT_EQ(std::get<1>(unfollowed.error().value).message,
            "Received `application/octet-stream` content type response that cannot be converted to `models::User`");
  // Still one, the request from the first half: the authenticated call did not go to the second
  // listener.
  EXPECT_EQ(elsewhere->requests().size(), 1u);
  EXPECT_EQ(service_->requests().back().header("X-API-Key"), "the-key");
  EXPECT_EQ(service_->requests().back().header("Cache-Control"), "no-store");

  // A change that was redirected and not followed did not happen.
  service_->script("PUT", "/farms/f", Reply::redirect(307, elsewhere->base_url() + "/farms/f"));
  // Built by hand to run the call without a result directly. Having no body to decode, it would
  // have nothing to fail on, so the unfollowed 307 must come back as a refusal with its status.
  EndpointCall put{.method = net::Method::kPut, .path = "/farms/f", .json_body = "{}", .keyed = true};
  auto changed = run(call_endpoint<operations::FarmsIdPutError>(authenticated, std::move(put)));
  ASSERT_FALSE(changed);
  EXPECT_EQ(std::get<3>(changed.error().value).status, 307);
}

// Walks through a session without scripted replies, so the fake's own account logic answers: a
// wrong password, a login, a transfer, a logout and a password reset.
TEST_F(Endpoints, AccountFlowAgainstTheFake) {
  service_->add_account(FakeAccount{.id = "u7", .email = "ada@example.com", .password = "pw,with,commas",
                                    .display_name = "Ada", .available = 10});
  service_->add_account(FakeAccount{.id = "u8", .email = "bob@example.com", .password = "x", .display_name = "Bob"});
  auto wrong = run(api_login_post(config(std::nullopt), {"ada@example.com", "nope", std::nullopt}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(std::get<3>(wrong.error().value).status, 401);

  auto login = run(api_login_post(config(std::nullopt), {"ada@example.com", "pw,with,commas", std::nullopt}));
  ASSERT_TRUE(login);
  // The login token serves as the API key from here on; each call gets a fresh configuration made
  // from it.
  auto me = run(api_me_get(config(login->token)));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->id, "u7");
  EXPECT_TRUE(run(api_transfer_credits_post(config(login->token), {"bob@example.com", 4})));
  // Looks at the fake's state rather than at the answer: Bob was added without credits being set
  // and now has the 4 that Ada sent out of her 10.
  EXPECT_EQ(service_->account("bob@example.com")->available, 4);
  EXPECT_TRUE(run(logout_post(config(login->token))));
  // The same token worked a few lines above, so the 401 shows that the logout ended it on the
  // service's side.
  EXPECT_EQ(std::get<3>(run(api_me_get(config(login->token))).error().value).status, 401);

  EXPECT_TRUE(run(password_reset_post(config(std::nullopt), {"ada@example.com"})));
  // Read straight from the fake, in place of the message that would carry the code to the user.
  auto code = service_->reset_code("ada@example.com");
  ASSERT_TRUE(code);
  EXPECT_TRUE(run(password_set_post(config(std::nullopt), {*code, "fresh"})));
  // The last step proves that the new password took effect, not merely that the call was accepted.
  EXPECT_TRUE(run(api_login_post(config(std::nullopt), {"ada@example.com", "fresh", std::nullopt})));
}

// Stands outside the fixture because it needs a service started with certificates and a client
// that trusts them.
TEST(EndpointsTls, SignInOverTls) {
  auto certs = net::testing::make_test_certificates().value();
  net::testing::ServerOptions options;
  // The options hold only a pointer, so certs is declared before the service and outlives it.
  options.tls = &certs;
  auto service = std::move(*FakeWebService::start(options));
  service->add_account(FakeAccount{.email = "a@b.c", .password = "pw", .display_name = "A"});
  auto rt = std::move(*runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1}));
  net::ClientOptions client_options;
  // The test certificates come from an authority made for this run, which no system store knows;
  // without this entry the handshake would fail.
  client_options.tls.extra_ca_pem = certs.ca_pem;
  ApiConfiguration c{service->base_url(), std::string(operations::kApiUserAgent),
                     net::Client::create(rt->executor(), client_options).value(), std::nullopt};
  // Makes sure that the service really speaks TLS; over plain HTTP the rest would pass and prove
  // nothing.
  ASSERT_TRUE(c.base_path.starts_with("https://"));
  auto login = rt->block_on(api_login_post(c, {"a@b.c", "pw", std::nullopt}));
  ASSERT_TRUE(login);
  c.api_key = operations::ApiKey{std::nullopt, login->token};
  // The call below succeeds only if the added authority is carried over into the authenticated
  // configuration, so this also checks that step.
  auto authenticated = operations::authenticated_api_configuration(c, rt->executor()).value();
  auto me = rt->block_on(api_me_get(authenticated));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->email, "a@b.c");
}

}  // namespace
}  // namespace qiro::api
