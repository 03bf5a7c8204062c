#pragma once
// Reconciliations of an account against a bank or card statement: the
// records every layer of the package shares, its error values, the refusals
// that carry numbers, and the date rules that need no storage.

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

namespace zorv::reconciliation {

using platform::Date;
using platform::Timestamp;
using platform::Uuid;

inline const platform::ErrorCode ErrAccountNotFound{"account not found"};
inline const platform::ErrorCode ErrNotFound{"reconciliation not found"};
inline const platform::ErrorCode ErrAlreadyCompleted{"reconciliation is already completed"};
inline const platform::ErrorCode ErrInvalidDate{"invalid date, expected YYYY-MM-DD"};
inline const platform::ErrorCode ErrInvalidDateRange{"statement start date must be on or before the statement date"};

// The refusals below travel as a platform::Error with their code and their
// record as payload (err.Payload<BalanceMismatchError>()); the error's
// message is the record's Message().

// The starting balance plus the ticked transactions misses the statement's
// ending balance.
inline const platform::ErrorCode ErrBalanceMismatch{"balance mismatch", "BalanceMismatchError"};
struct BalanceMismatchError {
  int64_t ExpectedCents = 0;
  int64_t ActualCents = 0;

  // ExpectedCents minus ActualCents, held at the int64 bounds.
  [[nodiscard]] int64_t DeltaCents() const;
  [[nodiscard]] std::string Message() const;
  [[nodiscard]] platform::Error Err() const;
};

// The starting balance differs from the ending balance of the previous
// completed reconciliation.
inline const platform::ErrorCode ErrStartingBalanceMismatch{"starting balance mismatch",
                                                            "StartingBalanceMismatchError"};
struct StartingBalanceMismatchError {
  int64_t ExpectedCents = 0;
  int64_t ActualCents = 0;

  [[nodiscard]] int64_t DeltaCents() const;
  [[nodiscard]] std::string Message() const;
  [[nodiscard]] platform::Error Err() const;
};

// The statement period overlaps another reconciliation of the account.
inline const platform::ErrorCode ErrOverlappingReconciliation{"overlapping reconciliation",
                                                              "OverlappingReconciliationError"};
struct OverlappingReconciliationError {
  std::string ConflictingStatementDate;
  std::optional<std::string> ConflictingStatementStartDate;

