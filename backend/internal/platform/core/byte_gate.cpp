/*
 * Admits work against a byte budget, with parties taking turns. Enter takes a share at once,
 * refuses, or queues a ticket and waits until that ticket leads the front party's line and its
 * share fits. The Pass it returns gives the share back through leave, which wakes the waiters to
 * test again. mu_ guards the counters and queues.
 */
#include "internal/platform/core/byte_gate.hpp"

#include <algorithm>

namespace zorv::platform {

bool ByteGate::mayWait(std::string_view party) const {
  const auto line = lines_.find(party);
  const int own = line == lines_.end() ? 0 : static_cast<int>(line->second.size());
  if (limits_.waiting > 0 && waiting_ >= limits_.waiting) return false;
  // With limits {8, 2, 4}, a party with one piece waiting may queue a second while three wait in
  // all, but not once four do.
  if (limits_.waitingEach > 0 && own >= limits_.waitingEach) return false;
  return !(limits_.secondBelow > 0 && own > 0 && waiting_ >= limits_.secondBelow);
}

bool ByteGate::isNext(uint64_t ticket) const { return !turns_.empty() && turns_.front()->second.front() == ticket; }

std::optional<ByteGate::Pass> ByteGate::Enter(const Context& ctx, int64_t bytes, std::chrono::milliseconds wait,
                                              std::string_view party) {
  const int64_t share = bytes < 0 ? budget_ : std::min(bytes, budget_);
  auto deadline = std::chrono::steady_clock::now() + wait;
  if (const auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  std::unique_lock lock(mu_);
  auto admit = [&] {
    held_ += share;
    mostInside_ = std::max(mostInside_, ++inside_);
    return Pass(this, share);
  };
  if (turns_.empty() && held_ + share <= budget_) return admit();
  if (!mayWait(party)) {
    ++refused_;
    return std::nullopt;
  }
  const uint64_t me = next_++;
  auto line = lines_.try_emplace(std::string(party)).first;
  // A party stands in turns_ once, while its line has tickets. Map iterators stay valid as other
  // parties come and go.
  if (line->second.empty()) turns_.push_back(line);
  line->second.push_back(me);
  ++waiting_;
  const bool in = cv_.wait_until(lock, ctx.StopToken(), deadline, [&] { return isNext(me) && held_ + share <= budget_; });
  --waiting_;
  if (in) {
    // The party's turn is taken: it comes again after the others waiting.
    turns_.pop_front();
    line->second.pop_front();
    if (!line->second.empty()) turns_.push_back(line);
  } else {
    // A piece that gives up may stand anywhere in its line, so it is searched for. The turn must
    // go before the line is erased, or turns_ would keep a dangling iterator.
    line->second.erase(std::find(line->second.begin(), line->second.end(), me));
    if (line->second.empty()) turns_.erase(std::find(turns_.begin(), turns_.end(), line));
  }
  if (line->second.empty()) lines_.erase(line);
  std::optional<Pass> pass;
  if (in) pass.emplace(admit());
  lock.unlock();
  cv_.notify_all();  // the next in line may be first now, or fit beside this one
  return pass;
}

ByteGate::Counts ByteGate::Observe() {
  std::lock_guard lock(mu_);
  return {held_, inside_, waiting_, mostInside_, refused_};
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
