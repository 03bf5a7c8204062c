// The authentication store on both engines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db/core/errors.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/auth/errors.hpp"
#include "internal/auth/repository.hpp"
#include "internal/auth/tokens.hpp"

namespace zorv::auth {
namespace {

using platform::Timestamp;
using platform::Uuid;
using std::chrono::milliseconds;

// Typed fixture whose tests run against the repository on the engine given by E. Bodies drive
// repo_ and drop to raw SQL through Exec and Count for what its methods don't offer, such as
// back-dating created_at, planting rows in side tables or counting rows that the repository would
// filter out.
template <class E>
class AuthRepositoryTest : public dbtest::EngineTest<E> {
 protected:
  // The base class prepares the database first, because NewRepository needs DB(). When the base
  // skips or fails fatally, this returns early and repo_ stays null; GoogleTest then doesn't run
  // the test body, so nothing dereferences it.
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    repo_ = NewRepository(this->DB());
  }

  // Runs SQL written with $1..$n placeholders on either engine.
  void Exec(std::string sql, std::vector<db::Value> values = {}) {
    // Works on the by-value copy of the text and has to come before db::Statement is built from
    // it, or SQLite would be handed the $n form.
    Statement(sql);
    std::vector<db::Arg> args;
    // Values go in by position: the first answers $1, the second $2. A number may recur in the SQL
    // without its value being passed again, as $2 does in the e-mail change insert further down.
    for (auto& v : values) args.push_back(db::Arg{"", v});
    this->DB().Exec(this->ctx_, db::Statement(sql), args);
  }
  int64_t Count(std::string sql, std::vector<db::Value> values = {}) {
    Statement(sql);
    std::vector<db::Arg> args;
    for (auto& v : values) args.push_back(db::Arg{"", v});
    // Stays -1 when the callback gets no row, so an empty result can't be mistaken for a count of
    // 0.
    int64_t n = -1;
    this->DB().Query(this->ctx_, db::Statement(sql), args, [&](db::RowReader& r) {
      n = r.GetInt64(0);
      return false;
    });
    return n;
  }

  NewHousehold Household(const std::string& email) {
    // The stored password hash is the literal text "hash", which later tests compare against. The
    // address must be new within the test, since a taken one makes the call throw.
    return repo_->CreateUserWithHousehold(this->ctx_, email, std::string("hash"), email + "'s household", "admin");
  }
  // A session of `user` that expires at `expires`, with its token hash.
  std::string Session(const User& u, Timestamp expires, const std::string& agent = "browser") {
    // The token itself is dropped once hashed: the store finds sessions by hash, so the returned
    // hash is all a test needs. A fresh UUID per call keeps the hashes of several sessions of one
    // user apart. No active book is set.
    std::string hash = hashToken(Uuid::New().String());
    repo_->CreateSession(this->ctx_, u.ID, hash, expires, agent, "192.0.2.1", std::nullopt);
    return hash;
  }

  std::unique_ptr<Repository> repo_;

