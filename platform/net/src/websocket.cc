#include "qiro/net/websocket.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/net/url.h"
#include "transport.h"

namespace qiro::net::detail {

// A plain connection reads the socket through a buffer of its own: Beast's
// WebSocket stream reads at most 1536 bytes a time from its next layer, a
// system call for every frame or two of a busy stream.
using BufferedTcpStream = beast::buffered_read_stream<beast::tcp_stream, beast::flat_buffer>;
inline constexpr std::size_t kReadBufferBytes = 64 * 1024;

}  // namespace qiro::net::detail

// The WebSocket closing handshake ends the TCP connection under the buffer.
namespace boost::beast {

template <class TeardownHandler>
void async_teardown(role_type role, qiro::net::detail::BufferedTcpStream& stream, TeardownHandler&& handler) {
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

inline void teardown(role_type role, qiro::net::detail::BufferedTcpStream& stream, error_code& ec) {
  teardown(role, stream.next_layer(), ec);
}

}  // namespace boost::beast

namespace qiro::net {

namespace websocket = boost::beast::websocket;
using namespace detail;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

struct WebSocket::Impl {
  Impl(Strand s, ssl::context* tls_context)
      : strand(std::move(s)), resolver(std::make_shared<tcp::resolver>(strand)) {
    if (tls_context) {
      secure = std::make_unique<websocket::stream<AsioTlsStream>>(strand, *tls_context);
    } else {
      plain = std::make_unique<websocket::stream<BufferedTcpStream>>(strand);
      plain->next_layer().capacity(kReadBufferBytes);
      // Reads ask for the room the buffer has: give it all at once.
      plain->next_layer().buffer().reserve(kReadBufferBytes);
    }
  }

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : beast::get_lowest_layer(*plain); }

  template <class F>
  auto with_stream(F&& f) {
    return secure ? f(*secure) : f(*plain);
  }

  // On the strand.
  void abort() {
    cancelled = true;
    resolver->cancel();
    if (keep_alive) keep_alive->cancel();
    lowest().close();
  }

  // The idle time-out, kept by one timer that ticks every half of it rather
  // than re-armed on every read: a tick that finds nothing heard from the
  // server since the last one sends a ping; the next such tick drops the
  // connection, and the pending read fails as timed out. On the strand.
  void start_keep_alive(std::chrono::milliseconds idle, const std::shared_ptr<Impl>& self) {
    if (idle <= std::chrono::milliseconds::zero()) return;
    keep_alive = std::make_unique<asio::steady_timer>(strand);
    keep_alive_period = std::max(idle / 2, std::chrono::milliseconds(1));
    arm_keep_alive(self);
  }

  void arm_keep_alive(std::weak_ptr<Impl> weak) {
    keep_alive->expires_after(keep_alive_period);
    keep_alive->async_wait([weak](boost::system::error_code ec) {
      auto impl = weak.lock();
      if (ec || !impl || impl->cancelled) return;
      impl->keep_alive_tick(weak);
    });
  }

  void keep_alive_tick(const std::weak_ptr<Impl>& weak) {
    if (heard) {
      heard = false;
      pinged = false;
    } else if (!pinged) {
      pinged = true;
      if (!ping_pending) {
        ping_pending = true;
        with_stream([weak](auto& ws) {
          ws.async_ping({}, [weak](boost::system::error_code) {
            if (auto impl = weak.lock()) impl->ping_pending = false;
          });
        });
      }
    } else {
      timed_out = true;
      lowest().close();
      return;
    }
    arm_keep_alive(weak);
  }

  // A failure after the keep-alive dropped the connection is a time-out.
  boost::system::error_code reason(boost::system::error_code ec) const {
    return ec && timed_out ? boost::system::error_code(beast::error::timeout) : ec;
  }

  // Posts abort() to the strand when `token` is cancelled.
  CancelToken::Registration watch(const CancelToken& token, const std::shared_ptr<Impl>& self) {
    std::weak_ptr<Impl> weak = self;
    Strand s = strand;
    return token.on_cancel([weak, s] {
      asio::post(s, [weak] {
        if (auto impl = weak.lock()) impl->abort();
      });
    });
  }

