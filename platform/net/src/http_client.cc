#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "qiro/base/try.h"
#include "qiro/net/http.h"
#include "transport.h"

namespace qiro::net {

namespace http = boost::beast::http;
using namespace detail;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The most one read_some() or one write to a file takes.
constexpr std::size_t kPieceSize = 256 * 1024;
// The connection's buffer holds answer headers and chunked bodies, which the
// parser reads at most 64 KiB at a time.
constexpr std::size_t kReadBufferSize = 64 * 1024;
// Bodies of unknown length grow in steps of at least this much.
constexpr std::size_t kFirstGrowth = 16 * 1024;
constexpr std::uint64_t kRedirectBodyDrain = 64 * 1024;
constexpr auto kIdleConnectionLifetime = std::chrono::seconds(30);

using Parser = http::response_parser<http::buffer_body>;
using OutgoingRequest = http::request<http::span_body<const char>>;

http::verb verb_of(Method method) {
  switch (method) {
    case Method::kGet: return http::verb::get;
    case Method::kHead: return http::verb::head;
    case Method::kPost: return http::verb::post;
    case Method::kPut: return http::verb::put;
    case Method::kDelete: return http::verb::delete_;
    case Method::kPatch: return http::verb::patch;
    case Method::kOptions: return http::verb::options;
  }
  return http::verb::get;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A redirect is followed only with a Location; an empty one would lead back
// to the same URL, so it counts as none.
template <class Fields>
bool has_location(const Fields& fields) {
  auto it = fields.find(http::field::location);
  return it != fields.end() && !it->value().empty();
}

template <class T>
std::expected<T, Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::kGet: return "GET";
    case Method::kHead: return "HEAD";
    case Method::kPost: return "POST";
    case Method::kPut: return "PUT";
    case Method::kDelete: return "DELETE";
    case Method::kPatch: return "PATCH";
    case Method::kOptions: return "OPTIONS";
  }
  return "GET";
}

namespace detail {

// One TCP (or TLS) connection. Connecting, the TLS handshake and the idle
// watchdog run on its strand; once connected, the request that holds the
// connection writes and reads it from the caller's own executor, so that an
// exchange costs no hand-off between threads. Another thread (a cancel, the
// watchdog) only ever shuts the socket down, which fails the operation under
// way without touching the descriptor it uses.
struct Connection {
  Connection(Strand s, ssl::context* tls_context)
      : strand(std::move(s)), resolver(std::make_shared<tcp::resolver>(strand)), watchdog(strand) {
    if (tls_context) {
      secure = std::make_unique<TlsStream>(strand, *tls_context);
    } else {
      plain = std::make_unique<beast::tcp_stream>(strand);
    }
    buffer.reserve(kReadBufferSize);
  }

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

  // On the strand: ends whatever operation is pending.
  void abort() {
    cancelled = true;
    if (connected) {
      interrupt();
      return;
    }
    resolver->cancel();
    close();
  }

  // Any thread, once connected: ends the pending write or read (the peer
  // sees the connection end). The descriptor stays open until close().
  void interrupt() {
    std::lock_guard lock(socket_mutex);
    if (closed || !lowest().socket().is_open()) return;
    ::shutdown(lowest().socket().native_handle(), SHUT_RDWR);
  }

  // By the connection's holder, with no operation pending (or on the strand
  // before it is connected).
  void close() {
    std::lock_guard lock(socket_mutex);
    closed = true;
    lowest().close();
  }

  Strand strand;
  std::shared_ptr<tcp::resolver> resolver;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<TlsStream> secure;
  beast::flat_buffer buffer;
  // The head of the request being sent, kept for the next one's.
  std::string head;
  std::string origin;
  std::atomic<bool> cancelled = false;
  std::atomic<bool> connected = false;
  std::mutex socket_mutex;
  bool closed = false;  // under socket_mutex
  // Changes whenever the connection passes between requests and the pool,
  // so that a late cancel of an earlier request cannot touch it.
  std::atomic<std::uint64_t> lease = 0;
  Clock::time_point idle_since;
  // The idle time-out of writes and reads. A deadline per operation would
  // cost a timer system call for each, on every TLS record of a body; this
  // timer (strand only) wakes once per idle period and shuts the connection
  // down when the operation under way started longer ago than that. The
  // request side only stores its deadline, and wakes the strand only to
  // start the timer or to bring it forward.
  asio::steady_timer watchdog;
  std::uint64_t watchdog_generation = 0;  // strand only
  bool watchdog_waiting = false;          // strand only
  // The deadline of the operation under way; 0 while none is.
  std::atomic<Clock::rep> watched_due = 0;
  // The timer is waiting, or the strand is about to look at watched_due.
  std::atomic<bool> watchdog_on = false;
  std::atomic<Clock::rep> watchdog_expiry = 0;
  std::atomic<bool> timed_out = false;
};

}  // namespace detail

