#pragma once
// Calls to outside services that may wait long for an answer (a bank's claim
// and first fetch, a website's icon, the language model, the mail server)
// run inside their requests, on the server's handler threads. So that no
// outside service's slowness can hold those threads, each such call holds a
// place while it lasts, and the places are bounded:
//
//   - all households together hold at most kOutboundTotal places, half of
//     the server's 64 handler threads: the other half always stays for the
//     requests that call nothing outside;
//   - a household holds at most kOutboundPerHousehold places, and a place
//     beyond its first only while fewer than kOutboundSharedBelow are held
//     in all, so that a few busy households never take the places of those
//     that hold none (eight households with two places each leave sixteen
//     first places for the others).
//
// A request beyond the bounds is refused at once with ErrOutboundBusy
// (core/outbound_busy.hpp: 429 with Retry-After), never queued; work that
// is no member's request (the digest runner) may wait for a place instead.
// A request takes its place only after everything it can check without the
// outside service has been checked, so a refused request was a valid one.
//
//   auto calls = platform::OutboundCalls().For(user.HouseholdID.String());
//   ... checks ...
//   auto place = calls.Take(platform::OutsideCall::WebsiteIcon, kFetchLimit);
//   ... the outside call ...   // the place is given back when `place` goes

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/core/context.hpp"
#include "internal/platform/core/outbound_busy.hpp"

namespace zorv::platform {

// At most this many calls per household at once.
inline constexpr std::size_t kOutboundPerHousehold = 2;
// At most this many in all: half of the server's 64 handler threads.
inline constexpr std::size_t kOutboundTotal = 32;
// A household's places beyond its first only while fewer than this many
// are held in all.
inline constexpr std::size_t kOutboundSharedBelow = 16;

// What an outside call does; a refusal names it.
enum class OutsideCall {
  BankConnect,    // the claim of a setup token and the first fetch
  WebsiteIcon,    // a website's icon
  ModelProposal,  // the language model's profile proposal
  Mail,           // one e-mail through the mail server
};

class OutboundLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // `sharedBelow`: a household's places beyond its first only while fewer
  // than this many are held in all (`total` or more: no such rule).
  OutboundLimiter(std::size_t perHousehold, std::size_t total, std::size_t sharedBelow,
                  std::function<Clock::time_point()> now = {});

  // A taken place; given back when it goes.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept;
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }
    void Release();
    // The call goes on to its next step, which ends at the latest `limit`
    // from now: the time a refusal names is counted from here.
    void Renew(std::chrono::seconds limit);
    // While the answer lives, each step the call begins on this thread (see
    // OutsideSteps) renews the place for that step's limit.
    [[nodiscard]] OutsideSteps FollowSteps() const;
    // Calls `f` while following its steps (FollowSteps for the length of the
    // call) and gives back what it returns; what it throws goes on as it is.
    //   place.Follow([&] { mailer_->Send(to, subject, body); });
    template <class F>
    decltype(auto) Follow(F&& f) const {
      const OutsideSteps steps = FollowSteps();
      return std::forward<F>(f)();
    }
    [[nodiscard]] bool Held() const { return owner_ != nullptr; }

   private:
    friend class OutboundLimiter;
    OutboundLimiter* owner_ = nullptr;
    std::string household_;
    std::uint64_t id_ = 0;
  };

  // A place for one call of `household` that may take up to `limit`. Throws
  // Error(ErrOutboundBusy) with a RetryAfter payload when the bounds leave
  // none: the seconds until the first place in the way reaches its time
  // limit (at least 1), in a message that names `call`.
  [[nodiscard]] Slot Take(std::string_view household, OutsideCall call, std::chrono::seconds limit);

  // The same, waiting for a place instead of refusing; throws the context's
  // error when it ends first. For work that holds no handler thread.
  [[nodiscard]] Slot Await(const Context& ctx, std::string_view household, std::chrono::seconds limit);

  // The bound as one household meets it.
  class Household {
   public:
    Household(OutboundLimiter& limiter, std::string household) : limiter_(&limiter), household_(std::move(household)) {}
    [[nodiscard]] Slot Take(OutsideCall call, std::chrono::seconds limit) const {
      return limiter_->Take(household_, call, limit);
    }
    [[nodiscard]] const std::string& ID() const { return household_; }

   private:
    OutboundLimiter* limiter_;
    std::string household_;
  };
  [[nodiscard]] Household For(std::string household) { return Household(*this, std::move(household)); }

  // Calls in flight: of one household, of all.
  [[nodiscard]] std::size_t InFlight(std::string_view household) const;
  [[nodiscard]] std::size_t InFlight() const;

 private:
  struct Held {
    std::uint64_t id;
    Clock::time_point ends;
  };
  // Why `household` may not take a place now, with the time until the first
  // place in the way ends; nothing when it may. Under mu_.
  struct Refusal {
    std::string why;
    Clock::time_point frees;
  };
  [[nodiscard]] std::optional<Refusal> refusal(const std::string& household) const;
  Slot admit(const std::string& household, Clock::time_point ends);
  void Give(const std::string& household, std::uint64_t id);
  void Renew(const std::string& household, std::uint64_t id, Clock::duration limit);

  const std::size_t perHousehold_;
  const std::size_t total_;
  const std::size_t sharedBelow_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::condition_variable_any freed_;
  std::unordered_map<std::string, std::vector<Held>> held_;
  std::size_t inFlight_ = 0;
  std::uint64_t nextID_ = 0;
};

// The process-wide limiter: kOutboundPerHousehold per household,
// kOutboundTotal in all, further places below kOutboundSharedBelow.
OutboundLimiter& OutboundCalls();

}  // namespace zorv::platform
