// The authentication store, written once over the statement set of an engine:
// RepositoryOf<QueriesOf<Engine::Postgres, ...>> serves PostgreSQL,
// RepositoryOf<QueriesOf<Engine::SQLite, ...>> SQLite.

#include "internal/auth/repository.hpp"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "db/core/errors.hpp"
#include "db/core/tx.hpp"
#include "db/queries/auth_statements.hpp"
#include "db/queries/books_statements.hpp"
#include "db/queries/members_statements.hpp"
#include "db/queries/security_statements.hpp"
#include "internal/auth/errors.hpp"
#include "internal/platform/core/crash_point.hpp"
#include "internal/storage/run.hpp"

namespace zorv::auth {

// How long a session's touch on SQLite waits for its turn among the writers
// and for the lock (TouchSession).
constexpr std::chrono::milliseconds kSQLiteTouchWait{500};

namespace store {

// Empty text is stored as NULL, so "not given" has one form in the database. The converters below
// turn NULL back into "" with value_or, and callers therefore cannot tell the two apart.
inline std::optional<std::string> OptionalText(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Fills User by position, so the order here must follow the struct's declaration. Only whether a
// password hash exists is passed on, never the hash itself; GetUserCredentialByEmail is the method
// that hands the hash out.
inline User UserOf(const db::models::User& u) {
  return User{u.ID,     u.Email,     u.HouseholdID, u.Role, u.Status, u.CreatedAt, u.MustChangePassword,
              u.PasswordHash.has_value(), u.EnrolFactorPrompt, u.DisabledAt};
}

// The fifth value is a constant and not read from the row, so callers must not take it as
// something the database said about this book.
inline Book BookOf(const db::models::Book& b) {
  return Book{b.ID, b.HouseholdID, b.Name, b.CreatedAt, false, b.AutoReconcileImports};
}

// ActiveBookID comes before the timestamps here, while the row model built in GetSessionCaller has
// it last. Both are filled by position, so check each order separately when a column is added.
inline Session SessionOf(const db::models::Session& s) {
  return Session{s.ID,         s.UserID,    s.ActiveBookID,           s.CreatedAt,
                 s.LastSeenAt, s.ExpiresAt, s.UserAgent.value_or(""), s.Ip.value_or("")};
}

// Secret is copied as stored. It is optional: UpsertFactor accepts a factor without one.
inline SecondFactor FactorOf(const db::models::UserSecondFactor& f) {
  return SecondFactor{f.ID, f.UserID, f.Kind, f.Secret, f.LastStep, f.CreatedAt};
}

// The two empty strings are fields the row cannot fill. GetUsableInvitationByTokenHash sets Email
// afterwards; the other methods return the invitation with it empty.
inline Invitation InvitationOf(const db::models::Invitation& i) {
  return Invitation{i.ID, i.UserID, "", i.ExpiresAt, ""};
}

inline std::vector<User> UsersOf(const std::vector<db::models::User>& rows) {
  std::vector<User> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(UserOf(r));
  return out;
}

inline RememberedBrowser RememberedOf(const db::models::RememberedBrowser& r) {
  return RememberedBrowser{r.ID,        r.UserID, r.CreatedAt, r.LastUsedAt, r.ExpiresAt, r.UserAgent.value_or(""),
                           r.Ip.value_or("")};
}

inline RecoveryCode RecoveryCodeOf(const db::models::UserRecoveryCode& c) {
  return RecoveryCode{c.ID, c.CodeHash, c.UsedAt};
}

inline SigninAttempt AttemptOf(const db::models::SigninAttempt& a) {
  return SigninAttempt{a.ID,      a.HouseholdID, a.UserID, a.EmailGiven, a.Outcome, a.Ip.value_or(""),
                       a.UserAgent.value_or(""), a.At};
}

inline EmailChangeRequest EmailChangeOf(const db::models::EmailChangeRequest& r) {
  return EmailChangeRequest{r.ID, r.UserID, r.NewEmail, r.ExpiresAt, r.CreatedAt};
}

// Converts a whole result in row order, so the order the statement chose survives. T must be named
// by the caller because it appears only in the return type; Rows and F are deduced.
template <class T, class Rows, class F>
std::vector<T> Each(const Rows& rows, F&& convert) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(convert(r));
  return out;
}

}  // namespace store

// Holds the logic once for both engines; Q supplies the statements and kEngine, and `if constexpr`
// picks the few steps that differ. Single statements go through q_, outside any transaction of
// this class. Work that must succeed or fail as a whole goes through InTx, whose body must use the
// `q` it is given: a call on q_ from inside would not belong to that transaction. The storage::Run
// labels name the operation, and NoRow turns a missing row into the domain's own error.
template <class Q>
class RepositoryOf final : public Repository {
 public:
  // Keeps a reference to the database and does not own it, so the database has to outlive the
  // repository.
  explicit RepositoryOf(db::Database& database) : db_(database), q_(Q::New(database)) {}

  // Installs the hook createBook calls for each new book, replacing an earlier one. The assignment
  // takes no lock, so it belongs in start-up, before other threads can create books.
  void OnBookCreated(BookCreated made) override { bookCreated_ = std::move(made); }

  int64_t CountUsers(const platform::Context& ctx) override {
    return storage::Run("count users", [&] { return q_.CountUsers(ctx); });
  }

  int64_t CountHouseholds(const platform::Context& ctx) override {
    return storage::Run("count households", [&] { return q_.CountHouseholds(ctx); });
  }

  // Household, user and first book are written in one transaction, so a failure at any of them
  // leaves none behind. Unlike CreateFirstUserWithHousehold it does not look at how many users
  // exist.
  NewHousehold CreateUserWithHousehold(const platform::Context& ctx, const std::string& email,
                                       const std::optional<std::string>& passwordHash,
                                       const std::string& householdName, const std::string& role) override {
    return InTx(ctx, [&](const Q& q, db::Tx& tx) {
      return CreateHousehold(ctx, q, tx, email, passwordHash, householdName, role);
    });
  }

