/*
 * Sends HTTP requests and follows their redirects. Both send() and open() go through open_impl(),
 * which merges and checks the headers, then loops with one request per hop until an answer is
 * final or an error ends it. Each hop takes an idle connection for its origin or opens a new one,
 * and its answer is kept in a stream state. open() hands that stream back with the body unread;
 * send() passes a body limit, so the body is read along with the head and moved into a Response.
 */
#include <algorithm>
#include <string>

#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "http_exchange.h"
#include "qiro/base/try.h"
#include "qiro/net/http.h"
#include "response_stream.h"

namespace qiro::net {

using namespace detail;

namespace {

// Largest redirect body, by its stated Content-Length, that is read before following the redirect.
// One of 70,000 bytes, or of unstated length, is left unread.
constexpr std::uint64_t kRedirectBodyDrain = 64 * 1024;

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A redirect is followed only with a Location; an empty one would lead back
// to the same URL, so it counts as none.
template <class Fields>
bool has_location(const Fields& fields) {
  auto it = fields.find(http::field::location);
  return it != fields.end() && !it->value().empty();
}

// One hop, then with `eager` the body of an
// answer that is not a redirect to follow.
runtime::Task<std::expected<void, Error>> hop_and_body(std::shared_ptr<Connection> c, const Hop& hop,
                                                       ResponseStream::State& state, Timeouts timeouts,
                                                       std::optional<std::uint64_t> eager, bool follow) {
  auto answered = co_await run_hop(c, hop, state.parser, timeouts, state.what);
  if (!answered || !eager) co_return answered;
  auto& head = state.parser->get();
  // Must agree with final_answer in open_impl(): a redirect about to be followed keeps its body
  // unread here, and open_impl() decides whether to drain it.
  if (follow && is_redirect(head.result_int()) && has_location(head)) co_return answered;
  state.conn = c;
  // A failed body read is kept in eager_body and the hop still counts as answered. The retry loop
  // in open_impl() therefore does not send the request again for it; send() reports the error.
  state.eager_body = co_await read_rest(state, *eager);
  co_return answered;
}

}  // namespace

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

std::expected<std::shared_ptr<Client>, Error> Client::create(runtime::Executor executor, ClientOptions options) {
  for (const auto& h : options.default_headers) {
    if (auto why = check_header(h.name, h.value)) return fail<std::shared_ptr<Client>>(ErrorKind::kInvalidHeader, *why);
  }
  auto impl = std::make_shared<Impl>();
  impl->executor = std::move(executor);
  impl->options = std::move(options);
  // Extra authorities are checked at once, so a bad one fails here.
  if (!impl->options.tls.extra_ca_pem.empty()) {
    QIRO_TRY_VOID(impl->tls_context());
  }
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

runtime::Task<std::expected<Response, Error>> Client::send(Request request, std::uint64_t body_limit) {
  QIRO_CO_TRY(stream, co_await open_impl(std::move(request), body_limit));
  std::expected<std::string, Error> body;
  if (auto& s = *stream.state_; s.eager_body) {
    body = std::move(*s.eager_body);
    release(s, body.has_value());
  } else {
    body = co_await stream.read_all(body_limit);
  }
  if (!body) co_return std::unexpected(body.error());
  // The stream ends here: its answer moves into the response.
  auto& s = *stream.state_;
  Response response;
  response.status = s.status;
  response.reason = std::move(s.reason);
  response.headers = std::move(s.headers);
  response.url = std::move(s.url);
  response.body = std::move(*body);
  co_return response;
}

runtime::Task<std::expected<ResponseStream, Error>> Client::open(Request request) {
  co_return co_await open_impl(std::move(request), std::nullopt);
}

runtime::Task<std::expected<ResponseStream, Error>> Client::open_impl(Request request,
                                                                       std::optional<std::uint64_t> eager_limit) {
  // This copy keeps the options alive while the coroutine is suspended, even if the Client is
  // destroyed meanwhile.
  std::shared_ptr<Impl> impl = impl_;
  const ClientOptions& options = impl->options;
  Timeouts timeouts = request.timeouts.value_or(options.timeouts);
  RedirectPolicy policy = request.redirects.value_or(options.redirects);

  auto parsed = Url::parse(request.url);
  if (!parsed) co_return fail<ResponseStream>(ErrorKind::kInvalidUrl, fmt::format("invalid URL {}: {}", request.url, parsed.error().message));
  // The hop holds pointers, not copies: the body and headers it names live in request, the options
  // and the locals below, which must all outlast the loop.
  Hop hop{request.method, std::move(*parsed), {}, &request.body, request.body_source.get()};
  hop.headers.reserve(options.default_headers.size() + request.headers.size() + 1);

  // Default headers, then the request's own (which replace defaults of the
  // same name); every one is checked before anything is sent.
  for (const auto& h : options.default_headers) {
    // Names compare without case, so a request's "accept" displaces a default "Accept". Repeated
    // names within the request itself are all kept.
    bool replaced = std::any_of(request.headers.begin(), request.headers.end(),
                                [&](const Header& r) { return header_name_equal(r.name, h.name); });
    if (!replaced) hop.headers.push_back(&h);
  }
  for (const auto& h : request.headers) hop.headers.push_back(&h);
  // Declared outside the block because hop.headers keeps its address for every later hop.
  Header range_header;
  if (request.range) {
    // The range option wins over a Range header set by hand, so that only one is sent. With first
    // 100 and last 199 the value is "bytes=100-199"; without last it is "bytes=100-", meaning to
    // the end.
    std::erase_if(hop.headers, [](const Header* h) { return header_name_equal(h->name, "Range"); });
    range_header = {"Range", fmt::format("bytes={}-", request.range->first)};
    if (request.range->last) range_header.value += std::to_string(*request.range->last);
    hop.headers.push_back(&range_header);
  }
  for (const Header* h : hop.headers) {
    if (auto why = check_header(h->name, h->value)) {
      co_return fail<ResponseStream>(ErrorKind::kInvalidHeader, fmt::format("{} {}: {}", method_name(hop.method), request.url, *why));
    }
  }
  std::string empty_body;
  for (int redirects = 0;; ) {
    std::string scheme = hop.url.scheme();
    std::string what = fmt::format("{} {}", method_name(hop.method), hop.url.str());
    if (scheme != "http" && scheme != "https") {
      co_return fail<ResponseStream>(ErrorKind::kInvalidUrl, what + ": only http and https URLs are supported");
    }
    if (request.cancel.cancelled()) co_return fail<ResponseStream>(ErrorKind::kCancelled, what + ": cancelled");

    // The prefix keeps TLS and plain connections apart in the idle pool.
    std::string origin = (scheme == "https" ? "s:" : "p:") + hop.url.origin();
    auto state = std::make_unique<ResponseStream::State>();
    state->client = impl;
    state->idle = timeouts.idle;
    state->what = what;
    std::expected<void, Error> answered;
    // At most two attempts: only the first may take an idle connection, and only a failure on a
    // reused one is retried.
    for (int attempt = 0;; ++attempt) {
      auto c = attempt == 0 ? impl->take_idle(origin) : nullptr;
      bool reused = c != nullptr;
      if (!c) {
        ssl::context* tls = nullptr;
        if (scheme == "https") {
          QIRO_CO_TRY(made, impl->tls_context());
          tls = made;
        }
        c = std::make_shared<Connection>(asio::make_strand(impl->executor), tls);
        c->origin = origin;
      }
      // Registered before the hop starts, so a cancel can interrupt it. watch_cancel() also takes
      // a new lease on the connection, which makes callbacks left from an earlier request on it do
      // nothing.
      state->registration = watch_cancel(request.cancel, c);
      answered = co_await hop_and_body(c, hop, *state, timeouts, eager_limit, policy.max_redirects > 0);
      if (answered) {
        state->conn = std::move(c);
        break;
      }
      state->registration.reset();
      c->close();
      // A kept-alive connection the server has meanwhile closed: once more
      // on a new one.
      if (!(reused && answered.error().kind == ErrorKind::kConnectionClosed && !request.cancel.cancelled())) break;
    }
    if (!answered) co_return std::unexpected(answered.error());

    auto& head = state->parser->get();
    state->status = head.result_int();
    state->reason = std::string(head.reason());
    for (const auto& field : head) state->headers.push_back({std::string(field.name_string()), std::string(field.value())});
    state->url = hop.url.str();
    if (auto length = state->parser->content_length()) state->content_length = *length;
    auto location = find_header(state->headers, "Location");
    // With max_redirects at 0 a redirect is not an error: the 3xx answer itself is handed back.
    const bool final_answer = !is_redirect(state->status) || !location || location->empty() || policy.max_redirects <= 0;
    // Only the answer handed back counts its body, not a redirect's.
    if (final_answer) state->received = request.received;
    ResponseStream stream(std::move(state));
    if (final_answer) co_return stream;
    // With a limit of 5, five redirects are followed and the sixth fails.
    if (redirects >= policy.max_redirects) {
      co_return fail<ResponseStream>(ErrorKind::kTooManyRedirects,
                                     fmt::format("{}: more than {} redirects", what, policy.max_redirects));
    }
    ++redirects;
    // Servers send raw UTF-8 and spaces here at times; they are escaped as
    // browsers do.
    auto next = resolve(hop.url, encode_reference(*location));
    if (!next) {
      co_return fail<ResponseStream>(ErrorKind::kRedirectRefused,
                                     fmt::format("{}: invalid redirect location {}: {}", what, *location, next.error().message));
    }
    std::string next_scheme = next->scheme();
    if (next_scheme != "http" && next_scheme != "https") {
      co_return fail<ResponseStream>(ErrorKind::kRedirectRefused, fmt::format("{}: redirect to {} refused", what, next->str()));
    }
    if (scheme == "https" && next_scheme == "http") {
      co_return fail<ResponseStream>(ErrorKind::kRedirectRefused,
                                     fmt::format("{}: redirect from https to http ({}) refused", what, next->str()));
    }
    // A small body is read so the connection can serve the next request.
    if (stream.content_length() && *stream.content_length() <= kRedirectBodyDrain) {
      (void)co_await stream.read_all(kRedirectBodyDrain);
    }
    // Credentials are dropped when the origin changes. They are erased from the hop's own list, so
    // they stay off for all later hops, even if a redirect leads back to the first origin.
    if (next->origin() != hop.url.origin()) {
      std::erase_if(hop.headers, [&](const Header* h) {
        for (std::string_view secret : {"Authorization", "Cookie", "Proxy-Authorization", "X-API-Key"}) {
          if (header_name_equal(h->name, secret)) return true;
        }
        for (const auto& secret : options.secret_headers) {
          if (header_name_equal(h->name, secret)) return true;
        }
        return false;
      });
    }
    int status = stream.status();
    // After a 303, everything but HEAD becomes GET. After a 301 or 302 only POST does, so a PUT is
    // sent again as PUT with its body. A 307 or 308 is above 302 and keeps method and body.
    if (status == 303 ? hop.method != Method::kHead : (status <= 302 && hop.method == Method::kPost)) {
      hop.method = Method::kGet;
      hop.body = &empty_body;
      hop.source = nullptr;
      std::erase_if(hop.headers, [](const Header* h) {
        return header_name_equal(h->name, "Content-Type") || header_name_equal(h->name, "Content-Length");
      });
    }
    // Replaced last, because resolving the location and comparing origins above need the old URL.
    hop.url = std::move(*next);
  }
}

}  // namespace qiro::net
