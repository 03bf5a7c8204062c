// The authentication store, written once over the statement set of an engine:
// RepositoryOf<gen::Queries> serves PostgreSQL, RepositoryOf<gensqlite::Queries>
// SQLite.

#include "internal/auth/repository.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "db/core/errors.hpp"
#include "db/core/tx.hpp"
#include "db/queries/queries.hpp"
#include "internal/auth/errors.hpp"

namespace zorv::auth {

namespace store {

// Runs `f`; a failure comes back as "<words>: <cause>".
template <class F>
auto Wrapped(std::string_view words, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    platform::RethrowWrapped(words);
  }
}

// Runs `f`; no row becomes `missing`, any other failure "<words>: <cause>".
template <class F>
auto OrMissing(const platform::ErrorCode& missing, std::string_view words, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const platform::Error& e) {
    if (db::IsNoRows(e)) throw platform::Error(missing);
    throw e.Wrap(words);
  } catch (...) {
    platform::RethrowWrapped(words);
  }
}

inline std::optional<std::string> OptionalText(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

inline User UserOf(const db::models::User& u) {
  return User{u.ID,     u.Email,     u.HouseholdID, u.Role, u.Status, u.CreatedAt, u.MustChangePassword,
              u.PasswordHash.has_value(), u.EnrolFactorPrompt, u.DisabledAt};
}

inline Book BookOf(const db::models::Book& b) {
  return Book{b.ID, b.HouseholdID, b.Name, b.CreatedAt, false, b.AutoReconcileImports};
}

inline Session SessionOf(const db::models::Session& s) {
  return Session{s.ID,         s.UserID,    s.ActiveBookID,           s.CreatedAt,
                 s.LastSeenAt, s.ExpiresAt, s.UserAgent.value_or(""), s.Ip.value_or("")};
}

inline SecondFactor FactorOf(const db::models::UserSecondFactor& f) {
  return SecondFactor{f.ID, f.UserID, f.Kind, f.Secret, f.LastStep, f.CreatedAt};
}

inline RememberedBrowser RememberedOf(const db::models::RememberedBrowser& r) {
  return RememberedBrowser{r.ID,        r.UserID, r.CreatedAt, r.LastUsedAt, r.ExpiresAt, r.UserAgent.value_or(""),
                           r.Ip.value_or("")};
}

}  // namespace store

template <class Q>
class RepositoryOf final : public Repository {
 public:
  explicit RepositoryOf(db::Database& database) : db_(database), q_(Q::New(database)) {}

  int64_t CountUsers(const platform::Context& ctx) override {
    return store::Wrapped("count users", [&] { return q_.CountUsers(ctx); });
  }

  int64_t CountHouseholds(const platform::Context& ctx) override {
    return store::Wrapped("count households", [&] { return q_.CountHouseholds(ctx); });
  }

  NewHousehold CreateUserWithHousehold(const platform::Context& ctx, const std::string& email,
                                       const std::optional<std::string>& passwordHash,
                                       const std::string& householdName, const std::string& role) override {
    return InTx(ctx, [&](const Q& q) { return CreateHousehold(ctx, q, email, passwordHash, householdName, role); });
  }

  std::optional<NewHousehold> CreateFirstUserWithHousehold(const platform::Context& ctx, const std::string& email,
                                                           const std::optional<std::string>& passwordHash,
                                                           const std::string& householdName,
                                                           const std::string& role) override {
    return InTx(ctx, [&](const Q& q) -> std::optional<NewHousehold> {
      // SQLite's write transaction already excludes every other writer;
      // PostgreSQL needs the users table held against inserts until commit.
      if constexpr (Q::kEngine == db::Engine::Postgres) {
        store::Wrapped("lock users", [&] { q.LockUsersForSetup(ctx); });
      }
      if (store::Wrapped("count users", [&] { return q.CountUsers(ctx); }) > 0) return std::nullopt;
      return CreateHousehold(ctx, q, email, passwordHash, householdName, role);
    });
  }

  User GetOldestUser(const platform::Context& ctx) override {
    return store::OrMissing(ErrUserNotFound, "get oldest user", [&] { return store::UserOf(q_.GetOldestUser(ctx)); });
  }

  User GetUser(const platform::Context& ctx, const platform::Uuid& id) override {
    return store::OrMissing(ErrUserNotFound, "get user", [&] { return store::UserOf(q_.GetUserByID(ctx, id)); });
  }

  UserCredential GetUserCredentialByEmail(const platform::Context& ctx, const std::string& email) override {
    return store::OrMissing(ErrUserNotFound, "get user", [&] {
      auto u = q_.GetUserByEmail(ctx, email);
      return UserCredential{store::UserOf(u), u.PasswordHash};
    });
  }

