#pragma once
// Context: cancellation and a deadline, passed as the first argument of every
// operation that may block. Copies share state; a child is cancelled when its
// parent is.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <stop_token>

namespace zorv::platform {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child that can be cancelled on its own (Cancel) and ends with its parent.
  [[nodiscard]] Context WithCancel() const;
  // A child with a deadline (the earlier of the parent's and this one).
  [[nodiscard]] Context WithDeadline(Clock::time_point deadline) const;
  [[nodiscard]] Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }
  // A child that ends `d` from now unless Renew() is called: each call moves
  // its deadline to `d` from then, never past the parent's. A limit on how
  // long work may go without progress rather than on the work as a whole.
  // (Children made from it keep the deadline it had when they were made.)
  [[nodiscard]] Context WithRenewableTimeout(Clock::duration d) const;
  // For a context made by WithRenewableTimeout: its deadline is now `d` from
  // now (at most its parent's). No effect on any other context.
  void Renew() const;

  // Cancels this context and its children (no effect on the parent).
  void Cancel() const;

  // True once cancelled or past the deadline.
  [[nodiscard]] bool Done() const;
  [[nodiscard]] bool Cancelled() const;  // cancelled explicitly (not by deadline)
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (nullopt: none).
  [[nodiscard]] std::optional<Clock::duration> Remaining() const;
  // Requested when this context (or an ancestor) is cancelled; deadlines do
  // not request it, use Done() or WaitFor for those.
  [[nodiscard]] std::stop_token StopToken() const;

  // Throws Error(ErrCanceled) or Error(ErrDeadlineExceeded) when done.
  void Check() const;

  // Sleeps up to `d`; returns false early when the context ends.
  bool WaitFor(Clock::duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace zorv::platform
