#pragma once
// Parameter and result records of the statements on reminders and their
// dismissals.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/models/models.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::db::queries {

// A member's view of a household's reminders.
struct ListUnreadNotificationsParams {
  platform::Uuid HouseholdID;
  platform::Uuid UserID;
};
BOOST_DESCRIBE_STRUCT(ListUnreadNotificationsParams, (), (HouseholdID, UserID))

using CountUnreadNotificationsParams = ListUnreadNotificationsParams;
using DismissAllNotificationsParams = ListUnreadNotificationsParams;

struct DismissNotificationParams {
  platform::Uuid NotificationID;
  platform::Uuid UserID;
};
BOOST_DESCRIBE_STRUCT(DismissNotificationParams, (), (NotificationID, UserID))

struct GetNotificationParams {
  platform::Uuid ID;
  platform::Uuid HouseholdID;
};
BOOST_DESCRIBE_STRUCT(GetNotificationParams, (), (ID, HouseholdID))

// ID is the new row's identifier, made by the caller on both engines.
struct InsertNotificationParams {
  platform::Uuid ID;
  platform::Uuid HouseholdID;
  platform::Uuid BookID;
  platform::Uuid AccountID;
  std::string Kind;
  platform::Date DueDate;
};
BOOST_DESCRIBE_STRUCT(InsertNotificationParams, (), (ID, HouseholdID, BookID, AccountID, Kind, DueDate))

// Many reminders in one statement: element i of every list makes row i; the
// due dates are "YYYY-MM-DD".
struct InsertNotificationsParams {
  std::vector<platform::Uuid> IDs;
  std::vector<platform::Uuid> HouseholdIDs;
  std::vector<platform::Uuid> BookIDs;
  std::vector<platform::Uuid> AccountIDs;
  std::vector<std::string> Kinds;
  std::vector<std::string> DueDates;
};
BOOST_DESCRIBE_STRUCT(InsertNotificationsParams, (), (IDs, HouseholdIDs, BookIDs, AccountIDs, Kinds, DueDates))

// An account that carries a statement or a payment day, with its book's household.
struct ListAccountsWithReminderDaysRow {
  platform::Uuid ID;
  std::string Name;
  std::optional<int32_t> StatementDay;
  std::optional<int32_t> PaymentDay;
  platform::Uuid BookID;
  platform::Uuid HouseholdID;
};
BOOST_DESCRIBE_STRUCT(ListAccountsWithReminderDaysRow, (), (ID, Name, StatementDay, PaymentDay, BookID, HouseholdID))

struct ListUnreadNotificationsRow {
  platform::Uuid ID;
  std::string Kind;
  platform::Date DueDate;
  platform::Timestamp CreatedAt;
  platform::Uuid AccountID;
  platform::Uuid BookID;
  std::string AccountName;
  std::optional<std::string> AccountInstitution;
  std::string AccountType;
  std::optional<platform::Timestamp> AccountFaviconFetchedAt;
};
BOOST_DESCRIBE_STRUCT(ListUnreadNotificationsRow, (),
                      (ID, Kind, DueDate, CreatedAt, AccountID, BookID, AccountName, AccountInstitution, AccountType,
                       AccountFaviconFetchedAt))

}  // namespace zorv::db::queries
