/*
 * Turns HTTP requests into calls on the shared Service, and what comes back into JSON, cookies and
 * status codes. Mount and MountSecurity bind the member functions to paths together with an error
 * writer; handlers report failures mostly by throwing, and writeAuthError looks the error up in
 * kAuthErrors. A sign-in that needs no further step ends in establishSession, which creates the
 * session, sets the cookies and then answers with the user. The /security handlers find their
 * caller through signedInCaller, so their router has to sit behind the session check. The
 * application mode, fixed at construction, decides which routes answer 404 and how a caller is
 * identified.
 */
#include "internal/auth/handler.hpp"

#include <fmt/format.h>

#include "internal/auth/bodies.hpp"
#include "internal/auth/cookies.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/ratelimit/ratelimit.hpp"

namespace zorv::auth {

namespace {

// An address whose sign-ins wait: 429 with Retry-After, in words that say
// why, the same whether or not the address has an account.
void writeSigninPaused(platform::ResponseWriter& w, const platform::Error& e) {
  // The payload may be absent, and both uses below allow for that: the wait then counts as zero
  // and the answer is the general "signin_paused".
  const auto* pause = e.Payload<SigninPause>();
  const int seconds = platform::RetryAfterSeconds(pause ? pause->Wait : std::chrono::nanoseconds(0));
  w.Header().Set("Retry-After", std::to_string(seconds));
  // Started tells the attempt that set off the pause from one that arrives while it runs. The
  // first also has to say that the password was wrong, so it gets its own words and code.
  if (pause && pause->Started) {
    return platform::WriteErrorCode(w, 429,
                                    fmt::format("invalid email or password; after several wrong passwords, sign-ins "
                                                "to this account are paused for {} seconds",
                                                seconds),
                                    "wrong_password_paused");
  }
  platform::WriteErrorCode(
      w, 429,
      fmt::format("sign-ins to this account are paused after several wrong passwords; try again in {} seconds", seconds),
      "signin_paused");
}

// A code mail the mail server did not take: the member reads why, and so
// does whoever looks after the server.
void writeCodeMailFailed(platform::ResponseWriter& w, const platform::Error& e) {
  // The log receives the error itself, while the member is sent e.OwnMessage() alone; keep the two
  // apart when changing either.
  platform::DefaultLogger().Warn("an email code could not be sent", {platform::ErrAttr(e)});
  platform::WriteErrorCode(w, 500, e.OwnMessage(), "email_failed");
}

// An invitee whose identity provider gave another or an unverified address:
// the invited address, and what to do.
void writeInvitationAddress(platform::ResponseWriter& w, const platform::Error& e) {
  // Without a payload the sentence still reads properly, because the words "the invited address"
  // stand in for the e-mail address.
  const auto* invited = e.Payload<InvitedAddress>();
  const std::string address = invited ? invited->Email : "the invited address";
  // kAuthErrors sends two errors to this writer. An address still to be verified calls for other
  // advice than a wrong one, so they part here; both are 403, and the code tells a client which it
  // was.
  if (e.Is(ErrInvitationUnverified)) {
    return platform::WriteErrorCode(
        w, 403,
        fmt::format("this invitation is for {}, which the identity provider has not verified; sign in there with "
                    "that address once it is verified",
                    address),
        "invitation_address_unverified");
  }
  platform::WriteErrorCode(
      w, 403,
      fmt::format("this invitation is for {}; sign in at the identity provider with exactly that address", address),
      "invitation_other_address");
}

// The package's errors, tested in this order; the first match answers.
const platform::ErrorStatus kAuthErrors[] = {
    {&ErrSigninPaused, writeSigninPaused},
    {&ErrInvalidCredentials, 401},
    {&ErrSetupComplete, 403},
    {&ErrAccountPending, 403},
    {&ErrAccountDisabled, 403, {}, "account_disabled"},
    {&ErrPasswordTooShort, 400, {}, "password_too_short"},
    {&ErrPasswordCommon, 400, {}, "password_common"},
    {&ErrPasswordCurrentWrong, 400, {}, "password_wrong"},
    {&ErrNotAdmin, 403},
    {&ErrPasswordAuthOff, 501},
    {&ErrOIDCAuthOff, 501},
    {&ErrOIDCAccountUnknown, 403},
    {&ErrOIDCRefused, 400},
    {&ErrOIDCUnreachable, 502},
    {&ErrCodeInvalid, 400, {}, "code_invalid"},
    {&ErrCodeExpired, 400, {}, "code_expired"},
    {&ErrNoEnrolment, 400, {}, "code_expired"},
    {&ErrTooManyTries, 400, {}, "too_many_tries"},
    {&ErrPendingInvalid, 401, {}, "pending_invalid"},
    {&platform::ErrSecretKeyMissing, 409, {}, "secret_key_missing"},
    {&ErrMailNotConfigured, 409},
    {&ErrCodeMailFailed, writeCodeMailFailed},
    {&ErrNoEmailFactor, 409},
    {&ErrNoFactor, 409},
    {&ErrEmailInvalid, 400},
    {&ErrEmailUnchanged, 400},
    {&ErrEmailChangeInvalid, 400, {}, "email_change_invalid"},
    {&ErrEmailNotAvailable, 409},
    {&ErrEmailChangeNotSupported, 409},
    {&ErrMailRequiredForEmailChange, 409},
    {&ErrFactorNotFound, 404},
    {&ErrRememberedNotYours, 404},
    {&ErrMemberNotFound, 404},
    {&ErrUnknownFactorKind, 400},
    {&ErrEnrolmentRequired, 403, {}, "second_factor_required"},
    {&ErrAdminCannotSelfClear, 403},
    {&ErrTooSoon, 429, {}, "too_soon"},
    {&ErrInvitationInvalid, 404, ErrInvitationInvalid.message},
    {&ErrInvitationOtherAddress, writeInvitationAddress},
    {&ErrInvitationUnverified, writeInvitationAddress},
    {&ErrNotAuthenticated, 401},
};

// The answer to a phone whose pairing has ended.
void writePhoneCallerError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err) {
  // A one-row table instead of kAuthErrors: a phone is told about pairing, not about signing in.
  // writePhoneRefusal in identity.cpp gives the same status, words and code behind the session
  // check, so change both together.
  platform::WriteErrorFrom(w, r, std::move(err),
                           {{&ErrSessionNotFound, 401, "this phone is not paired with the desktop", "unauthorized"}});
}

void NoContent(platform::ResponseWriter& w) { w.WriteHeader(204); }

}  // namespace

