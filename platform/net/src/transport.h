#pragma once
// Internal to platform/net: the TLS context, connecting a TCP stream (with
// its TLS handshake) inside a deadline, and turning library error codes into
// Error values. Everything here runs on the strand of the stream it is given.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "qiro/net/common.h"
#include "qiro/runtime/runtime.h"

namespace qiro::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
// The WebSocket client layers on Asio's stream: Beast 1.81's ssl_stream
// declares its WebSocket teardown twice, which clang refuses as ambiguous.
using AsioTlsStream = asio::ssl::stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;

// A client context that verifies peers against the system store and/or the
// extra PEM authorities; TLS 1.2 at least.
std::expected<std::shared_ptr<ssl::context>, Error> make_tls_context(const TlsOptions& options);

// The kind for an error code seen in a phase whose usual failure is
// `fallback`. `cancelled` wins over everything.
Error map_error(boost::system::error_code ec, ErrorKind fallback, std::string_view what, bool cancelled);

// Resolves `host` (IP literals without a look-up) and connects, all before
// `deadline`. `resolver` is shared so that a canceller can stop it.
runtime::Task<std::expected<void, Error>> connect_socket(beast::tcp_stream& stream,
                                                         std::shared_ptr<tcp::resolver> resolver,
                                                         std::string host, std::uint16_t port,
                                                         Clock::time_point deadline,
                                                         std::function<bool()> cancelled, std::string what);

// Sets SNI and host-name (or IP) verification and runs the client handshake
// before `deadline`.
runtime::Task<std::expected<void, Error>> handshake_tls(TlsStream& stream, std::string host,
                                                        Clock::time_point deadline,
                                                        std::function<bool()> cancelled, std::string what);
runtime::Task<std::expected<void, Error>> handshake_tls(AsioTlsStream& stream, std::string host,
                                                        Clock::time_point deadline,
                                                        std::function<bool()> cancelled, std::string what);

// Deadline `timeout` from now, saturating for very long time-outs.
Clock::time_point deadline_after(std::chrono::milliseconds timeout);
// What is left until `deadline` (at least 1 ms).
std::chrono::milliseconds remaining(Clock::time_point deadline);

}  // namespace qiro::net::detail
