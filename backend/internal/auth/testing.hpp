#pragma once
// For tests of every package: a signed-in member made through the
// authentication service (library zorv_auth_testing, tests only).

#include <string>

#include "internal/auth/service.hpp"

namespace zorv::auth::testing {

struct Member {
  AuthenticatedUser who;  // the user, its household and its book
  std::string token;      // the value of its zorv_session cookie
};

// A new household with one administrator (no password) at `email` and its
// first book "My Book" (given its system records by the book hook), signed in
// with a browser session.
Member NewMember(Service& svc, const platform::Context& ctx, const std::string& email);

// A password and its stored form, written at the costs every new hash gets,
// for a user a test needs to sign in with a password but not to set one:
// seeding it costs no Argon2id derivation (signing in with it still does).
inline constexpr const char* kFixedPassword = "a long enough password";
extern const char* const kFixedPasswordHash;

// Sets up the installation as the set-up route does, with `passwordHash` as
// the administrator's stored password, and opens a browser session for them
// on their landing book.
Member SetUpWithHash(Service& svc, const platform::Context& ctx, const std::string& email,
                     const std::string& passwordHash);

// Accepts the invitation of `token` as the acceptance route does, with
// `passwordHash` as the member's stored password, and opens a browser session
// for them on their landing book.
Member AcceptInvitationWithHash(Service& svc, const platform::Context& ctx, const std::string& token,
                                const std::string& passwordHash);

// A browser session of an existing user with `bookID` as its active book;
// returns the value of its zorv_session cookie.
std::string OpenSession(Service& svc, const platform::Context& ctx, const platform::Uuid& userID,
                        const platform::Uuid& bookID);

}  // namespace zorv::auth::testing
