#pragma once
// Internal to platform/net: the state of an answer whose body is being read,
// the connection pool it goes back to, and the readers the client uses.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_connection.h"
#include "qiro/base/try.h"

namespace qiro::net {

inline constexpr auto kIdleConnectionLifetime = std::chrono::seconds(30);

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  runtime::Executor executor;
  ClientOptions options;
  std::mutex mutex;
  // Made on the first https request: loading the system certificates costs
  // tens of milliseconds, which a client that only speaks http (or never
  // reaches its server) should not pay.
  std::shared_ptr<detail::ssl::context> tls;  // under `mutex`

  std::expected<detail::ssl::context*, Error> tls_context() {
    std::lock_guard lock(mutex);
    if (!tls) {
      QIRO_TRY(made, detail::make_tls_context(options.tls));
      tls = std::move(made);
    }
    return tls.get();
  }
  std::map<std::string, std::vector<std::shared_ptr<detail::Connection>>> idle;

  std::shared_ptr<detail::Connection> take_idle(const std::string& origin) {
    std::lock_guard lock(mutex);
    auto it = idle.find(origin);
    if (it == idle.end()) return nullptr;
    auto now = detail::Clock::now();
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
  static bool idle_and_clean(detail::Connection& c) {
    if (c.buffer.size() > 0 || detail::tls_pending(c)) return false;
    char byte;
    ssize_t n = ::recv(c.lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void give_back(std::shared_ptr<detail::Connection> c) {
    c->idle_since = detail::Clock::now();
    std::lock_guard lock(mutex);
    auto& list = idle[c->origin];
    if (list.size() >= options.max_idle_per_origin) list.erase(list.begin());
    list.push_back(std::move(c));
  }
};

struct ResponseStream::State {
  std::shared_ptr<Client::Impl> client;
  std::shared_ptr<detail::Connection> conn;
  std::unique_ptr<detail::Parser> parser;
  CancelToken::Registration registration;
  std::chrono::milliseconds idle{0};
  std::string what;
  int status = 0;
  std::string reason;
  Headers headers;
  std::string url;
  std::optional<std::uint64_t> content_length;
  // What read_some() reads into, made on first use.
  std::unique_ptr<char[]> piece;
  // Body bytes still to come when the length is known; such bodies are read
  // straight from the stream into the caller's memory.
  std::optional<std::uint64_t> left;
  // When the reader last waited for more of such a body, and what was left
  // then: the rate the body arrives at (see read_piece).
  detail::Clock::time_point paced_since{};
  std::uint64_t paced_left = 0;
  // Bounds a wait with a raised mark; made on first use.
  std::unique_ptr<detail::asio::steady_timer> wake_timer;
  bool done = false;
  bool reusable = false;
  // Counts the body bytes as they arrive (Request::received).
  std::shared_ptr<std::atomic<std::uint64_t>> received;
  std::optional<std::expected<std::string, Error>> eager_body;
};

namespace detail {

// The rest of the body into memory. A body
// announced larger than `limit` is refused before any of it is read; one of
// announced length is read into memory reserved for it at once.
runtime::Task<std::expected<std::string, Error>> read_rest(ResponseStream::State& s, std::uint64_t limit);

// After the body ended (or failed): the connection goes back to the pool
// when it can serve another request, else it is closed.
void release(ResponseStream::State& s, bool ended);

}  // namespace detail
}  // namespace qiro::net
