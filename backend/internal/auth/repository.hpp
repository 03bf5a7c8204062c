#pragma once
// The storage of the authentication package: households, users, books,
// sessions and the sign-in security records. One implementation per engine,
// both made from one template (repository.cpp); NewRepository picks the
// database's. The store applies no rule
// of its own: callers hash tokens and passwords, compute expiries and decide
// who may do what; the store scopes by household where an operation names
// one, reports absence with the package's errors, and makes multi-row writes
// atomic.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/core/dbtx.hpp"
#include "internal/auth/book.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::auth {

struct User {
  platform::Uuid ID;
  std::string Email;
  platform::Uuid HouseholdID;
  std::string Role;    // "admin" or "user"
  std::string Status;  // "pending", "active" or "disabled"
  platform::Timestamp CreatedAt;
  bool MustChangePassword = false;
  bool HasPassword = false;
  bool EnrolFactorPrompt = false;
  std::optional<platform::Timestamp> DisabledAt;
};

// A user with the stored password hash (absent when the user has none).
struct UserCredential {
  auth::User User;
  std::optional<std::string> PasswordHash;
};

struct Session {
  platform::Uuid ID;
  platform::Uuid UserID;
  std::optional<platform::Uuid> ActiveBookID;
  platform::Timestamp CreatedAt;
  platform::Timestamp LastSeenAt;
  platform::Timestamp ExpiresAt;
  std::string UserAgent;  // empty when none is stored
  std::string IP;         // empty when none is stored
};

// What the session check reads in one statement: the session, its user, and
// whether the session's book is still one of the household's books (not one
// being restored).
struct SessionCaller {
  auth::Session Session;
  auth::User User;
  bool ActiveBookVisible = false;
};

struct SecondFactor {
  platform::Uuid ID;
  platform::Uuid UserID;
  std::string Kind;                   // "totp" or "email"
  std::optional<std::string> Secret;  // sealed; absent for "email"
  std::optional<int64_t> LastStep;
  platform::Timestamp CreatedAt;
};

struct RememberedBrowser {
  platform::Uuid ID;
  platform::Uuid UserID;
  platform::Timestamp CreatedAt;
  platform::Timestamp LastUsedAt;
  platform::Timestamp ExpiresAt;
  std::string UserAgent;
  std::string IP;
};

struct SigninAttempt {
  platform::Uuid ID;  // ignored when stored
  std::optional<platform::Uuid> HouseholdID;
  std::optional<platform::Uuid> UserID;
  std::string EmailGiven;
  std::string Outcome;
  std::string IP;
  std::string UserAgent;
  platform::Timestamp At;
};

// A recovery code as stored: only its code hash.
struct RecoveryCode {
  platform::Uuid ID;
  std::string CodeHash;
  std::optional<platform::Timestamp> UsedAt;
};

// A request to move a member to another e-mail address; the token hash and
// the consumed time stay in the store.
struct EmailChangeRequest {
  platform::Uuid ID;
  platform::Uuid UserID;
  std::string NewEmail;
  platform::Timestamp ExpiresAt;
  platform::Timestamp CreatedAt;
};

// The first user of a new household with the household's first book "My Book".
struct NewHousehold {
  auth::User User;
  auth::Book Book;
};

// An invitation. Email is filled only by the look-up by token (the invited
// user's current address); Token only by the service right after issuing.
struct Invitation {
  platform::Uuid ID;
  platform::Uuid UserID;
  std::string Email;
  platform::Timestamp ExpiresAt;
  std::string Token;
};

// The member an identity-provider account signs in as, and the first book of
// the household made for it (absent when an existing member was linked).
struct OIDCLink {
  auth::User User;
  std::optional<platform::Uuid> NewBookID;
};

class Repository {
 public:
  virtual ~Repository() = default;

  // Runs inside the transaction that makes a book, after its row is written
  // (the book's system records); what it throws undoes the book.
  using BookCreated = std::function<void(const platform::Context&, db::Tx&, const platform::Uuid& bookID)>;
  // Every book made from now on goes through `made` (none: nothing more is made).
  virtual void OnBookCreated(BookCreated made) = 0;

