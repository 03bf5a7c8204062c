#pragma once
// Stack traces for fault reports. The trace of an exception is taken where it
// is thrown, before unwinding removes the frames that matter: every throw in
// the process records the thrower's stack (a few microseconds, raw addresses
// only), and a catch block can ask for the trace of the exception it holds.

#include <string>

namespace zorv::platform {

// The stack of the calling thread, one frame a line, innermost first.
std::string StackText();

// Inside a catch block: the stack of the exception being handled as it was
// when the exception was thrown, one frame a line, innermost first. An
// exception that was thrown on another thread (and handed over as an
// exception_ptr) has no recorded stack here: the current stack stands in.
std::string CurrentExceptionStack();

}  // namespace zorv::platform
