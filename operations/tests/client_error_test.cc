// Client errors of the web-service endpoints: their display and diagnostic
// texts, the endpoint error types read from refused bodies, and their
// conversion into ApiError.
#include <gtest/gtest.h>

#include <cerrno>

#include "qiro/operations/client_error.h"

namespace qiro::operations {
namespace {

// Each row gives an error, its display text and its JSON. Display describes what failed, while the
// JSON message of a refused response is the raw body, even when that is HTML or empty. The 599 row
// has no known status phrase, and it holds a typed entity, which must leave both texts unchanged.
TEST(ClientError, DisplayAndConversion) {
  using E = WorkersIdGetError;
  struct Case {
    ClientError<E> error;
    const char* display;
    const char* json;
  } cases[] = {
      {net::Error{net::ErrorKind::kConnect, "connection refused"}, "error in net: connection refused",
       R"({"kind":"network","status":null,"message":"connection refused"})"},
      {json::JsonReadError{"expected value", 1, 1}, "error in json: expected value at line 1 column 1",
       R"({"kind":"json","status":null,"message":"expected value at line 1 column 1"})"},
      {std::error_code(ENOENT, std::system_category()), "error in IO: No such file or directory",
       R"({"kind":"io","status":null,"message":"No such file or directory"})"},
      {ResponseContent<E>{404, "no such worker", std::nullopt}, "error in response: status code 404 Not Found",
       R"({"kind":"http","status":404,"message":"no such worker"})"},
      {ResponseContent<E>{503, "<html>down</html>", std::nullopt},
       "error in response: status code 503 Service Unavailable",
       R"({"kind":"http","status":503,"message":"<html>down</html>"})"},
      {ResponseContent<E>{401, "", std::nullopt}, "error in response: status code 401 Unauthorized",
       R"({"kind":"http","status":401,"message":""})"},
      {ResponseContent<E>{599, R"("x")", E::from_value(json::Value("x"))},
       "error in response: status code 599 <unknown status code>",
       R"({"kind":"http","status":599,"message":"\"x\""})"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(api_error_display(c.error), c.display);
    const ApiError converted = ApiError::from_client_error(c.error);
    EXPECT_EQ(api_error_to_json(converted), c.json);
    // The display text has to survive the conversion, though the JSON is built from the other
    // text.
    EXPECT_EQ(api_error_display(converted), c.display);
    // A status is present exactly for the http kind; network, json and io errors have none.
    EXPECT_EQ(converted.status.has_value(), converted.kind == ApiErrorKind::kHttp);
  }
}

// Made directly, a network error shows the bare "timed out", without the "error in net: " prefix a
// converted client error gets.
TEST(ClientError, ConstructorsKeepTheirOwnTexts) {
  const ApiError network = ApiError::network(net::Error{net::ErrorKind::kTimeout, "timed out"});
  EXPECT_EQ(api_error_to_json(network), R"({"kind":"network","status":null,"message":"timed out"})");
  EXPECT_EQ(api_error_display(network), "timed out");
  const ApiError io = ApiError::io(std::error_code(EACCES, std::system_category()));
  EXPECT_EQ(api_error_to_json(io), R"({"kind":"io","status":null,"message":"Permission denied"})");
}

// The same kind of body is read differently by each error type, so the variant index is checked
// along with the value. Index 0 is the typed variant and index 1 the one for other JSON.
TEST(EndpointErrors, ReadFromBodies) {
  // Shape B: a JSON string is the typed variant.
  auto text = read_endpoint_error<WorkersIdGetError>(R"("worker not found")");
  ASSERT_TRUE(text);
  ASSERT_EQ(text->value.index(), 0u);
  EXPECT_EQ(std::get<0>(text->value), "worker not found");
  auto put = read_endpoint_error<NetworkRendersIdPutError>(R"("gone")");
  ASSERT_TRUE(put);
  // The variant is named but its text "gone" is hidden.
  EXPECT_EQ(put->diagnostic(), "Status404(<hidden>)");
  // White space around the value, line breaks included, is allowed; the cases further down show
  // that other text after it is not.
  auto object = read_endpoint_error<WorkersIdGetError>(" \r\n\t{\"error\":\"x\"}\n ");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->value.index(), 1u);
  EXPECT_EQ(std::get<1>(object->value), json::parse(R"({"error":"x"})").value());

  // Shape A keeps a string as an unknown value.
  auto unknown = read_endpoint_error<WorkersGetError>(R"("text")");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->unknown, json::Value("text"));

  // Shape C: only an empty array is the typed variant.
  auto empty = read_endpoint_error<RegisterPostError>(" [] ");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->value.index(), 0u);
  // An array with an element is still valid JSON, so it is kept, but under the untyped variant.
  auto one = read_endpoint_error<RegisterPostError>("[1]");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->value.index(), 1u);

  // Bodies that are not one JSON value leave no entity.
  for (const char* body : {"", "   ", "<html><body>Bad Gateway</body></html>", R"({"a":1} trailing)", "\"x\" \"y\"",
                           "{", "nul"}) {
    // Run against two differently shaped types, because a body that cannot be parsed must give no
    // entity whatever the type would accept.
    EXPECT_FALSE(read_endpoint_error<WorkersIdGetError>(body)) << body;
    EXPECT_FALSE(read_endpoint_error<RegisterPostError>(body)) << body;
  }
}

// The diagnostic gives the status, the body's length and the variant's name, so it can tell errors
// apart without repeating what the service sent.
TEST(ClientError, DiagnosticNamesVariantsButNeverPrintsBodies) {
  using E = UsersIdGetError;
  // The quotes are part of the body: 12 characters and 2 quotes make the 14 bytes expected below.
  // They also make it a JSON string, which is why the entity is the Text variant.
  const std::string secret = R"("token=abc123")";
  const ClientError<E> refused = ResponseContent<E>{403, secret, read_endpoint_error<E>(secret)};
  const std::string text = client_error_diagnostic(refused);
  EXPECT_EQ(text, "ResponseError(ResponseContent { status: 403, content: <14 bytes>, entity: Some(Text(<hidden>)) })");
  // Searches for the value by itself, so the test still catches a leak if the expected text above
  // is changed.
  EXPECT_EQ(text.find("abc123"), std::string::npos);
  const ClientError<E> none = ResponseContent<E>{500, "oops", std::nullopt};
  EXPECT_EQ(client_error_diagnostic(none), "ResponseError(ResponseContent { status: 500, content: <4 bytes>, entity: None })");
  // For a transport error there is no body to hide, so its own message is shown.
  EXPECT_EQ(client_error_diagnostic(ClientError<E>(net::Error{net::ErrorKind::kTls, "bad certificate"})),
            "Http(bad certificate)");
}

}  // namespace
}  // namespace qiro::operations