  User SetUserRole(const platform::Context& ctx, const platform::Uuid& householdID, const platform::Uuid& userID,
                   const std::string& role) override {
    return store::OrMissing(ErrUserNotFound, "set user role", [&] {
      return store::UserOf(q_.SetUserRole(ctx, db::queries::SetUserRoleParams{userID, householdID, role}));
    });
  }

  void SetMustChangePassword(const platform::Context& ctx, const platform::Uuid& userID, bool must) override {
    store::Wrapped("set must change password",
                   [&] { q_.SetMustChangePassword(ctx, db::queries::SetMustChangePasswordParams{userID, must}); });
  }

  void ChangePassword(const platform::Context& ctx, const platform::Uuid& userID, const std::string& passwordHash,
                      const platform::Uuid& keepSessionID) override {
    InTx(ctx, [&](const Q& q) {
      store::Wrapped("set user password",
                     [&] { q.SetUserPassword(ctx, db::queries::SetUserPasswordParams{userID, passwordHash}); });
      store::Wrapped("set must change password",
                     [&] { q.SetMustChangePassword(ctx, db::queries::SetMustChangePasswordParams{userID, false}); });
      store::Wrapped("delete other sessions",
                     [&] { q.DeleteOtherSessions(ctx, db::queries::DeleteOtherSessionsParams{userID, keepSessionID}); });
      store::Wrapped("delete remembered browsers", [&] { q.DeleteRememberedForUser(ctx, userID); });
      return 0;
    });
  }

  void ReparentAllBooksToHousehold(const platform::Context& ctx, const platform::Uuid& householdID) override {
    store::Wrapped("reparent books", [&] { q_.ReparentAllBooksToHousehold(ctx, householdID); });
  }

  Book GetBookForHousehold(const platform::Context& ctx, const platform::Uuid& bookID,
                           const platform::Uuid& householdID) override {
    return store::OrMissing(ErrBookNotFound, "get book", [&] {
      return store::BookOf(q_.GetBookForHousehold(ctx, db::queries::GetBookForHouseholdParams{bookID, householdID}));
    });
  }

  Book GetOldestBookForHousehold(const platform::Context& ctx, const platform::Uuid& householdID) override {
    return store::OrMissing(ErrBookNotFound, "get oldest book",
                            [&] { return store::BookOf(q_.GetOldestBookForHousehold(ctx, householdID)); });
  }

  Book CreateBookForHousehold(const platform::Context& ctx, const platform::Uuid& householdID,
                              const std::string& name) override {
    return store::Wrapped("create book", [&] {
      return store::BookOf(q_.CreateBook(ctx, db::queries::CreateBookParams{platform::Uuid::New(), householdID, name}));
    });
  }

  void CreateSession(const platform::Context& ctx, const platform::Uuid& userID, const std::string& tokenHash,
                     platform::Timestamp expiresAt, const std::string& userAgent, const std::string& ip,
                     const std::optional<platform::Uuid>& initialBookID) override {
    store::Wrapped("create session", [&] {
      q_.CreateSession(ctx, db::queries::CreateSessionParams{platform::Uuid::New(), userID, tokenHash, expiresAt,
                                                             store::OptionalText(userAgent), store::OptionalText(ip),
                                                             initialBookID});
    });
  }

  Session GetSessionByTokenHash(const platform::Context& ctx, const std::string& tokenHash) override {
    return store::OrMissing(ErrSessionNotFound, "get session",
                            [&] { return store::SessionOf(q_.GetSessionByTokenHash(ctx, tokenHash)); });
  }

  Session GetDesktopSession(const platform::Context& ctx, const platform::Uuid& userID) override {
    return store::OrMissing(ErrSessionNotFound, "get desktop session",
                            [&] { return store::SessionOf(q_.GetDesktopSessionForUser(ctx, userID)); });
  }

  void TouchSession(const platform::Context& ctx, const platform::Uuid& id, platform::Timestamp at) override {
    try {
      q_.TouchSession(ctx, db::queries::TouchSessionParams{id, at});
    } catch (...) {
      // A missed touch only shortens the session's idle allowance.
    }
  }

  void DeleteSession(const platform::Context& ctx, const std::string& tokenHash) override {
    q_.DeleteSession(ctx, tokenHash);
  }

  void SetSessionActiveBook(const platform::Context& ctx, const platform::Uuid& sessionID,
                            const platform::Uuid& bookID) override {
    store::Wrapped("switch book",
                   [&] { q_.SetSessionActiveBook(ctx, db::queries::SetSessionActiveBookParams{sessionID, bookID}); });
  }

  std::vector<Session> ListSessionsForUser(const platform::Context& ctx, const platform::Uuid& userID) override {
    return store::Wrapped("list sessions", [&] {
      auto rows = q_.ListSessionsForUser(ctx, userID);
      std::vector<Session> out;
      out.reserve(rows.size());
      for (const auto& r : rows) out.push_back(store::SessionOf(r));
      return out;
    });
  }

