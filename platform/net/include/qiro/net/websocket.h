#pragma once
// A WebSocket client (ws and wss) with text and binary messages. Pings from
// the server are answered and its close handshake completed while reading;
// an idle connection is kept alive with pings of our own and dropped when
// the server stops answering them.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qiro/net/common.h"
#include "qiro/runtime/runtime.h"

namespace qiro::net {

enum class MessageKind { kText, kBinary };

struct Message {
  MessageKind kind = MessageKind::kText;
  std::string data;
};

// A message seen in place, in the connection's read buffer.
struct MessageView {
  MessageKind kind = MessageKind::kText;
  std::string_view data;
};

struct WebSocketOptions {
  // Extra headers of the opening handshake.
  Headers headers;
  Timeouts timeouts;
  TlsOptions tls;
  // Larger incoming messages fail the connection.
  std::size_t max_message_bytes = 64u << 20;
};

class MessageReceiver;

// One open WebSocket. Move-only. One read and one send may be pending at the
// same time (from different tasks); everything runs on the connection's own
// strand of the executor given to connect, which must outlive the socket.
class WebSocket {
 public:
  // Connects to a ws:// or wss:// URL and performs the opening handshake.
  static runtime::Task<std::expected<WebSocket, Error>> connect(runtime::Executor executor, std::string url,
                                                                WebSocketOptions options = {},
                                                                CancelToken cancel = {});
  // A socket that is not connected: every operation fails with
  // kConnectionClosed.
  WebSocket();
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // The next message. A close by the server ends with kConnectionClosed
  // (its close reason in the message); a cancel with kCancelled.
  runtime::Task<std::expected<Message, Error>> read(CancelToken cancel);
  runtime::Task<std::expected<Message, Error>> read();
  // As read(), without copying the message out of the connection's read
  // buffer: the view is valid until the next read on this socket, or until
  // the socket goes. For readers that consume each message where it lies.
  runtime::Task<std::expected<MessageView, Error>> read_view();
  // The strand the connection runs on. A task running there reads without
  // a hop to it and back for every message.
  runtime::Executor executor() const;
  // Drops the connection when `cancel` is cancelled, for as long as the
  // returned guard lives: one registration for a stream of reads.
  CancelToken::Registration abort_on(const CancelToken& cancel);
  runtime::Task<std::expected<void, Error>> send(MessageKind kind, std::string_view data);
  // The closing handshake (normal closure); the socket is unusable after.
  runtime::Task<std::expected<void, Error>> close();
  // Drops the connection at once, ending pending operations (any thread).
  void abort();

  struct Impl;

 private:
  friend MessageReceiver spawn_reader(runtime::Executor executor, WebSocket socket, std::size_t capacity);
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The receiving side of a reader task: messages in arrival order, then the
// error that ended the connection, then nothing. Dropping it ends the reader
// task (and closes the socket) promptly, even while it waits for a message.
class MessageReceiver {
 public:
  MessageReceiver(MessageReceiver&&) noexcept;
  MessageReceiver& operator=(MessageReceiver&&) noexcept;
  ~MessageReceiver();

  // The next item; none once the reader has ended and everything it sent was
  // taken. Await it to its end rather than cancelling it from a timer: a
  // receive cancelled while it waits leaves this Boost's channel handing
  // items over only to waiting receivers.
  runtime::Task<std::optional<std::expected<Message, Error>>> next();

  struct State;
  explicit MessageReceiver(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// Starts a task on `executor` that reads `socket` and forwards each message
// into a channel of `capacity` items; when the channel is full the reader
// waits (reading nothing further). The task ends after the first error, or
// when the receiver is dropped.
MessageReceiver spawn_reader(runtime::Executor executor, WebSocket socket, std::size_t capacity);

}  // namespace qiro::net
