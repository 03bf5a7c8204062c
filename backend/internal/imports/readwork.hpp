#pragma once
// The work of reading one statement: the readers count their steps (about
// one per byte, line or element they visit) and every few thousand steps
// check the context of the request they serve, so a reading whose client has
// gone, or whose deadline has passed, stops within a bounded amount of work
// by throwing the context's error (platform::ErrCanceled or
// platform::ErrDeadlineExceeded). The count also lets tests and the fuzz
// targets bound the work per byte of input without timing anything.

#include <cstdint>

#include "internal/platform/core/context.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/core/try_later.hpp"

namespace zorv::imports {

class readWork {
 public:
  // Steps between two checks of the context: a few microseconds of reading.
  static constexpr uint64_t kCheckEvery = 1 << 14;

  // A reading that no request can cancel.
  readWork() : readWork(platform::Context::Background()) {}
  explicit readWork(platform::Context ctx) : ctx_(std::move(ctx)) {}

  // Counts `n` steps; throws the context's error when it has ended.
  void Step(uint64_t n = 1) {
    steps_ += n;
    if (steps_ >= nextCheck_) {
      nextCheck_ = steps_ + kCheckEvery;
      ctx_.Check();
    }
  }
  [[nodiscard]] uint64_t Steps() const { return steps_; }
  [[nodiscard]] const platform::Context& Ctx() const { return ctx_; }

 private:
  platform::Context ctx_;
  uint64_t steps_ = 0;
  uint64_t nextCheck_ = kCheckEvery;
};

// The reading stopped because the context ended, not because of what it
// read: such an error goes on as it is, never as an unreadable file.
inline bool contextEnded(const platform::Error& e) {
  return e.Is(platform::ErrCanceled) || e.Is(platform::ErrDeadlineExceeded);
}

// True when the work failed for nothing in the request: its context ended,
// or the server was too busy to do it now (platform::ErrTryLater). Such an
// error goes up as it is, never as the file's fault.
inline bool notTheRequests(const platform::Error& e) { return contextEnded(e) || e.Is(platform::ErrTryLater); }

}  // namespace zorv::imports
