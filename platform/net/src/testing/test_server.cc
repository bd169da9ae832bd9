/*
 * Serves scripted HTTP and WebSocket replies on a loopback port, over plain TCP or TLS, with
 * blocking I/O and a thread per connection. The accept thread hands a new socket to
 * serve_connection(), whose serve() loop parses and records requests, picks a route and lets
 * send_reply() write the answer with its delays, pauses and deliberate cut-offs. Routes, recorded
 * requests, live descriptors and the stop flag are shared under one mutex, which is released
 * before handlers run or replies are written. Stopping shuts the live sockets down so that blocked
 * calls return, then joins the threads.
 */
#include "qiro/net/testing/test_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

namespace qiro::net::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr std::uint64_t kPatternPeriod = 1'000'003;  // prime, so pieces never line up with it

// Built on first use; initialisation of a local static is thread-safe, so connection threads may
// arrive here together. The seed is fixed, so the bytes are the same in every run and a test can
// compute what it expects.
const std::vector<char>& pattern_bytes() {
  static const std::vector<char> bytes = [] {
    std::vector<char> b(kPatternPeriod);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& c : b) {
      // A xorshift step: a state that is not zero never becomes zero, so the sequence cannot get
      // stuck.
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x >> 56);
    }
    return b;
  }();
  return bytes;
}

}  // namespace