 private:
  // "-- name:" line in front, "$n" read as "?n" on SQLite.
  void Statement(std::string& sql) {
    // Replaces each dollar sign in the text, including one inside a quoted literal, so test SQL
    // for both engines should use it for placeholders only. SQLite's ?n form keeps the numbering,
    // so a repeated $2 still means the second value.
    if (E::kEngine == db::Engine::SQLite) {
      for (char& c : sql) {
        if (c == '$') c = '?';
      }
    }
    sql = "-- name: TestSQL :exec\n" + sql + "\n";
  }
};
ZORV_ENGINE_TEST_SUITE(AuthRepositoryTest);

TYPED_TEST(AuthRepositoryTest, CreatesAHouseholdWithItsFirstUserAndBook) {
  NewHousehold h = this->Household("ada@example.org");
  EXPECT_EQ(h.User.Email, "ada@example.org");
  EXPECT_EQ(h.User.Role, "admin");
  EXPECT_EQ(h.User.Status, "active");
  EXPECT_TRUE(h.User.HasPassword);
  EXPECT_EQ(h.Book.Name, "My Book");
  EXPECT_EQ(h.Book.HouseholdID, h.User.HouseholdID);
  EXPECT_TRUE(h.Book.AutoReconcileImports);
  EXPECT_FALSE(h.Book.IsActive);

  auto noPassword =
      this->repo_->CreateUserWithHousehold(this->ctx_, "me@desktop.local", std::nullopt, "My household", "admin");
  EXPECT_FALSE(noPassword.User.HasPassword);

  // A taken address undoes the whole household.
  try {
    // The household is new but the address is taken, so the failure comes at the user, when a
    // household row may already have been written in the same call.
    this->Household("ada@example.org");
    ADD_FAILURE() << "a second user with the same address";
  } catch (const platform::Error& e) {
    // Is() still recognises the unique violation under the "create user: " prefix, so callers can
    // test for the cause without parsing the text.
    EXPECT_TRUE(e.Is(db::ErrUniqueViolation));
    EXPECT_THAT(e.Message(), ::testing::StartsWith("create user: "));
  }
  // Two are left from the two successful calls. A household surviving the failed third call would
  // make this 3, and a surviving book would do the same to the count below.
  EXPECT_EQ(this->repo_->CountHouseholds(this->ctx_), 2);
  EXPECT_EQ(this->Count("SELECT count(*) FROM books"), 2);
}

TYPED_TEST(AuthRepositoryTest, CreatesTheFirstUserOnlyWhileThereIsNone) {
  // Racing set-ups: exactly one creates the first administrator.
  std::atomic<int> made{0};
  std::vector<std::jthread> racers;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // It gives each racer its own address, so the losers can't be turned away by the unique
    // address; only the check for existing users can stop them.
    racers.emplace_back([&, i] {
      auto r = this->repo_->CreateFirstUserWithHousehold(this->ctx_, "admin" + std::to_string(i) + "@example.org",
                                                         std::string("hash"), "household", "admin");
      // A loser gets an empty result, not an exception; an exception leaving the thread function
      // would end the whole test program.
      if (r) ++made;
    });
  }
  // Destroying a jthread joins it, so after this line the racers have finished and the counter and
  // the tables are final.
  racers.clear();
  EXPECT_EQ(made.load(), 1);
  // The counter alone would miss a loser that wrote rows and still reported nothing, so the tables
  // are counted as well.
  EXPECT_EQ(this->repo_->CountUsers(this->ctx_), 1);
  EXPECT_EQ(this->repo_->CountHouseholds(this->ctx_), 1);
  EXPECT_FALSE(this->repo_->CreateFirstUserWithHousehold(this->ctx_, "late@example.org", std::nullopt, "x", "admin"));
}

