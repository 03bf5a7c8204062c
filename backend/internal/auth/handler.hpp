#pragma once
// The HTTP side of the authentication package: the public /auth routes
// (set-up, sign-in with its code step, sign-out, the session state, the
// caller, e-mail change confirmation) and the /security routes of the session
// group (sessions, password, e-mail address, second factors, recovery codes,
// remembered browsers, the own sign-in history).

#include <memory>
#include <string>

#include "internal/auth/service.hpp"
#include "internal/jobs/jobs.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"

namespace zorv::auth {

// The JSON form of the signed-in user.
struct userResponse {
  std::string id;
  std::string email;
  std::string role;
  bool mustChangePassword = false;
  bool secondFactorRequired = false;
  std::string signInMethod;
  bool enrolmentSuggested = false;
};
BOOST_DESCRIBE_STRUCT(userResponse, (),
                      (id, email, role, mustChangePassword, secondFactorRequired, signInMethod, enrolmentSuggested))
ZORV_JSON_RULES(userResponse, platform::json::OmitEmpty("signInMethod"))
ZORV_JSON_CODEC(userResponse);

userResponse userResponseFor(const AuthenticatedUser& u);

// A route of the session group reached without a signed-in caller.
inline const platform::ErrorCode ErrNotAuthenticated{"not authenticated"};

// The signed-in caller; throws ErrNotAuthenticated when there is none.
AuthenticatedUser signedInCaller(const platform::Request& r);

// Answers an error of this package with its status and code; anything it does
// not know is an internal error (500).
void writeAuthError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err);
// Answers ErrNotAuthenticated 401; anything else is an internal error (500).
void writeUnexpectedError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err);
// Answers a failed session look-up 401 "not authenticated", unless the
// database failed it (writeSessionFailure).
void writeNotAuthenticated(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err);

class Handler {
 public:
  // `rateLimiter` is the sign-in limiter's middleware (may be empty);
  // `secure` the cookies' Secure attribute.
  Handler(std::shared_ptr<Service> svc, jobs::Manager& jobs, bool secure, config::Mode appMode,
          platform::Middleware rateLimiter);

  // The public /auth routes, on the /api router.
  void Mount(platform::Router& api) const;
  // The /security routes, inside the session group.
  void MountSecurity(platform::Router& r) const;
  // The /books routes, inside the session group.
  void MountBooks(platform::Router& r) const;
  // A book import's job that the job manager no longer knows (the server
  // restarted since), told by the book it restored: completed when the
  // caller is in that book, else failed with words that send them to the
  // book list, the book as its result either way (the file is not to be
  // imported again). Nullopt when no whole book was restored by it.
  std::optional<jobs::Job> ForgottenImportJob(const platform::Request& r, const platform::Uuid& user,
                                              const platform::Uuid& jobID) const;

 private:
  // In desktop mode: 404 {"error":"not found"} before anything is read.
  [[nodiscard]] platform::Handler desktopUnavailable(platform::Handler next) const;

  void getConfig(platform::ResponseWriter& w, platform::Request& r) const;
  void setup(platform::ResponseWriter& w, platform::Request& r) const;
  void login(platform::ResponseWriter& w, platform::Request& r) const;
  void logout(platform::ResponseWriter& w, platform::Request& r) const;
  void me(platform::ResponseWriter& w, platform::Request& r) const;
  void sessionState(platform::ResponseWriter& w, platform::Request& r) const;
  void extendSession(platform::ResponseWriter& w, platform::Request& r) const;
  void listSessions(platform::ResponseWriter& w, platform::Request& r) const;
  void deleteOtherSessions(platform::ResponseWriter& w, platform::Request& r) const;
  void changePassword(platform::ResponseWriter& w, platform::Request& r) const;

  void listBooks(platform::ResponseWriter& w, platform::Request& r) const;
  void createBook(platform::ResponseWriter& w, platform::Request& r) const;
  void importBook(platform::ResponseWriter& w, platform::Request& r) const;
  void switchBook(platform::ResponseWriter& w, platform::Request& r) const;
  void renameBook(platform::ResponseWriter& w, platform::Request& r) const;
  void updateBookSettings(platform::ResponseWriter& w, platform::Request& r) const;
  void deleteBook(platform::ResponseWriter& w, platform::Request& r) const;

