#pragma once
// Statements of second factors, remembered browsers and the sign-in history.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "db/models/models.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::db::queries {

// A remembered browser by its token hash, when it expires after ExpiresAt.
struct GetRememberedByHashParams {
  std::string TokenHash;
  platform::Timestamp ExpiresAt;
};
BOOST_DESCRIBE_STRUCT(GetRememberedByHashParams, (), (TokenHash, ExpiresAt))

struct TouchRememberedParams {
  platform::Uuid ID;
  platform::Timestamp LastUsedAt;
};
BOOST_DESCRIBE_STRUCT(TouchRememberedParams, (), (ID, LastUsedAt))

struct InsertSigninAttemptParams {
  platform::Uuid ID;
  std::optional<platform::Uuid> HouseholdID;
  std::optional<platform::Uuid> UserID;
  std::string EmailGiven;
  std::string Outcome;
  std::optional<std::string> Ip;
  std::optional<std::string> UserAgent;
  platform::Timestamp At;
};
BOOST_DESCRIBE_STRUCT(InsertSigninAttemptParams, (), (ID, HouseholdID, UserID, EmailGiven, Outcome, Ip, UserAgent, At))

}  // namespace zorv::db::queries
