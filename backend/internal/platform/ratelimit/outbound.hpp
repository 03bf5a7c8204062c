#pragma once
// Calls to outside services that may wait long for an answer (a bank's claim
// and first fetch, a website's icon) run inside their requests, on the
// server's handler threads. So that no outside service's slowness can hold
// those threads, each household may have only a few such calls waiting at a
// time, and all households together only a fixed share of the threads; a
// call beyond either bound is refused at once with ErrOutboundBusy
// (core/outbound_busy.hpp: 429 with Retry-After), never queued.
//
//   auto call = platform::OutboundCalls().Take(user.HouseholdID.String(), kClaimLimit);
//   ... the outside call ...   // the slot is given back when `call` goes

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zorv::platform {

// At most this many calls per household at once.
inline constexpr std::size_t kOutboundPerHousehold = 2;
// At most this many in all: a quarter of the server's 64 handler threads.
inline constexpr std::size_t kOutboundTotal = 16;

class OutboundLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  OutboundLimiter(std::size_t perHousehold, std::size_t total, std::function<Clock::time_point()> now = {});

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

   private:
    friend class OutboundLimiter;
    OutboundLimiter* owner_ = nullptr;
    std::string household_;
    std::uint64_t id_ = 0;
  };

  // A place for one call of `household` that may take up to `limit`. Throws
  // Error(ErrOutboundBusy) with a RetryAfter payload when the household or
  // the server has no place free: the seconds until the first call in the
  // way reaches its time limit.
  [[nodiscard]] Slot Take(std::string_view household, std::chrono::seconds limit);

  // Calls in flight: of one household, of all.
  [[nodiscard]] std::size_t InFlight(std::string_view household) const;
  [[nodiscard]] std::size_t InFlight() const;

 private:
  struct Held {
    std::uint64_t id;
    Clock::time_point ends;
  };
  void Give(const std::string& household, std::uint64_t id);

  const std::size_t perHousehold_;
  const std::size_t total_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<Held>> held_;
  std::size_t inFlight_ = 0;
  std::uint64_t nextID_ = 0;
};

// The process-wide limiter: kOutboundPerHousehold per household,
// kOutboundTotal in all.
OutboundLimiter& OutboundCalls();

}  // namespace zorv::platform
