#pragma once
// A budget of bytes shared by work that takes memory in proportion to its
// input (statement files while they are read, images while they are
// decoded). Each piece of work holds a share, its expected peak, while it
// runs: large pieces take turns, small ones go side by side, and a piece
// larger than the whole budget goes alone.
//
// A piece that waits for its turn waits on a handler thread, so the waiting
// is bounded (ByteGateLimits): by party (a household) and in all, and a
// piece past the bounds is refused at once instead of queued. The parties
// take turns: the next piece in is the oldest of the party whose turn it
// is, so one party's many pieces never keep another's waiting longer than a
// turn of each party ahead of it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/core/context.hpp"

namespace zorv::platform {

// How many pieces may wait for their turn at once (0: no bound).
struct ByteGateLimits {
  int waiting = 0;        // in all
  int waitingEach = 0;    // of one party
  int secondBelow = 0;    // a party's pieces beyond its first only while fewer than this many wait in all
};

// The bounds of the server's gates: of its 64 handler threads at most eight
// wait at one gate, at most two of one household, and a household's second
// only while fewer than four wait, so that a busy household never takes the
// place of one that has none waiting.
inline constexpr ByteGateLimits kHandlerWaitingLimits{8, 2, 4};

class ByteGate {
 public:
  // `budget`: the bytes held at once. `wait`: how long its users wait for a
  // turn by default (Wait()).
  explicit ByteGate(int64_t budget, std::chrono::milliseconds wait = {}, ByteGateLimits limits = {})
      : budget_(budget), wait_(wait), limits_(limits) {}
  ByteGate(const ByteGate&) = delete;
  ByteGate& operator=(const ByteGate&) = delete;

  // A share of the budget, held until it goes.
  class Pass {
   public:
    Pass(Pass&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), bytes_(o.bytes_) {}
    Pass& operator=(Pass&& o) noexcept {
      if (this != &o) {
        leave();
        gate_ = std::exchange(o.gate_, nullptr);
        bytes_ = o.bytes_;
      }
      return *this;
    }
    ~Pass() { leave(); }

   private:
    friend class ByteGate;
    Pass(ByteGate* gate, int64_t bytes) : gate_(gate), bytes_(bytes) {}
    void leave() {
      if (gate_) std::exchange(gate_, nullptr)->leave(bytes_);
    }
    ByteGate* gate_;
    int64_t bytes_;
  };

  // A share of `bytes` for `party` (more than the budget, or a negative
  // size that stands for an unknown one, takes all of it): at once when
  // nobody waits and it fits, else after waiting its turn. None at once
  // when the limits leave no place to wait, or when `wait` passes or the
  // context ends first.
  std::optional<Pass> Enter(const Context& ctx, int64_t bytes, std::chrono::milliseconds wait,
                            std::string_view party = {});
  [[nodiscard]] std::chrono::milliseconds Wait() const { return wait_; }

  // What tests observe: the bytes held, the shares inside and waiting now,
  // the most that were ever inside at once, and the pieces refused at once.
  struct Counts {
    int64_t held = 0;
    int inside = 0;
    int waiting = 0;
    int mostInside = 0;
    int refused = 0;
  };
  [[nodiscard]] Counts Observe();

 private:
  // Each party's waiting pieces, oldest first.
  using Lines = std::map<std::string, std::deque<uint64_t>, std::less<>>;

  void leave(int64_t bytes);
  // Under mu_.
  [[nodiscard]] bool mayWait(std::string_view party) const;
  [[nodiscard]] bool isNext(uint64_t ticket) const;

  const int64_t budget_;
  const std::chrono::milliseconds wait_;
  const ByteGateLimits limits_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  Lines lines_;
  std::deque<Lines::iterator> turns_;  // the parties with pieces waiting, in the order of their turns
  int waiting_ = 0;
  uint64_t next_ = 0;
  int64_t held_ = 0;
  int inside_ = 0;
  int mostInside_ = 0;
  int refused_ = 0;
};

}  // namespace zorv::platform
