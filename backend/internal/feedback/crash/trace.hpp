#pragma once
// Printed stack traces: the text form in which a fault's stack reaches the
// reporter, the parser that turns it into frames, and the resolution of raw
// return addresses (of this process, or of a trace left by an earlier run of
// the same program) into that form.
//
// The printed form, one task after the reason lines:
//   panic: std::runtime_error("...")          or   fatal error: SIGSEGV: segmentation violation
//   thread 1 [running]:
//   zorv::feedback::Handler::devPanic(...)
//   \t/src/backend/internal/feedback/devroutes.cpp:41 +0x1c
//   ...                                       (a blank line ends the task)

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/feedback/crash/event.hpp"

namespace zorv::feedback::crash {

// The prefix of the run time's own faults, and the type they are reported as.
inline constexpr std::string_view kRuntimeFaultPrefix = "runtime error: ";
inline constexpr std::string_view kRuntimeErrorType = "RuntimeError";

struct Trace {
  std::string Reason;  // "panic", "fatal error" or empty
  std::string ValueType;
  std::string Value;
  std::vector<Frame> Frames;  // outermost first
};

Trace ParseTrace(std::string_view text);

// Whether a line is the header of a task ("thread 7 [running]:").
bool IsTaskHeader(std::string_view line);
// The header of task `n` as the printed form writes it.
std::string TaskHeader(uint64_t n);

// Resolves a stack text: each line that carries a raw address is replaced by
// the function and file lines of what lies there (inlined calls as frames of
// their own), and other lines stay. Absolute addresses are those of
// backtrace_symbols ("prog(+0x1a) [0x4011fa]"); lines "@ +0x<offset>" are
// offsets into this program, taken only when `offsets_are_ours` (a trace of
// the same build), else dropped. An address with no known function is dropped.
std::string ResolveStack(std::string_view text, bool offsets_are_ours);

// The frames of the calling thread's stack, outermost first, without the
// reporting frames; `skip` more levels above the caller are left out.
std::vector<Frame> CallerFrames(int skip);

// The identity of this program's build (GNU build id, hexadecimal), empty
// when it has none.
const std::string& BuildID();
// Where this program is loaded: offsets in a trace are relative to it.
uintptr_t ProgramBase();
// The addresses the program's own code and data occupy: [first, second).
std::pair<uintptr_t, uintptr_t> ProgramRange();

}  // namespace zorv::feedback::crash
