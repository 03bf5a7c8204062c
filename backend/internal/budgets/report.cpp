// The budget report: the planned fills of a book's lines, per bucket.

#include <map>
#include <unordered_set>

#include "internal/budgets/service.hpp"
#include "internal/envelopes/service.hpp"

namespace zorv::budgets {

std::vector<BucketAmount> Service::ReportFor(const Context& ctx, Uuid book, std::optional<Uuid> envelope,
                                             const std::vector<Uuid>& envelopeIDs, std::string_view from,
                                             std::string_view to, std::string_view bucket) {
  if (!IsBucket(bucket)) throw platform::Error(ErrInvalidBucket);
  if (envelope) {
    bool exists = false;
    try {
      exists = envelopes_.Exists(ctx, book, *envelope);
    } catch (...) {
      platform::RethrowWrapped("check envelope exists");
    }
    if (!exists) throw platform::Error(ErrEnvelopeNotFound);
  }
  const auto first = parseDate(from);
  const auto last = parseDate(to);
  if (!first || !last) throw platform::Error(ErrInvalidDate);
  const Uuid income = incomeID(ctx, book);
  std::vector<BudgetLineItem> items =
      envelope ? repo_->ListByEnvelope(ctx, book, *envelope, income) : repo_->List(ctx, book, income);
  if (!envelopeIDs.empty()) {
    const std::unordered_set<Uuid> wanted(envelopeIDs.begin(), envelopeIDs.end());
    std::erase_if(items, [&](const BudgetLineItem& item) { return !wanted.contains(item.EnvelopeID); });
  }

  // Keyed by the bucket's first day: day order is the order of the texts.
  struct Sums {
    int64_t income = 0;
    int64_t expense = 0;
  };
  std::map<Date, Sums> sums;
  ProjectionBudget budget;
  for (const BudgetLineItem& item : items) {
    for (const FillEvent& e : projectFillEvents(item, *first, *last, budget)) {
      Sums& s = sums[truncateToBucket(e.Date, bucket)];
      if (item.IsIncome) {
        s.income = checkedAdd(s.income, e.AmountCents);
      } else {
        s.expense = checkedSub(s.expense, e.AmountCents);
      }
    }
  }
  std::vector<BucketAmount> out;
  out.reserve(sums.size());
  for (const auto& [period, s] : sums) out.push_back(BucketAmount{period.String(), s.income, s.expense});
  return out;
}

}  // namespace zorv::budgets
