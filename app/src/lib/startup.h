#pragma once
// Process start-up: environment, arguments, banner, data root, and the
// headless run.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <expected>
#include <functional>
#include <memory>

#include "generation/router.h"
#include "lib/cli.h"
#include "lib/shared_state.h"
#include "network_render/downloads.h"
#include "network_render/worker.h"
#include "queue/runner.h"
#include "qiro/runtime/runtime.h"

namespace qiro::app {

// Exit statuses of the process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitCommandLine = 1;
inline constexpr int kExitFatal = 101;

inline constexpr std::string_view kDeepLinkPrefix = "qiro://";
inline constexpr std::string_view kDataRootName = "QIRO";

// The data root's sub-folders, in the order they are made.
inline constexpr std::array<std::string_view, 9> kDataFolders = {
    "renders", "img2img", "temp", "resized", "config", "network-renders", "network-img2img", "models", "loras"};

// Sets PYTHONIOENCODING, LC_ALL and LANG, in that order, for this process and
// every child it starts.
void prepare_environment();

// The arguments without deep links ("qiro://…", compared byte for byte),
// the others in their order.
std::vector<std::string> filter_deep_link_args(const std::vector<std::string>& args);

// The arguments as the banner shows them: the value of a secret switch (the
// next argument, or the part after "=") replaced by "***".
std::vector<std::string> mask_secret_args(const std::vector<std::string>& args);

// The desktop window, in builds that have one. `open_display` runs before
// the databases are opened and says why no window can be shown; `run`
// shows the window on the calling (main) thread with the commands' shared
// state and returns the exit status when the window is closed.
//
// `hand_over`, when set, is the single-instance guard: in desktop mode it
// runs first of all, before the databases are opened, with the process's
// whole argument list (program path first, deep links included). It
// answers true when a running instance took the arguments over, and this
// start then ends with status 0.
struct DesktopShell {
  std::function<std::expected<void, std::string>()> open_display;
  std::function<int(runtime::Runtime&, std::shared_ptr<SharedState>)> run;
  std::function<std::expected<bool, std::string>(const std::vector<std::string>& process_args)> hand_over;
  // Ends `run` as closing the window does, from any thread; when the
  // window is not open yet, it closes as soon as it opens. Start-up calls
  // it on SIGINT and SIGTERM.
  std::function<void()> request_stop;
  // The process's whole argument list; start-up fills it in.
  std::vector<std::string> process_args;
};

// What a host of the main body may change: a test program registers a
// stand-in back end and shorter waits.
struct StartupHooks {
  std::function<void(GenerationRouter&)> configure_router;
  // Called once the background tasks run, with the open databases.
  std::function<void(runtime::Runtime&, const std::string& data_root, std::shared_ptr<vask::Database> system_db,
                     std::shared_ptr<vask::Database> queue_db)>
      on_started;
  RouterOptions router;
  RunnerOptions runner;
  NetworkWorkerOptions network_worker;
  StillRenderingOptions still_rendering;
  // Without one, a start without `--headless` runs headless.
  DesktopShell desktop;
};

// The main body: everything from the environment to the end of `run`.
// Returns the process's exit status.
runtime::Task<int> async_main(runtime::Runtime& rt, std::vector<std::string> raw_args, StartupHooks hooks = {});

// Second half of start-up: opens the databases in the data root's config
// folder and starts the background tasks; in headless mode it then idles
// until SIGINT or SIGTERM (in desktop mode, until the window closes or one
// of these signals comes), stops the queue runner between two steps of its
// render (the render is queued again) and returns 0.
runtime::Task<int> run(runtime::Runtime& rt, Args args, std::string data_root, StartupHooks hooks = {});

// `main`: builds the runtime and blocks on `async_main`.
int qiro_main(int argc, char** argv, StartupHooks hooks = {});

}  // namespace qiro::app