  [[nodiscard]] std::string Message() const;
  [[nodiscard]] platform::Error Err() const;
};

// One reconciliation as served (also an element of the backup's list).
struct Reconciliation {
  Uuid ID;
  Uuid AccountID;
  std::string StatementDate;                      // "YYYY-MM-DD"
  std::optional<std::string> StatementStartDate;  // "YYYY-MM-DD"
  int64_t StatementEndingBalanceCents = 0;
  int64_t StartingBalanceCents = 0;
  Timestamp StartedAt;
  std::optional<Timestamp> CompletedAt;  // absent while in progress
  std::string Source;                    // "manual" or "import"
};
BOOST_DESCRIBE_STRUCT(Reconciliation, (),
                      (ID, AccountID, StatementDate, StatementStartDate, StatementEndingBalanceCents,
                       StartingBalanceCents, StartedAt, CompletedAt, Source))
ZORV_JSON_RULES(Reconciliation, platform::json::Rename("ID", "id"), platform::json::Rename("AccountID", "accountId"),
                platform::json::Rename("StatementDate", "statementDate"),
                platform::json::Rename("StatementStartDate", "statementStartDate", platform::json::Empty::kOmit),
                platform::json::Rename("StatementEndingBalanceCents", "statementEndingBalanceCents"),
                platform::json::Rename("StartingBalanceCents", "startingBalanceCents"),
                platform::json::Rename("StartedAt", "startedAt"),
                platform::json::Rename("CompletedAt", "completedAt", platform::json::Empty::kOmit),
                platform::json::Rename("Source", "source"))

// A transaction as the reconciliation screen lists it.
struct Candidate {
  Uuid ID;
  std::string Date;  // "YYYY-MM-DD"
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents = 0;
  std::string Status;
};
BOOST_DESCRIBE_STRUCT(Candidate, (), (ID, Date, Payee, Memo, AmountCents, Status))
ZORV_JSON_RULES(Candidate, platform::json::Rename("ID", "id"), platform::json::Rename("Date", "date"),
                platform::json::Rename("Payee", "payee"),
                platform::json::Rename("Memo", "memo", platform::json::Empty::kOmit),
                platform::json::Rename("AmountCents", "amountCents"), platform::json::Rename("Status", "status"))

// A reconciliation with its candidates: for one in progress the transactions
// that may still be ticked, for a completed one those it reconciled.
struct Result {
  reconciliation::Reconciliation Reconciliation;
  std::vector<Candidate> Candidates;
};
BOOST_DESCRIBE_STRUCT(Result, (), (Reconciliation, Candidates))
ZORV_JSON_RULES(Result, platform::json::Rename("Reconciliation", "reconciliation"),
                platform::json::Rename("Candidates", "candidates", platform::json::Empty::kList))

// An account's lines as the bank counts them, through a day: what those not
// pending come to, and the day of the earliest line, pending or not.
struct PostedLines {
  int64_t PostedCents = 0;
  std::optional<std::string> EarliestDate;  // "YYYY-MM-DD"; none without lines
};

struct StartParams {
  std::string StatementDate;
  std::string StatementStartDate;  // empty: none
  int64_t StartingBalanceCents = 0;
  int64_t StatementEndingBalanceCents = 0;
  std::string Source;  // empty: "manual"
};

struct UpdateDatesParams {
  std::string StatementDate;
  std::string StatementStartDate;  // empty: none
};

struct UpdateBalancesParams {
  int64_t StartingBalanceCents = 0;
  int64_t StatementEndingBalanceCents = 0;
};

// For every account with a statement day: the date its latest statement
// should have closed, and whether a reconciliation reaches it.
struct AccountStatementStatus {
  Uuid AccountID;
  int32_t StatementDay = 0;
  std::string ExpectedStatementDate;  // "YYYY-MM-DD"
  std::optional<std::string> LatestStatementDate;
  bool Covered = false;
  bool InProgress = false;  // the covering reconciliation is not completed
};
BOOST_DESCRIBE_STRUCT(AccountStatementStatus, (),
                      (AccountID, StatementDay, ExpectedStatementDate, LatestStatementDate, Covered, InProgress))
ZORV_JSON_RULES(AccountStatementStatus, platform::json::Rename("AccountID", "accountId"),
                platform::json::Rename("StatementDay", "statementDay"),
                platform::json::Rename("ExpectedStatementDate", "expectedStatementDate"),
                platform::json::Rename("LatestStatementDate", "latestStatementDate", platform::json::Empty::kOmit),
                platform::json::Rename("Covered", "covered"), platform::json::Rename("InProgress", "inProgress"))

// A reconciliation as a backup recorded it, written back by a restore.
struct ImportedParams {
  std::string StatementDate;
  std::string StatementStartDate;  // empty: none
  int64_t StartingBalanceCents = 0;
  int64_t StatementEndingBalanceCents = 0;
  Timestamp StartedAt;
  std::optional<Timestamp> CompletedAt;  // absent: still in progress
  std::string Source;                    // empty: "manual"
};
struct ImportedBatchParams : ImportedParams {
  Uuid AccountID;
};
// The parsed form the service hands to the store.
struct ImportedRow {
  Uuid AccountID;
  Date StatementDate;
  std::optional<Date> StatementStartDate;
  int64_t StartingBalanceCents = 0;
  int64_t StatementEndingBalanceCents = 0;
  Timestamp StartedAt;
  std::optional<Timestamp> CompletedAt;
  std::string Source;
};
// The restored transactions of one restored reconciliation.
struct ImportedLink {
  Uuid ReconciliationID;
  std::vector<Uuid> TransactionIDs;
};

// ---- the rules that need no storage ----

// A date in the strict form "YYYY-MM-DD" naming a day that exists.
std::optional<Date> parseDate(std::string_view s);
// Empty text: no date (nullopt inside); otherwise parseDate, whose failure
// gives an empty outer optional.
std::optional<std::optional<Date>> parseOptionalDate(std::string_view s);
// Error(ErrInvalidDateRange) when the start date is after the statement date.
void validateDateRange(Date statement, std::optional<Date> start);
// An empty source is "manual".
std::string sourceOrManual(std::string_view source);

// Whether two statement periods overlap: the same statement date, or a later
// period whose start date is on or before the earlier one's statement date.
// The dates are "YYYY-MM-DD" texts, compared as texts.
bool datesConflict(std::string_view statementDate, const std::optional<std::string>& startDate,
                   std::string_view otherStatementDate, const std::optional<std::string>& otherStartDate);

// The statement calendar, in the server's local time zone.
// The day `day` of the month, or the month's last day when it has fewer.
Date statementDateIn(int year, int month, int day);
// The closing date of the latest statement on or before today's local date.
Date mostRecentStatementDate(int statementDay, Timestamp today);
// Whether the latest statement date reaches the expected one: not earlier
// than the expected date's local midnight minus 120 hours (in a week when
// the clocks go back, a date five calendar days before falls an hour short).
bool coversStatement(Date latest, Date expected);

}  // namespace zorv::reconciliation
