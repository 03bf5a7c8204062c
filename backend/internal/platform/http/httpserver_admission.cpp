#include "internal/platform/http/httpserver_admission.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace zorv::platform::httpserve {

namespace {

// How long a producer waits for room before it looks again on its own (its
// wake-ups come when room is given back; this only bounds a missed one).
constexpr auto kLookAgain = std::chrono::seconds(1);

}  // namespace

Placed AnswerRoom::Place(AnswerPiece& p, const PieceAsk& ask) {
  Spool& spool = *ask.spool;
  const auto size = static_cast<std::int64_t>(p.size);
  // An answer larger than its party could ever hold goes at its client's
  // pace, as do those a full disk meets: trying again would not help them.
  bool never = false;
  if (ask.first_of && !ask.lasting) {
    // What of the answer will not fit its connection's memory must fit its
    // party's quarter and the bound in all, or wait for room to come.
    const std::int64_t need = *ask.first_of - std::max<std::int64_t>(0, kAnswerMemory - spool.memory.load());
    if (need > 0 && !Fits(ask.party, ask.member, need, true)) {
      const std::int64_t most = MostFor(ask.member);
      if (most < 0 || need <= most) return Placed::kBusy;
      never = true;
    }
  }
  std::optional<WorkerPool::WaitingOutside> outside;
  for (;;) {
    const std::uint64_t seen = changes_.load();
    if (ask.gone && ask.gone()) return Placed::kGone;
    const std::int64_t in_memory = spool.memory.load();
    if (ask.lasting || in_memory + ask.held <= kAnswerMemory) {
      HoldInMemory(p, ask.spool, ask.held);
      return Placed::kMemory;
    }
    bool full = false;
    if (TryTake(ask.party, ask.member, size, ask.first_of.has_value())) {
      if (Spill(p, ask)) return Placed::kSpool;
      Give(ask.party, ask.member, size);
      full = true;
    }
    if (ask.first_of && !full && !never) return Placed::kBusy;
    if (in_memory == 0) {
      // Held whole by its handler, and nothing else of its connection's
      // waits in memory: it costs nothing more there than it does now.
      HoldInMemory(p, ask.spool, ask.held);
      return Placed::kMemory;
    }
    if (!outside && ask.pool != nullptr) outside.emplace(*ask.pool);
    WaitForChange(seen);
  }
}

Placed AnswerRoom::Keep(AnswerPiece& p, const PieceAsk& ask) {
  const auto size = static_cast<std::int64_t>(p.size);
  if (!TryTake(ask.party, ask.member, size, ask.first_of.has_value())) return Placed::kBusy;
  if (Spill(p, ask)) return Placed::kSpool;
  Give(ask.party, ask.member, size);
  return Placed::kFull;
}

void AnswerRoom::HoldInMemory(AnswerPiece& p, std::shared_ptr<Spool> spool, std::int64_t held) {
  spool->memory += held;
  p.spool = std::move(spool);
  p.budget = this;
  p.memory = held;
  AddMemory(held);
}

bool AnswerRoom::Spill(AnswerPiece& p, const PieceAsk& ask) {
  Spool& spool = *ask.spool;
  const bool had_file = spool.fd >= 0;
  // The disk's kept part is never the spool's: past it the answer waits
  // for its client, as on a full disk.
  if (const auto disk = LookAtDisk(ask.spool_dir); disk && !disk->Takes(p.size)) {
    if (ask.spool_trouble) {
      ask.spool_trouble(fmt::format("the disk of {} keeps its last {:.1f} MB free for the database and the rest; "
                                    "this answer goes on at its client's pace",
                                    ask.spool_dir, static_cast<double>(disk->kept) / (1 << 20)));
    }
    return false;
  }
  const std::int64_t at = spool.Append(ask.spool_dir, {p.head, p.data, p.tail});
  if (at < 0) {
    const std::string why = std::strerror(errno);
    if (ask.spool_trouble) {
      ask.spool_trouble(spool.fd < 0 && !had_file ? "cannot make a file in " + ask.spool_dir + ": " + why
                                                  : "cannot write to a file in " + ask.spool_dir + ": " + why);
    }
    return false;
  }
  p.file_at = at;
  p.head.clear();
  p.data = {};
  p.tail = {};
  p.keep.reset();  // its bytes are in the file now
  p.spool = ask.spool;
  p.budget = this;
  p.spooled = static_cast<std::int64_t>(p.size);
  return true;
}

