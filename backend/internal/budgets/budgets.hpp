#pragma once
// Budget line items: money planned for one envelope over a repeating period,
// optionally cut into fills. The records every layer of the package shares,
// and its error values.

#include <array>
#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.hpp"
#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::budgets {

using platform::Date;
using platform::Timestamp;
using platform::Uuid;

inline const platform::ErrorCode ErrInvalidBucket{"invalid bucket"};
inline const platform::ErrorCode ErrNotFound{"budget line item not found"};
inline const platform::ErrorCode ErrEnvelopeNotFound{"envelope not found"};
inline const platform::ErrorCode ErrInvalidAmount{
    "amount must be positive for income budgets and negative for expense budgets"};
inline const platform::ErrorCode ErrIncomeFillNotApplicable{
    "an income budget has no fill period: filling moves money from income into expense envelopes, never into "
    "income"};
inline const platform::ErrorCode ErrInvalidPeriodValue{"period value must be positive"};
inline const platform::ErrorCode ErrInvalidPeriodUnit{"invalid period unit"};
inline const platform::ErrorCode ErrInvalidFillValue{"fill value must be positive"};
inline const platform::ErrorCode ErrInvalidFillUnit{"invalid fill unit"};
inline const platform::ErrorCode ErrFillPeriodPartial{"fill value and fill unit must both be set, or both left blank"};
inline const platform::ErrorCode ErrInvalidDate{"invalid date, expected YYYY-MM-DD"};
inline const platform::ErrorCode ErrInvalidDateRange{"end date must be on or after start date"};
inline const platform::ErrorCode ErrFillExceedsPeriod{"fill period must fit at least once within the time period"};
inline const platform::ErrorCode ErrExpenseEnvelopeNotBudgetable{"the Expense envelope can't have a budget line item"};
inline const platform::ErrorCode ErrReorderMismatch{
    "reorder must include exactly the household's current expense budget line items, no more or fewer"};
// A period or fill step that would end outside the calendar the server keeps.
inline const platform::ErrorCode ErrPeriodOutOfRange{
    "the period and the fill must end between 0001-01-01 and 9999-12-31"};
// A period cut into more fills than kMaxFillsPerPeriod.
inline const platform::ErrorCode ErrTooManyFills{"a period can hold at most 10000 fills"};
// More fill events than one report or plan works out (kMaxFillEvents).
inline const platform::ErrorCode ErrTooManyFillEvents{
    "too many fill events to work out at once: choose a shorter range or longer fills"};
// Amounts whose sum or negation leaves the range of 64-bit cents.
inline const platform::ErrorCode ErrAmountOverflow{"amounts are too large to add up"};
// A stale version on update or delete; the error carries a ConflictError.
inline const platform::ErrorCode ErrConflict{"this budget was changed by someone else since you opened it",
                                             "ConflictError"};

// The most fills one period may hold, checked on the period that begins on
// the start date (validation) and, with room for longer later periods, on
// every period walked.
inline constexpr int64_t kMaxFillsPerPeriod = 10000;
// The most fill events (and periods walked) one report or one auto-fill plan works out.
inline constexpr int64_t kMaxFillEvents = 2'000'000;

// The units of a period and of a fill.
inline constexpr std::array<std::string_view, 5> validPeriodUnits{"day", "week", "month", "year", "week_of_month"};
// The units of the budget report's buckets.
inline constexpr std::array<std::string_view, 4> validBuckets{"day", "week", "month", "year"};
bool IsPeriodUnit(std::string_view unit);
bool IsBucket(std::string_view bucket);

// A line item as served and as handed to other parts.
struct BudgetLineItem {
  int32_t Version = 0;
  Uuid ID;
  Uuid EnvelopeID;
  std::optional<std::string> Name;
  // Over one whole period: positive on the Income envelope, negative elsewhere.
  int64_t AmountCents = 0;
  int32_t PeriodValue = 0;
  std::string PeriodUnit;
  std::optional<int32_t> FillValue;
  std::optional<std::string> FillUnit;
  // "YYYY-MM-DD"; EndDate is the first day on which the line plans nothing.
  std::string StartDate;
  std::optional<std::string> EndDate;
  int32_t SortOrder = 0;
  // Derived on every read, from the period that begins on StartDate.
  int32_t FillsPerPeriod = 1;
  int64_t PerFillAmountCents = 0;
  bool IsIncome = false;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
};
BOOST_DESCRIBE_STRUCT(BudgetLineItem, (),
                      (Version, ID, EnvelopeID, Name, AmountCents, PeriodValue, PeriodUnit, FillValue, FillUnit,
                       StartDate, EndDate, SortOrder, FillsPerPeriod, PerFillAmountCents, IsIncome, CreatedAt,
                       UpdatedAt))