  // Users and households.
  virtual int64_t CountUsers(const platform::Context& ctx) = 0;
  virtual int64_t CountHouseholds(const platform::Context& ctx) = 0;
  // One transaction: the household, its user (status "active") and the book
  // "My Book". A taken address fails with "create user: ...".
  virtual NewHousehold CreateUserWithHousehold(const platform::Context& ctx, const std::string& email,
                                               const std::optional<std::string>& passwordHash,
                                               const std::string& householdName, const std::string& role) = 0;
  // CreateUserWithHousehold, only while the installation has no user at all,
  // decided inside the same transaction so that two racing callers cannot
  // both succeed; nullopt when a user exists.
  virtual std::optional<NewHousehold> CreateFirstUserWithHousehold(const platform::Context& ctx,
                                                                   const std::string& email,
                                                                   const std::optional<std::string>& passwordHash,
                                                                   const std::string& householdName,
                                                                   const std::string& role) = 0;
  // ErrUserNotFound when there is none.
  virtual User GetOldestUser(const platform::Context& ctx) = 0;
  virtual User GetUser(const platform::Context& ctx, const platform::Uuid& id) = 0;
  // Exact, case-sensitive match on the stored address.
  virtual UserCredential GetUserCredentialByEmail(const platform::Context& ctx, const std::string& email) = 0;
  // The updated user; ErrUserNotFound outside the household.
  virtual User SetUserRole(const platform::Context& ctx, const platform::Uuid& householdID,
                           const platform::Uuid& userID, const std::string& role) = 0;
  virtual void SetMustChangePassword(const platform::Context& ctx, const platform::Uuid& userID, bool must) = 0;
  // One transaction: the new hash (status "active" unless "disabled"), the
  // must-change flag cleared, every other session of the user deleted and
  // every remembered browser of the user forgotten.
  virtual void ChangePassword(const platform::Context& ctx, const platform::Uuid& userID,
                              const std::string& passwordHash, const platform::Uuid& keepSessionID) = 0;
  virtual void ReparentAllBooksToHousehold(const platform::Context& ctx, const platform::Uuid& householdID) = 0;

  // Books (a book of another household is missing: ErrBookNotFound).
  virtual Book GetBookForHousehold(const platform::Context& ctx, const platform::Uuid& bookID,
                                   const platform::Uuid& householdID) = 0;
  virtual Book GetOldestBookForHousehold(const platform::Context& ctx, const platform::Uuid& householdID) = 0;
  virtual Book CreateBookForHousehold(const platform::Context& ctx, const platform::Uuid& householdID,
                                      const std::string& name) = 0;
  // A book for a restore to fill: every read and list of books misses it
  // until FinishRestore shows it (ErrBookNotFound when it is no longer
  // being restored).
  // `job` (when given) is kept with it as the job that restores it, and
  // `user` as who started that job: GetBookRestoredByJob finds it by them.
  struct RestoreJob {
    platform::Uuid JobID;
    platform::Uuid UserID;
  };
  virtual Book CreateRestoringBook(const platform::Context& ctx, const platform::Uuid& householdID,
                                   const std::string& name, const std::optional<RestoreJob>& job = std::nullopt) = 0;
  // The book that `userID`'s job `jobID` restored, once it is whole; nullopt
  // when there is none (never made, removed, or still being restored).
  virtual std::optional<Book> GetBookRestoredByJob(const platform::Context& ctx, const platform::Uuid& jobID,
                                                   const platform::Uuid& userID) = 0;
  virtual void FinishRestore(const platform::Context& ctx, const platform::Uuid& bookID) = 0;
  // The books still being restored, of every household.
  virtual std::vector<Book> ListRestoringBooks(const platform::Context& ctx) = 0;

