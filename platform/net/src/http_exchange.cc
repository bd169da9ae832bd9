#include "http_exchange.h"

#include <unistd.h>

#include <array>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "qiro/base/try.h"

namespace qiro::net {

using namespace detail;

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
namespace {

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

// The head, then the source's bytes piece by piece (each piece under the
// idle time-out), then the answer's head. A source that gives more or fewer
// bytes than it declared fails the request: the peer would misread the
// connection.
template <class Stream>
runtime::Task<std::expected<void, Error>> exchange_streamed(Stream& stream, const std::shared_ptr<Connection>& cp,
                                                            const std::string& head_bytes, BodySource& source,
                                                            std::unique_ptr<Parser>& parser,
                                                            std::chrono::milliseconds idle, const std::string& what) {
  auto local = [&](const std::string& why) {
    return std::unexpected(Error{ErrorKind::kIo, what + ": the request body could not be read: " + why});
  };
  if (auto rewound = source.rewind(); !rewound) co_return local(rewound.error());
  QIRO_CO_TRY_VOID(co_await write_request(stream, cp, {asio::buffer(head_bytes), asio::const_buffer()}, idle, what));
  std::vector<char> piece(64 * 1024);
  std::uint64_t sent = 0;
  for (;;) {
    auto n = source.read(piece);
    if (!n) co_return local(n.error());
    if (*n == 0) break;
    sent += *n;
    if (sent > source.size()) co_return local("longer than its declared length");
    QIRO_CO_TRY_VOID(co_await write_request(stream, cp, {asio::buffer(piece.data(), *n), asio::const_buffer()}, idle, what));
  }
  if (sent != source.size()) co_return local("shorter than its declared length");
  co_return co_await read_answer_head(stream, cp, parser, false, idle, what);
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
  const std::uint64_t length = hop.source ? hop.source->size() : hop.body->size();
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
  } else {
    // So does the reader of a TLS body of known length.
    boost::system::error_code ec;
    c->lowest().socket().non_blocking(true, ec);
  }
  c->connected = true;
  // A cancel that came while connecting finds the connection made.
  if (c->cancelled) co_return std::unexpected(map_error({}, ErrorKind::kCancelled, what, true));
  co_return std::expected<void, Error>{};
}

}  // namespace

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
  if (hop.source) {
    // Our own head: the declared length is the source's.
    write_head(c->head, hop, host);
    if (c->secure) co_return co_await exchange_streamed(*c->secure, c, c->head, *hop.source, parser, timeouts.idle, what);
    co_return co_await exchange_streamed(*c->plain, c, c->head, *hop.source, parser, timeouts.idle, what);
  }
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

}  // namespace detail
}  // namespace qiro::net
