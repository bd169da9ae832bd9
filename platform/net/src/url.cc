#include "qiro/net/url.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/url.hpp>

#include "qiro/base/try.h"

namespace qiro::net {

namespace urls = boost::urls;

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::string compose(std::string_view scheme, std::optional<std::string_view> authority, std::string_view path,
                    std::optional<std::string_view> query, std::optional<std::string_view> fragment) {
  std::string out(scheme);
  out += ':';
  if (authority) {
    out += "//";
    out += *authority;
  } else if (path.starts_with("//")) {
    // Without an authority such a path would be read as one ("/.//x" after
    // dot segments are removed): the URL standard's "/." keeps it a path.
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

template <class T>
std::optional<std::string_view> query_of(const T& v) {
  if (!v.has_query()) return std::nullopt;
  return std::string_view(v.encoded_query());
}

template <class T>
std::optional<std::string_view> fragment_of(const T& v) {
  if (!v.has_fragment()) return std::nullopt;
  return std::string_view(v.encoded_fragment());
}

template <class T>
std::optional<std::string_view> authority_of(const T& v) {
  if (!v.has_authority()) return std::nullopt;
  return std::string_view(v.encoded_authority());
}

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return lower(c) - 'a' + 10;
}

// RFC 3986 unreserved and sub-delims: what a host name may hold unescaped.
bool host_name_char(unsigned char c) {
  return ascii_alnum(c) || std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// The URL standard's forbidden host code points, and the controls, "%" and
// DEL that it also forbids in domains. Anything of these in a host would make
// the name we connect to differ from the name a reader of the URL sees.
bool forbidden_host_byte(unsigned char c) {
  return c < 0x20 || c == 0x7F || std::string_view(" #%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) && hex_digit(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One part of a dotted IPv4 address as the URL standard reads it: decimal,
// octal after a leading "0", hexadecimal after "0x".
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = hex_digit(c) ? hex_value(c) : 99;
    if (digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; stop growing
  }
  return value;
}

// A host whose last label is a number is an IPv4 address for the URL
// standard ("0x7f.1" is 127.0.0.1), and the system resolver reads it the same
// way: such hosts are written in dotted decimal, so that the host a reader of
// the URL sees is the address we connect to. None: not an address; an error:
// an invalid one.
std::expected<std::optional<std::string>, UrlError> ipv4_host(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  std::string_view last = parts.back();
  bool numeric = !last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!numeric && !ipv4_number(last)) return std::nullopt;
  if (parts.size() > 4) return std::unexpected(UrlError{"invalid IPv4 address"});
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected(UrlError{"invalid IPv4 address"});
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(UrlError{"invalid IPv4 address"});
  }
  std::uint64_t address = numbers.back();
  if (address >= (1ull << (8 * (5 - numbers.size())))) return std::unexpected(UrlError{"invalid IPv4 address"});
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::string(std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
                     std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255));
}

// The port as a number; every scheme's port is at most 65535.
std::expected<std::optional<std::uint32_t>, UrlError> port_of(urls::url_view v) {
  if (!v.has_port() || v.port().empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : v.port()) {
    if (c < '0' || c > '9') return std::unexpected(UrlError{"invalid port number"});
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::unexpected(UrlError{"invalid port number"});
  }
  return port;
}

// An authority ends at "/", "?" or "#". The parser underneath stops reading
// it early on text it does not expect ("h:80a/", "h:80.evil.com/",
// "u@a:1@b/") and hands the rest on as a path that does not start with "/";
// every such URL is refused, whatever its scheme.
std::expected<void, UrlError> check_authority(urls::url_view v) {
  if (!v.has_authority()) return {};
  std::string_view path = v.encoded_path();
  if (!path.empty() && path.front() != '/') {
    return std::unexpected(UrlError{"malformed authority: a host may be followed only by a port and a path"});
  }
  auto port = port_of(v);
  if (!port) return std::unexpected(port.error());
  if (v.host_type() == urls::host_type::name) {
    std::string host = percent_decode(v.encoded_host());
    for (unsigned char c : host) {
      if (forbidden_host_byte(c)) return std::unexpected(UrlError{"forbidden character in host"});
    }
  }
  return {};
}

// The host of a special URL as we connect to it: escapes decoded, lower case,
// numeric IPv4 forms in dotted decimal, IPv6 in its canonical text.
std::expected<std::string, UrlError> special_host(urls::url_view v) {
  switch (v.host_type()) {
    case urls::host_type::ipv6:
      return "[" + v.host_ipv6_address().to_string() + "]";
    case urls::host_type::ipvfuture:
      return std::unexpected(UrlError{"unsupported IP literal"});
    default:
      break;
  }
  std::string host = to_lower(percent_decode(v.encoded_host()));
  for (unsigned char c : host) {
    if (c >= 0x80) return std::unexpected(UrlError{"international host names must be given in their ASCII form"});
    if (!host_name_char(c)) return std::unexpected(UrlError{"forbidden character in host"});
  }
  if (host.empty()) return host;
  QIRO_TRY(ipv4, ipv4_host(host));
  if (ipv4) return std::move(*ipv4);
  return host;
}

// Brings a parsed absolute URL to the form the URL standard gives special
// URLs (lower-case scheme always).
std::expected<std::string, UrlError> normalize(urls::url_view v) {
  QIRO_TRY_VOID(check_authority(v));
  std::string scheme = to_lower(v.scheme());
  if (!is_special_scheme(scheme)) {
    return compose(scheme, authority_of(v), v.encoded_path(), query_of(v), fragment_of(v));
  }
  if (scheme != "file" && (!v.has_authority() || v.encoded_host().empty())) {
    return std::unexpected(UrlError{"empty host"});
  }
  std::string authority;
  if (v.has_userinfo()) {
    authority += v.encoded_userinfo();
    authority += '@';
  }
  auto host = special_host(v);
  if (!host) return std::unexpected(host.error());
  if (scheme != "file" && host->empty()) return std::unexpected(UrlError{"empty host"});
  authority += *host;
  if (auto port = *port_of(v)) {
    if (*port != default_port(scheme).value_or(0) || !default_port(scheme)) {
      authority += ':';
      authority += std::to_string(*port);
    }
  }
  std::string path(v.encoded_path());
  // Special URLs always have an authority, so their path starts with "/"
  // ("file:a/b" is "file:///a/b"): else its first segment would be read
  // back as the authority.
  if (!path.starts_with('/')) path.insert(0, "/");
  return compose(scheme, authority, path, query_of(v), fragment_of(v));
}

// RFC 3986, section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      auto next = in.find('/', in.front() == '/' ? 1 : 0);
      auto segment = in.substr(0, next);
      out += segment;
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

urls::url_view view(const std::string& text) {
  // Only texts that parsed are ever stored in a Url.
  return urls::parse_uri(text).value();
}

}  // namespace