  // Sessions. Empty user agent and address are stored as NULL.
  virtual void CreateSession(const platform::Context& ctx, const platform::Uuid& userID, const std::string& tokenHash,
                             platform::Timestamp expiresAt, const std::string& userAgent, const std::string& ip,
                             const std::optional<platform::Uuid>& initialBookID) = 0;
  // Only while unexpired by the database clock; ErrSessionNotFound otherwise.
  virtual Session GetSessionByTokenHash(const platform::Context& ctx, const std::string& tokenHash) = 0;
  // The same session with its user; ErrSessionNotFound also when the user is gone.
  virtual SessionCaller GetSessionCaller(const platform::Context& ctx, const std::string& tokenHash) = 0;
  // The newest unexpired "desktop" session of the user; ErrSessionNotFound otherwise.
  virtual Session GetDesktopSession(const platform::Context& ctx, const platform::Uuid& userID) = 0;
  // Failures are dropped.
  virtual void TouchSession(const platform::Context& ctx, const platform::Uuid& id, platform::Timestamp at) = 0;
  virtual void DeleteSession(const platform::Context& ctx, const std::string& tokenHash) = 0;
  virtual void SetSessionActiveBook(const platform::Context& ctx, const platform::Uuid& sessionID,
                                    const platform::Uuid& bookID) = 0;
  virtual std::vector<Session> ListSessionsForUser(const platform::Context& ctx, const platform::Uuid& userID) = 0;
  virtual void DeleteOtherSessions(const platform::Context& ctx, const platform::Uuid& userID,
                                   const platform::Uuid& keepSessionID) = 0;
  // Sessions other than the desktop and phone ones that expired at `now`,
  // were last seen before `idleBefore` or created before `createdBefore`.
  virtual int64_t DeleteExpiredSessions(const platform::Context& ctx, platform::Timestamp now,
                                        platform::Timestamp idleBefore, platform::Timestamp createdBefore) = 0;

  // Second factors and remembered browsers.
  virtual std::vector<SecondFactor> GetFactors(const platform::Context& ctx, const platform::Uuid& userID) = 0;
  // ErrRememberedNotFound unless one with the hash expires after `now`.
  virtual RememberedBrowser GetRememberedByHash(const platform::Context& ctx, const std::string& tokenHash,
                                                platform::Timestamp now) = 0;
  virtual void TouchRemembered(const platform::Context& ctx, const platform::Uuid& id, platform::Timestamp now) = 0;
  virtual void DeleteRememberedForUser(const platform::Context& ctx, const platform::Uuid& userID) = 0;
  virtual int64_t DeleteExpiredRemembered(const platform::Context& ctx, platform::Timestamp now) = 0;

  // The sign-in history.
  virtual void InsertSigninAttempt(const platform::Context& ctx, const SigninAttempt& attempt) = 0;
  virtual int64_t DeleteSigninAttemptsBefore(const platform::Context& ctx, platform::Timestamp before) = 0;

  // E-mail change requests that expired before `now` or were consumed.
  virtual int64_t DeleteExpiredEmailChanges(const platform::Context& ctx, platform::Timestamp now) = 0;

  // Books of a household, oldest first; rename and settings answer
  // ErrBookNotFound outside the household, the deletion does nothing there.
  virtual std::vector<Book> ListBooksForHousehold(const platform::Context& ctx, const platform::Uuid& householdID) = 0;
  // The names of all the household's books, those still being made too.
  virtual std::vector<std::string> ListNamesOfBooks(const platform::Context& ctx,
                                                    const platform::Uuid& householdID) = 0;
  virtual Book RenameBook(const platform::Context& ctx, const platform::Uuid& bookID, const platform::Uuid& householdID,
                          const std::string& name) = 0;
  virtual Book UpdateBookSettings(const platform::Context& ctx, const platform::Uuid& bookID,
                                  const platform::Uuid& householdID, bool autoReconcileImports) = 0;
  virtual void DeleteBookForHousehold(const platform::Context& ctx, const platform::Uuid& bookID,
                                      const platform::Uuid& householdID) = 0;

