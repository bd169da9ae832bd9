/*
 * Makes sure one desktop program runs per user and passes a later start's arguments to it.
 * `acquire` first tries to hand over through the socket; when nobody listens it competes for the
 * file lock, and the winner opens the socket and becomes the guard. The guard's thread in `serve`
 * takes one connection at a time, reads JSON until the sender closes its writing side, passes it
 * to `deliver` and answers "ok\n". `deliver` and `listen` share the receiver and the waiting queue
 * under `mutex_`. The lock is held from before the socket is opened until after it is removed.
 */
#include "shell/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "qiro/json/reader.h"
#include "qiro/json/writer.h"

namespace qiro::app::shell {

namespace {

constexpr size_t kMaxHandOver = 1 << 20;
// Applies to each blocking send or receive of the later start, not to the whole exchange. It
// exceeds the 2 s the guard grants a silent connection, behind which this one may have to queue.
constexpr auto kAnswerWait = std::chrono::seconds(5);
// With the 100 ms pause after each failed lock, 50 attempts give a starting program about 5 s to
// open its socket.
constexpr int kAttempts = 50;

// Reads `errno`, so it has to run before any other call that may change it.
std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// An expired wait makes the blocked call fail with EAGAIN, which `read_all` and `write_all` treat
// as a failure.
void set_timeout(int fd, std::chrono::seconds wait) {
  timeval tv{.tv_sec = static_cast<time_t>(wait.count()), .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == getuid();
}

// A send may take only part of the data, so the rest is sent again. MSG_NOSIGNAL turns a closed
// peer into an error return; without it SIGPIPE could end the process.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads to the end of the stream; nullopt on a failure, a time-out or more
// than `limit` bytes.
std::optional<std::string> read_all(int fd, size_t limit) {
  std::string out;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

// An existing folder is accepted only after the same checks as a new one. `lstat` does not follow
// a symbolic link, so a link at this path is refused, and so is mode 0750, since 0750 & 077 is
// 050.
std::expected<void, std::string> private_folder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text("cannot make " + dir));
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return std::unexpected(errno_text("cannot read " + dir));
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 077) != 0) {
    return std::unexpected(fmt::format("{} is not a folder of this user's alone (mode 0700)", dir));
  }
  return {};
}

std::expected<sockaddr_un, std::string> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108-byte `sun_path`, a path of 107 bytes
  // passes and one of 108 is refused.
  if (path.size() >= sizeof address.sun_path) return std::unexpected("the runtime folder's path is too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

enum class Attempt { kHandedOver, kNoServer };

// Hands `mine` to a running program listening at `path`.
std::expected<Attempt, std::string> try_hand_over(const sockaddr_un& address, const HandOver& mine) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("cannot make a socket"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // No socket file, or a file nobody listens on. Neither tells whether a program is just
    // starting; `acquire` settles that with the lock.
    if (errno == ENOENT || errno == ECONNREFUSED) return Attempt::kNoServer;
    return std::unexpected(errno_text("cannot reach the running QIRO"));
  }
  if (!peer_is_this_user(fd)) return std::unexpected("the program at the QIRO socket runs as another user");
  set_timeout(fd, kAnswerWait);
  // The guard reads to the end of the stream, so without the shutdown it would wait for more data
  // and never answer.
  if (!write_all(fd, hand_over_json(mine)) || ::shutdown(fd, SHUT_WR) != 0) {
    return std::unexpected(errno_text("cannot hand over to the running QIRO"));
  }
  auto answer = read_all(fd, 64);
  if (!answer || *answer != "ok\n") return std::unexpected("the running QIRO did not acknowledge the hand-over");
  return Attempt::kHandedOver;
}

}  // namespace

std::string default_runtime_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/qiro";
  return fmt::format("/tmp/qiro-{}", getuid());
}

std::string hand_over_json(const HandOver& hand_over) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("args");
  w.begin_array();
  for (const auto& arg : hand_over.args) w.string(arg);
  w.end_array();
  w.key("cwd");
  w.string(hand_over.cwd);
  w.end_object();
  return out;
}

// Other members are ignored and an empty "args" list is accepted, but a single argument that is
// not a string refuses the whole hand-over.
std::expected<HandOver, std::string> read_hand_over(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::unexpected("a hand-over is a JSON object");
  const json::Value* args = value->find("args");
  const json::Value* cwd = value->find("cwd");
  if (!args || !args->is_array() || !cwd || !cwd->as_string()) {
    return std::unexpected("a hand-over holds \"args\" and \"cwd\"");
  }
  HandOver out;
  out.cwd = std::string(*cwd->as_string());
  for (const auto& arg : *args->as_array()) {
    if (!arg.as_string()) return std::unexpected("every argument of a hand-over is a string");
    out.args.emplace_back(*arg.as_string());
  }
  return out;
}

