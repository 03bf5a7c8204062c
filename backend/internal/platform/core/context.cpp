/*
 * Implements contexts as shared states linked from child to parent. Cancelling travels down
 * through stop callbacks, while a deadline is copied into the child when it is made and is noticed
 * only by comparing it with the clock. A renewable context also keeps its step and its parent's
 * deadline, which Renew uses to move its own.
 */
#include "internal/platform/core/context.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "internal/platform/core/error.hpp"

namespace zorv::platform {

namespace {
constexpr Context::Clock::rep kNoDeadline = std::numeric_limits<Context::Clock::rep>::max();
}

struct Context::State {
  std::stop_source source;
  // The deadline's time since the clock's epoch; kNoDeadline when none.
  // Atomic: Renew may move it while another thread asks Done().
  std::atomic<Clock::rep> deadline{kNoDeadline};
  // WithRenewableTimeout: how far Renew moves the deadline, and the parent's
  // deadline, which it never passes.
  Clock::duration renew{};
  Clock::rep cap = kNoDeadline;
  std::shared_ptr<State> parent;
  std::optional<std::stop_callback<std::function<void()>>> link;

  [[nodiscard]] std::optional<Clock::time_point> Deadline() const {
    const Clock::rep d = deadline.load(std::memory_order_relaxed);
    if (d == kNoDeadline) return std::nullopt;
    return Clock::time_point(Clock::duration(d));
  }
  void SetDeadline(Clock::time_point t) { deadline.store(t.time_since_epoch().count(), std::memory_order_relaxed); }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline.store(s_->deadline.load(std::memory_order_relaxed), std::memory_order_relaxed);
  child->parent = s_;
  // The callback holds the stop source, not the child's state: the state owns the callback, so
  // holding it would form a cycle that is never freed. If the parent is already cancelled, the
  // callback runs at once and the child starts cancelled.
  std::stop_source src = child->source;
  child->link.emplace(s_->source.get_token(), std::function<void()>([src]() mutable { src.request_stop(); }));
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  if (auto d = c.s_->Deadline(); !d || deadline < *d) c.s_->SetDeadline(deadline);
  return c;
}

Context Context::WithRenewableTimeout(Clock::duration d) const {
  Context c = WithTimeout(d);
  c.s_->renew = d;
  // Without a parent deadline this is kNoDeadline, the largest value, so the min in Renew changes
  // nothing.
  c.s_->cap = s_->deadline.load(std::memory_order_relaxed);
  return c;
}

void Context::Renew() const {
  if (s_->renew == Clock::duration::zero()) return;
  Clock::rep next = (Clock::now() + s_->renew).time_since_epoch().count();
  // With a step of 30 s and a parent ending at 100 s, a call at 20 s moves the deadline to 50 s,
  // and one at 90 s to 100 s.
  s_->deadline.store(std::min(next, s_->cap), std::memory_order_relaxed);
}

void Context::Cancel() const { s_->source.request_stop(); }

bool Context::Cancelled() const { return s_->source.stop_requested(); }

bool Context::Done() const {
  if (Cancelled()) return true;
  auto d = s_->Deadline();
  return d && Clock::now() >= *d;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->Deadline(); }

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto d = s_->Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

std::stop_token Context::StopToken() const { return s_->source.get_token(); }

void Context::Check() const {
  // Cancellation is tested first, so a context both cancelled and past its deadline reports
  // ErrCanceled.
  if (Cancelled()) throw Error(ErrCanceled);
  if (auto d = s_->Deadline(); d && Clock::now() >= *d) throw Error(ErrDeadlineExceeded);
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool capped = false;
  if (auto d = s_->Deadline(); d && *d < until) {
    until = *d;
    capped = true;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is always false, so a spurious wake-up does not end the sleep; only the time or
  // a stop request does.
  bool stopped = cv.wait_until(lock, StopToken(), until, [] { return false; });
  (void)stopped;
  // A sleep cut short by the deadline lasts until that deadline and then returns false.
  return !Cancelled() && !capped;
}

}  // namespace zorv::platform
