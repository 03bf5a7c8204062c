/*
 * Records a fatal crash in a file and hands that record to the next start. InstallFatalHandlers
 * prepares the globals while normal code may still run; the signal handler afterwards only reads
 * them, formats into stack buffers and writes to the descriptor. An uncaught exception goes
 * through onTerminate, which leaves its reason in a global and aborts, so both kinds of crash end
 * in the same handler. TakenTrace later reads the file and empties it when it is destroyed.
 */
#include "internal/feedback/crash/fatal.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <tuple>

#include "internal/feedback/crash/trace.hpp"
#include "internal/platform/core/error.hpp"

namespace zorv::feedback::crash {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kAltStack = 64 * 1024;

// While this is -1 the handler writes nothing, but still lets the process die of the signal.
std::atomic<int> g_fd{-1};
// Prepared at installation, so the handler only copies bytes.
char g_build_line[128];
size_t g_build_len = 0;
// The program's code lies from g_lo up to, but not including, g_hi; offsets are counted from
// g_base.
uintptr_t g_base = 0, g_lo = 0, g_hi = 0;
// The reason std::terminate leaves for the SIGABRT of its abort.
char g_terminate_reason[512];
// Set only once the reason is complete, so an abort from elsewhere gets the plain SIGABRT text.
std::atomic<bool> g_terminating{false};

// Carries on after a short write and retries an interrupted one; any other failure gives up
// silently, as a crashing process has nowhere to report it.
void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}
void writeText(int fd, std::string_view s) { writeAll(fd, s.data(), s.size()); }

// Hexadecimal or decimal digits into `buf` (no allocation); returns the length.
size_t formatUnsigned(char* buf, uint64_t v, unsigned base) {
  // Enough for the 20 decimal digits of the largest 64-bit value; a base below 10 could need more.
  char tmp[24];
  size_t n = 0;
  // The body runs at least once, so zero gives "0". Digits come out lowest first and are reversed
  // below.
  do {
    tmp[n++] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v != 0);
  for (size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  return n;
}

std::string_view signalText(int sig) {
  switch (sig) {
    case SIGSEGV: return "fatal error: SIGSEGV: segmentation violation\n";
    case SIGBUS: return "fatal error: SIGBUS: bus error\n";
    case SIGFPE: return "fatal error: SIGFPE: floating-point exception\n";
    case SIGILL: return "fatal error: SIGILL: illegal instruction\n";
    default: return "fatal error: SIGABRT: abort\n";
  }
}

// Runs in signal context: no allocation, no locks and no stream output may be added here.
void onFatalSignal(int sig, siginfo_t*, void*) {
  int fd = g_fd.load();
  if (fd >= 0) {
    if (sig == SIGABRT && g_terminating.load()) {
      writeText(fd, g_terminate_reason);
    } else {
      writeText(fd, signalText(sig));
    }
    writeAll(fd, g_build_line, g_build_len);
    char line[64];
    size_t n = 0;
    std::memcpy(line, "thread ", 7);
    n = 7 + formatUnsigned(line + 7, static_cast<uint64_t>(syscall(SYS_gettid)), 10);
    std::memcpy(line + n, " [running]:\n", 12);
    writeAll(fd, line, n + 12);
    void* pcs[64];
    int depth = backtrace(pcs, 64);
    for (int i = 0; i < depth; ++i) {
      auto pc = reinterpret_cast<uintptr_t>(pcs[i]);
      if (pc < g_lo || pc >= g_hi) continue;  // not the program's own code
      std::memcpy(line, "@ +0x", 5);
      // Offsets stay meaningful when the next run is loaded elsewhere: with base 0x400000, the
      // address 0x401a2f is written as "@ +0x1a2f".
      n = 5 + formatUnsigned(line + 5, pc - g_base, 16);
      line[n++] = '\n';
      writeAll(fd, line, n);
    }
    writeText(fd, "\n");
  }
  // Die of the signal: the default action, once this handler returns (a
  // fault re-executes its instruction; a raised signal is delivered then).
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

[[noreturn]] void onTerminate() {
  // The type of an exception that nothing caught; its message may carry
  // personal data and is left out.
  std::string_view reason = "fatal error: std::terminate called\n";
  std::string text;
  if (std::type_info* t = abi::__cxa_current_exception_type()) {
    int status = 0;
    // The demangler returns memory from malloc, hence free as the deleter. If it fails, the
    // mangled name is used.
    std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status), &std::free);
    text = "panic: " + std::string(status == 0 && d ? d.get() : t->name()) + "{...}\n";
    reason = text;
  }
  // Longer reasons are cut to 511 bytes, leaving room for the terminator, since the handler reads
  // this buffer as a C string.
  size_t n = std::min(reason.size(), sizeof g_terminate_reason - 1);
  std::memcpy(g_terminate_reason, reason.data(), n);
  g_terminate_reason[n] = '\0';
  g_terminating = true;
  std::abort();
}

