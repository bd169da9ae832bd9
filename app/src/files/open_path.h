#pragma once
// Opening a file or folder with the desktop's default application.

#include <expected>
#include <string>

namespace qiro::app {

// Starts the desktop opener ("xdg-open", found on PATH) on `path`, passed as
// one argument with no shell between. `path` must be absolute: a name that
// starts with "-" or reads as an address is refused. Returns once the opener
// has started; a background thread reaps it. Fails with the reason when the
// opener cannot be started.
std::expected<void, std::string> open_with_default_app(const std::string& path);

}  // namespace qiro::app
