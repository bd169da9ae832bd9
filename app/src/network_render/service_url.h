#pragma once
// Addresses on the maker's web service built from the configured base.

#include <initializer_list>
#include <string>
#include <string_view>

namespace qiro::app {

// One path segment: everything but the unreserved characters percent-encoded
// (upper-case hex), so that no id can add a segment, a query or a fragment.
std::string url_segment(std::string_view text);

// `base_path` without its trailing slashes, then "/" and each of `segments`
// encoded by url_segment.
std::string service_url(std::string_view base_path, std::initializer_list<std::string_view> segments);

}  // namespace qiro::app
