// Any text either fails to parse or gives a URL whose printed form parses
// back to the same URL, and whose host is the one every reader of that form
// sees: the host the client connects to equals host(), and a plain split of
// the printed text at "://", "/?#", the last "@" and the port finds it too.
// A second URL resolved against the first holds to the same rules.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qiro/net/url.h"

namespace {

using qiro::net::Url;

void check(const Url& url) {
  auto again = Url::parse(url.str());
  if (!again || !(*again == url)) std::abort();
  std::string host = url.host();
  std::string address = url.host_address();
  std::string scheme = url.scheme();
  if (!qiro::net::is_special_scheme(scheme)) return;
  // The address connected to is the host as printed (brackets aside).
  if (host.size() >= 2 && host.front() == '[') {
    if (address != host.substr(1, host.size() - 2)) std::abort();
  } else if (address != host) {
    std::abort();
  }
  for (unsigned char c : address) {
    if (c <= 0x20 || c >= 0x7F || c == '%' || c == '@' || c == '/' || c == '\\' || c == '?' || c == '#') std::abort();
  }
  // An independent split of the printed text.
  std::string_view text = url.str();
  auto start = text.find("://");
  if (start == std::string_view::npos) {
    if (scheme != "file") std::abort();
    return;
  }
  std::string_view authority = text.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view printed_host = authority;
  if (!authority.empty() && authority.front() == '[') {
    printed_host = authority.substr(0, authority.find(']') + 1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    printed_host = authority.substr(0, colon);
  }
  if (printed_host != host) std::abort();
  std::string_view port = authority.substr(printed_host.size());
  if (!port.empty()) {
    if (port.front() != ':' || !url.port() || std::to_string(*url.port()) != port.substr(1)) std::abort();
  } else if (url.port()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A line break splits a base from a reference resolved against it.
  auto newline = text.find('\n');
  std::string_view first = text.substr(0, newline);
  auto url = Url::parse(first);
  if (!url) return 0;
  check(*url);
  if (newline != std::string_view::npos) {
    std::string_view reference = text.substr(newline + 1);
    if (auto resolved = qiro::net::resolve(*url, reference)) check(*resolved);
    if (auto encoded = qiro::net::resolve(*url, qiro::net::encode_reference(reference))) check(*encoded);
  }
  return 0;
}
