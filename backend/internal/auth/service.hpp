#pragma once
// The authentication service: set-up, password sign-in, sessions and the
// session check that guards every protected /api route, the desktop user and
// the sessions of paired phones, and the security sweep.
//
// A request's identity comes from, in this order: its phone session (a
// request that came through the phone listener), the single local user
// (desktop mode), or the browser session named by the cookie zorv_session.

#include <boost/describe/class.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/auth/books.hpp"
#include "internal/auth/caller.hpp"
#include "internal/auth/errors.hpp"
#include "internal/auth/factors.hpp"
#include "internal/auth/members.hpp"
#include "internal/auth/oidc.hpp"
#include "internal/auth/password.hpp"
#include "internal/auth/pending.hpp"
#include "internal/auth/repository.hpp"
#include "internal/config/config.hpp"
#include "internal/phonelink/sessions.hpp"
#include "internal/platform/crypto/envcodec.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/mail/mail.hpp"
#include "internal/platform/ratelimit/failures.hpp"
#include "internal/platform/ratelimit/outbound.hpp"
#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/text_source.hpp"

namespace zorv::auth {

inline constexpr std::string_view SessionCookie = "zorv_session";
inline constexpr std::string_view PendingCookie = "zorv_pending";
inline constexpr std::string_view RememberCookie = "zorv_remember";
// The marks of the accounts that signed in from this browser (see MarkBrowser).
inline constexpr std::string_view KnownBrowserCookie = "zorv_known";

// User agents that mark the desktop user's standing session and the sessions
// of paired phones.
inline constexpr std::string_view DesktopUserAgent = "desktop";
inline constexpr std::string_view PhoneUserAgent = "phone";
// The e-mail address of the local user that desktop mode makes.
inline constexpr std::string_view DesktopUserEmail = "me@desktop.local";
inline constexpr std::chrono::seconds desktopSessionTTL{3'153'600'000};
inline constexpr std::chrono::seconds phoneSessionTTL{3'153'600'000};
// A session's last activity is written again once it is this old.
inline constexpr std::chrono::seconds touchInterval{60};

// Book-life callbacks set by assembly; an unset one is skipped.
struct Hooks {
  // Gives a new book its system records, inside the transaction that makes
  // the book: no book is ever without them.
  Repository::BookCreated OnBookCreated;
  // Deletes a book, its content and its row, in one transaction: a book
  // whose deletion fails stays whole. Unset: the row goes with what the
  // schema cascades.
  std::function<void(const platform::Context&, const platform::Uuid& bookID, const platform::Uuid& householdID)>
      DeleteBook;
  std::function<void(const platform::Context&, const platform::Uuid& bookID, const platform::Uuid& userID,
                     const platform::TextSpan& document,
                     const std::function<void(int64_t done, int64_t total, std::string_view message)>& progress)>
      RestoreBook;
};

// Whether a phone still holds a session (the phone link, desktop mode only).
class PhonePairings {
 public:
  virtual ~PhonePairings() = default;
  virtual bool PairingForSession(const platform::Context& ctx, const platform::Uuid& sessionID) = 0;
};

struct FeedbackConfig {
  bool ReportsEnabled = false;
  bool CrashReportsEnabled = false;
  std::string CrashDSN;
  std::string ReportDSN;
  std::string PhoneCrashDSN;
  std::string Contact;
};
BOOST_DESCRIBE_STRUCT(FeedbackConfig, (),
                      (ReportsEnabled, CrashReportsEnabled, CrashDSN, ReportDSN, PhoneCrashDSN, Contact))
ZORV_JSON_RULES(FeedbackConfig, platform::json::Rename("ReportsEnabled", "reportsEnabled"),
                platform::json::Rename("CrashReportsEnabled", "crashReportsEnabled"),
                platform::json::Rename("CrashDSN", "crashDsn"), platform::json::Rename("ReportDSN", "reportDsn"),
                platform::json::Rename("PhoneCrashDSN", "phoneCrashDsn"), platform::json::Rename("Contact", "contact"))

// The answer of GET /auth/config.
struct PublicConfig {
  bool PasswordEnabled = false;
  bool OIDCEnabled = false;
  std::string OIDCDisplayName;
  bool SetupRequired = false;
  std::string AppMode;
  int PasswordMinLength = 0;
  std::string Version;
  std::string SiteURL;
  std::string InstallKind;
  FeedbackConfig Feedback;
};
BOOST_DESCRIBE_STRUCT(PublicConfig, (),
                      (PasswordEnabled, OIDCEnabled, OIDCDisplayName, SetupRequired, AppMode, PasswordMinLength,
                       Version, SiteURL, InstallKind, Feedback))
ZORV_JSON_RULES(PublicConfig, platform::json::Rename("PasswordEnabled", "passwordEnabled"),
                platform::json::Rename("OIDCEnabled", "oidcEnabled"),
                platform::json::Rename("OIDCDisplayName", "oidcDisplayName", platform::json::Empty::kOmit),
                platform::json::Rename("SetupRequired", "setupRequired"), platform::json::Rename("AppMode", "appMode"),
                platform::json::Rename("PasswordMinLength", "passwordMinLength"),
                platform::json::Rename("Version", "version"), platform::json::Rename("SiteURL", "siteUrl"),
                platform::json::Rename("InstallKind", "installKind", platform::json::Empty::kOmit),
                platform::json::Rename("Feedback", "feedback"))
ZORV_JSON_CODEC(PublicConfig);

// The answer of GET /auth/session and POST /auth/session/extend.
struct SessionState {
  platform::Timestamp IdleExpiresAt;
  platform::Timestamp ExpiresAt;
  platform::Timestamp Now;
};
BOOST_DESCRIBE_STRUCT(SessionState, (), (IdleExpiresAt, ExpiresAt, Now))
ZORV_JSON_RULES(SessionState, platform::json::Rename("IdleExpiresAt", "idleExpiresAt"),
                platform::json::Rename("ExpiresAt", "expiresAt"), platform::json::Rename("Now", "now"))
ZORV_JSON_CODEC(SessionState);

// One entry of the caller's session list.
struct SessionInfo {
  platform::Uuid ID;
  platform::Timestamp CreatedAt;
  platform::Timestamp LastSeenAt;
  std::string IP;
  std::string UserAgent;
  bool Current = false;
};
BOOST_DESCRIBE_STRUCT(SessionInfo, (), (ID, CreatedAt, LastSeenAt, IP, UserAgent, Current))
ZORV_JSON_RULES(SessionInfo, platform::json::Rename("ID", "id"), platform::json::Rename("CreatedAt", "createdAt"),
                platform::json::Rename("LastSeenAt", "lastSeenAt"),
                platform::json::Rename("IP", "ip", platform::json::Empty::kOmit),
                platform::json::Rename("UserAgent", "userAgent", platform::json::Empty::kOmit),
                platform::json::Rename("Current", "current"))
ZORV_JSON_CODEC(SessionInfo);

struct LoginResult {
  auth::User User;
  bool NeedsSecondFactor = false;
  std::vector<std::string> Methods;
  std::string PendingCookie;
  platform::Timestamp ExpiresAt;
  bool EmailSent = false;
  std::string EmailError;
};

// What the security sweep deleted.
struct SweepCounts {
  int64_t Sessions = 0;
  int64_t Remembered = 0;
  int64_t SigninAttempts = 0;
};

class Service final : public phonelink::PhoneSessions, public std::enable_shared_from_this<Service> {
 public:
  using Clock = std::function<platform::Timestamp()>;

  // Builds the service; the secret codec and the pending store come from
  // APP_SECRET_KEY (and APP_SECRET_KEY_PREVIOUS). `mailer` may be null.
  // With OpenID Connect on, the provider is discovered here; a failure is
  // thrown as "init oidc provider: ...". `oidc` tunes its client (tests).
  static std::shared_ptr<Service> NewService(const platform::Context& ctx, std::shared_ptr<Repository> repo,
                                             std::shared_ptr<const config::Config> cfg, Hooks hooks,
                                             std::shared_ptr<const platform::Sender> mailer,
                                             OIDCClientOptions oidc = {});

  void SetVersion(std::string version) { version_ = std::move(version); }
  // Desktop mode: the phone link, asked whether a phone session is still paired.
  void UsePhonePairings(std::shared_ptr<PhonePairings> pairings) { phonePairings_ = std::move(pairings); }
  // Replaces the clock (it also governs the pending store).
  void SetClock(Clock now) { now_ = std::move(now); }
  [[nodiscard]] platform::Timestamp Now() const { return now_(); }

  [[nodiscard]] bool IsDesktop() const;
  [[nodiscard]] auth::PasswordRules PasswordRules() const;

  // The session check of the protected /api group.
  platform::Middleware RequireSession();

  // Set-up and sign-in. BeginLogin checks no more than a few wrong passwords
  // for one address before its sign-ins wait (ErrSigninPaused; see
  // signinFailures_), except from a browser whose `knownMarks` (the value of
  // KnownBrowserCookie) show that it signed in to that account before: such
  // a browser has a bound of its own (knownFailures_), and its sign-ins give
  // the address's count no fresh start.
  User Setup(const platform::Context& ctx, const std::string& email, const std::string& password);
  User Login(const platform::Context& ctx, const std::string& email, const std::string& password);
  LoginResult BeginLogin(const platform::Context& ctx, const std::string& email, const std::string& password,
                         const std::string& rememberToken, const std::string& userAgent, const std::string& ip,
                         const std::string& knownMarks = "");
  // The value of KnownBrowserCookie once `user` has signed in from a browser
  // holding `knownMarks`: a new mark for `user` first, then at most three
  // unexpired marks of other accounts. A mark is signed with the member's
  // password hash, so it proves nothing once the password changes. Nothing
  // for a member without a password.
  struct BrowserMarks {
    std::string Value;
    platform::Timestamp Expires;
  };
  std::optional<BrowserMarks> MarkBrowser(const platform::Context& ctx, const User& user,
                                          const std::string& knownMarks);
  // Replaces the bound on wrong passwords per address (before any sign-in).
  void SetSigninBound(platform::FailureBound::Policy p) {
    signinFailures_ = std::make_unique<platform::FailureBound>(p);
  }
  void ChangePassword(const platform::Context& ctx, const AuthenticatedUser& caller, const std::string& current,
                      const std::string& next);

  // Sessions.
  struct NewSession {
    std::string Token;
    platform::Timestamp ExpiresAt;
  };
  NewSession CreateSession(const platform::Context& ctx, const platform::Uuid& userID, const platform::Uuid& bookID,
                           const std::string& userAgent, const std::string& ip);
  SessionState SessionStateForToken(const platform::Context& ctx, const std::string& token);
  SessionState ExtendSession(const platform::Context& ctx, const std::string& token);
  void DeleteSession(const platform::Context& ctx, const std::string& token);
  platform::Uuid LandingBookID(const platform::Context& ctx, const platform::Uuid& householdID);
  std::vector<SessionInfo> ListSessions(const platform::Context& ctx, const AuthenticatedUser& caller);
  void DeleteOtherSessions(const platform::Context& ctx, const AuthenticatedUser& caller);
  // Deletes expired sessions (sparing the desktop and phone ones), expired
  // remembered browsers, old sign-in attempts and spent e-mail changes. A
  // failure is thrown with the counts gathered so far as its SweepCounts payload.
  SweepCounts SweepExpired(const platform::Context& ctx);

  // Never fails; setupRequired is false when the count fails.
  auth::PublicConfig PublicConfig(const platform::Context& ctx);

  // The desktop user: made with its household and "My Book" in an empty
  // installation, else the oldest user adopted (a database of several
  // households is refused).
  User EnsureDesktopUser(const platform::Context& ctx);

  // Phone sessions (desktop mode only).
  phonelink::PhoneSession CreatePhoneSession(const platform::Context& ctx) override;
  void EndPhoneSession(const platform::Context& ctx, std::string_view token) override;

  // Identity resolution.
  AuthenticatedUser authenticatedUserForSession(const platform::Context& ctx, const std::string& token, bool touch);
  AuthenticatedUser authenticatedUserFromRequest(const platform::Request& r);
  AuthenticatedUser desktopAuthenticatedUser(const platform::Context& ctx);
  AuthenticatedUser phoneAuthenticatedUser(const platform::Request& r);
  // The household and user the session cookie on `r` named when a check
  // last passed it, from memory alone (nothing when none has): whose share
  // of the server a request counts against before it runs. The check itself
  // still decides whether the session holds.
  struct SessionParty {
    platform::Uuid household;
    platform::Uuid user;
    platform::Uuid session;
  };
  std::optional<SessionParty> KnownSessionParty(const platform::Request& r) const;
  // Sessions that ended: of `user` of `household`, `session` alone, or with
  // `others` every one but `session` (every one when it is empty).
  struct EndedSessions {
    platform::Uuid household;
    platform::Uuid user;
    std::optional<platform::Uuid> session;
    bool others = false;
  };
  // Told of the sessions known to KnownSessionParty that end (signed out,
  // ended from another, by a password change, an account's reset or
  // disabling, or refused by a check), once they are forgotten there: the
  // requests they still have count against their household no more. Null:
  // told to no one; once set to null no call is in progress.
  void OnSessionsEnded(std::function<void(const EndedSessions&)> tell);

  // Books of the caller's household. Any member may list, create, switch,
  // rename and change settings; deleting and importing need an administrator.
  std::vector<Book> ListBooks(const platform::Context& ctx, const platform::Uuid& householdID,
                              const platform::Uuid& activeBookID);
  Book CreateBook(const platform::Context& ctx, const std::string& name, const platform::Uuid& householdID,
                  const platform::Uuid& sessionID);
  void SwitchBook(const platform::Context& ctx, const platform::Uuid& householdID, const platform::Uuid& sessionID,
                  const platform::Uuid& bookID);
  Book RenameBook(const platform::Context& ctx, const std::string& name, const platform::Uuid& householdID,
                  const platform::Uuid& activeBookID, const platform::Uuid& bookID);
  Book UpdateBookSettings(const platform::Context& ctx, bool autoReconcileImports, const platform::Uuid& householdID,
                          const platform::Uuid& activeBookID, const platform::Uuid& bookID);
  std::string BookName(const platform::Context& ctx, const platform::Uuid& householdID, const platform::Uuid& bookID);
  bool BookAutoReconcile(const platform::Context& ctx, const platform::Uuid& householdID,
                         const platform::Uuid& bookID);
  void DeleteBook(const platform::Context& ctx, const AuthenticatedUser& caller, const platform::Uuid& bookID);
  // Makes a new book from a backup document (the body of an import job);
  // the book keeps the id of the job `jobID` that restores it, when given.
  Book ImportBook(const platform::Context& ctx, const platform::TextSpan& document,
                  const std::function<void(int64_t done, int64_t total, std::string_view message)>& progress,
                  const AuthenticatedUser& caller, const std::optional<platform::Uuid>& jobID = std::nullopt);
  // The book that the import job `jobID` of `userID` restored, once whole,
  // even after the server that ran the job has stopped; nullopt when none.
  std::optional<Book> BookRestoredByJob(const platform::Context& ctx, const platform::Uuid& userID,
                                        const platform::Uuid& jobID);
  // At start-up: a book whose restore the server's end cut short is removed
  // with its content (the import's own failure removes its book at once).
  // Answers how many.
  int64_t RemoveUnfinishedRestores(const platform::Context& ctx);
  // Whether a failed restore left its hidden book behind: the database was
  // away when it tried to remove it.
  bool BooksLeftBehind();
  // Removes the books failed restores left behind, trying again (after 1 s,
  // then twice as long each time, at most 30 s) until none is left or `ctx`
  // ends. Only one call at a time does the work; another returns at once.
  void RemoveBooksLeftBehind(const platform::Context& ctx);

  // Household members (administrators only; the caller's role is checked by
  // the administration layer).
  std::vector<Member> ListHouseholdMembers(const platform::Context& ctx, const platform::Uuid& householdID);
  InvitationResult InviteUser(const platform::Context& ctx, const AuthenticatedUser& caller, const std::string& email,
                              const std::string& baseURL);
  InvitationResult ResetUserAccount(const platform::Context& ctx, const AuthenticatedUser& caller,
                                    const platform::Uuid& target, const std::string& baseURL);
  Member SetUserRole(const platform::Context& ctx, const AuthenticatedUser& caller, const platform::Uuid& target,
                     const std::string& role);
  Member DisableUser(const platform::Context& ctx, const AuthenticatedUser& caller, const platform::Uuid& target,
                     const std::string& ip, const std::string& userAgent);
  Member EnableUser(const platform::Context& ctx, const AuthenticatedUser& caller, const platform::Uuid& target,
                    const std::string& ip, const std::string& userAgent);
  void WithdrawInvitation(const platform::Context& ctx, const AuthenticatedUser& caller, const platform::Uuid& target);
  // The usable invitation of a token; ErrInvitationInvalid otherwise.
  Invitation LookupInvitation(const platform::Context& ctx, const std::string& token);
  User AcceptInvitation(const platform::Context& ctx, const std::string& token, const std::string& password);

  // OpenID Connect sign-in.
  std::string OIDCAuthURL(const std::string& state, const std::string& nonce, const std::string& verifier) const;
  User HandleOIDCCallback(const platform::Context& ctx, const OIDCCallback& callback, const std::string& userAgent,
                          const std::string& ip);

  // The code step of a password sign-in that waits for a second factor: an
  // authenticator code, the mailed code or an unspent recovery code.
  // ErrCodeInvalid carries the TriesLeft; ErrTooManyTries, ErrCodeExpired and
  // ErrPendingInvalid end the waiting sign-in.
  SecondFactorResult CompleteSecondFactor(const platform::Context& ctx, const std::string& pendingCookie,
                                          const std::string& code, bool remember, const std::string& userAgent,
                                          const std::string& ip);
  // Mails a new sign-in code; ErrResendTooSoon carries the ResendWait.
  void ResendLoginCode(const platform::Context& ctx, const std::string& pendingCookie);

  // Second factors, recovery codes and remembered browsers of the caller.
  auth::FactorState FactorState(const platform::Context& ctx, const AuthenticatedUser& caller);
  TOTPEnrolment BeginTOTP(const platform::Context& ctx, const AuthenticatedUser& caller);
  // The new recovery codes when this is the caller's first factor, else none.
  std::vector<std::string> ConfirmTOTP(const platform::Context& ctx, const AuthenticatedUser& caller,
                                       const std::string& code);
  void BeginEmail(const platform::Context& ctx, const AuthenticatedUser& caller);
  std::vector<std::string> ConfirmEmail(const platform::Context& ctx, const AuthenticatedUser& caller,
                                        const std::string& code);
  void RemoveFactor(const platform::Context& ctx, const AuthenticatedUser& caller, const std::string& kind,
                    const std::string& password);
  std::vector<std::string> ReplaceRecoveryCodes(const platform::Context& ctx, const AuthenticatedUser& caller,
                                                const std::string& password);
  // An administrator clears another member's factors (user administration).
  void ClearFactorsForUser(const platform::Context& ctx, const AuthenticatedUser& caller,
                           const platform::Uuid& targetID, const std::string& ip, const std::string& userAgent);
  std::vector<RememberedBrowser> ListRemembered(const platform::Context& ctx, const AuthenticatedUser& caller);
  void ForgetRemembered(const platform::Context& ctx, const AuthenticatedUser& caller, const platform::Uuid& id);
  void DismissEnrolmentPrompt(const platform::Context& ctx, const AuthenticatedUser& caller);

  // The sign-in history: the caller's own, and (administrators) the household's.
  std::vector<SigninAttempt> ListMySignins(const platform::Context& ctx, const AuthenticatedUser& caller);
  std::vector<SigninAttempt> ListHouseholdSignins(const platform::Context& ctx, const AuthenticatedUser& caller);

  // Moving the caller to another e-mail address.
  EmailChangeResult RequestEmailChange(const platform::Context& ctx, const AuthenticatedUser& caller,
                                       const std::string& newEmail, const std::string& currentPassword,
                                       const std::string& baseURL);
  // The new address.
  std::string ConfirmEmailChange(const platform::Context& ctx, const std::string& token);
  std::optional<EmailChangeRequest> OutstandingEmailChange(const platform::Context& ctx,
                                                           const AuthenticatedUser& caller);
  void CancelEmailChange(const platform::Context& ctx, const AuthenticatedUser& caller);

 private:
  friend struct TestAccess;  // testing.cpp: members made for other packages' tests
  Service() = default;

  [[nodiscard]] std::chrono::microseconds IdleLimit() const;
  [[nodiscard]] std::chrono::microseconds Lifetime() const;

  User desktopUser(const platform::Context& ctx);
  Session desktopSession(const platform::Context& ctx, const User& user);
  AuthenticatedUser authenticatedUser(const platform::Context& ctx, const User& user, const platform::Uuid& bookID,
                                      const platform::Uuid& sessionID);
  bool secondFactorRequired(const platform::Context& ctx, const User& user);
  bool bootstrapOpen(const platform::Context& ctx);
  // A book of the household with its content, in one transaction.
  void deleteBook(const platform::Context& ctx, const platform::Uuid& householdID, const platform::Uuid& bookID);
  // The session's active book when it is still one of the household's, else
  // the landing book, recorded on the session.
  platform::Uuid ActiveBook(const platform::Context& ctx, const Session& s, const platform::Uuid& householdID);
  void recordAttempt(const platform::Context& ctx, const User* user, std::string_view emailGiven,
                     std::string_view outcome, std::string_view ip, std::string_view userAgent);
  // A wrong password started a wait for `email`: logged, and kept in the
  // sign-in history as "signin_paused".
  void signinPaused(const platform::Context& ctx, const std::optional<User>& known, std::string_view email,
                    std::chrono::nanoseconds wait, std::string_view ip, std::string_view userAgent);
  bool browserRemembered(const platform::Context& ctx, const std::string& rememberToken, const User& user);
  // Mails a sign-in code to `user`'s address in the place given, or in one
  // of the household's places taken here; (false, why) when none is free or
  // the send fails.
  std::pair<bool, std::string> sendLoginCode(PendingSignin& p, const User& user,
                                             platform::OutboundLimiter::Slot place = {});
  void abandonBook(const platform::Uuid& householdID, const platform::Uuid& bookID);
  Member memberFrom(const platform::Context& ctx, const User& user);
  // The target, when it is one of the caller's household (else ErrUserNotFound).
  User householdMember(const platform::Context& ctx, const AuthenticatedUser& caller, const platform::Uuid& target);
  Invitation issueInvitation(const platform::Context& ctx, const platform::Uuid& userID,
                             const platform::Uuid& householdID, const platform::Uuid& createdBy);
  InvitationResult issueAndDeliver(const platform::Context& ctx, const User& user, const AuthenticatedUser& caller,
                                   const std::string& baseURL, const std::string& subject, const std::string& intro);
  // The user of a callback; `emailClaim` gets the token's e-mail claim as
  // soon as it is read (it stays empty on earlier failures).
  User handleOIDCCallback(const platform::Context& ctx, const OIDCCallback& callback, std::string& emailClaim);
  // Takes up the invitation of `token` for the identity of `claims`: only its
  // usable invitation (else ErrInvitationInvalid) for exactly the address the
  // provider verified (else ErrOIDCAccountUnknown), activating the member and
  // linking the identity in one transaction.
  User acceptInvitationByOIDC(const platform::Context& ctx, const std::string& token, const OIDCClaims& claims);

  // Second factors (factors.cpp, codestep.cpp).
  struct Remembered {
    std::string Token;
    platform::Timestamp Expires;
  };
  // ("factor_ok" or "recovery_used", true) when the code is accepted.
  std::pair<std::string, bool> verifyCode(const platform::Context& ctx, const platform::Uuid& userID,
                                          const std::vector<SecondFactor>& factors, PendingSignin* pending,
                                          const std::string& code);
  Remembered rememberBrowser(const platform::Context& ctx, const platform::Uuid& userID, const std::string& userAgent,
                             const std::string& ip);
  bool hasNoFactor(const platform::Context& ctx, const platform::Uuid& userID);
  void dropFactorExtras(const platform::Context& ctx, const platform::Uuid& userID);
  std::vector<std::string> issueRecoveryCodes(const platform::Context& ctx, const platform::Uuid& userID);
  void verifyCallerPassword(const platform::Context& ctx, const AuthenticatedUser& caller, const std::string& password);
  [[nodiscard]] bool mailEnabled() const;
  // The place of a mail, an outside call of `household`, taken before it is
  // sent and held until it has gone; throws platform::ErrOutboundBusy (429)
  // when the household or the server has none free.
  [[nodiscard]] platform::OutboundLimiter::Slot mailPlace(const platform::Uuid& household) const;
  // SECOND_FACTOR_EMAIL_TRIES, SECOND_FACTOR_EMAIL_TTL and SECOND_FACTOR_EMAIL_RESEND with their defaults.
  [[nodiscard]] int mostTries() const;
  [[nodiscard]] std::chrono::microseconds emailCodeTTL() const;
  [[nodiscard]] std::chrono::microseconds emailResendInterval() const;
  // Throws ErrEmailNotAvailable when an account has the address.
  void emailAvailable(const platform::Context& ctx, const std::string& address);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<const config::Config> cfg_;
  Hooks hooks_;
  // Books whose removal after a failed restore failed (household, book).
  struct LeftBehind {
    std::mutex mu;
    std::vector<std::pair<platform::Uuid, platform::Uuid>> books;
    bool removing = false;
  } leftBehind_;
  std::string version_;
  struct DesktopIdentity {
    std::mutex mu;
    bool done = false;
    std::optional<User> user;
    std::optional<platform::Error> err;
  } desktop_;
  // KnownSessionParty's memory, by token hash; emptied when it passes its
  // most entries (it only ever speeds a bound).
  struct SessionParties {
    static constexpr std::size_t kMost = 16384;
    mutable std::mutex mu;
    std::unordered_map<std::string, SessionParty> byHash;
    void Remember(const std::string& hash, const SessionParty& party);
    // The party of `hash` forgotten; null when none was known.
    std::optional<SessionParty> Forget(const std::string& hash);
    void Forget(const EndedSessions& ended);
    std::mutex tellMu;  // held while `tell` runs
    std::function<void(const EndedSessions&)> tell;
  } sessionParties_;
  // Forgets the sessions that ended and tells OnSessionsEnded's listener;
  // tellEnded only tells it.
  void sessionsEnded(const EndedSessions& ended);
  void tellEnded(const EndedSessions& ended);
  std::shared_ptr<PhonePairings> phonePairings_;
  std::shared_ptr<const platform::Sender> mailer_;
  Clock now_;
  platform::EnvCodec codec_;
  std::unique_ptr<PendingStore> pending_;
  std::shared_ptr<OIDCClient> oidc_;  // absent while OpenID Connect is off
  // The credential of the account of `email`; nothing when no account has
  // that address (any other failure to read it is thrown).
  std::optional<UserCredential> findCredential(const platform::Context& ctx, const std::string& email);
  // Login's password step for the credential found for the address typed
  // (nothing: no account): the same answers, the same one password check.
  User checkLogin(const platform::Context& ctx, const std::optional<UserCredential>& cred,
                  const std::string& password);
  // The id of a mark among `knownMarks` that the account of `cred` made and
  // that has not expired; nothing when there is none (or no account).
  std::optional<std::string> knownMark(const std::optional<UserCredential>& cred, const std::string& knownMarks);

  // Wrong passwords per address typed (trimmed, lower case), whatever the
  // client address: five are checked, then each makes the address wait 1, 2,
  // 4 and at most 5 minutes; an hour without one, or a right password,
  // forgets them. An address that belongs to an account keeps its count
  // however many made-up ones are tried. Kept in memory (a restart forgets
  // them too), so a full disk does not stop the bound.
  std::unique_ptr<platform::FailureBound> signinFailures_ = std::make_unique<platform::FailureBound>();
  // Wrong passwords per browser mark: three are checked, then the browser
  // waits like any other (under signinFailures_) until the mark's own wait
  // is over, so a stolen mark adds few guesses.
  platform::FailureBound knownFailures_{platform::FailureBound::Policy{.free_failures = 3}};
};

}  // namespace zorv::auth