  std::optional<NewHousehold> CreateFirstUserWithHousehold(const platform::Context& ctx, const std::string& email,
                                                           const std::optional<std::string>& passwordHash,
                                                           const std::string& householdName,
                                                           const std::string& role) override {
    return InTx(ctx, [&](const Q& q, db::Tx& tx) -> std::optional<NewHousehold> {
      // SQLite's write transaction already excludes every other writer;
      // PostgreSQL needs the users table held against inserts until commit.
      if constexpr (Q::kEngine == db::Engine::Postgres) {
        storage::Run("lock users", [&] { q.LockUsersForSetup(ctx); });
      }
      // Counted after the lock, inside the transaction that also inserts. Counted earlier, two
      // first-time setups could both see 0 and both create an administrator. An empty result means
      // somebody was there first, and nothing was written.
      if (storage::Run("count users", [&] { return q.CountUsers(ctx); }) > 0) return std::nullopt;
      return CreateHousehold(ctx, q, tx, email, passwordHash, householdName, role);
    });
  }

  User GetOldestUser(const platform::Context& ctx) override {
    return storage::Run("get oldest user", storage::NoRow(ErrUserNotFound),
                        [&] { return store::UserOf(q_.GetOldestUser(ctx)); });
  }

  User GetUser(const platform::Context& ctx, const platform::Uuid& id) override {
    return storage::Run("get user", storage::NoRow(ErrUserNotFound),
                        [&] { return store::UserOf(q_.GetUserByID(ctx, id)); });
  }

  // The only read here that returns the password hash along with the user. An unknown address
  // gives ErrUserNotFound, so a caller that must not reveal which addresses exist has to hide that
  // difference itself.
  UserCredential GetUserCredentialByEmail(const platform::Context& ctx, const std::string& email) override {
    return storage::Run("get user", storage::NoRow(ErrUserNotFound), [&] {
      auto u = q_.GetUserByEmail(ctx, email);
      return UserCredential{store::UserOf(u), u.PasswordHash};
    });
  }

  // Makes no check for the last administrator; SetUserRoleKeepingAdmin does. The parameters swap
  // places on the way to the statement: both ids have the same type, so a mix-up would compile and
  // simply match no row.
  User SetUserRole(const platform::Context& ctx, const platform::Uuid& householdID, const platform::Uuid& userID,
                   const std::string& role) override {
    return storage::Run("set user role", storage::NoRow(ErrUserNotFound), [&] {
      return store::UserOf(q_.SetUserRole(ctx, db::queries::SetUserRoleParams{userID, householdID, role}));
    });
  }

  void SetMustChangePassword(const platform::Context& ctx, const platform::Uuid& userID, bool must) override {
    storage::Run("set must change password", [&] {
      q_.SetMustChangePassword(ctx, db::queries::SetMustChangePasswordParams{userID, must});
    });
  }

  // Sets the new hash, lifts the duty to change it, and ends the member's other sessions and
  // remembered browsers in one transaction. A failure at any step therefore keeps the old password
  // together with all its sessions. Only the session `keepSessionID` stays signed in.
  void ChangePassword(const platform::Context& ctx, const platform::Uuid& userID, const std::string& passwordHash,
                      const platform::Uuid& keepSessionID) override {
    InTx(ctx, [&](const Q& q) {
      storage::Run("set user password", [&] {
        q.SetUserPassword(ctx, db::queries::SetUserPasswordParams{userID, passwordHash});
      });
      storage::Run("set must change password", [&] {
        q.SetMustChangePassword(ctx, db::queries::SetMustChangePasswordParams{userID, false});
      });
      storage::Run("delete other sessions", [&] {
        q.DeleteOtherSessions(ctx, db::queries::DeleteOtherSessionsParams{userID, keepSessionID});
      });
      // A remembered browser outlives its session, so ending the sessions alone would leave those
      // browsers remembered under the old password.
      storage::Run("delete remembered browsers", [&] { q.DeleteRememberedForUser(ctx, userID); });
      // The value means nothing and is dropped: the method returns void and the body merely has to
      // return something.
      return 0;
    });
  }

  // Only the target household is passed, with no source to narrow the change, so this is no tool
  // for moving a single book.
  void ReparentAllBooksToHousehold(const platform::Context& ctx, const platform::Uuid& householdID) override {
    storage::Run("reparent books", [&] { q_.ReparentAllBooksToHousehold(ctx, householdID); });
  }

  // Both ids go into the lookup. A book of another household gives the same ErrBookNotFound as one
  // that does not exist, which keeps its existence from the caller.
  Book GetBookForHousehold(const platform::Context& ctx, const platform::Uuid& bookID,
                           const platform::Uuid& householdID) override {
    return storage::Run("get book", storage::NoRow(ErrBookNotFound), [&] {
      return store::BookOf(q_.GetBookForHousehold(ctx, db::queries::GetBookForHouseholdParams{bookID, householdID}));
    });
  }

  Book GetOldestBookForHousehold(const platform::Context& ctx, const platform::Uuid& householdID) override {
    return storage::Run("get oldest book", storage::NoRow(ErrBookNotFound),
                        [&] { return store::BookOf(q_.GetOldestBookForHousehold(ctx, householdID)); });
  }

  // Needs a transaction although it makes a single book, because the creation hook writes through
  // the same `tx` and must be undone along with the book.
  Book CreateBookForHousehold(const platform::Context& ctx, const platform::Uuid& householdID,
                              const std::string& name) override {
    return InTx(ctx, [&](const Q& q, db::Tx& tx) { return createBook(ctx, q, tx, householdID, name); });
  }

  // The book is created and marked as restoring in one transaction, so no other connection sees it
  // unmarked in between. The outer storage::Run covers the two marking statements, which have no
  // label of their own.
  Book CreateRestoringBook(const platform::Context& ctx, const platform::Uuid& householdID, const std::string& name,
                           const std::optional<RestoreJob>& job) override {
    return storage::Run("create book", [&] {
      return InTx(ctx, [&](const Q& q, db::Tx& tx) {
        Book book = createBook(ctx, q, tx, householdID, name);
        q.MarkBookRestoring(ctx, book.ID);
        // Ties the book to the job and its user so that GetBookRestoredByJob can find it again.
        // Without a job the book is still marked as restoring, but that lookup cannot lead to it.
        if (job) q.MarkBookRestoreJob(ctx, db::queries::MarkBookRestoreJobParams{job->JobID, book.ID, job->UserID});
        return book;
      });
    });
  }

  // An empty result is an ordinary answer here: no book is recorded for this job and user. Other
  // failures still throw.
  std::optional<Book> GetBookRestoredByJob(const platform::Context& ctx, const platform::Uuid& jobID,
                                           const platform::Uuid& userID) override {
    return storage::Find("get book restored by job", [&] {
      return store::BookOf(q_.GetBookRestoredByJob(ctx, db::queries::GetBookRestoredByJobParams{jobID, userID}));
    });
  }

