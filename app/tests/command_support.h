/*
 * Puts the app's command dispatcher on top of a throwaway data folder, so a test can send a
 * command by name with JSON text and compare the answer. The dispatcher's shared state gets the
 * same database handles that the accessors hand out, so a test can store a record directly and see
 * it through a command, or check what a command stored. `ok` and `err` build the answers to
 * compare with.
 */
#pragma once
// A command host for tests: a runtime, the two databases in a temporary
// data root, and a dispatcher over the full command table.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "handlers/handlers.h"
#include "lib/invoke.h"
#include "qiro/testing/temp_dir.h"
#include "queue/open_db.h"

namespace qiro::app::testing {

class CommandHost {
 public:
  explicit CommandHost(size_t workers = 4) {
    // The folders must exist before the databases are opened, since both are opened under
    // `config`.
    for (const char* sub : {"config", "renders"}) std::filesystem::create_directories(root_ + "/" + sub);
    runtime_ = std::move(*runtime::Runtime::create({.worker_threads = workers, .blocking_threads = 4}));
    system_db_ = *open_system_db(root_ + "/config");
    queue_db_ = *open_render_queue_db(root_ + "/config");
    table_ = app_command_table();
    dispatcher_ = std::make_unique<CommandDispatcher>(*runtime_, table_, app_shared_state(root_, system_db_, queue_db_));
  }
  // The runtime stops first, while the dispatcher and databases that its tasks use still exist.
  ~CommandHost() {
    runtime_->shutdown();
    dispatcher_.reset();
    queue_db_.reset();
    system_db_.reset();
  }

  CommandAnswer call(const std::string& name, std::string_view args = "") {
    return dispatcher_->call_blocking(name, args);
  }

  CommandDispatcher& dispatcher() { return *dispatcher_; }
  runtime::Runtime& runtime() { return *runtime_; }
  vask::Database& queue_db() { return *queue_db_; }
  vask::Database& system_db() { return *system_db_; }
  const std::shared_ptr<vask::Database>& queue_handle() { return queue_db_; }
  const std::shared_ptr<vask::Database>& system_handle() { return system_db_; }
  const std::string& root() const { return root_; }

 private:
  // Declared first because `root_` is initialised from it, and so destroyed last, after the
  // members that use the folder.
  qiro::test::TempDir temp_{"qiro-commands"};
  std::string root_ = temp_.path().string();
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<vask::Database> system_db_, queue_db_;
  std::shared_ptr<const CommandTable> table_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

inline CommandAnswer ok(std::string json) { return {.ok = true, .json = std::move(json)}; }
inline CommandAnswer err(std::string_view text) { return failure_answer(text); }

}  // namespace qiro::app::testing

namespace qiro::app {
inline void PrintTo(const CommandAnswer& a, std::ostream* os) { *os << (a.ok ? "ok " : "err ") << a.json; }
}  // namespace qiro::app