  // Household members.
  virtual std::vector<User> ListUsersForHousehold(const platform::Context& ctx, const platform::Uuid& householdID) = 0;
  // Active administrators of the household other than `excludeUserID`.
  virtual int64_t CountAdmins(const platform::Context& ctx, const platform::Uuid& householdID,
                              const platform::Uuid& excludeUserID) = 0;
  // A user with no password, role "user" and status "pending".
  virtual User CreateInvitedUser(const platform::Context& ctx, const platform::Uuid& householdID,
                                 const std::string& email) = 0;
  // Password removed, status "pending".
  virtual void SetUserPending(const platform::Context& ctx, const platform::Uuid& userID) = 0;
  virtual void DeleteAllSessionsForUser(const platform::Context& ctx, const platform::Uuid& userID) = 0;
  // Status "active", disabled time cleared; ErrUserNotFound outside the household.
  virtual User SetUserActive(const platform::Context& ctx, const platform::Uuid& householdID,
                             const platform::Uuid& userID) = 0;
  // One transaction that holds the household's administrators still: a
  // demotion to "user" that would leave no other active administrator is
  // refused with ErrLastAdmin; ErrUserNotFound outside the household.
  virtual User SetUserRoleKeepingAdmin(const platform::Context& ctx, const platform::Uuid& householdID,
                                       const platform::Uuid& userID, const std::string& role) = 0;
  // One transaction, as SetUserRoleKeepingAdmin: refuses to disable the last
  // active administrator (ErrLastAdmin), else disables the user and deletes its
  // sessions, remembered browsers, outstanding invitations and outstanding
  // e-mail changes.
  virtual User DisableUserKeepingAdmin(const platform::Context& ctx, const platform::Uuid& householdID,
                                       const platform::Uuid& userID) = 0;
  // One transaction: the user's outstanding invitations and the user itself,
  // while it is pending in the household (else ErrInvitationAlreadyAccepted);
  // a user that book records still name stays with its invitations
  // (ErrMemberHasRecords).
  virtual void WithdrawPendingUser(const platform::Context& ctx, const platform::Uuid& householdID,
                                   const platform::Uuid& userID) = 0;

  // Invitations.
  virtual Invitation CreateInvitation(const platform::Context& ctx, const platform::Uuid& userID,
                                      const platform::Uuid& householdID, const std::string& tokenHash,
                                      platform::Timestamp expiresAt, const platform::Uuid& createdBy) = 0;
  // The unconsumed, unexpired invitation with the user's current address; any
  // failure is ErrInvitationInvalid.
  virtual Invitation GetUsableInvitationByTokenHash(const platform::Context& ctx, const std::string& tokenHash) = 0;
  // The user's newest unconsumed, unexpired invitation.
  virtual std::optional<Invitation> GetOutstandingInvitationForUser(const platform::Context& ctx,
                                                                    const platform::Uuid& userID) = 0;
  virtual void DeleteOutstandingInvitationsForUser(const platform::Context& ctx, const platform::Uuid& userID) = 0;
  // One transaction: the invitation consumed (only while it is still usable,
  // else ErrInvitationInvalid, so a token is never accepted twice), the
  // password stored (status "active" unless "disabled"); the user as stored.
  virtual User ActivateInvitedUser(const platform::Context& ctx, const platform::Uuid& invitationID,
                                   const platform::Uuid& userID, const std::string& passwordHash) = 0;
  // The same for an invitation accepted through single sign-on, in one
  // transaction: no password is stored, and the identity (provider, subject,
  // address) is linked to the user. An identity linked meanwhile (the same
  // sign-on twice) gives its user and leaves the invitation as it is.
  virtual User ActivateInvitedUserByOIDC(const platform::Context& ctx, const platform::Uuid& invitationID,
                                         const platform::Uuid& userID, const std::string& provider,
                                         const std::string& subject, const std::string& email) = 0;

  // Identity-provider accounts.
  virtual std::optional<User> GetOIDCIdentityUser(const platform::Context& ctx, const std::string& provider,
                                                  const std::string& subject) = 0;
  // One transaction: links the identity to the user with exactly that address
  // (only when the provider verified it, else ErrOIDCAccountUnknown and nothing
  // is written), or makes a household "<email>'s household" with an active
  // administrator without password and its book "My Book". Calls for new
  // identities take turns: an identity linked meanwhile (the same sign-in
  // twice) gives its user, and without `signupOpen` a household is made only
  // while the installation has no user (else ErrOIDCAccountUnknown), so two
  // first sign-ins at once make one.
  virtual OIDCLink LinkOrCreateOIDCUser(const platform::Context& ctx, const std::string& provider,
                                        const std::string& subject, const std::string& email, bool emailVerified,
                                        bool signupOpen) = 0;

