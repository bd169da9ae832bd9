#include "qiro/comfyui/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qiro::comfyui {
namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kReconnectPause = std::chrono::seconds(1);

}  // namespace

struct ComfyEventReceiver::State {
  explicit State(runtime::Executor executor) : channel(executor, kEventChannelCapacity), strand(executor) {}
  runtime::Channel<ComfyStreamItem> channel;
  // Cancelled when the receiver goes: every wait of the reader watches it.
  net::CancelToken gone;
  bool ended = false;  // receiver side only

  // A receive that a bounded wait gave up on. It is never cancelled: a
  // cancelled receive leaves this Boost's channel without its buffer (every
  // later send then waits for a receiver), so the receive stays outstanding
  // and the next wait takes its item.
  struct Pending {
    bool done = false;
    boost::system::error_code ec;
    std::optional<ComfyStreamItem> item;
    // The wait that sleeps on this receive; woken when it completes.
    std::shared_ptr<boost::asio::steady_timer> wake;
  };
  std::shared_ptr<Pending> pending;  // on `strand`
  boost::asio::strand<runtime::Executor> strand;
};

ComfyEventReceiver::ComfyEventReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
ComfyEventReceiver::ComfyEventReceiver(ComfyEventReceiver&&) noexcept = default;
ComfyEventReceiver& ComfyEventReceiver::operator=(ComfyEventReceiver&&) noexcept = default;
ComfyEventReceiver::~ComfyEventReceiver() {
  if (!state_) return;
  state_->gone.cancel();
  // Cancelling first releases a reader waiting for room in a full channel:
  // this Boost's close() wakes only waiting receivers.
  state_->channel.cancel();
  state_->channel.close();
}

namespace {

using State = ComfyEventReceiver::State;

runtime::Task<void> receive_into(std::shared_ptr<State> state, std::shared_ptr<State::Pending> pending) {
  auto [ec, item] = co_await state->channel.async_receive(kTuple);
  pending->done = true;
  pending->ec = ec;
  if (!ec) pending->item = std::move(item);
  if (pending->wake) pending->wake->cancel();
}

// On the state's strand, which orders it with the completion of the
// outstanding receive. Without a limit it waits until an item or the end.
runtime::Task<ComfyWait> wait_on(std::shared_ptr<State> state, std::optional<std::chrono::milliseconds> limit) {
  if (!state->pending) {
    state->pending = std::make_shared<State::Pending>();
    asio::co_spawn(state->strand, receive_into(state, state->pending), asio::detached);
  }
  auto pending = state->pending;
  if (!pending->done) {
    auto timer = std::make_shared<asio::steady_timer>(state->strand);
    if (limit) {
      timer->expires_after(*limit);
    } else {
      timer->expires_at(asio::steady_timer::time_point::max());
    }
    pending->wake = timer;
    co_await timer->async_wait(kTuple);
    pending->wake.reset();
    if (!pending->done) co_return ComfyWait{true, std::nullopt};
  }
  state->pending.reset();
  if (pending->ec) {
    state->ended = true;
    co_return ComfyWait{false, std::nullopt};
  }
  co_return ComfyWait{false, std::move(pending->item)};
}

// Takes a buffered item at once, without a task or a timer; false when the
// channel is empty (or a receive is outstanding).
bool take_ready(State& state, std::optional<ComfyStreamItem>& out, bool& ended) {
  if (state.pending) return false;
  return state.channel.try_receive([&](boost::system::error_code ec, ComfyStreamItem item) {
    if (ec) {
      ended = true;
    } else {
      out = std::move(item);
    }
  });
}

}  // namespace

runtime::Task<std::optional<ComfyStreamItem>> next_stream_item(ComfyEventReceiver& receiver) {
  auto state = receiver.state_;
  if (!state || state->ended) co_return std::nullopt;
  std::optional<ComfyStreamItem> item;
  if (take_ready(*state, item, state->ended)) co_return item;
  auto wait = co_await asio::co_spawn(state->strand, wait_on(state, std::nullopt), asio::use_awaitable);
  co_return std::move(wait.item);
}

struct ReceiverAccess {
  static std::shared_ptr<ComfyEventReceiver::State> state(ComfyEventReceiver& r) { return r.state_; }
  static const std::shared_ptr<ComfyEventReceiver::State>& state_ref(ComfyEventReceiver& r) { return r.state_; }
};

std::optional<ComfyStreamItem> try_next_stream_item(ComfyEventReceiver& receiver) {
  auto& state = ReceiverAccess::state_ref(receiver);
  std::optional<ComfyStreamItem> item;
  if (state && !state->ended) take_ready(*state, item, state->ended);
  return item;
}

runtime::Task<ComfyWait> next_stream_item_within(ComfyEventReceiver& receiver, std::chrono::milliseconds limit) {
  auto state = ReceiverAccess::state(receiver);
  if (!state || state->ended) co_return ComfyWait{};
  std::optional<ComfyStreamItem> item;
  if (take_ready(*state, item, state->ended)) co_return ComfyWait{false, std::move(item)};
  co_return co_await asio::co_spawn(state->strand, wait_on(state, limit), asio::use_awaitable);
}