  void lookupInvitation(platform::ResponseWriter& w, platform::Request& r) const;
  void acceptInvitation(platform::ResponseWriter& w, platform::Request& r) const;

  void oidcLogin(platform::ResponseWriter& w, platform::Request& r) const;
  void oidcCallback(platform::ResponseWriter& w, platform::Request& r) const;
  // Sends a browser whose sign-on was refused to the sign-in page (the set-up
  // page while set-up is required) with `code` saying why.
  void oidcRefusalPage(platform::ResponseWriter& w, platform::Request& r, std::string_view code) const;
  // Sets the words the refusal page adds to its own (OIDCErrorCookie).
  void setRefusalWords(platform::ResponseWriter& w, std::string_view words) const;
  // The sign-in limiter in front of the callback: a browser over the limit
  // is sent to the sign-in page with the code "wait", a script answered 429.
  [[nodiscard]] platform::Handler oidcSigninLimit(platform::Handler next) const;

  // The code step of a password sign-in (codestep_handler.cpp).
  void loginCode(platform::ResponseWriter& w, platform::Request& r) const;
  void loginCodeResend(platform::ResponseWriter& w, platform::Request& r) const;
  // Second factors, recovery codes, remembered browsers, the own sign-in
  // history (factors_handler.cpp).
  void factorState(platform::ResponseWriter& w, platform::Request& r) const;
  void beginTOTP(platform::ResponseWriter& w, platform::Request& r) const;
  void confirmTOTP(platform::ResponseWriter& w, platform::Request& r) const;
  void beginEmail(platform::ResponseWriter& w, platform::Request& r) const;
  void confirmEmail(platform::ResponseWriter& w, platform::Request& r) const;
  void dismissEnrolmentPrompt(platform::ResponseWriter& w, platform::Request& r) const;
  void removeFactor(platform::ResponseWriter& w, platform::Request& r) const;
  void replaceRecoveryCodes(platform::ResponseWriter& w, platform::Request& r) const;
  void listRemembered(platform::ResponseWriter& w, platform::Request& r) const;
  void forgetRemembered(platform::ResponseWriter& w, platform::Request& r) const;
  void mySignins(platform::ResponseWriter& w, platform::Request& r) const;
  // E-mail change (emailchange_handler.cpp).
  void outstandingEmailChange(platform::ResponseWriter& w, platform::Request& r) const;
  void startEmailChange(platform::ResponseWriter& w, platform::Request& r) const;
  void cancelEmailChange(platform::ResponseWriter& w, platform::Request& r) const;
  void acceptEmailChange(platform::ResponseWriter& w, platform::Request& r) const;

  // Opens a session for a user who has just signed in, sets its cookie and
  // answers the user.
  void establishSession(platform::ResponseWriter& w, platform::Request& r, const User& user) const;
  // The same without the answer: the session's caller.
  AuthenticatedUser openSession(platform::ResponseWriter& w, platform::Request& r, const User& user) const;
  // Ends the session the browser holds, if any: a member taking up an
  // invitation in a browser still signed in as another member signs them out.
  void endHeldSession(platform::Request& r) const;
  // Sets the browser's mark of a sign-in of `user` (KnownBrowserCookie).
  void markBrowser(platform::ResponseWriter& w, platform::Request& r, const User& user) const;

  [[nodiscard]] bool desktop() const { return appMode_ == config::Mode::Desktop; }

  std::shared_ptr<Service> svc_;
  jobs::Manager& jobs_;
  bool secure_;
  config::Mode appMode_;
  platform::Middleware rateLimiter_;
};

std::unique_ptr<Handler> NewHandler(std::shared_ptr<Service> svc, jobs::Manager& jobs, bool secure,
                                    config::Mode appMode, platform::Middleware rateLimiter);

}  // namespace zorv::auth
