#pragma once
// zorvane-server as a child process for tests: started with a clean
// environment of the test's choosing, its output read through a pipe.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/testing/dbtest.hpp"

namespace zorv::api::testing {

// How long a server may take to start listening: on a fresh data file it runs
// the whole migration series first, which takes minutes on a busy disk.
constexpr std::chrono::minutes kStartWait{5};

// The server with a clean environment of our choosing, its output in a pipe.
class Server {
 public:
  // `as`: the user the server runs as (the test's own when none).
  Server(const std::filesystem::path& cwd, std::map<std::string, std::string> env,
         std::optional<uid_t> as = std::nullopt) {
    const std::string bin = dbtest::BesideThisProgram(ZORV_SERVER_BIN);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      if (as && (setgid(*as) != 0 || setuid(*as) != 0)) _exit(126);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<std::string> kv;
      for (auto& [k, v] : env) kv.push_back(k + "=" + v);
      std::vector<char*> envp;
      for (auto& s : kv) envp.push_back(s.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
      execve(bin.c_str(), argv, envp.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Server() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }

  // Reads output until `needle` appears (or the process ends / time runs out).
  bool WaitFor(std::string_view needle, std::chrono::seconds limit = kStartWait) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (output_.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until || !ReadSome()) return output_.find(needle) != std::string::npos;
    }
    return true;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // Waits up to `limit` for the exit status; -1 when the process still runs.
  int WaitAtMost(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    exited_ = true;
    while (ReadSome()) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Waits for the exit status; reads the rest of the output.
  int Wait() {
    while (ReadSome()) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& Output() const { return output_; }

 private:
  bool ReadSome() {
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string output_;
};

}  // namespace zorv::api::testing