  // Second factors: enrolment, the replay guard, removal, the enrolment prompt.
  // Enrols a factor of the kind, or replaces the member's factor of that kind
  // in place (same id, new secret, no last step).
  virtual SecondFactor UpsertFactor(const platform::Context& ctx, const platform::Uuid& userID,
                                    const std::string& kind, const std::optional<std::string>& secret) = 0;
  // Records `step` as the factor's last accepted step only while no step at
  // or after it is recorded; false when another caller accepted it first.
  virtual bool SetFactorLastStep(const platform::Context& ctx, const platform::Uuid& factorID, int64_t step) = 0;
  // False when the member had no factor of the kind.
  virtual bool DeleteFactor(const platform::Context& ctx, const platform::Uuid& userID, const std::string& kind) = 0;
  virtual void DeleteFactorsForUser(const platform::Context& ctx, const platform::Uuid& userID) = 0;
  virtual void SetEnrolFactorPrompt(const platform::Context& ctx, const platform::Uuid& userID, bool prompt) = 0;

  // Recovery codes. One transaction: every code of the member deleted, then
  // one unused code per hash.
  virtual void ReplaceRecoveryCodes(const platform::Context& ctx, const platform::Uuid& userID,
                                    const std::vector<std::string>& hashes) = 0;
  // Used and unused, oldest first.
  virtual std::vector<RecoveryCode> ListRecoveryCodes(const platform::Context& ctx, const platform::Uuid& userID) = 0;
  // Spends the code at `at` only while it is unspent: true for the one caller that spent it.
  virtual bool MarkRecoveryCodeUsed(const platform::Context& ctx, const platform::Uuid& id, platform::Timestamp at) = 0;
  virtual int64_t CountUnusedRecoveryCodes(const platform::Context& ctx, const platform::Uuid& userID) = 0;

  // Remembered browsers (continued). Empty user agent and address are stored as NULL.
  virtual RememberedBrowser InsertRememberedBrowser(const platform::Context& ctx, const platform::Uuid& userID,
                                                    const std::string& tokenHash, platform::Timestamp expiresAt,
                                                    const std::string& userAgent, const std::string& ip) = 0;
  // Those expiring after `now`, most recently used first.
  virtual std::vector<RememberedBrowser> ListRememberedForUser(const platform::Context& ctx,
                                                               const platform::Uuid& userID,
                                                               platform::Timestamp now) = 0;
  // False unless the browser is the member's.
  virtual bool DeleteRemembered(const platform::Context& ctx, const platform::Uuid& id,
                                const platform::Uuid& userID) = 0;

  // The sign-in history, newest first: the member's own entries; the
  // household's, together with those that belong to no household while the
  // server holds no other household.
  virtual std::vector<SigninAttempt> ListSigninAttemptsForUser(const platform::Context& ctx,
                                                               const platform::Uuid& userID, int32_t limit) = 0;
  virtual std::vector<SigninAttempt> ListSigninAttemptsForHousehold(const platform::Context& ctx,
                                                                    const platform::Uuid& householdID,
                                                                    int32_t limit) = 0;

  // E-mail change requests.
  virtual EmailChangeRequest CreateEmailChangeRequest(const platform::Context& ctx, const platform::Uuid& userID,
                                                      const std::string& newEmail, const std::string& tokenHash,
                                                      platform::Timestamp expiresAt) = 0;
  // The unconsumed, unexpired request under the hash; every failure is ErrEmailChangeInvalid.
  virtual EmailChangeRequest GetUsableEmailChangeByTokenHash(const platform::Context& ctx,
                                                             const std::string& tokenHash) = 0;
  // The member's newest unconsumed, unexpired request, if any.
  virtual std::optional<EmailChangeRequest> GetOutstandingEmailChangeForUser(const platform::Context& ctx,
                                                                            const platform::Uuid& userID) = 0;
  // Every unconsumed request of the member, expired or not.
  virtual void DeleteOutstandingEmailChangesForUser(const platform::Context& ctx, const platform::Uuid& userID) = 0;
  // One transaction: consumes the request while it is still usable (else
  // ErrEmailChangeInvalid) and gives the member the new address (taken by
  // another account: ErrEmailNotAvailable, and the request stays unconsumed).
  virtual User ApplyEmailChange(const platform::Context& ctx, const platform::Uuid& requestID,
                                const platform::Uuid& userID, const std::string& newEmail) = 0;
};

// The store of the database's engine.
std::unique_ptr<Repository> NewRepository(db::Database& database);

}  // namespace zorv::auth
