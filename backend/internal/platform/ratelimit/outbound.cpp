#include "internal/platform/ratelimit/outbound.hpp"

#include <algorithm>
#include <utility>

#include "internal/platform/core/outbound_busy.hpp"

namespace zorv::platform {

namespace {

// What cannot happen now, in the words of the call.
std::string_view Unable(OutsideCall call) {
  switch (call) {
    case OutsideCall::BankConnect:
      return "the bank cannot be reached now";
    case OutsideCall::WebsiteIcon:
      return "the website cannot be reached now";
    case OutsideCall::ModelProposal:
      return "the language model cannot be asked now";
    case OutsideCall::Mail:
      return "the e-mail cannot be sent now";
  }
  return "the outside service cannot be reached now";
}

[[noreturn]] void Refuse(OutsideCall call, const std::string& why, std::chrono::steady_clock::duration wait) {
  const auto whole = std::chrono::ceil<std::chrono::seconds>(wait).count();
  const int seconds = static_cast<int>(std::clamp<std::int64_t>(whole, 1, 24 * 3600));
  throw Error(ErrOutboundBusy,
              std::string(Unable(call)) + ": " + why + "; try again in " + std::to_string(seconds) + " seconds")
      .WithPayload(RetryAfter{seconds});
}

}  // namespace

OutboundLimiter::OutboundLimiter(std::size_t perHousehold, std::size_t total, std::size_t sharedBelow,
                                 std::function<Clock::time_point()> now)
    : perHousehold_(perHousehold),
      total_(total),
      sharedBelow_(sharedBelow),
      now_(now ? std::move(now) : [] { return Clock::now(); }) {}

std::optional<OutboundLimiter::Refusal> OutboundLimiter::refusal(const std::string& household) const {
  std::vector<Clock::time_point> own;
  if (auto it = held_.find(household); it != held_.end()) {
    for (const Held& h : it->second) own.push_back(h.ends);
  }
  std::sort(own.begin(), own.end());
  auto all = [&] {
    std::vector<Clock::time_point> ends;
    ends.reserve(inFlight_);
    for (const auto& [k, held] : held_) {
      for (const Held& h : held) ends.push_back(h.ends);
    }
    std::sort(ends.begin(), ends.end());
    return ends;
  };
  if (own.size() >= perHousehold_) {
    return Refusal{
        "your household already has " + std::to_string(own.size()) + " requests waiting for outside services",
        own[own.size() - perHousehold_]};
  }
  if (inFlight_ >= total_) {
    return Refusal{"the server is waiting for outside services on too many requests", all()[inFlight_ - total_]};
  }
  if (!own.empty() && inFlight_ >= sharedBelow_) {
    // Free again once the household's own calls have ended, or once enough
    // calls of any household have.
    return Refusal{
        "your household already has a request waiting for an outside service while the server waits on many others",
        std::min(own.back(), all()[inFlight_ - sharedBelow_])};
  }
  return std::nullopt;
}

OutboundLimiter::Slot OutboundLimiter::admit(const std::string& household, Clock::time_point ends) {
  Slot s;
  s.owner_ = this;
  s.household_ = household;
  s.id_ = ++nextID_;
  held_[household].push_back(Held{s.id_, ends});
  ++inFlight_;
  return s;
}

OutboundLimiter::Slot OutboundLimiter::Take(std::string_view household, OutsideCall call, std::chrono::seconds limit) {
  const Clock::time_point now = now_();
  const std::string key(household);
  std::lock_guard lock(mu_);
  if (auto no = refusal(key)) Refuse(call, no->why, no->frees - now);
  return admit(key, now + limit);
}

OutboundLimiter::Slot OutboundLimiter::Await(const Context& ctx, std::string_view household,
                                             std::chrono::seconds limit) {
  const std::string key(household);
  std::unique_lock lock(mu_);
  auto free = [&] { return !refusal(key).has_value(); };
  if (const auto deadline = ctx.Deadline()) {
    freed_.wait_until(lock, ctx.StopToken(), *deadline, free);
  } else {
    freed_.wait(lock, ctx.StopToken(), free);
  }
  if (!free()) {
    lock.unlock();
    ctx.Check();
    throw Error(ErrDeadlineExceeded);
  }
  return admit(key, now_() + limit);
}

void OutboundLimiter::Give(const std::string& household, std::uint64_t id) {
  {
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
  freed_.notify_all();
}

void OutboundLimiter::Renew(const std::string& household, std::uint64_t id, Clock::duration limit) {
  const Clock::time_point ends = now_() + limit;
  std::lock_guard lock(mu_);
  auto it = held_.find(household);
  if (it == held_.end()) return;
  for (Held& h : it->second) {
    if (h.id == id) h.ends = ends;
  }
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

void OutboundLimiter::Slot::Renew(std::chrono::seconds limit) {
  if (owner_ != nullptr) owner_->Renew(household_, id_, limit);
}

OutsideSteps OutboundLimiter::Slot::FollowSteps() const {
  return OutsideSteps([owner = owner_, household = household_, id = id_](Clock::duration limit) {
    if (owner != nullptr) owner->Renew(household, id, limit);
  });
}

OutboundLimiter& OutboundCalls() {
  static OutboundLimiter* limiter =  // NOLINT: lives as long as the process
      new OutboundLimiter(kOutboundPerHousehold, kOutboundTotal, kOutboundSharedBelow);
  return *limiter;
}

}  // namespace zorv::platform
