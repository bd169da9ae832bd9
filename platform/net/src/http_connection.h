#pragma once
// Internal to platform/net: one pooled HTTP connection, the idle watchdog
// that times its writes and reads, and its cancel hook. Shared by the
// client (http_client.cc), the exchange of one request (http_exchange.cc)
// and the body reader (response_stream.cc).

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/types.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>

#include "qiro/net/http.h"
#include "transport.h"

namespace qiro::net::detail {

namespace http = boost::beast::http;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The connection's buffer holds answer headers and chunked bodies, which the
// parser reads at most 64 KiB at a time.
inline constexpr std::size_t kReadBufferSize = 64 * 1024;

using Parser = http::response_parser<http::buffer_body>;

template <class T>
std::expected<T, Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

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
  // The TLS stream must find its own buffers in place when it goes.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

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
  // The socket's receive low-water mark (SO_RCVLOWAT), by the holder: a
  // long body raises it so that the peer's arrivals wake the reader once per
  // that many bytes instead of once per packet.
  int low_water = 1;
  // While the TLS library reads a long body from the socket itself (see
  // read_tls_directly): the memory BIO the stream feeds it through, which
  // meanwhile only takes what the library writes. Holder only.
  BIO* parked_bio = nullptr;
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

// Whether TLS bytes wait above the socket: decrypted and not yet read, or
// read from the socket and not yet decrypted (the stream keeps those in the
// memory BIO it feeds the TLS library through).
bool tls_pending(Connection& c);

// Sets the socket's receive low-water mark to `bytes` (at least 1) unless it
// is already that; by the connection's holder.
void set_low_water(Connection& c, std::size_t bytes);

// A long TLS body is read by the TLS library from the socket itself, into
// the caller's memory, in large reads: the stream's own path takes one
// record per system call and copies each twice on the way. Switching is
// possible only while the stream holds no bytes in flight either way;
// returns whether the connection now reads directly. By the holder.
bool read_tls_directly(Connection& c);
// Gives the stream its buffers back (before any other use of the stream);
// bytes the library has read ahead stay with it, in order.
void stop_reading_tls_directly(Connection& c);
// The most the TLS library holds from the socket while reading directly.
inline constexpr std::size_t kDirectTlsBuffer = 256 * 1024;

// Lets `token` abort the operations of `c` for as long as the registration
// lives and the lease has not changed.
CancelToken::Registration watch_cancel(const CancelToken& token, const std::shared_ptr<Connection>& c);

// Before each write or read of a request, by the connection's holder: it may
// wait at most `idle`. unwatch() after it.
void watch(const std::shared_ptr<Connection>& c, std::chrono::milliseconds idle);
inline void unwatch(Connection& c) { c.watched_due = 0; }

// The error of a failed write or read: a time-out when the watchdog closed
// the connection.
Error io_error(boost::system::error_code ec, Connection& c, ErrorKind fallback, const std::string& what);

}  // namespace qiro::net::detail
