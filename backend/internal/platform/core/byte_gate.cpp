#include "internal/platform/core/byte_gate.hpp"

#include <algorithm>

namespace zorv::platform {

std::optional<ByteGate::Pass> ByteGate::Enter(const Context& ctx, int64_t bytes, std::chrono::milliseconds wait) {
  const int64_t share = bytes < 0 ? budget_ : std::min(bytes, budget_);
  auto deadline = std::chrono::steady_clock::now() + wait;
  if (const auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  std::unique_lock lock(mu_);
  const uint64_t me = next_++;
  waiting_.push_back(me);
  const bool in = cv_.wait_until(lock, ctx.StopToken(), deadline,
                                 [&] { return waiting_.front() == me && held_ + share <= budget_; });
  if (!in) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), me));
    lock.unlock();
    cv_.notify_all();  // the next in line may be first now
    return std::nullopt;
  }
  waiting_.pop_front();
  held_ += share;
  mostInside_ = std::max(mostInside_, ++inside_);
  lock.unlock();
  cv_.notify_all();  // the next in line may fit beside this one
  return Pass(this, share);
}

ByteGate::Counts ByteGate::Observe() {
  std::lock_guard lock(mu_);
  return {held_, inside_, static_cast<int>(waiting_.size()), mostInside_};
}

void ByteGate::leave(int64_t bytes) {
  {
    std::lock_guard lock(mu_);
    held_ -= bytes;
    --inside_;
  }
  cv_.notify_all();
}

}  // namespace zorv::platform
