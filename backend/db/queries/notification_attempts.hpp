/*
 * Carries reminders that still need an e-mail out of the database and the outcome of each sending
 * attempt back in. A listed row's ID becomes the NotificationID of the recorded attempt, which can
 * later be read back with the account's name.
 */
#pragma once
// Parameter and result records of the statements on the e-mail delivery of
// reminders.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "db/models/models.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::db::queries {

struct ListNotificationsNeedingEmailParams {
  platform::Uuid HouseholdID;
  platform::Uuid UserID;
};
BOOST_DESCRIBE_STRUCT(ListNotificationsNeedingEmailParams, (), (HouseholdID, UserID))

struct ListNotificationsNeedingEmailRow {
  platform::Uuid ID;
  std::string Kind;
  platform::Date DueDate;
  platform::Uuid AccountID;
  std::string AccountName;
};
BOOST_DESCRIBE_STRUCT(ListNotificationsNeedingEmailRow, (), (ID, Kind, DueDate, AccountID, AccountName))

struct ListRecentEmailAttemptsRow {
  platform::Uuid NotificationID;
  platform::Timestamp AttemptedAt;
  bool Succeeded = false;
  // Nothing in the record ties this to Succeeded, so whoever fills or reads it has to keep the two
  // consistent.
  std::optional<std::string> Error;
  std::string RecipientEmail;
  std::string AccountName;
};
BOOST_DESCRIBE_STRUCT(ListRecentEmailAttemptsRow, (),
                      (NotificationID, AttemptedAt, Succeeded, Error, RecipientEmail, AccountName))

struct RecordEmailAttemptParams {
  // Holds no time, although ListRecentEmailAttemptsRow returns AttemptedAt, so the caller does not
  // choose that value.
  platform::Uuid NotificationID;
  platform::Uuid UserID;
  bool Succeeded = false;
  std::optional<std::string> Error;
  std::string RecipientEmail;
};
BOOST_DESCRIBE_STRUCT(RecordEmailAttemptParams, (), (NotificationID, UserID, Succeeded, Error, RecipientEmail))

}  // namespace zorv::db::queries
