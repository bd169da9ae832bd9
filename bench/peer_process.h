#pragma once
// A peer engine kept running in a child process for a whole benchmark run,
// so its start-up is paid once. Each command is one line, "<verb> <tag>
// <arguments>"; the peer times its own work and answers with a line
// "<nanoseconds> <tag>".

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qiro/os/process.h"

namespace qiro::bench {

class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> argv) {
    auto child = os::Subprocess::spawn({.argv = std::move(argv)});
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
