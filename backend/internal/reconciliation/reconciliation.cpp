/*
 * Builds the refusals that carry figures or dates and works out the statement calendar. A refusal
 * formats its message from its own fields, and Err() packs the code, that message and the record
 * into one error, from which the HTTP layer can read the figures back. The date rules keep no
 * state. Overlaps are decided on date texts, while closing dates and coverage go through the
 * process's local time zone and change with it.
 */
#include "internal/reconciliation/reconciliation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "internal/platform/values/money.hpp"

namespace zorv::reconciliation {

namespace {

// The calendar date a point in time falls on in the local time zone.
Date localDateOf(Timestamp t) {
  const std::time_t s = static_cast<std::time_t>(t.UnixSeconds());
  std::tm local{};
  // Fills a struct of our own; plain localtime shares one buffer between threads.
  localtime_r(&s, &local);
  return Date::FromYMD(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// Midnight of a date in the local time zone.
Timestamp localMidnight(Date d) {
  std::tm t{};
  t.tm_year = d.Year() - 1900;
  t.tm_mon = d.Month() - 1;
  t.tm_mday = d.Day();
  t.tm_isdst = -1;  // whatever the zone's rules say for that day
  return Timestamp::FromUnixSeconds(static_cast<int64_t>(std::mktime(&t)));
}

}  // namespace

// A plain subtraction could overflow, which is undefined for signed integers. Expected 900 and
// actual 800 give 100.
int64_t BalanceMismatchError::DeltaCents() const { return platform::SaturatingSub(ExpectedCents, ActualCents); }

std::string BalanceMismatchError::Message() const {
  return fmt::format("selected transactions total {} cents; statement expects {} cents (delta {})", ActualCents,
                     ExpectedCents, DeltaCents());
}

platform::Error BalanceMismatchError::Err() const {
  return platform::Error(ErrBalanceMismatch, Message()).WithPayload(*this);
}

int64_t StartingBalanceMismatchError::DeltaCents() const { return platform::SaturatingSub(ExpectedCents, ActualCents); }

std::string StartingBalanceMismatchError::Message() const {
  return fmt::format(
      "starting balance {} cents does not match the previous reconciliation's ending balance of {} cents (delta {})",
      ActualCents, ExpectedCents, DeltaCents());
}

platform::Error StartingBalanceMismatchError::Err() const {
  return platform::Error(ErrStartingBalanceMismatch, Message()).WithPayload(*this);
}

std::string OverlappingReconciliationError::Message() const {
  if (ConflictingStatementStartDate) {
    return fmt::format("statement period overlaps with another reconciliation on this account ({} \u2013 {})",
                       *ConflictingStatementStartDate, ConflictingStatementDate);
  }
  return fmt::format("statement period overlaps with another reconciliation on this account (ending {})",
                     ConflictingStatementDate);
}

platform::Error OverlappingReconciliationError::Err() const {
  return platform::Error(ErrOverlappingReconciliation, Message()).WithPayload(*this);
}

std::optional<Date> parseDate(std::string_view s) { return Date::Parse(s); }

std::optional<std::optional<Date>> parseOptionalDate(std::string_view s) {
  // The inner type is spelled out because a bare {} would empty the outer optional, which means a
  // failed parse.
  if (s.empty()) return std::optional<Date>{};
  auto d = parseDate(s);
  if (!d) return std::nullopt;
  return std::optional<Date>{*d};
}

void validateDateRange(Date statement, std::optional<Date> start) {
  // Equal dates pass, giving a period of one day.
  if (start && *start > statement) throw platform::Error(ErrInvalidDateRange);
}

std::string sourceOrManual(std::string_view source) { return source.empty() ? "manual" : std::string(source); }

bool datesConflict(std::string_view statementDate, const std::optional<std::string>& startDate,
                   std::string_view otherStatementDate, const std::optional<std::string>& otherStartDate) {
  if (statementDate == otherStatementDate) return true;
  // Only the later period's start can reach back into the earlier one.
  const bool mineEarlier = statementDate < otherStatementDate;
  // Zero-padded dates sort as text in calendar order. With an earlier end of 2024-01-31, a later
  // start of 2024-01-31 conflicts, 2024-02-01 does not, and no start never does.
  const std::string_view earlyEnd = mineEarlier ? statementDate : otherStatementDate;
  const std::optional<std::string>& lateStart = mineEarlier ? otherStartDate : startDate;
  return lateStart && std::string_view(*lateStart) <= earlyEnd;
}

Date statementDateIn(int year, int month, int day) {
  // Day 31 in February 2024 gives the 29th.
  return Date::FromYMD(year, month, std::min(day, Date::DaysInMonth(year, month)));
}

Date mostRecentStatementDate(int statementDay, Timestamp today) {
  const Date t0 = localDateOf(today);
  const Date d = statementDateIn(t0.Year(), t0.Month(), statementDay);
  // A statement that closes today counts as closed.
  if (d <= t0) return d;
  // Taking off the day of the month lands on the previous month's last day, across years too:
  // 2024-01-10 less 10 days is 2023-12-31.
  const Date lastOfPrevious = t0 - t0.Day();
  return statementDateIn(lastOfPrevious.Year(), lastOfPrevious.Month(), statementDay);
}

bool coversStatement(Date latest, Date expected) {
  // For an expected 2024-06-30, 2024-06-25 still covers and 2024-06-24 does not.
  return localMidnight(latest) >= localMidnight(expected) - std::chrono::hours(120);
}

}  // namespace zorv::reconciliation
