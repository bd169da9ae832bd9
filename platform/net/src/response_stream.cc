#include "response_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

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

std::size_t counted(ResponseStream::State& s, std::size_t got) {
  if (s.received) s.received->fetch_add(got, std::memory_order_relaxed);
  return got;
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
      } else if (c.secure && (got = c.secure->read_some(room, ec), !ec)) {
        // The same for TLS: records already decrypted or already arrived
        // come out at once, straight into `into`. The stream's asynchronous
        // read would pass every record through the connection's strand.
      } else if (ec && ec != asio::error::would_block) {
        co_return std::unexpected(body_error(ec, s));
      } else if (c.secure) {
        // Nothing complete yet: wait until the socket has more (from the
        // caller's executor, not the strand), then decrypt as above.
        watch(s.conn, s.idle);
        std::tie(ec) = co_await c.lowest().socket().async_wait(tcp::socket::wait_read, kTuple);
        unwatch(c);
        if (ec) co_return std::unexpected(body_error(ec, s));
        continue;
      } else {
        ec = {};
        watch(s.conn, s.idle);
        std::tie(ec, got) = co_await c.plain->async_read_some(room, kTuple);
        unwatch(c);
        if (ec) co_return std::unexpected(body_error(ec, s));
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
