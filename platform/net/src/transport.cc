/*
 * Holds the steps for opening a client connection: deadline arithmetic, the TLS context, look-up
 * and connect, and the TLS handshake. The coroutines report failures as Error values made by
 * map_error() instead of throwing. connect_socket() and then handshake_tls() can be given the same
 * deadline: each sets the stream's timer to what is left, so both draw on one time budget.
 * `cancelled` is a callback asked anew at each failure, so a cancellation is reported as such
 * whatever error code it caused.
 */
#include "transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace qiro::net::detail {

namespace {
// Makes co_await return the error code as part of a tuple instead of throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  auto now = Clock::now();
  // The clock usually counts in finer units than milliseconds, so adding a huge time-out such as
  // milliseconds::max() would overflow. A year is the cap.
  if (timeout > std::chrono::hours(24 * 365)) return now + std::chrono::hours(24 * 365);
  return now + timeout;
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A deadline already past still gives a positive wait, so the operation starts and then runs
  // into its normal time-out.
  return left < std::chrono::milliseconds(1) ? std::chrono::milliseconds(1) : left;
}

std::expected<std::shared_ptr<ssl::context>, Error> make_tls_context(const TlsOptions& options) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  // The two sources add up. With neither, no authority is loaded and verification of the peer
  // fails.
  if (options.system_roots) {
    context->set_default_verify_paths(ec);
    if (ec) return std::unexpected(Error{ErrorKind::kTls, "cannot load the system certificates: " + ec.message()});
  }
  if (!options.extra_ca_pem.empty()) {
    context->add_certificate_authority(asio::buffer(options.extra_ca_pem), ec);
    if (ec) return std::unexpected(Error{ErrorKind::kTls, "cannot load the extra certificate authority: " + ec.message()});
  }
  // Makes a bad certificate chain abort the handshake. The host name is not part of the context;
  // handshake_any() sets it for each connection.
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

Error map_error(boost::system::error_code ec, ErrorKind fallback, std::string_view what, bool cancelled) {
  namespace http = beast::http;
  namespace websocket = beast::websocket;
  // Tested first because cancelling usually surfaces as an aborted operation, which says nothing
  // about the reason.
  if (cancelled) return {ErrorKind::kCancelled, fmt::format("{}: cancelled", what)};
  ErrorKind kind = fallback;
  std::string cause = ec.message();
  if (ec == beast::error::timeout) {
    kind = ErrorKind::kTimeout;
    cause = "timed out";
  } else if (ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
             ec == asio::error::network_unreachable || ec == asio::error::address_in_use) {
    kind = ErrorKind::kConnect;
  } else if (ec.category() == asio::error::get_netdb_category() ||
             ec.category() == asio::error::get_addrinfo_category()) {
    kind = ErrorKind::kResolve;
  } else if (ec.category() == asio::error::get_ssl_category() || ec == ssl::error::stream_truncated) {
    kind = ErrorKind::kTls;
  } else if (ec == http::error::partial_message) {
    // partial_message and end_of_stream are matched by value before the category test at the end:
    // they share the category of the other HTTP errors and would become kProtocol there.
    kind = ErrorKind::kIncompleteBody;
    cause = "the connection closed before the end of the body";
  } else if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
             ec == asio::error::broken_pipe || ec == websocket::error::closed ||
             ec == asio::error::connection_aborted) {
    kind = ErrorKind::kConnectionClosed;
    // Only the two plain ends of stream get this text; a reset or broken pipe keeps the system's
    // message.
    if (ec == http::error::end_of_stream || ec == asio::error::eof) cause = "the connection was closed by the peer";
  } else if (ec.category() == http::make_error_code(http::error::bad_version).category() ||
             ec.category() == websocket::make_error_code(websocket::error::bad_http_version).category()) {
    kind = ErrorKind::kProtocol;
  }
  return {kind, fmt::format("{}: {}", what, cause)};
}

