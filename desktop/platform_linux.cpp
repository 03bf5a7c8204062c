// The platform services on Linux: child processes with pipes and a
// parent-death signal, the XDG data folder, a single-instance guard made of a lock file and
// a socket in the user's runtime folder, and xdg-open as the system opener.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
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

// The thread that starts every child. A parent-death signal fires when the
// thread that forked the child ends, not the process: so children are
// forked by this one thread, which lives as long as the process.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* spawner = new Spawner;  // never ends: its thread must not
    return *spawner;
  }
  void Run(const std::function<void()>& job) {
    std::unique_lock lock(mu_);
    bool done = false;
    std::exception_ptr error;
    jobs_.push_back([&] {
      try {
        job();
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard inner(mu_);
      done = true;
      cv_.notify_all();
    });
    cv_.notify_all();
    cv_.wait(lock, [&] { return done; });
    if (error) std::rethrow_exception(error);
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// fork and exec with the child's output on the pipes. In the child: default
// signal actions but SIGHUP, and an empty mask (the shell's ignored and
// blocked signals are not the server's), SIGTERM when the forking thread ends, checked
// after it is set (the shell may have ended in between). Returns the pid;
// throws with the reason of a failed exec.
pid_t ForkExec(const LaunchSpec& spec, int out_w, int err_w) {
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(spec.program.c_str()), nullptr};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error(SysError(errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    // A hang-up of the shell's terminal is the shell's to handle: it then
    // stops the server in order.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ign, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
      err = errno;
    } else if (::getppid() != parent) {
      ::_exit(0);  // the shell has ended already
    } else if (::dup2(out_w, STDOUT_FILENO) < 0 || ::dup2(err_w, STDERR_FILENO) < 0) {
      err = errno;
    } else {
      ::execve(spec.program.c_str(), argv, envp.data());
      err = errno;
    }
    ssize_t n;
    do {
      n = ::write(report[1], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    throw std::runtime_error(SysError(fork_errno));
  }
  // The exec closes the report pipe: end of file means it succeeded.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error(SysError(err));
  }
  return pid;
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
  pid_t pid = -1;
  try {
    Spawner::Get().Run([&] { pid = ForkExec(spec, out[1], err[1]); });
  } catch (...) {
    ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
    throw;
  }
  ::close(out[1]), ::close(err[1]);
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

namespace {

// The inodes of the sockets that listen on the port of 127.0.0.1 or of every
// address, from the kernel's tables of TCP sockets.
std::set<std::string> ListeningInodes(int port) {
  std::set<std::string> inodes;
  char hex_port[8];
  std::snprintf(hex_port, sizeof hex_port, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const size_t colon = local.find(':');
      if (colon == std::string::npos || state != "0A" || local.substr(colon + 1) != hex_port) continue;
      const std::string addr = local.substr(0, colon);
      // 127.0.0.1 and 0.0.0.0, and their IPv6 forms (::, ::1, ::ffff:127.0.0.1).
      if (addr == "0100007F" || addr == "00000000" || addr == "00000000000000000000000000000000" ||
          addr == "00000000000000000000000001000000" || addr == "0000000000000000FFFF00000100007F") {
        inodes.insert(inode);
      }
    }
  }
  return inodes;
}

// The process that has one of the sockets open, or 0.
int OwnerOf(const std::set<std::string>& inodes) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  int found = 0;
  while (dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string fd_dir = "/proc/" + std::string(e->d_name) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;  // another user's
    while (dirent* f = ::readdir(fds)) {
      char target[128];
      const ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string link(target, static_cast<size_t>(n));
      if (link.rfind("socket:[", 0) == 0 && inodes.count(link.substr(8, link.size() - 9))) {
        found = pid;
        break;
      }
    }
    ::closedir(fds);
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

bool PortBindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool Gone(int pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie has ended: only its parent's wait is missing.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = text.rfind(") ");
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace

std::optional<PortHolder> LoopbackPortHolder(int port) {
  if (PortBindable(port)) return std::nullopt;
  PortHolder holder;
  holder.pid = OwnerOf(ListeningInodes(port));
  if (holder.pid == 0) return holder;
  const std::string base = "/proc/" + std::to_string(holder.pid);
  char exe[4096];
  const ssize_t n = ::readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
  if (n > 0) {
    holder.program.assign(exe, static_cast<size_t>(n));
  } else {
    std::ifstream comm(base + "/comm");
    std::getline(comm, holder.program);
  }
  std::ifstream environ_file(base + "/environ", std::ios::binary);
  for (std::string entry; std::getline(environ_file, entry, '\0');) holder.env.push_back(entry);
  return holder;
}

bool EndProcess(int pid, int grace_seconds) {
  if (pid <= 0) return false;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < grace_seconds * 20; ++i) {
    if (Gone(pid)) return true;
    ::usleep(50 * 1000);
  }
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 200; ++i) {
    if (Gone(pid)) return true;
    ::usleep(50 * 1000);
  }
  return false;
}

bool WaitPortFree(int port, int limit_seconds) {
  for (int i = 0; i < limit_seconds * 20; ++i) {
    if (PortBindable(port)) return true;
    ::usleep(50 * 1000);
  }
  return PortBindable(port);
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
