/*
 * Carries the data behind signing in: a household groups users and books, a session belongs to one
 * user and may point at an active book, and an address change is kept as a request of its own. The
 * structs are described aggregates without logic. Secrets appear as hashes, in PasswordHash and
 * TokenHash, so hashing has to happen before a record is filled.
 */
#pragma once
// Statements of households, users, books, sessions and e-mail changes.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "db/models/models.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::db::queries {

// The ID is part of the input, so the caller knows it before the row exists and can use it for the
// household's first user and book.
struct CreateHouseholdParams {
  platform::Uuid ID;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(CreateHouseholdParams, (), (ID, Name))

struct CreateUserParams {
  platform::Uuid ID;
  platform::Uuid HouseholdID;
  std::string Email;
  // An empty optional means a user without a password, which is not the same as an empty hash
  // string.
  std::optional<std::string> PasswordHash;
  std::string Role;
  std::string Status;
};
BOOST_DESCRIBE_STRUCT(CreateUserParams, (), (ID, HouseholdID, Email, PasswordHash, Role, Status))

struct SetUserRoleParams {
  // Names the user by ID and household together, whereas the password records below go by the
  // user's ID alone.
  platform::Uuid ID;
  platform::Uuid HouseholdID;
  std::string Role;
};
BOOST_DESCRIBE_STRUCT(SetUserRoleParams, (), (ID, HouseholdID, Role))

struct SetUserPasswordParams {
  platform::Uuid ID;
  std::optional<std::string> PasswordHash;
};
BOOST_DESCRIBE_STRUCT(SetUserPasswordParams, (), (ID, PasswordHash))

struct SetMustChangePasswordParams {
  platform::Uuid ID;
  bool MustChangePassword = false;
};
BOOST_DESCRIBE_STRUCT(SetMustChangePasswordParams, (), (ID, MustChangePassword))

struct CreateBookParams {
  platform::Uuid ID;
  platform::Uuid HouseholdID;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(CreateBookParams, (), (ID, HouseholdID, Name))

struct GetBookForHouseholdParams {
  platform::Uuid ID;
  platform::Uuid HouseholdID;
};
BOOST_DESCRIBE_STRUCT(GetBookForHouseholdParams, (), (ID, HouseholdID))

struct CreateSessionParams {
  platform::Uuid ID;
  platform::Uuid UserID;
  std::string TokenHash;
  platform::Timestamp ExpiresAt;
  std::optional<std::string> UserAgent;
  std::optional<std::string> Ip;
  // Empty for a session that starts with no book selected.
  std::optional<platform::Uuid> ActiveBookID;
};
BOOST_DESCRIBE_STRUCT(CreateSessionParams, (), (ID, UserID, TokenHash, ExpiresAt, UserAgent, Ip, ActiveBookID))

struct GetSessionCallerRow {
  // Joins a session with its user in one row. ID, CreatedAt and the fields up to ActiveBookID
  // describe the session; from HouseholdID on they describe the user, whose creation time is
  // called UserCreatedAt to keep the two apart.
  platform::Uuid ID;
  platform::Uuid UserID;
  std::string TokenHash;
  platform::Timestamp CreatedAt;
  platform::Timestamp ExpiresAt;
  platform::Timestamp LastSeenAt;
  std::optional<std::string> UserAgent;
  std::optional<std::string> Ip;
  std::optional<platform::Uuid> ActiveBookID;
  platform::Uuid HouseholdID;
  std::string Email;
  std::optional<std::string> PasswordHash;
  platform::Timestamp UserCreatedAt;
  std::string Role;
  std::string Status;
  bool MustChangePassword = false;
  bool EnrolFactorPrompt = false;
  // A time rather than a flag: test whether it holds a value.
  std::optional<platform::Timestamp> DisabledAt;
  // Starts as false, so a row that was not filled in does not claim that the book is visible.
  bool ActiveBookVisible = false;
};
BOOST_DESCRIBE_STRUCT(GetSessionCallerRow, (),
                      (ID, UserID, TokenHash, CreatedAt, ExpiresAt, LastSeenAt, UserAgent, Ip, ActiveBookID,
                       HouseholdID, Email, PasswordHash, UserCreatedAt, Role, Status, MustChangePassword,
                       EnrolFactorPrompt, DisabledAt, ActiveBookVisible))

struct TouchSessionParams {
  platform::Uuid ID;
  // The caller supplies the time.
  platform::Timestamp LastSeenAt;
};
BOOST_DESCRIBE_STRUCT(TouchSessionParams, (), (ID, LastSeenAt))

struct MarkBookRestoreJobParams {
  platform::Uuid JobID;
  platform::Uuid BookID;
  platform::Uuid UserID;
};
BOOST_DESCRIBE_STRUCT(MarkBookRestoreJobParams, (), (JobID, BookID, UserID))

struct GetBookRestoredByJobParams {
  // Asks by job and user; the book, which MarkBookRestoreJobParams ties to both, is the answer.
  platform::Uuid JobID;
  platform::Uuid UserID;
};
BOOST_DESCRIBE_STRUCT(GetBookRestoredByJobParams, (), (JobID, UserID))

struct SetSessionActiveBookParams {
  platform::Uuid ID;
  // An empty optional leaves the session without an active book.
  std::optional<platform::Uuid> ActiveBookID;
};
BOOST_DESCRIBE_STRUCT(SetSessionActiveBookParams, (), (ID, ActiveBookID))

struct DeleteOtherSessionsParams {
  // UserID comes before ID here, the reverse of CreateSessionParams. Both are Uuids, so swapped
  // positional initialisers would still compile.
  platform::Uuid UserID;
  platform::Uuid ID;
};
BOOST_DESCRIBE_STRUCT(DeleteOtherSessionsParams, (), (UserID, ID))

// Sessions expired at ExpiresAt, idle since before LastSeenAt or created before CreatedAt.
struct DeleteExpiredSessionsParams {
  // Three separate cut-offs, so the caller subtracts its limits from the current time first. With
  // an idle limit of one hour at 12:00, LastSeenAt is 11:00, and a session last seen at 10:59
  // counts as idle.
  platform::Timestamp ExpiresAt;
  platform::Timestamp LastSeenAt;
  platform::Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(DeleteExpiredSessionsParams, (), (ExpiresAt, LastSeenAt, CreatedAt))

struct SetUserEmailParams {
  platform::Uuid ID;
  std::string Email;
};
BOOST_DESCRIBE_STRUCT(SetUserEmailParams, (), (ID, Email))

struct CreateEmailChangeRequestParams {
  platform::Uuid ID;
  platform::Uuid UserID;
  std::string NewEmail;
  std::string TokenHash;
  platform::Timestamp ExpiresAt;
};
BOOST_DESCRIBE_STRUCT(CreateEmailChangeRequestParams, (), (ID, UserID, NewEmail, TokenHash, ExpiresAt))

}  // namespace zorv::db::queries
