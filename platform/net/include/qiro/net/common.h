#pragma once
// What the HTTP and WebSocket clients share: errors, headers, time-outs, TLS
// trust and cancellation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiro::net {

enum class ErrorKind {
  kInvalidUrl,        // the URL does not parse or has an unsupported scheme
  kInvalidHeader,     // a header name or value that may not be sent
  kInvalidRequest,    // anything else wrong with the request before sending
  kResolve,           // the host name could not be resolved
  kConnect,           // the connection was refused or could not be made
  kTls,               // TLS handshake or certificate verification failed
  kTimeout,           // a connect or idle time-out passed
  kCancelled,         // cancelled through a CancelToken
  kConnectionClosed,  // the peer closed or reset the connection
  kProtocol,          // the peer's bytes are not valid HTTP or WebSocket
  kRedirectRefused,   // a redirect this client will not follow
  kTooManyRedirects,  // more redirects in a row than the policy allows
  kBodyTooLarge,      // a body larger than the caller's limit
  kIncompleteBody,    // the body ended before its announced length
  kIo,                // a local file could not be written
};

// "invalid_url", "timeout", ...
std::string_view error_kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind;
  // Readable text: what failed, for which URL, and the cause.
  std::string message;
};

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first value of `name` (compared without regard to ASCII case).
std::optional<std::string> find_header(const Headers& headers, std::string_view name);
bool header_name_equal(std::string_view a, std::string_view b);
// A name is an HTTP token; a value holds no byte below 32 other than tab and
// no 127 (bytes of 128 and above pass). Returns the reason for a refusal.
std::optional<std::string> check_header(std::string_view name, std::string_view value);

struct Timeouts {
  // Resolving, connecting and the TLS handshake together.
  std::chrono::milliseconds connect{30'000};
  // The longest wait for any progress: sending, the response headers, and
  // each piece of the body (a slow but steady transfer never times out).
  std::chrono::milliseconds idle{120'000};
};

struct TlsOptions {
  // Trust the system's certificate store.
  bool system_roots = true;
  // PEM certificates trusted in addition (tests use their own CA this way).
  std::string extra_ca_pem;
};

// A handle that cancels the requests it is given to, from any task or
// thread. Copies share one state; cancelling is final and idempotent. A
// request cancelled in flight ends with ErrorKind::kCancelled.
class CancelToken {
 public:
  CancelToken();
  void cancel() const;
  bool cancelled() const;

  // Internal to the clients: runs `fn` (on the cancelling thread) when the
  // token is cancelled, or at once when it already is. The returned guard
  // unregisters on destruction.
  using Registration = std::shared_ptr<void>;
  Registration on_cancel(std::function<void()> fn) const;
  // Internal to the clients: whether another handle shares this one's
  // state. A request whose token is not shared cannot be cancelled.
  bool shared() const { return state_.use_count() > 1; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qiro::net
