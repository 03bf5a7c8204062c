/*
 * Carries the keys and values for statements that invite, enable, disable and remove household
 * members and link them to outside sign-in accounts. The records that change an existing member
 * name it by ID and household together, and hold no target state, since the statement chosen
 * decides that.
 */
#pragma once
// Statements of household members, invitations and linked identity-provider
// accounts.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "db/models/models.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::db::queries {

// The household's active administrators other than ID.
struct CountAdminsParams {
  // ID is the member left out of the count. With administrators A and B, passing A gives 1; with A
  // alone it gives 0, which shows that A is the last one.
  platform::Uuid HouseholdID;
  platform::Uuid ID;
};
BOOST_DESCRIBE_STRUCT(CountAdminsParams, (), (HouseholdID, ID))

struct CreateInvitedUserParams {
  platform::Uuid ID;
  platform::Uuid HouseholdID;
  std::string Email;
};
BOOST_DESCRIBE_STRUCT(CreateInvitedUserParams, (), (ID, HouseholdID, Email))

struct SetUserActiveParams {
  platform::Uuid ID;
  platform::Uuid HouseholdID;
};
BOOST_DESCRIBE_STRUCT(SetUserActiveParams, (), (ID, HouseholdID))

struct SetUserDisabledParams {
  platform::Uuid ID;
  platform::Uuid HouseholdID;
};
BOOST_DESCRIBE_STRUCT(SetUserDisabledParams, (), (ID, HouseholdID))

struct DeletePendingUserParams {
  platform::Uuid ID;
  platform::Uuid HouseholdID;
};
BOOST_DESCRIBE_STRUCT(DeletePendingUserParams, (), (ID, HouseholdID))

struct CreateInvitationParams {
  platform::Uuid ID;
  platform::Uuid UserID;
  platform::Uuid HouseholdID;
  std::string TokenHash;
  platform::Timestamp ExpiresAt;
  platform::Uuid CreatedBy;
};
BOOST_DESCRIBE_STRUCT(CreateInvitationParams, (), (ID, UserID, HouseholdID, TokenHash, ExpiresAt, CreatedBy))

struct CreateOIDCIdentityParams {
  platform::Uuid ID;
  platform::Uuid UserID;
  std::string Provider;
  std::string Subject;
  std::optional<std::string> Email;
};
BOOST_DESCRIBE_STRUCT(CreateOIDCIdentityParams, (), (ID, UserID, Provider, Subject, Email))

struct GetOIDCIdentityParams {
  // The lookup goes by provider and subject, not by the optional e-mail. A subject is unique only
  // within its provider, so both are needed.
  std::string Provider;
  std::string Subject;
};
BOOST_DESCRIBE_STRUCT(GetOIDCIdentityParams, (), (Provider, Subject))

}  // namespace zorv::db::queries