ZORV_JSON_RULES(BudgetLineItem, platform::json::Rename("Version", "version"), platform::json::Rename("ID", "id"),
                platform::json::Rename("EnvelopeID", "envelopeId"),
                platform::json::Rename("Name", "name", platform::json::Empty::kOmit),
                platform::json::Rename("AmountCents", "amountCents"),
                platform::json::Rename("PeriodValue", "periodValue"),
                platform::json::Rename("PeriodUnit", "periodUnit"),
                platform::json::Rename("FillValue", "fillValue", platform::json::Empty::kOmit),
                platform::json::Rename("FillUnit", "fillUnit", platform::json::Empty::kOmit),
                platform::json::Rename("StartDate", "startDate"),
                platform::json::Rename("EndDate", "endDate", platform::json::Empty::kOmit),
                platform::json::Rename("SortOrder", "sortOrder"),
                platform::json::Rename("FillsPerPeriod", "fillsPerPeriod"),
                platform::json::Rename("PerFillAmountCents", "perFillAmountCents"),
                platform::json::Rename("IsIncome", "isIncome"), platform::json::Rename("CreatedAt", "createdAt"),
                platform::json::Rename("UpdatedAt", "updatedAt"))

// The input of create and update.
struct BudgetLineItemParams {
  Uuid EnvelopeID;
  std::optional<std::string> Name;
  int64_t AmountCents = 0;
  int32_t PeriodValue = 0;
  std::string PeriodUnit;
  std::optional<int32_t> FillValue;
  std::optional<std::string> FillUnit;
  std::string StartDate;
  std::optional<std::string> EndDate;
  // The version the caller last read; only update uses it.
  int32_t Version = 0;
  // The acting user; update records it, create leaves it absent.
  std::optional<Uuid> LastModifiedBy;
};

// The payload of an ErrConflict error: the stored state the caller missed.
struct ConflictError {
  int32_t ExpectedVersion = 0;
  int32_t CurrentVersion = 0;
  Timestamp ChangedAt;
  // Empty when no editor is recorded.
  std::string ChangedByEmail;
};

// One planned fill: its day and its amount, with the line's sign.
struct FillEvent {
  platform::Date Date;
  int64_t AmountCents = 0;
  bool operator==(const FillEvent&) const = default;
};

// One row of the budget report.
struct BucketAmount {
  std::string Period;
  int64_t IncomeAmountCents = 0;
  int64_t ExpenseAmountCents = 0;
};
BOOST_DESCRIBE_STRUCT(BucketAmount, (), (Period, IncomeAmountCents, ExpenseAmountCents))
ZORV_JSON_RULES(BucketAmount, platform::json::Rename("Period", "period"),
                platform::json::Rename("IncomeAmountCents", "incomeAmountCents"),
                platform::json::Rename("ExpenseAmountCents", "expenseAmountCents"))

// One planned move of auto-fill: a fill event of an expense line still owed.
struct AutoFillEntry {
  Uuid BudgetLineItemID;
  Uuid EnvelopeID;
  std::string EnvelopeName;
  // The day of the fill event the entry pays, not the day of the move.
  std::string Date;
  int64_t AmountCents = 0;
};
BOOST_DESCRIBE_STRUCT(AutoFillEntry, (), (BudgetLineItemID, EnvelopeID, EnvelopeName, Date, AmountCents))
ZORV_JSON_RULES(AutoFillEntry, platform::json::Rename("BudgetLineItemID", "budgetLineItemId"),
                platform::json::Rename("EnvelopeID", "envelopeId"),
                platform::json::Rename("EnvelopeName", "envelopeName"), platform::json::Rename("Date", "date"),
                platform::json::Rename("AmountCents", "amountCents"))

struct AutoFillPlan {
  // Absent (JSON null) when the plan holds no entry; a selection that keeps
  // nothing is the empty list.
  std::optional<std::vector<AutoFillEntry>> Entries;
  int64_t TotalAmountCents = 0;
  int64_t IncomeBalanceBeforeCents = 0;
  int64_t IncomeBalanceAfterCents = 0;
  bool FullyCaughtUp = false;
};
BOOST_DESCRIBE_STRUCT(AutoFillPlan, (),
                      (Entries, TotalAmountCents, IncomeBalanceBeforeCents, IncomeBalanceAfterCents, FullyCaughtUp))
ZORV_JSON_RULES(AutoFillPlan, platform::json::Rename("Entries", "entries"),
                platform::json::Rename("TotalAmountCents", "totalAmountCents"),
                platform::json::Rename("IncomeBalanceBeforeCents", "incomeBalanceBeforeCents"),
                platform::json::Rename("IncomeBalanceAfterCents", "incomeBalanceAfterCents"),
                platform::json::Rename("FullyCaughtUp", "fullyCaughtUp"))

// Names one entry of a plan: the line item and the fill date as text.
struct AutoFillEntryKey {
  Uuid BudgetLineItemID;
  std::string Date;
  bool operator==(const AutoFillEntryKey&) const = default;
};

}  // namespace zorv::budgets