std::string debug_text(const ComfyConnectionEvent& e) {
  switch (e.kind) {
    case ComfyConnectionEvent::Kind::kWSReconnectSuccess: return "WSReconnectSuccess";
    case ComfyConnectionEvent::Kind::kWSReconnectError:
      return "WSReconnectError(" + (e.error ? debug_text(*e.error) : std::string()) + ")";
    case ComfyConnectionEvent::Kind::kWSReceiveError: {
      // The receive error is the websocket client's own error: shown without
      // the client-error wrapper.
      std::string inner = e.error ? debug_text(*e.error) : std::string();
      if (inner.starts_with("WebSocket(") && inner.ends_with(")")) inner = inner.substr(10, inner.size() - 11);
      return "WSReceiveError(" + inner + ")";
    }
  }
  return {};
}

namespace {

// A text message as an item: most read in one pass straight into their
// event; the rest are parsed into a tree first.
ComfyStreamItem text_item(std::string_view text) {
  if (auto event = comfy_event_from_text(text)) return std::move(*event);
  auto value = json::parse(text);
  if (!value) return ComfyClientError::json(value.error());
  auto event = comfy_event_from_value(*value);
  if (event) return std::move(*event);
  return ComfyEvent(UnknownEvent{std::move(*value)});
}

}  // namespace

std::optional<std::variant<ComfyEvent, ComfyClientError>> parse_ws_message(net::Message message) {
  if (message.kind != net::MessageKind::kText) return std::nullopt;
  auto item = text_item(message.data);
  if (auto* error = std::get_if<ComfyClientError>(&item)) return std::move(*error);
  return std::get<ComfyEvent>(std::move(item));
}

namespace {

// Sends one item, at once while the channel has room, else waiting for
// room; false once the receiver is gone.
runtime::Task<bool> send(State& state, ComfyStreamItem item) {
  if (state.gone.cancelled()) co_return false;
  if (state.channel.try_send(boost::system::error_code{}, std::move(item))) co_return true;
  auto [ec] = co_await state.channel.async_send({}, std::move(item), kTuple);
  co_return !ec && !state.gone.cancelled();
}

// Waits the reconnection pause; false when the receiver went meanwhile.
runtime::Task<bool> pause(State& state) {
  // Shared with the cancel callback, which may run on another thread after
  // this wait has ended.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, kReconnectPause);
  auto registration = state.gone.on_cancel([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  co_await timer->async_wait(kTuple);
  registration.reset();
  co_return !state.gone.cancelled();
}

// Spawned on the first socket's strand, so that its reads need no hop
// (a socket after a reconnect has a strand of its own and reads through
// it). One cancel registration serves each connection's reads.
runtime::Task<void> reader_task(runtime::Executor executor, net::WebSocket socket, std::string ws_url,
                                net::WebSocketOptions options, std::shared_ptr<State> state) {
  for (;;) {
    // Reading.
    auto watch = socket.abort_on(state->gone);
    for (;;) {
      auto message = co_await socket.read_view();
      if (!message && state->gone.cancelled()) {
        socket.abort();
        co_return;
      }
      if (!message) {
        if (message.error().kind != net::ErrorKind::kConnectionClosed) {
          ComfyConnectionEvent e{ComfyConnectionEvent::Kind::kWSReceiveError, ComfyClientError::websocket(message.error())};
          if (!co_await send(*state, std::move(e))) {
            socket.abort();
            co_return;
          }
        }
        break;
      }
      if (state->gone.cancelled()) {
        socket.abort();
        co_return;
      }
      // Binary messages (previews) are not events.
      if (message->kind != net::MessageKind::kText) continue;
      if (!co_await send(*state, text_item(message->data))) {
        socket.abort();
        co_return;
      }
    }
    socket.abort();
    // Pausing and connecting, until a connection is open again.
    for (;;) {
      if (!co_await pause(*state)) co_return;
      auto next = co_await net::WebSocket::connect(executor, ws_url, options, state->gone);
      if (state->gone.cancelled()) co_return;
      if (next) {
        socket = std::move(*next);
        if (!co_await send(*state, ComfyConnectionEvent{ComfyConnectionEvent::Kind::kWSReconnectSuccess, {}})) {
          socket.abort();
          co_return;
        }
        break;
      }
      ComfyConnectionEvent e{ComfyConnectionEvent::Kind::kWSReconnectError, ComfyClientError::websocket(next.error())};
      if (!co_await send(*state, std::move(e))) co_return;
    }
  }
}

}  // namespace

runtime::Task<std::expected<std::unique_ptr<ComfyConnection>, ComfyClientError>> comfy_client_connect(
    runtime::Executor executor, std::string address, ComfyClientOptions options) {
  auto client = comfy_client_new(executor, address, options);
  if (!client) co_return std::unexpected(client.error());
  auto ws_url = comfy_ws_url(client->base, client->client_id);
  if (!ws_url) co_return std::unexpected(ws_url.error());
  net::WebSocketOptions ws_options;
  ws_options.timeouts = options.timeouts;
  ws_options.tls = options.tls;
  auto socket = co_await net::WebSocket::connect(executor, ws_url->str(), ws_options);
  if (!socket) co_return std::unexpected(ComfyClientError::websocket(socket.error()));
  auto state = std::make_shared<State>(executor);
  auto strand = socket->executor();
  asio::co_spawn(strand, reader_task(executor, std::move(*socket), ws_url->str(), ws_options, state), asio::detached);
  co_return std::make_unique<ComfyConnection>(ComfyConnection{std::move(*client), ComfyEventReceiver(state)});
}

runtime::Task<std::expected<std::unique_ptr<ComfyConnection>, ComfyClientError>> comfy_client_connect(
    runtime::Executor executor, std::string address) {
  const ComfyClientOptions options;
  return comfy_client_connect(std::move(executor), std::move(address), options);
}

}  // namespace qiro::comfyui
