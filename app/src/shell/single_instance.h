#pragma once
// One running desktop program per user. The first start holds a lock file
// and listens on a Unix socket in a runtime folder of this user's alone
// (mode 0700); a later start connects there, hands over its argument list
// and working directory, and ends. Both ends check that the other runs as
// the same user.

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace qiro::app::shell {

// What a later start hands to the running program.
struct HandOver {
  std::vector<std::string> args;  // program path first
  std::string cwd;
};

// The runtime folder: "qiro" in $XDG_RUNTIME_DIR when that is an absolute
// path, else "/tmp/qiro-<uid>".
std::string default_runtime_dir();

// The JSON form of a hand-over on the socket, and its reader (which refuses
// anything but an object with a string list "args" and a string "cwd").
std::string hand_over_json(const HandOver& hand_over);
std::expected<HandOver, std::string> read_hand_over(std::string_view json);

// The guard of the first start. Hand-overs are acknowledged as they arrive,
// on a thread of the guard's own, and kept until `listen` is given a
// receiver. The destructor stops listening and removes the socket.
class SingleInstance {
 public:
  // A later start whose hand-over the running program acknowledged.
  struct HandedOver {};

  // Takes the guard in `runtime_dir` (made 0700 when missing; refused when
  // it is not a folder owned by this user with no access for others), or
  // hands `mine` to the program that holds it. Fails when neither can be
  // done, for instance when the running program does not answer within a
  // few seconds.
  static std::expected<std::variant<std::unique_ptr<SingleInstance>, HandedOver>, std::string> acquire(
      const std::string& runtime_dir, const HandOver& mine);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // From now on each hand-over goes to `receiver`, on the guard's thread,
  // those that came earlier first.
  void listen(std::function<void(HandOver)> receiver);

 private:
  SingleInstance(int lock_fd, int listen_fd, std::string socket_path);
  void serve();
  void deliver(HandOver hand_over);

  int lock_fd_;
  int listen_fd_;
  int wake_fd_[2] = {-1, -1};
  std::string socket_path_;
  std::mutex mutex_;
  std::deque<HandOver> waiting_;
  std::function<void(HandOver)> receiver_;
  std::thread thread_;
};

}  // namespace qiro::app::shell
