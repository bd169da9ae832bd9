/*
 * Collects the start-up hooks, with a desktop shell where compiled in, and runs qiro_main.
 */
#include "lib/startup.h"

#ifdef QIRO_DESKTOP_SHELL
#include "shell/shell.h"
#endif

int main(int argc, char** argv) {
  qiro::app::StartupHooks hooks;
#ifdef QIRO_DESKTOP_SHELL
  hooks.desktop = qiro::app::shell::desktop_shell();
#endif
  return qiro::app::qiro_main(argc, argv, std::move(hooks));
}