  void DeleteOtherSessions(const platform::Context& ctx, const platform::Uuid& userID,
                           const platform::Uuid& keepSessionID) override {
    store::Wrapped("delete other sessions",
                   [&] { q_.DeleteOtherSessions(ctx, db::queries::DeleteOtherSessionsParams{userID, keepSessionID}); });
  }

  int64_t DeleteExpiredSessions(const platform::Context& ctx, platform::Timestamp now, platform::Timestamp idleBefore,
                                platform::Timestamp createdBefore) override {
    return store::Wrapped("delete expired sessions", [&] {
      return q_.DeleteExpiredSessions(ctx, db::queries::DeleteExpiredSessionsParams{now, idleBefore, createdBefore});
    });
  }

  std::vector<SecondFactor> GetFactors(const platform::Context& ctx, const platform::Uuid& userID) override {
    return store::Wrapped("get factors", [&] {
      auto rows = q_.GetFactors(ctx, userID);
      std::vector<SecondFactor> out;
      out.reserve(rows.size());
      for (const auto& r : rows) out.push_back(store::FactorOf(r));
      return out;
    });
  }

  RememberedBrowser GetRememberedByHash(const platform::Context& ctx, const std::string& tokenHash,
                                        platform::Timestamp now) override {
    return store::OrMissing(ErrRememberedNotFound, "get remembered browser", [&] {
      return store::RememberedOf(q_.GetRememberedByHash(ctx, db::queries::GetRememberedByHashParams{tokenHash, now}));
    });
  }

  void TouchRemembered(const platform::Context& ctx, const platform::Uuid& id, platform::Timestamp now) override {
    store::Wrapped("touch remembered browser",
                   [&] { q_.TouchRemembered(ctx, db::queries::TouchRememberedParams{id, now}); });
  }

  void DeleteRememberedForUser(const platform::Context& ctx, const platform::Uuid& userID) override {
    store::Wrapped("delete remembered browsers", [&] { q_.DeleteRememberedForUser(ctx, userID); });
  }

  int64_t DeleteExpiredRemembered(const platform::Context& ctx, platform::Timestamp now) override {
    return store::Wrapped("delete expired remembered browsers", [&] { return q_.DeleteExpiredRemembered(ctx, now); });
  }

  void InsertSigninAttempt(const platform::Context& ctx, const SigninAttempt& a) override {
    store::Wrapped("insert signin attempt", [&] {
      q_.InsertSigninAttempt(ctx, db::queries::InsertSigninAttemptParams{
                                      platform::Uuid::New(), a.HouseholdID, a.UserID, a.EmailGiven, a.Outcome,
                                      store::OptionalText(a.IP), store::OptionalText(a.UserAgent), a.At});
    });
  }

  int64_t DeleteSigninAttemptsBefore(const platform::Context& ctx, platform::Timestamp before) override {
    return store::Wrapped("delete signin attempts", [&] { return q_.DeleteSigninAttemptsBefore(ctx, before); });
  }

  int64_t DeleteExpiredEmailChanges(const platform::Context& ctx, platform::Timestamp now) override {
    return store::Wrapped("delete expired email changes", [&] { return q_.DeleteExpiredEmailChanges(ctx, now); });
  }

 private:
  // Runs `body` with the statements bound to one transaction: committed when
  // it returns, rolled back when it throws.
  template <class F>
  auto InTx(const platform::Context& ctx, F&& body) {
    return db::InTx(db_, ctx, [&](db::Tx& tx) {
      const Q q = q_.WithTx(tx);
      return body(q);
    });
  }

  NewHousehold CreateHousehold(const platform::Context& ctx, const Q& q, const std::string& email,
                               const std::optional<std::string>& passwordHash, const std::string& householdName,
                               const std::string& role) {
    auto household = store::Wrapped("create household", [&] {
      return q.CreateHousehold(ctx, db::queries::CreateHouseholdParams{platform::Uuid::New(), householdName});
    });
    auto user = store::Wrapped("create user", [&] {
      return q.CreateUser(ctx, db::queries::CreateUserParams{platform::Uuid::New(), household.ID, email, passwordHash,
                                                             role, "active"});
    });
    auto book = store::Wrapped("create first book", [&] {
      return q.CreateBook(ctx, db::queries::CreateBookParams{platform::Uuid::New(), household.ID, "My Book"});
    });
    return NewHousehold{store::UserOf(user), store::BookOf(book)};
  }

  db::Database& db_;
  Q q_;
};

std::unique_ptr<Repository> NewRepository(db::Database& database) {
  return db::MakeRepository<RepositoryOf>(database);
}

}  // namespace zorv::auth
