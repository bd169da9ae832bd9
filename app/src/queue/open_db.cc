#include "queue/open_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "lib/console.h"
#include "lib/debug_format.h"
#include "lib/startup.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/settings.h"

namespace qiro::app {

namespace {

namespace fs = std::filesystem;

std::string database_debug(const std::string& path) { return fmt::format("Database {{ path: {} }}", debug_quote(path)); }

std::expected<std::shared_ptr<vask::Database>, int> open_or_fail(const std::string& path, const char* what) {
  auto db = vask::Database::create(path);
  if (!db) {
    say_error(fmt::format("Could not open the {} database {}: {}", what, path, db.error().message()));
    return std::unexpected(kExitFatal);
  }
  return std::move(*db);
}

// Copies `from` to `to` (which must not exist) and syncs the copy.
std::expected<void, std::string> copy_synced(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(fmt::format("{}: {}", from, os_error_text(errno)));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return std::unexpected(fmt::format("{}: {}", to, os_error_text(e)));
  }
  char buffer[1 << 16];
  std::string failure;
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = fmt::format("{}: {}", from, os_error_text(errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = fmt::format("{}: {}", to, os_error_text(errno));
        break;
      }
      done += w;
    }
    if (!failure.empty()) break;
  }
  if (failure.empty() && ::fsync(out) != 0) failure = fmt::format("{}: {}", to, os_error_text(errno));
  ::close(in);
  if (::close(out) != 0 && failure.empty()) failure = fmt::format("{}: {}", to, os_error_text(errno));
  if (!failure.empty()) {
    ::unlink(to.c_str());
    return std::unexpected(failure);
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> save_aside_invalid(const std::string& path) {
  const std::string base = path + ".invalid";
  std::error_code ec;
  if (fs::exists(base, ec)) {
    // Keep every earlier copy: the oldest is never overwritten.
    int n = 1;
    while (fs::exists(fmt::format("{}.{}", base, n), ec)) ++n;
    for (int k = n; k > 1; --k) {
      fs::rename(fmt::format("{}.{}", base, k - 1), fmt::format("{}.{}", base, k), ec);
      if (ec) return std::unexpected(fmt::format("{}: {}", base, ec.message()));
    }
    fs::rename(base, base + ".1", ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", base, ec.message()));
  }
  if (auto copied = copy_synced(path, base); !copied) return std::unexpected(copied.error());
  return base;
}

std::expected<std::shared_ptr<vask::Database>, int> open_system_db(const std::string& config_dir) {
  const std::string path = config_dir + "/" + kSystemDbName;
  auto db = open_or_fail(path, "system");
  if (!db) return db;
  say("loading system got db " + database_debug(path));
  auto settings = core::settings_get(**db);
  if (settings) {
    say("qiro settings Ok(" + core::qiro_settings_debug(*settings) + ")");
  } else {
    say("qiro settings Err(" + debug_quote(settings.error()) + ")");
    if (auto reset = core::settings_reset(**db); !reset) {
      say_error("Could not store the default settings: " + reset.error());
      return std::unexpected(kExitFatal);
    }
  }
  return db;
}

std::expected<std::shared_ptr<vask::Database>, int> open_render_queue_db(const std::string& config_dir) {
  const std::string path = config_dir + "/" + kRenderQueueDbName;
  auto db = open_or_fail(path, "render-queue");
  if (!db) return db;
  say("loading queue got db " + database_debug(path));
  auto loaded = core::queue_table_load(**db);
  if (loaded) return db;

  // Close first, so the copy holds every committed byte and the lock is free.
  db->reset();
  auto copy = save_aside_invalid(path);
  if (!copy) {
    say_error(fmt::format("Could not save the unreadable render queue aside: {}", copy.error()));
    return std::unexpected(kExitFatal);
  }
  say(fmt::format("The render queue could not be read ({}); it was saved as {} and a new queue was started",
                  loaded.error(), *copy));
  std::error_code ec;
  fs::remove(path, ec);
  return open_or_fail(path, "render-queue");
}

}  // namespace qiro::app