  void FinishRestore(const platform::Context& ctx, const platform::Uuid& bookID) override {
    // The statement reports how many rows it changed. Zero means there was no such book to finish,
    // and that becomes ErrBookNotFound instead of a silent success.
    if (storage::Run("show restored book", [&] { return q_.FinishBookRestore(ctx, bookID); }) == 0) {
      throw platform::Error(ErrBookNotFound);
    }
  }

  // Takes no household, so the answer spans all of them. That suits housekeeping and not a reply
  // to a member.
  std::vector<Book> ListRestoringBooks(const platform::Context& ctx) override {
    return storage::Run("list restoring books", [&] {
      std::vector<Book> out;
      for (const auto& b : q_.ListRestoringBooks(ctx)) out.push_back(store::BookOf(b));
      return out;
    });
  }

  // Only the token's hash arrives here and is stored; the token itself stays with the caller. The
  // session's id is made here and not returned, so the caller finds the session again by its hash.
  void CreateSession(const platform::Context& ctx, const platform::Uuid& userID, const std::string& tokenHash,
                     platform::Timestamp expiresAt, const std::string& userAgent, const std::string& ip,
                     const std::optional<platform::Uuid>& initialBookID) override {
    storage::Run("create session", [&] {
      q_.CreateSession(ctx, db::queries::CreateSessionParams{platform::Uuid::New(), userID, tokenHash, expiresAt,
                                                             store::OptionalText(userAgent), store::OptionalText(ip),
                                                             initialBookID});
    });
  }

  Session GetSessionByTokenHash(const platform::Context& ctx, const std::string& tokenHash) override {
    return storage::Run("get session", storage::NoRow(ErrSessionNotFound),
                        [&] { return store::SessionOf(q_.GetSessionByTokenHash(ctx, tokenHash)); });
  }

  // Fetches session, user and the visibility of the active book with one statement, sparing a
  // request three separate reads that could disagree with each other.
  SessionCaller GetSessionCaller(const platform::Context& ctx, const std::string& tokenHash) override {
    return storage::Run("get session", storage::NoRow(ErrSessionNotFound), [&] {
      auto r = q_.GetSessionCaller(ctx, tokenHash);
      // The flat row is regrouped into the two row models so that SessionOf and UserOf apply
      // unchanged. UserID is needed in both and is copied, while each text is moved once.
      // UserCreatedAt fills two neighbouring timestamps of the user model, of which UserOf reads
      // only CreatedAt.
      return SessionCaller{
          store::SessionOf(db::models::Session{r.ID, r.UserID, std::move(r.TokenHash), r.CreatedAt, r.ExpiresAt,
                                               r.LastSeenAt, std::move(r.UserAgent), std::move(r.Ip), r.ActiveBookID}),
          store::UserOf(db::models::User{r.UserID, r.HouseholdID, std::move(r.Email), std::move(r.PasswordHash),
                                         r.UserCreatedAt, r.UserCreatedAt, std::move(r.Role), std::move(r.Status),
                                         r.MustChangePassword, r.EnrolFactorPrompt, r.DisabledAt}),
          r.ActiveBookVisible};
    });
  }

  Session GetDesktopSession(const platform::Context& ctx, const platform::Uuid& userID) override {
    return storage::Run("get desktop session", storage::NoRow(ErrSessionNotFound),
                        [&] { return store::SessionOf(q_.GetDesktopSessionForUser(ctx, userID)); });
  }

  // Best effort by design: no failure reaches the caller, so a request is not refused because its
  // last-seen time could not be written. Nothing may rely on the touch having happened.
  void TouchSession(const platform::Context& ctx, const platform::Uuid& id, platform::Timestamp at) override {
    try {
      // A request that only reads must not stand behind SQLite's writers (the
      // process's take turns) while they wait for a lock another program
      // holds: its touch waits for its turn and the lock a moment only. One
      // not made is made by a later request.
      if constexpr (Q::kEngine == db::Engine::SQLite) {
        // The shorter deadline holds for this statement alone, as WithTimeout's result is passed
        // on and `ctx` keeps its own. After 500 ms of waiting the touch is given up and the catch
        // below swallows the error.
        q_.TouchSession(ctx.WithTimeout(kSQLiteTouchWait), db::queries::TouchSessionParams{id, at});
        return;
      }
      q_.TouchSession(ctx, db::queries::TouchSessionParams{id, at});
    } catch (...) {
      // A missed touch only shortens the session's idle allowance.
    }
  }

  // Deletes by token hash, so signing out needs no earlier lookup of the session. The result is
  // not examined: a hash that matches nothing is no error here.
  void DeleteSession(const platform::Context& ctx, const std::string& tokenHash) override {
    q_.DeleteSession(ctx, tokenHash);
  }

  void SetSessionActiveBook(const platform::Context& ctx, const platform::Uuid& sessionID,
                            const platform::Uuid& bookID) override {
    storage::Run("switch book", [&] {
      q_.SetSessionActiveBook(ctx, db::queries::SetSessionActiveBookParams{sessionID, bookID});
    });
  }

  std::vector<Session> ListSessionsForUser(const platform::Context& ctx, const platform::Uuid& userID) override {
    return storage::Run("list sessions", [&] {
      auto rows = q_.ListSessionsForUser(ctx, userID);
      std::vector<Session> out;
      out.reserve(rows.size());
      for (const auto& r : rows) out.push_back(store::SessionOf(r));
      return out;
    });
  }

  // The stand-alone form of the step ChangePassword runs in its transaction; use it when no
  // password changes. `keepSessionID` should be the caller's own session, or the caller is signed
  // out too.
  void DeleteOtherSessions(const platform::Context& ctx, const platform::Uuid& userID,
                           const platform::Uuid& keepSessionID) override {
    storage::Run("delete other sessions", [&] {
      q_.DeleteOtherSessions(ctx, db::queries::DeleteOtherSessionsParams{userID, keepSessionID});
    });
  }

  // Three cut-offs are passed as moments already worked out by the caller: the present for the
  // fixed expiry, one for idleness and one for total age. With an idle allowance of 30 minutes,
  // for example, `idleBefore` is `now` minus 30 minutes. Returns how many sessions went.
  int64_t DeleteExpiredSessions(const platform::Context& ctx, platform::Timestamp now, platform::Timestamp idleBefore,
                                platform::Timestamp createdBefore) override {
    return storage::Run("delete expired sessions", [&] {
      return q_.DeleteExpiredSessions(ctx, db::queries::DeleteExpiredSessionsParams{now, idleBefore, createdBefore});
    });
  }

