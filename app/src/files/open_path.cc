#include "files/open_path.h"

#include <chrono>
#include <thread>

#include "qiro/os/process.h"

namespace qiro::app {

std::expected<void, std::string> open_with_default_app(const std::string& path) {
  // Only absolute paths: the opener would take "-x" for an option and
  // "scheme:..." for an address to fetch.
  if (!path.starts_with('/')) return std::unexpected("only absolute paths can be opened");
  auto child = os::Subprocess::spawn({.argv = {"xdg-open", path}});
  if (!child) return std::unexpected(child.error());
  // The opener may stay until the application it starts has settled; it is
  // waited for away from the caller, so the answer never hangs on it.
  std::thread([child = std::move(*child)]() mutable {
    child.close_stdin();
    child.wait(std::chrono::hours(1));
  }).detach();
  return {};
}

}  // namespace qiro::app
