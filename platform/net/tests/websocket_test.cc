/*
 * Drives the WebSocket client against servers running in the same process, over plain and TLS
 * connections. The fixture owns the runtime: test bodies block on client coroutines through it,
 * while server handlers play the peer by sending, closing, dropping or staying silent. Covered are
 * message exchange, URL and header refusals, the kinds of error reported at a connection's end,
 * cancellation, idle time-outs, and the reader task that moves messages into a bounded channel.
 * Several tests depend on order, for instance checking that no connection was accepted before
 * making the first good one.
 */
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "qiro/net/testing/test_server.h"
#include "qiro/net/websocket.h"

namespace qiro::net {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testing::WsMessage;
using testing::WsSession;

// Made on first use and kept until the program ends, so the pointer start_server passes stays
// valid and clients get the CA from the same set the TLS servers use.
const testing::TestCertificates& certificates() {
  static const auto certs = *testing::make_test_certificates();
  return certs;
}

// A fresh runtime is made for each test. As a fixture member it outlives the locals of the test
// body, so sockets, receivers and servers declared there are destroyed while it still exists.
class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = std::move(*runtime::Runtime::create({.worker_threads = 4, .blocking_threads = 2})); }

  // Port 0 lets the system pick a free port; the restart test passes a number to come back on the
  // same one. A failed start is recorded with EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  std::unique_ptr<TestServer> start_server(bool tls, std::uint16_t port = 0) {
    auto server = TestServer::start({.tls = tls ? &certificates() : nullptr, .port = port});
    EXPECT_TRUE(server.has_value()) << server.error();
    return std::move(*server);
  }

  // Adds the test CA to each connection, replacing any extra_ca_pem the caller set. A test that
  // needs an untrusted server must call WebSocket::connect itself.
  std::expected<WebSocket, Error> connect(const std::string& url, WebSocketOptions options = {}) {
    options.tls.extra_ca_pem = certificates().ca_pem;
    return runtime_->block_on(WebSocket::connect(runtime_->executor(), url, std::move(options)));
  }

  std::unique_ptr<runtime::Runtime> runtime_;
};

// Serves "/events": sends the texts "0" to `messages` - 1 while the peer
// takes them, counting each in `sent`, then reads until the peer goes and
// sets `peer_gone`.
void serve_numbered_texts(TestServer& server, int messages, std::atomic<int>& sent, std::promise<void>& peer_gone) {
  server.websocket("/events", [messages, &sent, &peer_gone](WsSession& session) {
    for (int i = 0; i < messages; ++i) {
      // Leaves only the loop, not the handler, so a peer that goes during the sends still leads to
      // peer_gone being set.
      if (!session.send({false, std::to_string(i)})) break;
      // Counted after the send succeeded, so a count equal to `messages` means that no send
      // failed.
      ++sent;
    }
    while (session.read()) {
    }
    // A promise can be set only once, so each one serves a single session.
    peer_gone.set_value();
  });
}

