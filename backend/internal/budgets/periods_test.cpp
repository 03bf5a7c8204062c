// The calendar arithmetic of periods and fills, and the projection of a
// line's fill events.

#include "internal/budgets/periods.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "db/testing/dbtest.hpp"

namespace zorv::budgets {
namespace {

// Checks the period arithmetic against tables of expected dates, and then against slower ways to
// the same answer: blocks stepped one boundary at a time, and Walked, which goes through a line's
// periods from its start date. Dates are written as text and pass through D; Texts turns lists of
// results back into text, so that a mismatch prints readable days. A text that D can't parse
// records a failure and the test carries on with a default Date.
Date D(std::string_view s) {
  auto d = Date::Parse(s);
  EXPECT_TRUE(d) << s;
  return d.value_or(Date{});
}

std::vector<std::string> Texts(const std::vector<Date>& dates) {
  std::vector<std::string> out;
  for (const Date d : dates) out.push_back(d.String());
  return out;
}

TEST(FillDates, FollowTheCountsOfEachPeriodAndFill) {
  struct Case {
    std::string start;
    int64_t periodValue;
    std::string periodUnit;
    int64_t fillValue;
    std::string fillUnit;
    std::vector<std::string> dates;  // empty: the fill does not fit
  };
  // In the first row the period ends on 2024-02-01. A fifth weekly step would run from January 29
  // to February 5, past that end, so four fills remain. A step that ends exactly on the period's
  // end still counts, as four weeks from 2023-02-01 do. Run-over moves both ends: three months
  // from 2023-01-31 end on May 1, and the monthly steps reach March 3, April 3 and May 3, so the
  // step from April 3 is dropped.
  const Case cases[] = {
      {"2024-01-01", 1, "month", 1, "week", {"2024-01-01", "2024-01-08", "2024-01-15", "2024-01-22"}},
      {"2024-01-01", 1, "month", 2, "week", {"2024-01-01", "2024-01-15"}},
      {"2024-01-01",
       1,
       "month",
       1,
       "week_of_month",
       {"2024-01-01", "2024-01-08", "2024-01-15", "2024-01-22", "2024-01-29"}},
      {"2023-02-01", 1, "month", 1, "week_of_month", {"2023-02-01", "2023-02-08", "2023-02-15", "2023-02-22"}},
      {"2024-02-01",
       1,
       "month",
       1,
       "week_of_month",
       {"2024-02-01", "2024-02-08", "2024-02-15", "2024-02-22", "2024-02-29"}},
      {"2024-01-29",
       1,
       "month",
       1,
       "week_of_month",
       {"2024-01-29", "2024-02-01", "2024-02-08", "2024-02-15", "2024-02-22"}},
      {"2024-01-10", 2, "week_of_month", 1, "week_of_month", {"2024-01-10", "2024-01-15"}},
      {"2023-02-01", 1, "month", 4, "week", {"2023-02-01"}},
      {"2023-01-31", 3, "month", 1, "month", {"2023-01-31", "2023-03-03"}},
      {"2024-01-01",
       1,
       "year",
       1,
       "month",
       {"2024-01-01", "2024-02-01", "2024-03-01", "2024-04-01", "2024-05-01", "2024-06-01", "2024-07-01", "2024-08-01",
        "2024-09-01", "2024-10-01", "2024-11-01", "2024-12-01"}},
      {"2024-01-01", 1, "week", 1, "month", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + " " + std::to_string(c.periodValue) + " " + c.periodUnit + " by " +
                 std::to_string(c.fillValue) + " " + c.fillUnit);
    // A period that holds no fill is an error, not an empty list, so such a row expects the throw
    // and skips the comparisons below.
    if (c.dates.empty()) {
      EXPECT_THAT([&] { fillDates(D(c.start), c.periodValue, c.periodUnit, c.fillValue, c.fillUnit); },
                  dbtest::ThrowsCode(ErrFillExceedsPeriod));
      continue;
    }
    EXPECT_EQ(Texts(fillDates(D(c.start), c.periodValue, c.periodUnit, c.fillValue, c.fillUnit)), c.dates);
    // The count has to agree with the list, since per-fill amounts are divided by it.
    EXPECT_EQ(fillsPerPeriod(D(c.start), c.periodValue, c.periodUnit, c.fillValue, c.fillUnit),
              static_cast<int64_t>(c.dates.size()));
  }
}

TEST(AddPeriod, StepsByCalendarUnitsWithRunOver) {
  struct Case {
    std::string from;
    int64_t value;
    std::string unit;
    std::string want;
  };
  // January 31 plus one month is February 31; with 29 days in February 2024 the two days left over
  // give March 2. Nine blocks from 2023-01-03 take five boundaries to reach February 1 and four
  // more to reach March 1, because a 28-day February has no fifth block.
  const Case cases[] = {
      {"2024-01-31", 1, "month", "2024-03-02"},
      {"2023-01-31", 1, "month", "2023-03-03"},
      {"2024-02-29", 1, "year", "2025-03-01"},
      {"2024-01-01", 2, "week", "2024-01-15"},
      {"2024-12-31", 1, "day", "2025-01-01"},
      {"2024-11-30", 14, "month", "2026-01-30"},
      // Week-of-month blocks: a short first step from inside a block.
      {"2024-01-10", 1, "week_of_month", "2024-01-15"},
      {"2024-01-29", 1, "week_of_month", "2024-02-01"},
      {"2023-02-22", 1, "week_of_month", "2023-03-01"},
      {"2024-02-22", 1, "week_of_month", "2024-02-29"},
      {"2024-12-29", 1, "week_of_month", "2025-01-01"},
      // Many blocks at once: 2024 has 60, 2025 has 59.
      {"2024-01-01", 60, "week_of_month", "2025-01-01"},
      {"2024-01-01", 119, "week_of_month", "2026-01-01"},
      {"2023-01-03", 9, "week_of_month", "2023-03-01"},
      {"2024-05-05", 0, "week_of_month", "2024-05-05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " + " + std::to_string(c.value) + " " + c.unit);
    EXPECT_EQ(addPeriod(D(c.from), c.value, c.unit).String(), c.want);
  }
}

TEST(AddPeriod, ManyBlocksAtOnceMatchOneBlockAtATime) {
  const char* starts[] = {"2023-01-01", "2024-02-22", "1999-12-29", "2100-02-15"};
  for (const char* s : starts) {
    Date stepped = D(s);
    // At 59 or 60 blocks a year, 900 steps cover about fifteen years, so each start passes through
    // leap and common years. 2100 is a century year without a leap day.
    for (int n = 1; n <= 900; ++n) {
      stepped = nextBlockBoundary(stepped);
      // A mismatch ends the whole test, because stepped would most likely stay out of line for the
      // rest of the loop.
      ASSERT_EQ(addWeekOfMonthBlocks(D(s), n), stepped) << s << " + " << n;
    }
  }
}

TEST(AddPeriod, StepsBeyondTheCalendarAreRefusedNotWrapped) {
  // Even counted in days, this value reaches millions of years ahead, far past year 99999.
  const int64_t big = std::numeric_limits<int32_t>::max();
  for (const char* unit : {"day", "week", "month", "year", "week_of_month"}) {
    SCOPED_TRACE(unit);
    EXPECT_THAT([&] { addPeriod(D("2024-01-01"), big, unit); }, dbtest::ThrowsCode(ErrPeriodOutOfRange));
    // Blocks are swapped for days here because a block count of zero or less leaves the date where
    // it is and so has nothing to refuse. The std::string makes the comparison look at the text
    // and not at pointers.
    EXPECT_THAT([&] { addPeriod(D("0001-01-01"), -1, unit == std::string("week_of_month") ? "day" : unit); },
                dbtest::ThrowsCode(ErrPeriodOutOfRange));
  }
}

TEST(PerFillAmount, RoundsHalvesAwayFromZero) {
  struct Case {
    int64_t amount, fills, want;
  };
  // -1001 over 2 is -500.5 and becomes -501, while -10000 over 3 is -3333.33 and stays at -3333.
  // The two rows at the 64-bit limits rule out adding half the divisor before dividing, which
  // would overflow.
  const Case cases[] = {
      {-5, 2, -3},
      {5, 2, 3},
      {-1, 2, -1},
      {-10000, 3, -3333},
      {-1001, 2, -501},
      {-1000, 3, -333},
      {7, 1, 7},
      {std::numeric_limits<int64_t>::min(), 2, std::numeric_limits<int64_t>::min() / 2},
      {std::numeric_limits<int64_t>::max(), 3, 3074457345618258602},
  };
  for (const Case& c : cases) EXPECT_EQ(perFillAmountCents(c.amount, c.fills), c.want) << c.amount << "/" << c.fills;
}

TEST(TruncateToBucket, NamesEachBucketByItsFirstDay) {
  struct Case {
    std::string day, bucket, want;
  };
  // 2024-03-03 is a Sunday, so its week began on the Monday six days earlier, in February. A week
  // may also begin in the year before, as that of 2025-01-01 does.
  const Case cases[] = {
      {"2024-03-03", "week", "2024-02-26"},  {"2024-03-04", "week", "2024-03-04"}, {"2025-01-01", "week", "2024-12-30"},
      {"2024-03-17", "month", "2024-03-01"}, {"2024-03-17", "year", "2024-01-01"}, {"2024-03-17", "day", "2024-03-17"},
  };
  for (const Case& c : cases) EXPECT_EQ(truncateToBucket(D(c.day), c.bucket).String(), c.want) << c.day;
  EXPECT_EQ(endOfMonth(D("2024-02-10")).String(), "2024-02-29");
  EXPECT_EQ(endOfMonth(D("2023-12-31")).String(), "2023-12-31");
}

// Give the fill value and unit together or leave both empty: Walked tests only the value before it
// reads the unit.
BudgetLineItem Line(int64_t amount, int32_t periodValue, std::string periodUnit, std::optional<int32_t> fillValue,
                    std::optional<std::string> fillUnit, std::string start, std::optional<std::string> end = {}) {
  BudgetLineItem item;
  item.AmountCents = amount;
  item.PeriodValue = periodValue;
  item.PeriodUnit = std::move(periodUnit);
  item.FillValue = fillValue;
  item.FillUnit = std::move(fillUnit);
  item.StartDate = std::move(start);
  item.EndDate = std::move(end);
  return item;
}

// Every event of a line from its start date, one period at a time: what
// skipping periods by calculation must reproduce.
std::vector<FillEvent> Walked(const BudgetLineItem& item, Date from, Date to) {
  std::vector<FillEvent> out;
  // The line's end date is not looked at, so only open-ended lines can be compared with this walk.
  Date cycle = D(item.StartDate);
  while (cycle <= to) {
    std::vector<Date> dates{cycle};
    if (item.FillValue) dates = fillDates(cycle, item.PeriodValue, item.PeriodUnit, *item.FillValue, *item.FillUnit);
    // The amount is divided by all fills of the period, including those outside the range, so a
    // period cut by the range keeps its usual share.
    const int64_t amount = perFillAmountCents(item.AmountCents, static_cast<int64_t>(dates.size()));
    for (const Date d : dates) {
      if (d >= from && d <= to) out.push_back({d, amount});
    }
    // Each period starts where the last one ended, so a run-over sticks: monthly from 2001-01-31
    // goes to 2001-03-03 and then 2001-04-03, never back to the 31st.
    cycle = addPeriod(cycle, item.PeriodValue, item.PeriodUnit);
  }
  return out;
}

TEST(ProjectFillEvents, SkippingEarlierPeriodsGivesWhatWalkingGives) {
  // Several starts fall late in a month so that the skip has to land on the shifted day. Monthly
  // from 2004-01-29 keeps the 29th until 2005, when February pushes it to March 1.
  const BudgetLineItem lines[] = {
      Line(-700, 3, "day", {}, {}, "2001-03-05"),
      Line(-700, 2, "week", 1, "day", "2001-03-05"),
      Line(-1000, 1, "month", 1, "week", "2001-01-31"),
      Line(-1000, 2, "month", {}, {}, "2001-01-30"),
      Line(-1000, 1, "month", 1, "week_of_month", "2004-01-29"),
      Line(-1000, 12, "month", {}, {}, "2000-02-29"),
      Line(-1000, 1, "year", 1, "month", "2000-02-29"),
      Line(-1000, 3, "week_of_month", 1, "week_of_month", "2001-05-10"),
      Line(-1000, 5, "week_of_month", {}, {}, "2001-01-27"),
  };
  const Date from = D("2024-02-10"), to = D("2024-06-20");
  for (const BudgetLineItem& item : lines) {
    SCOPED_TRACE(item.StartDate + " " + std::to_string(item.PeriodValue) + " " + item.PeriodUnit);
    ProjectionBudget budget;
    const auto got = projectFillEvents(item, from, to, budget);
    // Two empty lists would compare equal and prove nothing.
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(got, Walked(item, from, to));
  }
}

TEST(ProjectFillEvents, AmountsPerPeriodEndsAndRangeEdges) {
  ProjectionBudget budget;
  // Two fills of one period: -1001 gives -501 each.
  EXPECT_EQ(
      projectFillEvents(Line(-1001, 2, "week", 1, "week", "2024-01-01"), D("2024-01-01"), D("2024-01-14"), budget),
      (std::vector<FillEvent>{{D("2024-01-01"), -501}, {D("2024-01-08"), -501}}));
  // Events on both ends of the range count; the end date is exclusive.
  EXPECT_EQ(projectFillEvents(Line(300, 1, "day", {}, {}, "2024-02-27", "2024-03-01"), D("2024-02-28"), D("2024-03-05"),
                              budget),
            (std::vector<FillEvent>{{D("2024-02-28"), 300}, {D("2024-02-29"), 300}}));
  // A later period holds its own count: 5 fills in January, 4 in February 2023.
  const auto events = projectFillEvents(Line(-1000, 1, "month", 1, "week_of_month", "2023-01-01"), D("2023-01-01"),
                                        D("2023-02-28"), budget);
  // front and back need a list that isn't empty, so a wrong size stops the test here. January's
  // share is -1000 / 5 = -200, February's -1000 / 4 = -250.
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events.front().AmountCents, -200);
  EXPECT_EQ(events.back().AmountCents, -250);
  // A line that starts after the range contributes nothing.
  EXPECT_TRUE(
      projectFillEvents(Line(-1, 1, "day", {}, {}, "2025-01-01"), D("2024-01-01"), D("2024-12-31"), budget).empty());
}

TEST(ProjectFillEvents, ABudgetOfEventsBoundsTheWork) {
  // The range holds 2193 days and the line has one fill a day, well over the 1000 allowed.
  ProjectionBudget budget(1000);
  EXPECT_THAT(
      [&] { projectFillEvents(Line(-1, 1, "day", {}, {}, "2024-01-01"), D("2024-01-01"), D("2030-01-01"), budget); },
      dbtest::ThrowsCode(ErrTooManyFillEvents));
  // Periods before the range cost nothing: a daily line from year 1.
  ProjectionBudget small(100);
  EXPECT_EQ(projectFillEvents(Line(-1, 1, "day", {}, {}, "0001-01-01"), D("2024-01-01"), D("2024-01-31"), small).size(),
            31u);
}

}  // namespace
}  // namespace zorv::budgets
