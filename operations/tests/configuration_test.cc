// The web-service configuration: when it counts as signed in, and what the
// authenticated client sends to a loopback service and to other origins.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "qiro/net/testing/test_server.h"
#include "qiro/operations/configuration.h"

namespace qiro::operations {
namespace {

using net::testing::Reply;
using net::testing::TestServer;

// Each test gets a fresh runtime with two worker threads. Its executor drives the clients under
// test, and its block_on lets an ordinary test body wait for a coroutine.
class Configuration : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1}));
  }
  // Unwraps with value(), so a configuration that cannot be built ends the test here instead of
  // yielding a half-made one.
  ApiConfiguration with_key(std::optional<std::string> key) {
    return api_configuration_with_key(runtime_->executor(), std::move(key)).value();
  }
  // Blocks the test thread until the answer arrives. A failed send is recorded as a test failure
  // and gives a default response, so the caller's later checks still run without dereferencing an
  // error.
  net::Response get(const ApiConfiguration& config, std::string url, net::Headers headers = {}) {
    net::Request request{.url = std::move(url), .headers = std::move(headers)};
    auto response = runtime_->block_on(config.client->send(std::move(request)));
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    return response ? *response : net::Response{};
  }
  std::unique_ptr<runtime::Runtime> runtime_;
};

// Runs every key through both api_key_header_value and authenticated_api_configuration, which must
// agree on what counts as signed in.
TEST_F(Configuration, KeyHeaderValue) {
  // Absent, empty and unsendable keys all end in this same error, so a caller cannot tell them
  // apart.
  const ApiError signed_out = ApiError::http(401, kSignInMessage);
  // An empty key is signed out even with a prefix. A prefix is joined by one space, so "Bearer"
  // and "k-123" give "Bearer k-123". Spaces, tabs and non-ASCII bytes pass unchanged, while a line
  // feed, carriage return, NUL or DEL refuses the value, also when it sits in the prefix. The NUL
  // case passes its length explicitly, because the literal alone would stop at "a" and be a valid
  // key.
  struct Case {
    std::optional<ApiKey> key;
    std::optional<std::string> value;  // none: not signed in
  } cases[] = {
      {std::nullopt, std::nullopt},
      {ApiKey{std::nullopt, ""}, std::nullopt},
      {ApiKey{"Bearer", ""}, std::nullopt},
      {ApiKey{std::nullopt, "k-123"}, "k-123"},
      {ApiKey{"Bearer", "k-123"}, "Bearer k-123"},
      {ApiKey{std::nullopt, " spaced "}, " spaced "},
      {ApiKey{std::nullopt, "a\tb"}, "a\tb"},
      {ApiKey{std::nullopt, "caf\xC3\xA9\xFF"}, "caf\xC3\xA9\xFF"},
      {ApiKey{std::nullopt, "a\nb"}, std::nullopt},
      {ApiKey{std::nullopt, "a\rb"}, std::nullopt},
      {ApiKey{std::nullopt, std::string("a\0b", 3)}, std::nullopt},
      {ApiKey{std::nullopt, "a\x7f"}, std::nullopt},
      {ApiKey{"Bad\n", "k"}, std::nullopt},
  };
  for (const auto& c : cases) {
    ApiConfiguration config;
    config.api_key = c.key;
    auto value = api_key_header_value(config);
    EXPECT_EQ(value.has_value(), c.value.has_value()) << (c.key ? c.key->key : "(none)");
    if (value) {
      // The check above does not stop the test, so c.value may be empty here. Comparing optionals
      // reports that mismatch instead of dereferencing nothing.
      EXPECT_EQ(std::optional<std::string>(*value), c.value);
    } else {
      EXPECT_EQ(value.error(), signed_out);
    }
    auto authenticated = authenticated_api_configuration(config, runtime_->executor());
    EXPECT_EQ(authenticated.has_value(), c.value.has_value());
    if (!authenticated) {
      EXPECT_EQ(authenticated.error(), signed_out);
    }
  }
}

TEST_F(Configuration, BuiltWithOrWithoutKey) {
  EXPECT_EQ(default_api_configuration(runtime_->executor()).value().api_key.has_value(), false);
  EXPECT_FALSE(with_key(std::nullopt).api_key);
  // An empty key is stored as given, not turned into no key; only building the header value treats
  // it as signed out.
  const auto empty = with_key("");
  ASSERT_TRUE(empty.api_key);
  EXPECT_EQ(empty.api_key->key, "");
  EXPECT_EQ(empty.user_agent, std::string(kApiUserAgent));

  // The base address is a setting, read each time a configuration is built.
  ::unsetenv(kApiBasePathVariable);
  // The variable was cleared just above, so a value inherited from the environment cannot hide the
  // default.
  EXPECT_EQ(with_key("k").base_path, kDefaultApiBasePath);
  ::setenv(kApiBasePathVariable, "http://127.0.0.1:9//", 1);
  // Both trailing slashes are dropped, so a path can be appended with a single "/". The variable
  // is cleared again afterwards because the environment is shared by the whole process.
  EXPECT_EQ(with_key("k").base_path, "http://127.0.0.1:9");
  ::unsetenv(kApiBasePathVariable);
}

