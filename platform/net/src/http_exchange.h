#pragma once
// Internal to platform/net: one request and the head of its answer on one
// connection (connecting it first when it is new).

#include <memory>
#include <string>
#include <vector>

#include "http_connection.h"

namespace qiro::net::detail {

// One request of a chain of redirects. The headers are those of the
// client's defaults and of the request, which outlive it.
struct Hop {
  Method method;
  Url url;
  std::vector<const Header*> headers;
  const std::string* body;
  // Sent instead of `body` when set; rewound before every send.
  BodySource* source = nullptr;
};

// Connects a new connection (on its strand), then sends the request and reads
// the answer's headers from the caller's executor.
runtime::Task<std::expected<void, Error>> run_hop(std::shared_ptr<Connection> c, const Hop& hop,
                                                  std::unique_ptr<Parser>& parser, Timeouts timeouts,
                                                  const std::string& what);

}  // namespace qiro::net::detail