std::expected<std::variant<std::unique_ptr<SingleInstance>, SingleInstance::HandedOver>, std::string>
SingleInstance::acquire(const std::string& runtime_dir, const HandOver& mine) {
  if (auto ok = private_folder(runtime_dir); !ok) return std::unexpected(ok.error());
  const std::string socket_path = runtime_dir + "/qiro.sock";
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  const std::string lock_path = runtime_dir + "/qiro.lock";
  // The lock file is left in place for good: if it were removed, two starts could each lock a
  // different file of the same name. O_CLOEXEC keeps the lock from living on in programs started
  // by this one.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(errno_text("cannot open " + lock_path));

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto handed = try_hand_over(*address, mine);
    if (!handed) {
      ::close(lock_fd);
      return std::unexpected(handed.error());
    }
    if (*handed == Attempt::kHandedOver) {
      ::close(lock_fd);
      return HandedOver{};
    }
    // Nobody listens. The lock tells a socket left by a program that has
    // ended from one a program still starting has not opened yet.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      ::usleep(100'000);
      continue;
    }
    ::unlink(socket_path.c_str());
    // The lock is held here, so the socket file just removed belonged to no running guard. `bind`
    // would fail if it still existed.
    const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listen_fd, 16) != 0) {
      // The text is built before the closes below, which could overwrite `errno`.
      const std::string error = errno_text("cannot listen at " + socket_path);
      if (listen_fd >= 0) ::close(listen_fd);
      ::close(lock_fd);
      return std::unexpected(error);
    }
    return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, listen_fd, socket_path));
  }
  ::close(lock_fd);
  return std::unexpected("another QIRO is starting but does not answer yet");
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::string socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {
  if (::pipe2(wake_fd_, O_CLOEXEC) != 0) wake_fd_[0] = wake_fd_[1] = -1;
  // Started last, because `serve` reads the descriptors without a lock.
  thread_ = std::thread([this] { serve(); });
}

// The thread is joined before the descriptors it polls are closed. The lock goes last: released
// earlier, it would let a new start open its socket, which the unlink here would then remove.
SingleInstance::~SingleInstance() {
  if (wake_fd_[1] >= 0) {
    const char stop = 'x';
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_[1], &stop, 1);
  }
  if (thread_.joinable()) thread_.join();
  ::unlink(socket_path_.c_str());
  ::close(listen_fd_);
  for (int fd : wake_fd_) {
    if (fd >= 0) ::close(fd);
  }
  ::close(lock_fd_);
}

// Hand-overs kept so far are passed on by the calling thread, later ones by the guard's thread.
// The receiver runs outside the lock, so it may take its time without blocking `deliver`.
void SingleInstance::listen(std::function<void(HandOver)> receiver) {
  std::deque<HandOver> earlier;
  {
    std::lock_guard lock(mutex_);
    receiver_ = receiver;
    earlier.swap(waiting_);
  }
  for (auto& hand_over : earlier) receiver(std::move(hand_over));
}

void SingleInstance::deliver(HandOver hand_over) {
  std::function<void(HandOver)> receiver;
  {
    std::lock_guard lock(mutex_);
    if (!receiver_) {
      waiting_.push_back(std::move(hand_over));
      return;
    }
    receiver = receiver_;
  }
  receiver(std::move(hand_over));
}

void SingleInstance::serve() {
  while (true) {
    pollfd fds[2] = {{.fd = listen_fd_, .events = POLLIN, .revents = 0},
                     {.fd = wake_fd_[0], .events = POLLIN, .revents = 0}};
    if (::poll(fds, wake_fd_[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before accepting, so a stop wins over connections still pending. When only the
    // socket is polled, this entry keeps its initial 0.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A connection of another user, or one that sends nothing sensible in
    // time, is dropped unanswered.
    if (peer_is_this_user(fd)) {
      set_timeout(fd, std::chrono::seconds(2));
      if (auto text = read_all(fd, kMaxHandOver)) {
        if (auto hand_over = read_hand_over(*text)) {
          // Acknowledged once the program has it.
          deliver(std::move(*hand_over));
          write_all(fd, "ok\n");
        }
      }
    }
    ::close(fd);
  }
}

}  // namespace qiro::app::shell
