#pragma once
// Statement and payment reminders: the records every layer of the package
// shares, its error value, and the rules that need no storage (the reminder
// calendar and the wording of the e-mail digest).

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/core/error.hpp"
#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::notifications {

using platform::Date;
using platform::Timestamp;
using platform::Uuid;

inline const platform::ErrorCode ErrNotFound{"notification not found"};

// The two kinds of reminder: from an account's statement day and from its payment day.
inline constexpr std::string_view kStatementReminder = "statement_reminder";
inline constexpr std::string_view kPaymentReminder = "payment_reminder";

// How many calendar months back production makes sure reminders exist, so a
// day missed while the server was down is still reminded of.
inline constexpr int kCatchUpMonths = 1;

// One reminder day of an account.
struct ReminderDay {
  std::string Kind;
  int Day = 0;
};

// An account that carries a statement or a payment day.
struct AccountReminderDays {
  Uuid ID;
  std::string Name;
  std::optional<int32_t> StatementDay;
  std::optional<int32_t> PaymentDay;
  Uuid BookID;
  Uuid HouseholdID;  // of the account's book

  // The statement day first, then the payment day; each only when set.
  [[nodiscard]] std::vector<ReminderDay> Days() const;
};

// One reminder row to write.
struct InsertParams {
  Uuid HouseholdID;
  Uuid BookID;
  Uuid AccountID;
  std::string Kind;
  Date DueDate;
};

// A reminder as a member's list shows it.
struct Notification {
  Uuid ID;
  std::string Kind;
  std::string DueDate;  // "YYYY-MM-DD"
  Timestamp CreatedAt;
  Uuid AccountID;
  std::string AccountName;
  std::optional<std::string> AccountInstitution;
  std::string AccountType;
  bool AccountHasFavicon = false;
  std::optional<Timestamp> AccountFaviconFetchedAt;
  Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(Notification, (),
                      (ID, Kind, DueDate, CreatedAt, AccountID, AccountName, AccountInstitution, AccountType,
                       AccountHasFavicon, AccountFaviconFetchedAt, BookID))
ZORV_JSON_RULES(Notification, platform::json::Rename("ID", "id"), platform::json::Rename("Kind", "kind"),
                platform::json::Rename("DueDate", "dueDate"), platform::json::Rename("CreatedAt", "createdAt"),
                platform::json::Rename("AccountID", "accountId"),
                platform::json::Rename("AccountName", "accountName"),
                platform::json::Rename("AccountInstitution", "accountInstitution", platform::json::Empty::kOmit),
                platform::json::Rename("AccountType", "accountType"),
                platform::json::Rename("AccountHasFavicon", "accountHasFavicon"),
                platform::json::Rename("AccountFaviconFetchedAt", "accountFaviconFetchedAt",
                                       platform::json::Empty::kOmit),
                platform::json::Rename("BookID", "bookId"))

// The next due date of one reminder day of an account.
struct ScheduledReminder {
  Uuid AccountID;
  std::string AccountName;
  Uuid BookID;
  std::string Kind;
  int Day = 0;
  std::string NextDueDate;  // "YYYY-MM-DD"
};
BOOST_DESCRIBE_STRUCT(ScheduledReminder, (), (AccountID, AccountName, BookID, Kind, Day, NextDueDate))
ZORV_JSON_RULES(ScheduledReminder, platform::json::Rename("AccountID", "accountId"),
                platform::json::Rename("AccountName", "accountName"), platform::json::Rename("BookID", "bookId"),
                platform::json::Rename("Kind", "kind"), platform::json::Rename("Day", "day"),
                platform::json::Rename("NextDueDate", "nextDueDate"))

// A member's stored options, and the body of their update.
struct PreferencesInput {
  bool ShowOnSignin = false;
  bool EmailEnabled = false;
};
BOOST_DESCRIBE_STRUCT(PreferencesInput, (), (ShowOnSignin, EmailEnabled))
ZORV_JSON_RULES(PreferencesInput, platform::json::Rename("ShowOnSignin", "showOnSignin"),
                platform::json::Rename("EmailEnabled", "emailEnabled"))

// A member's options with whether this server can mail at all.
struct Preferences {
  bool ShowOnSignin = false;
  bool EmailEnabled = false;
  bool EmailAvailable = false;
  std::optional<std::string> EmailUnavailableReason;
};
BOOST_DESCRIBE_STRUCT(Preferences, (), (ShowOnSignin, EmailEnabled, EmailAvailable, EmailUnavailableReason))
ZORV_JSON_RULES(Preferences, platform::json::Rename("ShowOnSignin", "showOnSignin"),
                platform::json::Rename("EmailEnabled", "emailEnabled"),
                platform::json::Rename("EmailAvailable", "emailAvailable"),
                platform::json::Rename("EmailUnavailableReason", "emailUnavailableReason",
                                       platform::json::Empty::kOmit))

inline constexpr std::string_view kEmailUnavailableReason = "No email server is configured for this instance.";

// A member who wants reminder e-mails.
struct Member {
  Uuid ID;
  std::string Email;
};

// A reminder visible to a member and never mailed to them.
struct PendingEmail {
  Uuid NotificationID;
  std::string Kind;
  std::string DueDate;  // "YYYY-MM-DD"
  Uuid AccountID;
  std::string AccountName;
};

// One e-mail of a reminder to a member, as the deliveries list shows it.
struct EmailAttempt {
  Uuid NotificationID;
  std::string AccountName;
  std::string RecipientEmail;
  Timestamp AttemptedAt;
  bool Succeeded = false;
  std::optional<std::string> Error;
};
BOOST_DESCRIBE_STRUCT(EmailAttempt, (), (NotificationID, AccountName, RecipientEmail, AttemptedAt, Succeeded, Error))
ZORV_JSON_RULES(EmailAttempt, platform::json::Rename("NotificationID", "notificationId"),
                platform::json::Rename("AccountName", "accountName"),
                platform::json::Rename("RecipientEmail", "recipientEmail"),
                platform::json::Rename("AttemptedAt", "attemptedAt"), platform::json::Rename("Succeeded", "succeeded"),
                platform::json::Rename("Error", "error", platform::json::Empty::kOmit))

// ---- the rules that need no storage ----

// The day `day` of the month, or the month's last day when it has fewer.
Date dueDateIn(int year, int month, int day);
// The first due date of `day` on or after `from` (a due date of today counts).
Date nextDueDate(int day, Date from);
// The due dates production makes sure exist on `today`: those from today less
// kCatchUpMonths calendar months (a day the earlier month lacks runs over into
// the next, so 31 March less a month is 3 March) through today, both ends
// included; ascending, at most two.
std::vector<Date> dueDatesThrough(int day, Date today);

// The subject and the plain-text body of a member's digest; `pending` is not empty.
std::pair<std::string, std::string> composeDigest(const std::vector<PendingEmail>& pending);

}  // namespace zorv::notifications
