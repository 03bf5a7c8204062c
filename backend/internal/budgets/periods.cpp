#include "internal/budgets/periods.hpp"

#include <algorithm>
#include <limits>

namespace zorv::budgets {

namespace {

// Days, months and years in 64 bits, on the proleptic Gregorian calendar.
// The arithmetic is our own so that no step, however long, overflows.
constexpr int64_t kLastYear = 99999;  // the last year the arithmetic yields

struct Civil {
  int64_t y = 1;
  int m = 1;
  int d = 1;
};

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of y-m-01 (years from 1 on).
int64_t daysFromCivil(int64_t y, int m) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil civil(Date t) {
  const int64_t z = static_cast<int64_t>(t.days) + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

[[noreturn]] void outOfRange() { throw platform::Error(ErrPeriodOutOfRange); }

// A day count as a Date, refused outside years 1 to kLastYear.
Date dayAt(int64_t days) {
  static const int64_t first = daysFromCivil(1, 1);
  static const int64_t last = daysFromCivil(kLastYear + 1, 1) - 1;
  if (days < first || days > last) outOfRange();
  return Date{static_cast<int32_t>(days)};
}

// Day d of month m of year y, a day beyond the month running over.
Date runOver(int64_t y, int m, int d) {
  if (y < 1 || y > kLastYear) outOfRange();
  return dayAt(daysFromCivil(y, m) + d - 1);
}

Date addDays(Date from, int64_t n) {
  if (n > std::numeric_limits<int32_t>::max() || n < std::numeric_limits<int32_t>::min()) outOfRange();
  return dayAt(static_cast<int64_t>(from.days) + n);
}

Date addMonths(Date from, int64_t n) {
  if (n > 12 * kLastYear || n < -12 * kLastYear) outOfRange();
  const Civil c = civil(from);
  const int64_t total = c.y * 12 + (c.m - 1) + n;
  const int64_t y = total >= 0 ? total / 12 : (total - 11) / 12;
  return runOver(y, static_cast<int>(total - y * 12) + 1, c.d);
}

// Week-of-month blocks numbered from the first block of year 1, so that n
// blocks can be added by calculation. A year has 60 blocks, 59 when its
// February has 28 days.
int64_t blocksBeforeYear(int64_t y) {
  const int64_t p = y - 1;
  const int64_t leaps = p / 4 - p / 100 + p / 400;
  return 60 * p - (p - leaps);
}
int blocksInMonth(int64_t y, int m) { return daysInMonth(y, m) >= 29 ? 5 : 4; }

// The number of the block that starts on s (a block start).
int64_t blockIndex(Date s) {
  const Civil c = civil(s);
  int64_t g = blocksBeforeYear(c.y) + 5 * (c.m - 1) + (c.d - 1) / 7;
  if (c.m > 2 && !isLeap(c.y)) --g;
  return g;
}

Date blockAt(int64_t g) {
  if (g < 0 || g >= blocksBeforeYear(kLastYear + 1)) outOfRange();
  int64_t y = g * 400 / 23697 + 1;  // 23 697 blocks in 400 years
  while (y > 1 && blocksBeforeYear(y) > g) --y;
  while (blocksBeforeYear(y + 1) <= g) ++y;
  int64_t r = g - blocksBeforeYear(y);
  for (int m = 1; m <= 12; ++m) {
    const int n = blocksInMonth(y, m);
    if (r < n) return runOver(y, m, static_cast<int>(r) * 7 + 1);
    r -= n;
  }
  outOfRange();  // unreachable: r is below the blocks of year y
}

int weekday(Date d) {  // 0 = Sunday; 1970-01-01 was a Thursday
  return static_cast<int>(((static_cast<int64_t>(d.days) % 7) + 7 + 4) % 7);
}

}  // namespace

bool IsPeriodUnit(std::string_view unit) {
  return std::find(validPeriodUnits.begin(), validPeriodUnits.end(), unit) != validPeriodUnits.end();
}

bool IsBucket(std::string_view bucket) {
  return std::find(validBuckets.begin(), validBuckets.end(), bucket) != validBuckets.end();
}

std::optional<Date> parseDate(std::string_view s) {
  auto d = Date::Parse(s);
  if (!d || *d < firstCalendarDay()) return std::nullopt;
  return d;
}

Date firstCalendarDay() { return Date{static_cast<int32_t>(daysFromCivil(1, 1))}; }
Date lastCalendarDay() { return Date{static_cast<int32_t>(daysFromCivil(10000, 1) - 1)}; }

Date addPeriod(Date from, int64_t value, std::string_view unit) {
  if (unit == "day") return addDays(from, value);
  if (unit == "week") {
    if (value > std::numeric_limits<int32_t>::max() / 7 || value < std::numeric_limits<int32_t>::min() / 7) {
      outOfRange();
    }
    return addDays(from, value * 7);
  }
  if (unit == "month") return addMonths(from, value);
  if (unit == "year") {
    if (value > kLastYear || value < -kLastYear) outOfRange();
    return addMonths(from, value * 12);
  }
  if (unit == "week_of_month") return addWeekOfMonthBlocks(from, value);
  return from;
}

std::vector<Date> fillDates(Date periodStart, int64_t periodValue, std::string_view unit, int64_t fillValue,
                            std::string_view fillUnit, int64_t limit) {
  const Date periodEnd = addPeriod(periodStart, periodValue, unit);
  std::vector<Date> out;
  Date cur = periodStart;
  while (true) {
    const Date next = addPeriod(cur, fillValue, fillUnit);
    if (next > periodEnd) break;
    if (static_cast<int64_t>(out.size()) >= limit) throw platform::Error(ErrTooManyFills);
    out.push_back(cur);
    if (next <= cur) break;  // a step that does not move would repeat for ever
    cur = next;
  }
  if (out.empty()) throw platform::Error(ErrFillExceedsPeriod);
  return out;
}

int64_t fillsPerPeriod(Date periodStart, int64_t periodValue, std::string_view unit, int64_t fillValue,
                       std::string_view fillUnit, int64_t limit) {
  return static_cast<int64_t>(fillDates(periodStart, periodValue, unit, fillValue, fillUnit, limit).size());
}

int64_t fillsPerPeriodOptional(Date periodStart, int64_t periodValue, std::string_view unit,
                               std::optional<int32_t> fillValue, const std::optional<std::string>& fillUnit,
                               int64_t limit) {
  if (!fillValue || !fillUnit) return 1;
  return fillsPerPeriod(periodStart, periodValue, unit, *fillValue, *fillUnit, limit);
}

int64_t perFillAmountCents(int64_t amountCents, int64_t fills) {
  if (fills <= 1) return amountCents;
  int64_t q = amountCents / fills;
  const int64_t r = amountCents % fills;  // |r| < fills, so 2|r| cannot overflow
  if (2 * (r < 0 ? -r : r) >= fills) q += amountCents < 0 ? -1 : 1;
  return q;
}

Date weekOfMonthBlockStart(Date t) {
  const Civil c = civil(t);
  return runOver(c.y, c.m, (c.d - 1) / 7 * 7 + 1);
}

Date nextBlockBoundary(Date t) {
  const Date s = weekOfMonthBlockStart(t);
  const Civil c = civil(s);
  if (c.d == 29) return c.m == 12 ? runOver(c.y + 1, 1, 1) : runOver(c.y, c.m + 1, 1);
  return addDays(s, 7);  // the 22nd of a 28-day February steps to March 1
}

Date addWeekOfMonthBlocks(Date t, int64_t n) {
  if (n <= 0) return t;
  const Date first = nextBlockBoundary(t);
  if (n == 1) return first;
  const int64_t g = blockIndex(first);
  if (n - 1 > blocksBeforeYear(kLastYear + 1)) outOfRange();
  return blockAt(g + (n - 1));
}

Date truncateToBucket(Date d, std::string_view bucket) {
  if (bucket == "week") return d.AddDays(-((weekday(d) + 6) % 7));
  const Civil c = civil(d);
  if (bucket == "month") return runOver(c.y, c.m, 1);
  if (bucket == "year") return runOver(c.y, 1, 1);
  return d;
}

Date endOfMonth(Date d) {
  const Civil c = civil(d);
  return runOver(c.y, c.m, daysInMonth(c.y, c.m));
}

void ProjectionBudget::Spend(int64_t n) {
  if (n > left_) throw platform::Error(ErrTooManyFillEvents);
  left_ -= n;
}

namespace {

// The last start of a period of the line that lies on or before `day`, found
// by calculation where the periods have a fixed rhythm; `start` itself when
// `day` is before it. Only periods that end on or before `day` are passed
// over, and they hold no fill on or after it.
Date lastCycleStartOnOrBefore(Date start, int64_t value, std::string_view unit, Date day, ProjectionBudget& budget) {
  if (day <= start) return start;
  if (unit == "day" || unit == "week") {
    const int64_t len = unit == "day" ? value : value * 7;
    const int64_t k = static_cast<int64_t>(day - start) / len;
    return addDays(start, k * len);
  }
  if (unit == "month" || unit == "year") {
    const int64_t step = unit == "month" ? value : value * 12;
    Date cur = start;
    // A day of the month after the 28th can run over into the next month
    // once; walk until it has (or until the day is reached), then jump.
    while (civil(cur).d > 28) {
      const Date next = addPeriod(cur, value, unit);
      if (next > day) return cur;
      budget.Spend();
      cur = next;
    }
    const Civil a = civil(cur), b = civil(day);
    int64_t k = ((b.y * 12 + b.m) - (a.y * 12 + a.m)) / step;
    Date c = addMonths(cur, k * step);
    while (k > 0 && c > day) c = addMonths(cur, --k * step);
    return c;
  }
  if (unit == "week_of_month") {
    // The first step may be short (from inside a block); every later period
    // starts on a block start, `value` blocks after the one before.
    const Date first = addWeekOfMonthBlocks(start, value);
    if (first > day) return start;
    const int64_t k = (blockIndex(weekOfMonthBlockStart(day)) - blockIndex(first)) / value;
    return blockAt(blockIndex(first) + k * value);
  }
  return start;
}

}  // namespace

std::vector<FillEvent> projectFillEvents(const BudgetLineItem& item, Date rangeStart, Date rangeEnd,
                                         ProjectionBudget& budget) {
  const auto start = parseDate(item.StartDate);
  if (!start) throw platform::Error(ErrInvalidDate).Wrap("parse start date");
  std::optional<Date> end;
  if (item.EndDate && !item.EndDate->empty()) {
    end = parseDate(*item.EndDate);
    if (!end) throw platform::Error(ErrInvalidDate).Wrap("parse end date");
  }
  const bool hasFill = item.FillValue && item.FillUnit;
  std::vector<FillEvent> events;
  if (item.PeriodValue <= 0) return events;  // never stored: the table refuses it
  Date cycle = lastCycleStartOnOrBefore(*start, item.PeriodValue, item.PeriodUnit, rangeStart, budget);
  while (cycle <= rangeEnd) {
    if (end && cycle >= *end) break;
    budget.Spend();
    const Date next = addPeriod(cycle, item.PeriodValue, item.PeriodUnit);
    auto add = [&](Date d, int64_t amount) {
      if (d < rangeStart || d > rangeEnd || (end && d >= *end)) return;
      budget.Spend();
      events.push_back(FillEvent{d, amount});
    };
    if (hasFill) {
      const std::vector<Date> dates =
          fillDates(cycle, item.PeriodValue, item.PeriodUnit, *item.FillValue, *item.FillUnit);
      const int64_t amount = perFillAmountCents(item.AmountCents, static_cast<int64_t>(dates.size()));
      for (const Date d : dates) add(d, amount);
    } else {
      add(cycle, item.AmountCents);  // the whole amount once per period
    }
    if (next <= cycle) break;
    cycle = next;
  }
  return events;
}

int64_t checkedAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) throw platform::Error(ErrAmountOverflow);
  return r;
}

int64_t checkedSub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) throw platform::Error(ErrAmountOverflow);
  return r;
}

int64_t checkedNeg(int64_t a) { return checkedSub(0, a); }

}  // namespace zorv::budgets
