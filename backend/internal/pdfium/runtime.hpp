#pragma once
// The C++ side of our WebAssembly runtime: running generated code under a
// per-thread trap target. A trap (or an abort raised by a host function) ends
// the guarded call with a Trap value instead of bringing down the process.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zorv::pdfium::wasm {

// Why a guarded call ended early.
enum class TrapKind : std::uint8_t {
  kNone = 0,
  kOutOfBounds,
  kIntegerOverflow,
  kDivideByZero,
  kInvalidConversion,
  kUnreachable,
  kBadIndirectCall,
  kUncaughtException,
  kStackExhausted,
  kAbort,     // the guest called abort or failed an assertion
  kDeadline,  // the call ran past its deadline
};

struct Trap {
  TrapKind kind = TrapKind::kNone;
  std::string detail;  // extra words for kAbort
  explicit operator bool() const { return kind != TrapKind::kNone; }
  [[nodiscard]] std::string Message() const;
};

// Makes the runtime ready (idempotent, thread-safe).
void InitRuntime();

using Clock = std::chrono::steady_clock;

// Runs fn(arg) with this thread's trap target set. Returns an empty Trap when
// fn returned normally. Frames between this call and a trap are abandoned
// with longjmp, so fn must hold nothing that needs a destructor.
// Guarded calls may nest (a host function calling back into the guest); a
// trap always ends the outermost one, since the instance is lost either way.
//
// With a deadline, the call ends with kDeadline once it has passed: a
// watchdog thread then raises this thread's stack floor, so the next guest
// function the engine enters traps in its prologue. Guest code that loops
// without entering a function is not interrupted. A deadline already passed
// ends the call before fn runs.
Trap RunGuarded(void (*fn)(void*), void* arg, std::optional<Clock::time_point> deadline = std::nullopt) noexcept;

// Ends the running guarded call with kAbort and `detail`. Only valid inside
// RunGuarded (host functions); outside it the process would be in a state
// we cannot reason about, so it terminates.
[[noreturn]] void Abort(const char* detail) noexcept;

// Ends the running guarded call with the given trap kind.
[[noreturn]] void RaiseTrap(TrapKind kind) noexcept;

// Current wasm call depth of this thread (for tests).
std::uint32_t CallDepth() noexcept;
// Sets it back after a longjmp inside the guest's own setjmp emulation.
void SetCallDepth(std::uint32_t depth) noexcept;

// Limits the native stack that guarded calls on this thread may use to
// `bytes` (0: the thread's whole stack less a reserve). For tests.
void SetStackBudgetForTesting(std::size_t bytes) noexcept;

}  // namespace zorv::pdfium::wasm
