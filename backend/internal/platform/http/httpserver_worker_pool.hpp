#pragma once
// The handler threads of the HTTP server (httpserver.hpp).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/platform/core/fair_line.hpp"

namespace zorv::platform::httpserve {

// Runs posted work on up to a given number of threads at once, started as
// the work needs them: a post that finds no idle thread starts one, until the
// most are running (then the work waits its turn), and a started thread stays.
// A server that never sees more than a few requests at once keeps a few
// threads rather than starting the most for nothing. Work is posted for a
// party (the connection's client key) and taken as a FairLine gives it: in
// order within a party, round the parties waiting, so one client's many
// requests do not keep another's behind them all (behind a proxy, all its
// clients are one). The thread that went idle last is woken first, so under
// light load the same few threads (warm in cache and on their CPUs) serve
// request after request instead of the whole pool taking turns.
//
// Work that waits on its own client (an answer whose producer waits for the
// client to take bytes: WaitingOutside) does not count among the running
// while it waits: another thread takes the work queued meanwhile, so that no
// other party's request waits behind a client that reads slowly. Such waits
// cost their own party its place only, never another's; at most as many as
// run (or four clients' worth of requests, when that is more) wait so at
// once, so the threads stay bounded whatever the clients do.
//
// A client's requests (PostRequest) are held to a few at once: from the
// moment one is taken until its answer is out (or dropped), it holds one of
// its client's places (the Place handed to it, CurrentPlace). A request
// whose session names its household and member (RequestParty) holds one of
// its member's and its household's places instead, whatever address or proxy
// it comes by: a household has a quarter of the work that may wait on its
// clients (and room for two clients at their bound, when that is more), one
// member half of that, so that one household's slow clients never hold the
// threads, the memory and the answers every other household needs. Within
// those bounds the party holding least goes first (Within): the more a
// request's session holds, the less of its member's and household's bounds
// it may reach. One session (a device, or a stolen token's many
// connections) alone holds half its member's bound, and one holding less
// than another reaches further, so the member's other devices are still
// served beside two or three that hold what they may; one member alone
// holds half its household's bound; a session holding nothing waits only
// once its member or its household holds its whole bound, which one member
// alone never does of its household's; and however many members it has, a
// household never holds more than its bound. A
// session that ended (EndSessions) holds none of its member's and
// household's places any more: its requests, running or still waiting,
// count against their client, as requests without a session do. Requests
// go round the sessions in the line, others round the client addresses. A
// request that finds one of its bounds reached waits in the line, holding
// nothing else, until a place is given back; the other parties' requests
// go past it. Other work (Post: short checks, the work left for after an
// answer) goes before the requests and is held to nothing.
class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;
  // While it lives, its party holds one of its places.
  using Place = std::shared_ptr<void>;