  std::vector<SecondFactor> GetFactors(const platform::Context& ctx, const platform::Uuid& userID) override {
    return storage::Run("get factors", [&] {
      auto rows = q_.GetFactors(ctx, userID);
      std::vector<SecondFactor> out;
      out.reserve(rows.size());
      for (const auto& r : rows) out.push_back(store::FactorOf(r));
      return out;
    });
  }

  // The time comes from the caller and not from the engine's clock, so tests and both engines
  // agree on it. ErrRememberedNotFound says only that no row matched hash and time.
  RememberedBrowser GetRememberedByHash(const platform::Context& ctx, const std::string& tokenHash,
                                        platform::Timestamp now) override {
    return storage::Run("get remembered browser", storage::NoRow(ErrRememberedNotFound), [&] {
      return store::RememberedOf(q_.GetRememberedByHash(ctx, db::queries::GetRememberedByHashParams{tokenHash, now}));
    });
  }

  void TouchRemembered(const platform::Context& ctx, const platform::Uuid& id, platform::Timestamp now) override {
    storage::Run("touch remembered browser", [&] {
      q_.TouchRemembered(ctx, db::queries::TouchRememberedParams{id, now});
    });
  }

  void DeleteRememberedForUser(const platform::Context& ctx, const platform::Uuid& userID) override {
    storage::Run("delete remembered browsers", [&] { q_.DeleteRememberedForUser(ctx, userID); });
  }

  int64_t DeleteExpiredRemembered(const platform::Context& ctx, platform::Timestamp now) override {
    return storage::Run("delete expired remembered browsers", [&] { return q_.DeleteExpiredRemembered(ctx, now); });
  }

  // The id is made here, so any id the caller left in `a` is ignored. An empty address or user
  // agent is stored as NULL, as it is for sessions.
  void InsertSigninAttempt(const platform::Context& ctx, const SigninAttempt& a) override {
    storage::Run("insert signin attempt", [&] {
      q_.InsertSigninAttempt(ctx, db::queries::InsertSigninAttemptParams{
                                      platform::Uuid::New(), a.HouseholdID, a.UserID, a.EmailGiven, a.Outcome,
                                      store::OptionalText(a.IP), store::OptionalText(a.UserAgent), a.At});
    });
  }

  int64_t DeleteSigninAttemptsBefore(const platform::Context& ctx, platform::Timestamp before) override {
    return storage::Run("delete signin attempts", [&] { return q_.DeleteSigninAttemptsBefore(ctx, before); });
  }

  int64_t DeleteExpiredEmailChanges(const platform::Context& ctx, platform::Timestamp now) override {
    return storage::Run("delete expired email changes", [&] { return q_.DeleteExpiredEmailChanges(ctx, now); });
  }

  std::vector<Book> ListBooksForHousehold(const platform::Context& ctx, const platform::Uuid& householdID) override {
    return storage::Run("list books", [&] {
      auto rows = q_.ListBooksForHousehold(ctx, householdID);
      std::vector<Book> out;
      out.reserve(rows.size());
      for (const auto& r : rows) out.push_back(store::BookOf(r));
      return out;
    });
  }

  std::vector<std::string> ListNamesOfBooks(const platform::Context& ctx, const platform::Uuid& householdID) override {
    return storage::Run("list book names", [&] { return q_.ListNamesOfBooks(ctx, householdID); });
  }

  // One statement both checks the household and renames, so there is no gap between check and
  // change. No matching row comes back as ErrBookNotFound.
  Book RenameBook(const platform::Context& ctx, const platform::Uuid& bookID, const platform::Uuid& householdID,
                  const std::string& name) override {
    return storage::Run("rename book", storage::NoRow(ErrBookNotFound), [&] {
      return store::BookOf(q_.UpdateBookName(ctx, db::queries::UpdateBookNameParams{bookID, householdID, name}));
    });
  }

  Book UpdateBookSettings(const platform::Context& ctx, const platform::Uuid& bookID, const platform::Uuid& householdID,
                          bool autoReconcileImports) override {
    return storage::Run("update book settings", storage::NoRow(ErrBookNotFound), [&] {
      return store::BookOf(q_.UpdateBookSettings(
          ctx, db::queries::UpdateBookSettingsParams{bookID, householdID, autoReconcileImports}));
    });
  }

  // Returns nothing about the outcome: a book of another household is not matched, and the caller
  // is not told. Call GetBookForHousehold first where the difference matters.
  void DeleteBookForHousehold(const platform::Context& ctx, const platform::Uuid& bookID,
                              const platform::Uuid& householdID) override {
    storage::Run("delete book", [&] {
      q_.DeleteBookForHousehold(ctx, db::queries::DeleteBookForHouseholdParams{bookID, householdID});
    });
  }

  std::vector<User> ListUsersForHousehold(const platform::Context& ctx, const platform::Uuid& householdID) override {
    return storage::Run("list users", [&] { return store::UsersOf(q_.ListUsersForHousehold(ctx, householdID)); });
  }

  // The count leaves out `excludeUserID`, so 0 means that this user is the only administrator or
  // that there is none. It holds no lock, so the number may be stale at once; decisions that
  // depend on it belong in the ...KeepingAdmin methods.
  int64_t CountAdmins(const platform::Context& ctx, const platform::Uuid& householdID,
                      const platform::Uuid& excludeUserID) override {
    return storage::Run("count admins", [&] {
      return q_.CountAdmins(ctx, db::queries::CountAdminsParams{householdID, excludeUserID});
    });
  }

  // Only household and address are given, with neither role nor password. The account gets its
  // password, if any, through ActivateInvited.
  User CreateInvitedUser(const platform::Context& ctx, const platform::Uuid& householdID,
                         const std::string& email) override {
    return storage::Run("create invited user", [&] {
      return store::UserOf(
          q_.CreateInvitedUser(ctx, db::queries::CreateInvitedUserParams{platform::Uuid::New(), householdID, email}));
    });
  }

  void SetUserPending(const platform::Context& ctx, const platform::Uuid& userID) override {
    storage::Run("set user pending", [&] { q_.SetUserPending(ctx, userID); });
  }

  void DeleteAllSessionsForUser(const platform::Context& ctx, const platform::Uuid& userID) override {
    storage::Run("delete sessions for user", [&] { q_.DeleteAllSessionsForUser(ctx, userID); });
  }

