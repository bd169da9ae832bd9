#include "lib/startup.h"

#include <signal.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "account/login.h"
#include "files/read_dir.h"
#include "generation/comfy_backend.h"
#include "generation/diffusers_backend.h"
#include "handlers/handlers.h"
#include "huggingface/token.h"
#include "lib/console.h"
#include "lib/debug_format.h"
#include "network_render/command_line.h"
#include "qiro/chat/runs.h"
#include "qiro/os/known_folders.h"
#include "qiro/os/utf8.h"
#include "queue/open_db.h"

namespace qiro::app {

namespace {

// The data root, or the exit status after the failure was reported.
std::expected<std::string, int> app_data_dir() {
  auto home = os::home_dir();
  if (!home) {
    if (home.error() == os::KnownFolderError::kNotFound) {
      say("Could not retrieve user directories.");
    } else {
      say_error("The home folder's path is not valid Unicode text.");
    }
    return std::unexpected(kExitFatal);
  }
  return *home + "/" + std::string(kDataRootName);
}

// Ensures the data root and its sub-folders; the exit status on failure.
std::expected<void, int> ensure_data_folders(const std::string& root) {
  std::vector<std::string> paths{root};
  for (auto name : kDataFolders) paths.push_back(root + "/" + std::string(name));
  for (const auto& path : paths) {
    auto listing = read_dir_or_create(path);
    if (!listing) {
      say_error(fmt::format("Could not create the data folder {}: {}", path, os_error_text(listing.error())));
      return std::unexpected(kExitFatal);
    }
  }
  return {};
}

}  // namespace

void prepare_environment() {
  ::setenv("PYTHONIOENCODING", "utf-8", 1);
  ::setenv("LC_ALL", "C.UTF-8", 1);
  ::setenv("LANG", "C.UTF-8", 1);
}

std::vector<std::string> filter_deep_link_args(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (size_t i = 0; i < args.size(); ++i) {
    // The program's path stays first whatever it looks like.
    if (i > 0 && args[i].starts_with(kDeepLinkPrefix)) continue;
    kept.push_back(args[i]);
  }
  return kept;
}

std::vector<std::string> mask_secret_args(const std::vector<std::string>& args) {
  std::vector<std::string> shown = args;
  for (size_t i = 1; i < shown.size(); ++i) {
    bool attached = false;
    if (!is_secret_switch(args[i], &attached)) continue;
    if (attached) {
      shown[i] = args[i].substr(0, args[i].find('=') + 1) + "***";
    } else if (i + 1 < shown.size()) {
      shown[i + 1] = "***";
    }
  }
  return shown;
}

namespace {

// How long a stop waits for the render in progress to reach a step
// boundary; after that the process ends anyway and the next start queues
// the render again.
constexpr std::chrono::seconds kStopGrace{30};

// The background tasks, in the order they start: the download of this
// account's network renders, the network-render worker, the queue runner.
// The two network tasks run for the life of the process; only the runner
// is stopped at the end, between two steps of its render.
struct BackgroundTasks {
  std::shared_ptr<QueueRunner> queue_runner;
};

BackgroundTasks start_background_tasks(runtime::Runtime& rt, const std::string& data_root,
                                       const std::shared_ptr<vask::Database>& system_db,
                                       const std::shared_ptr<vask::Database>& queue_db, const StartupHooks& hooks) {
  // The router exists before the tasks start: the worker's READY at its
  // start goes through the router's count of running renders.
  RouterOptions router_options = hooks.router;
  router_options.data_root = data_root;
  auto router = std::make_shared<GenerationRouter>(rt, router_options);
  rt.spawn(check_still_rendering(rt, system_db, queue_db, data_root, hooks.still_rendering));
  router->set_async_backend(Backend::kComfyUi, comfy_backend(rt));
  router->set_backend(Backend::kDiffusers, diffusers_backend(data_root));
  router->set_comfy_maintenance(comfy_maintenance());
  if (hooks.configure_router) hooks.configure_router(*router);
  NetworkWorkerOptions worker = hooks.network_worker;
  worker.router = router;
  worker.data_root = data_root;
  rt.spawn(run_network_render_loop(rt, system_db, router->busy_status(), std::move(worker)));
  BackgroundTasks tasks;
  tasks.queue_runner = std::make_shared<QueueRunner>(rt, queue_db, system_db, router, hooks.runner);
  tasks.queue_runner->start();
  return tasks;
}

}  // namespace

runtime::Task<int> run(runtime::Runtime& rt, Args args, std::string data_root, StartupHooks hooks) {
  say("in run args " + cli_args_debug(args));
  say("setting up single instance");
  const bool one_shot = args.install_hf_token.has_value() || args.login.has_value() || args.list_farms ||
                        args.create_worker.has_value();
  if (!args.headless && !one_shot && hooks.desktop.run && hooks.desktop.hand_over) {
    // A headless start takes no part: it ends at the databases' lock. Nor
    // does a one-shot action, which the running window would not carry
    // out: it ends at the lock too, instead of reporting success.
    auto handed = hooks.desktop.hand_over(hooks.desktop.process_args);
    if (!handed) {
      say_error("Cannot hand over to a running QIRO: " + handed.error());
    } else if (*handed) {
      co_return kExitOk;
    }
  }
  say("In run");
  // Both databases stay open, and locked against other openers, for the
  // life of the process.
  const std::string config_dir = data_root + "/config";
  auto system_db = open_system_db(config_dir);
  if (!system_db) co_return system_db.error();
  auto queue_db = open_render_queue_db(config_dir);
  if (!queue_db) co_return queue_db.error();
  if (args.install_hf_token) co_return install_hf_token_action(*args.install_hf_token);
  if (args.login) co_return co_await login_action(*system_db, *args.login);
  if (args.list_farms) co_return co_await list_farms_action(rt, *system_db);
  if (args.create_worker) co_return co_await create_worker_action(rt, *system_db, *args.create_worker);
  auto switched = serving_switch_actions(rt, *system_db, args.download_images, args.serve, args.serve_nel_cloud);
  if (!co_await std::move(switched)) co_return kExitOk;
  // Checked after the databases: a second launch ends at their lock
  // whatever the display, and before any background task starts.
  const bool desktop = !args.headless && hooks.desktop.run;
  if (desktop) {
    if (auto display = hooks.desktop.open_display(); !display) {
      say_error("Cannot open the QIRO window: " + display.error() +
                ". Start `qiro --headless` to run without a window.");
      co_return kExitFatal;
    }
  }
  if (!args.headless && !desktop) {
    say("The desktop window is not part of this build; running headless.");
  }
  // Registered before the tasks start and before the line below, so a
  // signal sent once the line is seen always ends the wait cleanly.
  // On the runtime's workers: in desktop mode this coroutine's own thread
  // is the window's until the window closes.
  boost::asio::signal_set signals(rt.executor(), SIGINT, SIGTERM);
  BackgroundTasks tasks = start_background_tasks(rt, data_root, *system_db, *queue_db, hooks);
  // Who is signed in, checked with the service without holding up the start.
  boost::asio::co_spawn(rt.executor(), report_account(*system_db), boost::asio::detached);
  if (hooks.on_started) hooks.on_started(rt, data_root, *system_db, *queue_db);
  int status = kExitOk;
  if (desktop) {
    // The window's event loop holds the main thread until it closes; the
    // commands and background tasks run on the runtime's workers.
    // A signal ends the window as its close button does; what follows is
    // the same as in headless mode.
    signals.async_wait([stop = hooks.desktop.request_stop](const boost::system::error_code& error, int) {
      if (!error && stop) stop();
    });
    status = hooks.desktop.run(rt, app_shared_state(data_root, *system_db, *queue_db));
    signals.cancel();
  } else {
    say("QIRO server started. ** Headless mode");
    co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  // A chat answer still being written ends at its next token: nobody is
  // left to read it, and the blocking pool is joined on the way out.
  chat::end_chat_runs(chat::ChatStopReason::kClosing);
  tasks.queue_runner->request_stop();
  auto stopping = tasks.queue_runner->wait_stopped(kStopGrace);
  if (!co_await std::move(stopping)) {
    say_error("The render in progress did not stop in time; it is queued again on the next start.");
  }
  co_return status;
}

runtime::Task<int> async_main(runtime::Runtime& rt, std::vector<std::string> raw_args, StartupHooks hooks) {
  prepare_environment();
  for (size_t i = 0; i < raw_args.size(); ++i) {
    if (!os::is_valid_utf8(raw_args[i])) {
      say_error(fmt::format("Argument {} is not valid Unicode text: {}", i, os::debug_quoted(raw_args[i])));
      co_return kExitFatal;
    }
  }
  std::vector<std::string> args = filter_deep_link_args(raw_args);
  say(fmt::format("Welcome to QIRO v{} cli filtered args {}", kProgramVersion, debug_list(mask_secret_args(args))));

  auto parsed = cli_parse(args);
  if (!parsed) {
    say_error("Error parsing arguments: " + parsed.error().message);
    co_return kExitCommandLine;
  }
  say("args " + cli_args_debug(*parsed));

  auto root = app_data_dir();
  if (!root) co_return root.error();
  if (auto ok = ensure_data_folders(*root); !ok) co_return ok.error();

  hooks.desktop.process_args = raw_args;
  auto body = run(rt, std::move(*parsed), *root, std::move(hooks));
  co_return co_await std::move(body);
}

int qiro_main(int argc, char** argv, StartupHooks hooks) {
  auto rt = runtime::Runtime::create({.worker_threads = 16});
  if (!rt) {
    say_error("Failed building the Runtime: " + rt.error());
    return kExitFatal;
  }
  std::vector<std::string> args(argv, argv + argc);
  // The copies above are what the program reads; the process list shows
  // the argument memory, which keeps no password from here on.
  hide_secret_values(argc, argv);
  int status = (*rt)->block_on(async_main(**rt, std::move(args), std::move(hooks)));
  (*rt)->shutdown();
  return status;
}

}  // namespace qiro::app