// The values are matched to the fields by position, so their order must follow the declaration of
// userResponse. Swapping two neighbours of one type, such as Email and Role, would still compile
// and send wrong data.
userResponse userResponseFor(const AuthenticatedUser& u) {
  return userResponse{u.ID.String(),          u.Email,          u.Role, u.MustChangePassword,
                      u.SecondFactorRequired, u.SignInMethod, u.EnrolmentSuggested};
}

// Reads what Service::RequireSession stored on the request and hands out a copy. On a route
// mounted outside that middleware nothing is stored, and the throw becomes a 401 through either
// writeAuthError or writeUnexpectedError.
AuthenticatedUser signedInCaller(const platform::Request& r) {
  std::optional<AuthenticatedUser> caller = UserFromContext(r);
  if (!caller) throw platform::Error(ErrNotAuthenticated);
  return *std::move(caller);
}

void writeAuthError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err) {
  platform::WriteErrorFrom(w, r, std::move(err), kAuthErrors);
}

// For routes on which no error of the package is expected. ErrTooSoon, for instance, would be 429
// through writeAuthError but is an internal error here, so a handler that starts to throw such
// errors needs the other writer.
void writeUnexpectedError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err) {
  platform::WriteErrorFrom(w, r, std::move(err), {{&ErrNotAuthenticated, 401}});
}

// Shares writeSessionFailure with the session middleware, so /auth/me and the session routes tell
// a lost session from a failing database in the same way; only the wording of the refusal differs.
void writeNotAuthenticated(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err) {
  writeSessionFailure(w, r, std::move(err), ErrNotAuthenticated.message);
}

// The service is co-owned, but jobs is kept as a plain reference: the job manager must outlive
// this object.
Handler::Handler(std::shared_ptr<Service> svc, jobs::Manager& jobs, bool secure, config::Mode appMode,
                 platform::Middleware rateLimiter)
    : svc_(std::move(svc)), jobs_(jobs), secure_(secure), appMode_(appMode), rateLimiter_(std::move(rateLimiter)) {}

