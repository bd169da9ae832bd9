#pragma once
// Absolute URLs: parsing, resolution of relative references (RFC 3986,
// section 5), the scheme change of the URL standard, and the
// application/x-www-form-urlencoded encoding of query pairs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiro::net {

struct UrlError {
  std::string message;
};

// An absolute URL held as its text. For the special schemes (http, https, ws,
// wss, ftp, file) the text is kept in the normal form the URL standard gives
// it: scheme and host in lower case, escapes in the host decoded, numeric
// IPv4 hosts in dotted decimal ("0x7f.1" is "127.0.0.1"), IPv6 hosts in
// their canonical text, no port equal to the scheme's default, and "/" in
// place of an empty path. Other schemes are kept as written.
//
// The authority is checked for every scheme: after the host only a port of
// at most 65535 and then "/", "?", "#" or the end may follow, the user part
// holds no "@", and the host holds no control, space or other byte that the
// URL standard forbids in hosts (escaped or not). So the host that a reader
// of str() sees is always the one host() returns and the client connects to.
class Url {
 public:
  // Parses an absolute URL (a scheme is required). An empty text, a relative
  // reference, a malformed authority, or a special-scheme URL without a host
  // (file excepted), with a non-ASCII host or an IP literal other than IPv6
  // fail.
  static std::expected<Url, UrlError> parse(std::string_view text);

  const std::string& str() const { return text_; }
  std::string scheme() const;
  // The host as it stands in str() ("[::1]" for IPv6 literals).
  std::string host() const;
  // The host to connect to ("::1" for IPv6 literals).
  std::string host_address() const;
  // The explicit port, if the URL names one.
  std::optional<std::uint16_t> port() const;
  // The explicit port, else the scheme's default, else 0.
  std::uint16_t effective_port() const;
  std::string path() const;  // percent-encoded, as written
  std::optional<std::string> query() const;  // percent-encoded, without "?"
  std::optional<std::string> fragment() const;
  bool has_credentials() const;
  // Path and query as sent in an HTTP request line ("/" for an empty path).
  std::string request_target() const;
  // scheme://host[:port] with the effective port, for same-origin tests.
  std::string origin() const;

  friend bool operator==(const Url&, const Url&) = default;

 private:
  explicit Url(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Resolves `reference` (absolute or relative) against `base`: the target URL
// of RFC 3986 section 5.2 (base query and fragment dropped, dot segments
// removed), put in the normal form above.
std::expected<Url, UrlError> resolve(const Url& base, std::string_view reference);

// Changes the scheme by the URL standard's rule for setting a scheme: a
// special scheme cannot be replaced by a non-special one nor the reverse,
// "file" cannot be set on a URL with credentials or a port, and a port equal
// to the new scheme's default is dropped.
std::expected<void, UrlError> set_scheme(Url& url, std::string_view scheme);

// Percent-encodes what a URL reference may not hold as it is (controls,
// space, bytes of 128 and above, and "\"<>^`{|}"), and a "%" that does not
// start an escape, as browsers do with a redirect's Location: servers send
// raw UTF-8 and spaces there.
std::string encode_reference(std::string_view reference);

bool is_special_scheme(std::string_view scheme);
// 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded bytes: ASCII letters, digits and "*-._"
// are kept, a space becomes "+", every other byte "%XX" in upper case.
std::string form_encode(std::string_view text);
// Inverse of form_encode: "+" is a space, "%XX" a byte; a "%" not followed by
// two hexadecimal digits is kept as it is.
std::string form_decode(std::string_view text);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// "k=v&k2=v2", each key and value form-encoded; empty for no pairs.
std::string form_encode_pairs(const QueryPairs& pairs);
// Splits a form-encoded query into decoded pairs, in order.
QueryPairs form_decode_pairs(std::string_view query);

// Appends one form-encoded pair to the URL's query ("?" before the first
// pair, "&" between pairs).
void append_query_pair(Url& url, std::string_view key, std::string_view value);

}  // namespace qiro::net
