/*
 * Runs the server as a child process, passes its output on line by line and starts it again after
 * a crash. Each launch stores the child and adds a thread that reads its events until it
 * terminates; that thread decides about a restart and, if one is due, launches the next child
 * itself. The exiting and paused flags are raised before a kill, so the thread takes the death as
 * intended. The final exit step has to precede destruction, which waits for the threads.
 */
#include "supervisor.hpp"

#include <array>

#include <stdexcept>

#include "internal/platform/scrub/utf8.hpp"

namespace zorv::desktop {

// Each byte that cannot be decoded becomes one U+FFFD, so "a\xFFb" keeps its a and b around the
// mark.
std::string EchoLine(std::string_view bytes) {
  std::string out = "[server] ";
  out.reserve(out.size() + bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t r;
    const size_t n = platform::scrub::DecodeUtf8(bytes, i, r);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Inherited entries with a name from the set are dropped first, so each of these names occurs
// once: PORT=3000 gives way to PORT=8765, while PORTABLE=1 stays.
std::vector<std::string> ServerEnvironment(const std::vector<std::string>& inherited,
                                           const std::string& database_path) {
  const std::array<std::pair<std::string_view, std::string>, 6> set{{
      {"SQLITE_PATH", database_path},
      {"PORT", "8765"},
      {"SESSION_COOKIE_SECURE", "false"},
      {"AUTH_PASSWORD_ENABLED", "true"},
      {"APP_MODE", "desktop"},
      {"INSTALL_KIND", "bundle"},
  }};
  std::vector<std::string> env;
  for (const auto& entry : inherited) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [key, value] : set) overridden = overridden || name == key;
    if (!overridden) env.push_back(entry);
  }
  for (const auto& [key, value] : set) env.push_back(std::string(key) + "=" + value);
  return env;
}

bool LeftoverServer(const std::string& program, const std::vector<std::string>& env,
                    const std::string& database_path) {
  // The file may have been replaced since it started (" (deleted)").
  std::string_view name(program);
  // Without a slash rfind gives npos, and npos + 1 is 0: the whole name is kept.
  name = name.substr(name.rfind('/') + 1);
  // 14 is the length of "zorvane-server"; a name such as zorvane-server-old is refused.
  if (name.rfind("zorvane-server", 0) != 0 || (name.size() > 14 && name.substr(14) != " (deleted)")) return false;
  bool desktop = false, same_database = false;
  for (const auto& e : env) {
    desktop = desktop || e == "APP_MODE=desktop";
    same_database = same_database || e == "SQLITE_PATH=" + database_path;
  }
  return desktop && same_database;
}

std::string HolderName(const std::string& program, int pid) {
  if (pid <= 0) return "another program";
  std::string name = program.substr(program.rfind('/') + 1);
  if (name.empty()) name = "a program";
  return name + " (process " + std::to_string(pid) + ")";
}

// The first restart is always allowed; after that, 59 seconds since the last one is too soon and
// 60 is enough.
bool RestartAllowed(std::optional<std::chrono::steady_clock::time_point> last_restart,
                    std::chrono::steady_clock::time_point now) {
  return !last_restart || now - *last_restart >= std::chrono::seconds(60);
}

Supervisor::Supervisor(Options options) : opt_(std::move(options)) {}

Supervisor::~Supervisor() {
  // A task that restarts the server adds a task of its own: join until none is left.
  for (;;) {
    std::vector<std::thread> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    // Joined without tasks_mu_, which each task needs to finish.
    for (auto& t : tasks) t.join();
  }
}

void Supervisor::Spawn(const std::string& database_path) {
  Launched launched;
  try {
    launched = opt_.launch({opt_.program, ServerEnvironment(opt_.inherited_env, database_path)});
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("failed to spawn sidecar: ") + e.what());
  }
  {
    std::lock_guard lock(sidecar_mu_);
    sidecar_ = std::move(launched.child);
    database_path_ = database_path;
    // A restart that lands just after the exit step took the previous child
    // would otherwise outlive the shell: kill it at once.
    if (exiting_.load()) {
      sidecar_->Kill();
    }
  }
  std::lock_guard lock(tasks_mu_);
  // On a restart the old task is still counted here, so the count goes 1, 2, 1 and never touches 0
  // in between.
  ++running_;
  tasks_.emplace_back([this, events = std::move(launched.events), database_path]() mutable {
    Watch(std::move(events), database_path);
    std::lock_guard lock(tasks_mu_);
    --running_;
    tasks_cv_.notify_all();
  });
}

void Supervisor::Watch(std::unique_ptr<EventStream> events, std::string database_path) {
  while (auto ev = events->Next()) {
    switch (ev->kind) {
      case ChildEvent::Kind::Stdout:
        opt_.out(false, EchoLine(ev->data));
        break;
      case ChildEvent::Kind::Stderr:
        opt_.out(true, EchoLine(ev->data));
        break;
      case ChildEvent::Kind::Error:
        break;
      case ChildEvent::Kind::Terminated: {
        if (exiting_.load() || paused_.load()) return;
        // A missing exit code does not equal 0, so it counts as a crash.
        if (ev->code == 0 && !ev->signal) {
          // An orderly stop that the shell did not ask for: not restarted.
          if (opt_.on_stopped) opt_.on_stopped();
          return;
        }
        bool allowed;
        {
          std::lock_guard lock(restart_mu_);
          const auto now = opt_.now();
          allowed = RestartAllowed(last_restart_, now);
          // Noted only when a restart is granted, in the same locked step as the check.
          if (allowed) last_restart_ = now;
        }
        if (!allowed) {
          opt_.out(true, kGiveUpMessage);
          if (opt_.on_stopped) opt_.on_stopped();
          return;
        }
        opt_.out(true, kRestartMessage);
        try {
          Spawn(database_path);
        } catch (const std::exception& e) {
          // Caught here because an exception leaving the thread would end the whole shell.
          if (opt_.on_restart_failure) opt_.on_restart_failure(e.what());
          if (opt_.on_stopped) opt_.on_stopped();
        }
        return;
      }
    }
  }
}

void Supervisor::Exit() {
  // Raised before the lock is taken: either this call finds a new child in sidecar_, or Spawn sees
  // the flag and kills it. A second call finds no child and does nothing.
  exiting_.exchange(true);
  std::unique_ptr<ChildProcess> child;
  {
    std::lock_guard lock(sidecar_mu_);
    child = std::move(sidecar_);
    if (child) child->Kill();
  }
}

// Blocks until the watching tasks have ended, so it must not be called from one of them.
void Supervisor::StopForUpdate() {
  paused_.store(true);
  {
    std::lock_guard lock(sidecar_mu_);
    if (sidecar_) sidecar_->Kill();
  }
  std::unique_lock lock(tasks_mu_);
  tasks_cv_.wait(lock, [this] { return running_ == 0; });
}

void Supervisor::Resume() {
  // Cleared before the launch, or a crash of the new server would be taken for an intended stop.
  paused_.store(false);
  std::string path;
  {
    std::lock_guard lock(sidecar_mu_);
    path = database_path_;
  }
  Spawn(path);
}

}  // namespace zorv::desktop
