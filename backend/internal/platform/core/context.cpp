#include "internal/platform/core/context.hpp"

#include <functional>
#include <mutex>
#include <thread>

#include "internal/platform/core/error.hpp"

namespace zorv::platform {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::optional<std::stop_callback<std::function<void()>>> link;
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = s_->deadline;
  child->parent = s_;
  std::stop_source src = child->source;
  child->link.emplace(s_->source.get_token(), std::function<void()>([src]() mutable { src.request_stop(); }));
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

void Context::Cancel() const { s_->source.request_stop(); }

bool Context::Cancelled() const { return s_->source.stop_requested(); }

bool Context::Done() const { return Cancelled() || (s_->deadline && Clock::now() >= *s_->deadline); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = *s_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

std::stop_token Context::StopToken() const { return s_->source.get_token(); }

void Context::Check() const {
  if (Cancelled()) throw Error(ErrCanceled);
  if (s_->deadline && Clock::now() >= *s_->deadline) throw Error(ErrDeadlineExceeded);
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool capped = false;
  if (s_->deadline && *s_->deadline < until) {
    until = *s_->deadline;
    capped = true;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  bool stopped = cv.wait_until(lock, StopToken(), until, [] { return false; });
  (void)stopped;
  return !Cancelled() && !capped;
}

}  // namespace zorv::platform
