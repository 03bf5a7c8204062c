// The transfer scan: unlinked transactions of one account, or a selection,
// paired with opposite amounts in the book's other accounts at most three
// days apart. It suggests only; linking is CreateTransfer's.

#include "internal/transactions/transferscan.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "internal/accounts/service.hpp"
#include "internal/transactions/service.hpp"

namespace zorv::transactions {

namespace {

using Groups = std::unordered_map<int64_t, std::vector<const transferScanRow*>>;

// The rows by amount, each group in the rows' order.
Groups byAmount(const std::vector<transferScanRow>& rows) {
  Groups out;
  for (const auto& r : rows) out[r.AmountCents].push_back(&r);
  return out;
}

// The rows of the amount that is the negation of `amount`; none for the
// lowest amount, which has no negation.
const std::vector<const transferScanRow*>* opposite(const Groups& groups, int64_t amount) {
  if (amount == std::numeric_limits<int64_t>::min()) return nullptr;
  auto it = groups.find(-amount);
  return it == groups.end() ? nullptr : &it->second;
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
  const Groups groups = byAmount(candidates);
  std::unordered_set<Uuid> claimed;
  std::vector<TransferCandidate> out;
  for (const auto& source : sources) {
    const auto* group = opposite(groups, source.AmountCents);
    if (!group) continue;
    const transferScanRow* best = nullptr;
    int32_t bestDays = 0;
    for (const auto* c : *group) {
      if (c->AccountID == source.AccountID || claimed.contains(c->ID)) continue;
      int32_t days = daysBetween(source.Date, c->Date);
      if (days > kTransferScanWindowDays) continue;
      if (!best || days < bestDays) {
        best = c;
        bestDays = days;
      }
    }
    if (!best) continue;
    claimed.insert(best->ID);
    out.push_back(TransferCandidate{source.leg(), best->leg(), bestDays});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TransferCandidate& a, const TransferCandidate& b) { return a.DaysApart < b.DaysApart; });
  return out;
}

std::vector<TransferCandidate> matchTransferPairs(const std::vector<transferScanRow>& sources,
                                                  const std::vector<transferScanRow>& partners) {
  struct edge {
    const transferScanRow* source;
    const transferScanRow* partner;
    int32_t days;
  };
  const Groups groups = byAmount(partners);
  std::vector<edge> edges;
  for (const auto& source : sources) {
    const auto* group = opposite(groups, source.AmountCents);
    if (!group) continue;
    for (const auto* p : *group) {
      if (p->AccountID == source.AccountID || p->ID == source.ID) continue;
      int32_t days = daysBetween(source.Date, p->Date);
      if (days <= kTransferScanWindowDays) edges.push_back(edge{&source, p, days});
    }
  }
  std::stable_sort(edges.begin(), edges.end(), [](const edge& a, const edge& b) {
    return std::tie(a.days, a.source->Date, a.source->ID, a.partner->Date, a.partner->ID) <
           std::tie(b.days, b.source->Date, b.source->ID, b.partner->Date, b.partner->ID);
  });
  std::unordered_set<Uuid> claimed;
  std::vector<TransferCandidate> out;
  for (const auto& e : edges) {
    if (claimed.contains(e.source->ID) || claimed.contains(e.partner->ID)) continue;
    claimed.insert(e.source->ID);
    claimed.insert(e.partner->ID);
    out.push_back(TransferCandidate{e.source->leg(), e.partner->leg(), e.days});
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
