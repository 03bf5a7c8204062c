#pragma once
// Turns at a kind of work that only a few callers should do at once: a
// caller beyond the limit waits until a turn is given back. The listings of
// every row of an account, an envelope or a book each keep a core busy (the
// database's side and ours) for as long as they read; left to run side by
// side in the dozens they take the machine from the short requests beside
// them, whose answers then wait on the processor instead of on their own
// work. Free turns go round the households waiting (a FairLine), so that
// one household's many listings never keep another's one behind them all.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <stop_token>
#include <thread>

#include "internal/platform/core/context.hpp"
#include "internal/platform/core/fair_line.hpp"

namespace zorv::transactions {

class Turns {
 public:
  // At most `most` turns at once (one when zero).
  explicit Turns(size_t most) : most_(std::max<size_t>(1, most)) {}
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Half the machine's processors: the other half stays for everything else.
  static size_t HalfTheProcessors() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

  // A turn taken; given back when it goes.
  class Turn {
   public:
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { owner_.Give(); }

   private:
    friend class Turns;
    explicit Turn(Turns& owner) : owner_(owner) {}
    Turns& owner_;
  };

  // Waits for a turn for `party`. Throws what ctx.Check() throws when the
  // context ends first; the caller then leaves the line.
  [[nodiscard]] Turn Take(const platform::Context& ctx, std::string party = {}) {
    std::unique_lock lock(mu_);
    const uint64_t mine = next_++;
    line_.Push(party, mine);
    auto mayRun = [&] { return running_ < most_ && line_.Front() == mine; };
    const std::stop_token stop = ctx.StopToken();
    const auto deadline = ctx.Deadline();
    for (;;) {
      const bool ready = deadline ? changed_.wait_until(lock, stop, *deadline, mayRun) : changed_.wait(lock, stop, mayRun);
      if (ctx.Done()) {
        line_.RemoveIf(party, [&](uint64_t ticket) { return ticket == mine; });
        changed_.notify_all();  // the next in line may now be at the front
        lock.unlock();
        ctx.Check();  // throws: the context has ended
      }
      if (ready) break;
    }
    line_.Take();
    ++running_;
    changed_.notify_all();  // the next in line may run too when a turn is free
    return Turn(*this);
  }

  // Turns held now; for tests.
  size_t Running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  // Callers waiting now; for tests.
  size_t Waiting() {
    std::lock_guard lock(mu_);
    return line_.Size();
  }

 private:
  void Give() {
    std::lock_guard lock(mu_);
    --running_;
    changed_.notify_all();
  }

  const size_t most_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  // The waiting callers' tickets, by party.
  platform::FairLine<uint64_t> line_;
  uint64_t next_ = 0;
  size_t running_ = 0;
};

}  // namespace zorv::transactions
