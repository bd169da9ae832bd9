/*
 * Runs a real nginx as a child process on a loopback port, so that tests can talk to an
 * independent server. start() makes a fresh temporary directory, writes the configuration and, for
 * TLS, the certificate files into it, spawns nginx and polls the port until a connection succeeds.
 * An attempt that does not come up is dropped whole and repeated with another directory and port,
 * five times at the most. Process and directory belong to Impl, so destroying the Nginx object
 * stops the server first and deletes its files afterwards.
 */
#include "qiro/net/testing/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "qiro/os/process.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::net::testing {

namespace {

constexpr const char* kProgram = "/usr/sbin/nginx";

// A port that was free a moment ago. nginx binds it itself, so another
// process may take it in between: start() then tries another.
std::optional<std::uint16_t> free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::optional<std::uint16_t> port;
  // The zeroed address asks for port 0, so the kernel picks an unused port at bind() and
  // getsockname() reads it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Probes with a full TCP connect that is closed at once. While nothing listens it usually fails
// immediately, so callers must pause between tries.
bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

struct Nginx::Impl {
  // Removed with its contents after the server has stopped (members go last).
  qiro::test::TempDir temp{"qiro-nginx"};
  std::filesystem::path dir = temp.path();
  std::uint16_t port = 0;
  bool tls = false;
  std::optional<os::Subprocess> process;

  // Runs before any member is destroyed, so nginx still has its directory while it handles
  // SIGTERM. `process` is empty when an attempt ended before the spawn.
  ~Impl() {
    if (process) {
      process->send_signal(SIGTERM);
      process->wait(std::chrono::seconds(10));
    }
  }

  // Reads dir, port and tls, which start() must have set before the call.
  std::string config(const NginxOptions& options) const {
    std::string d = dir.string();
    std::string listen = fmt::format("127.0.0.1:{}{}", port, tls ? " ssl" : "");
    std::string certificates;
    if (tls) {
      certificates = fmt::format("    ssl_certificate {0}/cert.pem;\n    ssl_certificate_key {0}/key.pem;\n", d);
    }
    // "daemon off" and "master_process off" keep the server in the spawned process itself, so the
    // SIGTERM from ~Impl reaches it. The temp paths point into the private directory because
    // nginx's default ones may not be writable. Doubled braces are literal braces to fmt.
    return fmt::format(
        "daemon off;\n"
        "master_process off;\n"
        "worker_processes 1;\n"
        "pid {0}/nginx.pid;\n"
        "error_log {0}/error.log warn;\n"
        "events {{ worker_connections 256; }}\n"
        "http {{\n"
        "  access_log off;\n"
        "  client_body_temp_path {0}/body;\n"
        "  proxy_temp_path {0}/proxy;\n"
        "  fastcgi_temp_path {0}/fastcgi;\n"
        "  uwsgi_temp_path {0}/uwsgi;\n"
        "  scgi_temp_path {0}/scgi;\n"
        "  default_type application/octet-stream;\n"
        "  sendfile on;\n"
        "  keepalive_requests 100000;\n"
        "  server {{\n"
        "    listen {1};\n"
        "{2}"
        "    root {3};\n"
        "{4}\n"
        "  }}\n"
        "}}\n",
        d, listen, certificates, options.root.string(), options.server_config);
  }
};

Nginx::Nginx(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Nginx::~Nginx() = default;

bool Nginx::available() { return ::access(kProgram, X_OK) == 0; }

std::expected<std::unique_ptr<Nginx>, std::string> Nginx::start(const NginxOptions& options) {
  if (!available()) return std::unexpected(std::string("nginx is not installed (Debian package nginx)"));
  std::string last_error = "no free port";
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Local to one attempt: when the loop goes round, the old Impl stops its nginx and removes its
    // directory.
    auto impl = std::make_unique<Impl>();
    impl->tls = options.tls != nullptr;
    auto port = free_port();
    if (!port) continue;
    impl->port = *port;
    if (options.tls) {
      // The unnamed stream is flushed and closed at the end of the statement, so the file is
      // complete before nginx opens it.
      std::ofstream(impl->dir / "cert.pem") << options.tls->cert_pem;
      std::ofstream(impl->dir / "key.pem") << options.tls->key_pem;
    }
    std::ofstream(impl->dir / "nginx.conf") << impl->config(options);
    // "-e" names the log before the configuration is read, so configuration errors also land in
    // the file that the failure message quotes.
    auto process = os::Subprocess::spawn({.argv = {kProgram, "-p", impl->dir.string(), "-e",
                                                   (impl->dir / "error.log").string(), "-c",
                                                   (impl->dir / "nginx.conf").string()}});
    if (!process) return std::unexpected("cannot start nginx: " + process.error());
    impl->process = std::move(*process);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool up = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts(impl->port)) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (up) return std::unique_ptr<Nginx>(new Nginx(std::move(impl)));
    // Most likely another process took the port meanwhile: try another.
    last_error = "nginx did not start: " + test::read_file(impl->dir / "error.log");
  }
  return std::unexpected(last_error);
}

std::uint16_t Nginx::port() const { return impl_->port; }

std::string Nginx::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? "https" : "http", impl_->port, path);
}

}  // namespace qiro::net::testing