// Byte i of the endless stream is bytes[i % kPatternPeriod], so any range can be made without the
// bytes before it. For offset 1'000'000 and 10 bytes, the first pass copies 3 bytes up to the end
// of the table and the second copies 7 from its start.
void fill_pattern(std::uint64_t offset, std::span<char> out) {
  const auto& bytes = pattern_bytes();
  std::size_t done = 0;
  while (done < out.size()) {
    std::uint64_t at = (offset + done) % kPatternPeriod;
    std::size_t n = std::min<std::size_t>(out.size() - done, kPatternPeriod - at);
    std::memcpy(out.data() + done, bytes.data() + at, n);
    done += n;
  }
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", std::move(content_type)});
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

// Holds no body in memory: send_reply() calls generate() with the offset of each piece and takes
// the length from generated_size.
Reply Reply::pattern(std::uint64_t size) {
  Reply r;
  r.generated_size = size;
  r.generate = fill_pattern;
  r.headers.push_back({"Content-Type", "application/octet-stream"});
  return r;
}

// Ends when read() gives nothing, which means a close as well as an error. The message goes back
// with its own binary flag, so text stays text.
void echo(WsSession& session) {
  while (auto message = session.read()) {
    if (!session.send(*message)) return;
  }
}

// tls and port are set before the accept thread starts and only read afterwards, so they need no
// lock. The io_context is never run: the blocking socket calls need it only to be constructed.
struct TestServer::Impl {
  ServerOptions options;
  std::unique_ptr<ssl::context> tls;
  asio::io_context context;
  tcp::acceptor acceptor{context};
  std::uint16_t port = 0;
  std::thread accept_thread;

  // Guards the members below it. `stopping` is signalled after `stopped` has been set under this
  // mutex, so a waiter cannot miss the change.
  mutable std::mutex mutex;
  std::condition_variable stopping;
  bool stopped = false;
  std::vector<std::thread> threads;
  std::set<int> live_sockets;
  std::vector<ReceivedRequest> received;
  std::size_t accepted = 0;
  std::vector<std::tuple<std::string, std::string, Handler>> routes;
  std::map<std::string, WsHandler> ws_routes;

  // Waits `d` unless the server stops first; false when it stopped.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // wait_for() returns the value of the predicate. A stop that came before the call therefore
    // ends the wait at once, and a spurious wake-up does not.
    return !stopping.wait_for(lock, d, [this] { return stopped; });
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(context);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // Taken only after the blocking accept. Testing `stopped` and registering the socket under
      // one lock leaves no gap: either shut_down() finds the descriptor in live_sockets, or this
      // loop sees the flag and drops the socket.
      std::lock_guard lock(mutex);
      if (stopped) return;
      if (ec) continue;
      ++accepted;
      // Read before the move, since a moved-from socket no longer has the handle.
      int fd = socket.native_handle();
      live_sockets.insert(fd);
      threads.emplace_back([this, s = std::move(socket), fd]() mutable { serve_connection(std::move(s), fd); });
    }
  }

  void forget(int fd) {
    std::lock_guard lock(mutex);
    live_sockets.erase(fd);
  }

  void serve_connection(tcp::socket socket, int fd) {
    boost::system::error_code ignored;
    // Sends small writes such as chunk headers at once instead of holding them back to be merged;
    // failure is harmless to the exchange and ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls) {
      ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      boost::system::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) serve(stream);
      // Comes before the close: once closed, the number can be reused by a new connection, and a
      // late erase would remove that connection's entry.
      forget(fd);
      stream.lowest_layer().close(ec);
    } else {
      serve(socket);
      forget(fd);
      boost::system::error_code ec;
      socket.close(ec);
    }
  }

  // Handles requests until reading fails (the peer closing counts as that), a WebSocket handler
  // has taken over, or the reply or the client asks for the connection to end.
  template <class Stream>
  void serve(Stream& stream) {
    // Lives across requests because a read may take in the start of the next one; a parser,
    // however, serves for a single message.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 256 MiB, in place of Beast's much smaller default for requests. A larger body is a read
      // error and ends the connection without a reply.
      parser.body_limit(256u << 20);
      boost::system::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      auto& message = parser.get();
      ReceivedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      auto q = request.target.find('?');
      // "/a?x=1" gives path "/a" and query "x=1". Without "?" q is npos, so substr() returns the
      // whole target and the query stays empty.
      request.path = request.target.substr(0, q);
      if (q != std::string::npos) request.query = request.target.substr(q + 1);
      for (const auto& field : message) request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      request.body = message.body();
      {
        std::lock_guard lock(mutex);
        // Recorded before any handler runs or reply is sent, so a test that has its answer also
        // finds the request in requests().
        received.push_back(request);
      }
      if (websocket::is_upgrade(message)) {
        WsHandler handler;
        {
          std::lock_guard lock(mutex);
          if (auto it = ws_routes.find(request.path); it != ws_routes.end()) handler = it->second;
        }
        // An upgrade request without a WebSocket route falls through to the ordinary routes and
        // gets an HTTP answer.
        if (handler) {
          serve_websocket(stream, parser.release(), request, handler);
          return;
        }
      }
      Handler handler;
      {
        // The handler is copied out under the lock and called without it, so a slow handler does
        // not hold up other connections or shut_down().
        std::lock_guard lock(mutex);
        for (const auto& [method, path, h] : routes) {
          // The last route that matches wins, so a route added later
          // overrides a catch-all one.
          if ((method == "*" || method == request.method) && (path == "*" || path == request.path)) handler = h;
        }
      }
      Reply reply = handler ? handler(request) : Reply::text(404, "no route for " + request.path);
      if (!send_reply(stream, reply, request.method == "HEAD") || reply.close || !message.keep_alive()) return;
    }
  }

  // True when the connection may carry another request; false after a write error, a stop during a
  // wait, or an intended cut-off.
  template <class Stream>
  bool send_reply(Stream& stream, const Reply& reply, bool head) {
    if (reply.delay.count() > 0 && !wait(reply.delay)) return false;
    std::uint64_t size = reply.generate ? reply.generated_size : reply.body.size();
    std::string text = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                   std::string_view(http::obsolete_reason(http::int_to_status(reply.status))));
    for (const auto& h : reply.headers) text += h.name + ": " + h.value + "\r\n";
    // next_piece gives no total in advance, so such a reply is chunked even if `chunked` is not
    // set.
    if (reply.chunked || reply.next_piece) {
      text += "Transfer-Encoding: chunked\r\n";
    } else {
      // announced_length changes the header only. The loop below still sends `size` bytes, so the
      // two may disagree.
      text += fmt::format("Content-Length: {}\r\n", reply.announced_length.value_or(size));
    }
    if (reply.close) text += "Connection: close\r\n";
    text += "\r\n";
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(text), ec);
    if (ec) return false;
    // A HEAD reply has the headers of the full one, length included, but no body.
    if (head) return true;
    if (reply.next_piece) {
      while (auto next = reply.next_piece()) {
        // A chunk of length zero marks the end of the body, so an empty piece must not be written.
        if (next->empty()) continue;
        asio::write(stream, asio::buffer(fmt::format("{:x}\r\n", next->size())), ec);
        if (!ec) asio::write(stream, asio::buffer(*next), ec);
        if (!ec) asio::write(stream, asio::buffer("\r\n", 2), ec);
        if (ec) return false;
      }
      asio::write(stream, asio::buffer("0\r\n\r\n", 5), ec);
      return !ec;
    }
    // Pieces are 1 MiB unless piece_size says otherwise, and no larger than the body. The lower
    // bound of 1 lets the loop advance when piece_size is 0.
    std::vector<char> piece(std::min<std::uint64_t>(size, std::max<std::uint64_t>(reply.piece_size.value_or(1u << 20), 1)));
    std::uint64_t sent = 0;
    bool paused = false;
    while (sent < size) {
      std::uint64_t n = std::min<std::uint64_t>(piece.size(), size - sent);
      // Shortens the piece to end exactly at pause_at. With size 100, pieces of 40 and pause_at
      // 50, the loop sends 40 and 10, pauses, then sends 40 and 10.
      if (reply.pause_at && !paused && sent + n > *reply.pause_at) n = std::max<std::uint64_t>(*reply.pause_at - sent, 0);
      if (reply.drop_after) {
        // Leaves before any closing chunk, and the caller then closes the socket, so the client
        // sees a body cut short after drop_after bytes. At equal offsets this comes before the
        // pause.
        if (sent >= *reply.drop_after) return false;
        n = std::min(n, *reply.drop_after - sent);
      }
      // Must stay ahead of the write: n is 0 here, and in chunked mode a zero-length chunk would
      // end the body. `paused` lets the next pass go on from the same offset.
      if (reply.pause_at && !paused && sent == *reply.pause_at) {
        paused = true;
        if (!wait(reply.pause)) return false;
        continue;
      }
      if (reply.generate) {
        reply.generate(sent, std::span<char>(piece.data(), n));
      } else {
        std::memcpy(piece.data(), reply.body.data() + sent, n);
      }
      if (reply.chunked) {
        asio::write(stream, asio::buffer(fmt::format("{:x}\r\n", n)), ec);
        if (!ec) asio::write(stream, asio::buffer(piece.data(), n), ec);
        if (!ec) asio::write(stream, asio::buffer("\r\n", 2), ec);
      } else {
        asio::write(stream, asio::buffer(piece.data(), n), ec);
      }
      if (ec) return false;
      sent += n;
      // Only between pieces, not after the last one.
      if (reply.piece_pause.count() > 0 && sent < size && !wait(reply.piece_pause)) return false;
    }
    if (reply.drop_after && sent >= *reply.drop_after && *reply.drop_after < size) return false;
    if (reply.chunked) {
      asio::write(stream, asio::buffer("0\r\n\r\n", 5), ec);
      if (ec) return false;
    }
    return true;
  }

  template <class Stream>
  class Session : public WsSession {
   public:
    // Keeps references only: the stream and the request belong to the callers up the stack and
    // must outlive the session.
    Session(Stream& next, const ReceivedRequest& request) : ws_(next), request_(request) {}
    websocket::stream<Stream&>& ws() { return ws_; }

    std::optional<WsMessage> read() override {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return std::nullopt;
      return WsMessage{!ws_.got_text(), beast::buffers_to_string(buffer.data())};
    }
    bool send(const WsMessage& message) override {
      boost::system::error_code ec;
      // The setting persists from one write to the next, so it is made for each message.
      ws_.text(!message.binary);
      ws_.write(asio::buffer(message.data), ec);
      return !ec;
    }
    bool ping(std::string_view payload) override {
      boost::system::error_code ec;
      // ping_data holds at most 125 bytes, the protocol's limit for control frames.
      ws_.ping(websocket::ping_data(payload.data(), payload.size()), ec);
      return !ec;
    }
    void close() override {
      boost::system::error_code ec;
      if (ws_.is_open()) ws_.close(websocket::close_code::normal, ec);
      // Read until the peer's close frame arrives.
      beast::flat_buffer buffer;
      while (!ec) ws_.read(buffer, ec);
    }
    // Ends the TCP connection without a close frame, so the peer sees an abnormal closure.
    void drop() override {
      boost::system::error_code ec;
      beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).close(ec);
    }
    const ReceivedRequest& upgrade_request() const override { return request_; }

   private:
    websocket::stream<Stream&> ws_;
    const ReceivedRequest& request_;
  };

  template <class Stream>
  void serve_websocket(Stream& stream, http::request<http::string_body> upgrade, const ReceivedRequest& request,
                       const WsHandler& handler) {
    Session<Stream> session(stream, request);
    boost::system::error_code ec;
    // serve() has already read the upgrade request off the stream, so it is passed in rather than
    // read again.
    session.ws().accept(upgrade, ec);
    if (ec) return;
    handler(session);
    // After drop() the WebSocket layer may still count as open, so the socket is checked as well
    // before a closing handshake is tried.
    if (beast::get_lowest_layer(session.ws()).is_open() && session.ws().is_open()) session.close();
  }

  // Only the first call does the work; a later one, such as the destructor's after an explicit
  // stop(), returns at once.
  void shut_down() {
    std::vector<std::thread> joinable;
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
      // shutdown() wakes threads blocked on the socket but leaves the descriptor for its own
      // thread to close.
      for (int fd : live_sockets) ::shutdown(fd, SHUT_RDWR);
    }
    stopping.notify_all();
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    // Joined first, so that no connection thread can be added once the list is taken below.
    if (accept_thread.joinable()) accept_thread.join();
    {
      std::lock_guard lock(mutex);
      joinable.swap(threads);
    }
    // Joined without the mutex, because the connection threads need it in forget() and would
    // otherwise deadlock with this one.
    for (auto& t : joinable) t.join();
    boost::system::error_code ec;
    acceptor.close(ec);
  }
};

