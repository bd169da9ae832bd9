#pragma once
// The ComfyUI event stream: the websocket of one client, read by a task of
// its own that turns every text message into an event and forwards events,
// connection events and errors through a bounded channel (100 items; a full
// channel stops the reading, so memory stays flat). The receiver takes every
// waiting item in one go and hands them out one by one, so it holds at most
// one channel's worth besides the channel. When the connection
// breaks the reader reconnects, once a second, for as long as the receiver
// lives; dropping the receiver ends the reader promptly and closes the
// connection.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "qiro/comfyui/client.h"
#include "qiro/comfyui/events.h"
#include "qiro/net/websocket.h"
#include "qiro/runtime/runtime.h"

namespace qiro::comfyui {

inline constexpr std::size_t kEventChannelCapacity = 100;

struct ComfyConnectionEvent {
  enum class Kind { kWSReconnectSuccess, kWSReconnectError, kWSReceiveError };
  Kind kind = Kind::kWSReconnectSuccess;
  // WSReconnectError: the WebSocket client error; WSReceiveError: the
  // websocket error, kept in the same form.
  std::optional<ComfyClientError> error;
};
// "WSReconnectSuccess", "WSReconnectError(WebSocket(...))", "WSReceiveError(...)".
std::string debug_text(const ComfyConnectionEvent& e);

// An event (Unknown included), a connection event, or a Json error for a
// text message that was not JSON.
using ComfyStreamItem = std::variant<ComfyEvent, ComfyConnectionEvent, ComfyClientError>;

// The receiving side of the event channel. Move-only; destroying it ends the
// reader task.
class ComfyEventReceiver {
 public:
  ComfyEventReceiver(ComfyEventReceiver&&) noexcept;
  ComfyEventReceiver& operator=(ComfyEventReceiver&&) noexcept;
  ~ComfyEventReceiver();

  struct State;
  explicit ComfyEventReceiver(std::shared_ptr<State> state);

 private:
  friend runtime::Task<std::optional<ComfyStreamItem>> next_stream_item(ComfyEventReceiver& receiver);
  friend struct ReceiverAccess;
  std::shared_ptr<State> state_;
};

// The next item, waiting while the channel is empty; none once the reader
// has ended and every item was taken.
runtime::Task<std::optional<ComfyStreamItem>> next_stream_item(ComfyEventReceiver& receiver);

// An item that is already waiting, taken at once; none when the channel is
// empty or has ended (a wait tells which). Never suspends.
std::optional<ComfyStreamItem> try_next_stream_item(ComfyEventReceiver& receiver);

// A client with its event stream.
struct ComfyConnection {
  ComfyClient client;
  ComfyEventReceiver events;
};

// The outcome of a bounded wait: an item, the end of the channel (no item,
// not timed out), or the time limit passing with the channel still empty.
struct ComfyWait {
  bool timed_out = false;
  std::optional<ComfyStreamItem> item;
};
// As next_stream_item, but gives up after `limit` without losing an item.
runtime::Task<ComfyWait> next_stream_item_within(ComfyEventReceiver& receiver, std::chrono::milliseconds limit);

// Creates the client, opens its websocket (failure: WebSocket, and no task is
// started) and starts the reader task on `executor`. (Held by pointer: a
// task's result must be default-constructible.)
runtime::Task<std::expected<std::unique_ptr<ComfyConnection>, ComfyClientError>> comfy_client_connect(
    runtime::Executor executor, std::string address, ComfyClientOptions options);
runtime::Task<std::expected<std::unique_ptr<ComfyConnection>, ComfyClientError>> comfy_client_connect(
    runtime::Executor executor, std::string address);

// One websocket message: nothing for a binary message, a Json error for text
// that is not one JSON value, else the event (Unknown when no event reads).
std::optional<std::variant<ComfyEvent, ComfyClientError>> parse_ws_message(net::Message message);

}  // namespace qiro::comfyui
