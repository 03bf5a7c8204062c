#pragma once
// Parameter and result records of the statements on members' reminder options.

#include <boost/describe/class.hpp>
#include <string>

#include "db/models/models.hpp"
#include "internal/platform/values/uuid.hpp"

namespace zorv::db::queries {

struct UpsertUserNotificationPreferencesParams {
  platform::Uuid UserID;
  bool ShowOnSignin = false;
  bool EmailEnabled = false;
};
BOOST_DESCRIBE_STRUCT(UpsertUserNotificationPreferencesParams, (), (UserID, ShowOnSignin, EmailEnabled))

struct ListHouseholdMembersWantingEmailRow {
  platform::Uuid ID;
  std::string Email;
};
BOOST_DESCRIBE_STRUCT(ListHouseholdMembersWantingEmailRow, (), (ID, Email))

}  // namespace zorv::db::queries
