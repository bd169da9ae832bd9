#pragma once
// An HTTP/1.1 client over TCP and TLS with a pool of kept-alive
// connections, redirects followed by a per-call policy, time-outs on every
// request, cancellation from another task, and bodies read whole or
// streamed (to memory or to a file).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qiro/net/common.h"
#include "qiro/net/url.h"
#include "qiro/runtime/runtime.h"

namespace qiro::net {

enum class Method { kGet, kHead, kPost, kPut, kDelete, kPatch, kOptions };
std::string_view method_name(Method method);

struct RedirectPolicy {
  // Redirects followed in a row; 0 hands every 3xx answer to the caller.
  int max_redirects = 10;
  static RedirectPolicy none() { return {0}; }
  static RedirectPolicy follow(int n) { return {n}; }
};

// A byte range "bytes=first-last" (last absent: to the end).
struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

// A request body read piece by piece while it is sent, never held whole:
// its length is declared up front (Content-Length, no chunked coding).
// Used from the sending task only.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The number of bytes `read` gives from the start to the end.
  virtual std::uint64_t size() const = 0;
  // Back to the first byte: the request is sent again (a kept-alive
  // connection that had closed, a 307 or 308 redirect).
  virtual std::expected<void, std::string> rewind() = 0;
  // Fills the front of `into` with the next bytes; 0 at the end.
  virtual std::expected<std::size_t, std::string> read(std::span<char> into) = 0;
};

// A regular file (a symbolic link is refused) as a body, read in pieces of
// at most `piece` bytes; its size is taken when it is opened. Fails with
// kIo and the system's reason.
std::expected<std::shared_ptr<BodySource>, Error> file_body_source(const std::filesystem::path& path,
                                                                   std::size_t piece);

// Inside a coroutine, pass a named Request (std::move it) rather than a
// braced temporary: g++ 12 destroys aggregate temporaries of a co_await
// expression wrongly.
struct Request {
  Method method = Method::kGet;
  std::string url;
  // Sent after the client's default headers; a header named here replaces a
  // default header of the same name.
  Headers headers;
  std::string body;
  // Sent instead of `body` when set (its length as Content-Length).
  std::shared_ptr<BodySource> body_source;
  std::optional<ByteRange> range;
  // Per-call settings; absent means the client's own.
  std::optional<RedirectPolicy> redirects;
  std::optional<Timeouts> timeouts;
  CancelToken cancel;
  // When set, the body bytes of the answer that open() hands back are added
  // to it as they are read (no system call of its own), so that another
  // thread can tell how far a long download has got.
  std::shared_ptr<std::atomic<std::uint64_t>> received;
};

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  // The URL that answered, after redirects.
  std::string url;
  std::string body;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  // The body as UTF-8 text, decoded by the charset of the Content-Type
  // (UTF-8 when none is named or it is unknown; ISO-8859-1 and US-ASCII
  // are converted); malformed bytes become U+FFFD.
  std::string text() const&;
  // The same, taking the body when it is valid UTF-8 already.
  std::string text() &&;
};

// The body of a response whose status line and headers have arrived. Owns
// its connection: destroying it before the end closes the connection; reading
// to the end hands a kept-alive connection back to the client's pool.
// Move-only; one read at a time.
class ResponseStream {
 public:
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();

