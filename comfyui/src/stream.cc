#include "qiro/comfyui/stream.h"

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qiro::comfyui {
namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kReconnectPause = std::chrono::seconds(1);

// A task suspended in a wait of the event channel, resumed on its own
// executor. Its executor counts the wait as outstanding work meanwhile, so
// that a block_on under it does not return early.
class Parked {
 public:
  Parked() = default;
  template <class Handler>
  explicit Parked(Handler handler) {
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    resume_ = [handler = std::move(handler), work = std::move(work)]() mutable { asio::post(work, std::move(handler)); };
  }
  // A moved-from function is not promised to be empty: this one is.
  Parked(Parked&& other) noexcept : resume_(std::move(other.resume_)) { other.resume_ = nullptr; }
  Parked& operator=(Parked&& other) noexcept {
    resume_ = std::move(other.resume_);
    other.resume_ = nullptr;
    return *this;
  }
  explicit operator bool() const { return static_cast<bool>(resume_); }
  // Resumes the task (from any thread) and empties this.
  void resume() {
    auto r = std::move(resume_);
    resume_ = nullptr;
    if (r) r();
  }

 private:
  std::move_only_function<void()> resume_;
};

}  // namespace

// The channel between the reader task and the receiver: a queue under a
// mutex, at most kEventChannelCapacity items long. The receiver takes every
// item waiting in one go, so a burst of events costs one wake-up of the
// receiver, not one per event; a reader finding the queue full waits until
// the receiver takes it. A bounded wait of the receiver is ended by one
// timer on `strand`, armed for the earliest deadline and moved on lazily:
// a stream of events that keeps the receiver busy re-arms it about once
// per time limit, not once per wait.
struct ComfyEventReceiver::State {
  explicit State(runtime::Executor executor) : strand(asio::make_strand(executor)), timer(strand) {}

  std::mutex mutex;
  // Under `mutex`.
  std::deque<ComfyStreamItem> items;
  bool reader_ended = false;
  bool receiver_gone = false;
  Parked receiver;  // waiting for an item
  std::optional<std::chrono::steady_clock::time_point> deadline;  // of the receiver's wait
  bool timed_out = false;
  Parked reader;  // waiting for room
  std::optional<std::chrono::steady_clock::time_point> timer_at;  // when armed

  // Cancelled when the receiver goes: the reader's connecting and pausing
  // watch it.
  net::CancelToken gone;

  asio::strand<runtime::Executor> strand;
  asio::steady_timer timer;  // on `strand`

  // Receiver side only: the items taken in one go, and the end seen.
  std::deque<ComfyStreamItem> taken;
  bool ended = false;
};

ComfyEventReceiver::ComfyEventReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
ComfyEventReceiver::ComfyEventReceiver(ComfyEventReceiver&&) noexcept = default;
ComfyEventReceiver& ComfyEventReceiver::operator=(ComfyEventReceiver&& other) noexcept {
  if (this != &other) {
    ComfyEventReceiver dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}
ComfyEventReceiver::~ComfyEventReceiver() {
  if (!state_) return;
  Parked reader;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->items.clear();
    reader = std::move(state_->reader);
  }
  state_->gone.cancel();
  reader.resume();
  // A timer left armed would keep its executor busy until it fires.
  asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
}

namespace {

using State = ComfyEventReceiver::State;
using Clock = std::chrono::steady_clock;

void arm_timer(const std::shared_ptr<State>& state);

// On the strand: the timer went off (or was moved). Ends the receiver's
// wait when its deadline has passed, else follows the deadline.
void on_timer(const std::shared_ptr<State>& state, boost::system::error_code ec) {
  if (ec == asio::error::operation_aborted) return;
  Parked expired;
  {
    std::lock_guard lock(state->mutex);
    if (state->receiver && state->deadline && *state->deadline <= Clock::now()) {
      state->timed_out = true;
      state->deadline.reset();
      expired = std::move(state->receiver);
    }
    state->timer_at.reset();
  }
  expired.resume();
  arm_timer(state);
}

// On the strand: arms the timer for the receiver's deadline, if it waits
// with one and the timer is not armed for an earlier time.
void arm_timer(const std::shared_ptr<State>& state) {
  Clock::time_point at;
  {
    std::lock_guard lock(state->mutex);
    if (!state->receiver || !state->deadline) return;
    if (state->timer_at && *state->timer_at <= *state->deadline) return;
    at = *state->deadline;
    state->timer_at = at;
  }
  state->timer.expires_at(at);
  state->timer.async_wait([state](boost::system::error_code ec) { on_timer(state, ec); });
}

// Receiver side, `state.mutex` held: takes every waiting item; wakes a
// reader waiting for room.
void take_all(State& state, Parked& reader) {
  if (state.taken.empty()) {
    state.taken.swap(state.items);
  } else {
    for (auto& item : state.items) state.taken.push_back(std::move(item));
    state.items.clear();
  }
  reader = std::move(state.reader);
}

std::optional<ComfyStreamItem> pop_taken(State& state) {
  std::optional<ComfyStreamItem> item(std::move(state.taken.front()));
  state.taken.pop_front();
  return item;
}

// An item taken at once, without suspending; nothing when none waits. Sets
// `ended` once the reader has ended and everything was taken.
std::optional<ComfyStreamItem> take_ready(State& state) {
  if (state.taken.empty() && !state.ended) {
    Parked reader;
    {
      std::lock_guard lock(state.mutex);
      take_all(state, reader);
      if (state.taken.empty() && state.reader_ended) state.ended = true;
    }
    reader.resume();
  }
  if (state.taken.empty()) return std::nullopt;
  return pop_taken(state);
}

// Suspends the receiver until an item comes, the reader ends or `limit`
// passes; the caller then looks at the state again.
runtime::Task<void> park_receiver(std::shared_ptr<State> state, std::optional<std::chrono::milliseconds> limit) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&state, limit](auto handler) {
        bool arm = false;
        {
          std::lock_guard lock(state->mutex);
          if (state->items.empty() && !state->reader_ended) {
            state->receiver = Parked(std::move(handler));
            state->timed_out = false;
            if (limit) {
              state->deadline = Clock::now() + *limit;
              arm = !state->timer_at || *state->timer_at > *state->deadline;
            } else {
              state->deadline.reset();
            }
          } else {
            Parked(std::move(handler)).resume();
          }
        }
        if (arm) asio::post(state->strand, [state] { arm_timer(state); });
      },
      asio::use_awaitable);
}