std::unique_ptr<Handler> NewHandler(std::shared_ptr<Service> svc, jobs::Manager& jobs, bool secure,
                                    config::Mode appMode, platform::Middleware rateLimiter) {
  return std::make_unique<Handler>(std::move(svc), jobs, secure, appMode, std::move(rateLimiter));
}

// The choice is made once, while routes are mounted, not for each request. In desktop mode `next`
// is dropped and a fixed 404 takes its place; in the other case `next` is returned unwrapped and
// costs nothing extra.
platform::Handler Handler::desktopUnavailable(platform::Handler next) const {
  if (!desktop()) return next;
  return [](platform::ResponseWriter& w, platform::Request&) { platform::WriteError(w, 404, "not found"); };
}

// Desktop availability is chosen route by route here: a new route stays reachable in desktop mode
// unless it is wrapped in desktopUnavailable. The configuration, caller and session-state routes
// are left unwrapped because the desktop page uses the same paths and their handlers have an
// answer for it.
void Handler::Mount(platform::Router& api) const {
  const platform::Routes<const Handler> routes(api, *this, writeAuthError);
  auto bind = [&routes](auto fn, platform::ErrorWriter errors = nullptr) { return routes.Guard(fn, errors); };
  api.Get("/auth/config", bind(&Handler::getConfig));
  api.Post("/auth/logout", desktopUnavailable(bind(&Handler::logout)));
  api.Get("/auth/me", bind(&Handler::me));
  // The session look-up behind this route and the next may fail with errors kAuthErrors does not
  // list; writeNotAuthenticated turns those into 401 instead of an internal error.
  api.Get("/auth/session", bind(&Handler::sessionState, writeNotAuthenticated));
  api.Post("/auth/session/extend", bind(&Handler::extendSession, writeNotAuthenticated));
  api.Get("/auth/oidc/login", bind(&Handler::oidcLogin));
  // Registered outside the group below, so rateLimiter_ is not put in front of it there;
  // oidcSigninLimit is its limiter.
  api.Get("/auth/oidc/callback", oidcSigninLimit(bind(&Handler::oidcCallback)));
  api.Group([&](platform::Router& g) {
    // An empty middleware is allowed and must not be passed to Use. When set, it covers just the
    // routes of this group, so polling /auth/me or /auth/session does not use up sign-in attempts.
    if (rateLimiter_) g.Use(rateLimiter_);
    g.Post("/auth/setup", desktopUnavailable(bind(&Handler::setup)));
    g.Post("/auth/login", desktopUnavailable(bind(&Handler::login)));
    g.Get("/auth/invitations/{token}", desktopUnavailable(bind(&Handler::lookupInvitation)));
    g.Post("/auth/invitations/accept", desktopUnavailable(bind(&Handler::acceptInvitation)));
    g.Post("/auth/login/code", desktopUnavailable(bind(&Handler::loginCode)));
    g.Post("/auth/login/code/resend", desktopUnavailable(bind(&Handler::loginCodeResend)));
    g.Post("/auth/email-changes/accept", desktopUnavailable(bind(&Handler::acceptEmailChange)));
  });
}

void Handler::MountSecurity(platform::Router& r) const {
  const platform::Routes<const Handler> routes(r, *this, writeAuthError);
  // Unlike the bind in Mount, this one adds desktopUnavailable itself, so whatever is registered
  // through it is 404 in desktop mode.
  auto bind = [this, &routes](auto fn, platform::ErrorWriter errors = nullptr) {
    return desktopUnavailable(routes.Guard(fn, errors));
  };
  r.Get("/security/sessions", bind(&Handler::listSessions, writeUnexpectedError));
  r.Delete("/security/sessions/others", bind(&Handler::deleteOtherSessions, writeUnexpectedError));
  // Keeps the default writer because refusals are normal here: a password that is too short has to
  // arrive as 400 "password_too_short", which writeUnexpectedError would lose.
  r.Post("/security/password", bind(&Handler::changePassword));
  r.Get("/security/email", bind(&Handler::outstandingEmailChange));
  r.Post("/security/email", bind(&Handler::startEmailChange));
  r.Delete("/security/email", bind(&Handler::cancelEmailChange));
  r.Get("/security/factors", bind(&Handler::factorState));
  r.Post("/security/factors/totp/begin", bind(&Handler::beginTOTP));
  r.Post("/security/factors/totp/confirm", bind(&Handler::confirmTOTP));
  r.Post("/security/factors/email/begin", bind(&Handler::beginEmail));
  r.Post("/security/factors/email/confirm", bind(&Handler::confirmEmail));
  r.Post("/security/factors/prompt/dismiss", bind(&Handler::dismissEnrolmentPrompt, writeUnexpectedError));
  r.Delete("/security/factors/{kind}", bind(&Handler::removeFactor));
  r.Post("/security/recovery-codes", bind(&Handler::replaceRecoveryCodes));
  r.Get("/security/remembered", bind(&Handler::listRemembered, writeUnexpectedError));
  r.Delete("/security/remembered/{id}", bind(&Handler::forgetRemembered));
  r.Get("/security/signins", bind(&Handler::mySignins, writeUnexpectedError));
}