namespace {

// Whether TLS bytes wait above the socket: decrypted and not yet read, or
// read from the socket and not yet decrypted (the stream keeps those in the
// memory BIO it feeds the TLS library through).
bool tls_pending(Connection& c) {
  if (!c.secure) return false;
  SSL* ssl = c.secure->native_handle();
  return SSL_pending(ssl) > 0 || SSL_has_pending(ssl) || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  runtime::Executor executor;
  ClientOptions options;
  std::mutex mutex;
  // Made on the first https request: loading the system certificates costs
  // tens of milliseconds, which a client that only speaks http (or never
  // reaches its server) should not pay.
  std::shared_ptr<ssl::context> tls;  // under `mutex`

  std::expected<ssl::context*, Error> tls_context() {
    std::lock_guard lock(mutex);
    if (!tls) {
      QIRO_TRY(made, make_tls_context(options.tls));
      tls = std::move(made);
    }
    return tls.get();
  }
  std::map<std::string, std::vector<std::shared_ptr<Connection>>> idle;

  std::shared_ptr<Connection> take_idle(const std::string& origin) {
    std::lock_guard lock(mutex);
    auto it = idle.find(origin);
    if (it == idle.end()) return nullptr;
    auto now = Clock::now();
    while (!it->second.empty()) {
      auto c = std::move(it->second.back());
      it->second.pop_back();
      if (now - c->idle_since < kIdleConnectionLifetime && idle_and_clean(*c)) return c;
    }
    return nullptr;
  }

  // Whether a pooled connection is still open and has received nothing since
  // its last answer ended. Bytes that came after a complete answer (a body
  // on a 204, more than the Content-Length) would be read as the next
  // answer; a peer's close would fail the next request. No operation runs on
  // a pooled connection, so its socket may be looked at from here.
  static bool idle_and_clean(Connection& c) {
    if (c.buffer.size() > 0 || tls_pending(c)) return false;
    char byte;
    ssize_t n = ::recv(c.lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void give_back(std::shared_ptr<Connection> c) {
    c->idle_since = Clock::now();
    std::lock_guard lock(mutex);
    auto& list = idle[c->origin];
    if (list.size() >= options.max_idle_per_origin) list.erase(list.begin());
    list.push_back(std::move(c));
  }
};

struct ResponseStream::State {
  std::shared_ptr<Client::Impl> client;
  std::shared_ptr<Connection> conn;
  std::unique_ptr<Parser> parser;
  CancelToken::Registration registration;
  std::chrono::milliseconds idle{0};
  std::string what;
  int status = 0;
  std::string reason;
  Headers headers;
  std::string url;
  std::optional<std::uint64_t> content_length;
  // What read_some() and read_to_file() read into, made on first use.
  std::unique_ptr<char[]> piece;
  // Body bytes still to come when the length is known; such bodies are read
  // straight from the stream into the caller's memory.
  std::optional<std::uint64_t> left;
  bool done = false;
  bool reusable = false;
  std::optional<std::expected<std::string, Error>> eager_body;
};

namespace {

// Lets `token` abort the operations of `c` for as long as the registration
// lives and the lease has not changed.
CancelToken::Registration watch_cancel(const CancelToken& token, const std::shared_ptr<Connection>& c) {
  std::uint64_t lease = ++c->lease;
  if (!token.shared()) return nullptr;
  std::weak_ptr<Connection> weak = c;
  Strand strand = c->strand;
  return token.on_cancel([weak, lease, strand] {
    auto c = weak.lock();
    if (!c || c->lease != lease) return;
    c->cancelled = true;
    if (c->connected) {
      c->interrupt();
      return;
    }
    // Resolving and connecting run on the strand.
    asio::post(strand, [weak, lease] {
      if (auto c = weak.lock(); c && c->lease == lease) c->abort();
    });
  });
}

// One request of a chain of redirects. The headers are those of the
// client's defaults and of the request, which outlive it.
struct Hop {
  Method method;
  Url url;
  std::vector<const Header*> headers;
  const std::string* body;
};

void arm_watchdog(const std::shared_ptr<Connection>& c, Clock::time_point due);

// On the strand: looks at the deadline of the operation under way; shuts the
// connection down when it has passed, sleeps until it otherwise, and stops
// when nothing is watched (the next watch() starts it again).
void tend_watchdog(const std::shared_ptr<Connection>& c) {
  for (;;) {
    auto due = c->watched_due.load();
    if (due == 0) {
      // A waiting timer comes back here by itself.
      if (c->watchdog_waiting) return;
      c->watchdog_on = false;
      // A watch() in between saw the timer still on and left it to us.
      if (c->watched_due.load() == 0 || c->watchdog_on.exchange(true)) return;
      continue;
    }
    auto due_at = Clock::time_point(Clock::duration(due));
    if (Clock::now() >= due_at) {
      c->timed_out = true;
      c->interrupt();
      c->watchdog_on = false;
      return;
    }
    if (!c->watchdog_waiting || c->watchdog.expiry() > due_at) arm_watchdog(c, due_at);
    return;
  }
}

void on_watchdog(const std::weak_ptr<Connection>& weak, std::uint64_t generation, boost::system::error_code ec) {
  auto c = weak.lock();
  if (!c || generation != c->watchdog_generation) return;
  c->watchdog_waiting = false;
  if (ec) {
    c->watchdog_on = false;
    return;
  }
  tend_watchdog(c);
}

void arm_watchdog(const std::shared_ptr<Connection>& c, Clock::time_point due) {
  std::uint64_t generation = ++c->watchdog_generation;
  c->watchdog_waiting = true;
  c->watchdog_expiry = due.time_since_epoch().count();
  c->watchdog.expires_at(due);
  c->watchdog.async_wait([weak = std::weak_ptr<Connection>(c), generation](boost::system::error_code e) {
    on_watchdog(weak, generation, e);
  });
}

// Before each write or read of a request, by the connection's holder: it may
// wait at most `idle`. unwatch() after it.
void watch(const std::shared_ptr<Connection>& c, std::chrono::milliseconds idle) {
  auto due = deadline_after(idle).time_since_epoch().count();
  c->watched_due = due;
  // A timer already waiting that wakes no later than this deadline moves
  // itself on when it wakes; a later one (a previous request's longer
  // time-out) is brought forward.
  if (!c->watchdog_on.exchange(true) || c->watchdog_expiry.load() > due) {
    asio::post(c->strand, [weak = std::weak_ptr<Connection>(c)] {
      if (auto c = weak.lock()) tend_watchdog(c);
    });
  }
}

void unwatch(Connection& c) { c.watched_due = 0; }

// The error of a failed write or read: a time-out when the watchdog closed
// the connection.
Error io_error(boost::system::error_code ec, Connection& c, ErrorKind fallback, const std::string& what) {
  if (c.timed_out && !c.cancelled) return {ErrorKind::kTimeout, what + ": timed out"};
  return map_error(ec, fallback, what, c.cancelled);
}

// Writes `bytes` (the request head and body, or Beast's serializer), piece
// by piece, each under its own idle time-out: a large upload over a slow link
// makes steady progress and must not time out as a whole.
template <class Stream>
runtime::Task<std::expected<void, Error>> write_request(Stream& stream, const std::shared_ptr<Connection>& cp,
                                                        std::array<asio::const_buffer, 2> bytes,
                                                        std::chrono::milliseconds idle, const std::string& what) {
  Connection& c = *cp;
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(bytes);
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    // Straight into the socket, which does not block: a small request goes
    // out at once, and only what the socket does not take waits below. (An
    // asynchronous write that completes at once is queued to the pool.)
    boost::system::error_code ec;
    while (!ec && beast::buffer_bytes(rest) > 0) rest.consume(stream.socket().write_some(rest, ec));
    if (ec && ec != asio::error::would_block) {
      co_return std::unexpected(io_error(ec, c, ErrorKind::kConnectionClosed, what));
    }
  }
  while (beast::buffer_bytes(rest) > 0) {
    watch(cp, idle);
    auto [wec, written] = co_await stream.async_write_some(rest, kTuple);
    unwatch(c);
    if (wec) co_return std::unexpected(io_error(wec, c, ErrorKind::kConnectionClosed, what));
    rest.consume(written);
  }
  co_return std::expected<void, Error>{};
}

template <class Stream>
runtime::Task<std::expected<void, Error>> write_request(Stream& stream, const std::shared_ptr<Connection>& cp,
                                                        OutgoingRequest& request, std::chrono::milliseconds idle,
                                                        const std::string& what) {
  Connection& c = *cp;
  http::request_serializer<http::span_body<const char>> serializer(request);
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    boost::system::error_code ec;
    while (!ec && !serializer.is_done()) http::write_some(stream.socket(), serializer, ec);
    if (ec && ec != asio::error::would_block) {
      co_return std::unexpected(io_error(ec, c, ErrorKind::kConnectionClosed, what));
    }
  }
  while (!serializer.is_done()) {
    watch(cp, idle);
    auto [wec, written] = co_await http::async_write_some(stream, serializer, kTuple);
    unwatch(c);
    if (wec) co_return std::unexpected(io_error(wec, c, ErrorKind::kConnectionClosed, what));
  }
  co_return std::expected<void, Error>{};
}

// Reads the answer's head; interim answers (100 Continue, 103 Early Hints)
// are skipped.
template <class Stream>
runtime::Task<std::expected<void, Error>> read_answer_head(Stream& stream, const std::shared_ptr<Connection>& cp,
                                                           std::unique_ptr<Parser>& parser, bool head,
                                                           std::chrono::milliseconds idle, const std::string& what) {
  Connection& c = *cp;
  for (;;) {
    parser = std::make_unique<Parser>();
    parser->header_limit(64 * 1024);
    parser->body_limit(boost::none);
    if (head) parser->skip(true);
    watch(cp, idle);
    auto [rec, read] = co_await http::async_read_header(stream, c.buffer, *parser, kTuple);
    unwatch(c);
    if (rec) co_return std::unexpected(io_error(rec, c, ErrorKind::kConnectionClosed, what));
    int status = parser->get().result_int();
    if (status >= 200 || status == 101) break;
  }
  co_return std::expected<void, Error>{};
}

template <class Stream, class Outgoing>
runtime::Task<std::expected<void, Error>> exchange(Stream& stream, const std::shared_ptr<Connection>& cp, Outgoing&& out,
                                                   std::unique_ptr<Parser>& parser, bool head,
                                                   std::chrono::milliseconds idle, const std::string& what) {
  QIRO_CO_TRY_VOID(co_await write_request(stream, cp, std::forward<Outgoing>(out), idle, what));
  co_return co_await read_answer_head(stream, cp, parser, head, idle, what);
}

// Headers Beast's message rewrites as it prepares the payload (or that
// need its handling of repeats); a request holding any of them is
// serialized by Beast.
bool needs_beast(const std::vector<const Header*>& headers) {
  constexpr std::size_t kLongest = 4096;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const Header& h = *headers[i];
    if (h.name.size() > kLongest || h.value.size() > kLongest) return true;
    for (std::string_view special : {"Host", "Connection", "Transfer-Encoding", "Content-Length"}) {
      if (header_name_equal(h.name, special)) return true;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (header_name_equal(h.name, headers[j]->name)) return true;
    }
  }
  return false;
}

std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The request head, byte for byte as Beast writes the message run_hop
// would otherwise build: the request line, Host, the headers in order with
// their values trimmed, and Content-Length when there is a body (or the
// method is POST, PUT or OPTIONS).
void write_head(std::string& out, const Hop& hop, std::string_view host) {
  out.clear();
  out += method_name(hop.method);
  out += ' ';
  out += hop.url.request_target();
  out += " HTTP/1.1\r\nHost: ";
  out += host;
  out += "\r\n";
  for (const Header* h : hop.headers) {
    out += h->name;
    out += ": ";
    out += trim_blanks(h->value);
    out += "\r\n";
  }
  const std::size_t length = hop.body->size();
  if (length > 0 || hop.method == Method::kPost || hop.method == Method::kPut || hop.method == Method::kOptions) {
    out += "Content-Length: ";
    char digits[24];
    auto end = fmt::format_to(digits, "{}", length);
    out.append(digits, end);
    out += "\r\n";
  }
  out += "\r\n";
}

// On the strand, once a plain connection is made: its socket moves to a
// stream on the pool's own executor. Its exchanges run on the caller's
// executor, and a stream on the strand would pass every completion through
// the strand (and copy the strand's executor for each operation) for
// nothing.
std::expected<void, Error> move_off_strand(Connection& c, const std::string& what) {
  boost::system::error_code ec;
  auto& socket = c.plain->socket();
  auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return std::unexpected(map_error(ec, ErrorKind::kConnect, what, c.cancelled));
  auto moved = std::make_unique<beast::tcp_stream>(c.strand.get_inner_executor());
  int fd = socket.release(ec);
  if (ec) return std::unexpected(map_error(ec, ErrorKind::kConnect, what, c.cancelled));
  moved->socket().assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(map_error(ec, ErrorKind::kConnect, what, c.cancelled));
  }
  std::lock_guard lock(c.socket_mutex);
  c.plain = std::move(moved);
  return {};
}