runtime::Task<ComfyWait> wait_for_item(std::shared_ptr<State> state, std::optional<std::chrono::milliseconds> limit) {
  for (;;) {
    if (state->ended) co_return ComfyWait{};
    if (auto item = take_ready(*state)) co_return ComfyWait{false, std::move(item)};
    if (state->ended) co_return ComfyWait{};
    co_await park_receiver(state, limit);
    bool timed_out;
    {
      std::lock_guard lock(state->mutex);
      timed_out = state->timed_out && state->items.empty();
      state->timed_out = false;
    }
    if (timed_out) co_return ComfyWait{true, std::nullopt};
  }
}

}  // namespace

runtime::Task<std::optional<ComfyStreamItem>> next_stream_item(ComfyEventReceiver& receiver) {
  auto state = receiver.state_;
  if (!state) co_return std::nullopt;
  if (auto item = take_ready(*state)) co_return item;
  auto wait = co_await wait_for_item(state, std::nullopt);
  co_return std::move(wait.item);
}

struct ReceiverAccess {
  static const std::shared_ptr<ComfyEventReceiver::State>& state(ComfyEventReceiver& r) { return r.state_; }
};

std::optional<ComfyStreamItem> try_next_stream_item(ComfyEventReceiver& receiver) {
  const auto& state = ReceiverAccess::state(receiver);
  if (!state) return std::nullopt;
  return take_ready(*state);
}

runtime::Task<ComfyWait> next_stream_item_within(ComfyEventReceiver& receiver, std::chrono::milliseconds limit) {
  auto state = ReceiverAccess::state(receiver);
  if (!state) co_return ComfyWait{};
  if (auto item = take_ready(*state)) co_return ComfyWait{false, std::move(item)};
  co_return co_await wait_for_item(state, limit);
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

// Suspends the reader until the queue has room or the receiver is gone;
// the caller then looks at the state again.
runtime::Task<void> park_reader(std::shared_ptr<State> state) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&state](auto handler) {
        std::lock_guard lock(state->mutex);
        if (state->items.size() >= kEventChannelCapacity && !state->receiver_gone) {
          state->reader = Parked(std::move(handler));
        } else {
          Parked(std::move(handler)).resume();
        }
      },
      asio::use_awaitable);
}

enum class Sent { kQueued, kFull, kGone };

// Queues `item` (moved from only when queued) if the queue has room, and
// wakes a receiver waiting for it.
Sent try_send(State& state, ComfyStreamItem& item) {
  Parked receiver;
  {
    std::lock_guard lock(state.mutex);
    if (state.receiver_gone) return Sent::kGone;
    if (state.items.size() >= kEventChannelCapacity) return Sent::kFull;
    state.items.push_back(std::move(item));
    receiver = std::move(state.receiver);
    state.deadline.reset();
  }
  receiver.resume();
  return Sent::kQueued;
}

// Queues one item, at once while the queue has room, else waiting for
// room; false once the receiver is gone.
runtime::Task<bool> send(const std::shared_ptr<State>& state, ComfyStreamItem item) {
  for (;;) {
    switch (try_send(*state, item)) {
      case Sent::kQueued: co_return true;
      case Sent::kGone: co_return false;
      case Sent::kFull: break;
    }
    co_await park_reader(state);
  }
}

// Marks the reader ended; a waiting receiver wakes to find the end.
void end_reader(State& state) {
  Parked receiver;
  {
    std::lock_guard lock(state.mutex);
    state.reader_ended = true;
    receiver = std::move(state.receiver);
  }
  receiver.resume();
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
runtime::Task<void> read_events(runtime::Executor executor, net::WebSocket socket, std::string ws_url,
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
          if (!co_await send(state, std::move(e))) {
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
      // Queued at once while there is room; only a full queue suspends.
      auto item = text_item(message->data);
      Sent sent = try_send(*state, item);
      if (sent == Sent::kFull) sent = co_await send(state, std::move(item)) ? Sent::kQueued : Sent::kGone;
      if (sent == Sent::kGone) {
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
        if (!co_await send(state, ComfyConnectionEvent{ComfyConnectionEvent::Kind::kWSReconnectSuccess, {}})) {
          socket.abort();
          co_return;
        }
        break;
      }
      ComfyConnectionEvent e{ComfyConnectionEvent::Kind::kWSReconnectError, ComfyClientError::websocket(next.error())};
      if (!co_await send(state, std::move(e))) co_return;
    }
  }
}

// The reader task: reads until the receiver goes, then marks the end.
runtime::Task<void> reader_task(runtime::Executor executor, net::WebSocket socket, std::string ws_url,
                                net::WebSocketOptions options, std::shared_ptr<State> state) {
  co_await read_events(std::move(executor), std::move(socket), std::move(ws_url), std::move(options), state);
  end_reader(*state);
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