// The parameter says whether the server uses TLS: false gives ws, true gives wss.
class WebSocketSchemeTest : public WebSocketTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WebSocketSchemeTest, ExchangesTextAndBinaryFrames) {
  auto server = start_server(GetParam());
  server->websocket("/ws", [](WsSession& session) {
    // The client must deal with this ping inside its reads: the test expects the three echoed
    // messages and nothing in their place.
    session.ping("are you there");
    testing::echo(session);
  });
  auto socket = connect(server->ws_url("/ws?clientId=abc"), {.headers = {{"X-Client", "qiro"}}});
  ASSERT_TRUE(socket.has_value()) << socket.error().message;
  // The length is given because the literal starts with a zero byte; without it the string would
  // be empty.
  std::string binary("\x00\x01\xFF\xFE", 4);
  auto got = runtime_->block_on([](WebSocket& ws, std::string binary) -> runtime::Task<std::vector<Message>> {
    std::vector<Message> out;
    co_await ws.send(MessageKind::kText, "{\"type\":\"status\"}");
    co_await ws.send(MessageKind::kBinary, binary);
    // Longer than 65,535 bytes, the most a 16-bit WebSocket frame length can state, so it needs
    // the 64-bit form or several frames.
    co_await ws.send(MessageKind::kText, std::string(200'000, 'x'));
    for (int i = 0; i < 3; ++i) {
      auto m = co_await ws.read();
      // A failed read leaves `out` short, and the size check after the coroutine stops the test
      // before anything is indexed.
      if (!m) break;
      out.push_back(std::move(*m));
    }
    co_await ws.close();
    co_return out;
  }(*socket, binary));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, MessageKind::kText);
  EXPECT_EQ(got[0].data, "{\"type\":\"status\"}");
  EXPECT_EQ(got[1].kind, MessageKind::kBinary);
  EXPECT_EQ(got[1].data, binary);
  EXPECT_EQ(got[2].data.size(), 200'000u);
  auto upgrade = server->requests().at(0);
  EXPECT_EQ(upgrade.target, "/ws?clientId=abc");
  EXPECT_EQ(*upgrade.header("X-Client"), "qiro");
}

// A plain read loop without a cancel token, over many frames that arrive
// faster than they are read, then the server's close.
TEST_P(WebSocketSchemeTest, LongReadLoopWithoutACancelToken) {
  constexpr int kFrames = 3000;
  auto server = start_server(GetParam());
  server->websocket("/stream", [](WsSession& session) {
    for (int i = 0; i < kFrames; ++i) {
      // Kind, size and letter all follow from the frame's index, so a lost or reordered frame
      // shows. Frame 27, for example, is binary, 1024 bytes long and filled with 'b', since 27 %
      // 26 is 1.
      if (!session.send({i % 2 == 1, std::string(i % 2 == 1 ? 1024 : 40, static_cast<char>('a' + i % 26))})) return;
    }
    session.close();
  });
  auto socket = connect(server->ws_url("/stream"));
  ASSERT_TRUE(socket.has_value()) << socket.error().message;
  auto [count, last] = runtime_->block_on([](WebSocket& ws) -> runtime::Task<std::pair<int, Error>> {
    int n = 0;
    // Left only through a co_return: with the read's error, or with a kProtocol error made here
    // for a frame that differs from the one expected at position n.
    for (;;) {
      auto m = co_await ws.read();
      if (!m) co_return std::pair{n, m.error()};
      bool binary = n % 2 == 1;
      // The size is compared before data[0] is looked at, so an empty message counts as changed
      // and is never indexed.
      if (m->kind != (binary ? MessageKind::kBinary : MessageKind::kText) || m->data.size() != (binary ? 1024u : 40u) ||
          m->data[0] != static_cast<char>('a' + n % 26)) {
        co_return std::pair{n, Error{ErrorKind::kProtocol, "frame " + std::to_string(n) + " arrived changed"}};
      }
      ++n;
    }
  }(*socket));
  EXPECT_EQ(count, kFrames) << last.message;
  // Also catches a changed frame, whose kProtocol error carries its number in the message.
  EXPECT_EQ(last.kind, ErrorKind::kConnectionClosed) << last.message;
  // Reading on after the end keeps failing cleanly.
  for (int i = 0; i < 3; ++i) {
    auto again = runtime_->block_on(socket->read());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, ErrorKind::kConnectionClosed);
  }
}

// The generator turns the parameter into the suffix of the test name, so a failure shows whether
// it came from Ws or Wss.
INSTANTIATE_TEST_SUITE_P(Schemes, WebSocketSchemeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Wss" : "Ws"; });

// The host a ws URL names is the one connected to: confusable forms are
// refused before any connection is made.
TEST_F(WebSocketTest, ConfusableUrlsConnectNowhere) {
  auto server = start_server(false);
  server->websocket("/ws", testing::echo);
  std::string port = std::to_string(server->port());
  // In turn: a port that runs on into more host text, two @ signs that leave two candidates for
  // the host, and a percent-encoded zero byte inside the host name.
  for (std::string bad : {"ws://127.0.0.1:" + port + ".evil.com/ws", "ws://u@127.0.0.2:" + port + "@127.0.0.1:" + port + "/ws",
                          "ws://127.0.0.1%00.evil.com:" + port + "/ws"}) {
    auto socket = connect(bad);
    ASSERT_FALSE(socket.has_value()) << bad;
    EXPECT_EQ(socket.error().kind, ErrorKind::kInvalidUrl) << bad;
  }
  // Has to come before the numeric address below, which does connect.
  EXPECT_EQ(server->connections_accepted(), 0u);
  // 0x7f is 127 and the last part fills the remaining three bytes, so this is 127.0.0.1. It is
  // accepted, and the Host header must carry the normal dotted form.
  auto numeric = connect("ws://0x7f.1:" + port + "/ws");
  ASSERT_TRUE(numeric.has_value()) << numeric.error().message;
  EXPECT_EQ(*server->requests().at(0).header("Host"), "127.0.0.1:" + port);
}

TEST_F(WebSocketTest, ServerCloseAndRestartGiveCleanErrors) {
  auto server = start_server(false);
  server->websocket("/bye", [](WsSession& session) {
    session.send({false, "last words"});
    session.close();
  });
  server->websocket("/hold", [](WsSession& session) {
    session.send({false, "hello"});
    while (session.read()) {
    }
  });
  auto bye = connect(server->ws_url("/bye"));
  ASSERT_TRUE(bye.has_value());
  // Reads twice whatever the first result is: the text sent before the close must still arrive,
  // and only the second read reports the close.
  auto [first, second] = runtime_->block_on([](WebSocket& ws) -> runtime::Task<std::pair<std::expected<Message, Error>, std::expected<Message, Error>>> {
    auto a = co_await ws.read();
    auto b = co_await ws.read();
    co_return std::pair{std::move(a), std::move(b)};
  }(*bye));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->data, "last words");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, ErrorKind::kConnectionClosed);
  // 1000 is the WebSocket status code for a normal closure.
  EXPECT_NE(second.error().message.find("closed by the server (code 1000)"), std::string::npos) << second.error().message;

