#pragma once
// A peer engine kept running in a child process for a whole benchmark run,
// so its start-up is paid once. Each command is one line, "<verb> <tag>
// <arguments>"; the peer times its own work and answers with a line
// "<nanoseconds> <tag>".

#include <unistd.h>

#include <chrono>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qiro/os/process.h"

namespace qiro::bench {

class PeerProcess {
 public:
  // `extra_env` is added to (or replaces in) this process's environment for
  // the child.
  explicit PeerProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& extra_env = {}) {
    os::SpawnOptions options{.argv = std::move(argv)};
    if (!extra_env.empty()) {
      std::map<std::string, std::string> env;
      for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const size_t eq = entry.find('=');
        if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
      }
      for (const auto& [k, v] : extra_env) env[k] = v;
      options.env = std::move(env);
    }
    auto child = os::Subprocess::spawn(options);
    if (child) child_.emplace(std::move(*child));
  }
  bool ok() const { return child_.has_value(); }

  // The peer's own time for one command in nanoseconds, or -1 when it did
  // not answer within `limit`.
  double run(std::string_view verb, std::string_view arguments, std::chrono::seconds limit) {
    if (!child_) return -1;
    const std::string tag = fmt::format("t{}", ++tag_);
    child_->write_stdin(fmt::format("{} {} {}\n", verb, tag, arguments));
    const std::string marker = " " + tag + "\n";
    if (!child_->read_until(marker, limit)) return -1;
    const std::string& out = child_->out();
    const size_t end = out.find(marker);
    size_t begin = out.rfind('\n', end);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return std::strtod(out.substr(begin, end - begin).c_str(), nullptr);
  }

 private:
  std::optional<os::Subprocess> child_;
  int tag_ = 0;
};

}  // namespace qiro::bench