  User SetUserActive(const platform::Context& ctx, const platform::Uuid& householdID,
                     const platform::Uuid& userID) override {
    return storage::Run("set user active", storage::NoRow(ErrUserNotFound), [&] {
      return store::UserOf(q_.SetUserActive(ctx, db::queries::SetUserActiveParams{userID, householdID}));
    });
  }

  // Changes a role without letting the household lose its last administrator. Lock, count and
  // update share one transaction. Otherwise, with two administrators being demoted at the same
  // moment, each request would count the other one, and both would pass.
  User SetUserRoleKeepingAdmin(const platform::Context& ctx, const platform::Uuid& householdID,
                               const platform::Uuid& userID, const std::string& role) override {
    return InTx(ctx, [&](const Q& q) {
      HoldAdmins(ctx, q, householdID);
      // Only a change to "user" can take an administrator away, so other roles skip the count.
      // With two administrators the first demotion counts 1 and passes; the second counts 0 and
      // throws, which rolls back.
      if (role == "user" && OtherAdmins(ctx, q, householdID, userID) == 0) throw platform::Error(ErrLastAdmin);
      return storage::Run("set user role", storage::NoRow(ErrUserNotFound), [&] {
        return store::UserOf(q.SetUserRole(ctx, db::queries::SetUserRoleParams{userID, householdID, role}));
      });
    });
  }

  // Disabling a member also takes away everything that could still let them in: sessions,
  // remembered browsers, open invitations and e-mail changes. All of it commits together, so a
  // disabled member with a live session cannot result from a failure halfway.
  User DisableUserKeepingAdmin(const platform::Context& ctx, const platform::Uuid& householdID,
                               const platform::Uuid& userID) override {
    return InTx(ctx, [&](const Q& q) {
      HoldAdmins(ctx, q, householdID);
      User target = storage::Run("get user", storage::NoRow(ErrUserNotFound),
                                 [&] { return store::UserOf(q.GetUserByID(ctx, userID)); });
      // GetUserByID looks in all households, so membership is compared here. The error is the same
      // as for an unknown id, which tells an administrator nothing about other households'
      // members.
      if (target.HouseholdID != householdID) throw platform::Error(ErrUserNotFound);
      // The role is read after HoldAdmins, so on PostgreSQL another change made through these
      // methods cannot slip in between this test and the update.
      if (target.Role == "admin" && OtherAdmins(ctx, q, householdID, userID) == 0) throw platform::Error(ErrLastAdmin);
      User u = storage::Run("set user disabled", storage::NoRow(ErrUserNotFound), [&] {
        return store::UserOf(q.SetUserDisabled(ctx, db::queries::SetUserDisabledParams{userID, householdID}));
      });
      storage::Run("delete sessions for user", [&] { q.DeleteAllSessionsForUser(ctx, userID); });
      storage::Run("delete remembered browsers", [&] { q.DeleteRememberedForUser(ctx, userID); });
      storage::Run("delete outstanding invitations", [&] { q.DeleteOutstandingInvitationsForUser(ctx, userID); });
      storage::Run("delete outstanding email changes", [&] { q.DeleteOutstandingEmailChangesForUser(ctx, userID); });
      return u;
    });
  }

  // Deletes an invited member who has not accepted yet. The invitations go first because they
  // refer to the user. Each throw below rolls that deletion back, so a refused withdrawal leaves
  // the invitation usable.
  void WithdrawPendingUser(const platform::Context& ctx, const platform::Uuid& householdID,
                           const platform::Uuid& userID) override {
    InTx(ctx, [&](const Q& q) {
      storage::Run("delete outstanding invitations", [&] { q.DeleteOutstandingInvitationsForUser(ctx, userID); });
      // A foreign key that still points at the user means other records depend on them; the
      // database's refusal is turned into ErrMemberHasRecords.
      int64_t deleted = storage::Run("delete pending user", storage::ForeignKey(ErrMemberHasRecords), [&] {
        return q.DeletePendingUser(ctx, db::queries::DeletePendingUserParams{userID, householdID});
      });
      // No row deleted means the user is no longer pending in this household, for example because
      // the invitation was accepted a moment earlier.
      if (deleted == 0) throw platform::Error(ErrInvitationAlreadyAccepted);
      return 0;
    });
  }

  Invitation CreateInvitation(const platform::Context& ctx, const platform::Uuid& userID,
                              const platform::Uuid& householdID, const std::string& tokenHash,
                              platform::Timestamp expiresAt, const platform::Uuid& createdBy) override {
    return storage::Run("create invitation", [&] {
      return store::InvitationOf(q_.CreateInvitation(
          ctx, db::queries::CreateInvitationParams{platform::Uuid::New(), userID, householdID, tokenHash, expiresAt,
                                                   createdBy}));
    });
  }

  // Two separate reads, first the invitation and then its user's address. They run outside a
  // transaction, so the result is good for showing the link's page; ActivateInvited checks
  // usability again when it consumes the invitation.
  Invitation GetUsableInvitationByTokenHash(const platform::Context& ctx, const std::string& tokenHash) override {
    try {
      Invitation inv = store::InvitationOf(q_.GetUsableInvitationByTokenHash(ctx, tokenHash));
      // The invitation row has only the user's id, so the address is fetched here. A failure of
      // this read also ends as ErrInvitationInvalid.
      inv.Email = q_.GetUserByID(ctx, inv.UserID).Email;
      return inv;
    } catch (...) {
      // Whatever went wrong, the link cannot be used now.
      throw platform::Error(ErrInvitationInvalid);
    }
  }

  std::optional<Invitation> GetOutstandingInvitationForUser(const platform::Context& ctx,
                                                            const platform::Uuid& userID) override {
    return storage::Find("get outstanding invitation",
                         [&] { return store::InvitationOf(q_.GetOutstandingInvitationForUser(ctx, userID)); });
  }

  void DeleteOutstandingInvitationsForUser(const platform::Context& ctx, const platform::Uuid& userID) override {
    storage::Run("delete outstanding invitations", [&] { q_.DeleteOutstandingInvitationsForUser(ctx, userID); });
  }

  // The password route of accepting an invitation. The steps live in ActivateInvited, which needs
  // a transaction so that a failed password update also gives the invitation back.
  User ActivateInvitedUser(const platform::Context& ctx, const platform::Uuid& invitationID,
                           const platform::Uuid& userID, const std::string& passwordHash) override {
    return InTx(ctx, [&](const Q& q) { return ActivateInvited(ctx, q, invitationID, userID, passwordHash); });
  }