// Runs on the connection's strand: resolves, connects and shakes hands.
runtime::Task<std::expected<void, Error>> open_connection(std::shared_ptr<Connection> c, std::string host, std::uint16_t port,
                                                  std::chrono::milliseconds timeout, std::string what) {
  auto cancelled = [c] { return c->cancelled.load(); };
  if (c->cancelled) co_return std::unexpected(map_error({}, ErrorKind::kCancelled, what, true));
  auto deadline = deadline_after(timeout);
  auto connected = co_await connect_socket(c->lowest(), c->resolver, host, port, deadline, cancelled, what);
  if (!connected) co_return std::unexpected(connected.error());
  if (c->secure) {
    auto shaken = co_await handshake_tls(*c->secure, host, deadline, cancelled, what);
    if (!shaken) co_return std::unexpected(shaken.error());
  }
  // Writes and reads are timed by the watchdog, not by a timer of the stream
  // re-armed for each.
  c->lowest().expires_never();
  if (c->plain) {
    QIRO_CO_TRY_VOID(move_off_strand(*c, what));
    // The plain exchange tries the socket directly before waiting on it.
    boost::system::error_code ec;
    c->plain->socket().non_blocking(true, ec);
  }
  c->connected = true;
  // A cancel that came while connecting finds the connection made.
  if (c->cancelled) co_return std::unexpected(map_error({}, ErrorKind::kCancelled, what, true));
  co_return std::expected<void, Error>{};
}

