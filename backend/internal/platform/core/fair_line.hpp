#pragma once
// A line of waiting work shared out between parties (households, client
// addresses): the next to go is the first waiting of the party that holds
// the fewest places now, among those the party that was served longest ago
// (a party never served, or holding nothing and waiting for nothing since,
// goes first), and among those the party whose first waiter came first.
// Within a party work goes in the order it came. So one party's many waiters
// never keep another's one behind them all. Not locked: its owner locks.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorv::platform {

template <class T>
class FairLine {
 public:
  void Push(const std::string& party, T item) {
    parties_[party].waiting.push_back({next_++, std::move(item)});
    ++waiting_;
  }

  bool Empty() const { return waiting_ == 0; }
  std::size_t Size() const { return waiting_; }

  // The item that goes next; the line must not be empty.
  const T& Front() const { return Next()->second.waiting.front().second; }

  // Takes the item that goes next, now held by its party until Give; the
  // line must not be empty.
  std::pair<std::string, T> Take() {
    auto it = Next();
    Party& p = it->second;
    T item = std::move(p.waiting.front().second);
    p.waiting.pop_front();
    --waiting_;
    ++p.held;
    p.served = ++grants_;
    return {it->first, std::move(item)};
  }

  // One place that `party` took is given back.
  void Give(const std::string& party) {
    auto it = parties_.find(party);
    if (it == parties_.end()) return;
    if (it->second.held > 0) --it->second.held;
    Forget(it);
  }

  // Drops the waiting items of `party` that `drop` picks.
  template <class Pred>
  void RemoveIf(const std::string& party, Pred drop) {
    auto it = parties_.find(party);
    if (it == parties_.end()) return;
    const std::size_t before = it->second.waiting.size();
    std::erase_if(it->second.waiting, [&](const auto& w) { return drop(w.second); });
    waiting_ -= before - it->second.waiting.size();
    Forget(it);
  }

  // Takes every waiting item out of the line, for its owner to drop where it
  // likes; held places stay held.
  std::vector<T> Clear() {
    std::vector<T> out;
    out.reserve(waiting_);
    for (auto it = parties_.begin(); it != parties_.end();) {
      for (auto& w : it->second.waiting) out.push_back(std::move(w.second));
      it->second.waiting.clear();
      it = it->second.held == 0 ? parties_.erase(it) : std::next(it);
    }
    waiting_ = 0;
    return out;
  }

 private:
  struct Party {
    std::deque<std::pair<uint64_t, T>> waiting;  // by arrival
    std::size_t held = 0;
    uint64_t served = 0;  // grants_ when it last took one; 0 never
  };
  using Parties = std::unordered_map<std::string, Party>;

  // A party holding nothing and waiting for nothing is forgotten, so the
  // parties kept are at most those holding or waiting.
  void Forget(typename Parties::iterator it) {
    if (it->second.held == 0 && it->second.waiting.empty()) parties_.erase(it);
  }

  typename Parties::const_iterator Next() const {
    auto best = parties_.end();
    std::tuple<std::size_t, uint64_t, uint64_t> rank{};
    for (auto it = parties_.begin(); it != parties_.end(); ++it) {
      if (it->second.waiting.empty()) continue;
      const std::tuple<std::size_t, uint64_t, uint64_t> r{it->second.held, it->second.served,
                                                          it->second.waiting.front().first};
      if (best == parties_.end() || r < rank) {
        best = it;
        rank = r;
      }
    }
    return best;
  }
  typename Parties::iterator Next() {
    auto it = std::as_const(*this).Next();
    return parties_.erase(it, it);  // the same place, writable
  }

  Parties parties_;
  std::size_t waiting_ = 0;
  uint64_t next_ = 0;
  uint64_t grants_ = 0;
};

}  // namespace zorv::platform