// An alternate stack belongs to one thread, so this covers only the thread that installs the
// handlers. A stack that is already enabled is kept.
void giveThisThreadAnAltStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  static char* stack = new char[kAltStack];  // for the life of the process
  stack_t ss{};
  ss.ss_sp = stack;
  ss.ss_size = kAltStack;
  sigaltstack(&ss, nullptr);
}

}  // namespace

int OpenTraceForAppend(const std::string& path) {
  // Non-blocking: a planted FIFO must not hold start-up waiting for a reader.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) throw platform::Error::Plain("open " + path + ": " + std::strerror(errno), "PathError");
  // Checking the open descriptor rather than the path means the answer is about the very file that
  // will be written.
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    ::close(fd);
    throw platform::Error::Plain("open " + path + ": not a regular file of this user", "PathError");
  }
  return fd;
}

void InstallFatalHandlers(int fd) {
  // Prepared here: the build line, the program's base, and the unwinder
  // (its first use loads a library, which a signal handler must not do).
  std::string build = "build " + (BuildID().empty() ? std::string("none") : BuildID()) + "\n";
  // The line is stored without a terminator and cut at the buffer's size, so the handler relies on
  // this length.
  g_build_len = std::min(build.size(), sizeof g_build_line);
  std::memcpy(g_build_line, build.data(), g_build_len);
  g_base = ProgramBase();
  std::tie(g_lo, g_hi) = ProgramRange();
  void* warm[4];
  (void)backtrace(warm, 4);
  // Published after the values above, so a handler that sees the descriptor also finds them ready.
  g_fd = fd;
  giveThisThreadAnAltStack();
  for (int sig : kSignals) {
    struct sigaction sa{};
    sa.sa_sigaction = onFatalSignal;
    // SA_ONSTACK lets the handler run after a stack overflow, when the normal stack has no room
    // left.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  std::set_terminate(onTerminate);
}

std::optional<TakenTrace> TakenTrace::Take(const std::string& path) {
  // Opened for writing as well, because the destructor truncates through this same descriptor.
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text(kMaxTraceBytes, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t r = ::read(fd, text.data() + got, text.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  text.resize(got);
  // A blank file is closed here directly; no TakenTrace exists, so nothing truncates it.
  if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
    ::close(fd);
    return std::nullopt;
  }
  return TakenTrace(fd, std::move(text));
}

TakenTrace::~TakenTrace() {
  // A moved-from object holds -1 and must not empty the file that its successor now owns.
  if (fd_ < 0) return;
  (void)::ftruncate(fd_, 0);
  ::close(fd_);
}

std::string TraceBuildID(const std::string& trace) {
  // Returns the first line starting with "build "; a last line without a newline is examined too.
  for (size_t at = 0; at < trace.size();) {
    size_t end = trace.find('\n', at);
    std::string_view line(trace.data() + at, (end == std::string::npos ? trace.size() : end) - at);
    if (line.substr(0, 6) == "build ") return std::string(line.substr(6));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}

}  // namespace zorv::feedback::crash