TYPED_TEST(AuthRepositoryTest, FindsUsersExactlyAndWithinTheirHousehold) {
  NewHousehold a = this->Household("Ada@example.org");
  NewHousehold b = this->Household("bob@example.org");
  // Lookup respects case: the address stored with a capital A is found as written, while the
  // lower-case spelling in the next check counts as unknown.
  EXPECT_EQ(this->repo_->GetUserCredentialByEmail(this->ctx_, "Ada@example.org").PasswordHash, "hash");
  EXPECT_THAT([&] { this->repo_->GetUserCredentialByEmail(this->ctx_, "ada@example.org"); },
              dbtest::ThrowsCode(ErrUserNotFound));
  EXPECT_THAT([&] { this->repo_->GetUser(this->ctx_, Uuid::New()); }, dbtest::ThrowsCode(ErrUserNotFound));
  // The user exists but belongs to the other household. The answer is the same error as for an
  // identifier that doesn't exist, so the caller can't tell the two apart.
  EXPECT_THAT([&] { this->repo_->SetUserRole(this->ctx_, a.User.HouseholdID, b.User.ID, "user"); },
              dbtest::ThrowsCode(ErrUserNotFound));
  EXPECT_EQ(this->repo_->SetUserRole(this->ctx_, b.User.HouseholdID, b.User.ID, "user").Role, "user");
  // Made one after the other, both can carry the same creation time (SQLite
  // keeps milliseconds): the one of the larger identifier is dated a second
  // earlier, so only the creation time makes it the oldest.
  const Uuid larger = std::max(a.User.ID, b.User.ID);
  this->Exec("UPDATE users SET created_at = $1 WHERE id = $2", {Timestamp::FromUnixSeconds(1'699'999'999), larger});
  EXPECT_EQ(this->repo_->GetOldestUser(this->ctx_).ID, larger);

  // Equal creation times: the smaller identifier is the oldest.
  this->Exec("UPDATE users SET created_at = $1", {Timestamp::FromUnixSeconds(1'700'000'000)});
  Uuid smaller = std::min(a.User.ID, b.User.ID);
  EXPECT_EQ(this->repo_->GetOldestUser(this->ctx_).ID, smaller);

  this->repo_->SetMustChangePassword(this->ctx_, a.User.ID, true);
  EXPECT_TRUE(this->repo_->GetUser(this->ctx_, a.User.ID).MustChangePassword);
}

TYPED_TEST(AuthRepositoryTest, KeepsBooksWithinTheirHousehold) {
  NewHousehold a = this->Household("ada@example.org");
  NewHousehold b = this->Household("bob@example.org");
  // The book exists in household b. Asked for through household a, it is reported as not found.
  EXPECT_THAT([&] { this->repo_->GetBookForHousehold(this->ctx_, b.Book.ID, a.User.HouseholdID); },
              dbtest::ThrowsCode(ErrBookNotFound));
  Book second = this->repo_->CreateBookForHousehold(this->ctx_, a.User.HouseholdID, "Second");
  // Without a WHERE clause this dates all books alike, so the two books of household a tie and the
  // smaller identifier has to decide.
  this->Exec("UPDATE books SET created_at = $1", {Timestamp::FromUnixSeconds(1'700'000'000)});
  EXPECT_EQ(this->repo_->GetOldestBookForHousehold(this->ctx_, a.User.HouseholdID).ID,
            std::min(a.Book.ID, second.ID));

  // Moves the books of all households, not just one. Household b keeps its user but has no book
  // left, which is why its oldest book is then not found.
  this->repo_->ReparentAllBooksToHousehold(this->ctx_, a.User.HouseholdID);
  EXPECT_EQ(this->repo_->GetBookForHousehold(this->ctx_, b.Book.ID, a.User.HouseholdID).HouseholdID,
            a.User.HouseholdID);
  EXPECT_THAT([&] { this->repo_->GetOldestBookForHousehold(this->ctx_, b.User.HouseholdID); },
              dbtest::ThrowsCode(ErrBookNotFound));
}

TYPED_TEST(AuthRepositoryTest, ABookBeingRestoredIsHiddenUntilItsRestoreFinishes) {
  NewHousehold a = this->Household("ada@example.org");
  const platform::Uuid h = a.User.HouseholdID;
  Book restoring = this->repo_->CreateRestoringBook(this->ctx_, h, "Copy");
  // Queries again at each call, so the same helper shows the list before and after the restore
  // finishes.
  auto listed = [&] {
    std::vector<platform::Uuid> ids;
    for (const Book& b : this->repo_->ListBooksForHousehold(this->ctx_, h)) ids.push_back(b.ID);
    return ids;
  };
  EXPECT_EQ(listed(), std::vector<platform::Uuid>{a.Book.ID});
  EXPECT_THAT([&] { this->repo_->GetBookForHousehold(this->ctx_, restoring.ID, h); },
              dbtest::ThrowsCode(ErrBookNotFound));
  // Changing is barred as well as reading: a rename in the right household still fails while the
  // restore is running.
  EXPECT_THAT([&] { this->repo_->RenameBook(this->ctx_, restoring.ID, h, "Mine"); },
              dbtest::ThrowsCode(ErrBookNotFound));
  // All books first get one date, then the restoring one is set 100,000,000 seconds earlier. It
  // would win as the oldest if the query forgot to leave it out, so getting a.Book back proves the
  // filter and not a lucky order.
  this->Exec("UPDATE books SET created_at = $1", {Timestamp::FromUnixSeconds(1'700'000'000)});
  this->Exec("UPDATE books SET created_at = $1 WHERE id = $2",
             {Timestamp::FromUnixSeconds(1'600'000'000), restoring.ID});
  EXPECT_EQ(this->repo_->GetOldestBookForHousehold(this->ctx_, h).ID, a.Book.ID);
  // An ASSERT, because the next line indexes element 0, which must not happen on an empty list.
  ASSERT_EQ(this->repo_->ListRestoringBooks(this->ctx_).size(), 1u);
  EXPECT_EQ(this->repo_->ListRestoringBooks(this->ctx_)[0].ID, restoring.ID);

  this->repo_->FinishRestore(this->ctx_, restoring.ID);
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_EQ(this->repo_->GetBookForHousehold(this->ctx_, restoring.ID, h).Name, "Copy");
  EXPECT_TRUE(this->repo_->ListRestoringBooks(this->ctx_).empty());
  // Finishing works once. The second call finds no book still being restored under that identifier
  // and reports it as not found.
  EXPECT_THAT([&] { this->repo_->FinishRestore(this->ctx_, restoring.ID); }, dbtest::ThrowsCode(ErrBookNotFound));
}

TYPED_TEST(AuthRepositoryTest, FindsSessionsOnlyWhileUnexpired) {
  NewHousehold a = this->Household("ada@example.org");
  Timestamp later = Timestamp::Now() + std::chrono::hours(1);
  std::string live = this->Session(a.User, later);
  // Expired one second ago, but its row is still in the table. The lookups below have to leave it
  // out by its expiry, without waiting for a sweep.
  std::string gone = this->Session(a.User, Timestamp::Now() - std::chrono::seconds(1));

  auto s = this->repo_->GetSessionByTokenHash(this->ctx_, live);
  EXPECT_EQ(s.UserID, a.User.ID);
  EXPECT_EQ(s.UserAgent, "browser");
  EXPECT_EQ(s.IP, "192.0.2.1");
  EXPECT_FALSE(s.ActiveBookID.has_value());
  EXPECT_THAT([&] { this->repo_->GetSessionByTokenHash(this->ctx_, gone); }, dbtest::ThrowsCode(ErrSessionNotFound));
  // Two rows exist for this user at this point; only the live one is listed.
  EXPECT_EQ(this->repo_->ListSessionsForUser(this->ctx_, a.User.ID).size(), 1u);

  // No user agent or address is stored as none and read back empty.
  std::string bare = hashToken("bare");
  this->repo_->CreateSession(this->ctx_, a.User.ID, bare, later, "", "", a.Book.ID);
  auto b = this->repo_->GetSessionByTokenHash(this->ctx_, bare);
  EXPECT_EQ(b.UserAgent, "");
  EXPECT_EQ(b.IP, "");
  EXPECT_EQ(b.ActiveBookID, a.Book.ID);
  EXPECT_EQ(this->Count("SELECT count(*) FROM sessions WHERE user_agent IS NULL AND ip IS NULL"), 1);

  // The desktop session is the newest live one with that exact user agent.
  EXPECT_THAT([&] { this->repo_->GetDesktopSession(this->ctx_, a.User.ID); }, dbtest::ThrowsCode(ErrSessionNotFound));
  std::string older = this->Session(a.User, later, "desktop");
  // Back-dated by an hour so that "newest" has one clear answer; two sessions made in a row could
  // share a millisecond on SQLite.
  this->Exec("UPDATE sessions SET created_at = $1 WHERE token_hash = $2",
             {Timestamp::Now() - std::chrono::hours(1), std::string_view(older)});
  std::string newer = this->Session(a.User, later, "desktop");
  // Created last of the desktop sessions but already expired, so it would be returned if the query
  // looked at creation time alone.
  this->Session(a.User, Timestamp::Now() - std::chrono::seconds(1), "desktop");
  EXPECT_EQ(this->repo_->GetDesktopSession(this->ctx_, a.User.ID).ID,
            this->repo_->GetSessionByTokenHash(this->ctx_, newer).ID);

  this->repo_->TouchSession(this->ctx_, Uuid::New(), Timestamp::Now());  // an unknown session: nothing, no error
  // Deletion by hash doesn't look at the expiry: the expired session, which the lookup refused to
  // show, is still removed.
  this->repo_->DeleteSession(this->ctx_, gone);
  EXPECT_EQ(this->Count("SELECT count(*) FROM sessions WHERE token_hash = $1", {std::string_view(gone)}), 0);
}

TYPED_TEST(AuthRepositoryTest, SweepsExpiredSessionsButNeverTheDesktopOrPhoneOnes) {
  NewHousehold a = this->Household("ada@example.org");
  // The rows and the sweep's cut-offs come from this one reading of the clock. A second reading
  // would shift the cases that sit exactly on a limit.
  Timestamp now = Timestamp::Now();
  // A year ahead, so that expiry plays no part in the rows that test idleness or age.
  Timestamp far = now + std::chrono::hours(24 * 365);
  // One session and whether the sweep takes it. The "desktop" row is past its expiry and both
  // cut-offs and still stays, while "Desktop" with a capital, idle for two hours against a cut of
  // one, goes: the exemption depends on the exact spelling.
  struct Case {
    std::string agent;
    Timestamp expires;
    Timestamp lastSeen;
    Timestamp created;
    bool swept;
  } cases[] = {
      {"browser", far, now, now, false},
      {"browser", now, now, now, true},                                  // expired at the sweep's now
      {"", far, now - std::chrono::hours(2), now, true},                 // no user agent, idle
      {"browser", far, now - std::chrono::hours(1), now, false},         // last seen exactly at the idle cut
      {"browser", far, now, now - std::chrono::hours(5), false},         // created exactly at the age cut
      {"browser", far, now, now - std::chrono::hours(5) - milliseconds(1), true},
      {"desktop", now - std::chrono::hours(9), now - std::chrono::hours(9), now - std::chrono::hours(9), false},
      {"phone", far, now - std::chrono::hours(24 * 365), now - std::chrono::hours(24 * 365), false},
      {"Desktop", far, now - std::chrono::hours(2), now, true},
  };
  std::vector<std::string> hashes;
  for (const auto& c : cases) {
    std::string h = this->Session(a.User, c.expires, c.agent);
    // Session() chooses only the expiry and the agent, so the two other times are written straight
    // into the row.
    this->Exec("UPDATE sessions SET last_seen_at = $1, created_at = $2 WHERE token_hash = $3",
               {c.lastSeen, c.created, std::string_view(h)});
    hashes.push_back(h);
  }
  // The cut-offs are one hour idle and five hours old, and both are strict: a session created
  // exactly five hours ago stays, one created a millisecond earlier goes.
  int64_t swept = this->repo_->DeleteExpiredSessions(this->ctx_, now, now - std::chrono::hours(1),
                                                     now - std::chrono::hours(5));
  int64_t want = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    want += cases[i].swept ? 1 : 0;
    // Checked row by row, since the returned total would also match if the sweep took the right
    // number of wrong sessions. Four of the nine cases are to go.
    EXPECT_EQ(this->Count("SELECT count(*) FROM sessions WHERE token_hash = $1", {std::string_view(hashes[i])}),
              cases[i].swept ? 0 : 1)
        << "case " << i;
  }
  EXPECT_EQ(swept, want);
}

TYPED_TEST(AuthRepositoryTest, ChangesAPasswordAndEndsTheOtherSessionsInOneTransaction) {
  NewHousehold a = this->Household("ada@example.org");
  Timestamp later = Timestamp::Now() + std::chrono::hours(1);
  std::string mine = this->Session(a.User, later);
  std::string other = this->Session(a.User, later);
  this->repo_->SetMustChangePassword(this->ctx_, a.User.ID, true);
  // Gives the password change a row to delete here. The trigger below fires per row, so with an
  // empty table it would stay silent and the failure would not happen.
  this->Exec("INSERT INTO remembered_browsers (id, user_id, token_hash, expires_at) VALUES ($1, $2, 'r', $3)",
             {Uuid::New(), a.User.ID, later});
  Uuid keep = this->repo_->GetSessionByTokenHash(this->ctx_, mine).ID;

  // A step that fails undoes the others.
  if (TypeParam::kEngine == db::Engine::Postgres) {
    // PostgreSQL triggers call a separate function, whereas SQLite takes the body inline. Either
    // way the deletion of a remembered browser is refused.
    this->Exec(
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RAISE EXCEPTION ''refused''; END'");
    this->Exec("CREATE TRIGGER refuse BEFORE DELETE ON remembered_browsers FOR EACH ROW EXECUTE FUNCTION refuse()");
  } else {
    this->Exec("CREATE TRIGGER refuse BEFORE DELETE ON remembered_browsers BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  // The refused deletion must leave nothing half done: the checks below find the old hash, the
  // flag still set and both sessions alive.
  EXPECT_THROW(this->repo_->ChangePassword(this->ctx_, a.User.ID, "new hash", keep), platform::Error);
  EXPECT_EQ(this->repo_->GetUserCredentialByEmail(this->ctx_, a.User.Email).PasswordHash, "hash");
  EXPECT_TRUE(this->repo_->GetUser(this->ctx_, a.User.ID).MustChangePassword);
  EXPECT_EQ(this->repo_->ListSessionsForUser(this->ctx_, a.User.ID).size(), 2u);

  // PostgreSQL needs the table named when a trigger is dropped; SQLite's syntax has no such part.
  this->Exec("DROP TRIGGER refuse" + std::string(TypeParam::kEngine == db::Engine::Postgres ? " ON remembered_browsers" : ""));
  this->repo_->ChangePassword(this->ctx_, a.User.ID, "new hash", keep);
  EXPECT_EQ(this->repo_->GetUserCredentialByEmail(this->ctx_, a.User.Email).PasswordHash, "new hash");
  EXPECT_FALSE(this->repo_->GetUser(this->ctx_, a.User.ID).MustChangePassword);
  auto left = this->repo_->ListSessionsForUser(this->ctx_, a.User.ID);
  ASSERT_EQ(left.size(), 1u);
  // Only the session passed as `keep` survives. Remembered browsers have no such exception and are
  // all removed for the user.
  EXPECT_EQ(left[0].ID, keep);
  EXPECT_EQ(this->Count("SELECT count(*) FROM remembered_browsers"), 0);
}

TYPED_TEST(AuthRepositoryTest, KeepsSecurityRecordsByTheTimesItIsGiven) {
  NewHousehold a = this->Household("ada@example.org");
  Timestamp now = Timestamp::Now();
  this->Exec("INSERT INTO user_second_factors (id, user_id, kind, secret) VALUES ($1, $2, 'totp', 'sealed')",
             {Uuid::New(), a.User.ID});
  this->Exec("INSERT INTO user_second_factors (id, user_id, kind) VALUES ($1, $2, 'email')", {Uuid::New(), a.User.ID});
  auto factors = this->repo_->GetFactors(this->ctx_, a.User.ID);
  ASSERT_EQ(factors.size(), 2u);
  // The e-mail factor was inserted second but comes first, so the order isn't that of insertion.
  EXPECT_EQ(factors[0].Kind, "email");
  EXPECT_FALSE(factors[0].Secret.has_value());
  EXPECT_EQ(factors[1].Kind, "totp");
  EXPECT_EQ(factors[1].Secret, "sealed");

  // A remembered browser is valid strictly before its expiry and removable from it on.
  Uuid browser = Uuid::New();
  this->Exec("INSERT INTO remembered_browsers (id, user_id, token_hash, expires_at) VALUES ($1, $2, 'r1', $3)",
             {browser, a.User.ID, now});
  EXPECT_EQ(this->repo_->GetRememberedByHash(this->ctx_, "r1", now - milliseconds(1)).ID, browser);
  EXPECT_THAT([&] { this->repo_->GetRememberedByHash(this->ctx_, "r1", now); },
              dbtest::ThrowsCode(ErrRememberedNotFound));
  // Touching doesn't prolong the entry: the sweep at `now` below still removes it. At one
  // millisecond earlier it removes nothing.
  this->repo_->TouchRemembered(this->ctx_, browser, now - milliseconds(1));
  EXPECT_EQ(this->repo_->DeleteExpiredRemembered(this->ctx_, now - milliseconds(1)), 0);
  EXPECT_EQ(this->repo_->DeleteExpiredRemembered(this->ctx_, now), 1);

  // Sign-in attempts: no address or agent is stored as none; the cut-off itself is kept.
  SigninAttempt known{Uuid(), a.User.HouseholdID, a.User.ID, "ada@example.org", "password_ok", "", "", now};
  // An attempt on an unknown account has neither household nor user, and both are stored as NULL.
  // It is dated one millisecond before the cut-off used below, so it is the one that gets deleted.
  SigninAttempt unknown{Uuid(), std::nullopt, std::nullopt, "who@example.org", "unknown_account", "192.0.2.9",
                        "agent", now - milliseconds(1)};
  this->repo_->InsertSigninAttempt(this->ctx_, known);
  this->repo_->InsertSigninAttempt(this->ctx_, unknown);
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE ip IS NULL AND user_agent IS NULL"), 1);
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE household_id IS NULL AND user_id IS NULL"), 1);
  // The record is reused with only its outcome changed, so the refusal can only come from that
  // column's check. No row is added, which the counts below rely on.
  known.Outcome = "not an outcome";
  EXPECT_THAT([&] { this->repo_->InsertSigninAttempt(this->ctx_, known); }, dbtest::ThrowsCode(db::ErrCheckViolation));
  EXPECT_EQ(this->repo_->DeleteSigninAttemptsBefore(this->ctx_, now), 1);
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts"), 1);

  // E-mail changes: consumed ones go whatever their expiry; the cut-off itself is kept.
  this->Exec("INSERT INTO email_change_requests (id, user_id, new_email, token_hash, expires_at, consumed_at) "
             "VALUES ($1, $2, 'a@x.org', 'e1', $3, $4), ($5, $2, 'b@x.org', 'e2', $6, NULL), "
             "($7, $2, 'c@x.org', 'e3', $8, NULL)",
             {Uuid::New(), a.User.ID, now + std::chrono::hours(1), now, Uuid::New(), now, Uuid::New(),
              now - milliseconds(1)});
  // Row e1 has an hour left but is consumed, and e3 expired a millisecond ago, so these two go.
  // Row e2 expires exactly at `now` and stays, unlike a remembered browser, which is removable at
  // that very moment.
  EXPECT_EQ(this->repo_->DeleteExpiredEmailChanges(this->ctx_, now), 2);
  EXPECT_EQ(this->Count("SELECT count(*) FROM email_change_requests WHERE token_hash = 'e2'"), 1);
}

}  // namespace
}  // namespace zorv::auth