// openSession runs first, as the argument, so its cookies are in the headers before WriteJSON
// sends the status and body.
void Handler::establishSession(platform::ResponseWriter& w, platform::Request& r, const User& user) const {
  platform::WriteJSON(w, 200, userResponseFor(openSession(w, r, user)));
}

// AnswerWith puts WriteInternalError in place of the route's own writer for this block. Otherwise
// an error listed in kAuthErrors, thrown after the password was accepted, would read like a
// refused sign-in.
AuthenticatedUser Handler::openSession(platform::ResponseWriter& w, platform::Request& r, const User& user) const {
  // The sign-in itself has succeeded: a failure from here on is unexpected.
  return platform::AnswerWith(platform::WriteInternalError, [&] {
    platform::Uuid book = svc_->LandingBookID(r.ctx, user.HouseholdID);
    Service::NewSession s = svc_->CreateSession(r.ctx, user.ID, book, r.headers.Get("User-Agent"), platform::clientIP(r));
    // The cookie is given the expiry of the stored session, so browser and server drop it at the
    // same time.
    SetCookie(w, SessionCookie, s.Token, secure_, s.ExpiresAt);
    markBrowser(w, r, user);
    // The caller is looked up by the new token instead of being built from `user`, so the answer
    // comes from the same path that later requests take.
    return svc_->authenticatedUserForSession(r.ctx, s.Token, true);
  });
}

// Ends the stored session only and leaves the browser's cookie alone, so it belongs in a flow that
// goes on to open a new session. Without a cookie it does nothing.
void Handler::endHeldSession(platform::Request& r) const {
  if (auto token = CookieValue(r, SessionCookie)) {
    try {
      svc_->DeleteSession(r.ctx, *token);
    } catch (const std::exception& e) {
      // The new session replaces the cookie either way.
      platform::DefaultLogger().Warn("could not end the session a browser held", {platform::ErrAttr(e)});
    }
  }
}

void Handler::markBrowser(platform::ResponseWriter& w, platform::Request& r, const User& user) const {
  // The sign-in stands without the mark: its failure is only logged.
  try {
    // A browser without a mark is passed as an empty string. When the service returns nothing, no
    // cookie is set and the one the browser has stays as it is.
    if (auto marks = svc_->MarkBrowser(r.ctx, user, CookieValue(r, KnownBrowserCookie).value_or(""))) {
      SetCookie(w, KnownBrowserCookie, marks->Value, secure_, marks->Expires);
    }
  } catch (const std::exception& e) {
    platform::DefaultLogger().Warn("could not mark the browser of a sign-in", {platform::ErrAttr(e)});
  }
}

void Handler::getConfig(platform::ResponseWriter& w, platform::Request& r) const {
  platform::WriteJSON(w, 200, svc_->PublicConfig(r.ctx));
}

void Handler::setup(platform::ResponseWriter& w, platform::Request& r) const {
  const auto req = platform::DecodeBody<credentialsRequest>(r);
  // Stored as typed, so only a bare address: "Name <address>" would become
  // an account nobody can sign in to.
  if (!isBareAddress(req.email)) return platform::WriteError(w, 400, "invalid email address");
  // The result is not used: a refused password leaves by exception, before Setup has created
  // anything.
  svc_->PasswordRules().Validate(req.password);
  establishSession(w, r, svc_->Setup(r.ctx, req.email, req.password));
}

