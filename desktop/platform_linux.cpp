// The platform services on Linux: child processes through posix_spawn with
// pipes, the XDG data folder, a single-instance guard made of a lock file and
// a socket in the user's runtime folder, and xdg-open as the system opener.

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform.hpp"

extern char** environ;

namespace zorv::desktop::os {
namespace {

std::string SysError(int err) { return std::strerror(err); }

// The events of one child, filled by its reader and waiter threads.
struct ChildState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ChildEvent> queue;
  bool ended = false;  // the terminated event is queued
  pid_t pid = -1;
  bool reaped = false;

  void Push(ChildEvent ev) {
    std::lock_guard lock(mu);
    if (ev.kind == ChildEvent::Kind::Terminated) ended = true;
    queue.push_back(std::move(ev));
    cv.notify_all();
  }
};

class LinuxStream : public EventStream {
 public:
  explicit LinuxStream(std::shared_ptr<ChildState> s) : s_(std::move(s)) {}
  std::optional<ChildEvent> Next() override {
    std::unique_lock lock(s_->mu);
    if (done_) return std::nullopt;
    s_->cv.wait(lock, [&] { return !s_->queue.empty(); });
    ChildEvent ev = std::move(s_->queue.front());
    s_->queue.pop_front();
    if (ev.kind == ChildEvent::Kind::Terminated) done_ = true;
    return ev;
  }

 private:
  std::shared_ptr<ChildState> s_;
  bool done_ = false;
};

class LinuxChild : public ChildProcess {
 public:
  explicit LinuxChild(std::shared_ptr<ChildState> s) : s_(std::move(s)) {}
  void Kill() override {
    // Under the lock the waiter cannot reap the process, so its id cannot
    // have been given to another process yet.
    std::lock_guard lock(s_->mu);
    if (!s_->reaped) ::kill(s_->pid, SIGKILL);
  }

 private:
  std::shared_ptr<ChildState> s_;
};

// Reads a pipe and queues each line with its ending; a last line without
// one is queued at the end of the stream.
void ReadLines(int fd, ChildEvent::Kind kind, const std::shared_ptr<ChildState>& s) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s->Push({ChildEvent::Kind::Error, "read: " + SysError(errno), {}, {}});
      break;
    }
    if (n == 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      s->Push({kind, pending.substr(start, nl + 1 - start), {}, {}});
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) s->Push({kind, pending, {}, {}});
  ::close(fd);
}

}  // namespace

Launched Launch(const LaunchSpec& spec) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(SysError(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]), ::close(out[1]);
    throw std::runtime_error(SysError(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(spec.program.c_str()), nullptr};
  pid_t pid;
  const int rc = ::posix_spawn(&pid, spec.program.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]), ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]), ::close(err[0]);
    throw std::runtime_error(SysError(rc));
  }
  auto s = std::make_shared<ChildState>();
  s->pid = pid;
  std::thread([s, out0 = out[0], err0 = err[0]] {
    std::thread r1(ReadLines, out0, ChildEvent::Kind::Stdout, s);
    std::thread r2(ReadLines, err0, ChildEvent::Kind::Stderr, s);
    // Wait for the end without reaping, so Kill never hits a reused id.
    siginfo_t info{};
    while (::waitid(P_PID, s->pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(s->mu);
      int status = 0;
      ::waitpid(s->pid, &status, 0);
      s->reaped = true;
    }
    // Every line the child wrote comes before its end.
    r1.join();
    r2.join();
    ChildEvent ev{ChildEvent::Kind::Terminated, "", {}, {}};
    if (info.si_code == CLD_EXITED) {
      ev.code = info.si_status;
    } else {
      ev.signal = info.si_status;
    }
    s->Push(std::move(ev));
  }).detach();
  return {std::make_unique<LinuxChild>(s), std::make_unique<LinuxStream>(s)};
}

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

void Write(bool error, std::string_view text) {
  const int fd = error ? STDERR_FILENO : STDOUT_FILENO;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string UserDataDir() {
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && d[0] == '/') return d;
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') throw std::runtime_error("neither XDG_DATA_HOME nor HOME is an absolute path");
  return std::string(home) + "/.local/share";
}

void CreateDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error(SysError(errno));
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error(SysError(errno));
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error(SysError(ENOTDIR));
}

std::string SelfPath() {
  // Read once: after an update has replaced the file, the link names it "(deleted)".
  static const std::string path = [] {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) throw std::runtime_error(SysError(errno));
    return std::string(buf, static_cast<size_t>(n));
  }();
  return path;
}

std::string SelfDir() {
  const std::string self = SelfPath();
  return self.substr(0, self.rfind('/'));
}

namespace {
// The user's runtime folder, else a private folder of this user under /tmp.
std::string RuntimeDir(const std::string& identifier) {
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d && d[0] == '/') return d;
  const std::string dir = "/tmp/" + identifier + "-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error(SysError(errno));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) throw std::runtime_error(SysError(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    throw std::runtime_error(dir + " is not a private folder of this user");
  }
  return dir;
}
}  // namespace

InstanceGuard::InstanceGuard(std::string identifier) : identifier_(std::move(identifier)) {}

InstanceGuard::~InstanceGuard() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool InstanceGuard::Acquire() {
  const std::string dir = RuntimeDir(identifier_);
  socket_path_ = dir + "/" + identifier_ + ".sock";
  const std::string lock_path = dir + "/" + identifier_ + ".lock";
  // The lock is held by the open file: it ends with this process, or at an
  // exec (close-on-exec), so a relaunched shell takes it again at once.
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) throw std::runtime_error("single-instance lock: " + SysError(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path_.size() >= sizeof addr.sun_path) throw std::runtime_error("single-instance socket path too long");
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);

  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    ::unlink(socket_path_.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
      throw std::runtime_error("single-instance socket: " + SysError(errno));
    }
    return true;
  }
  // Another instance holds the lock; it listens as soon as it has it.
  // Tell it, waiting a generous while for it to listen. The connection is
  // the whole message: the first instance accepts and closes it at once, so
  // writing to it could meet a closed peer and end this process by SIGPIPE.
  for (int attempt = 0; attempt < 600; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ::close(fd);
      return false;
    }
    if (fd >= 0) ::close(fd);
    ::usleep(50 * 1000);
  }
  return false;
}

bool InstanceGuard::AcceptOne() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void OpenUrl(const std::string& address) {
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(address.c_str()), nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
    throw std::runtime_error("could not start the system opener");
  }
  std::thread([pid] {
    int status;
    ::waitpid(pid, &status, 0);
  }).detach();
}

std::string Exec(const std::string& program) {
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  ::execve(program.c_str(), argv, environ);
  return SysError(errno);
}

}  // namespace zorv::desktop::os