  Strand strand;
  std::shared_ptr<ssl::context> tls;
  std::shared_ptr<tcp::resolver> resolver;
  std::unique_ptr<websocket::stream<BufferedTcpStream>> plain;
  std::unique_ptr<websocket::stream<AsioTlsStream>> secure;
  beast::flat_buffer read_buffer;
  std::string url;
  bool cancelled = false;  // strand only
  // Keep-alive state, strand only: something arrived since the last tick,
  // a ping went out for the current silence, one is in flight, the silence
  // lasted too long.
  std::unique_ptr<asio::steady_timer> keep_alive;
  std::chrono::milliseconds keep_alive_period{0};
  bool heard = false;
  bool pinged = false;
  bool ping_pending = false;
  bool timed_out = false;
};

namespace {

Error closed_error(WebSocket::Impl& impl, const std::string& what) {
  auto reason = impl.with_stream([](auto& ws) { return ws.reason(); });
  std::string message = fmt::format("{}: closed by the server", what);
  if (reason.code != websocket::close_code::none) {
    message += fmt::format(" (code {}{}{})", static_cast<unsigned>(reason.code), reason.reason.empty() ? "" : ": ",
                           std::string_view(reason.reason.data(), reason.reason.size()));
  }
  return {ErrorKind::kConnectionClosed, message};
}

template <class Ws>
runtime::Task<std::expected<void, Error>> handshake(Ws& ws, WebSocket::Impl& impl, const Url& url,
                                                    const WebSocketOptions& options, const std::string& what) {
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = options.timeouts.connect;
  // Beast would re-arm its idle timer on every read; the connection keeps
  // its own (start_keep_alive).
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws.set_option(timeout);
  // Pongs (and pings, and a close) count as hearing from the server.
  ws.control_callback([&impl](websocket::frame_type, beast::string_view) { impl.heard = true; });
  Headers headers = options.headers;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& h : headers) request.set(h.name, h.value);
  }));
  ws.read_message_max(options.max_message_bytes);
  std::string host = url.host();
  if (auto port = url.port()) host += ":" + std::to_string(*port);
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, host, url.request_target(), kTuple);
  if (ec) {
    auto error = map_error(ec, ErrorKind::kProtocol, what, impl.cancelled);
    if (ec == websocket::error::upgrade_declined) {
      error.message = fmt::format("{}: the server answered {} instead of switching protocols", what, response.result_int());
    }
    co_return std::unexpected(error);
  }
  co_return std::expected<void, Error>{};
}

runtime::Task<std::expected<void, Error>> open(std::shared_ptr<WebSocket::Impl> impl, Url url,
                                               WebSocketOptions options, std::string what) {
  auto cancelled = [impl] { return impl->cancelled; };
  auto deadline = deadline_after(options.timeouts.connect);
  auto connected = co_await connect_socket(impl->lowest(), impl->resolver, url.host_address(), url.effective_port(),
                                           deadline, cancelled, what);
  if (!connected) co_return connected;
  if (impl->secure) {
    auto shaken = co_await handshake_tls(impl->secure->next_layer(), url.host_address(), deadline, cancelled, what);
    if (!shaken) co_return shaken;
    auto opened = co_await handshake(*impl->secure, *impl, url, options, what);
    if (opened) impl->start_keep_alive(options.timeouts.idle, impl);
    co_return opened;
  }
  auto opened = co_await handshake(*impl->plain, *impl, url, options, what);
  if (opened) impl->start_keep_alive(options.timeouts.idle, impl);
  co_return opened;
}

// On the strand. Reads the next message into the connection's read buffer,
// where it stays until the next read. The error text is only built when
// there is an error: a stream of small frames should cost no allocation.
runtime::Task<std::expected<MessageView, Error>> read_in_place(std::shared_ptr<WebSocket::Impl> impl) {
  auto what = [&impl] { return "reading " + impl->url; };
  if (impl->cancelled) co_return std::unexpected(map_error({}, ErrorKind::kCancelled, what(), true));
  impl->read_buffer.clear();
  boost::system::error_code ec;
  bool text = false;
  // Piece by piece, so that a large message arriving slowly counts as
  // heard while it arrives; a small one takes a single read.
  auto read_whole = [&impl, &ec, &text](auto& ws) -> runtime::Task<void> {
    do {
      std::tie(ec, std::ignore) = co_await ws.async_read_some(impl->read_buffer, 0, kTuple);
      if (ec) co_return;
      impl->heard = true;
    } while (!ws.is_message_done());
    text = ws.got_text();
  };
  if (impl->secure) {
    co_await read_whole(*impl->secure);
  } else {
    co_await read_whole(*impl->plain);
  }
  ec = impl->reason(ec);
  if (ec == websocket::error::closed && !impl->cancelled) co_return std::unexpected(closed_error(*impl, what()));
  if (ec) co_return std::unexpected(map_error(ec, ErrorKind::kConnectionClosed, what(), impl->cancelled));
  const auto data = impl->read_buffer.cdata();
  co_return MessageView{text ? MessageKind::kText : MessageKind::kBinary,
                        std::string_view(static_cast<const char*>(data.data()), data.size())};
}

