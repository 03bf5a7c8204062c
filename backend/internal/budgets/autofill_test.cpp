// Auto-fill's planning without storage: what is still owed, the turns of
// the round-robin, and selections.

#include <gtest/gtest.h>

#include "internal/budgets/service.hpp"

namespace zorv::budgets {
namespace {

// The text must be a valid date, since the parse result is unwrapped on the spot.
Date Day(std::string_view s) { return Date::Parse(s).value(); }

// Builds a line whose period is one week. No fill is set, so each week holds a single fill event
// of the full amount. Every call makes a fresh ID, which keeps two lines of one envelope apart as
// map keys.
BudgetLineItem Weekly(Uuid envelope, int64_t amount, std::string start, std::string end) {
  BudgetLineItem item;
  item.ID = Uuid::New();
  item.EnvelopeID = envelope;
  item.AmountCents = amount;
  item.PeriodValue = 1;
  item.PeriodUnit = "week";
  item.StartDate = std::move(start);
  item.EndDate = std::move(end);
  return item;
}

std::vector<int64_t> Amounts(const std::vector<FillEvent>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e.AmountCents);
  return out;
}

TEST(BuildOutstanding, MoneyAlreadyMovedPaysAnEnvelopesLinesInOrder) {
  const Uuid env = Uuid::New();
  // Three events of 30, with 45 moved: 15 and 30 are still owed.
  const BudgetLineItem three = Weekly(env, -30, "2024-01-01", "2024-01-16");
  ProjectionBudget budget;
  // The weeks begin on 1, 8 and 15 January; the end date is exclusive, so the 15th is still
  // planned. The amounts owed come back positive although the line's own amount is negative.
  auto owed = buildOutstanding({three}, {{env, 45}}, Day("2024-01-31"), budget);
  EXPECT_EQ(Amounts(owed[three.ID]), (std::vector<int64_t>{15, 30}));

  // Two lines of one envelope owing 40 each, 50 moved: the first is covered, the second owes 30.
  const BudgetLineItem first = Weekly(env, -40, "2024-01-01", "2024-01-02");
  // Same envelope, dates and amount as the first line, so only their order in the vector decides
  // which is paid first.
  const BudgetLineItem second = Weekly(env, -40, "2024-01-01", "2024-01-02");
  owed = buildOutstanding({first, second}, {{env, 50}}, Day("2024-01-31"), budget);
  // operator[] yields an empty list for a missing key too, so this passes whether or not a covered
  // line is in the map.
  EXPECT_TRUE(owed[first.ID].empty());
  EXPECT_EQ(Amounts(owed[second.ID]), (std::vector<int64_t>{30}));
}

TEST(ComputeAutoFillPlan, TakesOneEventPerLinePerTurn) {
  const Uuid ea = Uuid::New(), eb = Uuid::New();
  const BudgetLineItem a = Weekly(ea, -60, "2024-01-01", "2024-01-02");
  const BudgetLineItem b = Weekly(eb, -20, "2024-01-01", "2024-01-09");
  const std::unordered_map<Uuid, std::vector<FillEvent>> owed{
      {a.ID, {{Day("2024-01-01"), 60}}}, {b.ID, {{Day("2024-01-01"), 20}, {Day("2024-01-08"), 20}}}};
  // Income 50: A never fits, B is paid twice.
  AutoFillPlan plan = computeAutoFillPlan({a, b}, {{eb, "B"}}, owed, 50);
  // ASSERT stops the test here, before the lines below dereference an absent list.
  ASSERT_TRUE(plan.Entries);
  ASSERT_EQ(plan.Entries->size(), 2u);
  EXPECT_EQ((*plan.Entries)[0].BudgetLineItemID, b.ID);
  EXPECT_EQ((*plan.Entries)[0].EnvelopeName, "B");
  EXPECT_EQ((*plan.Entries)[1].Date, "2024-01-08");
  EXPECT_EQ(plan.TotalAmountCents, 40);
  EXPECT_EQ(plan.IncomeBalanceAfterCents, 10);
  // The 60 of line A is still owed, although 10 is left over.
  EXPECT_FALSE(plan.FullyCaughtUp);

  // A negative Income balance plans nothing; nothing owed is caught up.
  EXPECT_FALSE(computeAutoFillPlan({a, b}, {}, owed, -5).Entries);
  AutoFillPlan none = computeAutoFillPlan({a}, {}, {{a.ID, {}}}, 0);
  EXPECT_FALSE(none.Entries);
  EXPECT_TRUE(none.FullyCaughtUp);
}

TEST(SelectEntries, KeepsNamedEntriesInPlanOrder) {
  const Uuid line = Uuid::New();
  AutoFillPlan plan;
  // Both entries belong to one line, so only the date tells their keys apart.
  plan.Entries = std::vector<AutoFillEntry>{{line, Uuid::New(), "A", "2024-01-01", 10},
                                            {line, Uuid::New(), "A", "2024-01-08", 20}};
  plan.TotalAmountCents = 30;
  plan.IncomeBalanceBeforeCents = 100;
  plan.IncomeBalanceAfterCents = 70;
  plan.FullyCaughtUp = true;

  AutoFillPlan all = selectEntries(plan, std::nullopt);
  EXPECT_EQ(all.TotalAmountCents, 30);
  EXPECT_TRUE(all.FullyCaughtUp);

  // The repeated key counts once and the unknown line is ignored: 20 is kept, and 100 - 20 leaves
  // 80.
  AutoFillPlan one = selectEntries(
      plan, std::vector<AutoFillEntryKey>{{line, "2024-01-08"}, {line, "2024-01-08"}, {Uuid::New(), "2024-01-01"}});
  ASSERT_EQ(one.Entries->size(), 1u);
  EXPECT_EQ(one.TotalAmountCents, 20);
  EXPECT_EQ(one.IncomeBalanceAfterCents, 80);
  EXPECT_FALSE(one.FullyCaughtUp) << "an entry of the plan was left out";

  // The keys are given in reverse, yet the result follows the plan.
  AutoFillPlan both = selectEntries(plan, std::vector<AutoFillEntryKey>{{line, "2024-01-08"}, {line, "2024-01-01"}});
  EXPECT_EQ((*both.Entries)[0].Date, "2024-01-01");
  EXPECT_TRUE(both.FullyCaughtUp);

  // The plan has no list, but an explicit empty selection gives a present, empty one. Nothing was
  // left out, so it stays caught up.
  AutoFillPlan nothing = selectEntries(AutoFillPlan{std::nullopt, 0, 5, 5, true}, std::vector<AutoFillEntryKey>{});
  ASSERT_TRUE(nothing.Entries);
  EXPECT_TRUE(nothing.Entries->empty());
  EXPECT_TRUE(nothing.FullyCaughtUp);
}

}  // namespace
}  // namespace zorv::budgets
