#include "internal/platform/ratelimit/failures.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

namespace zorv::platform {

FailureBound::Ticket::Ticket(Ticket&& o) noexcept
    : bound_(std::exchange(o.bound_, nullptr)), key_(std::move(o.key_)), wait_(o.wait_) {}

FailureBound::Ticket::~Ticket() {
  if (bound_ != nullptr) bound_->settle(key_, Outcome::kAbandoned, {}, false);
}

void FailureBound::Ticket::Succeeded() {
  if (FailureBound* b = std::exchange(bound_, nullptr)) b->settle(key_, Outcome::kSucceeded, {}, false);
}

std::optional<FailureBound::Duration> FailureBound::Ticket::Failed(TimePoint now, bool keep) {
  if (FailureBound* b = std::exchange(bound_, nullptr)) return b->settle(key_, Outcome::kFailed, now, keep);
  return std::nullopt;
}

FailureBound::FailureBound(Policy p) : policy_(p) {
  policy_.free_failures = std::max(1, policy_.free_failures);
  policy_.max_entries = std::max<std::size_t>(1, policy_.max_entries);
}

FailureBound::Duration FailureBound::WaitAfter(int failures) const {
  const int past = failures - policy_.free_failures;
  if (past < 0) return Duration::zero();
  Duration wait = policy_.first_wait;
  for (int i = 0; i < past && wait < policy_.longest_wait; ++i) wait *= 2;
  return std::min(wait, policy_.longest_wait);
}

bool FailureBound::lapse(Entry& e, TimePoint now) const {
  if (e.failures > 0 && now >= e.waitUntil && now - e.lastFailure >= policy_.forget_after) {
    e.failures = 0;
    e.keep = false;
  }
  return e.failures == 0 && e.running == 0;
}

bool FailureBound::makeRoom(TimePoint now) {
  // Lapsed entries first; else, of the keys not worth keeping, the one that
  // tells least: the fewest failures, then the oldest. Keys with a check
  // running stay.
  auto drop = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    Entry& e = it->second;
    if (lapse(e, now)) {
      drop = it;
      break;
    }
    if (e.running > 0 || e.keep) continue;
    if (drop == entries_.end() || std::tie(e.failures, e.lastFailure) <
                                      std::tie(drop->second.failures, drop->second.lastFailure)) {
      drop = it;
    }
  }
  if (drop == entries_.end()) return false;
  entries_.erase(drop);
  return true;
}

FailureBound::Ticket FailureBound::Admit(const std::string& key, TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= policy_.max_entries && !makeRoom(now)) return Ticket(nullptr, key, policy_.first_wait);
    it = entries_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  lapse(e, now);
  if (now < e.waitUntil) return Ticket(nullptr, key, e.waitUntil - now);
  // Free failures left are shared by the checks running; once they are
  // spent, one check at a time.
  const int left = std::max(1, policy_.free_failures - e.failures);
  if (e.running >= left) return Ticket(nullptr, key, policy_.busy_wait);
  ++e.running;
  return Ticket(this, key, Duration::zero());
}

std::optional<FailureBound::Duration> FailureBound::settle(const std::string& key, Outcome outcome, TimePoint now,
                                                           bool keep) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;  // cannot happen: a running check keeps its entry
  Entry& e = it->second;
  e.running = std::max(0, e.running - 1);
  std::optional<Duration> started;
  switch (outcome) {
    case Outcome::kSucceeded:
      e.failures = 0;
      e.waitUntil = {};
      e.keep = false;
      break;
    case Outcome::kFailed: {
      ++e.failures;
      e.keep = e.keep || keep;
      e.lastFailure = now;
      const Duration wait = WaitAfter(e.failures);
      if (wait > Duration::zero()) {
        e.waitUntil = std::max(e.waitUntil, now + wait);
        started = wait;
      }
      break;
    }
    case Outcome::kAbandoned:
      break;
  }
  if (e.failures == 0 && e.running == 0) entries_.erase(it);
  return started;
}

std::size_t FailureBound::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace zorv::platform
