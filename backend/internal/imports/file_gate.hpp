#pragma once
// Bounds the memory that statement files take while they are read, parsed
// and staged. Handling a file of n bytes takes a small multiple of n, so each
// request holds a share of a byte budget, the size of its body, until its
// handler is done: large uploads at the same time take turns instead of
// adding up.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/platform/core/context.hpp"

namespace zorv::imports {

class fileGate {
 public:
  // `budget`: the bytes of files handled at once (a larger file takes all of
  // it and goes alone).
  explicit fileGate(int64_t budget) : budget_(budget) {}
  fileGate(const fileGate&) = delete;
  fileGate& operator=(const fileGate&) = delete;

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
    friend class fileGate;
    Pass(fileGate* gate, int64_t bytes) : gate_(gate), bytes_(bytes) {}
    void leave() {
      if (gate_) std::exchange(gate_, nullptr)->leave(bytes_);
    }
    fileGate* gate_;
    int64_t bytes_;
  };

  // Waits, first come first served, until a file of `bytes` fits (a
  // negative size stands for an unknown one, which takes the whole budget);
  // none when `wait` passes or the context ends first.
  std::optional<Pass> Enter(const platform::Context& ctx, int64_t bytes, std::chrono::milliseconds wait);

  // The bytes held now; for tests.
  [[nodiscard]] int64_t Held();

 private:
  void leave(int64_t bytes);

  const int64_t budget_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<uint64_t> waiting_;  // in order of arrival
  uint64_t next_ = 0;
  int64_t held_ = 0;
};

}  // namespace zorv::imports