  // The server goes away under an open socket, then comes back on its port.
  auto port = server->port();
  auto held = connect(server->ws_url("/hold"));
  ASSERT_TRUE(held.has_value());
  // Receiving the greeting proves that the handler is running, so the stop below hits an
  // established session and not a handshake.
  auto hello = runtime_->block_on(held->read());
  ASSERT_TRUE(hello.has_value());
  server->stop();
  auto broken = runtime_->block_on(held->read());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, ErrorKind::kConnectionClosed) << broken.error().message;
  // Built from the port saved earlier, as the server has been stopped. With nobody listening, the
  // failure is kConnect and not kConnectionClosed.
  auto down = connect("ws://127.0.0.1:" + std::to_string(port) + "/hold");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().kind, ErrorKind::kConnect);

  auto again = start_server(false, port);
  again->websocket("/hold", testing::echo);
  auto fresh = connect(again->ws_url("/hold"));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  auto echoed = runtime_->block_on([](WebSocket& ws) -> runtime::Task<std::expected<Message, Error>> {
    co_await ws.send(MessageKind::kText, "back");
    co_return co_await ws.read();
  }(*fresh));
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->data, "back");
}

TEST_F(WebSocketTest, ReaderTaskFeedsABoundedChannelAndEndsWhenDropped) {
  auto server = start_server(false);
  std::atomic<int> sent = 0;
  std::promise<void> peer_gone;
  serve_numbered_texts(*server, 20, sent, peer_gone);
  auto socket = connect(server->ws_url("/events"));
  ASSERT_TRUE(socket.has_value());
  // The socket moves into the reader task and must not be used here again. The channel holds 4
  // items, so 20 messages pass only if the reader waits for room and goes on when items are taken.
  // The unique_ptr lets the test destroy the receiver at a chosen moment.
  auto receiver = std::make_unique<MessageReceiver>(spawn_reader(runtime_->executor(), std::move(*socket), 4));
  auto first = runtime_->block_on([](MessageReceiver& r) -> runtime::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 20; ++i) {
      auto item = co_await r.next();
      // Two layers: an empty optional means the channel has ended, an error inside it means the
      // connection failed.
      if (!item || !*item) break;
      out.push_back((*item)->data);
    }
    co_return out;
  }(*receiver));
  ASSERT_EQ(first.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(first[i], std::to_string(i));
  // Dropping the receiver ends the reader, which closes the connection.
  receiver.reset();
  // The server's handler sets this once its read loop ends, so it shows from the peer's side that
  // the connection went. The wait is bounded, so a reader that lives on fails the expectation.
  EXPECT_EQ(peer_gone.get_future().wait_for(5s), std::future_status::ready);
}