// The strings, the callback and the resolver are taken by value so that the coroutine frame keeps
// them across suspensions. `stream` is a reference and must outlive the task.
runtime::Task<std::expected<void, Error>> connect_socket(beast::tcp_stream& stream,
                                                         std::shared_ptr<tcp::resolver> resolver,
                                                         std::string host, std::uint16_t port,
                                                         Clock::time_point deadline,
                                                         std::function<bool()> cancelled, std::string what) {
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  // An error here only means that the host is not an IP literal and needs a look-up.
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(address, port);
  } else {
    // The look-up has no time-out of its own: a timer on the same strand
    // cancels it at the deadline.
    auto timed_out = std::make_shared<bool>(false);
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
    // Cancelling the timer also calls this handler, with an error set, and then nothing must
    // happen. The handler may run after the coroutine has moved on, so it shares the flag and
    // holds the resolver weakly.
    timer->async_wait([timed_out, weak = std::weak_ptr<tcp::resolver>(resolver)](boost::system::error_code e) {
      if (e) return;
      *timed_out = true;
      if (auto r = weak.lock()) r->cancel();
    });
    auto [rec, results] = co_await resolver->async_resolve(host, std::to_string(port), kTuple);
    timer->cancel();
    // The cancelled look-up reports an abort; replacing the code makes map_error() return kTimeout
    // instead of kResolve.
    if (*timed_out) rec = beast::error::timeout;
    if (rec) co_return std::unexpected(map_error(rec, ErrorKind::kResolve, what, cancelled()));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // A cancellation that came after the look-up finished has no resolver operation left to stop, so
  // it is caught here before connecting.
  if (cancelled()) co_return std::unexpected(map_error({}, ErrorKind::kConnect, what, true));
  stream.expires_after(remaining(deadline));
  // Tries the endpoints in turn, all under the one timer set above.
  auto [cec, endpoint] = co_await stream.async_connect(endpoints, kTuple);
  if (cec) co_return std::unexpected(map_error(cec, ErrorKind::kConnect, what, cancelled()));
  stream.socket().set_option(tcp::no_delay(true), ec);
  co_return std::expected<void, Error>{};
}

namespace {

// One body for both stream types; the handshake_tls() overloads below only select the type.
template <class Stream>
runtime::Task<std::expected<void, Error>> handshake_any(Stream& stream, std::string host, Clock::time_point deadline,
                                                        std::function<bool()> cancelled, std::string what) {
  SSL* ssl = stream.native_handle();
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  // `ec` set means a DNS name: it is sent as SNI and checked against the certificate. SNI does not
  // carry IP addresses, so a literal is only matched against the certificate's IP entries. Both
  // must be set before the handshake starts.
  if (ec) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }
  beast::get_lowest_layer(stream).expires_after(remaining(deadline));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (hec) {
    auto error = map_error(hec, ErrorKind::kTls, what, cancelled());
    long verify = SSL_get_verify_result(ssl);
    // The TLS error alone does not say what was wrong with the certificate, so the verification
    // reason, such as an expired certificate, is appended. Time-outs and cancellations have
    // another kind and keep their message.
    if (error.kind == ErrorKind::kTls && verify != X509_V_OK) {
      error.message += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    }
    co_return std::unexpected(error);
  }
  co_return std::expected<void, Error>{};
}

}  // namespace

runtime::Task<std::expected<void, Error>> handshake_tls(TlsStream& stream, std::string host,
                                                        Clock::time_point deadline,
                                                        std::function<bool()> cancelled, std::string what) {
  return handshake_any(stream, std::move(host), deadline, std::move(cancelled), std::move(what));
}

runtime::Task<std::expected<void, Error>> handshake_tls(AsioTlsStream& stream, std::string host,
                                                        Clock::time_point deadline,
                                                        std::function<bool()> cancelled, std::string what) {
  return handshake_any(stream, std::move(host), deadline, std::move(cancelled), std::move(what));
}

}  // namespace qiro::net::detail
