#include "response_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "qiro/net/file_writer.h"

namespace qiro::net {

using namespace detail;

namespace {

// The most one read_some() or one write to a file takes.
constexpr std::size_t kPieceSize = 256 * 1024;
// Bodies of unknown length grow in steps of at least this much.
constexpr std::size_t kFirstGrowth = 16 * 1024;

// The end of a body: the connection may serve another request when the peer
// keeps it alive and nothing beyond this answer has arrived. After a 101 it
// speaks another protocol.
void end_of_body(ResponseStream::State& s) {
  Connection& c = *s.conn;
  // The next answer's head must wake its reader at its first byte, and is
  // read through the stream again.
  set_low_water(c, 1);
  stop_reading_tls_directly(c);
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

// How many bytes a reader waiting for the rest of a long body lets arrive
// before it is woken. Each wake-up costs the sender (on loopback the
// sender's own thread wakes the reader), so waking per packet slows a fast
// peer down; the kernel caps it at half the receive buffer, which grows to
// fit it.
constexpr std::size_t kLowWater = 256 * 1024;
// The mark is what arrives in this long at the rate of the body so far, so
// that a slow body still wakes its reader at once with each piece, and a
// reader waits for a fuller buffer only while bytes pour in.
constexpr std::chrono::microseconds kWakeEvery{4000};

// The mark for the next wait for a body with `left` bytes to come, of which
// `safe` are sure to arrive through the socket (a mark above that could
// leave the end of the body unseen).
std::size_t paced_low_water(ResponseStream::State& s, std::uint64_t left, std::uint64_t safe) {
  auto now = Clock::now();
  std::uint64_t mark = 1;
  if (s.paced_since != Clock::time_point{} && s.paced_left >= left) {
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - s.paced_since).count();
    std::uint64_t arrived = s.paced_left - left;
    if (elapsed > 0) mark = arrived * static_cast<std::uint64_t>(kWakeEvery.count()) / static_cast<std::uint64_t>(elapsed);
  }
  s.paced_since = now;
  s.paced_left = left;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(std::min<std::uint64_t>(mark, safe), 1, kLowWater));
}

// For a plain body every byte left comes through the socket.
std::size_t plain_low_water(ResponseStream::State& s, std::uint64_t left) { return paced_low_water(s, left, left); }

// For a TLS body: the ciphertext still to arrive is at least the plaintext
// left less what the TLS layer already holds (the bytes read from the
// socket and not yet decrypted, and one part-read record); the mark stays
// at half that, and the last stretch wakes on every arrival.
std::size_t tls_low_water(ResponseStream::State& s, std::uint64_t left) {
  Connection& c = *s.conn;
  constexpr std::uint64_t kRecordBound = 17 * 1024;
  std::uint64_t held = c.parked_bio ? kDirectTlsBuffer + kRecordBound
                                    : BIO_ctrl_pending(SSL_get_rbio(c.secure->native_handle())) + kRecordBound;
  return paced_low_water(s, left, left > held ? (left - held) / 2 : 0);
}

// Bodies at least this long are read by the TLS library directly; shorter
// ones are not worth the switch.
constexpr std::uint64_t kDirectAbove = 1u << 20;

// One read by the TLS library from the socket into `room`; would_block
// when it needs more bytes first (or, with `must_send` set, room in the
// socket to send an answer), the stream's error codes otherwise.
std::size_t read_tls_direct(Connection& c, asio::mutable_buffer room, boost::system::error_code& ec, bool& must_send) {
  SSL* ssl = c.secure->native_handle();
  ERR_clear_error();
  std::size_t got = 0;
  int result = SSL_read_ex(ssl, room.data(), room.size(), &got);
  if (result == 1) {
    ec = {};
    return got;
  }
  int saved_errno = errno;
  must_send = false;
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      ec = asio::error::would_block;
      break;
    case SSL_ERROR_WANT_WRITE:
      ec = asio::error::would_block;
      must_send = true;
      break;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      if (saved_errno != 0) {
        ec = boost::system::error_code(saved_errno, boost::system::system_category());
      } else {
        ec = ssl::error::stream_truncated;
      }
      break;
    default: {
      unsigned long e = ERR_peek_error();
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = ssl::error::stream_truncated;
      } else {
        ec = boost::system::error_code(static_cast<int>(e), asio::error::get_ssl_category());
      }
      break;
    }
  }
  return 0;
}

