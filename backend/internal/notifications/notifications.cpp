/*
 * Works out reminder due dates and words the e-mail digest, from the arguments alone. The due
 * dates all come from dueDateIn, which fits a day such as 31 into a short month, and the steps
 * from month to month go by the first day, which no month lacks. The digest is built from a sorted
 * copy of the pending items, and its wording turns on whether they are payments, statements or
 * both.
 */
#include "internal/notifications/notifications.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zorv::notifications {

namespace {

// The first day of the month after (year, month).
Date firstOfNextMonth(int year, int month) {
  return month == 12 ? Date::FromYMD(year + 1, 1, 1) : Date::FromYMD(year, month + 1, 1);
}

}  // namespace

std::vector<ReminderDay> AccountReminderDays::Days() const {
  std::vector<ReminderDay> out;
  if (StatementDay) out.push_back({std::string(kStatementReminder), *StatementDay});
  if (PaymentDay) out.push_back({std::string(kPaymentReminder), *PaymentDay});
  return out;
}

Date dueDateIn(int year, int month, int day) {
  return Date::FromYMD(year, month, std::min(day, Date::DaysInMonth(year, month)));
}

Date nextDueDate(int day, Date from) {
  const Date due = dueDateIn(from.Year(), from.Month(), day);
  if (due >= from) return due;
  const Date next = firstOfNextMonth(from.Year(), from.Month());
  // The wanted day is fitted anew to the next month: day 30 from 2025-01-31 finds 30 January past
  // and gives 2025-02-28.
  return dueDateIn(next.Year(), next.Month(), day);
}

std::vector<Date> dueDatesThrough(int day, Date today) {
  // The same day of the month kCatchUpMonths earlier; FromYMD counts a day
  // that month lacks on into the next one.
  int year = today.Year();
  int month = today.Month() - kCatchUpMonths;
  // January less one month is month 0, which becomes December of the year before.
  while (month < 1) {
    month += 12;
    --year;
  }
  const Date start = Date::FromYMD(year, month, today.Day());
  std::vector<Date> out;
  for (Date first = Date::FromYMD(start.Year(), start.Month(), 1); first <= today;
       first = firstOfNextMonth(first.Year(), first.Month())) {
    const Date due = dueDateIn(first.Year(), first.Month(), day);
    // With today 2025-03-15 the window opens on 2025-02-15: day 15 yields both ends, day 31 only
    // 2025-02-28, as 31 March is still ahead.
    if (start <= due && due <= today) out.push_back(due);
  }
  return out;
}

std::pair<std::string, std::string> composeDigest(const std::vector<PendingEmail>& pending) {
  std::vector<PendingEmail> items = pending;
  // DueDate is "YYYY-MM-DD" text, whose string order is date order; items due on the same day keep
  // the order they came in.
  std::stable_sort(items.begin(), items.end(),
                   [](const PendingEmail& a, const PendingEmail& b) { return a.DueDate < b.DueDate; });
  const auto payments = std::count_if(items.begin(), items.end(),
                                      [](const PendingEmail& p) { return p.Kind == kPaymentReminder; });
  // Whatever is not a payment counts as a statement, so the two counts add up to the number of
  // items.
  const auto statements = static_cast<std::ptrdiff_t>(items.size()) - payments;

  std::string subject;
  if (items.size() == 1) {
    subject = payments == 1 ? fmt::format("Payment due for {}", items[0].AccountName)
                            : fmt::format("Statement expected for {}", items[0].AccountName);
  } else if (statements == 0) {
    subject = fmt::format("Payments due for {} accounts", items.size());
  } else if (payments == 0) {
    subject = fmt::format("Statements expected for {} accounts", items.size());
  } else {
    subject = fmt::format("{} account reminders", items.size());
  }

  std::string body = "Reminders for the following accounts:\n\n";
  for (const PendingEmail& p : items) {
    body += fmt::format("  - {}: {} {}\n", p.AccountName,
                        p.Kind == kPaymentReminder ? "payment due" : "statement expected", p.DueDate);
  }
  body += "\n";
  if (statements == 0) {
    body += "This is a reminder to make the payment before it is due.\n";
  } else if (payments == 0) {
    body += "This is a reminder to check for the statement and reconcile it.\n";
  } else {
    body += "Check for the statements and reconcile them, and make the payments before they are due.\n";
  }
  body += "You can turn these emails off in Settings.\n";
  return {std::move(subject), std::move(body)};
}

}  // namespace zorv::notifications