  // Accepts an invitation with an external identity instead of a password. Activation and the new
  // identity link commit together, so no account can end up active with neither a password nor a
  // link.
  User ActivateInvitedUserByOIDC(const platform::Context& ctx, const platform::Uuid& invitationID,
                                 const platform::Uuid& userID, const std::string& provider, const std::string& subject,
                                 const std::string& email) override {
    return InTx(ctx, [&](const Q& q) {
      // An identity that already belongs to a user signs that user in and stops here. The
      // invitation is not consumed, and the returned user need not be the invited one, so callers
      // must use the result and not `userID`.
      if (auto linked = storage::Find("lookup oidc identity", [&] {
            return q.GetOIDCIdentity(ctx, db::queries::GetOIDCIdentityParams{provider, subject});
          })) {
        return storage::Run("get user", storage::NoRow(ErrUserNotFound),
                            [&] { return store::UserOf(q.GetUserByID(ctx, linked->UserID)); });
      }
      // No password hash is passed: the account is reached through its linked identity. A spent
      // invitation throws here, before any link is written.
      User user = ActivateInvited(ctx, q, invitationID, userID, std::nullopt);
      storage::Run("create oidc identity", [&] {
        q.CreateOIDCIdentity(
            ctx, db::queries::CreateOIDCIdentityParams{platform::Uuid::New(), user.ID, provider, subject, email});
      });
      return user;
    });
  }

  // Provider and subject together name the identity; the e-mail address plays no part. Empty means
  // the identity is not linked to anyone.
  std::optional<User> GetOIDCIdentityUser(const platform::Context& ctx, const std::string& provider,
                                          const std::string& subject) override {
    auto identity = storage::Find("lookup oidc identity", [&] {
      return q_.GetOIDCIdentity(ctx, db::queries::GetOIDCIdentityParams{provider, subject});
    });
    if (!identity) return std::nullopt;
    // A second read outside any transaction. If the user disappears between the two, the result is
    // ErrUserNotFound and not an empty optional.
    return GetUser(ctx, identity->UserID);
  }

  // Resolves an external sign-in in a fixed order: an identity already linked, then the sign-up
  // gate, then an account with the same address, and last a new household. The whole search runs
  // in one transaction, behind the users lock on PostgreSQL, so two first sign-ins of one identity
  // cannot both find nothing and create two accounts.
  OIDCLink LinkOrCreateOIDCUser(const platform::Context& ctx, const std::string& provider, const std::string& subject,
                                const std::string& email, bool emailVerified, bool signupOpen) override {
    return InTx(ctx, [&](const Q& q, db::Tx& tx) {
      // SQLite's write transaction already excludes every other writer;
      // PostgreSQL needs the users table held against inserts until commit.
      if constexpr (Q::kEngine == db::Engine::Postgres) {
        storage::Run("lock users", [&] { q.LockUsersForSetup(ctx); });
      }
      OIDCLink link;
      // Checked before everything else, so members who are already linked can sign in while
      // sign-up is closed and after their address at the provider has changed.
      if (auto linked = storage::Find("lookup oidc identity", [&] {
            return q.GetOIDCIdentity(ctx, db::queries::GetOIDCIdentityParams{provider, subject});
          })) {
        link.User = storage::Run("get user", storage::NoRow(ErrUserNotFound),
                                 [&] { return store::UserOf(q.GetUserByID(ctx, linked->UserID)); });
        return link;
      }
      // With sign-up closed an unlinked identity is refused as soon as one user exists. On an
      // empty table the count is 0 and it passes, which lets the first account of an installation
      // be made this way.
      if (!signupOpen && storage::Run("count users", [&] { return q.CountUsers(ctx); }) > 0) {
        throw platform::Error(ErrOIDCAccountUnknown);
      }
      auto existing = storage::Find("lookup user by email", [&] { return q.GetUserByEmail(ctx, email); });
      if (existing) {
        // An address the provider has not verified does not show who owns the account, so it is
        // not linked. The error is the one for an unknown account and does not reveal that the
        // address is in use.
        if (!emailVerified) throw platform::Error(ErrOIDCAccountUnknown);
        link.User = store::UserOf(*existing);
      } else {
        NewHousehold made = CreateHousehold(ctx, q, tx, email, std::nullopt, email + "'s household", "admin");
        link.User = made.User;
        // Set on this branch alone, so the caller can tell a newly made household from a linked
        // account by NewBookID.
        link.NewBookID = made.Book.ID;
      }
      // Reached by both the matched and the new account. From the next sign-in on, the identity is
      // found by the first lookup above.
      storage::Run("create oidc identity", [&] {
        q.CreateOIDCIdentity(ctx, db::queries::CreateOIDCIdentityParams{platform::Uuid::New(), link.User.ID, provider,
                                                                         subject, email});
      });
      return link;
    });
  }

  // A new id is made on each call, but it matters only when a row is inserted. Use the id in the
  // returned factor, as an existing factor of that kind may have been updated instead.
  SecondFactor UpsertFactor(const platform::Context& ctx, const platform::Uuid& userID, const std::string& kind,
                            const std::optional<std::string>& secret) override {
    return storage::Run("upsert factor", [&] {
      return store::FactorOf(
          q_.UpsertFactor(ctx, db::queries::UpsertFactorParams{platform::Uuid::New(), userID, kind, secret}));
    });
  }

  // True only when a row was changed. The caller must treat false as a refusal, not as a harmless
  // repeat: of two requests bringing the same step, this answer is what can tell them apart.
  bool SetFactorLastStep(const platform::Context& ctx, const platform::Uuid& factorID, int64_t step) override {
    return storage::Run("set factor last step", [&] {
      return q_.SetFactorLastStep(ctx, db::queries::SetFactorLastStepParams{factorID, step}) > 0;
    });
  }

  // False means the member had no factor of this kind, which the caller may report or ignore.
  bool DeleteFactor(const platform::Context& ctx, const platform::Uuid& userID, const std::string& kind) override {
    return storage::Run("delete factor", [&] {
      return q_.DeleteFactor(ctx, db::queries::DeleteFactorParams{userID, kind}) > 0;
    });
  }

  void DeleteFactorsForUser(const platform::Context& ctx, const platform::Uuid& userID) override {
    storage::Run("delete factors", [&] { q_.DeleteFactorsForUser(ctx, userID); });
  }

  void SetEnrolFactorPrompt(const platform::Context& ctx, const platform::Uuid& userID, bool prompt) override {
    storage::Run("set enrol factor prompt", [&] {
      q_.SetEnrolFactorPrompt(ctx, db::queries::SetEnrolFactorPromptParams{userID, prompt});
    });
  }

