// The reminder calendar and the digest wording, without storage.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/notifications/notifications.hpp"

namespace zorv::notifications {
namespace {

// Dereferences the parse result unchecked, so pass only valid dates.
Date D(const char* s) { return *Date::Parse(s); }

// As text, the expected dates can stand as plain literals and a failed comparison prints readable
// dates.
std::vector<std::string> Texts(const std::vector<Date>& dates) {
  std::vector<std::string> out;
  for (const Date& d : dates) out.push_back(d.String());
  return out;
}

// The window runs from one month before `today` up to `today`. For day 15 on 2025-03-14 it opens
// on 14 February, so 15 February is in and 15 March is not yet. For day 31 on 2025-04-30 it opens
// on 30 March, so 31 March counts, and April's shortened date is today itself. The vectors are
// compared in order, so older dates must come first.
TEST(ReminderCalendar, DueDatesThroughToday) {
  const struct {
    int day;
    const char* today;
    std::vector<std::string> want;
  } cases[] = {
      // Both ends of the month-long window count.
      {15, "2025-03-15", {"2025-02-15", "2025-03-15"}},
      {15, "2025-03-14", {"2025-02-15"}},
      {15, "2025-03-16", {"2025-03-15"}},
      // A day the month lacks is its last day.
      {31, "2025-03-15", {"2025-02-28"}},
      {31, "2024-03-15", {"2024-02-29"}},
      {30, "2024-03-01", {"2024-02-29"}},
      {31, "2025-04-30", {"2025-03-31", "2025-04-30"}},
      // 31 March less a month runs over to 3 March (2 March in a leap year):
      // neither 1 March nor 1 April is due.
      {1, "2025-03-31", {}},
      {3, "2025-03-31", {"2025-03-03"}},
      {2, "2025-03-31", {}},
      {2, "2024-03-31", {"2024-03-02"}},
      // Across the turn of the year.
      {20, "2025-01-10", {"2024-12-20"}},
      {10, "2025-01-10", {"2024-12-10", "2025-01-10"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(dueDatesThrough(c.day, D(c.today))), c.want) << "day " << c.day << " on " << c.today;
  }
}

// The first due date on or after `from`: a date that falls on `from` is itself the answer, as with
// day 15 on 2025-03-15. Day 15 from 2025-04-30 has passed and moves to May, while day 31 from
// 2025-04-10 is cut to 30 April.
TEST(ReminderCalendar, NextDueDate) {
  const struct {
    int day;
    const char* from;
    const char* want;
  } cases[] = {
      {31, "2025-04-10", "2025-04-30"}, {15, "2025-04-30", "2025-05-15"}, {15, "2025-03-15", "2025-03-15"},
      {31, "2025-03-15", "2025-03-31"}, {30, "2024-02-10", "2024-02-29"}, {5, "2025-12-20", "2026-01-05"},
  };
  for (const auto& c : cases) EXPECT_EQ(nextDueDate(c.day, D(c.from)).String(), c.want) << c.day << " " << c.from;
}

// Both ids are new on each call, so items given the same account name share only that name.
PendingEmail Item(std::string_view kind, const char* account, const char* due) {
  return {Uuid::New(), std::string(kind), due, Uuid::New(), account};
}

// A single item names its account. Several of one kind give that kind's plural and the number of
// items; mixed kinds drop the wording of both, so two statements and one payment become "3 account
// reminders".
TEST(Digest, SubjectFollowsTheKindsAndTheCount) {
  const struct {
    std::vector<PendingEmail> items;
    const char* subject;
  } cases[] = {
      {{Item(kPaymentReminder, "Visa", "2025-03-15")}, "Payment due for Visa"},
      {{Item(kStatementReminder, "Checking", "2025-03-15")}, "Statement expected for Checking"},
      {{Item(kPaymentReminder, "Visa", "2025-03-15"), Item(kPaymentReminder, "Loan", "2025-03-01")},
       "Payments due for 2 accounts"},
      // One account with two due dates counts twice.
      {{Item(kStatementReminder, "Checking", "2025-02-15"), Item(kStatementReminder, "Checking", "2025-03-15")},
       "Statements expected for 2 accounts"},
      {{Item(kStatementReminder, "Checking", "2025-02-15"), Item(kPaymentReminder, "Visa", "2025-02-28"),
        Item(kStatementReminder, "Checking", "2025-03-15")},
       "3 account reminders"},
  };
  for (const auto& c : cases) EXPECT_EQ(composeDigest(c.items).first, c.subject);
}

// The later item is passed in first, so finding Visa (15 March) above Checking (20 March) shows
// that the digest sorts by itself.
TEST(Digest, BodyListsTheItemsByDueDate) {
  const auto [subject, body] = composeDigest({Item(kStatementReminder, "Checking", "2025-03-20"),
                                              Item(kPaymentReminder, "Visa", "2025-03-15")});
  EXPECT_EQ(subject, "2 account reminders");
  EXPECT_EQ(body,
            "Reminders for the following accounts:\n"
            "\n"
            "  - Visa: payment due 2025-03-15\n"
            "  - Checking: statement expected 2025-03-20\n"
            "\n"
            "Check for the statements and reconcile them, and make the payments before they are due.\n"
            "You can turn these emails off in Settings.\n");

  // One kind only: that kind's closing sentence, singular whatever the count.
  EXPECT_NE(composeDigest({Item(kPaymentReminder, "Visa", "2025-03-15"), Item(kPaymentReminder, "Loan", "2025-03-16")})
                .second.find("\n\nThis is a reminder to make the payment before it is due.\nYou can turn"),
            std::string::npos);
  // The searched text starts at the blank line after the list and ends in the settings line, which
  // pins the closing sentence between them with nothing else around it.
  EXPECT_NE(composeDigest({Item(kStatementReminder, "Checking", "2025-03-15")})
                .second.find("\n\nThis is a reminder to check for the statement and reconcile it.\nYou can turn"),
            std::string::npos);
}

}  // namespace
}  // namespace zorv::notifications