// A reader waiting for room in a full channel must end too when the
// receiver goes, and so must one whose channel holds a few items or none.
TEST_F(WebSocketTest, DroppingTheReceiverEndsTheReaderWhateverTheChannelHolds) {
  // Against a capacity of 4: an empty channel, a partly filled one, and one that overflows.
  for (int messages : {0, 2, 20}) {
    SCOPED_TRACE(messages);
    // Declared before the server, whose session thread uses them until
    // the server stops.
    std::atomic<int> sent = 0;
    std::promise<void> peer_gone;
    auto server = start_server(false);
    serve_numbered_texts(*server, messages, sent, peer_gone);
    auto socket = connect(server->ws_url("/events"));
    ASSERT_TRUE(socket.has_value());
    auto receiver = std::make_unique<MessageReceiver>(spawn_reader(runtime_->executor(), std::move(*socket), 4));
    // Let the reader take in what the server sent: with 20 messages it
    // fills the channel and then waits to hand over the fifth.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (sent < messages && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sent, messages);
    // `sent` tells only what the server handed over; the pause gives the reader time to move it
    // into the channel.
    std::this_thread::sleep_for(200ms);
    receiver.reset();
    EXPECT_EQ(peer_gone.get_future().wait_for(5s), std::future_status::ready);
  }
}

TEST_F(WebSocketTest, ReaderReportsTheEndAndThenNothing) {
  auto server = start_server(false);
  server->websocket("/once", [](WsSession& session) {
    session.send({true, "only"});
    session.drop();
  });
  auto socket = connect(server->ws_url("/once"));
  ASSERT_TRUE(socket.has_value());
  // Capacity 100 is far above what arrives, so a full channel plays no part here.
  auto receiver = spawn_reader(runtime_->executor(), std::move(*socket), 100);
  auto items = runtime_->block_on([](MessageReceiver& r) -> runtime::Task<std::vector<std::optional<std::expected<Message, Error>>>> {
    std::vector<std::optional<std::expected<Message, Error>>> out;
    // Asks three times without stopping at the error, so `items` has three entries and the checks
    // below can index them: the message, the error, then the empty optional.
    for (int i = 0; i < 3; ++i) out.push_back(co_await r.next());
    co_return out;
  }(receiver));
  ASSERT_TRUE(items[0] && *items[0]);
  EXPECT_EQ((*items[0])->data, "only");
  EXPECT_EQ((*items[0])->kind, MessageKind::kBinary);
  ASSERT_TRUE(items[1]);
  ASSERT_FALSE(items[1]->has_value());
  EXPECT_EQ(items[1]->error().kind, ErrorKind::kConnectionClosed);
  EXPECT_FALSE(items[2]);
}

TEST_F(WebSocketTest, RefusalsBeforeAndDuringTheHandshake) {
  auto server = start_server(false);
  server->websocket("/ws", testing::echo);
  // A line break inside a value would start a new header line in the request, so it is refused
  // before connecting, as the zero count below confirms.
  auto bad_header = connect(server->ws_url("/ws"), {.headers = {{"X-Key", "a\r\nb"}}});
  ASSERT_FALSE(bad_header.has_value());
  EXPECT_EQ(bad_header.error().kind, ErrorKind::kInvalidHeader);
  EXPECT_EQ(server->connections_accepted(), 0u);
  // The scheme alone is refused, so nothing has to listen on port 1.
  EXPECT_EQ(connect("http://127.0.0.1:1/ws").error().kind, ErrorKind::kInvalidUrl);
  // No handler is registered for this path, so the server answers the upgrade with an HTTP status,
  // which the error message must name.
  auto not_ws = connect(server->ws_url("/nothing-here"));
  ASSERT_FALSE(not_ws.has_value());
  EXPECT_EQ(not_ws.error().kind, ErrorKind::kProtocol);
  EXPECT_NE(not_ws.error().message.find("404"), std::string::npos) << not_ws.error().message;
  auto tls = start_server(true);
  tls->websocket("/ws", testing::echo);
  // Bypasses the fixture's connect so that the test CA is not added and the server's certificate
  // has no trusted issuer.
  auto untrusted = runtime_->block_on(WebSocket::connect(runtime_->executor(), tls->ws_url("/ws")));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind, ErrorKind::kTls);
}

