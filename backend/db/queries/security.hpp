/*
 * Carries the values for second factors, recovery codes, remembered browsers and the sign-in
 * history to their statements. A remembered browser is inserted with a token hash and an expiry,
 * and is later looked up by that hash and a point in time. Factors are upserted and deleted by
 * member and kind, whereas the last step is set by id. Times are supplied by the caller in these
 * records.
 */
#pragma once
// Statements of second factors, remembered browsers and the sign-in history.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "db/models/models.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::db::queries {

// A remembered browser by its token hash, when it expires after ExpiresAt.
struct GetRememberedByHashParams {
  // Must be computed just as the TokenHash given to InsertRememberedBrowserParams was, or the same
  // token finds no row.
  std::string TokenHash;
  // A moment to compare with, not the row's own expiry as in InsertRememberedBrowserParams. Given
  // 12:00, a browser that expires at 12:00 is not found and one that expires at 12:01 is.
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
  // Household and member are optional, so an attempt can be recorded when the email given matches
  // nobody.
  std::optional<platform::Uuid> HouseholdID;
  std::optional<platform::Uuid> UserID;
  std::string EmailGiven;
  std::string Outcome;
  std::optional<std::string> Ip;
  std::optional<std::string> UserAgent;
  platform::Timestamp At;
};
BOOST_DESCRIBE_STRUCT(InsertSigninAttemptParams, (), (ID, HouseholdID, UserID, EmailGiven, Outcome, Ip, UserAgent, At))

struct UpsertFactorParams {
  // If a factor of the kind exists it keeps its earlier id, so don't pass this one on to
  // SetFactorLastStepParams without checking.
  platform::Uuid ID;  // used only when the member has no factor of the kind yet
  platform::Uuid UserID;
  std::string Kind;
  std::optional<std::string> Secret;
};
BOOST_DESCRIBE_STRUCT(UpsertFactorParams, (), (ID, UserID, Kind, Secret))

struct SetFactorLastStepParams {
  platform::Uuid ID;
  int64_t LastStep = 0;
};
BOOST_DESCRIBE_STRUCT(SetFactorLastStepParams, (), (ID, LastStep))

struct DeleteFactorParams {
  platform::Uuid UserID;
  std::string Kind;
};
BOOST_DESCRIBE_STRUCT(DeleteFactorParams, (), (UserID, Kind))

struct SetEnrolFactorPromptParams {
  platform::Uuid ID;
  bool EnrolFactorPrompt = false;
};
BOOST_DESCRIBE_STRUCT(SetEnrolFactorPromptParams, (), (ID, EnrolFactorPrompt))

struct InsertRecoveryCodeParams {
  platform::Uuid ID;
  platform::Uuid UserID;
  std::string CodeHash;
};
BOOST_DESCRIBE_STRUCT(InsertRecoveryCodeParams, (), (ID, UserID, CodeHash))

struct MarkRecoveryCodeUsedParams {
  platform::Uuid ID;
  platform::Timestamp UsedAt;
};
BOOST_DESCRIBE_STRUCT(MarkRecoveryCodeUsedParams, (), (ID, UsedAt))

struct InsertRememberedBrowserParams {
  platform::Uuid ID;
  platform::Uuid UserID;
  std::string TokenHash;
  platform::Timestamp ExpiresAt;
  std::optional<std::string> UserAgent;
  std::optional<std::string> Ip;
};
BOOST_DESCRIBE_STRUCT(InsertRememberedBrowserParams, (), (ID, UserID, TokenHash, ExpiresAt, UserAgent, Ip))

// The member's browsers that expire after ExpiresAt.
struct ListRememberedForUserParams {
  platform::Uuid UserID;
  platform::Timestamp ExpiresAt;
};
BOOST_DESCRIBE_STRUCT(ListRememberedForUserParams, (), (UserID, ExpiresAt))

struct DeleteRememberedParams {
  platform::Uuid ID;
  // Goes with the ID so that the deletion can be confined to the member's own browsers.
  platform::Uuid UserID;
};
BOOST_DESCRIBE_STRUCT(DeleteRememberedParams, (), (ID, UserID))

struct ListSigninAttemptsForUserParams {
  std::optional<platform::Uuid> UserID;
  // Set this on each call: the initial 0, used as an SQL limit, gives no rows.
  int32_t Limit = 0;
};
BOOST_DESCRIBE_STRUCT(ListSigninAttemptsForUserParams, (), (UserID, Limit))

// The household's attempts together with those of no household.
struct ListSigninAttemptsForHouseholdParams {
  std::optional<platform::Uuid> HouseholdID;
  int32_t Limit = 0;
};
BOOST_DESCRIBE_STRUCT(ListSigninAttemptsForHouseholdParams, (), (HouseholdID, Limit))

}  // namespace zorv::db::queries
