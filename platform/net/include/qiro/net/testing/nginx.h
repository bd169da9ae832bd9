#pragma once
// Debian's nginx as an independent server for tests and benchmarks: started
// as a child process on a free port of 127.0.0.1, with a configuration of its
// own in a temporary folder, serving the files of a folder the caller fills.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "qiro/net/testing/test_server.h"

namespace qiro::net::testing {

struct NginxOptions {
  // The folder served as the document root.
  std::filesystem::path root;
  // Serve HTTPS with these certificates.
  const TestCertificates* tls = nullptr;
  // Directives added inside the server block (locations, for example).
  std::string server_config;
};

class Nginx {
 public:
  // Whether the nginx program is installed.
  static bool available();
  // Starts nginx and returns once it accepts connections; fails with the
  // reason (nginx's own error log included).
  static std::expected<std::unique_ptr<Nginx>, std::string> start(const NginxOptions& options);
  // Stops nginx and removes its temporary folder.
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https with TLS) followed by `path`.
  std::string url(std::string_view path = "/") const;

  struct Impl;

 private:
  explicit Nginx(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qiro::net::testing
