#pragma once
// The caller of a request behind the session check: its record and the two
// ways a handler reads it. Handlers include this header, not the service.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/http.hpp"
#include "internal/platform/values/uuid.hpp"

namespace zorv::auth {

// The identity of a request, stored by RequireSession.
struct AuthenticatedUser {
  platform::Uuid ID;
  std::string Email;
  platform::Uuid HouseholdID;
  platform::Uuid BookID;  // the session's active book
  std::string Role;       // "admin" or "user"
  platform::Uuid SessionID;
  bool MustChangePassword = false;
  bool SecondFactorRequired = false;
  std::string SignInMethod;  // "password", "oidc" or "desktop"
  bool EnrolmentSuggested = false;

  [[nodiscard]] bool IsAdmin() const { return Role == "admin"; }
};

// The identity RequireSession stored on the request; nullopt for a request
// that did not pass the session check.
std::optional<AuthenticatedUser> UserFromContext(const platform::Request& r);
// The identity of a request behind the session check; throws when there is
// none (a route mounted outside the check by mistake answers 500).
const AuthenticatedUser& RequireUser(const platform::Request& r);

// Answers a session check that failed: 401 {"error": refusal} when the
// session is missing, expired or its member disabled; a check the database
// could not answer as that failure (503 "database unreachable", ...), which
// leaves the session as it was.
void writeSessionFailure(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err,
                         std::string_view refusal);

}  // namespace zorv::auth
