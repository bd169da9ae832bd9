#include "queue/open_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "lib/console.h"
#include "lib/debug_format.h"
#include "lib/startup.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/settings.h"
#include "qiro/core/stored.h"
#include "qiro/os/debug_text.h"
#include "qiro/os/fd_io.h"

namespace qiro::app {

namespace {

namespace fs = std::filesystem;

std::string database_debug(const std::string& path) {
  return fmt::format("Database {{ path: {} }}", os::debug_quoted(path));
}

std::expected<std::shared_ptr<vask::Database>, int> open_or_fail(const std::string& path, const char* what) {
  auto db = vask::Database::create(path);
  if (!db && vask::is_unfinished_creation(path)) {
    // A start that ended while it created this file (before the header
    // was complete) left a file that holds nothing; any other damage
    // still stops the start below. It is kept aside all the same.
    auto aside = save_aside_invalid(path);
    if (!aside) {
      say_error(fmt::format("Could not save the unfinished {} database aside: {}", what, aside.error()));
      return std::unexpected(kExitFatal);
    }
    std::error_code ec;
    fs::remove(path, ec);
    say(fmt::format("The {} database {} was never completely created; it was saved as {} and a new one was created",
                    what, path, *aside));
    db = vask::Database::create(path);
  }
  if (!db) {
    say_error(fmt::format("Could not open the {} database {}: {}", what, path, db.error().message()));
    return std::unexpected(kExitFatal);
  }
  if (auto fell_back = (*db)->repair_fell_back()) {
    say(fmt::format("The {} database {} was not closed cleanly and its last commit (transaction {}) was damaged; "
                    "it was repaired back to transaction {}",
                    what, path, fell_back->damaged_transaction, fell_back->transaction));
  }
  return std::move(*db);
}

std::expected<void, std::string> write_all(int fd, const char* data, size_t n, const std::string& path) {
  if (!os::write_all(fd, std::string_view(data, n))) {
    return std::unexpected(fmt::format("{}: {}", path, os_error_text(errno)));
  }
  return {};
}

// Creates `to` (which must not exist, mode 0600), lets `fill` write it, and
// syncs it; a failed copy is removed.
template <typename Fill>
std::expected<void, std::string> write_new_synced(const std::string& to, Fill fill) {
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return std::unexpected(fmt::format("{}: {}", to, os_error_text(errno)));
  std::expected<void, std::string> done = fill(out);
  if (done && ::fsync(out) != 0) done = std::unexpected(fmt::format("{}: {}", to, os_error_text(errno)));
  if (::close(out) != 0 && done) done = std::unexpected(fmt::format("{}: {}", to, os_error_text(errno)));
  if (!done) ::unlink(to.c_str());
  return done;
}

// Copies `from` to `to` (which must not exist) and syncs the copy.
std::expected<void, std::string> copy_synced(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(fmt::format("{}: {}", from, os_error_text(errno)));
  auto copied = write_new_synced(to, [&](int out) -> std::expected<void, std::string> {
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(fmt::format("{}: {}", from, os_error_text(errno)));
      if (n == 0) return {};
      if (auto w = write_all(out, buffer, static_cast<size_t>(n), to); !w) return w;
    }
  });
  ::close(in);
  return copied;
}

// Frees the name `base` for a new copy: an existing copy moves to
// "<base>.1", an existing "<base>.1" to "<base>.2", and so on, so the oldest
// copy is never overwritten.
std::expected<void, std::string> rotate_older_copies(const std::string& base) {
  std::error_code ec;
  if (!fs::exists(base, ec)) return {};
  int n = 1;
  while (fs::exists(fmt::format("{}.{}", base, n), ec)) ++n;
  for (int k = n; k > 1; --k) {
    fs::rename(fmt::format("{}.{}", base, k - 1), fmt::format("{}.{}", base, k), ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", base, ec.message()));
  }
  fs::rename(base, base + ".1", ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", base, ec.message()));
  return {};
}

// Keeps the bytes of a settings record that cannot be decoded in a file
// beside the system database before the defaults replace it, so that
// nothing the user set is lost for good. Returns the file's name.
std::expected<std::string, std::string> save_settings_aside(const std::string& db_path,
                                                            const std::vector<uint8_t>& bytes) {
  const std::string base = db_path + ".settings.invalid";
  if (auto freed = rotate_older_copies(base); !freed) return std::unexpected(freed.error());
  auto written = write_new_synced(base, [&](int out) {
    return write_all(out, reinterpret_cast<const char*>(bytes.data()), bytes.size(), base);
  });
  if (!written) return std::unexpected(written.error());
  return base;
}

}  // namespace

std::expected<std::string, std::string> save_aside_invalid(const std::string& path) {
  const std::string base = path + ".invalid";
  if (auto freed = rotate_older_copies(base); !freed) return std::unexpected(freed.error());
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
    // Said once here; every later read of the settings is signed out quietly.
    if (auto problem = core::settings_api_key_problem(**db); problem && *problem) {
      say_error(fmt::format("Warning: the stored API key could not be unlocked ({}); you are signed out until you "
                            "sign in again.",
                            **problem));
    }
    return db;
  }
  say("qiro settings Err(" + os::debug_quoted(settings.error().message) + ")");
  // Only a record that cannot be decoded is replaced by the defaults, and
  // only once its bytes are safe in a file of their own; any other failure
  // (a damaged file, an engine error) must not cost the user's settings.
  auto stored = core::settings_stored_bytes(**db);
  if (!stored || !*stored || core::settings_from_bytes(**stored)) {
    say_error("Could not read the settings: " + (stored ? settings.error().message : stored.error().message));
    return std::unexpected(kExitFatal);
  }
  auto aside = save_settings_aside(path, **stored);
  if (!aside) {
    say_error("Could not save the unreadable settings aside: " + aside.error());
    return std::unexpected(kExitFatal);
  }
  if (auto reset = core::settings_reset(**db); !reset) {
    say_error("Could not store the default settings: " + reset.error().message);
    return std::unexpected(kExitFatal);
  }
  say(fmt::format("The stored settings could not be read; they were saved as {} and the defaults were stored",
                  *aside));
  return db;
}

std::expected<std::shared_ptr<vask::Database>, int> open_render_queue_db(const std::string& config_dir) {
  const std::string path = config_dir + "/" + kRenderQueueDbName;
  auto db = open_or_fail(path, "render-queue");
  if (!db) return db;
  say("loading queue got db " + database_debug(path));
  auto loaded = core::queue_table_check(**db);
  if (loaded) return db;

  // Close first, so the copy holds every committed byte and the lock is free.
  db->reset();
  auto copy = save_aside_invalid(path);
  if (!copy) {
    say_error(fmt::format("Could not save the unreadable render queue aside: {}", copy.error()));
    return std::unexpected(kExitFatal);
  }
  say(fmt::format("The render queue could not be read ({}); it was saved as {} and a new queue was started",
                  loaded.error().message, *copy));
  std::error_code ec;
  fs::remove(path, ec);
  return open_or_fail(path, "render-queue");
}

}  // namespace qiro::app
