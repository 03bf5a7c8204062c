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

// A browser session of an existing user with `bookID` as its active book;
// returns the value of its zorv_session cookie.
std::string OpenSession(Service& svc, const platform::Context& ctx, const platform::Uuid& userID,
                        const platform::Uuid& bookID);

}  // namespace zorv::auth::testing