TestServer::TestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestServer::~TestServer() { stop(); }

std::expected<std::unique_ptr<TestServer>, std::string> TestServer::start(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (options.tls) {
    impl->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    boost::system::error_code ec;
    impl->tls->use_certificate_chain(asio::buffer(options.tls->cert_pem), ec);
    if (!ec) impl->tls->use_private_key(asio::buffer(options.tls->key_pem), ssl::context::pem, ec);
    if (ec) return std::unexpected("cannot load the test certificate: " + ec.message());
  }
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}: {}", options.port, ec.message()));
  // With options.port 0 the system chooses the port, so the real one is read back.
  impl->port = impl->acceptor.local_endpoint().port();
  // The Impl stays at its heap address when the unique_ptr moves, and ~TestServer joins the
  // threads before it is freed.
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<TestServer>(new TestServer(std::move(impl)));
}

void TestServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.emplace_back(std::move(method), std::move(path), std::move(handler));
}

void TestServer::websocket(std::string path, WsHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->ws_routes[std::move(path)] = std::move(handler);
}

std::uint16_t TestServer::port() const { return impl_->port; }

std::string TestServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? "https" : "http", impl_->port, path);
}

std::string TestServer::ws_url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? "wss" : "ws", impl_->port, path);
}

std::vector<ReceivedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::size_t TestServer::connections_accepted() const {
  // Counted at accept, so connections whose TLS handshake fails are included.
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

void TestServer::stop() { impl_->shut_down(); }

}  // namespace qiro::net::testing
