#pragma once
// A bound on failed attempts per key (a sign-in's account), whatever address
// they come from: a few checks run freely, then each failure makes the key
// wait, for a time that doubles with every failure up to a ceiling.
// During a wait no attempt of the key is checked at all, so a right answer
// sent during it is refused like a wrong one and the wait tells nothing.
//
//   FailureBound bound;                       // the sign-in numbers
//   FailureBound::Ticket t = bound.Admit(key, now);
//   if (!t) return refuse(t.Wait());          // 429, Retry-After
//   if (checked_ok) t.Succeeded(); else if (auto w = t.Failed(now, known)) log(*w);
//
// Every check must hold a ticket, and a key's free failures are shared among
// the checks in flight: however many requests race, no more checks run than
// failures are left before the wait. The counts live in memory only, so a
// restart forgets them.
//
// A failure may tell that its key is one worth keeping (a sign-in's address
// that belongs to an account): such a key's count is never dropped to make
// room. When the memory is full, the other keys go first; when only kept
// keys are left, a new key is refused rather than any kept one forgotten.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace zorv::platform {

class FailureBound {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Duration = std::chrono::system_clock::duration;

  struct Policy {
    // Checks before the first wait: the failure of the last of them starts
    // it (at least 1).
    int free_failures = 5;
    // That first wait; each further failure doubles it.
    Duration first_wait = std::chrono::minutes(1);
    Duration longest_wait = std::chrono::minutes(5);
    // A key whose last failure is this old, and whose wait is over, starts
    // again with all its free failures.
    Duration forget_after = std::chrono::hours(1);
    // The most keys kept. Past it a new key makes room by dropping an entry
    // that holds nothing any more, else the key not worth keeping with the
    // fewest failures (then the oldest); when every entry is worth keeping
    // or has a check running, the new key is refused for first_wait.
    std::size_t max_entries = 10000;
    // The wait told to an attempt that finds the key's last check still
    // running once its free failures are spent.
    Duration busy_wait = std::chrono::seconds(1);
  };

  // The right to run one check for a key, or the wait before one may run.
  // A ticket that is neither Succeeded nor Failed (the check itself broke)
  // gives its place back when it goes away, counting nothing.
  class Ticket {
   public:
    Ticket(Ticket&& o) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket();

    explicit operator bool() const { return bound_ != nullptr; }
    // How long the key waits still (a refused ticket only).
    [[nodiscard]] Duration Wait() const { return wait_; }
    // The check passed: the key's failures are forgotten.
    void Succeeded();
    // The check failed. When this failure starts a wait, its length.
    // `keep`: the key is worth keeping (see the class comment); once told,
    // the key stays so until its count is forgotten.
    std::optional<Duration> Failed(TimePoint now, bool keep = false);

   private:
    friend class FailureBound;
    Ticket(FailureBound* bound, std::string key, Duration wait) : bound_(bound), key_(std::move(key)), wait_(wait) {}
    FailureBound* bound_;
    std::string key_;
    Duration wait_;
  };

  FailureBound() : FailureBound(Policy{}) {}
  explicit FailureBound(Policy p);
  FailureBound(const FailureBound&) = delete;
  FailureBound& operator=(const FailureBound&) = delete;

  // A ticket for one check of `key` at `now`, or a refused one with the wait.
  Ticket Admit(const std::string& key, TimePoint now);

  // The wait that the failure numbered `failures` (counting from 1) starts;
  // zero for one before the free_failures-th.
  [[nodiscard]] Duration WaitAfter(int failures) const;
  [[nodiscard]] const Policy& policy() const { return policy_; }
  // The number of keys kept.
  [[nodiscard]] std::size_t Size() const;

 private:
  struct Entry {
    int failures = 0;
    int running = 0;  // checks admitted and not yet settled
    TimePoint lastFailure{};
    TimePoint waitUntil{};
    bool keep = false;  // never dropped to make room
  };
  enum class Outcome { kSucceeded, kFailed, kAbandoned };
  std::optional<Duration> settle(const std::string& key, Outcome outcome, TimePoint now, bool keep);
  // Forgets a lapsed memory; true when the entry then holds nothing.
  bool lapse(Entry& e, TimePoint now) const;
  // Drops one entry for a new key; false when none may go.
  bool makeRoom(TimePoint now);
  // The indexes below hold the entries with no check running; an entry
  // leaves them before it changes and comes back after.
  void index(const std::string& key, const Entry& e);
  void unindex(const std::string& key, const Entry& e);

  Policy policy_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  // By the last failure, oldest first: the first lapses first.
  std::set<std::pair<TimePoint, std::string>> byAge_;
  // Those not worth keeping, the fewest failures, then the oldest, first.
  std::set<std::tuple<int, TimePoint, std::string>> droppable_;
};

}  // namespace zorv::platform
