// Printed traces: parsing, resolving this program's addresses, and the trace
// file's handling on disk.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "db/testing/dbtest.hpp"
#include "internal/feedback/crash/fatal.hpp"
#include "internal/feedback/crash/trace.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/core/stack.hpp"

// Functions whose frames the tests look for: outside the crash package, whose
// own frames are never shown.
namespace zorv::tracesite {
// Written at run time by ThrowDeep and compared with the resolved line number, so the expected
// value follows the throw when this source is edited.
int g_throw_line = 0;

[[gnu::noinline]] void ThrowDeep() {
  // Names the line directly below. The throw must stay right under this assignment; a line put
  // between them would make the expected number one too small.
  g_throw_line = __LINE__ + 1;
  throw std::runtime_error("deep");
}

// The tests take this function's address and do not call it, so it only has to exist as a function
// of its own with some code in it.
[[gnu::noinline]] void Target() { asm volatile(""); }
}  // namespace zorv::tracesite

namespace zorv::feedback::crash {
namespace {

using tracesite::g_throw_line;
using tracesite::Target;
using tracesite::ThrowDeep;
namespace fs = std::filesystem;

// Returns an empty string for a file that cannot be opened as well as for an empty one, so an
// equality check against real content also proves that the file is there.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ParseTrace, ReasonsFramesAndFiltering) {
  // Printed innermost first. The Reporter pair belongs to the reporting code, the std::function
  // and _M_invoke pairs to the C++ library, and one line has no file line after it. That leaves
  // Book::post and serve, which come back in reverse order; thread 10 lies after the blank line
  // and is not read.
  const std::string task =
      "thread 9 [running]:\n"
      "zorv::feedback::crash::Reporter::submit(...)\n"
      "\t/t/backend/internal/feedback/crash/reporter.cpp:10\n"
      "zorv::ledger::Book::post(...)\n"
      "\t/t/backend/internal/ledger/book.cpp:42 +0x1f\n"
      "std::function<void ()>::operator()(...)\n"
      "\t/usr/include/c++/12/bits/std_function.h:591\n"
      "_M_invoke<0>(...)\n"
      "\t/usr/include/c++/12/bits/std_thread.h:252\n"
      "a line that is no pair\n"
      "zorv::api::serve(...)\n"
      "\t/t/backend/cmd/api/run.cpp:7\n"
      "\n"
      "thread 10 [waiting]:\n"
      "zorv::other::task(...)\n"
      "\t/t/backend/other.cpp:1\n";
  // The brace form gives the type and no value, and a trailing "[recovered]" is dropped. Words
  // without a recognised form give the type "panic" and are not kept. For a fatal error the masked
  // message itself becomes the type.
  struct Case {
    std::string reasons;
    std::string reason, type, value;
  } cases[] = {
      {"panic: std::out_of_range{...}\n", "panic", "std::out_of_range", ""},
      {"panic: std::out_of_range{...} [recovered]\n", "panic", "std::out_of_range", ""},
      {"panic: runtime error: index 12 out of range for ann@example.org\n", "panic", "RuntimeError",
       "runtime error: index 12 out of range for [email]"},
      {"panic: plain words without marks\n", "panic", "panic", ""},
      {"fatal error: SIGSEGV: segmentation violation at /home/ann/x\n", "fatal error",
       "SIGSEGV: segmentation violation at [path]", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    // The build line stands between the reason and the task header and must end up in neither. In
    // the last case it is the first line, and the frames are still found.
    Trace t = ParseTrace(c.reasons + "build abc\n" + task);
    EXPECT_EQ(t.Reason, c.reason) << c.reasons;
    EXPECT_EQ(t.ValueType, c.type) << c.reasons;
    EXPECT_EQ(t.Value, c.value) << c.reasons;
    // The failing task only, outermost first, without reporting frames.
    ASSERT_EQ(t.Frames.size(), 2u) << c.reasons;
    EXPECT_EQ(t.Frames[0].function, "serve");
    EXPECT_EQ(t.Frames[1].function, "Book::post");
    EXPECT_EQ(t.Frames[1].filename, "zorvane/backend/internal/ledger/book.cpp");
    EXPECT_EQ(t.Frames[1].lineno, 42);
  }
  // Carriage returns are line ends too; no task header gives no frames.
  EXPECT_EQ(ParseTrace("panic: x{}\r\nthread 1 [running]:\r\nzorv::a::f(...)\r\n\t/t/backend/a.cpp:3\r\n").Frames.size(), 1u);
  // The function and file pair is well formed but follows no task header, so it yields no frame,
  // while the reason line is still read.
  Trace none = ParseTrace("fatal error: out of memory\nzorv::a::f(...)\n\t/t/backend/a.cpp:3\n");
  EXPECT_EQ(none.ValueType, "out of memory");
  EXPECT_TRUE(none.Frames.empty());
}

TEST(ResolveStack, TheThrowSiteResolvesToThisSource) {
  std::string stack;
  try {
    ThrowDeep();
  } catch (...) {
    stack = platform::CurrentExceptionStack();
  }
  // The exception's stack carries no header of its own, and without one ParseTrace would return no
  // frames. Passing false drops offset lines, so what resolves here comes from absolute addresses.
  Trace t = ParseTrace(TaskHeader(1) + "\n" + ResolveStack(stack, false));
  ASSERT_FALSE(t.Frames.empty()) << stack;
  const Frame& innermost = t.Frames.back();
  EXPECT_EQ(innermost.function, "ThrowDeep");
  EXPECT_EQ(innermost.module, "zorv::tracesite");
  EXPECT_EQ(innermost.filename, "zorvane/backend/internal/feedback/crash/trace_test.cpp");
  EXPECT_EQ(innermost.lineno, g_throw_line);
  EXPECT_TRUE(innermost.in_app);
}

TEST(ResolveStack, OffsetsResolveOnlyForTheSameBuild) {
  // A return address just past the start of Target, as a trace writes it.
  const uintptr_t pc = reinterpret_cast<uintptr_t>(&Target) + 1;
  std::ostringstream raw;
  // Offsets are taken from the load address, which can differ between runs: with a base of
  // 0x400000 and a pc of 0x401235 the line reads "@ +0x1235". The second line has no hexadecimal
  // digits and must add no frame.
  raw << "thread 3 [running]:\n@ +0x" << std::hex << (pc - ProgramBase()) << "\n@ +0xzz\n";
  Trace same = ParseTrace(ResolveStack(raw.str(), true));
  ASSERT_EQ(same.Frames.size(), 1u) << ResolveStack(raw.str(), true);
  EXPECT_EQ(same.Frames[0].function, "Target");
  EXPECT_TRUE(ParseTrace(ResolveStack(raw.str(), false)).Frames.empty());
}

TEST(TraceFile, OpenAndTakeRefuseLinksAndLeaveBlankFiles) {
  dbtest::TempDir dir;
  const fs::path target = dir.Path() / "elsewhere";
  { std::ofstream(target) << "precious"; }
  const fs::path link = dir.Path() / "zorv-crash.trace";
  fs::create_symlink(target, link);
  EXPECT_THROW(OpenTraceForAppend(link.string()), platform::Error);
  EXPECT_FALSE(TakenTrace::Take(link.string()).has_value());
  EXPECT_EQ(slurp(target), "precious");

  const fs::path fifo = dir.Path() / "fifo.trace";
  // Opening a FIFO for writing normally blocks until a reader appears, and none does here, so an
  // open that waited would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(OpenTraceForAppend(fifo.string()), platform::Error);  // refused, not waited on
  EXPECT_FALSE(TakenTrace::Take(fifo.string()).has_value());

  const fs::path trace = dir.Path() / "crash.trace";
  int fd = OpenTraceForAppend(trace.string());
  ::close(fd);
  struct stat st{};
  ASSERT_EQ(stat(trace.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  { std::ofstream(trace) << " \n\t\n"; }
  // A file of nothing but white space counts as holding no trace: nothing is taken, and its bytes
  // stay as they were.
  EXPECT_FALSE(TakenTrace::Take(trace.string()).has_value());
  EXPECT_EQ(slurp(trace), " \n\t\n");

  { std::ofstream(trace) << "fatal error: x\nbuild abc\n"; }
  {
    // The inner scope destroys the taken trace before the file size is read below, so the file has
    // to be empty once the object is gone, not earlier.
    auto taken = TakenTrace::Take(trace.string());
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->Text(), "fatal error: x\nbuild abc\n");
    EXPECT_EQ(TraceBuildID(taken->Text()), "abc");
  }
  EXPECT_EQ(fs::file_size(trace), 0u);
}

}  // namespace
}  // namespace zorv::feedback::crash