std::expected<Url, UrlError> Url::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(UrlError{"empty URL"});
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::unexpected(UrlError{parsed.error().message()});
  QIRO_TRY(normal, normalize(*parsed));
  return Url(std::move(normal));
}

std::string Url::scheme() const { return std::string(view(text_).scheme()); }
std::string Url::host() const { return std::string(view(text_).encoded_host()); }
std::string Url::host_address() const { return view(text_).host_address(); }

std::optional<std::uint16_t> Url::port() const {
  auto v = view(text_);
  if (!v.has_port() || v.port().empty()) return std::nullopt;
  return v.port_number();
}

std::uint16_t Url::effective_port() const {
  if (auto p = port()) return *p;
  return default_port(scheme()).value_or(0);
}

std::string Url::path() const { return std::string(view(text_).encoded_path()); }

std::optional<std::string> Url::query() const {
  auto v = view(text_);
  if (!v.has_query()) return std::nullopt;
  return std::string(v.encoded_query());
}

std::optional<std::string> Url::fragment() const {
  auto v = view(text_);
  if (!v.has_fragment()) return std::nullopt;
  return std::string(v.encoded_fragment());
}

bool Url::has_credentials() const { return view(text_).has_userinfo(); }

std::string Url::request_target() const {
  auto v = view(text_);
  std::string target(v.encoded_path());
  if (target.empty()) target = "/";
  if (v.has_query()) {
    target += '?';
    target += v.encoded_query();
  }
  return target;
}