  int status() const;
  const std::string& reason() const;
  const Headers& headers() const;
  const std::string& url() const;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers(), name); }
  // The announced Content-Length, if any.
  std::optional<std::uint64_t> content_length() const;

  // The next piece of the body; an empty view at the end. The view stays
  // valid until the next call. A body shorter than announced fails with
  // kIncompleteBody; a pause longer than the idle time-out with kTimeout.
  runtime::Task<std::expected<std::string_view, Error>> read_some();
  // Fills `into` with the next bytes of the body, straight from the
  // connection, from its start on; fewer than its size only at the end of
  // the body (0 once it has ended). Errors as read_some(); bytes already
  // placed in `into` by a call that fails are not counted in the answer
  // (Request::received has them, so a caller can keep them).
  runtime::Task<std::expected<std::size_t, Error>> read_into(std::span<char> into);
  // The rest of the body in memory; more than `limit` bytes fail with
  // kBodyTooLarge.
  runtime::Task<std::expected<std::string, Error>> read_all(std::uint64_t limit = kDefaultBodyLimit);
  // Streams the rest of the body into `path` (created or truncated), piece by
  // piece; returns the bytes written. Memory use stays at one piece.
  runtime::Task<std::expected<std::uint64_t, Error>> read_to_file(const std::filesystem::path& path);

  static constexpr std::uint64_t kDefaultBodyLimit = 256ull << 20;

  struct State;
  explicit ResponseStream(std::unique_ptr<State> state);

 private:
  friend class Client;
  std::unique_ptr<State> state_;
};

struct ClientOptions {
  // Sent on every request unless the request names the same header.
  Headers default_headers = {{"Accept", "*/*"}};
  RedirectPolicy redirects;
  Timeouts timeouts;
  TlsOptions tls;
  // Headers dropped when a redirect leaves the origin (scheme, host or port
  // change), besides Authorization, Cookie, Proxy-Authorization and X-API-Key.
  std::vector<std::string> secret_headers;
  // Idle kept-alive connections kept per origin.
  std::size_t max_idle_per_origin = 8;
};

// A client shared by handle: many tasks may send through it at once; copies
// of the handle share one pool of connections, whose sockets run on the
// executor given at creation (the client, its copies and every
// ResponseStream must be gone before that executor's runtime is destroyed). Redirects: 301, 302, 303,
// 307 and 308 with a Location are followed up to the policy's count (303,
// and 301/302 after a POST, continue as GET without body); a redirect from
// https to http, or to another scheme, is refused with kRedirectRefused, and
// secret headers are not sent to another origin.
class Client {
 public:
  // Fails when the TLS trust cannot be loaded (a bad extra CA, for example).
  static std::expected<std::shared_ptr<Client>, Error> create(runtime::Executor executor,
                                                              ClientOptions options = {});
  ~Client();

  // Sends the request and reads the whole answer (any status) into memory.
  runtime::Task<std::expected<Response, Error>> send(Request request,
                                                     std::uint64_t body_limit = ResponseStream::kDefaultBodyLimit);
  // Sends the request and returns once the final answer's headers arrived.
  runtime::Task<std::expected<ResponseStream, Error>> open(Request request);

  const ClientOptions& options() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  // open(); with `eager_limit` the body of the final answer is read on the
  // connection's strand right after its headers, saving thread switches.
  runtime::Task<std::expected<ResponseStream, Error>> open_impl(Request request,
                                                                std::optional<std::uint64_t> eager_limit);
  std::shared_ptr<Impl> impl_;
};

// multipart/form-data bodies.
class Multipart {
 public:
  Multipart();
  // A plain field.
  void add_text(std::string_view name, std::string_view value);
  // A file part; `content_type` empty means none is sent. Double quotes,
  // CR and LF in the name and file name are sent as %22, %0D and %0A.
  void add_file(std::string_view name, std::string_view file_name, std::string_view bytes,
                std::string_view content_type = {});
  // "multipart/form-data; boundary=...".
  std::string content_type() const;
  // The encoded body, closing delimiter included.
  std::string body() const;
  // Sets the body and the Content-Type header of `request`.
  void apply(Request& request) const;
  // The same with one more file part, last, whose bytes `file` supplies as
  // the request is sent: the body is a BodySource and never whole in
  // memory.
  void apply_streamed(Request& request, std::string_view name, std::string_view file_name,
                      std::shared_ptr<BodySource> file, std::string_view content_type = {}) const;

 private:
  std::string boundary_;
  std::string parts_;
};

// Checks a media type "type/subtype" with optional ";name=value" parameters
// (RFC 6838 names, RFC 9110 parameters).
bool is_valid_media_type(std::string_view text);

}  // namespace qiro::net