// Connects a new connection (on its strand), then sends the request and reads
// the answer's headers from the caller's executor.
runtime::Task<std::expected<void, Error>> run_hop(std::shared_ptr<Connection> c, const Hop& hop,
                                                  std::unique_ptr<Parser>& parser, Timeouts timeouts,
                                                  const std::string& what) {
  if (c->cancelled) co_return std::unexpected(map_error({}, ErrorKind::kCancelled, what, true));
  if (!c->connected) {
    QIRO_CO_TRY_VOID(co_await asio::co_spawn(
        c->strand, open_connection(c, hop.url.host_address(), hop.url.effective_port(), timeouts.connect, what),
        asio::use_awaitable));
  }
  std::string host = hop.url.host();
  if (auto port = hop.url.port()) {
    host += ':';
    host += std::to_string(*port);
  }
  bool head = hop.method == Method::kHead;
  if (!needs_beast(hop.headers)) {
    write_head(c->head, hop, host);
    std::array<asio::const_buffer, 2> bytes{asio::buffer(c->head), asio::buffer(*hop.body)};
    if (c->secure) co_return co_await exchange(*c->secure, c, bytes, parser, head, timeouts.idle, what);
    co_return co_await exchange(*c->plain, c, bytes, parser, head, timeouts.idle, what);
  }
  OutgoingRequest request{verb_of(hop.method), hop.url.request_target(), 11};
  request.set(http::field::host, host);
  for (const Header* h : hop.headers) request.insert(h->name, h->value);
  request.body() = beast::span<const char>(hop.body->data(), hop.body->size());
  request.prepare_payload();
  request.keep_alive(true);
  if (c->secure) co_return co_await exchange(*c->secure, c, request, parser, head, timeouts.idle, what);
  co_return co_await exchange(*c->plain, c, request, parser, head, timeouts.idle, what);
}

