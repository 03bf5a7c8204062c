/*
 * Admits decodes in arrival order within a byte budget: Enter queues a ticket and waits until it
 * is first and its share fits; leave gives the share back.
 */
#include "internal/platform/image/decode_gate.hpp"

#include <algorithm>

namespace zorv::platform::image {

int64_t decodeCost(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return 0;
  // 300 × 200 pixels count as 9 * 60,000 + 4,096 = 544,096 bytes.
  return 9 * width * height + 4096;
}

std::optional<DecodeGate::Pass> DecodeGate::Enter(const Context& ctx, int64_t bytes, std::chrono::milliseconds wait) {
  // A larger request is cut to the whole budget, so it enters once held_ is 0 instead of never
  // fitting.
  const int64_t share = std::clamp<int64_t>(bytes, 0, budget_);
  auto deadline = std::chrono::steady_clock::now() + wait;
  if (const auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  std::unique_lock lock(mu_);
  const uint64_t me = next_++;
  waiting_.push_back(me);
  const bool in = cv_.wait_until(lock, ctx.StopToken(), deadline,
                                 [&] { return waiting_.front() == me && held_ + share <= budget_; });
  if (!in) {
    // A ticket left behind would reach the front and block all later ones.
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

DecodeGate::Counts DecodeGate::Observe() {
  std::lock_guard lock(mu_);
  return {held_, inside_, static_cast<int>(waiting_.size()), mostInside_};
}

void DecodeGate::leave(int64_t bytes) {
  {
    std::lock_guard lock(mu_);
    held_ -= bytes;
    --inside_;
  }
  // Wakes all, since only the front ticket may enter and notify_one could pick another.
  cv_.notify_all();
}

DecodeGate& sharedDecodeGate() {
  static DecodeGate gate(kDecodeBudget);
  return gate;
}

}  // namespace zorv::platform::image