// Two loopback servers on different ports are two origins. The first redirects to the second, so
// the requests recorded by the second show what crosses the boundary.
TEST_F(Configuration, AuthenticatedClientSendsKeyOnlyToItsOrigin) {
  auto service = TestServer::start().value();
  auto elsewhere = TestServer::start().value();
  service->route("GET", "/api-me", [](const auto&) { return Reply::text(200, "{}", "application/json"); });
  service->route("GET", "/moved", [&](const auto&) { return Reply::redirect(302, elsewhere->url("/landing")); });
  elsewhere->route("*", "/landing", [](const auto&) { return Reply::text(200, "landed"); });

  const auto signed_in = authenticated_api_configuration(with_key("secret-key"), runtime_->executor()).value();
  EXPECT_EQ(signed_in.api_key->key, "secret-key");
  // No headers are passed here, so those checked in received[0] come from the client itself.
  EXPECT_EQ(get(signed_in, service->url("/api-me")).status, 200);
  EXPECT_EQ(get(signed_in, service->url("/api-me"), {{"Cache-Control", "max-age=0"}}).status, 200);
  // A redirect is handed back, not followed.
  const auto moved = get(signed_in, service->url("/moved"));
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("Location"), elsewhere->url("/landing"));

  const auto received = service->requests();
  // Two calls to /api-me and one to /moved, in that order; the indexes below rely on it, so a
  // wrong count stops the test.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].header("X-API-Key"), "secret-key");
  EXPECT_EQ(received[0].header("Cache-Control"), "no-store");
  EXPECT_EQ(received[0].header("Accept"), "*/*");
  EXPECT_EQ(received[1].header("Cache-Control"), "max-age=0");  // the request's own header wins
  EXPECT_EQ(received[2].header("X-API-Key"), "secret-key");
  // Not even a request without the key reached the other origin.
  EXPECT_TRUE(elsewhere->requests().empty());

  // The default client follows redirects, but a key set on the request
  // stays with the service's origin.
  const auto plain = with_key("secret-key");
  // The key is set by hand on this one request, to see what following the redirect does with it.
  const auto followed = get(plain, service->url("/moved"), {{"X-API-Key", "secret-key"}});
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "landed");
  const auto landed = elsewhere->requests();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].header("X-API-Key"), std::nullopt);
  // The first hop did carry the key, so its absence at the landing page comes from the change of
  // origin.
  EXPECT_EQ(service->requests().back().header("X-API-Key"), "secret-key");
  // The no-store default belongs to the authenticated client; this one adds no Cache-Control.
  EXPECT_EQ(service->requests().back().header("Cache-Control"), std::nullopt);
}

// Only builds requests and sends none, so a bare configuration without a client is enough.
TEST_F(Configuration, NetworkRenderFileRequest) {
  ApiConfiguration config;
  // The two trailing slashes must shrink to the single one in the expected prefix.
  config.base_path = "https://svc.example//";
  config.api_key = ApiKey{std::nullopt, "k"};
  const std::string prefix = "https://svc.example/network_renders_file/";
  // Ids are form-encoded: a space becomes "+", "*" stays, "~" becomes %7E, and UTF-8 is escaped
  // byte by byte. Since "/", "?" and "#" are escaped too, "../x?y=1#z" remains one path segment
  // and cannot climb or start a query. An id of 256 characters passes; 0 or 257 is refused.
  struct Case {
    std::string id;
    std::optional<std::string> encoded;  // none: refused
  } cases[] = {
      {"abc-1.png", "abc-1.png"},
      {"a b/c", "a+b%2Fc"},
      {"../x?y=1#z", "..%2Fx%3Fy%3D1%23z"},
      {"*_~\xC3\xA9", "*_%7E%C3%A9"},
      {std::string(256, 'i'), std::string(256, 'i')},
      {"", std::nullopt},
      {std::string(257, 'i'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto request = network_render_file_request(config, c.id);
    if (!c.encoded) {
      EXPECT_EQ(request.error(), ApiError::boundary(kInvalidOutputFileIdMessage)) << c.id.size();
      continue;
    }
    ASSERT_TRUE(request) << c.id;
    EXPECT_EQ(request->url, prefix + *c.encoded);
    // The indexes below need exactly these two headers, the key first.
    ASSERT_EQ(request->headers.size(), 2u);
    EXPECT_EQ(request->headers[0].name, "X-API-Key");
    EXPECT_EQ(request->headers[0].value, "k");
    EXPECT_EQ(request->headers[1].name, "Cache-Control");
    EXPECT_EQ(request->headers[1].value, "no-store");
  }
  // The identifier is checked before the key; a good one without a key is 401.
  config.api_key.reset();
  EXPECT_EQ(network_render_file_request(config, "").error(), ApiError::boundary(kInvalidOutputFileIdMessage));
  // "." and ".." would go out as dot segments; dots inside an id do not.
  EXPECT_EQ(network_render_file_request(config, ".").error(), ApiError::boundary(kInvalidOutputFileIdMessage));
  EXPECT_EQ(network_render_file_request(config, "..").error(), ApiError::boundary(kInvalidOutputFileIdMessage));
  // Three dots are an ordinary name, so this id passes its check and fails only on the missing
  // key.
  EXPECT_EQ(network_render_file_request(config, "...").error(), ApiError::http(401, kSignInMessage));
  EXPECT_EQ(network_render_file_request(config, "x").error(), ApiError::http(401, kSignInMessage));
}

}  // namespace
}  // namespace qiro::operations
