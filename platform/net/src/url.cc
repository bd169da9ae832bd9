#include "qiro/net/url.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/url.hpp>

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

// Brings a parsed absolute URL to the form the URL standard gives special
// URLs (lower-case scheme always).
std::expected<std::string, UrlError> normalize(urls::url_view v) {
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
  authority += v.host_type() == urls::host_type::name ? to_lower(v.encoded_host()) : std::string(v.encoded_host());
  if (v.has_port() && !v.port().empty()) {
    std::uint32_t port = 0;
    for (char c : v.port()) {
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::unexpected(UrlError{"invalid port number"});
    }
    if (port != default_port(scheme).value_or(0) || !default_port(scheme)) {
      authority += ':';
      authority += std::to_string(port);
    }
  }
  std::string_view path = v.encoded_path();
  if (path.empty()) path = "/";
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

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return lower(c) - 'a' + 10;
}

}  // namespace

std::expected<Url, UrlError> Url::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(UrlError{"empty URL"});
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::unexpected(UrlError{parsed.error().message()});
  auto normal = normalize(*parsed);
  if (!normal) return std::unexpected(normal.error());
  return Url(std::move(*normal));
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
  auto parsed = Url::parse(wanted + url.str().substr(current.size()));
  if (!parsed) return std::unexpected(parsed.error());
  url = std::move(*parsed);
  return {};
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
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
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