std::string Url::origin() const {
  return scheme() + "://" + host() + ":" + std::to_string(effective_port());
}

std::expected<Url, UrlError> resolve(const Url& base_url, std::string_view reference) {
  auto parsed = urls::parse_uri_reference(reference);
  if (!parsed) return std::unexpected(UrlError{parsed.error().message()});
  urls::url_view r = *parsed;
  // Checked here too: removing dot segments could turn a malformed
  // authority's stray text into a path ("//h:80a/../").
  QIRO_TRY_VOID(check_authority(r));
  urls::url_view base = view(base_url.str());
  std::string target;
  if (r.has_scheme()) {
    target = compose(r.scheme(), authority_of(r), remove_dot_segments(r.encoded_path()), query_of(r), fragment_of(r));
  } else if (r.has_authority()) {
    target = compose(base.scheme(), authority_of(r), remove_dot_segments(r.encoded_path()), query_of(r), fragment_of(r));
  } else {
    std::string path;
    std::optional<std::string_view> query = query_of(r);
    std::string_view rpath = r.encoded_path();
    if (rpath.empty()) {
      path = base.encoded_path();
      if (!query) query = query_of(base);
    } else if (rpath.front() == '/') {
      path = remove_dot_segments(rpath);
    } else {
      std::string merged;
      std::string_view bpath = base.encoded_path();
      if (base.has_authority() && bpath.empty()) {
        merged = "/";
      } else {
        auto slash = bpath.rfind('/');
        if (slash != std::string_view::npos) merged = bpath.substr(0, slash + 1);
      }
      merged += rpath;
      path = remove_dot_segments(merged);
    }
    target = compose(base.scheme(), authority_of(base), path, query, fragment_of(r));
  }
  return Url::parse(target);
}

std::expected<void, UrlError> set_scheme(Url& url, std::string_view scheme) {
  auto valid = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
               std::all_of(scheme.begin(), scheme.end(), [](char c) {
                 return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
               });
  if (!valid) return std::unexpected(UrlError{"invalid scheme"});
  std::string wanted = to_lower(scheme);
  std::string current = url.scheme();
  if (is_special_scheme(current) != is_special_scheme(wanted)) {
    return std::unexpected(UrlError{"scheme cannot change between special and non-special"});
  }
  if (wanted == "file" && (url.has_credentials() || url.port())) {
    return std::unexpected(UrlError{"file URLs have no credentials or port"});
  }
  if (current == "file" && url.host().empty()) return std::unexpected(UrlError{"file URL without host"});
  QIRO_TRY(parsed, Url::parse(wanted + url.str().substr(current.size())));
  url = std::move(parsed);
  return {};
}

std::string encode_reference(std::string_view reference) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(reference.size());
  for (std::size_t i = 0; i < reference.size(); ++i) {
    auto c = static_cast<unsigned char>(reference[i]);
    bool escape = c <= 0x20 || c >= 0x7F || std::string_view("\"<>^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
    if (c == '%') escape = !(i + 2 < reference.size() && hex_digit(reference[i + 1]) && hex_digit(reference[i + 2]));
    if (escape) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_special_scheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws", "wss", "ftp", "file"};
  return std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // ASCII only, whatever the locale says a letter is.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                       c == '-' || c == '.' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) &&
               hex_digit(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string form_encode_pairs(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode(key);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

QueryPairs form_decode_pairs(std::string_view query) {
  QueryPairs pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), "");
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

void append_query_pair(Url& url, std::string_view key, std::string_view value) {
  urls::url_view v = view(url.str());
  std::string query = v.has_query() ? std::string(v.encoded_query()) : std::string();
  if (!query.empty()) query += '&';
  query += form_encode(key);
  query += '=';
  query += form_encode(value);
  url = *Url::parse(compose(v.scheme(), authority_of(v), v.encoded_path(), query, fragment_of(v)));
}

}  // namespace qiro::net