// The end of a body: the connection may serve another request when the peer
// keeps it alive and nothing beyond this answer has arrived. After a 101 it
// speaks another protocol.
void end_of_body(ResponseStream::State& s) {
  Connection& c = *s.conn;
  if (s.parser->keep_alive() && s.parser->get().result_int() != 101 && c.buffer.size() == 0 && !tls_pending(c)) {
    ++c.lease;
    s.reusable = true;
  }
}

// A read of the body failed: the stream ending early is an incomplete body,
// however the layer below words it.
Error body_error(boost::system::error_code ec, ResponseStream::State& s) {
  if (s.conn->cancelled) return map_error(ec, ErrorKind::kConnectionClosed, s.what, true);
  if (s.conn->timed_out) return io_error(ec, *s.conn, ErrorKind::kConnectionClosed, s.what);
  // A cancel or the watchdog shuts the connection down, which ends a read
  // as the peer closing would: those are told apart above.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == http::error::partial_message) {
    return {ErrorKind::kIncompleteBody, s.what + ": the connection closed before the end of the body"};
  }
  return map_error(ec, ErrorKind::kConnectionClosed, s.what, s.conn->cancelled);
}

// The body bytes still to come, when the answer says how many.
std::optional<std::uint64_t> known_remaining(ResponseStream::State& s) {
  if (s.left) return *s.left;
  if (s.parser->is_done()) return 0;
  if (!s.parser->chunked() && s.parser->content_length()) return *s.parser->content_length();
  return std::nullopt;
}

// The next bytes of the body into `into`,
// as soon as any have arrived; 0 at the end. Each read waits at most the
// idle time-out, so a slow but steady body never times out.
runtime::Task<std::expected<std::size_t, Error>> read_piece(ResponseStream::State& s, std::span<char> into) {
  Connection& c = *s.conn;
  Parser& parser = *s.parser;
  // A body of known length bypasses the parser: the bytes the header read
  // took in go first, then the stream reads into `into` directly, never
  // past the body's end.
  if (!s.left && !parser.is_done() && !parser.chunked() && parser.content_length()) {
    s.left = *parser.content_length();
  }
  for (;;) {
    if (c.cancelled) co_return std::unexpected(map_error({}, ErrorKind::kCancelled, s.what, true));
    if (s.left ? *s.left == 0 : parser.is_done()) {
      end_of_body(s);
      co_return 0;
    }
    if (into.empty()) co_return std::unexpected(Error{ErrorKind::kInvalidRequest, s.what + ": no room to read into"});
    boost::system::error_code ec;
    std::size_t got = 0;
    if (s.left) {
      auto room = asio::buffer(into.data(), static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), *s.left)));
      if (c.buffer.size() > 0) {
        got = asio::buffer_copy(room, c.buffer.data());
        c.buffer.consume(got);
      } else if (c.plain && (got = c.plain->socket().read_some(room, ec), !ec)) {
        // Bytes that have already arrived are taken without a trip through
        // the pool's queue.
      } else if (ec && ec != asio::error::would_block) {
        co_return std::unexpected(body_error(ec, s));
      } else {
        ec = {};
        watch(s.conn, s.idle);
        if (c.secure) {
          std::tie(ec, got) = co_await c.secure->async_read_some(room, kTuple);
        } else {
          std::tie(ec, got) = co_await c.plain->async_read_some(room, kTuple);
        }
        unwatch(c);
        if (ec) co_return std::unexpected(body_error(ec, s));
      }
      *s.left -= got;
      if (got > 0) co_return got;
      continue;
    }
    parser.get().body().data = into.data();
    parser.get().body().size = into.size();
    watch(s.conn, s.idle);
    if (c.secure) {
      std::tie(ec, std::ignore) = co_await http::async_read_some(*c.secure, c.buffer, parser, kTuple);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_read_some(*c.plain, c.buffer, parser, kTuple);
    }
    unwatch(c);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return std::unexpected(body_error(ec, s));
    got = into.size() - parser.get().body().size;
    if (got > 0) co_return got;
  }
}

