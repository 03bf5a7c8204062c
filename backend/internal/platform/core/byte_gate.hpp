#pragma once
// A budget of bytes shared by work that takes memory in proportion to its
// input (statement files while they are read, images while they are
// decoded). Each piece of work holds a share, its expected peak, while it
// runs: large pieces take turns, first come first served, small ones go side
// by side, and a piece larger than the whole budget goes alone.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/platform/core/context.hpp"

namespace zorv::platform {

class ByteGate {
 public:
  // `budget`: the bytes held at once. `wait`: how long its users wait for a
  // turn by default (Wait()).
  explicit ByteGate(int64_t budget, std::chrono::milliseconds wait = {}) : budget_(budget), wait_(wait) {}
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

  // Waits, first come first served, until `bytes` fit beside the shares held
  // (more than the budget, or a negative size that stands for an unknown one,
  // takes all of it); none when `wait` passes or the context ends first.
  std::optional<Pass> Enter(const Context& ctx, int64_t bytes, std::chrono::milliseconds wait);
  [[nodiscard]] std::chrono::milliseconds Wait() const { return wait_; }

  // What tests observe: the bytes held, the shares inside and waiting now,
  // and the most that were ever inside at once.
  struct Counts {
    int64_t held = 0;
    int inside = 0;
    int waiting = 0;
    int mostInside = 0;
  };
  [[nodiscard]] Counts Observe();

 private:
  void leave(int64_t bytes);

  const int64_t budget_;
  const std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<uint64_t> waiting_;  // in order of arrival
  uint64_t next_ = 0;
  int64_t held_ = 0;
  int inside_ = 0;
  int mostInside_ = 0;
};

}  // namespace zorv::platform
