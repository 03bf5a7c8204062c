#pragma once
// The refusal of a call to an outside service (a bank, a website, the
// language model, the mail server) when too many are already waiting for an
// answer, for the caller's household or for the whole server
// (platform::OutboundLimiter). WriteInternalError answers it
// 429 with its message, code "rate_limited" and Retry-After, unlogged.

#include <chrono>
#include <functional>
#include <utility>

#include "internal/platform/core/error.hpp"

namespace zorv::platform {

inline const ErrorCode ErrOutboundBusy{"too many calls to outside services are waiting", "OutboundBusy"};

// The payload of ErrOutboundBusy: the whole seconds after which asking again
// may succeed (at least 1).
struct RetryAfter {
  int seconds = 1;
};

// An outside call that goes in network steps (the mail client) tells each
// step it begins, with the most that step may take, to OutsideSteps::Begin.
// While an OutsideSteps lives, the steps begun on its thread go to its
// function: the place the call holds then names the end of its current step
// rather than that of the whole call (OutboundLimiter::Slot::FollowSteps).
class OutsideSteps {
 public:
  using OnStep = std::function<void(std::chrono::steady_clock::duration)>;
  explicit OutsideSteps(OnStep onStep) : previous_(std::exchange(current(), std::move(onStep))) {}
  ~OutsideSteps() { current() = std::move(previous_); }
  OutsideSteps(const OutsideSteps&) = delete;
  OutsideSteps& operator=(const OutsideSteps&) = delete;

  static void Begin(std::chrono::steady_clock::duration limit) {
    if (const OnStep& f = current()) f(limit);
  }

 private:
  static OnStep& current() {
    thread_local OnStep f;
    return f;
  }
  OnStep previous_;
};

}  // namespace zorv::platform
