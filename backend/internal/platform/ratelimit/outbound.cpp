#include "internal/platform/ratelimit/outbound.hpp"

#include <algorithm>
#include <utility>

#include "internal/platform/core/outbound_busy.hpp"

namespace zorv::platform {

namespace {

[[noreturn]] void Refuse(std::string what, std::chrono::steady_clock::duration wait) {
  const auto whole = std::chrono::ceil<std::chrono::seconds>(wait).count();
  const int seconds = static_cast<int>(std::clamp<std::int64_t>(whole, 1, 24 * 3600));
  throw Error(ErrOutboundBusy, what + "; try again in " + std::to_string(seconds) + " seconds")
      .WithPayload(RetryAfter{seconds});
}

}  // namespace

OutboundLimiter::OutboundLimiter(std::size_t perHousehold, std::size_t total, std::function<Clock::time_point()> now)
    : perHousehold_(perHousehold), total_(total), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

OutboundLimiter::Slot OutboundLimiter::Take(std::string_view household, std::chrono::seconds limit) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  auto firstEnd = [&](const std::vector<Held>& held) {
    Clock::time_point first = Clock::time_point::max();
    for (const Held& h : held) first = std::min(first, h.ends);
    return first;
  };
  std::string key(household);
  auto it = held_.find(key);
  if (it != held_.end() && it->second.size() >= perHousehold_) {
    Refuse("your household already has " + std::to_string(perHousehold_) +
               " requests waiting for an outside service (a bank or a website)",
           firstEnd(it->second) - now);
  }
  if (inFlight_ >= total_) {
    Clock::time_point first = Clock::time_point::max();
    for (const auto& [k, held] : held_) first = std::min(first, firstEnd(held));
    Refuse("the server is waiting for outside services (banks or websites) on too many requests", first - now);
  }
  Slot s;
  s.owner_ = this;
  s.household_ = key;
  s.id_ = ++nextID_;
  held_[key].push_back(Held{s.id_, now + limit});
  ++inFlight_;
  return s;
}

void OutboundLimiter::Give(const std::string& household, std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = held_.find(household);
  if (it == held_.end()) return;
  auto& held = it->second;
  auto h = std::find_if(held.begin(), held.end(), [id](const Held& x) { return x.id == id; });
  if (h == held.end()) return;
  held.erase(h);
  --inFlight_;
  if (held.empty()) held_.erase(it);
}

std::size_t OutboundLimiter::InFlight(std::string_view household) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(std::string(household));
  return it == held_.end() ? 0 : it->second.size();
}

std::size_t OutboundLimiter::InFlight() const {
  std::lock_guard lock(mu_);
  return inFlight_;
}

OutboundLimiter::Slot::Slot(Slot&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), household_(std::move(o.household_)), id_(o.id_) {}

OutboundLimiter::Slot& OutboundLimiter::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = std::exchange(o.owner_, nullptr);
    household_ = std::move(o.household_);
    id_ = o.id_;
  }
  return *this;
}

void OutboundLimiter::Slot::Release() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->Give(household_, id_);
}

OutboundLimiter& OutboundCalls() {
  static OutboundLimiter* limiter = new OutboundLimiter(kOutboundPerHousehold, kOutboundTotal);  // NOLINT: lives as long as the process
  return *limiter;
}

}  // namespace zorv::platform
