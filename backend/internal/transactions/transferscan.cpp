// The transfer scan: unlinked transactions of one account, or a selection,
// paired with opposite amounts in the book's other accounts at most three
// days apart. It suggests only; linking is CreateTransfer's.

#include "internal/transactions/transferscan.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "internal/accounts/service.hpp"
#include "internal/transactions/service.hpp"

namespace zorv::transactions {

namespace {

// The partner rows of a scan, ready for the question both pairings ask over
// and over: the first unclaimed row of one amount on one date outside one
// account. Rows are ranked by the order they are given in (the earlier wins a
// tie). The rows of one amount, date and account form a lane in rank order
// with a cursor at its first row not yet claimed; the lanes of one amount and
// date are ordered by the rank of that row, so the answer is the first lane's
// row, or the second's when the first is the excluded account's. Claims only
// ever move cursors forward: every question costs a logarithm, never a walk
// over rows already taken.
class partnerIndex {
 public:
  explicit partnerIndex(std::vector<const transferScanRow*> rows) : rows_(std::move(rows)) {
    std::unordered_map<laneKey, uint32_t, keyHash> laneOf;
    for (uint32_t rank = 0; rank < rows_.size(); ++rank) {
      const transferScanRow& r = *rows_[rank];
      auto [it, fresh] =
          laneOf.try_emplace(laneKey{r.AmountCents, r.Date.days, r.AccountID}, static_cast<uint32_t>(lanes_.size()));
      if (fresh) lanes_.push_back(lane{r.AccountID, {}, 0});
      lanes_[it->second].ranks.push_back(rank);
    }
    for (const auto& [key, at] : laneOf) {
      heads_[dayKey{key.amount, key.day}].insert({lanes_[at].ranks.front(), at});
    }
  }

  // The rank of the first unclaimed row of `amount` on `date` whose account
  // is not `account`; nullopt when there is none.
  std::optional<uint32_t> First(int64_t amount, Date date, Uuid account) {
    auto found = heads_.find(dayKey{amount, date.days});
    if (found == heads_.end()) return std::nullopt;
    auto& heads = found->second;
    for (auto it = heads.begin(); it != heads.end();) {
      const uint32_t at = it->second;
      lane& l = lanes_[at];
      if (Claimed(rows_[l.ranks[l.next]]->ID)) {
        // Claimed since it became the head: move the cursor on and look again.
        heads.erase(it);
        while (l.next < l.ranks.size() && Claimed(rows_[l.ranks[l.next]]->ID)) ++l.next;
        if (l.next < l.ranks.size()) heads.insert({l.ranks[l.next], at});
        it = heads.begin();
        continue;
      }
      if (l.account == account) {
        ++it;
        continue;
      }
      return l.ranks[l.next];
    }
    return std::nullopt;
  }

  [[nodiscard]] const transferScanRow& Row(uint32_t rank) const { return *rows_[rank]; }
  void Claim(Uuid id) { claimed_.insert(id); }
  [[nodiscard]] bool Claimed(Uuid id) const { return claimed_.contains(id); }

 private:
  struct lane {
    Uuid account;
    std::vector<uint32_t> ranks;
    size_t next = 0;  // the first rank that may be unclaimed
  };
  struct dayKey {
    int64_t amount;
    int32_t day;
    bool operator==(const dayKey&) const = default;
  };
  struct laneKey {
    int64_t amount;
    int32_t day;
    Uuid account;
    bool operator==(const laneKey&) const = default;
  };
  struct keyHash {
    size_t operator()(const dayKey& k) const {
      return std::hash<int64_t>{}(k.amount) * 1000003u ^ std::hash<int32_t>{}(k.day);
    }
    size_t operator()(const laneKey& k) const {
      return (*this)(dayKey{k.amount, k.day}) * 31u ^ std::hash<Uuid>{}(k.account);
    }
  };

  std::vector<const transferScanRow*> rows_;  // by rank
  std::vector<lane> lanes_;
  // Per amount and date: (rank of the lane's head, lane), ascending.
  std::unordered_map<dayKey, std::set<std::pair<uint32_t, uint32_t>>, keyHash> heads_;
  std::unordered_set<Uuid> claimed_;
};

std::vector<const transferScanRow*> pointers(const std::vector<transferScanRow>& rows) {
  std::vector<const transferScanRow*> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(&r);
  return out;
}

// By date, then id, keeping the given order among equals.
void sortByDateAndID(std::vector<const transferScanRow*>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const transferScanRow* a, const transferScanRow* b) {
    return std::tie(a->Date, a->ID) < std::tie(b->Date, b->ID);
  });
}

// The calendar's ends: a window reaching past them is cut there.
const Date kFirstDay = Date::FromYMD(1, 1, 1);
const Date kLastDay = Date::FromYMD(9999, 12, 31);

Date clamp(Date d) { return std::clamp(d, kFirstDay, kLastDay); }

// A scan bound: empty is open, otherwise "YYYY-MM-DD".
Date scanBound(const std::string& text, Date open, std::string_view what) {
  if (text.empty()) return open;
  auto d = Date::Parse(text);
  if (!d) throw platform::Error(ErrInvalidDate).Wrap(what);
  return clamp(*d);
}

}  // namespace

int32_t daysBetween(Date a, Date b) { return std::abs(a - b); }

