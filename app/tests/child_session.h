#pragma once
// Talking to a qiro main body run as a child by an end-to-end test: its
// headless start, command calls on its standard input ("name {json}",
// answered by a line "answer name ok|err json") and waits for what it
// prints.

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qiro/os/process.h"
#include "qiro/testing/loopback.h"

namespace qiro::app::testing {

// What a headless start prints once it idles.
inline constexpr const char* kIdleLine = "QIRO server started. ** Headless mode\n";

// Starts `binary --headless` followed by `args`, with HOME at `home`, the
// system's PATH and no web service, `env` adding to or overriding those,
// in the working folder `cwd` (empty: this process's), and expects its idle
// line within a minute.
inline std::expected<os::Subprocess, std::string> start_headless(const std::string& binary, const std::string& home,
                                                                 std::map<std::string, std::string> env = {},
                                                                 const std::vector<std::string>& args = {},
                                                                 const std::string& cwd = {}) {
  std::map<std::string, std::string> all = {
      {"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"QIRO_API_BASE_URL", test::kClosedLoopbackUrl}};
  for (auto& [key, value] : env) all[key] = std::move(value);
  std::vector<std::string> argv = {binary, "--headless"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = os::Subprocess::spawn({.argv = std::move(argv), .env = std::move(all), .cwd = cwd});
  if (child) {
    EXPECT_TRUE(child->read_until(kIdleLine, std::chrono::seconds(60))) << child->out() << child->err();
  }
  return child;
}

// Reads the child's output until `text` has appeared `count` times, at most
// `tenths` tenths of a second.
inline bool wait_for_text(os::Subprocess& child, const std::string& text, size_t count = 1, int tenths = 600) {
  for (int i = 0; i < tenths; ++i) {
    size_t n = 0;
    for (size_t at = child.out().find(text); at != std::string::npos; at = child.out().find(text, at + 1)) ++n;
    if (n >= count) return true;
    child.read_until("\x01 not printed", std::chrono::milliseconds(100));
  }
  return false;
}

// Sends one command and returns its answer ("ok …" or "err …"), or "no
// answer" after a minute.
inline std::string call_command(os::Subprocess& child, const std::string& name, const std::string& args) {
  const size_t before = child.out().size();
  if (!child.write_stdin(name + " " + args + "\n")) return "no answer";
  const std::string marker = "answer " + name + " ";
  for (int i = 0; i < 600; ++i) {
    size_t at = child.out().find(marker, before);
    if (at != std::string::npos) {
      size_t end = child.out().find('\n', at);
      if (end != std::string::npos) return child.out().substr(at + marker.size(), end - at - marker.size());
    }
    child.read_until("\x01 not printed", std::chrono::milliseconds(100));
  }
  return "no answer";
}

}  // namespace qiro::app::testing
