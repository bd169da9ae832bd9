#pragma once
// The command line of the virtual displays (Xvfb) that the window tests
// and the shell's benchmarks run the window on.
#include <optional>
#include <string>
#include <vector>

namespace qiro::test {

// Xvfb with one screen of `screen` ("WIDTHxHEIGHT", 24-bit), on display
// `number` or, without one, on a number it picks itself; either way it
// prints the number on its standard output once it takes clients.
//
// -noreset: an X server resets when its last client leaves. It then drops
// what clients left on the root window (a window manager's check window,
// the accessibility bus's address), compiles its keymap anew, and a client
// that connects meanwhile is refused. A test's short-lived clients (a
// probe, the accessibility library looking up its bus) left the display
// without clients before the window manager or the window came, and on a
// busy machine the next connection fell into that reset.
inline std::vector<std::string> xvfb_command(const std::string& screen, std::optional<int> number = std::nullopt) {
  std::vector<std::string> argv{"Xvfb"};
  if (number) argv.push_back(":" + std::to_string(*number));
  for (const char* arg : {"-displayfd", "1", "-noreset", "-screen", "0"}) argv.emplace_back(arg);
  argv.push_back(screen + "x24");
  argv.emplace_back("-nolisten");
  argv.emplace_back("tcp");
  return argv;
}

}  // namespace qiro::test