TEST_F(WebSocketTest, CancelledReadEndsPromptly) {
  auto server = start_server(false);
  server->websocket("/quiet", [](WsSession& session) {
    while (session.read()) {
    }
  });
  auto socket = connect(server->ws_url("/quiet"));
  ASSERT_TRUE(socket.has_value());
  CancelToken token;
  // The closure is gone once this statement ends, while the coroutine still sleeps, so the token
  // is a parameter, which lives in the coroutine frame, and not a capture. Cancelling this copy
  // must reach the read that was given the other one.
  runtime_->spawn([](CancelToken token) -> runtime::Task<void> {
    co_await runtime::sleep_for(200ms);
    token.cancel();
  }(token));
  auto start = std::chrono::steady_clock::now();
  auto r = runtime_->block_on(socket->read(token));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kCancelled);
  // The handler never sends, so only the cancel, due after about 200 ms, can end the read; 2 s
  // leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The idle time-out: a quiet server that answers our pings keeps the
// connection for many idle periods, one that answers nothing is dropped
// and the read fails as timed out.
TEST_F(WebSocketTest, KeepAlivePingsHoldAQuietServerAndDropASilentOne) {
  auto server = start_server(false);
  server->websocket("/quiet", testing::echo);
  auto quiet = connect(server->ws_url("/quiet"), {.timeouts = {.connect = 5s, .idle = 300ms}});
  ASSERT_TRUE(quiet.has_value()) << quiet.error().message;
  std::promise<std::expected<Message, Error>> got;
  // Starts the read before the quiet spell, so it stays pending throughout; its result comes back
  // to the test thread through the promise.
  runtime_->spawn([](WebSocket& ws, std::promise<std::expected<Message, Error>>& out) -> runtime::Task<void> {
    out.set_value(co_await ws.read());
  }(*quiet, got));
  // Five idle periods of 300 ms: without answered pings the connection would have timed out well
  // before the end.
  std::this_thread::sleep_for(1500ms);
  // Sent while the spawned read is still waiting, so a send and a read must be able to overlap on
  // one socket. The echo then completes that read.
  ASSERT_TRUE(runtime_->block_on(quiet->send(MessageKind::kText, "still here")));
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto echoed = future.get();
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message;
  EXPECT_EQ(echoed->data, "still here");

  // A server that takes the handshake and then never reads, so never
  // answers a ping.
  namespace asio = boost::asio;
  asio::io_context io;
  // Listens as soon as it is constructed, so the client can connect even before the thread reaches
  // accept.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::promise<void> release;
  // Uses Beast directly because its stream answers pings only while a read is in progress, and
  // this thread never reads. After the handshake it just keeps the socket open until released, or
  // for 10 s at most.
  std::thread silent([&] {
    boost::beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    acceptor.accept(ws.next_layer());
    ws.accept();
    release.get_future().wait_for(10s);
  });
  auto socket = connect("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/",
                        {.timeouts = {.connect = 5s, .idle = 400ms}});
  ASSERT_TRUE(socket.has_value()) << socket.error().message;
  auto start = std::chrono::steady_clock::now();
  auto r = runtime_->block_on(socket->read());
  // Must come before the join, which would otherwise wait out the rest of the thread's 10 s.
  release.set_value();
  silent.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kTimeout) << r.error().message;
  // Below the 10 s for which the silent server holds the socket, so the read must have ended
  // through the 400 ms idle limit and not through the server leaving.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace qiro::net
