#include "http_connection.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

namespace qiro::net::detail {

bool tls_pending(Connection& c) {
  if (!c.secure) return false;
  SSL* ssl = c.secure->native_handle();
  return SSL_pending(ssl) > 0 || SSL_has_pending(ssl) || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

Connection::~Connection() { stop_reading_tls_directly(*this); }

bool read_tls_directly(Connection& c) {
  if (c.parked_bio) return true;
  if (!c.secure) return false;
  SSL* ssl = c.secure->native_handle();
  BIO* memory = SSL_get_rbio(ssl);
  // Nothing received and not yet taken by the library, nothing it wrote and
  // the stream has not sent.
  if (!memory || memory != SSL_get_wbio(ssl) || BIO_ctrl_pending(memory) != 0 || BIO_wpending(memory) != 0) return false;
  BIO* socket = BIO_new_socket(c.lowest().socket().native_handle(), BIO_NOCLOSE);
  if (!socket) return false;
  // Only the reading end moves: what the library must send meanwhile (a key
  // update) waits in the stream's buffer and goes out, in order, with the
  // next write. (The socket's own BIO would write with write(2), which
  // raises SIGPIPE once the peer has gone.) The memory BIO stays alive as
  // the writing end.
  SSL_set0_rbio(ssl, socket);
  c.parked_bio = memory;
  // Large reads: the library allocates its buffer at this size whenever it
  // takes a new one (the stream has it release the buffer once empty).
  SSL_set_default_read_buffer_len(ssl, kDirectTlsBuffer);
  SSL_set_read_ahead(ssl, 1);
  return true;
}

void stop_reading_tls_directly(Connection& c) {
  if (!c.parked_bio) return;
  SSL* ssl = c.secure->native_handle();
  BIO* memory = std::exchange(c.parked_bio, nullptr);
  // Both ends hold a reference again; the socket's BIO is freed (the
  // descriptor stays open).
  BIO_up_ref(memory);
  SSL_set0_rbio(ssl, memory);
  SSL_set_read_ahead(ssl, 0);
  SSL_set_default_read_buffer_len(ssl, 0);
}

void set_low_water(Connection& c, std::size_t bytes) {
  int wanted = static_cast<int>(std::clamp<std::size_t>(bytes, 1, 1u << 30));
  if (wanted == c.low_water) return;
  // Only a hint: the kernel caps it by the receive buffer, and a socket that
  // refuses it keeps waking per packet.
  if (::setsockopt(c.lowest().socket().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &wanted, sizeof wanted) == 0) {
    c.low_water = wanted;
  }
}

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

namespace {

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

}  // namespace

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

Error io_error(boost::system::error_code ec, Connection& c, ErrorKind fallback, const std::string& what) {
  if (c.timed_out && !c.cancelled) return {ErrorKind::kTimeout, what + ": timed out"};
  return map_error(ec, fallback, what, c.cancelled);
}

}  // namespace qiro::net::detail