std::span<char> piece_of(ResponseStream::State& s) {
  if (!s.piece) s.piece = std::make_unique_for_overwrite<char[]>(kPieceSize);
  return {s.piece.get(), kPieceSize};
}

}  // namespace

ResponseStream::ResponseStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;

ResponseStream::~ResponseStream() {
  if (!state_ || !state_->conn) return;
  state_->registration.reset();
  // A body left unread makes the connection unusable for the next request.
  auto c = std::move(state_->conn);
  c->close();
}

int ResponseStream::status() const { return state_->status; }
const std::string& ResponseStream::reason() const { return state_->reason; }
const Headers& ResponseStream::headers() const { return state_->headers; }
const std::string& ResponseStream::url() const { return state_->url; }
std::optional<std::uint64_t> ResponseStream::content_length() const { return state_->content_length; }

namespace {

// The rest of the body into memory. A body
// announced larger than `limit` is refused before any of it is read; one of
// announced length is read into memory reserved for it at once.
runtime::Task<std::expected<std::string, Error>> read_rest(ResponseStream::State& s, std::uint64_t limit) {
  auto too_large = [&] {
    return fail<std::string>(ErrorKind::kBodyTooLarge, fmt::format("{}: the body is larger than {} bytes", s.what, limit));
  };
  std::string body;
  if (auto known = known_remaining(s)) {
    if (*known > limit) co_return too_large();
    body.resize(static_cast<std::size_t>(*known));
    std::size_t at = 0;
    for (;;) {
      QIRO_CO_TRY(got, co_await read_piece(s, std::span<char>(body.data() + at, body.size() - at)));
      if (got == 0) co_return body;
      at += got;
    }
  }
  for (;;) {
    // Grow by about the size so far (as appending would), reading straight
    // into the string; one byte past the limit shows it is exceeded.
    std::size_t size = body.size();
    std::size_t room = std::clamp(size, kFirstGrowth, kPieceSize);
    if (limit - size < room) room = static_cast<std::size_t>(limit - size + 1);
    body.resize(size + room);
    QIRO_CO_TRY(got, co_await read_piece(s, std::span<char>(body.data() + size, room)));
    body.resize(size + got);
    if (got == 0) co_return body;
    if (body.size() > limit) co_return too_large();
  }
}

// After the body ended (or failed): the connection goes back to the pool
// when it can serve another request, else it is closed.
void release(ResponseStream::State& s, bool ended) {
  s.registration.reset();
  auto c = std::move(s.conn);
  if (ended) {
    s.done = true;
    if (s.reusable) {
      s.client->give_back(std::move(c));
      return;
    }
  }
  c->close();
}

// One hop, then with `eager` the body of an
// answer that is not a redirect to follow.
runtime::Task<std::expected<void, Error>> hop_and_body(std::shared_ptr<Connection> c, const Hop& hop,
                                                       ResponseStream::State& state, Timeouts timeouts,
                                                       std::optional<std::uint64_t> eager, bool follow) {
  auto answered = co_await run_hop(c, hop, state.parser, timeouts, state.what);
  if (!answered || !eager) co_return answered;
  auto& head = state.parser->get();
  if (follow && is_redirect(head.result_int()) && has_location(head)) co_return answered;
  state.conn = c;
  state.eager_body = co_await read_rest(state, *eager);
  co_return answered;
}

}  // namespace

runtime::Task<std::expected<std::string_view, Error>> ResponseStream::read_some() {
  State& s = *state_;
  if (s.done) co_return std::string_view{};
  if (!s.conn) co_return fail<std::string_view>(ErrorKind::kConnectionClosed, s.what + ": the body was not read to its end");
  auto got = co_await read_piece(s, piece_of(s));
  if (!got) {
    release(s, false);
    co_return std::unexpected(got.error());
  }
  if (*got == 0) {
    release(s, true);
    co_return std::string_view{};
  }
  co_return std::string_view(s.piece.get(), *got);
}

namespace {

// Fills `into` unless the body ends first.
runtime::Task<std::expected<std::size_t, Error>> fill(ResponseStream::State& s, std::span<char> into) {
  std::size_t filled = 0;
  while (filled < into.size()) {
    QIRO_CO_TRY(got, co_await read_piece(s, into.subspan(filled)));
    if (got == 0) break;
    filled += got;
  }
  co_return filled;
}

}  // namespace

runtime::Task<std::expected<std::size_t, Error>> ResponseStream::read_into(std::span<char> into) {
  State& s = *state_;
  if (s.done) co_return 0;
  if (!s.conn) co_return fail<std::size_t>(ErrorKind::kConnectionClosed, s.what + ": the body was not read to its end");
  if (into.empty()) co_return fail<std::size_t>(ErrorKind::kInvalidRequest, s.what + ": no room to read into");
  auto got = co_await fill(s, into);
  if (!got) {
    release(s, false);
  } else if (*got < into.size()) {
    release(s, true);
  }
  co_return got;
}

