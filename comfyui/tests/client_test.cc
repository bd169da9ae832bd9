/*
 * Checks the ComfyUI client at two levels. The plain tests call helpers that need no server: the
 * websocket address, error texts, the request body and the sorting of answers by status. The
 * ComfyClientServer tests run once in plain and once over TLS; each builds a client for the fake
 * server's address, drives an asynchronous call to its end with block_on, then looks at both the
 * result and the request the fake recorded. Set-up starts a new runtime and server for each test,
 * so request counts start afresh.
 */
#include <gtest/gtest.h>

#include "fake_comfy_fixture.h"
#include "qiro/comfyui/client.h"
#include "qiro/json/reader.h"
#include "qiro/net/testing/fake_comfyui.h"
#include "qiro/runtime/runtime.h"

namespace qiro::comfyui {
namespace {

using net::testing::FakeComfyUI;
using net::testing::Reply;

// EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a function that
// gives one back.
net::Url url(std::string_view text) {
  auto u = net::Url::parse(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

TEST(ComfyClient, WebSocketAddress) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string_view base;
    std::string_view ws;
  } cases[] = {
      {"https://example.com:8188", "wss://example.com:8188/ws?clientId=0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"http://example.com:8188", "ws://example.com:8188/ws?clientId=0f8fad5b-d9cb-469f-a165-70867728950e"},
      // A path prefix stays, with or without its trailing slash.
      {"http://h/comfy", "ws://h/comfy/ws?clientId=0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"http://h/comfy/", "ws://h/comfy/ws?clientId=0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"http://h//", "ws://h/ws?clientId=0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"http://h:1/?a=b#f", "ws://h:1/ws?clientId=0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"wss://h:9", "ws://h:9/ws?clientId=0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"https://h:443", "wss://h/ws?clientId=0f8fad5b-d9cb-469f-a165-70867728950e"},
  };
  for (const auto& c : cases) {
    auto ws = comfy_ws_url(url(c.base), id);
    ASSERT_TRUE(ws) << c.base;
    EXPECT_EQ(ws->str(), c.ws) << c.base;
  }
  for (std::string_view base : {"localhost:8188", "foo://h/x"}) {
    auto ws = comfy_ws_url(url(base), id);
    ASSERT_FALSE(ws) << base;
    EXPECT_EQ(ws.error().kind, ComfyClientError::Kind::kSetWsScheme);
    EXPECT_EQ(to_string(ws.error()), "set websocket scheme failed");
    EXPECT_EQ(debug_text(ws.error()), "SetWsScheme");
  }
}

// A stored render keeps what the server said of a refused request, not
// only "api error".
TEST(ComfyClient, ErrorNotesKeepTheServersReason) {
  // Builds an error from a status and a raw body: a body that parses is kept as a tree, another
  // one as text. The 500 case has an empty body, which is no JSON, so its note ends after the
  // status.
  auto api = [](int status, std::string body) {
    ComfyApiError e{static_cast<std::uint16_t>(status), {}};
    if (auto v = json::parse(body)) {
      e.body.kind = ComfyApiErrorBody::Kind::kJson;
      e.body.json = std::move(*v);
    } else {
      e.body.text = std::move(body);
    }
    return ComfyClientError::api_error(std::move(e));
  };
  // The note goes from general to specific: status, the error's message, then each node's own
  // complaint. The no_prompt case has equal message and details, and the note says it once. An
  // "error" that is a plain string is used as it is, JSON without "error" is quoted whole, and the
  // line break ending the 404 text is dropped.
  const struct {
    ComfyClientError error;
    std::string note;
  } cases[] = {
      {api(400, net::testing::comfy_validation_error_reply("4", "CheckpointLoaderSimple", "Value not in list",
                                                           "ckpt_name: 'x.safetensors' not in []")
                    .body),
       "api error: HTTP 400 Bad Request: Prompt outputs failed validation; node 4 (CheckpointLoaderSimple): "
       "Value not in list: ckpt_name: 'x.safetensors' not in []"},
      {api(400, R"({"error":{"type":"no_prompt","message":"No prompt provided","details":"No prompt provided",)"
                R"("extra_info":{}},"node_errors":{}})"),
       "api error: HTTP 400 Bad Request: No prompt provided"},
      {api(400, R"({"error":"bad"})"), "api error: HTTP 400 Bad Request: bad"},
      {api(404, "404: Not Found\n"), "api error: HTTP 404 Not Found: 404: Not Found"},
      {api(500, ""), "api error: HTTP 500 Internal Server Error"},
      {api(503, R"({"x":1})"), R"(api error: HTTP 503 Service Unavailable: {"x":1})"},
      {ComfyClientError::set_ws_scheme(), "set websocket scheme failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_note(c.error), c.note);
    // The short text stays the same however much the server said; the reason shows up in
    // error_note alone.
    if (c.error.kind == ComfyClientError::Kind::kApi) {
      EXPECT_EQ(to_string(c.error), "api error");
    }
  }
}

TEST(ComfyClient, PromptBodyIsCompactAndSorted) {
  auto body = prompt_request_body("id-1", R"({"b": 1, "a": {"z": "\u00e9\n", "y": 1.50, "x": -3}})");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "{\"client_id\":\"id-1\",\"prompt\":{\"a\":{\"x\":-3,\"y\":1.5,\"z\":\"\xc3\xa9\\n\"},\"b\":1}}");
  // A complete value followed by more text is refused as a whole; the part that parsed is not
  // used.
  auto bad = prompt_request_body("id-1", "{\"a\":1} x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ComfyClientError::Kind::kJson);
}

TEST(ComfyClient, ReadJsonResponseStatuses) {
  // Errors are 400 to 599 only, so 399 and 600 sit just outside that range. The body "x" is not
  // JSON, which shows that a passing response is handed on without being parsed.
  for (int status : {200, 204, 304, 399, 600}) {
    net::Response r;
    r.status = status;
    r.body = "x";
    auto out = read_json_response(std::move(r));
    ASSERT_TRUE(out) << status;
    EXPECT_EQ(out->body, "x");
  }
  // No Content-Type is set here, so the kind follows from trying to parse the body: " [1] " counts
  // as JSON despite its blanks, the HTML page and the empty body as text.
  struct Case {
    int status;
    std::string body;
    ComfyApiErrorBody::Kind kind;
  } cases[] = {{404, R"({"error":"no"})", ComfyApiErrorBody::Kind::kJson},
               {500, "<html>boom</html>", ComfyApiErrorBody::Kind::kText},
               {400, "", ComfyApiErrorBody::Kind::kText},
               {599, " [1] ", ComfyApiErrorBody::Kind::kJson}};
  for (const auto& c : cases) {
    net::Response r;
    r.status = c.status;
    r.body = c.body;
    auto out = read_json_response(std::move(r));
    ASSERT_FALSE(out) << c.status;
    ASSERT_TRUE(out.error().api);
    EXPECT_EQ(out.error().api->status, c.status);
    EXPECT_EQ(out.error().api->body.kind, c.kind);
    if (c.kind == ComfyApiErrorBody::Kind::kText) {
      EXPECT_EQ(out.error().api->body.text, c.body);
    }
    EXPECT_EQ(to_string(out.error()), "api error");
  }
}

class ComfyClientServer : public FakeComfyTransportTest {
 protected:
  // The options carry the test's certificate authority when the transport is TLS, so the same
  // helper serves both runs.
  ComfyClient client(std::string address) {
    auto c = comfy_client_new(runtime_->executor(), address, client_options());
    EXPECT_TRUE(c);
    return std::move(*c);
  }
};
INSTANTIATE_TEST_SUITE_P(Transports, ComfyClientServer, ::testing::Values(Transport::kPlain, Transport::kTls),
                         transport_name);

TEST_P(ComfyClientServer, QueuePromptSendsTheBodyAndReadsTheStatus) {
  // The added "/" checks the joining: the path recorded below must be "/prompt" and not
  // "//prompt".
  auto c = client(fake_->url() + "/");
  // 36 is the length of a UUID written with its hyphens.
  EXPECT_EQ(c.client_id.size(), 36u);
  auto status = runtime_->block_on(queue_prompt(c, R"({"b": 1, "a": 2})"));
  ASSERT_TRUE(status) << debug_text(status.error());
  EXPECT_EQ(status->prompt_id, "prompt-1");
  EXPECT_EQ(status->number, 0u);
  auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/prompt");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"client_id":")" + c.client_id + R"(","prompt":{"a":2,"b":1}})");
}

TEST_P(ComfyClientServer, QueuePromptAnswers) {
  auto c = client(fake_->url());
  // An answer of 200 that does not fit the expected shape counts as kHttp; kJson is for a prompt
  // text of the caller's that does not parse. The fields may also come as an array in order, and
  // unknown members are ignored. The number must be whole and not negative, so -1 and 1.5 fail.
  // For the good cases the kind is not looked at.
  struct Case {
    Reply reply;
    bool ok;
    ComfyClientError::Kind kind;
  } cases[] = {
      {Reply::text(200, R"({"prompt_id":"x","number":3,"node_errors":{},"extra":[1]})"), true, {}},
      {Reply::text(200, R"(["x",3,{}])"), true, {}},
      {Reply::text(200, R"({"prompt_id":"x","number":3})"), false, ComfyClientError::Kind::kHttp},
      {Reply::text(200, R"({"prompt_id":"x","number":-1,"node_errors":{}})"), false, ComfyClientError::Kind::kHttp},
      {Reply::text(200, R"({"prompt_id":"x","number":1.5,"node_errors":{}})"), false, ComfyClientError::Kind::kHttp},
      {Reply::text(400, R"({"error":{"type":"prompt_outputs_failed_validation"}})"), false,
       ComfyClientError::Kind::kApi},
  };
  for (auto& c2 : cases) {
    fake_->set_prompt_reply(c2.reply);
    auto status = runtime_->block_on(queue_prompt(c, "{}"));
    EXPECT_EQ(status.has_value(), c2.ok) << c2.reply.body;
    if (!status) {
      EXPECT_EQ(status.error().kind, c2.kind) << c2.reply.body;
    }
  }
  // The same answer as the third case, this time to see that the error text names the absent
  // field.
  fake_->set_prompt_reply(Reply::text(200, R"({"prompt_id":"x","number":3})"));
  auto missing = runtime_->block_on(queue_prompt(c, "{}"));
  ASSERT_FALSE(missing);
  EXPECT_NE(to_string(missing.error()).find("missing field `node_errors`"), std::string::npos);

  // The prompt is parsed before the request goes out, so a broken one must leave the request count
  // as it was.
  const auto before = fake_->requests().size();
  auto not_json = runtime_->block_on(queue_prompt(c, "{"));
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind, ComfyClientError::Kind::kJson);
  EXPECT_EQ(fake_->requests().size(), before);  // nothing sent
}

TEST_P(ComfyClientServer, ViewFileFetchesBytesByQuery) {
  // The length is given because the ninth byte is NUL; built from the bare literal, the string
  // would stop after 8 bytes and not test binary content.
  const std::string png("\x89PNG\r\n\x1a\n\0\x01", 10);
  fake_->add_file("out 1.png", "", "output", png);
  auto c = client(fake_->url() + "/");
  auto bytes = runtime_->block_on(view_file(c, FileInfo{"out 1.png", "", FolderType::kOutput}));
  ASSERT_TRUE(bytes) << debug_text(bytes.error());
  EXPECT_EQ(*bytes, png);
  // The query is form-encoded, so the blank becomes "+", and an empty subfolder is still sent.
  EXPECT_EQ(fake_->requests().back().target, "/view?filename=out+1.png&subfolder=&type=output");
  auto missing = runtime_->block_on(view_file(c, FileInfo{"none.png", "", FolderType::kTemp}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ComfyClientError::Kind::kApi);
  EXPECT_EQ(missing.error().api->status, 404);
}

// The requests that find and withdraw a prompt, against a server that
// executes another client's prompt while ours waits.
TEST_P(ComfyClientServer, QueueHistoryDeleteAndInterrupt) {
  auto c = client(fake_->url());
  const std::string other = fake_->queue_prompt_of("other-client", {});
  // The other prompt has to be running before ours is queued; otherwise the running and pending
  // lists checked below would not be settled.
  ASSERT_TRUE(fake_->wait_running(other, std::chrono::seconds(10)));
  auto ours = runtime_->block_on(queue_prompt(c, "{}"));
  ASSERT_TRUE(ours) << debug_text(ours.error());
  auto queue = runtime_->block_on(get_queue(c));
  ASSERT_TRUE(queue) << debug_text(queue.error());
  EXPECT_EQ(queue->running, std::vector<std::string>{other});
  EXPECT_EQ(queue->pending, std::vector<std::string>{ours->prompt_id});
  EXPECT_TRUE(queue->holds(ours->prompt_id));
  EXPECT_FALSE(queue->runs(ours->prompt_id));

  // Aimed at a prompt that waits, an interrupt stops nothing.
  ASSERT_TRUE(runtime_->block_on(interrupt_prompt(c, ours->prompt_id)));
  EXPECT_EQ(fake_->requests().back().body, R"({"prompt_id":")" + ours->prompt_id + "\"}");
  ASSERT_TRUE(runtime_->block_on(delete_queued_prompt(c, ours->prompt_id)));
  EXPECT_EQ(fake_->requests().back().path, "/queue");
  EXPECT_EQ(fake_->requests().back().body, R"({"delete":[")" + ours->prompt_id + "\"]}");
  EXPECT_TRUE(fake_->pending_prompts().empty());
  EXPECT_EQ(fake_->running_prompt(), other);

  // Our prompt was deleted before it ran, so it has no history. That is a successful answer
  // without an entry, not an error, hence the two separate checks.
  auto unknown = runtime_->block_on(prompt_history(c, ours->prompt_id));
  ASSERT_TRUE(unknown) << debug_text(unknown.error());
  EXPECT_FALSE(unknown->has_value());
  // An id names one path segment, never another route.
  ASSERT_TRUE(runtime_->block_on(prompt_history(c, "../free")));
  // The dots are encoded along with the slash, because URL handling resolves a bare ".." segment
  // away.
  EXPECT_EQ(fake_->requests().back().target, "/history/%2E%2E%2Ffree");

  ASSERT_TRUE(runtime_->block_on(interrupt_prompt(c, other)));
  // The interrupt call returning does not mean the prompt has stopped yet, so the test polls.
  ASSERT_TRUE(wait_for([&] { return !fake_->running_prompt(); }, std::chrono::seconds(10)));
  EXPECT_EQ(fake_->interrupted_prompts(), std::vector<std::string>{other});
  auto ended = runtime_->block_on(prompt_history(c, other));
  ASSERT_TRUE(ended) << debug_text(ended.error());
  ASSERT_TRUE(ended->has_value());
  // An interrupted prompt is filed as an error; only its last message tells it from a real
  // failure.
  EXPECT_EQ((*ended)->status_str, "error");
  ASSERT_FALSE((*ended)->messages.empty());
  EXPECT_EQ((*ended)->messages.back().first, "execution_interrupted");
}

TEST_P(ComfyClientServer, UnreachableServerIsAnHttpError) {
  // Read while the server is up, so that the client aims at a port where nothing answers any more.
  const std::string address = fake_->url();
  fake_->stop();
  // Making a client does not contact the server: this succeeds after the stop, and the failure
  // appears with the first request.
  auto c = client(address);
  auto status = runtime_->block_on(queue_prompt(c, "{}"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, ComfyClientError::Kind::kHttp);
  EXPECT_TRUE(debug_text(status.error()).starts_with("Http(Error { kind: ")) << debug_text(status.error());
  // An empty address is refused on construction already.
  auto bad = comfy_client_new(runtime_->executor(), "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ComfyClientError::Kind::kUrlParse);
}

}  // namespace
}  // namespace qiro::comfyui