// On the strand.
runtime::Task<std::expected<Message, Error>> read_message(std::shared_ptr<WebSocket::Impl> impl) {
  QIRO_CO_TRY(view, co_await read_in_place(impl));
  Message message{view.kind, std::string(view.data)};
  impl->read_buffer.clear();
  co_return message;
}

runtime::Task<std::expected<void, Error>> write_message(std::shared_ptr<WebSocket::Impl> impl, MessageKind kind,
                                                        std::string data) {
  std::string what = "sending to " + impl->url;
  if (impl->cancelled) co_return std::unexpected(map_error({}, ErrorKind::kCancelled, what, true));
  boost::system::error_code ec;
  auto buffer = asio::buffer(data);
  if (impl->secure) {
    impl->secure->text(kind == MessageKind::kText);
    std::tie(ec, std::ignore) = co_await impl->secure->async_write(buffer, kTuple);
  } else {
    impl->plain->text(kind == MessageKind::kText);
    std::tie(ec, std::ignore) = co_await impl->plain->async_write(buffer, kTuple);
  }
  ec = impl->reason(ec);
  if (ec == websocket::error::closed && !impl->cancelled) co_return std::unexpected(closed_error(*impl, what));
  if (ec) co_return std::unexpected(map_error(ec, ErrorKind::kConnectionClosed, what, impl->cancelled));
  co_return std::expected<void, Error>{};
}

