#pragma once
// Reads multipart/form-data bodies back on the server side of a test.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/net/common.h"

namespace qiro::net::testing {

struct FormPart {
  Headers headers;
  std::string name;                       // the name parameter, as sent
  std::optional<std::string> file_name;   // the filename parameter, as sent
  std::optional<std::string> content_type;
  std::string body;
};

// Splits `body` by the boundary named in `content_type`.
std::expected<std::vector<FormPart>, std::string> read_multipart(std::string_view body, std::string_view content_type);

}  // namespace qiro::net::testing
