#pragma once
// How fast a client must take the answers it waits on before its connection
// may make room at the cap (httpserver.hpp).

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace zorv::platform::httpserve {

using Clock = std::chrono::steady_clock;

// How far a client waiting on an answer is ahead of the minimum send rate:
// it has paid for the wait up to `paid_until` (steady clock ticks) with the
// bytes counted so far. The bytes its side could take at once when the wait
// began (the first fill of its socket buffers: FirstFill) pay for the time
// until they were seen taken, never ahead of it, and what it takes beyond
// them ahead of the rate counts for at most kSendCreditCap: a client that
// takes its first bytes and then nothing is behind soon after the grace, a
// fast one within its window never is, and one that reads slowly and
// pauses now and then is not.
inline constexpr auto kSendCreditCap = std::chrono::seconds(15);

// The first fill of a wait that began at `since`, as known so far (`fill`),
// after a look at `now` that saw `taken` bytes taken and `window` bytes of
// window still advertised. A client's window opens while the first bytes
// arrive (an unread one with the kernel's default buffer advertises about
// 64 KB when the wait begins and swallows about twice that), so while the
// wait is young (kFirstFillSettles) what its side could take at once is
// what it has taken plus the window it still advertises, up to the window
// it advertised when the wait began (`start`) and as much again (64 KB at
// least). After that the fill stays: what a reader takes later is its
// reading. Fill bytes still pay for the time until they were seen taken, so
// a raised fill only takes away credit ahead: a fast reader that stops
// early loses at most the bounded raise of it.
inline constexpr auto kFirstFillSettles = std::chrono::seconds(2);
inline std::uint64_t FirstFill(std::uint64_t fill, std::uint64_t start, std::uint64_t taken, std::uint64_t window,
                               Clock::rep since, Clock::rep now) {
  if (now - since > std::chrono::duration_cast<Clock::duration>(kFirstFillSettles).count()) return fill;
  const std::uint64_t most = start + std::max<std::uint64_t>(start, std::uint64_t{64} << 10);
  return std::max(fill, std::min(taken + window, most));
}
struct SendPace {
  Clock::rep paid_until = 0;
  std::uint64_t counted = 0;

  // A wait that begins at `since` (the grace is paid for).
  void Begin(Clock::rep since, Clock::duration grace) { *this = {since + grace.count(), 0}; }
  // Counts what the client has taken by `now` of the wait, of which the
  // first `fill` bytes were the first fill; true when it has fallen behind
  // `rate` bytes a second. What it is behind stays owed.
  bool Behind(std::uint64_t taken, std::uint64_t fill, Clock::rep now, std::int64_t rate) {
    if (rate <= 0) return false;
    if (taken > counted) {
      const std::uint64_t in_fill = std::min(taken, fill) - std::min(counted, fill);
      const std::uint64_t beyond = taken - counted - in_fill;
      counted = taken;
      auto ticks = [rate](std::uint64_t bytes) {
        return static_cast<long double>(bytes) / static_cast<long double>(rate) *
               static_cast<long double>(Clock::period::den) / static_cast<long double>(Clock::period::num);
      };
      long double paid = static_cast<long double>(paid_until) + ticks(in_fill);
      paid = std::max(static_cast<long double>(paid_until), std::min(paid, static_cast<long double>(now)));
      paid += ticks(beyond);
      const Clock::rep cap = now + std::chrono::duration_cast<Clock::duration>(kSendCreditCap).count();
      paid_until = paid >= static_cast<long double>(cap) ? std::max(cap, paid_until) : static_cast<Clock::rep>(paid);
    }
    return paid_until < now;
  }
};

}  // namespace zorv::platform::httpserve