runtime::Task<std::expected<void, Error>> close_socket(std::shared_ptr<WebSocket::Impl> impl) {
  std::string what = "closing " + impl->url;
  boost::system::error_code ec;
  if (impl->secure) {
    std::tie(ec) = co_await impl->secure->async_close(websocket::close_code::normal, kTuple);
  } else {
    std::tie(ec) = co_await impl->plain->async_close(websocket::close_code::normal, kTuple);
  }
  impl->lowest().close();
  if (ec) co_return std::unexpected(map_error(ec, ErrorKind::kConnectionClosed, what, impl->cancelled));
  co_return std::expected<void, Error>{};
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket() = default;
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
    abort();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
WebSocket::~WebSocket() { abort(); }

void WebSocket::abort() {
  if (!impl_) return;
  asio::post(impl_->strand, [impl = impl_] { impl->abort(); });
}

runtime::Task<std::expected<WebSocket, Error>> WebSocket::connect(runtime::Executor executor, std::string url_text,
                                                                  WebSocketOptions options, CancelToken cancel) {
  auto url = Url::parse(url_text);
  if (!url) co_return std::unexpected(Error{ErrorKind::kInvalidUrl, fmt::format("invalid URL {}: {}", url_text, url.error().message)});
  std::string what = "connecting to " + url->str();
  std::string scheme = url->scheme();
  if (scheme != "ws" && scheme != "wss") {
    co_return std::unexpected(Error{ErrorKind::kInvalidUrl, what + ": only ws and wss URLs are supported"});
  }
  for (const auto& h : options.headers) {
    if (auto why = check_header(h.name, h.value)) co_return std::unexpected(Error{ErrorKind::kInvalidHeader, what + ": " + *why});
  }
  std::shared_ptr<ssl::context> tls;
  if (scheme == "wss") {
    QIRO_CO_TRY(made, make_tls_context(options.tls));
    tls = std::move(made);
  }
  auto impl = std::make_shared<Impl>(asio::make_strand(executor), tls.get());
  impl->tls = std::move(tls);
  impl->url = url->str();
  auto registration = impl->watch(cancel, impl);
  auto opened = co_await asio::co_spawn(impl->strand, open(impl, *url, std::move(options), what), asio::use_awaitable);
  registration.reset();
  if (!opened) {
    asio::post(impl->strand, [impl] { impl->abort(); });
    co_return std::unexpected(opened.error());
  }
  co_return WebSocket(std::move(impl));
}

namespace {
Error not_connected() { return {ErrorKind::kConnectionClosed, "the WebSocket is not connected"}; }
}  // namespace

runtime::Task<std::expected<Message, Error>> WebSocket::read(CancelToken cancel) {
  auto impl = impl_;
  if (!impl) co_return std::unexpected(not_connected());
  auto registration = impl->watch(cancel, impl);
  if (impl->strand.running_in_this_thread()) co_return co_await read_message(impl);
  co_return co_await asio::co_spawn(impl->strand, read_message(impl), asio::use_awaitable);
}

runtime::Task<std::expected<Message, Error>> WebSocket::read() {
  auto impl = impl_;
  if (!impl) co_return std::unexpected(not_connected());
  if (impl->strand.running_in_this_thread()) co_return co_await read_message(impl);
  co_return co_await asio::co_spawn(impl->strand, read_message(impl), asio::use_awaitable);
}

runtime::Executor WebSocket::executor() const {
  if (!impl_) return {};
  return impl_->strand;
}

runtime::Task<std::expected<MessageView, Error>> WebSocket::read_view() {
  auto impl = impl_;
  if (!impl) co_return std::unexpected(not_connected());
  if (impl->strand.running_in_this_thread()) co_return co_await read_in_place(impl);
  co_return co_await asio::co_spawn(impl->strand, read_in_place(impl), asio::use_awaitable);
}

CancelToken::Registration WebSocket::abort_on(const CancelToken& cancel) {
  if (!impl_) return nullptr;
  return impl_->watch(cancel, impl_);
}

runtime::Task<std::expected<void, Error>> WebSocket::send(MessageKind kind, std::string_view data) {
  auto impl = impl_;
  if (!impl) co_return std::unexpected(not_connected());
  co_return co_await asio::co_spawn(impl->strand, write_message(impl, kind, std::string(data)), asio::use_awaitable);
}

runtime::Task<std::expected<void, Error>> WebSocket::close() {
  auto impl = impl_;
  if (!impl) co_return std::unexpected(not_connected());
  co_return co_await asio::co_spawn(impl->strand, close_socket(impl), asio::use_awaitable);
}

struct MessageReceiver::State {
  State(runtime::Executor executor, std::size_t capacity) : channel(executor, capacity) {}
  runtime::Channel<std::expected<Message, Error>> channel;
  CancelToken stop;
  bool ended = false;  // receiver side only
};

MessageReceiver::MessageReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
MessageReceiver::MessageReceiver(MessageReceiver&&) noexcept = default;
MessageReceiver& MessageReceiver::operator=(MessageReceiver&&) noexcept = default;

MessageReceiver::~MessageReceiver() {
  if (!state_) return;
  state_->stop.cancel();
  // This Boost's close() wakes only waiting receivers: a reader waiting for
  // room in a full channel would wait for ever, holding the socket open.
  // Cancelling first ends that send too.
  state_->channel.cancel();
  state_->channel.close();
}

runtime::Task<std::optional<std::expected<Message, Error>>> MessageReceiver::next() {
  auto state = state_;
  if (state->ended) co_return std::nullopt;
  auto [ec, item] = co_await state->channel.async_receive(kTuple);
  if (ec) {
    state->ended = true;
    co_return std::nullopt;
  }
  if (!item) state->ended = true;
  co_return std::move(item);
}

namespace {

// Runs on the socket's strand, so a frame goes from the socket to the
// channel without a hop through another executor, and one cancel
// registration serves the whole stream. A frame is handed over at once
// while the channel has room (or a receiver waits); only a full channel
// makes the reader wait, reading nothing further.
runtime::Task<void> reader_task(WebSocket socket, std::shared_ptr<WebSocket::Impl> impl,
                                std::shared_ptr<MessageReceiver::State> state) {
  if (!impl) {
    co_await state->channel.async_send({}, std::unexpected(not_connected()), kTuple);
    co_return;
  }
  auto registration = impl->watch(state->stop, impl);
  for (;;) {
    auto message = co_await read_message(impl);
    bool last = !message.has_value();
    if (last && state->stop.cancelled()) break;
    if (!state->channel.try_send(boost::system::error_code{}, std::move(message))) {
      auto [ec] = co_await state->channel.async_send({}, std::move(message), kTuple);
      if (ec) break;
    }
    if (last) break;
  }
  socket.abort();
}

}  // namespace

MessageReceiver spawn_reader(runtime::Executor executor, WebSocket socket, std::size_t capacity) {
  auto state = std::make_shared<MessageReceiver::State>(executor, capacity);
  auto impl = socket.impl_;
  if (impl) {
    Strand strand = impl->strand;
    asio::co_spawn(strand, reader_task(std::move(socket), std::move(impl), state), asio::detached);
  } else {
    asio::co_spawn(executor, reader_task(std::move(socket), nullptr, state), asio::detached);
  }
  return MessageReceiver(state);
}

}  // namespace qiro::net