std::size_t counted(ResponseStream::State& s, std::size_t got) {
  if (s.received) s.received->fetch_add(got, std::memory_order_relaxed);
  return got;
}

// Waits until the socket can be read (or written, `for_write`). With a
// raised mark the wait lasts at most kWakeEvery: then the mark drops to one
// byte and the wait goes on, so the last bytes before the sender pauses are
// never held back.
runtime::Task<boost::system::error_code> wait_socket(ResponseStream::State& s, bool for_write) {
  Connection& c = *s.conn;
  auto& socket = c.lowest().socket();
  if (for_write) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
    co_return ec;
  }
  if (c.low_water > 1) {
    using namespace asio::experimental::awaitable_operators;
    if (!s.wake_timer) s.wake_timer = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
    s.wake_timer->expires_after(kWakeEvery);
    auto first = co_await (socket.async_wait(tcp::socket::wait_read, kTuple) || s.wake_timer->async_wait(kTuple));
    if (first.index() == 0) co_return std::get<0>(std::get<0>(first));
    set_low_water(c, 1);
  }
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
  co_return ec;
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
    bool must_send = false;
    if (s.left) {
      auto room = asio::buffer(into.data(), static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), *s.left)));
      if (c.buffer.size() > 0) {
        got = asio::buffer_copy(room, c.buffer.data());
        c.buffer.consume(got);
      } else if (c.plain && (got = c.plain->socket().read_some(room, ec), !ec)) {
        // Bytes that have already arrived are taken without a trip through
        // the pool's queue.
      } else if (c.parked_bio && (got = read_tls_direct(c, room, ec, must_send), !ec)) {
        // The TLS library reads the socket itself, straight into `into`.
      } else if (c.secure && !c.parked_bio && (got = c.secure->read_some(room, ec), !ec)) {
        // The same for TLS: records already decrypted or already arrived
        // come out at once, straight into `into`. The stream's asynchronous
        // read would pass every record through the connection's strand.
      } else if (ec && ec != asio::error::would_block) {
        co_return std::unexpected(body_error(ec, s));
      } else if (c.secure) {
        // The stream's buffers are empty now: the rest of a long body is
        // read by the library itself.
        if (!c.parked_bio && ec == asio::error::would_block && *s.left > kDirectAbove && read_tls_directly(c)) continue;
        // Nothing complete yet: wait until the socket has more (from the
        // caller's executor, not the strand), then decrypt as above.
        set_low_water(c, tls_low_water(s, *s.left));
        watch(s.conn, s.idle);
        ec = co_await wait_socket(s, must_send);
        unwatch(c);
        if (ec) co_return std::unexpected(body_error(ec, s));
        continue;
      } else {
        // Nothing there yet: wait, then read as above.
        set_low_water(c, plain_low_water(s, *s.left));
        watch(s.conn, s.idle);
        ec = co_await wait_socket(s, false);
        unwatch(c);
        if (ec) co_return std::unexpected(body_error(ec, s));
        continue;
      }
      *s.left -= got;
      if (got > 0) co_return counted(s, got);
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
    if (got > 0) co_return counted(s, got);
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

namespace detail {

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

}  // namespace detail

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

// The rest of the body into `fd`. Receiving and writing overlap: a thread
// of the writer's writes one buffer while the next is received.
runtime::Task<std::expected<std::uint64_t, Error>> write_rest(ResponseStream::State& s, int fd,
                                                              const std::filesystem::path& path) {
  auto cannot_write = [&](int e) {
    return fail<std::uint64_t>(ErrorKind::kIo, fmt::format("cannot write {}: {}", path.string(), std::strerror(e)));
  };
  std::uint64_t total = 0;
  // Nothing syncs the file at the end, so its write-back is left to the
  // system, as for any program writing a file.
  FileWriter writer(co_await asio::this_coro::executor, fd, 0, false);
  for (;;) {
    if (int e = writer.error()) {
      (void)co_await writer.drain();
      co_return cannot_write(e);
    }
    // A whole buffer per write: TLS delivers 16 KiB records, and a write
    // per record would multiply the system calls.
    std::span<char> buffer = co_await writer.take();
    auto got = co_await fill(s, buffer);
    if (!got) {
      writer.submit(0);
      (void)co_await writer.drain();
      co_return std::unexpected(got.error());
    }
    writer.submit(*got);
    total += *got;
    if (*got < buffer.size()) break;
  }
  if (int e = co_await writer.drain()) co_return cannot_write(e);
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

}  // namespace qiro::net
