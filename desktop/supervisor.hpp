#pragma once
// Starting and supervising zorvane-server: the child's environment, the echo
// of its output, the restart rule and the stop at exit. Processes and time
// come in through the platform layer, so tests drive the rules with a fake
// launcher and an injected clock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform.hpp"

namespace zorv::desktop {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// "[server] " and the line, invalid UTF-8 replaced by U+FFFD; the line keeps
// whatever ending it arrived with.
std::string EchoLine(std::string_view bytes);

// The server's environment: the inherited one ("NAME=value" entries) without
// the six variables the shell sets, then those six in their fixed order.
std::vector<std::string> ServerEnvironment(const std::vector<std::string>& inherited,
                                           const std::string& database_path);

// True when an unexpected stop may restart the server: no automatic restart
// yet, or the last one lies 60 seconds or more back.
bool RestartAllowed(std::optional<std::chrono::steady_clock::time_point> last_restart,
                    std::chrono::steady_clock::time_point now);

// True when what holds the server's port is a server this shell left behind
// (its end was missed): zorvane-server in desktop mode on the same database.
// Such a server is stopped before a new one starts.
bool LeftoverServer(const std::string& program, const std::vector<std::string>& env,
                    const std::string& database_path);

// How the shell names what holds the port, for its message and its window.
std::string HolderName(const std::string& program, int pid);

inline constexpr std::string_view kRestartMessage = "[server] stopped unexpectedly; restarting it once\n";
inline constexpr std::string_view kGiveUpMessage = "[server] stopped again within a minute; not restarting\n";

class Supervisor {
 public:
  struct Options {
    Launcher launch;               // starts one child
    std::string program;           // the server program's path
    std::vector<std::string> inherited_env;
    SteadyClock now;
    OutputSink out;                // the shell's standard output and error
    // Called when a restart fails to spawn: the supervision task ends and
    // the shell runs on without a server.
    std::function<void(const std::string&)> on_restart_failure;
    // Called once the server has stopped for good (given up, or a restart
    // that failed to spawn), from a supervision task.
    std::function<void()> on_stopped;
  };

  explicit Supervisor(Options options);
  // Waits for the supervision tasks; call Exit first so their children end.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts one server child for the database at that path and its
  // supervision task. Throws std::runtime_error "failed to spawn sidecar: ...".
  void Spawn(const std::string& database_path);

  // The exit step: marks the shell as exiting and kills the running child.
  void Exit();

  // Stops the server for an update: no restart follows; returns once its
  // supervision task has seen it end. Resume starts it again.
  void StopForUpdate();
  void Resume();

  bool Exiting() const { return exiting_.load(); }

 private:
  void Watch(std::unique_ptr<EventStream> events, std::string database_path);

  Options opt_;
  std::mutex sidecar_mu_;  // SidecarState
  std::unique_ptr<ChildProcess> sidecar_;
  std::atomic<bool> exiting_{false};
  std::mutex restart_mu_;  // LastRestart
  std::optional<std::chrono::steady_clock::time_point> last_restart_;

  // Supervision tasks, and how many still run (for StopForUpdate and the end).
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  std::vector<std::thread> tasks_;
  int running_ = 0;
  std::atomic<bool> paused_{false};
  std::string database_path_;
};

}  // namespace zorv::desktop
