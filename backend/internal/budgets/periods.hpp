#pragma once
// The calendar arithmetic of budget periods and fills, pure functions on
// calendar days. A period or fill step counts days, weeks, calendar months,
// calendar years or week-of-month blocks; a day of the month beyond the
// length of the month reached runs over into the next month.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/budgets/budgets.hpp"

namespace zorv::budgets {

// "YYYY-MM-DD" naming a real day from 0001-01-01 on; nullopt otherwise.
std::optional<Date> parseDate(std::string_view s);
// The calendar a stored line lives in: its start, its first period end and
// its first fill step lie within these days.
Date firstCalendarDay();  // 0001-01-01
Date lastCalendarDay();   // 9999-12-31

// The day `value` units after `from`. Error(ErrPeriodOutOfRange) when the
// result leaves the range the arithmetic is safe in (years 1 to 99999).
Date addPeriod(Date from, int64_t value, std::string_view unit);

// The fill dates of the period that begins at periodStart, ascending, the
// first being periodStart: each fill step starts where the one before ended,
// and a step that ends after the period's end is not taken.
// Error(ErrFillExceedsPeriod) when no step fits; Error(ErrTooManyFills) when
// the period holds more than `limit` fills.
std::vector<Date> fillDates(Date periodStart, int64_t periodValue, std::string_view unit, int64_t fillValue,
                            std::string_view fillUnit, int64_t limit = 2 * kMaxFillsPerPeriod);
int64_t fillsPerPeriod(Date periodStart, int64_t periodValue, std::string_view unit, int64_t fillValue,
                       std::string_view fillUnit, int64_t limit = 2 * kMaxFillsPerPeriod);
// 1 when either fill part is absent, else fillsPerPeriod.
int64_t fillsPerPeriodOptional(Date periodStart, int64_t periodValue, std::string_view unit,
                               std::optional<int32_t> fillValue, const std::optional<std::string>& fillUnit,
                               int64_t limit = 2 * kMaxFillsPerPeriod);
// amountCents / fills rounded to the nearest cent, halves away from zero.
int64_t perFillAmountCents(int64_t amountCents, int64_t fills);

// Every month is cut into five blocks: days 1-7, 8-14, 15-21, 22-28 and 29
// to the month's end (none in a 28-day February).
Date weekOfMonthBlockStart(Date t);
Date nextBlockBoundary(Date t);
// t moved on by n block boundaries; t itself when n <= 0.
Date addWeekOfMonthBlocks(Date t, int64_t n);

// The first day of d's bucket: d ("day"), the Monday on or before d
// ("week"), the first of the month ("month"), January 1 ("year").
Date truncateToBucket(Date d, std::string_view bucket);
// The last day of d's month.
Date endOfMonth(Date d);

// How many more fill events (and periods walked) one report or plan may work
// out; Spend throws Error(ErrTooManyFillEvents) past the limit.
class ProjectionBudget {
 public:
  explicit ProjectionBudget(int64_t limit = kMaxFillEvents) : left_(limit) {}
  void Spend(int64_t n = 1);

 private:
  int64_t left_;
};

// The fill events of one line within [rangeStart, rangeEnd], earliest first,
// each with the per-fill amount of its own period and the line's sign.
// Periods that end before the range are skipped by calculation, not walked.
// Failures: "parse start date: ..." / "parse end date: ..." (ErrInvalidDate),
// ErrFillExceedsPeriod, ErrTooManyFills, ErrPeriodOutOfRange, ErrTooManyFillEvents.
std::vector<FillEvent> projectFillEvents(const BudgetLineItem& item, Date rangeStart, Date rangeEnd,
                                         ProjectionBudget& budget);

// Sums and negations of cents; Error(ErrAmountOverflow) outside 64 bits.
int64_t checkedAdd(int64_t a, int64_t b);
int64_t checkedSub(int64_t a, int64_t b);
int64_t checkedNeg(int64_t a);

}  // namespace zorv::budgets