  // Old codes go and the new ones come in one transaction: a failing insert brings the old set
  // back, so the member is never left with half a set. An empty list simply removes all codes.
  void ReplaceRecoveryCodes(const platform::Context& ctx, const platform::Uuid& userID,
                            const std::vector<std::string>& hashes) override {
    InTx(ctx, [&](const Q& q) {
      storage::Run("delete recovery codes", [&] { q.DeleteRecoveryCodesForUser(ctx, userID); });
      for (const std::string& h : hashes) {
        storage::Run("insert recovery code", [&] {
          q.InsertRecoveryCode(ctx, db::queries::InsertRecoveryCodeParams{platform::Uuid::New(), userID, h});
        });
      }
      return 0;
    });
  }

  std::vector<RecoveryCode> ListRecoveryCodes(const platform::Context& ctx, const platform::Uuid& userID) override {
    return storage::Run("list recovery codes", [&] {
      return store::Each<RecoveryCode>(q_.ListRecoveryCodes(ctx, userID), store::RecoveryCodeOf);
    });
  }

  // The answer tells whether this call changed the row. The caller should let a code count only on
  // true, since reading the list earlier does not show that the code is still unused.
  bool MarkRecoveryCodeUsed(const platform::Context& ctx, const platform::Uuid& id, platform::Timestamp at) override {
    return storage::Run("mark recovery code used", [&] {
      return q_.MarkRecoveryCodeUsed(ctx, db::queries::MarkRecoveryCodeUsedParams{id, at}) > 0;
    });
  }

  int64_t CountUnusedRecoveryCodes(const platform::Context& ctx, const platform::Uuid& userID) override {
    return storage::Run("count recovery codes", [&] { return q_.CountUnusedRecoveryCodes(ctx, userID); });
  }

  // As with sessions, only the hash of the browser's token is stored. The inserted row is
  // returned, so the caller has its id and creation time without a second read.
  RememberedBrowser InsertRememberedBrowser(const platform::Context& ctx, const platform::Uuid& userID,
                                            const std::string& tokenHash, platform::Timestamp expiresAt,
                                            const std::string& userAgent, const std::string& ip) override {
    return storage::Run("insert remembered browser", [&] {
      return store::RememberedOf(q_.InsertRememberedBrowser(
          ctx, db::queries::InsertRememberedBrowserParams{platform::Uuid::New(), userID, tokenHash, expiresAt,
                                                          store::OptionalText(userAgent), store::OptionalText(ip)}));
    });
  }

  std::vector<RememberedBrowser> ListRememberedForUser(const platform::Context& ctx, const platform::Uuid& userID,
                                                       platform::Timestamp now) override {
    return storage::Run("list remembered browsers", [&] {
      return store::Each<RememberedBrowser>(
          q_.ListRememberedForUser(ctx, db::queries::ListRememberedForUserParams{userID, now}), store::RememberedOf);
    });
  }

  // The owner is part of the condition, so a member cannot remove another member's browser by
  // guessing its id; such an attempt returns false, like an unknown id.
  bool DeleteRemembered(const platform::Context& ctx, const platform::Uuid& id, const platform::Uuid& userID) override {
    return storage::Run("delete remembered browser", [&] {
      return q_.DeleteRemembered(ctx, db::queries::DeleteRememberedParams{id, userID}) > 0;
    });
  }

  // `limit` goes to the statement, so the database cuts the list and not this code; the range of
  // the number is up to the caller.
  std::vector<SigninAttempt> ListSigninAttemptsForUser(const platform::Context& ctx, const platform::Uuid& userID,
                                                       int32_t limit) override {
    return storage::Run("list signin attempts", [&] {
      return store::Each<SigninAttempt>(
          q_.ListSigninAttemptsForUser(ctx, db::queries::ListSigninAttemptsForUserParams{userID, limit}),
          store::AttemptOf);
    });
  }

  std::vector<SigninAttempt> ListSigninAttemptsForHousehold(const platform::Context& ctx,
                                                            const platform::Uuid& householdID,
                                                            int32_t limit) override {
    return storage::Run("list household signin attempts", [&] {
      return store::Each<SigninAttempt>(
          q_.ListSigninAttemptsForHousehold(ctx, db::queries::ListSigninAttemptsForHouseholdParams{householdID, limit}),
          store::AttemptOf);
    });
  }

  // Does not remove an earlier request itself. A caller that wants one open request per member
  // calls DeleteOutstandingEmailChangesForUser first.
  EmailChangeRequest CreateEmailChangeRequest(const platform::Context& ctx, const platform::Uuid& userID,
                                              const std::string& newEmail, const std::string& tokenHash,
                                              platform::Timestamp expiresAt) override {
    return storage::Run("create email change request", [&] {
      return store::EmailChangeOf(q_.CreateEmailChangeRequest(
          ctx, db::queries::CreateEmailChangeRequestParams{platform::Uuid::New(), userID, newEmail, tokenHash,
                                                           expiresAt}));
    });
  }

  EmailChangeRequest GetUsableEmailChangeByTokenHash(const platform::Context& ctx,
                                                     const std::string& tokenHash) override {
    try {
      return store::EmailChangeOf(q_.GetUsableEmailChangeByTokenHash(ctx, tokenHash));
    } catch (...) {
      // Unknown, expired, consumed or unreadable: the link is no good either way.
      throw platform::Error(ErrEmailChangeInvalid);
    }
  }

  std::optional<EmailChangeRequest> GetOutstandingEmailChangeForUser(const platform::Context& ctx,
                                                                    const platform::Uuid& userID) override {
    try {
      return store::EmailChangeOf(q_.GetOutstandingEmailChangeForUser(ctx, userID));
    } catch (const platform::Error& e) {
      // No row is the normal case of a member with no change under way and must not look like a
      // failure. Other errors keep their code and gain the operation's name, so a broken database
      // is not mistaken for "none".
      if (db::IsNoRows(e)) return std::nullopt;
      throw e.Wrap("get outstanding email change");
    } catch (...) {
      platform::RethrowWrapped("get outstanding email change");
    }
  }

  void DeleteOutstandingEmailChangesForUser(const platform::Context& ctx, const platform::Uuid& userID) override {
    storage::Run("delete outstanding email changes", [&] { q_.DeleteOutstandingEmailChangesForUser(ctx, userID); });
  }

