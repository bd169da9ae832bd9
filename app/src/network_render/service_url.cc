/*
 * Joins a base address and path segments, encoding each segment but leaving the base as it stands
 * apart from trailing slashes.
 */
#include "network_render/service_url.h"

namespace qiro::app {

std::string url_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so bytes from 0x80 up give c >> 4 between 8 and 15, never a negative index.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High digit first: "/" is 0x2F, giving 2 and 15, hence %2F.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string service_url(std::string_view base_path, std::initializer_list<std::string_view> segments) {
  while (!base_path.empty() && base_path.back() == '/') base_path.remove_suffix(1);
  std::string url(base_path);
  for (auto s : segments) {
    url.push_back('/');
    url += url_segment(s);
  }
  return url;
}

}  // namespace qiro::app
