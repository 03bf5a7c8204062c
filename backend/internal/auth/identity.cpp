// Who a request is: the session check, the desktop user and paired phones.

#include <fmt/format.h>

#include "db/core/errors.hpp"
#include "internal/auth/cookies.hpp"
#include "internal/auth/service.hpp"
#include "internal/auth/tokens.hpp"
#include "internal/platform/http/identity.hpp"
#include "internal/platform/log/log.hpp"

namespace zorv::auth {

namespace {

// RequireSession stores the user under this key, and UserFromContext and RequireUser read it back.
// All three must agree on both the key and the type AuthenticatedUser.
constexpr std::string_view kUserKey = "auth.user";

// The routes a member who must still enrol a second factor may use.
bool enrolmentRoute(std::string_view path) { return path.starts_with("/api/security/factors"); }

void writePhoneRefusal(platform::ResponseWriter& w, const platform::Request& r, const platform::Error& err) {
  if (err.Is(ErrSessionNotFound)) {
    return platform::WriteErrorCode(w, 401, "this phone is not paired with the desktop", "unauthorized");
  }
  platform::WriteInternalError(w, r, err);
}

}  // namespace

// `refusal` is the wording for the 401; the middleware and the handlers pass different ones.
// Errors that are neither a database failure nor a departed client count as a session that does
// not hold, including the plain "no session cookie" error.
void writeSessionFailure(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err,
                         std::string_view refusal) {
  platform::Error e = platform::Error::FromCurrent(err);
  // Only a session that does not hold signs its member out: a check the
  // database could not answer, or one its client left, says nothing about it.
  if (db::IsDatabaseFailure(e) || platform::LeftByClient(r, e)) return platform::WriteInternalError(w, r, e);
  platform::WriteError(w, 401, refusal);
}

// Returns a copy, and nullopt for a request that did not pass RequireSession, for callers that can
// cope with having no user.
std::optional<AuthenticatedUser> UserFromContext(const platform::Request& r) {
  const auto* u = r.Value<AuthenticatedUser>(std::string(kUserKey));
  if (!u) return std::nullopt;
  return *u;
}

// Hands out a reference into the request, valid only as long as the request keeps that value. A
// missing user here is a wiring mistake, so it is thrown as a plain error and not as a sign-in
// refusal.
const AuthenticatedUser& RequireUser(const platform::Request& r) {
  const auto* u = r.Value<AuthenticatedUser>(std::string(kUserKey));
  if (!u) throw platform::Error::Plain("no signed-in user behind the session check");
  return *u;
}

platform::Middleware Service::RequireSession() {
  // The handlers hold shared ownership, so the service lives as long as the routes do. The Service
  // must already be owned by a shared_ptr when this is called, or shared_from_this throws.
  std::shared_ptr<Service> self = shared_from_this();
  return [self](platform::Handler next) -> platform::Handler {
    return [self, next = std::move(next)](platform::ResponseWriter& w, platform::Request& r) {
      AuthenticatedUser user;
      // Phones come first because they reach a desktop installation, where the next branch would
      // take them for the desktop user without looking at their pairing.
      if (platform::IsViaPhone(r)) {
        try {
          user = self->phoneAuthenticatedUser(r);
        } catch (...) {
          return writePhoneRefusal(w, r, platform::Error::FromCurrent(std::current_exception()));
        }
      } else if (self->IsDesktop()) {
        try {
          user = self->desktopAuthenticatedUser(r.ctx);
        } catch (...) {
          return platform::WriteInternalError(w, r, std::current_exception());
        }
      } else {
        try {
          user = self->authenticatedUserFromRequest(r);
        } catch (...) {
          return writeSessionFailure(w, r, std::current_exception(), "authentication required");
        }
        // Applies to cookie sign-ins only. Such a member may call
        // /api/security/factors/totp/begin, while /api/security/password answers 403 until a
        // factor is enrolled.
        if (user.SecondFactorRequired && !enrolmentRoute(r.path)) {
          return platform::WriteErrorCode(w, 403, ErrEnrolmentRequired.message, "second_factor_required");
        }
      }
      // Packages that do not depend on this one (jobs) read who it is from
      // the platform's identity record.
      platform::SetIdentity(r, platform::Identity{user.ID, user.BookID});
      platform::SetHousehold(r, user.HouseholdID);
      // Moves `user` away, so the identity and household above have to be set first.
      r.SetValue(std::string(kUserKey), std::move(user));
      // Stands outside the try blocks, so an exception from the handler itself is not mistaken for
      // a failed session check.
      next(w, r);
    };
  };
}

AuthenticatedUser Service::authenticatedUserFromRequest(const platform::Request& r) {
  std::optional<std::string> token = CookieValue(r, SessionCookie);
  if (!token) throw platform::Error::Plain("no session cookie");
  // Only the exact value "1" turns touch off; a missing header or another value counts as the
  // member's own activity.
  bool touch = r.headers.Get("X-Background") != "1";
  return authenticatedUserForSession(r.ctx, *token, touch);
}

// Looks in the in-memory map alone and does not ask the database. Nullopt means the session is not
// known here, not that it is invalid.
std::optional<Service::SessionParty> Service::KnownSessionParty(const platform::Request& r) const {
  std::optional<std::string> token = CookieValue(r, SessionCookie);
  if (!token) return std::nullopt;
  // The map is keyed by the token's hash, which is worked out before the lock is taken to keep the
  // locked part short.
  const std::string hash = hashToken(*token);
  std::lock_guard lock(sessionParties_.mu);
  auto it = sessionParties_.byHash.find(hash);
  if (it == sessionParties_.byHash.end()) return std::nullopt;
  return it->second;
}

User Service::EnsureDesktopUser(const platform::Context& ctx) {
  int64_t users = 0;
  try {
    users = repo_->CountUsers(ctx);
  } catch (...) {
    platform::RethrowWrapped("count users");
  }
  // With three accounts in one household the oldest is adopted, the books are moved to its
  // household and its role becomes admin. With one account only the role may change, and with none
  // a user is created below.
  if (users > 0) {
    User user;
    try {
      // Desktop mode serves one household; a database that holds several
      // (a shared server database) is never merged into one.
      if (repo_->CountHouseholds(ctx) > 1) throw platform::Error(ErrSeveralHouseholds);
      user = repo_->GetOldestUser(ctx);
    } catch (...) {
      platform::RethrowWrapped("adopt desktop user");
    }
    if (users > 1) {
      platform::DefaultLogger().Warn(
          "desktop mode: install holds more than one account; adopting the oldest and moving every book onto it",
          {platform::StrAttr("adopted", user.ID.String()), platform::IntAttr("accounts", users)});
      // Reached only after the household count was found to be at most one.
      repo_->ReparentAllBooksToHousehold(ctx, user.HouseholdID);
    }
    if (user.Role != "admin") user = repo_->SetUserRole(ctx, user.HouseholdID, user.ID, "admin");
    return user;
  }
  NewHousehold made;
  try {
    made = repo_->CreateUserWithHousehold(ctx, std::string(DesktopUserEmail), std::nullopt, "My household", "admin");
  } catch (...) {
    platform::RethrowWrapped("provision desktop user");
  }
  platform::DefaultLogger().Info("desktop mode: provisioned local user",
                                 {platform::StrAttr("book", made.Book.ID.String())});
  return made.User;
}

// The first call does the work under the lock while others wait. Its outcome is kept either way:
// later calls get the same user or the same error without another query.
User Service::desktopUser(const platform::Context& ctx) {
  std::lock_guard lock(desktop_.mu);
  if (!desktop_.done) {
    try {
      desktop_.user = EnsureDesktopUser(ctx);
    } catch (...) {
      desktop_.err = platform::Error::FromCurrent(std::current_exception());
    }
    desktop_.done = true;
  }
  if (desktop_.err) throw *desktop_.err;
  return *desktop_.user;
}

Session Service::desktopSession(const platform::Context& ctx, const User& user) {
  try {
    return repo_->GetDesktopSession(ctx, user.ID);
  } catch (const platform::Error& e) {
    // Only a missing session leads to a new one; another error must not create a second row.
    if (!e.Is(ErrSessionNotFound)) throw;
  }
  platform::Uuid book = LandingBookID(ctx, user.HouseholdID);
  Token t;
  try {
    t = newSessionToken();
  } catch (...) {
    platform::RethrowWrapped("desktop session token");
  }
  try {
    // The token's value is dropped and just its hash stored, so this session is found by user ID
    // and not through a cookie.
    repo_->CreateSession(ctx, user.ID, t.Hash, now_() + desktopSessionTTL, std::string(DesktopUserAgent), "", book);
  } catch (...) {
    platform::RethrowWrapped("create desktop session");
  }
  return repo_->GetDesktopSession(ctx, user.ID);
}

AuthenticatedUser Service::desktopAuthenticatedUser(const platform::Context& ctx) {
  User user = desktopUser(ctx);
  Session s = desktopSession(ctx, user);
  AuthenticatedUser a;
  a.ID = user.ID;
  a.Email = user.Email;
  a.HouseholdID = user.HouseholdID;
  a.BookID = ActiveBook(ctx, s, user.HouseholdID);
  // Set directly and not copied from the user, whose role EnsureDesktopUser has already raised to
  // admin.
  a.Role = "admin";
  a.SessionID = s.ID;
  a.SignInMethod = "desktop";
  return a;
}

phonelink::PhoneSession Service::CreatePhoneSession(const platform::Context& ctx) {
  if (!IsDesktop()) throw platform::Error::Plain("phone sessions exist only on a desktop installation");
  // The phone acts as the desktop's own user and starts in the book that is active there, but gets
  // a session row of its own.
  AuthenticatedUser owner = desktopAuthenticatedUser(ctx);
  Token t = newSessionToken();
  try {
    repo_->CreateSession(ctx, owner.ID, t.Hash, now_() + phoneSessionTTL, std::string(PhoneUserAgent), "",
                         owner.BookID);
  } catch (...) {
    platform::RethrowWrapped("create phone session");
  }
  Session s;
  try {
    s = repo_->GetSessionByTokenHash(ctx, t.Hash);
  } catch (...) {
    platform::RethrowWrapped("read phone session");
  }
  Book book = repo_->GetBookForHousehold(ctx, owner.BookID, owner.HouseholdID);
  // The one place the token's value leaves this method; the repository was given only its hash.
  return phonelink::PhoneSession{t.Value, s.ID, book};
}

void Service::EndPhoneSession(const platform::Context& ctx, std::string_view token) {
  repo_->DeleteSession(ctx, hashToken(token));
}

// Each check refuses with ErrSessionNotFound, so the phone reads the same "not paired" answer
// whichever one failed.
AuthenticatedUser Service::phoneAuthenticatedUser(const platform::Request& r) {
  if (!phonePairings_) throw platform::Error(ErrSessionNotFound);
  std::optional<std::string> token = CookieValue(r, SessionCookie);
  if (!token || token->empty()) throw platform::Error(ErrSessionNotFound);
  Session s = repo_->GetSessionByTokenHash(r.ctx, hashToken(*token));
  // CreatePhoneSession stores PhoneUserAgent as a marker. The token of an ordinary browser session
  // therefore does not pass here, even if it is still valid.
  if (s.UserAgent != PhoneUserAgent) throw platform::Error(ErrSessionNotFound);
  // A stored session is not enough by itself: its pairing must still exist too.
  if (!phonePairings_->PairingForSession(r.ctx, s.ID)) throw platform::Error(ErrSessionNotFound);
  return authenticatedUserForSession(r.ctx, *token, true);
}

}  // namespace zorv::auth