bool oppositeAmounts(int64_t a, int64_t b) { return a != std::numeric_limits<int64_t>::min() && b == -a; }

std::vector<TransferCandidate> matchTransferCandidates(const std::vector<transferScanRow>& sources,
                                                       const std::vector<transferScanRow>& candidates) {
  partnerIndex index(pointers(candidates));
  std::vector<TransferCandidate> out;
  for (const auto& source : sources) {
    if (source.AmountCents == std::numeric_limits<int64_t>::min()) continue;  // it has no opposite
    const int64_t want = -source.AmountCents;
    // The nearest distance with an unclaimed candidate; at a distance with
    // one on each side, the earlier in the candidates' order.
    for (int32_t days = 0; days <= kTransferScanWindowDays; ++days) {
      auto best = index.First(want, source.Date - days, source.AccountID);
      if (days > 0) {
        const auto after = index.First(want, source.Date + days, source.AccountID);
        if (!best || (after && *after < *best)) best = after;
      }
      if (!best) continue;
      const transferScanRow& partner = index.Row(*best);
      index.Claim(partner.ID);
      out.push_back(TransferCandidate{source.leg(), partner.leg(), days});
      break;
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TransferCandidate& a, const TransferCandidate& b) { return a.DaysApart < b.DaysApart; });
  return out;
}

// Taking every possible pair nearest first (then by the source's date and
// id, then the partner's) while neither leg is taken is the same as: for
// each distance in turn, each source in date and id order takes the earliest
// untaken partner at exactly that distance. That never holds every pair at
// once: the work grows with the rows, not with the pairs they could make.
std::vector<TransferCandidate> matchTransferPairs(const std::vector<transferScanRow>& sources,
                                                  const std::vector<transferScanRow>& partners) {
  auto ranked = pointers(partners);
  sortByDateAndID(ranked);
  partnerIndex index(std::move(ranked));
  auto ordered = pointers(sources);
  sortByDateAndID(ordered);
  std::vector<TransferCandidate> out;
  for (int32_t days = 0; days <= kTransferScanWindowDays; ++days) {
    for (const transferScanRow* source : ordered) {
      if (source->AmountCents == std::numeric_limits<int64_t>::min() || index.Claimed(source->ID)) continue;
      const int64_t want = -source->AmountCents;
      // Partners rank by date: one on the earlier day goes first.
      auto found = index.First(want, source->Date - days, source->AccountID);
      if (!found && days > 0) found = index.First(want, source->Date + days, source->AccountID);
      if (!found) continue;
      const transferScanRow& partner = index.Row(*found);
      index.Claim(source->ID);
      index.Claim(partner.ID);
      out.push_back(TransferCandidate{source->leg(), partner.leg(), days});
    }
  }
  return out;
}

std::vector<TransferCandidate> Service::ScanTransferCandidates(const Context& ctx, Uuid book,
                                                               const TransferScanParams& p) {
  if (!accounts_.Exists(ctx, book, p.AccountID)) throw platform::Error(ErrAccountNotFound);
  const Date from = scanBound(p.From, kFirstDay, "parse scan start date");
  const Date to = scanBound(p.To, kLastDay, "parse scan end date");
  auto sources = repo_->ListTransferScanSource(ctx, book, p.AccountID, from, to);
  if (sources.empty()) return {};
  // The sources come by date: the window reaches three days past both ends.
  auto candidates =
      repo_->ListTransferScanCandidates(ctx, book, p.AccountID, clamp(sources.front().Date - kTransferScanWindowDays),
                                        clamp(sources.back().Date + kTransferScanWindowDays));
  return matchTransferCandidates(sources, candidates);
}

std::vector<TransferCandidate> Service::ScanTransferCandidatesFor(const Context& ctx, Uuid book,
                                                                  const std::vector<Uuid>& ids) {
  std::vector<Uuid> considered(ids.begin(),
                               ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), kMaxTransferScanIDs)));
  // The selected transactions that may pair at all, read in one statement:
  // ids the book does not have, legs, zero amounts and initial balances drop out.
  auto sources = repo_->ListTransferScanSelection(ctx, book, considered);
  if (sources.empty()) return {};

  // Per account in first-seen order, the span of its selected dates.
  struct span {
    Uuid account;
    Date from;
    Date to;
  };
  std::vector<span> spans;
  for (const auto& s : sources) {
    auto it = std::find_if(spans.begin(), spans.end(), [&](const span& x) { return x.account == s.AccountID; });
    if (it == spans.end()) {
      spans.push_back(span{s.AccountID, s.Date, s.Date});
    } else {
      it->from = std::min(it->from, s.Date);
      it->to = std::max(it->to, s.Date);
    }
  }
  // Each row of the other accounts once, whichever window found it.
  std::unordered_set<Uuid> pooled;
  std::vector<transferScanRow> partners;
  for (const auto& sp : spans) {
    for (auto& row : repo_->ListTransferScanCandidates(ctx, book, sp.account, clamp(sp.from - kTransferScanWindowDays),
                                                       clamp(sp.to + kTransferScanWindowDays))) {
      if (pooled.insert(row.ID).second) partners.push_back(std::move(row));
    }
  }
  return matchTransferPairs(sources, partners);
}

}  // namespace zorv::transactions