  // Consuming the request and changing the address succeed or fail together. Of two confirmations
  // of one link, the one that finds nothing left to consume stops before it touches the user.
  User ApplyEmailChange(const platform::Context& ctx, const platform::Uuid& requestID, const platform::Uuid& userID,
                        const std::string& newEmail) override {
    return InTx(ctx, [&](const Q& q) {
      int64_t consumed =
          storage::Run("consume email change request", [&] { return q.ConsumeEmailChangeRequest(ctx, requestID); });
      // Consumed by a racing confirmation, or expired meanwhile.
      if (consumed == 0) throw platform::Error(ErrEmailChangeInvalid);
      try {
        return store::UserOf(q.SetUserEmail(ctx, db::queries::SetUserEmailParams{userID, newEmail}));
      } catch (const platform::Error& e) {
        // The address may have been taken after the request was made; the unique index settles
        // that and no earlier check could. The throw also rolls back the consumption, so the
        // request stays open.
        if (db::IsUniqueViolation(e)) throw platform::Error(ErrEmailNotAvailable);
        if (db::IsNoRows(e)) throw platform::Error(ErrUserNotFound);
        throw e.Wrap("set user email");
      } catch (...) {
        platform::RethrowWrapped("set user email");
      }
    });
  }

 private:
  // Runs `body` with the statements bound to one transaction: committed when
  // it returns, rolled back when it throws.
  // A body that makes books takes the transaction too.
  template <class F>
  auto InTx(const platform::Context& ctx, F&& body) {
    return db::InTx(db_, ctx, [&](db::Tx& tx) {
      // A copy of the statements tied to `tx`. It lives only as long as this call, so a body must
      // not keep a reference to it.
      const Q q = q_.WithTx(tx);
      // Picks the call by what the body accepts: one taking (q, tx) gets both, one taking only `q`
      // gets that. The branch not chosen is never compiled, so both shapes of lambda work.
      if constexpr (std::is_invocable_v<F&, const Q&, db::Tx&>) {
        return body(q, tx);
      } else {
        return body(q);
      }
    });
  }

  // A book with what every book carries, in the caller's transaction.
  Book createBook(const platform::Context& ctx, const Q& q, db::Tx& tx, const platform::Uuid& householdID,
                  const std::string& name) {
    Book book = storage::Run("create book", [&] {
      return store::BookOf(q.CreateBook(ctx, db::queries::CreateBookParams{platform::Uuid::New(), householdID, name}));
    });
    // Sits between the insert and the hook, the point where a book exists without what belongs to
    // it. A crash here must leave no book, because the transaction has not committed.
    platform::CrashPoint("book-created");
    // The hook gets the open transaction and has to write through it, since the book is not yet
    // visible elsewhere. If it throws, the book is rolled back. Without a hook the book is created
    // bare.
    if (bookCreated_) bookCreated_(ctx, tx, book.ID);
    return book;
  }

  // Writes in the order the references demand: the household, then the user in it, then its first
  // book. Callers must already be in a transaction, as a failure here undoes nothing by itself.
  NewHousehold CreateHousehold(const platform::Context& ctx, const Q& q, db::Tx& tx, const std::string& email,
                               const std::optional<std::string>& passwordHash, const std::string& householdName,
                               const std::string& role) {
    auto household = storage::Run("create household", [&] {
      return q.CreateHousehold(ctx, db::queries::CreateHouseholdParams{platform::Uuid::New(), householdName});
    });
    auto user = storage::Run("create user", [&] {
      return q.CreateUser(ctx, db::queries::CreateUserParams{platform::Uuid::New(), household.ID, email, passwordHash,
                                                             role, "active"});
    });
    // The book comes from createBook and not from a plain insert, so a household's first book
    // passes through the same hook as later ones.
    return NewHousehold{store::UserOf(user), createBook(ctx, q, tx, household.ID, "My Book")};
  }

  // Consumes the invitation and activates its user (status "active" unless
  // "disabled") with `passwordHash`, in the caller's transaction. Consumed
  // first and only while still usable: of two acceptances of one token, the
  // second finds it consumed (ErrInvitationInvalid) and changes nothing.
  static User ActivateInvited(const platform::Context& ctx, const Q& q, const platform::Uuid& invitationID,
                              const platform::Uuid& userID, const std::optional<std::string>& passwordHash) {
    int64_t consumed = storage::Run("consume invitation", [&] { return q.ConsumeInvitation(ctx, invitationID); });
    if (consumed == 0) throw platform::Error(ErrInvitationInvalid);
    storage::Run("set password", [&] {
      q.SetUserPassword(ctx, db::queries::SetUserPasswordParams{userID, passwordHash});
    });
    // Read again inside the transaction, so the returned user shows the status and password flag
    // as they are after the update.
    return storage::Run("reload user", [&] { return store::UserOf(q.GetUserByID(ctx, userID)); });
  }

  // Holds the household's administrators still until the transaction ends:
  // PostgreSQL locks the household's row, so two changes of one household's
  // members take turns; SQLite's write transaction already excludes every
  // other writer.
  static void HoldAdmins(const platform::Context& ctx, const Q& q, const platform::Uuid& householdID) {
    // On PostgreSQL a household that does not exist ends here as ErrUserNotFound. On SQLite
    // nothing runs, and the later statements of the caller have to find that out.
    if constexpr (Q::kEngine == db::Engine::Postgres) {
      storage::Run("lock household", storage::NoRow(ErrUserNotFound),
                   [&] { return q.LockHousehold(ctx, householdID); });
    }
  }

  // Counts the household's administrators apart from `userID`, through the transaction's
  // statements. The number can be relied on only after HoldAdmins, which is why both callers take
  // that first.
  static int64_t OtherAdmins(const platform::Context& ctx, const Q& q, const platform::Uuid& householdID,
                             const platform::Uuid& userID) {
    return storage::Run("count admins", [&] {
      return q.CountAdmins(ctx, db::queries::CountAdminsParams{householdID, userID});
    });
  }

  db::Database& db_;
  // Statements outside any transaction. Each call stands alone, so two calls in a row may see
  // different states of the database.
  Q q_;
  // Empty until OnBookCreated is called; createBook tests for that before calling it.
  BookCreated bookCreated_;
};

// The engine is chosen at run time by MakeRepository, which fills the template with the four
// statement sets used above. A method that needs statements from another set requires that set in
// this list as well.
std::unique_ptr<Repository> NewRepository(db::Database& database) {
  return db::MakeRepository<RepositoryOf, db::queries::Auth, db::queries::Books, db::queries::Members,
                            db::queries::Security>(database);
}

}  // namespace zorv::auth
