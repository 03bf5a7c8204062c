// The budget report: the planned fills of a book's lines, per bucket.

#include <map>
#include <unordered_set>

#include "internal/budgets/service.hpp"
#include "internal/envelopes/service.hpp"

namespace zorv::budgets {

// Turns the planned fills of a book's lines into income and expense sums per bucket, and returns
// the buckets that had fills in date order. The bucket name, envelope and dates are checked before
// lines are read, and a non-empty envelopeIDs narrows the lines further. One ProjectionBudget
// serves all lines, so its limit holds for the whole report.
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
  std::vector<BudgetLineItem> items =
      envelope ? repo_->ListByEnvelope(ctx, book, *envelope, incomeID(ctx, book)) : repo_->List(ctx, book);
  if (!envelopeIDs.empty()) {
    const std::unordered_set<Uuid> wanted(envelopeIDs.begin(), envelopeIDs.end());
    std::erase_if(items, [&](const BudgetLineItem& item) { return !wanted.contains(item.EnvelopeID); });
  }

  // Sums per bucket, keyed by the bucket's first day. Over a range of at
  // most kDenseDays days they sit in a table indexed by day; over a longer
  // one in an ordered map.
  struct Sums {
    int64_t income = 0;
    int64_t expense = 0;
    bool used = false;
  };
  constexpr int32_t kDenseDays = 100'000;
  // A bucket can begin before the range: weeks from Wednesday 2024-01-03 start at Monday
  // 2024-01-01, which becomes index 0, so key - origin is never negative.
  const Date origin = truncateToBucket(*first, bucket);
  const bool dense = *first <= *last && (*last - origin) < kDenseDays;
  std::vector<Sums> table(dense ? static_cast<size_t>(*last - origin) + 1 : 0);
  std::map<Date, Sums> sparse;
  ProjectionBudget budget;
  for (const BudgetLineItem& item : items) {
    for (const FillEvent& e : projectFillEvents(item, *first, *last, budget)) {
      const Date key = truncateToBucket(e.Date, bucket);
      Sums& s = dense ? table[static_cast<size_t>(key - origin)] : sparse[key];
      // Tells a bucket whose amounts add up to zero from a day without fills.
      s.used = true;
      if (item.IsIncome) {
        s.income = checkedAdd(s.income, e.AmountCents);
      } else {
        // Subtracting turns a planned -1000 into an expense of 1000.
        s.expense = checkedSub(s.expense, e.AmountCents);
      }
    }
  }
  std::vector<BucketAmount> out;
  auto emit = [&](Date period, const Sums& s) {
    if (s.used) out.push_back(BucketAmount{period.String(), s.income, s.expense});
  };
  // Either table or sparse is empty, so the two loops never mix their order.
  for (size_t i = 0; i < table.size(); ++i) emit(origin + static_cast<int32_t>(i), table[i]);
  for (const auto& [period, s] : sparse) emit(period, s);
  return out;
}

}  // namespace zorv::budgets
