#pragma once
// The failure of one endpoint call of the web-service client. The
// operations layer turns it into an ApiError (qiro/operations/client_error.h).

#include <cstdint>
#include <string>
#include <string_view>

namespace qiro::api {

// The standard reason phrase of an HTTP status ("Not Found"), or
// "<unknown status code>" for a code without one.
std::string_view http_reason_phrase(int status);

struct ClientError {
  enum class Kind { kHttp, kJson, kIo, kResponse };
  Kind kind;
  std::string text;  // the inner error's text; for kResponse the body
  uint16_t status = 0;
  std::string reason;  // kResponse: the status's reason phrase
};
// "error in <layer>: <text>" ("status code 404 Not Found" for a response).
std::string client_error_display(const ClientError& e);

}  // namespace qiro::api