runtime::Task<std::expected<std::string, Error>> ResponseStream::read_all(std::uint64_t limit) {
  State& s = *state_;
  if (s.done) co_return std::string();
  if (!s.conn) co_return fail<std::string>(ErrorKind::kConnectionClosed, s.what + ": the body was not read to its end");
  auto body = co_await read_rest(s, limit);
  release(s, body.has_value());
  co_return body;
}

namespace {

// The rest of the body into `fd`.
runtime::Task<std::expected<std::uint64_t, Error>> write_rest(ResponseStream::State& s, int fd,
                                                              const std::filesystem::path& path) {
  std::uint64_t total = 0;
  std::span<char> piece = piece_of(s);
  for (bool end = false; !end;) {
    // A whole piece per write: TLS delivers 16 KiB records, and a write
    // per record would multiply the system calls.
    QIRO_CO_TRY(got, co_await fill(s, piece));
    const std::size_t filled = got;
    end = filled < piece.size();
    const char* data = piece.data();
    std::size_t left = filled;
    while (left > 0) {
      ssize_t n = ::write(fd, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        co_return fail<std::uint64_t>(ErrorKind::kIo, fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    total += filled;
  }
  co_return total;
}

}  // namespace

runtime::Task<std::expected<std::uint64_t, Error>> ResponseStream::read_to_file(const std::filesystem::path& path) {
  State& s = *state_;
  if (!s.done && !s.conn) {
    co_return fail<std::uint64_t>(ErrorKind::kConnectionClosed, s.what + ": the body was not read to its end");
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    co_return fail<std::uint64_t>(ErrorKind::kIo, fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
  }
  std::expected<std::uint64_t, Error> written = 0;
  if (!s.done) {
    written = co_await write_rest(s, fd, path);
    release(s, written.has_value());
  }
  if (::close(fd) != 0 && written) {
    written = fail<std::uint64_t>(ErrorKind::kIo, fmt::format("cannot close {}: {}", path.string(), std::strerror(errno)));
  }
  co_return written;
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

std::expected<std::shared_ptr<Client>, Error> Client::create(runtime::Executor executor, ClientOptions options) {
  for (const auto& h : options.default_headers) {
    if (auto why = check_header(h.name, h.value)) return fail<std::shared_ptr<Client>>(ErrorKind::kInvalidHeader, *why);
  }
  auto impl = std::make_shared<Impl>();
  impl->executor = std::move(executor);
  impl->options = std::move(options);
  // Extra authorities are checked at once, so a bad one fails here.
  if (!impl->options.tls.extra_ca_pem.empty()) {
    QIRO_TRY_VOID(impl->tls_context());
  }
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

runtime::Task<std::expected<Response, Error>> Client::send(Request request, std::uint64_t body_limit) {
  QIRO_CO_TRY(stream, co_await open_impl(std::move(request), body_limit));
  std::expected<std::string, Error> body;
  if (auto& s = *stream.state_; s.eager_body) {
    body = std::move(*s.eager_body);
    release(s, body.has_value());
  } else {
    body = co_await stream.read_all(body_limit);
  }
  if (!body) co_return std::unexpected(body.error());
  // The stream ends here: its answer moves into the response.
  auto& s = *stream.state_;
  Response response;
  response.status = s.status;
  response.reason = std::move(s.reason);
  response.headers = std::move(s.headers);
  response.url = std::move(s.url);
  response.body = std::move(*body);
  co_return response;
}

runtime::Task<std::expected<ResponseStream, Error>> Client::open(Request request) {
  co_return co_await open_impl(std::move(request), std::nullopt);
}

runtime::Task<std::expected<ResponseStream, Error>> Client::open_impl(Request request,
                                                                       std::optional<std::uint64_t> eager_limit) {
  std::shared_ptr<Impl> impl = impl_;
  const ClientOptions& options = impl->options;
  Timeouts timeouts = request.timeouts.value_or(options.timeouts);
  RedirectPolicy policy = request.redirects.value_or(options.redirects);

  auto parsed = Url::parse(request.url);
  if (!parsed) co_return fail<ResponseStream>(ErrorKind::kInvalidUrl, fmt::format("invalid URL {}: {}", request.url, parsed.error().message));
  Hop hop{request.method, std::move(*parsed), {}, &request.body};
  hop.headers.reserve(options.default_headers.size() + request.headers.size() + 1);

  // Default headers, then the request's own (which replace defaults of the
  // same name); every one is checked before anything is sent.
  for (const auto& h : options.default_headers) {
    bool replaced = std::any_of(request.headers.begin(), request.headers.end(),
                                [&](const Header& r) { return header_name_equal(r.name, h.name); });
    if (!replaced) hop.headers.push_back(&h);
  }
  for (const auto& h : request.headers) hop.headers.push_back(&h);
  Header range_header;
  if (request.range) {
    std::erase_if(hop.headers, [](const Header* h) { return header_name_equal(h->name, "Range"); });
    range_header = {"Range", fmt::format("bytes={}-", request.range->first)};
    if (request.range->last) range_header.value += std::to_string(*request.range->last);
    hop.headers.push_back(&range_header);
  }
  for (const Header* h : hop.headers) {
    if (auto why = check_header(h->name, h->value)) {
      co_return fail<ResponseStream>(ErrorKind::kInvalidHeader, fmt::format("{} {}: {}", method_name(hop.method), request.url, *why));
    }
  }
  std::string empty_body;
  for (int redirects = 0;; ) {
    std::string scheme = hop.url.scheme();
    std::string what = fmt::format("{} {}", method_name(hop.method), hop.url.str());
    if (scheme != "http" && scheme != "https") {
      co_return fail<ResponseStream>(ErrorKind::kInvalidUrl, what + ": only http and https URLs are supported");
    }
    if (request.cancel.cancelled()) co_return fail<ResponseStream>(ErrorKind::kCancelled, what + ": cancelled");

    std::string origin = (scheme == "https" ? "s:" : "p:") + hop.url.origin();
    auto state = std::make_unique<ResponseStream::State>();
    state->client = impl;
    state->idle = timeouts.idle;
    state->what = what;
    std::expected<void, Error> answered;
    for (int attempt = 0;; ++attempt) {
      auto c = attempt == 0 ? impl->take_idle(origin) : nullptr;
      bool reused = c != nullptr;
      if (!c) {
        ssl::context* tls = nullptr;
        if (scheme == "https") {
          QIRO_CO_TRY(made, impl->tls_context());
          tls = made;
        }
        c = std::make_shared<Connection>(asio::make_strand(impl->executor), tls);
        c->origin = origin;
      }
      state->registration = watch_cancel(request.cancel, c);
      answered = co_await hop_and_body(c, hop, *state, timeouts, eager_limit, policy.max_redirects > 0);
      if (answered) {
        state->conn = std::move(c);
        break;
      }
      state->registration.reset();
      c->close();
      // A kept-alive connection the server has meanwhile closed: once more
      // on a new one.
      if (!(reused && answered.error().kind == ErrorKind::kConnectionClosed && !request.cancel.cancelled())) break;
    }
    if (!answered) co_return std::unexpected(answered.error());

    auto& head = state->parser->get();
    state->status = head.result_int();
    state->reason = std::string(head.reason());
    for (const auto& field : head) state->headers.push_back({std::string(field.name_string()), std::string(field.value())});
    state->url = hop.url.str();
    if (auto length = state->parser->content_length()) state->content_length = *length;
    ResponseStream stream(std::move(state));

    auto location = stream.header("Location");
    if (!is_redirect(stream.status()) || !location || location->empty() || policy.max_redirects <= 0) co_return stream;
    if (redirects >= policy.max_redirects) {
      co_return fail<ResponseStream>(ErrorKind::kTooManyRedirects,
                                     fmt::format("{}: more than {} redirects", what, policy.max_redirects));
    }
    ++redirects;
    // Servers send raw UTF-8 and spaces here at times; they are escaped as
    // browsers do.
    auto next = resolve(hop.url, encode_reference(*location));
    if (!next) {
      co_return fail<ResponseStream>(ErrorKind::kRedirectRefused,
                                     fmt::format("{}: invalid redirect location {}: {}", what, *location, next.error().message));
    }
    std::string next_scheme = next->scheme();
    if (next_scheme != "http" && next_scheme != "https") {
      co_return fail<ResponseStream>(ErrorKind::kRedirectRefused, fmt::format("{}: redirect to {} refused", what, next->str()));
    }
    if (scheme == "https" && next_scheme == "http") {
      co_return fail<ResponseStream>(ErrorKind::kRedirectRefused,
                                     fmt::format("{}: redirect from https to http ({}) refused", what, next->str()));
    }
    // A small body is read so the connection can serve the next request.
    if (stream.content_length() && *stream.content_length() <= kRedirectBodyDrain) {
      (void)co_await stream.read_all(kRedirectBodyDrain);
    }
    if (next->origin() != hop.url.origin()) {
      std::erase_if(hop.headers, [&](const Header* h) {
        for (std::string_view secret : {"Authorization", "Cookie", "Proxy-Authorization", "X-API-Key"}) {
          if (header_name_equal(h->name, secret)) return true;
        }
        for (const auto& secret : options.secret_headers) {
          if (header_name_equal(h->name, secret)) return true;
        }
        return false;
      });
    }
    int status = stream.status();
    if (status == 303 ? hop.method != Method::kHead : (status <= 302 && hop.method == Method::kPost)) {
      hop.method = Method::kGet;
      hop.body = &empty_body;
      std::erase_if(hop.headers, [](const Header* h) {
        return header_name_equal(h->name, "Content-Type") || header_name_equal(h->name, "Content-Length");
      });
    }
    hop.url = std::move(*next);
  }
}

}  // namespace qiro::net
