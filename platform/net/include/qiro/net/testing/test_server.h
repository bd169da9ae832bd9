#pragma once
// Loopback servers for tests: HTTP, HTTPS (with a certificate the test
// makes) and WebSocket on 127.0.0.1, scripted per route. Each server runs on
// threads of its own (one per connection, blocking I/O), so it behaves like
// an independent process towards the client under test.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/net/common.h"

namespace qiro::net::testing {

struct TestCertificates {
  std::string ca_pem;    // a fresh certificate authority
  std::string cert_pem;  // server certificate for 127.0.0.1, ::1 and localhost
  std::string key_pem;   // its private key
};
// Makes a new CA and a server certificate signed by it (P-256, valid a day).
std::expected<TestCertificates, std::string> make_test_certificates();

struct ReceivedRequest {
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // target without the query
  std::string query;   // without "?"
  Headers headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// What the server answers; the fields beyond status, headers and body script
// misbehaviour.
struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  // A body made on the fly instead of `body`: `generated_size` bytes, each
  // piece filled by `generate(offset, out)`.
  std::uint64_t generated_size = 0;
  std::function<void(std::uint64_t offset, std::span<char> out)> generate;
  // Send the body with chunked transfer coding instead of Content-Length.
  bool chunked = false;
  // Wait this long before sending anything.
  std::chrono::milliseconds delay{0};
  // Announce this Content-Length whatever the body's size.
  std::optional<std::uint64_t> announced_length;
  // Send this many body bytes and then drop the connection.
  std::optional<std::uint64_t> drop_after;
  // Stall for `pause` once this many body bytes are sent.
  std::optional<std::uint64_t> pause_at;
  std::chrono::milliseconds pause{0};
  // Send the body in pieces of this many bytes, `piece_pause` apart.
  std::optional<std::uint64_t> piece_size;
  std::chrono::milliseconds piece_pause{0};
  // Close the connection after the answer (Connection: close).
  bool close = false;
  // A body sent as it is made, in place of the above, with chunked
  // transfer coding: each call gives the next piece, waiting for it as long
  // as that takes; nothing ends the body. The reply is dropped (and this
  // with it) once the body is sent or the client went away.
  std::function<std::optional<std::string>()> next_piece;

  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply redirect(int status, std::string location);
  // `size` bytes of the pattern below, generated as they are sent.
  static Reply pattern(std::uint64_t size);
};

// A deterministic byte pattern for large bodies: byte i depends on i modulo a
// prime period, so pieces out of place or repeated are caught.
void fill_pattern(std::uint64_t offset, std::span<char> out);

using Handler = std::function<Reply(const ReceivedRequest&)>;

struct WsMessage {
  bool binary = false;
  std::string data;
};

// The server side of one WebSocket; used from the handler's thread only.
class WsSession {
 public:
  virtual ~WsSession() = default;
  // The next message; none once the peer closed or the connection failed.
  // Pings are answered by the server itself.
  virtual std::optional<WsMessage> read() = 0;
  virtual bool send(const WsMessage& message) = 0;
  virtual bool ping(std::string_view payload) = 0;
  // Starts the closing handshake (normal closure).
  virtual void close() = 0;
  // Drops the TCP connection without a closing handshake.
  virtual void drop() = 0;
  virtual const ReceivedRequest& upgrade_request() const = 0;
};
// Runs for the life of the session; the session is closed when it returns.
using WsHandler = std::function<void(WsSession&)>;
// Echoes every message back until the peer closes.
void echo(WsSession& session);

struct ServerOptions {
  // Serve HTTPS (and wss) with these certificates.
  const TestCertificates* tls = nullptr;
  // 0 picks a free port; a fixed port lets a test restart a server in place.
  std::uint16_t port = 0;
};

class TestServer {
 public:
  static std::expected<std::unique_ptr<TestServer>, std::string> start(ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Answers `method` ("*" for any) on `path` (exact, query excluded; "*"
  // for any path). Of several matching routes the one added last answers;
  // unrouted requests get 404. Routes may be added while serving.
  void route(std::string method, std::string path, Handler handler);
  // Accepts WebSocket upgrades on `path`.
  void websocket(std::string path, WsHandler handler);

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https with TLS) followed by `path`.
  std::string url(std::string_view path = "/") const;
  // "ws://127.0.0.1:<port>" (wss with TLS) followed by `path`.
  std::string ws_url(std::string_view path = "/") const;
  // Every request received so far, in arrival order.
  std::vector<ReceivedRequest> requests() const;
  std::size_t connections_accepted() const;
  // Drops every connection, stops listening and joins the threads.
  void stop();

  struct Impl;

 private:
  explicit TestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qiro::net::testing