  // One thread now, up to `most` running at once as the work needs them,
  // and up to `per_party` requests of a party at once (at least one).
  void Start(int most, int per_party = 8) {
    std::lock_guard lock(mu_);
    most_ = static_cast<std::size_t>(std::max(1, most));
    per_party_ = static_cast<std::size_t>(std::max(1, per_party));
    per_household_ = std::max(2 * per_party_, MostOutside() / 4);
    per_member_ = std::max(per_party_, per_household_ / 2);
    Spawn();
  }
  void Post(const std::string& party, std::function<void()> f) { Push(queue_, party, std::move(f)); }
  // A request of `client`; one that is not `bounded` (a trusted proxy's,
  // which carries many clients and bounds them itself) holds none of its
  // client's places. One whose session names its `household`, `member` and
  // `session` (any strings that tell them apart; an empty household: none
  // known) holds theirs instead, wherever it comes from.
  // `owner` tells it apart in its line (Withdraw). Returns the party of the
  // line it waits under: its session's, else its client's.
  std::string PostRequest(const std::string& client, std::function<void()> f, bool bounded = true,
                          const std::string& household = {}, const std::string& member = {},
                          const std::string& session = {}, const void* owner = nullptr) {
    Request r;
    r.f = std::move(f);
    if (bounded) r.client = client;
    r.owner = owner;
    std::string line = client;
    if (!household.empty()) {
      // Told apart from any client key, which never holds a newline.
      r.household = household;
      r.member = household + "\n" + member;
      r.session = line = r.member + "\n" + session;
    }
    Slot* wake = nullptr;
    {
      std::lock_guard lock(mu_);
      if (stop_) return line;
      if (!r.session.empty()) {
        Session& s = sessions_[r.session];
        s.household = r.household;
        s.member = r.member;
        ++s.waiting;
      }
      requests_.Push(line, std::move(r));
      wake = WakeOneLocked();
    }
    if (wake != nullptr) wake->cv.notify_one();
    return line;
  }
  // The sessions that ended: of `member` of `household`, `session` alone,
  // or with `others` every one but `session` (every one when it is empty).
  // Their places are given back to their member and household at once, and
  // their requests count against their clients from now on.
  void EndSessions(const std::string& household, const std::string& member, const std::string& session,
                   bool others = false) {
    const std::string of = household + "\n" + member;
    const std::string named = of + "\n" + session;
    std::vector<Slot*> wake;
    {
      std::lock_guard lock(mu_);
      // The requests that may run now: one for each place given back, and
      // those waiting that count against their clients from now on.
      std::size_t freed = 0;
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        Session& s = it->second;
        const bool ends =
            !s.ended && s.member == of && (others ? session.empty() || it->first != named : it->first == named);
        if (ends) {
          s.ended = true;
          Give(members_, s.member, s.held);
          Give(households_, s.household, s.held);
          freed += s.held + s.waiting;
        }
        it = s.ended && s.held == 0 && s.waiting == 0 ? sessions_.erase(it) : std::next(it);
      }
      for (; freed > 0 && !stop_; --freed) {
        if (Slot* slot = WakeOneLocked()) wake.push_back(slot);
      }
    }
    for (Slot* slot : wake) slot->cv.notify_one();
  }
  // Takes the request of `owner` out of the line of `party` (PostRequest),
  // dropping it; false when it is no longer waiting there.
  bool Withdraw(const std::string& party, const void* owner) {
    std::function<void()> dropped;
    std::lock_guard lock(mu_);
    bool found = false;
    std::string session;
    requests_.RemoveIf(party, [&](Request& r) {
      if (found || r.owner != owner) return false;
      found = true;
      dropped = std::move(r.f);
      session = r.session;
      return true;
    });
    if (found && !session.empty()) LeftLineLocked(session);
    return found;
  }

  // The place of the request running on this thread; null for other work,
  // or on a thread of no pool.
  static Place CurrentPlace() { return current_place_; }

  // While it lives, the work running on this thread waits on its client and
  // is not counted among the running (on a thread of another pool, or none,
  // it does nothing).
  class WaitingOutside {
   public:
    explicit WaitingOutside(WorkerPool& pool) : pool_(current_ == &pool ? &pool : nullptr) {
      if (pool_ == nullptr) return;
      Slot* wake = nullptr;
      {
        std::lock_guard lock(pool_->mu_);
        if (pool_->outside_ >= pool_->MostOutside()) {
          // As many wait so already: this one waits counted among the running.
          pool_ = nullptr;
          return;
        }
        --pool_->running_;
        ++pool_->outside_;
        wake = pool_->WakeOneLocked();
      }
      if (wake != nullptr) wake->cv.notify_one();
    }
    ~WaitingOutside() {
      if (pool_ == nullptr) return;
      std::lock_guard lock(pool_->mu_);
      ++pool_->running_;
      --pool_->outside_;
    }
    WaitingOutside(const WaitingOutside&) = delete;
    WaitingOutside& operator=(const WaitingOutside&) = delete;

   private:
    WorkerPool* pool_;
  };

  // Drops queued work and waits for running work, up to `deadline` when one
  // is given. Returns false when work was still running then: its threads
  // are left to finish on their own (detached), and the pool must outlive them.
  bool Stop(std::optional<Clock::time_point> deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    stop_ = true;
    std::vector<std::function<void()>> dropped = queue_.Clear();
    for (auto& r : requests_.Clear()) {
      if (!r.session.empty()) LeftLineLocked(r.session);
      dropped.push_back(std::move(r.f));
    }
    for (Slot* s : idle_) s->cv.notify_one();
    idle_.clear();
    bool all = true;
    if (deadline) {
      all = exited_cv_.wait_until(lock, *deadline, [&] { return exited_ == threads_.size(); });
    }
    lock.unlock();
    dropped.clear();
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      if (!threads_[i].joinable()) continue;
      if (all || slots_[i]->exited) {
        threads_[i].join();
      } else {
        threads_[i].detach();
      }
    }
    threads_.clear();
    // The slots stay: a Post that picked one just before the stop may still notify it.
    return all;
  }

 private:
  struct Slot {
    std::condition_variable cv;
    bool woken = false;   // under mu_
    bool exited = false;  // under mu_
  };

  // Work is queued and fewer than the most run: the idle thread to wake
  // (the caller notifies it once mu_ is released), or a new thread started.
  // Under mu_.
  Slot* WakeOneLocked() {
    if (!HasWorkLocked() || running_ >= most_) return nullptr;
    if (!idle_.empty()) {
      Slot* wake = idle_.back();
      idle_.pop_back();
      wake->woken = true;
      return wake;
    }
    if (threads_.size() < most_ + outside_) {
      try {
        Spawn();  // takes the work once this lock is released
      } catch (const std::system_error&) {
        // No thread to spare: a running one takes the work when it is free.
      }
    }
    return nullptr;
  }

  // Starts one more thread; under mu_. Once stop_ is set no thread starts, so
  // Stop reads threads_ without the lock.
  void Spawn() {
    slots_.push_back(std::make_unique<Slot>());
    Slot* slot = slots_.back().get();
    try {
      threads_.emplace_back([this, slot] { Loop(*slot); });
    } catch (...) {
      slots_.pop_back();
      throw;
    }
  }

  void Loop(Slot& me) {
    current_ = this;
    std::unique_lock lock(mu_);
    for (;;) {
      if (stop_) {
        me.exited = true;
        ++exited_;
        exited_cv_.notify_all();
        return;
      }
      if (!HasWorkLocked() || running_ >= most_) {
        me.woken = false;
        idle_.push_back(&me);
        me.cv.wait(lock, [&] { return me.woken || stop_; });
        continue;
      }
      std::function<void()> f;
      Place place;
      if (!queue_.Empty()) {
        f = queue_.Take().second;
      } else {
        Request r = requests_.TakeOf([&](const std::string&, const Request& q) { return MayRunLocked(q); }).second;
        f = std::move(r.f);
        place = TakePlaceLocked(std::move(r));
      }
      ++running_;
      lock.unlock();
      current_place_ = std::move(place);
      f();
      f = nullptr;
      current_place_.reset();  // the answer keeps it while it is on its way
      lock.lock();
      --running_;
    }
  }

  struct Request {
    std::function<void()> f;
    std::string client;     // its client's key; empty: held to no client bound
    std::string household;  // empty: no session known
    std::string member;     // its member's key, and its session's
    std::string session;
    const void* owner = nullptr;
    bool of_session = false;  // it holds its session's places (TakePlaceLocked), not its client's
  };
  // A session whose requests are held or waiting.
  struct Session {
    std::string household;
    std::string member;
    std::size_t held = 0;     // places its requests hold
    std::size_t waiting = 0;  // its requests in the line
    bool ended = false;       // its places are its member's and household's no more
  };

  template <class Line, class Item>
  void Push(Line& line, const std::string& party, Item item) {
    Slot* wake = nullptr;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      line.Push(party, std::move(item));
      wake = WakeOneLocked();
    }
    if (wake != nullptr) wake->cv.notify_one();
  }

  // The most work that waits on its clients outside the count of the
  // running: as many as run, or four clients' worth of requests when that
  // is more, so that a few clients at their bound never fill the running.
  std::size_t MostOutside() const { return std::max(most_, 4 * per_party_); }

  using Held = std::unordered_map<std::string, std::size_t>;
  static std::size_t HeldBy(const Held& held, const std::string& key) {
    auto it = held.find(key);
    return it == held.end() ? 0 : it->second;
  }
  static void Hold(Held& held, const std::string& key) {
    if (!key.empty()) ++held[key];
  }
  static void Give(Held& held, const std::string& key, std::size_t n = 1) {
    auto it = key.empty() ? held.end() : held.find(key);
    if (it != held.end() && (it->second -= std::min(n, it->second)) == 0) held.erase(it);
  }
  // Whether a party holding `own` of a bound of `most` places, of which it
  // may hold `alone` when no other holds any, may take one more while `all`
  // are held: it may while all < most - own x (most - alone) / alone. The
  // more a party holds, the less of the bound it reaches, so one alone
  // reaches `alone`, one holding nothing every place, and when places are
  // given back the parties holding least take them first.
  static bool Within(std::size_t all, std::size_t own, std::size_t most, std::size_t alone) {
    return alone * all + (most - alone) * own < alone * most;
  }

  // The session of `r` while it holds its member's and household's places
  // (null: none known, or it has ended). Under mu_.
  const Session* LiveSessionLocked(const Request& r) const {
    if (r.session.empty()) return nullptr;
    auto it = sessions_.find(r.session);
    return it == sessions_.end() || it->second.ended ? nullptr : &it->second;
  }
  // Whether the bounds of `r` have a place free for it: its client's, or
  // its member's and its household's, reached the less far the more its
  // session holds (Within): one session alone holds half its member's
  // bound, one member alone its own bound, half its household's.
  // Under mu_.
  bool MayRunLocked(const Request& r) const {
    const Session* s = LiveSessionLocked(r);
    if (s == nullptr) return r.client.empty() || HeldBy(held_, r.client) < per_party_;
    return Within(HeldBy(members_, r.member), s->held, per_member_, std::max<std::size_t>(1, per_member_ / 2)) &&
           Within(HeldBy(households_, r.household), s->held, per_household_, per_member_);
  }
  // Whether work waits that may run now. Under mu_.
  bool HasWorkLocked() const {
    return !queue_.Empty() || (!requests_.Empty() && requests_.AnyOf([&](const std::string&, const Request& r) {
      return MayRunLocked(r);
    }));
  }
  // A request of `session` left the line. Under mu_.
  void LeftLineLocked(const std::string& session) {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    if (it->second.waiting > 0) --it->second.waiting;
    if (it->second.held == 0 && it->second.waiting == 0) sessions_.erase(it);
  }
  // One of the places of `r`'s session, member and household while its
  // session lives, else of its client, given back when the last copy goes
  // (null when it is held to none). Under mu_.
  Place TakePlaceLocked(Request r) {
    if (!r.session.empty()) {
      if (LiveSessionLocked(r) != nullptr) {
        ++sessions_[r.session].held;
        Hold(members_, r.member);
        Hold(households_, r.household);
        r.of_session = true;
      }
      LeftLineLocked(r.session);
    }
    if (!r.of_session && r.client.empty()) return nullptr;
    if (!r.of_session) Hold(held_, r.client);
    r.f = nullptr;
    return Place(nullptr, [this, r = std::move(r)](void*) { GiveBack(r); });
  }
  void GiveBack(const Request& r) {
    Slot* wake = nullptr;
    {
      std::lock_guard lock(mu_);
      if (r.of_session) {
        auto it = sessions_.find(r.session);
        if (it != sessions_.end()) {
          if (!it->second.ended) {
            Give(members_, r.member);
            Give(households_, r.household);
          }
          if (--it->second.held == 0 && it->second.waiting == 0) sessions_.erase(it);
        }
      } else {
        Give(held_, r.client);
      }
      if (!stop_) wake = WakeOneLocked();
    }
    if (wake != nullptr) wake->cv.notify_one();
  }

  static inline thread_local WorkerPool* current_ = nullptr;  // the pool whose thread this is
  static inline thread_local Place current_place_;            // the request's running on it

  std::mutex mu_;
  platform::FairLine<std::function<void()>> queue_;
  platform::FairLine<Request> requests_;
  Held held_;                                          // the places each client holds
  Held households_;                                    // each household's, of its sessions that live
  Held members_;                                       // each member's, of its sessions that live
  std::unordered_map<std::string, Session> sessions_;  // those holding places or waiting
  std::size_t per_party_ = 8;
  std::size_t per_household_ = 16;
  std::size_t per_member_ = 8;
  std::vector<Slot*> idle_;  // most recently idle last
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::thread> threads_;
  std::condition_variable exited_cv_;
  std::size_t exited_ = 0;
  std::size_t most_ = 1;
  std::size_t running_ = 0;  // taking work now, waiting outside it not counted
  std::size_t outside_ = 0;  // work waiting on its client (WaitingOutside)
  bool stop_ = false;
};

}  // namespace zorv::platform::httpserve
