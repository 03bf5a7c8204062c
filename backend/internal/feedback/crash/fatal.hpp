#pragma once
// The fatal-crash trace: what a process that dies of a fault leaves for the
// next start. The handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and
// std::terminate write, on an alternate stack and with async-signal-safe
// calls only, the reason, the program's build id, a task header and the raw
// return addresses (as offsets into the program), then let the process die
// of the signal. The next start resolves the addresses when it is the same
// build (ResolveStack) and reports the trace.
//
// The file may sit in a folder other local users can write to (the shared
// temporary folder): it is opened without following links and only when it is
// a regular file of the server's own user.

#include <optional>
#include <string>

namespace zorv::feedback::crash {

// Opens the trace for appending (created 0600); throws platform::Error when it
// cannot be opened or is not a regular file of this user.
int OpenTraceForAppend(const std::string& path);

// Makes `fd` the output of fatal crashes of this process (it stays open for
// the life of the process). Idempotent: a later call changes the output.
void InstallFatalHandlers(int fd);

// A trace left by an earlier run, read at most kMaxTraceBytes; emptied when
// the Taken goes away. Nothing when the file is missing, unreadable, not a
// regular file of this user, or blank (then it is left untouched).
class TakenTrace {
 public:
  static constexpr size_t kMaxTraceBytes = 256 * 1024;
  static std::optional<TakenTrace> Take(const std::string& path);
  TakenTrace(TakenTrace&& other) noexcept : fd_(other.fd_), text_(std::move(other.text_)) { other.fd_ = -1; }
  TakenTrace(const TakenTrace&) = delete;
  TakenTrace& operator=(const TakenTrace&) = delete;
  TakenTrace& operator=(TakenTrace&&) = delete;
  ~TakenTrace();
  [[nodiscard]] const std::string& Text() const { return text_; }

 private:
  TakenTrace(int fd, std::string text) : fd_(fd), text_(std::move(text)) {}
  int fd_;
  std::string text_;
};

// The build id line of a trace ("build <hex>"), empty when it has none.
std::string TraceBuildID(const std::string& trace);

}  // namespace zorv::feedback::crash
