#pragma once
// The services the shell takes from the operating system. The shell's rules
// (supervision, permissions, updates) use only this interface; each operating
// system has one implementation file (platform_linux.cpp here), so parts that
// exist on one system only stay out of the others' builds.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::desktop {

// One event of a child process, in the order they happen. After Terminated
// the stream ends.
struct ChildEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind;
  std::string data;               // a line with its ending, or the error text
  std::optional<int> code;        // Terminated: the exit code
  std::optional<int> signal;      // Terminated: the signal that ended it
};

class EventStream {
 public:
  virtual ~EventStream() = default;
  // The next event; nothing once the stream has ended.
  virtual std::optional<ChildEvent> Next() = 0;
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Kills the process unless it has already ended; failures are ignored.
  virtual void Kill() = 0;
};

struct LaunchSpec {
  std::string program;
  std::vector<std::string> env;   // the whole environment, "NAME=value"
};

struct Launched {
  std::unique_ptr<ChildProcess> child;
  std::unique_ptr<EventStream> events;
};

// Starts a program with no arguments, its output captured line by line. The
// child ends with the shell however the shell ends (on Linux it is told by a
// parent-death signal). Throws std::runtime_error with the system's
// description of a failure.
using Launcher = std::function<Launched(const LaunchSpec&)>;

// Writes text to the shell's standard output (error false) or error (true).
using OutputSink = std::function<void(bool error, std::string_view text)>;

namespace os {

// The launcher of child processes.
Launched Launch(const LaunchSpec& spec);
// The process's own environment, "NAME=value" entries in order.
std::vector<std::string> Environment();
// Writes to standard output or error, whole texts at a time.
void Write(bool error, std::string_view text);

// The per-user application-data folder (XDG_DATA_HOME, else ~/.local/share).
// Throws when it cannot be resolved.
std::string UserDataDir();
// Creates a folder with its missing parents (mode 0700 for new ones).
void CreateDirs(const std::string& path);
// This program's own file, and the folder it sits in.
std::string SelfPath();
std::string SelfDir();

// The single-instance guard keyed on an identifier. Acquire returns true in
// the first instance, which is then told of later starts through on_second
// (called on the thread that calls Poll's callback, see below); false in a
// later start, after it has told the first one.
class InstanceGuard {
 public:
  explicit InstanceGuard(std::string identifier);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  bool Acquire();
  // The listening socket of the first instance (for the event loop), or -1.
  int Fd() const { return listen_fd_; }
  // Takes one waiting second start from the socket; true when there was one.
  bool AcceptOne();

 private:
  std::string identifier_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::string socket_path_;
};

// Who listens on a TCP port of the loopback address.
struct PortHolder {
  int pid = 0;                   // 0: unknown (another user's, or hidden)
  std::string program;           // the program's file, else its short name
  std::vector<std::string> env;  // its environment when readable
};
// Nothing when the port is free; else what is known of its holder.
std::optional<PortHolder> LoopbackPortHolder(int port);
// Ends a process: SIGTERM, and SIGKILL when it has not ended after the
// grace period. True once it is gone.
bool EndProcess(int pid, int grace_seconds);
// True once the port can be bound, polling up to the limit.
bool WaitPortFree(int port, int limit_seconds);

// Hands an address to the system's opener (xdg-open), without waiting for it.
void OpenUrl(const std::string& address);

// Replaces this process by a new start of the given program (no arguments).
// Returns only when that fails, with the reason.
std::string Exec(const std::string& program);

}  // namespace os
}  // namespace zorv::desktop
