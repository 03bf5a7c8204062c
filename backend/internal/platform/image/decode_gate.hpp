#pragma once
// Bounds the memory that image decodes take across requests. Decoding an
// image of w × h pixels takes a few bytes per pixel at its peak (the
// decoder's inflated rows beside its RGBA output), so a 30-megapixel icon
// upload takes about 240 MB for the moment it is decoded. Each decode holds a
// share of one process-wide byte budget, its estimated peak, while it runs:
// large images take turns, first come first served, while small ones go
// side by side; one that waits too long is refused as busy (503 with
// Retry-After) instead of stacking its memory on the others'.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/platform/core/context.hpp"
#include "internal/platform/core/error.hpp"

namespace zorv::platform::image {

// The message of a decode refused because it waited its limit: an error of
// ErrTryLater (503 with Retry-After kDecodeRetrySeconds).
inline constexpr const char* kDecodeBusyMessage = "too many images are being decoded at once; try again shortly";

// The bytes a decode of `width` × `height` pixels is counted for: its peak
// in the worst of the accepted formats (a GIF's canvas, background and
// history; a PNG's inflated rows beside its RGBA output).
int64_t decodeCost(int64_t width, int64_t height);

// The process's budget: one image of the largest size the icon pipeline
// decodes (30,000,000 pixels) at a time, or many small ones.
inline constexpr int64_t kDecodeBudget = int64_t{9} * 30'000'000 + (16 << 20);
// How long a decode waits for its turn before it is refused as busy: eight
// of the largest images, one after another, all finish within it.
inline constexpr std::chrono::seconds kDecodeWait{60};
// Retry-After of the busy refusal.
inline constexpr int kDecodeRetrySeconds = 5;

class DecodeGate {
 public:
  // `wait`: how long a decode waits for its turn before it is refused.
  explicit DecodeGate(int64_t budget, std::chrono::milliseconds wait = kDecodeWait) : budget_(budget), wait_(wait) {}
  DecodeGate(const DecodeGate&) = delete;
  DecodeGate& operator=(const DecodeGate&) = delete;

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
    friend class DecodeGate;
    Pass(DecodeGate* gate, int64_t bytes) : gate_(gate), bytes_(bytes) {}
    void leave() {
      if (gate_) std::exchange(gate_, nullptr)->leave(bytes_);
    }
    DecodeGate* gate_;
    int64_t bytes_;
  };

  // Waits, first come first served, until `bytes` fit beside the decodes
  // running (more than the budget takes all of it and goes alone); none when
  // `wait` passes or the context ends first.
  std::optional<Pass> Enter(const Context& ctx, int64_t bytes, std::chrono::milliseconds wait);
  [[nodiscard]] std::chrono::milliseconds Wait() const { return wait_; }

  // What tests observe: the bytes held, the decodes inside and waiting now,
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

// The gate of every decode in the process (kDecodeBudget).
DecodeGate& sharedDecodeGate();

}  // namespace zorv::platform::image
