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

void FailureBound::index(const std::string& key, const Entry& e) {
  if (e.running > 0) return;
  byAge_.emplace(e.lastFailure, key);
  if (!e.keep) droppable_.emplace(e.failures, e.lastFailure, key);
}

void FailureBound::unindex(const std::string& key, const Entry& e) {
  if (e.running > 0) return;
  byAge_.erase({e.lastFailure, key});
  if (!e.keep) droppable_.erase({e.failures, e.lastFailure, key});
}

bool FailureBound::makeRoom(TimePoint now) {
  // The oldest entry when its memory has lapsed; else, of the keys not worth
  // keeping, the one that tells least: the fewest failures, then the oldest.
  // Keys with a check running stay.
  std::string drop;
  if (!byAge_.empty()) {
    Entry probe = entries_.at(byAge_.begin()->second);
    if (lapse(probe, now)) drop = byAge_.begin()->second;
  }
  if (drop.empty() && !droppable_.empty()) drop = std::get<2>(*droppable_.begin());
  if (drop.empty()) return false;
  auto it = entries_.find(drop);
  unindex(it->first, it->second);
  entries_.erase(it);
  return true;
}

FailureBound::Ticket FailureBound::Admit(const std::string& key, TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= policy_.max_entries && !makeRoom(now)) return Ticket(nullptr, key, policy_.first_wait);
    it = entries_.emplace(key, Entry{}).first;
  } else {
    unindex(key, it->second);
  }
  Entry& e = it->second;
  lapse(e, now);
  std::optional<Duration> refused;
  if (now < e.waitUntil) {
    refused = e.waitUntil - now;
  } else if (e.running >= std::max(1, policy_.free_failures - e.failures)) {
    // Free failures left are shared by the checks running; once they are
    // spent, one check at a time.
    refused = policy_.busy_wait;
  } else {
    ++e.running;
  }
  index(key, e);
  if (refused) return Ticket(nullptr, key, *refused);
  return Ticket(this, key, Duration::zero());
}

std::optional<FailureBound::Duration> FailureBound::settle(const std::string& key, Outcome outcome, TimePoint now,
                                                           bool keep) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;  // cannot happen: a running check keeps its entry
  Entry& e = it->second;
  unindex(key, e);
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
  if (e.failures == 0 && e.running == 0) {
    entries_.erase(it);
  } else {
    index(key, e);
  }
  return started;
}

std::size_t FailureBound::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace zorv::platform
