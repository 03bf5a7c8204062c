#pragma once
// A line of waiting work shared out between parties (households, client
// addresses), round the parties waiting: a party takes its place at the end
// of the round when its first item comes, and again after each of its items
// goes while more of them wait; the next to go is the first waiting item of
// the party at the head of the round. Within a party work goes in the order
// it came. So a party gets one turn a round however many of its items wait
// (or run), one party's many waiters never keep another's one behind them
// all, and nobody waits behind parties that joined the round after it. Not
// locked: its owner locks.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorv::platform {

template <class T>
class FairLine {
 public:
  void Push(const std::string& party, T item) {
    Party& p = parties_[party];
    if (p.waiting.empty()) p.turn = ++turns_;
    p.waiting.push_back(std::move(item));
    ++waiting_;
  }

  bool Empty() const { return waiting_ == 0; }
  std::size_t Size() const { return waiting_; }

  // The item that goes next; the line must not be empty.
  const T& Front() const { return Next()->second.waiting.front(); }

  // Whether a party waits whose next item `may(party, item)` allows.
  template <class Pred>
  bool AnyOf(Pred may) const {
    for (const auto& [name, p] : parties_) {
      if (may(name, p.waiting.front())) return true;
    }
    return false;
  }

  // Takes the item that goes next; its party goes to the end of the round
  // when more of its items wait. The line must not be empty.
  std::pair<std::string, T> Take() {
    return TakeAt(Next());
  }

  // Takes the item that goes next among the parties whose next item
  // `may(party, item)` allows (one of them must wait): the others keep their
  // places in the round.
  template <class Pred>
  std::pair<std::string, T> TakeOf(Pred may) {
    auto best = parties_.end();
    for (auto it = parties_.begin(); it != parties_.end(); ++it) {
      if ((best == parties_.end() || it->second.turn < best->second.turn) && may(it->first, it->second.waiting.front()))
        best = it;
    }
    return TakeAt(best);
  }

  // Drops the waiting items of `party` that `drop` picks.
  template <class Pred>
  void RemoveIf(const std::string& party, Pred drop) {
    auto it = parties_.find(party);
    if (it == parties_.end()) return;
    const std::size_t before = it->second.waiting.size();
    std::erase_if(it->second.waiting, drop);
    waiting_ -= before - it->second.waiting.size();
    if (it->second.waiting.empty()) parties_.erase(it);
  }

  // Takes every waiting item out of the line, for its owner to drop where it likes.
  std::vector<T> Clear() {
    std::vector<T> out;
    out.reserve(waiting_);
    for (auto& [name, p] : parties_) {
      for (auto& item : p.waiting) out.push_back(std::move(item));
    }
    parties_.clear();
    waiting_ = 0;
    return out;
  }

 private:
  struct Party {
    std::deque<T> waiting;  // by arrival; never empty while the party is kept
    uint64_t turn = 0;      // its place in the round: the lowest goes next
  };
  using Parties = std::unordered_map<std::string, Party>;

  std::pair<std::string, T> TakeAt(typename Parties::iterator it) {
    Party& p = it->second;
    std::pair<std::string, T> out{it->first, std::move(p.waiting.front())};
    p.waiting.pop_front();
    --waiting_;
    if (p.waiting.empty()) {
      parties_.erase(it);
    } else {
      p.turn = ++turns_;
    }
    return out;
  }

  typename Parties::const_iterator Next() const {
    auto best = parties_.begin();
    for (auto it = parties_.begin(); it != parties_.end(); ++it) {
      if (it->second.turn < best->second.turn) best = it;
    }
    return best;
  }
  typename Parties::iterator Next() {
    auto it = std::as_const(*this).Next();
    return parties_.erase(it, it);  // the same place, writable
  }

  Parties parties_;
  std::size_t waiting_ = 0;
  uint64_t turns_ = 0;
};

}  // namespace zorv::platform