namespace {

std::int64_t HeldBy(const std::unordered_map<std::string, std::int64_t>& held, const std::string& who) {
  auto it = held.find(who);
  return it == held.end() ? 0 : it->second;
}

void Drop(std::unordered_map<std::string, std::int64_t>& held, const std::string& who, std::int64_t n) {
  auto it = held.find(who);
  if (it != held.end() && (it->second -= n) <= 0) held.erase(it);
}

}  // namespace

bool AnswerRoom::FitsLocked(const std::string& party, const std::string& member, std::int64_t n,
                            bool opening) const {
  if (total_ <= 0) return true;
  const std::int64_t had = HeldBy(parties_, party);
  const std::int64_t member_had = member.empty() ? had : HeldBy(members_, member);
  // An answer that begins while its party (or household member) holds
  // nothing may take the last eighth of the bound, kept for such answers,
  // so that a few filling their shares never refuse everyone else; a
  // household's member may then begin one past its household's share, as
  // its request was let run past its household's (WorkerPool), so that
  // members filling a household's share never refuse another member.
  const bool fresh = opening && member_had == 0;
  if (had + n > each_ && !(fresh && !member.empty())) return false;
  // One member of a household leaves the other half of its share to the others.
  if (!member.empty() && member_had + n > each_ / 2) return false;
  return used_ + n <= (fresh ? total_ : total_ - total_ / 8);
}

bool AnswerRoom::Fits(const std::string& party, const std::string& member, std::int64_t n, bool opening) {
  std::lock_guard lock(mu_);
  return FitsLocked(party, member, n, opening);
}

bool AnswerRoom::TryTake(const std::string& party, const std::string& member, std::int64_t n, bool opening) {
  std::lock_guard lock(mu_);
  if (!FitsLocked(party, member, n, opening)) return false;
  used_ += n;
  parties_[party] += n;
  if (!member.empty()) members_[member] += n;
  most_ = std::max(most_, used_);
  return true;
}

void AnswerRoom::Give(const std::string& party, const std::string& member, std::int64_t n) {
  {
    std::lock_guard lock(mu_);
    used_ -= n;
    Drop(parties_, party, n);
    if (!member.empty()) Drop(members_, member, n);
  }
  Changed();
}

void AnswerRoom::AddMemory(std::int64_t n) {
  const std::int64_t now = memory_.fetch_add(n, std::memory_order_relaxed) + n;
  std::int64_t most = most_memory_.load(std::memory_order_relaxed);
  while (now > most && !most_memory_.compare_exchange_weak(most, now, std::memory_order_relaxed)) {
  }
}

void AnswerRoom::GiveMemory(std::int64_t n) {
  memory_.fetch_sub(n, std::memory_order_relaxed);
  Changed();
}

void AnswerRoom::Changed() {
  changes_.fetch_add(1);
  if (waiting_.load() == 0) return;
  std::lock_guard lock(mu_);
  changed_.notify_all();
}

void AnswerRoom::WaitForChange(std::uint64_t seen) {
  std::unique_lock lock(mu_);
  ++waiting_;
  changed_.wait_for(lock, kLookAgain, [&] { return changes_.load() != seen; });
  --waiting_;
}

AnswerRoom::Counts AnswerRoom::Observe() {
  std::lock_guard lock(mu_);
  return {used_, most_, memory_.load(), most_memory_.load()};
}

}  // namespace zorv::platform::httpserve