void Handler::login(platform::ResponseWriter& w, platform::Request& r) const {
  const auto req = platform::DecodeBody<credentialsRequest>(r);
  // Missing cookies become empty strings, so a first visit and a returning browser take the same
  // path through BeginLogin.
  const std::string remember = CookieValue(r, RememberCookie).value_or("");
  const LoginResult res = svc_->BeginLogin(r.ctx, req.email, req.password, remember, r.headers.Get("User-Agent"),
                                           platform::clientIP(r), CookieValue(r, KnownBrowserCookie).value_or(""));
  // This 401 is a halfway answer, not a refusal: no session exists yet and no session cookie is
  // set. The pending cookie carries the attempt on to /auth/login/code, and cookie and body name
  // the same expiry.
  if (res.NeedsSecondFactor) {
    SetCookie(w, PendingCookie, res.PendingCookie, secure_, res.ExpiresAt);
    return platform::WriteJSON(
        w, 401, loginSecondFactorResponse{true, res.Methods, res.EmailSent, res.EmailError, res.ExpiresAt});
  }
  establishSession(w, r, res.User);
}

void Handler::logout(platform::ResponseWriter& w, platform::Request& r) const {
  // A session that could not be removed is still good for whoever holds its
  // token: the failure is answered (507 on a full disk) and the cookie kept,
  // so that the member knows and can sign out again.
  if (auto token = CookieValue(r, SessionCookie)) svc_->DeleteSession(r.ctx, *token);
  // Reached only when the deletion did not throw. A request without a cookie also comes here and
  // gets 204, so signing out twice does no harm.
  ClearCookie(w, SessionCookie, secure_);
  NoContent(w);
}

// This route is mounted without RequireSession, so it identifies the caller itself, in the same
// order as that middleware. The phone test must come before the desktop test: phones talk to a
// desktop installation, and the other way round an unpaired phone would be answered as the desktop
// user. Each branch has its own error writer.
void Handler::me(platform::ResponseWriter& w, platform::Request& r) const {
  AuthenticatedUser who;
  if (platform::IsViaPhone(r)) {
    who = platform::AnswerWith(writePhoneCallerError, [&] { return svc_->phoneAuthenticatedUser(r); });
  } else if (desktop()) {
    who = platform::AnswerWith(platform::WriteInternalError, [&] { return svc_->desktopAuthenticatedUser(r.ctx); });
  } else {
    who = platform::AnswerWith(writeNotAuthenticated, [&] { return svc_->authenticatedUserFromRequest(r); });
  }
  platform::WriteJSON(w, 200, userResponseFor(who));
}

void Handler::sessionState(platform::ResponseWriter& w, platform::Request& r) const {
  // In desktop mode callers are not identified by a browser cookie, so there is no expiry to
  // report and 204 says so.
  if (desktop()) return NoContent(w);
  auto token = CookieValue(r, SessionCookie);
  if (!token) return platform::WriteError(w, 401, "not authenticated");
  platform::WriteJSON(w, 200, svc_->SessionStateForToken(r.ctx, *token));
}

void Handler::extendSession(platform::ResponseWriter& w, platform::Request& r) const {
  // As in sessionState, desktop mode has nothing to extend; the test stands before the cookie is
  // read so that a desktop page without one does not get 401.
  if (desktop()) return NoContent(w);
  auto token = CookieValue(r, SessionCookie);
  if (!token) return platform::WriteError(w, 401, "not authenticated");
  platform::WriteJSON(w, 200, svc_->ExtendSession(r.ctx, *token));
}

void Handler::listSessions(platform::ResponseWriter& w, platform::Request& r) const {
  platform::WriteJSON(w, 200, svc_->ListSessions(r.ctx, signedInCaller(r)));
}

void Handler::deleteOtherSessions(platform::ResponseWriter& w, platform::Request& r) const {
  svc_->DeleteOtherSessions(r.ctx, signedInCaller(r));
  NoContent(w);
}

void Handler::changePassword(platform::ResponseWriter& w, platform::Request& r) const {
  // Taken before the body is decoded, so a request without a caller gets 401 even when its body is
  // malformed.
  const AuthenticatedUser caller = signedInCaller(r);
  const auto req = platform::DecodeBody<changePasswordRequest>(r);
  svc_->ChangePassword(r.ctx, caller, req.current, req.next);
  NoContent(w);
}

}  // namespace zorv::auth
