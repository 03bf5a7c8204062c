// The authentication service on both engines: session resolution, the
// desktop user, phone sessions, sign-in bookkeeping and the security sweep.

#include "internal/auth/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "db/testing/dbtest.hpp"
#include "internal/auth/repository.hpp"
#include "internal/auth/tokens.hpp"

namespace zorv::auth {
namespace {

using platform::Timestamp;
using platform::Uuid;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Vars = std::map<std::string, std::string>;

// The phone link's answer, as a set of paired sessions.
class Pairings : public PhonePairings {
 public:
  // Pairing is plain membership in `paired`: a test pairs a session by inserting its id, and with
  // the set empty no session counts as a phone's.
  bool PairingForSession(const platform::Context&, const Uuid& id) override { return paired.contains(id); }
  std::set<Uuid> paired;
};

// Each test must call `Make` before `Member` or `Stored`, because `repo_` is null until then.
// Tests drive the service through `now_` and `envelopesFail_`, then check the rows themselves with
// `Stored` and `Count`. Members are reached through `this->` because the base class depends on the
// engine type E.
template <class E>
class AuthServiceTest : public dbtest::EngineTest<E> {
 protected:
  // A service on this test's database with the settings `vars`; its clock is
  // the test's `now_`, and every book it makes is counted in `booksMade_`.
  std::shared_ptr<Service> Make(Vars vars = {}) {
    // The settings are captured by value, so the lookup does not depend on the caller's map. A key
    // that was not given is reported as absent (`nullopt`), which is not the same as an empty
    // setting.
    auto cfg = config::Load([vars](const std::string& k) -> std::optional<std::string> {
      auto it = vars.find(k);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    });
    Hooks hooks;
    // The failure is thrown before the id is recorded, so `booksMade_` holds only books whose hook
    // ran to its end. The hook and the clock both capture this fixture, so a service must not be
    // used after its test.
    hooks.OnBookCreated = [this](const platform::Context&, db::Tx&, const Uuid& book) {
      if (envelopesFail_) throw platform::Error(platform::ErrStorageFull);
      booksMade_.push_back(book);
    };
    // The test's own rows go through a store of its own, past the hook.
    repo_ = NewRepository(this->DB());
    // Every `Make` builds a new service and replaces `repo_`, but the database, the clock and
    // `booksMade_` stay the same. A test can therefore call `Make` twice to see the same rows
    // under other settings.
    auto svc = Service::NewService(this->ctx_, NewRepository(this->DB()), cfg, hooks, nullptr);
    // The clock reads `now_` at each call, so a test moves time for a service already built just
    // by assigning to `now_`.
    svc->SetClock([this] { return now_; });
    return svc;
  }

  // A household with one active user (password "a long enough password").
  User Member(const std::string& email, const std::string& role = "admin") {
    // Hashed once for each engine's fixture type and then shared, so every member made here signs
    // in with the same password.
    static const std::string hash = HashPassword("a long enough password");
    // The household's first book is made through `repo_` and so never reaches the hook:
    // `booksMade_` stays empty after this call, which later exact checks of that list rely on.
    return repo_->CreateUserWithHousehold(this->ctx_, email, hash, email + "'s household", role).User;
  }

  // Reads the row straight from the store by the token's hash, so looking at a session neither
  // touches it nor applies the idle and lifetime limits.
  Session Stored(const std::string& token) { return repo_->GetSessionByTokenHash(this->ctx_, hashToken(token)); }

  // Runs SQL written once with `$1`, `$2` on either engine. For SQLite each `$` becomes `?`,
  // giving the numbered form `?1`, `?2`, so one value may still be used in several places. Every
  // `$` in the text is replaced, even inside a quoted literal, so the SQL must hold no other
  // dollar sign.
  void Exec(std::string sql, std::vector<db::Value> values = {}) {
    if (E::kEngine == db::Engine::SQLite) {
      for (char& c : sql) {
        if (c == '$') c = '?';
      }
    }
    std::vector<db::Arg> args;
    for (auto& v : values) args.push_back(db::Arg{"", v});
    this->DB().Exec(this->ctx_, db::Statement("-- name: T :exec\n" + sql + "\n"), args);
  }
  // Returns the first column of the first row as an integer, with the same placeholder rule as
  // `Exec`.
  int64_t Count(std::string sql, std::vector<db::Value> values = {}) {
    if (E::kEngine == db::Engine::SQLite) {
      for (char& c : sql) {
        if (c == '$') c = '?';
      }
    }
    std::vector<db::Arg> args;
    for (auto& v : values) args.push_back(db::Arg{"", v});
    // Starts at -1 so that a query giving no row at all is not mistaken for a count of zero.
    int64_t n = -1;
    this->DB().Query(this->ctx_, db::Statement("-- name: T :one\n" + sql + "\n"), args, [&](db::RowReader& r) {
      n = r.GetInt64(0);
      // Returning false ends the reading after the first row.
      return false;
    });
    return n;
  }

  // Whole milliseconds, as SQLite keeps times.
  Timestamp now_{Timestamp::Now().micros / 1000 * 1000};
  // Ids in the order the hook saw them. The list is not emptied by `Make`, so a test that needs a
  // fresh start clears it itself.
  std::vector<Uuid> booksMade_;
  bool envelopesFail_ = false;  // the hook that makes a book's envelopes fails as on a full disk
  std::shared_ptr<Repository> repo_;
};
ZORV_ENGINE_TEST_SUITE(AuthServiceTest);

TYPED_TEST(AuthServiceTest, ResolvesASessionUntilItIsIdleOrTooOld) {
  auto svc = this->Make({{"SESSION_IDLE", "10m"}, {"SESSION_LIFETIME", "1h"}});
  User u = this->Member("ada@example.org");
  Uuid book = svc->LandingBookID(this->ctx_, u.HouseholdID);
  auto s = svc->CreateSession(this->ctx_, u.ID, book, "browser", "192.0.2.1");
  // All times below are offsets from the stored value, so the test does not depend on how the row
  // got its first activity time.
  Timestamp seen = this->Stored(s.Token).LastSeenAt;

  // Touched only once the last activity is a minute old, and never without touch.
  this->now_ = seen + seconds(59);
  // At 59 seconds the session resolves even with touch asked for, but the stored time stays as it
  // was.
  AuthenticatedUser who = svc->authenticatedUserForSession(this->ctx_, s.Token, true);
  EXPECT_EQ(who.ID, u.ID);
  EXPECT_EQ(who.BookID, book);
  EXPECT_EQ(who.SignInMethod, "password");
  EXPECT_EQ(this->Stored(s.Token).LastSeenAt, seen);
  this->now_ = seen + seconds(60);
  // The call without touch has to come first: the next one writes the new time, after which an
  // unchanged row could no longer be shown.
  svc->authenticatedUserForSession(this->ctx_, s.Token, false);
  EXPECT_EQ(this->Stored(s.Token).LastSeenAt, seen);
  svc->authenticatedUserForSession(this->ctx_, s.Token, true);
  EXPECT_EQ(this->Stored(s.Token).LastSeenAt, seen + seconds(60));

  // Idle exactly to the limit is still valid; a moment longer ends it.
  seen = seen + seconds(60);
  // `seen` was moved on with the stored activity, so the 10 minute limit now falls 11 minutes
  // after the first activity. Asking without touch keeps the check itself from moving the
  // deadline.
  this->now_ = seen + std::chrono::minutes(10);
  EXPECT_NO_THROW(svc->authenticatedUserForSession(this->ctx_, s.Token, false));
  this->now_ = seen + std::chrono::minutes(10) + milliseconds(1);
  EXPECT_THAT([&] { svc->authenticatedUserForSession(this->ctx_, s.Token, false); },
              dbtest::ThrowsCode(ErrSessionNotFound));
  EXPECT_EQ(this->Count("SELECT count(*) FROM sessions"), 0) << "the idle session is deleted";

  // The absolute lifetime holds however active the session is.
  auto t = svc->CreateSession(this->ctx_, u.ID, book, "browser", "");
  Session st = this->Stored(t.Token);
  // Activity is set to the very end of the lifetime, so idleness cannot be the reason for the
  // refusal: the check comes 1 ms after the last activity but one hour and 1 ms after creation.
  this->Exec("UPDATE sessions SET last_seen_at = $1", {st.CreatedAt + hours(1)});
  this->now_ = st.CreatedAt + hours(1) + milliseconds(1);
  EXPECT_THAT([&] { svc->SessionStateForToken(this->ctx_, t.Token); }, dbtest::ThrowsCode(ErrSessionNotFound));
}

// A session check its client left (the request's context ended for it) says
// nothing of the session: the session stays, the request is recorded as its
// client's leaving, never answered 401.
TYPED_TEST(AuthServiceTest, ASessionCheckItsClientLeftKeepsTheSession) {
  auto svc = this->Make();
  User u = this->Member("ada@example.org");
  auto s = svc->CreateSession(this->ctx_, u.ID, svc->LandingBookID(this->ctx_, u.HouseholdID), "browser", "");
  bool ran = false;
  // `RequireSession` gives a wrapper around a handler. The inner handler only sets `ran`, which
  // shows whether the request got past the session check.
  platform::Handler h = svc->RequireSession()([&](platform::ResponseWriter&, platform::Request&) { ran = true; });
  platform::Request r = platform::NewRequest("GET", "/api/accounts");
  r.headers.Set("Cookie", std::string(SessionCookie) + "=" + s.Token);
  // Both signs of a departed client are set: the presence flag says that it left, and the
  // request's context is cancelled before the handler is called, so the session lookup already
  // runs under an ended context.
  r.presence = std::make_shared<platform::ClientPresence>();
  r.presence->left = true;
  r.ctx = platform::Context::Background().WithCancel();
  r.ctx.Cancel();
  platform::ResponseRecorder w;
  h(w, r);
  EXPECT_FALSE(ran);
  EXPECT_EQ(w.Code(), platform::kStatusClientLeft);
  // Counted under the test's own context, which was not cancelled.
  EXPECT_EQ(this->Count("SELECT count(*) FROM sessions"), 1);
}

// Phone and desktop sessions are known by the user agent stored with them, so a browser sending
// exactly that word is stored with an empty one. The match is exact: `Desktop` with a capital and
// `phone` with a trailing space are kept as sent.
TYPED_TEST(AuthServiceTest, StoresNoBrowserUnderTheDesktopOrPhoneMarker) {
  auto svc = this->Make();
  User u = this->Member("ada@example.org");
  Uuid book = svc->LandingBookID(this->ctx_, u.HouseholdID);
  for (const auto& [sent, stored] : std::vector<std::pair<std::string, std::string>>{
           {"desktop", ""}, {"phone", ""}, {"Desktop", "Desktop"}, {"phone ", "phone "}, {"Mozilla/5.0", "Mozilla/5.0"}}) {
    auto s = svc->CreateSession(this->ctx_, u.ID, book, sent, "192.0.2.1");
    EXPECT_EQ(this->Stored(s.Token).UserAgent, stored) << sent;
  }
}

TYPED_TEST(AuthServiceTest, ExtendingMovesOnlyTheIdleDeadline) {
  auto svc = this->Make({{"SESSION_IDLE", "10m"}, {"SESSION_LIFETIME", "1h"}});
  User u = this->Member("ada@example.org");
  auto s = svc->CreateSession(this->ctx_, u.ID, svc->LandingBookID(this->ctx_, u.HouseholdID), "", "");
  Session st = this->Stored(s.Token);
  // Five minutes in, the idle deadline stands at creation plus 10 minutes. Extending moves it to
  // creation plus 15, while the absolute end stays at creation plus one hour.
  this->now_ = st.CreatedAt + std::chrono::minutes(5);
  SessionState before = svc->SessionStateForToken(this->ctx_, s.Token);
  EXPECT_EQ(before.IdleExpiresAt, st.LastSeenAt + std::chrono::minutes(10));
  EXPECT_EQ(before.ExpiresAt, st.CreatedAt + hours(1));
  SessionState after = svc->ExtendSession(this->ctx_, s.Token);
  EXPECT_EQ(after.IdleExpiresAt, this->now_ + std::chrono::minutes(10));
  EXPECT_EQ(after.ExpiresAt, before.ExpiresAt);
  // The state carries the service's own time, so the deadlines can be read against the same clock
  // that set them.
  EXPECT_EQ(after.Now, this->now_);
}

TYPED_TEST(AuthServiceTest, LandsOnAnotherBookWhenTheActiveOneIsGone) {
  auto svc = this->Make();
  User u = this->Member("ada@example.org");
  Uuid first = svc->LandingBookID(this->ctx_, u.HouseholdID);
  auto s = svc->CreateSession(this->ctx_, u.ID, first, "", "");

  // The active book deleted: the household's oldest, recorded on the session.
  Book second = this->repo_->CreateBookForHousehold(this->ctx_, u.HouseholdID, "Second");
  // The session row outlives its active book. The next resolution finds the book missing and picks
  // another, even though touch is false.
  this->Exec("DELETE FROM books WHERE id = $1", {first});
  EXPECT_EQ(svc->authenticatedUserForSession(this->ctx_, s.Token, false).BookID, second.ID);
  EXPECT_EQ(this->Stored(s.Token).ActiveBookID, second.ID);

  // The active book being restored over (hidden until the restore ends): the
  // oldest book still shown.
  Book third = this->repo_->CreateBookForHousehold(this->ctx_, u.HouseholdID, "Third");
  // A row in `book_restores` is enough to hide the book: the second is older than the third but is
  // passed over while the row exists.
  this->Exec("INSERT INTO book_restores (book_id) VALUES ($1)", {second.ID});
  EXPECT_EQ(svc->authenticatedUserForSession(this->ctx_, s.Token, false).BookID, third.ID);
  EXPECT_EQ(this->Stored(s.Token).ActiveBookID, third.ID);
  this->Exec("DELETE FROM book_restores");
  // The second book is shown again and is older, yet the session stays on the third: a choice once
  // recorded is kept while that book is available.
  EXPECT_EQ(svc->authenticatedUserForSession(this->ctx_, s.Token, false).BookID, third.ID);

  // No book left at all: a new "My Book" with its system records.
  this->Exec("DELETE FROM books");
  Uuid made = svc->authenticatedUserForSession(this->ctx_, s.Token, false).BookID;
  EXPECT_EQ(this->repo_->GetBookForHousehold(this->ctx_, made, u.HouseholdID).Name, "My Book");
  // Only this book was made by the service. The others came through `repo_`, past the hook.
  EXPECT_THAT(this->booksMade_, ::testing::ElementsAre(made));
}

TYPED_TEST(AuthServiceTest, ABookIsShownOnlyWithItsEnvelopes) {
  auto svc = this->Make();
  User u = this->Member("ada@example.org");
  Uuid first = svc->LandingBookID(this->ctx_, u.HouseholdID);
  auto s = svc->CreateSession(this->ctx_, u.ID, first, "", "");
  // Taken before the failure because `CreateBook` needs the session's id to make the new book
  // active.
  const Session stored = this->Stored(s.Token);

  // The envelopes cannot be made: the failure is the answer, and no book
  // without them is left behind, listed or not.
  this->envelopesFail_ = true;
  EXPECT_THAT([&] { svc->CreateBook(this->ctx_, "Holiday", u.HouseholdID, stored.ID); },
              dbtest::ThrowsCode(platform::ErrStorageFull));
  EXPECT_EQ(svc->ListBooks(this->ctx_, u.HouseholdID, first).size(), 1U);
  // Counts the table itself, because a book left behind but hidden would not appear in
  // `ListBooks`.
  EXPECT_EQ(this->Count("SELECT COUNT(*) FROM books"), 1);
  EXPECT_EQ(this->Stored(s.Token).ActiveBookID, first);

  // With them, the book is listed, active and no longer marked unfinished.
  this->envelopesFail_ = false;
  Book made = svc->CreateBook(this->ctx_, "Holiday", u.HouseholdID, stored.ID);
  // The failed attempt left no id here, since the hook throws before it records one.
  EXPECT_THAT(this->booksMade_, ::testing::ElementsAre(made.ID));
  EXPECT_EQ(svc->ListBooks(this->ctx_, u.HouseholdID, made.ID).size(), 2U);
  EXPECT_EQ(this->Stored(s.Token).ActiveBookID, made.ID);
  // The cleanup returns how many unfinished books it found. Zero shows that a completed
  // `CreateBook` leaves nothing for it to remove.
  EXPECT_EQ(svc->RemoveUnfinishedRestores(this->ctx_), 0);
}

TYPED_TEST(AuthServiceTest, EndsTheSessionsOfADisabledUser) {
  auto svc = this->Make();
  User u = this->Member("ada@example.org");
  auto s = svc->CreateSession(this->ctx_, u.ID, svc->LandingBookID(this->ctx_, u.HouseholdID), "", "");
  // The user is disabled after the session was opened, so the status must be checked each time a
  // session is resolved, not just at sign-in.
  this->Exec("UPDATE users SET status = 'disabled'");
  EXPECT_THAT([&] { svc->authenticatedUserForSession(this->ctx_, s.Token, true); },
              dbtest::ThrowsCode(ErrSessionNotFound));
  EXPECT_EQ(this->Count("SELECT count(*) FROM sessions"), 0);
}

TYPED_TEST(AuthServiceTest, RequiresASecondFactorOnlyOfPasswordUsersWithoutOne) {
  auto svc = this->Make({{"SECOND_FACTOR_REQUIRED", "true"}});
  User withPassword = this->Member("ada@example.org");
  // No password hash is stored for this user. That alone makes the sign-in method `oidc` and lifts
  // the demand for a second factor.
  User oidcOnly =
      this->repo_->CreateUserWithHousehold(this->ctx_, "sso@example.org", std::nullopt, "sso household", "user").User;
  // Opens a new session at each call, so the answer reflects the user's factors at that moment.
  auto open = [&](const User& u) {
    auto s = svc->CreateSession(this->ctx_, u.ID, svc->LandingBookID(this->ctx_, u.HouseholdID), "", "");
    return svc->authenticatedUserForSession(this->ctx_, s.Token, false);
  };
  EXPECT_TRUE(open(withPassword).SecondFactorRequired);
  EXPECT_FALSE(open(oidcOnly).SecondFactorRequired);
  EXPECT_EQ(open(oidcOnly).SignInMethod, "oidc");
  // One enrolled factor is enough to meet the requirement, here the email kind without a secret.
  this->Exec("INSERT INTO user_second_factors (id, user_id, kind) VALUES ($1, $2, 'email')",
             {Uuid::New(), withPassword.ID});
  EXPECT_FALSE(open(withPassword).SecondFactorRequired);
}

TYPED_TEST(AuthServiceTest, RecordsEverySignInAttempt) {
  auto svc = this->Make({{"PASSWORD_MIN_LENGTH", "12"}});
  User ada = this->Member("ada@example.org");
  User off = this->Member("off@example.org");
  this->Exec("UPDATE users SET status = 'disabled' WHERE id = $1", {off.ID});
  User late = this->Member("late@example.org");
  this->Exec("UPDATE users SET status = 'pending' WHERE id = $1", {late.ID});
  // This row has no password hash, so no password can match it. It must get the same answer as a
  // wrong password, not the news that the account is pending.
  this->Exec("INSERT INTO users (id, household_id, email, role, status) VALUES ($1, $2, 'new@example.org', 'user', "
             "'pending')",
             {Uuid::New(), ada.HouseholdID});
  // `err` is null where the sign-in should succeed. `withUser` says whether the recorded attempt
  // should name a user, which it cannot for an unknown address. A pending user with the right
  // password is told `ErrAccountPending`, but the attempt is still recorded as `password_failed`;
  // a disabled one has an outcome of its own.
  struct Case {
    std::string email;
    std::string password;
    const platform::ErrorCode* err;
    std::string outcome;
    bool withUser;
  } cases[] = {
      {"ada@example.org", "a long enough password", nullptr, "password_ok", true},
      {"ada@example.org", "wrong password", &ErrInvalidCredentials, "password_failed", true},
      {"nobody@example.org", "whatever", &ErrInvalidCredentials, "unknown_account", false},
      // The password is checked before the account's state is told.
      {"new@example.org", "whatever", &ErrInvalidCredentials, "password_failed", true},
      {"late@example.org", "wrong password", &ErrInvalidCredentials, "password_failed", true},
      {"late@example.org", "a long enough password", &ErrAccountPending, "password_failed", true},
      {"off@example.org", "wrong password", &ErrInvalidCredentials, "password_failed", true},
      {"off@example.org", "a long enough password", &ErrAccountDisabled, "signin_refused_disabled", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email + " " + c.password);
    // Cleared before each case so that the count below can see only the attempt this case made.
    this->Exec("DELETE FROM signin_attempts");
    if (c.err) {
      EXPECT_THAT([&] { svc->BeginLogin(this->ctx_, c.email, c.password, "", "agent", "192.0.2.7"); },
                  dbtest::ThrowsCode(*c.err));
    } else {
      EXPECT_FALSE(svc->BeginLogin(this->ctx_, c.email, c.password, "", "agent", "192.0.2.7").NeedsSecondFactor);
    }
    // Exactly one row must match on outcome, address as typed, client details and the presence of
    // a user. Comparing `IS NOT NULL` with a boolean value lets one query serve both kinds of
    // case.
    EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE outcome = $1 AND email_given = $2 AND ip = "
                          "'192.0.2.7' AND user_agent = 'agent' AND (user_id IS NOT NULL) = $3",
                          {std::string_view(c.outcome), std::string_view(c.email), c.withUser}),
              1);
  }
}

// Wrong passwords count by the address typed, however it is written (and a
// text longer than any address by its hash): the fifth starts a wait, and
// says so, in which even the right password is refused unchecked.
TYPED_TEST(AuthServiceTest, BoundsWrongPasswordsByTheAddressTypedInAnyForm) {
  auto svc = this->Make();
  this->Member("ada@example.org");
  // At 300 characters this matches no account, so the limit is shown to hold for text that belongs
  // to nobody as well.
  const std::string longText(300, 'x');
  for (const std::string& key : {std::string("ada@example.org"), longText}) {
    SCOPED_TRACE(key.substr(0, 20));
    // The five forms differ in letter case and surrounding blanks. If each counted apart, none
    // would reach the fifth failure. The long text is simply repeated five times.
    const std::vector<std::string> forms =
        key == longText ? std::vector<std::string>(5, longText)
                        : std::vector<std::string>{"ada@example.org", " ADA@example.org", "Ada@Example.Org\t",
                                                   "ada@EXAMPLE.org", "ada@example.org"};
    for (std::size_t i = 0; i < forms.size(); ++i) {
      // The fifth wrong password says that it started the wait.
      EXPECT_THAT([&] { svc->BeginLogin(this->ctx_, forms[i], "wrong password", "", "agent", "192.0.2.7"); },
                  dbtest::ThrowsCode(i + 1 < forms.size() ? ErrInvalidCredentials : ErrSigninPaused));
    }
    // Caught by hand because the wait travels in the error's payload. The client address differs
    // from the one that failed, so the pause follows the typed address and not where the request
    // came from.
    try {
      svc->BeginLogin(this->ctx_, key, "a long enough password", "", "agent", "192.0.2.8");
      ADD_FAILURE() << "the right password was checked during the wait";
    } catch (const platform::Error& e) {
      EXPECT_TRUE(e.Is(ErrSigninPaused)) << e.Message();
      ASSERT_NE(e.Payload<SigninPause>(), nullptr);
      // Still the full minute, because `now_` has not moved since the fifth failure.
      EXPECT_EQ(e.Payload<SigninPause>()->Wait, std::chrono::minutes(1));
    }
  }
  // Two keys give two rows, one for each wait that was started. The tries refused during a wait
  // add none, or there would be four.
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE outcome = 'signin_paused'"), 2);
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE outcome = 'signin_paused' AND user_id IS NOT NULL "
                        "AND ip = '192.0.2.7'"),
            1);
  // The wait ends at exactly one minute: no extra millisecond is needed before the right password
  // is accepted again.
  this->now_ = this->now_ + std::chrono::minutes(1);
  EXPECT_FALSE(svc->BeginLogin(this->ctx_, "ada@example.org", "a long enough password", "", "agent", "192.0.2.8")
                   .NeedsSecondFactor);
}

TYPED_TEST(AuthServiceTest, AsksForAChangeWhenAPasswordNoLongerMeetsTheRules) {
  // The members' password has 22 characters, so it breaks a minimum of 30 and meets one of 12.
  // `Member` stores its hash directly, past any length check.
  auto svc = this->Make({{"PASSWORD_MIN_LENGTH", "30"}});
  this->Member("ada@example.org");
  EXPECT_TRUE(svc->Login(this->ctx_, "ada@example.org", "a long enough password").MustChangePassword);
  // A second sign-in gives the same answer, so signing in does not use up the demand for a change.
  EXPECT_TRUE(svc->Login(this->ctx_, "ada@example.org", "a long enough password").MustChangePassword);
  auto relaxed = this->Make({{"PASSWORD_MIN_LENGTH", "12"}});
  // The demand is stored on the user, so it is reset by hand. What the next sign-in returns then
  // comes from the relaxed rule alone.
  this->Exec("UPDATE users SET must_change_password = $1", {false});
  EXPECT_FALSE(relaxed->Login(this->ctx_, "ada@example.org", "a long enough password").MustChangePassword);
}

TYPED_TEST(AuthServiceTest, WaitsForASecondStepUnlessTheBrowserIsRemembered) {
  auto svc = this->Make();
  User ada = this->Member("ada@example.org");
  User bob = this->Member("bob@example.org");
  // `$2` appears in both rows, so three values fill four places. The factors go in as `totp` then
  // `email`, while the result lists `email` first.
  this->Exec("INSERT INTO user_second_factors (id, user_id, kind, secret) VALUES ($1, $2, 'totp', 's'), ($3, $2, "
             "'email', NULL)",
             {Uuid::New(), ada.ID, Uuid::New()});
  LoginResult r = svc->BeginLogin(this->ctx_, "ada@example.org", "a long enough password", "", "", "");
  EXPECT_TRUE(r.NeedsSecondFactor);
  EXPECT_THAT(r.Methods, ::testing::ElementsAre("email", "totp"));
  EXPECT_FALSE(r.PendingCookie.empty());
  EXPECT_EQ(r.ExpiresAt, this->now_ + pendingTTL);
  // Mail is not configured, so no code can be sent. The sign-in does not fail for that: the reason
  // is put in the result, and `totp` can still be used.
  EXPECT_FALSE(r.EmailSent);
  EXPECT_EQ(r.EmailError, ErrMailNotConfigured.message);

  // A remembered browser of Ada skips the step; one of Bob does not.
  auto remember = [&](const User& u, const std::string& token) {
    // Only the token's hash is stored, so the lookup must hash what the browser sends. The view
    // points at a temporary string, which lives until this whole call has ended.
    this->Exec("INSERT INTO remembered_browsers (id, user_id, token_hash, expires_at) VALUES ($1, $2, $3, $4)",
               {Uuid::New(), u.ID, std::string_view(hashToken(token)), this->now_ + hours(1)});
  };
  remember(ada, "r.ada");
  remember(bob, "r.bob");
  EXPECT_FALSE(
      svc->BeginLogin(this->ctx_, "ada@example.org", "a long enough password", "r.ada", "", "").NeedsSecondFactor);
  // Bob's token is valid and unexpired but belongs to another user, so it must not spare Ada the
  // second step.
  EXPECT_TRUE(
      svc->BeginLogin(this->ctx_, "ada@example.org", "a long enough password", "r.bob", "", "").NeedsSecondFactor);
}

TYPED_TEST(AuthServiceTest, SetsUpTheFirstAdministratorOnce) {
  auto svc = this->Make({{"PASSWORD_MIN_LENGTH", "12"}});
  EXPECT_TRUE(svc->PublicConfig(this->ctx_).SetupRequired);
  EXPECT_THAT([&] { svc->Setup(this->ctx_, "Ada@Example.org", "short"); }, dbtest::ThrowsCode(ErrPasswordTooShort));
  // The first book's system records are made with the household or nothing is.
  this->envelopesFail_ = true;
  EXPECT_THAT([&] { svc->Setup(this->ctx_, "Ada@Example.org", "a long enough password"); },
              dbtest::ThrowsCode(platform::ErrStorageFull));
  // The sum is zero only if neither table kept a row, so the user is undone together with the book
  // whose hook failed. Setup can then be tried again.
  EXPECT_EQ(this->Count("SELECT count(*) FROM users") + this->Count("SELECT count(*) FROM books"), 0);
  EXPECT_TRUE(svc->PublicConfig(this->ctx_).SetupRequired);
  this->envelopesFail_ = false;
  this->booksMade_.clear();
  User ada = svc->Setup(this->ctx_, "Ada@Example.org", "a long enough password");
  EXPECT_EQ(ada.Email, "Ada@Example.org") << "kept as typed";
  EXPECT_EQ(ada.Role, "admin");
  // The doubled quote is SQL's way to write one apostrophe inside the household's name.
  EXPECT_EQ(this->Count("SELECT count(*) FROM households WHERE name = 'Ada@Example.org''s household'"), 1);
  EXPECT_EQ(this->booksMade_.size(), 1u);
  EXPECT_FALSE(svc->PublicConfig(this->ctx_).SetupRequired);
  EXPECT_THAT([&] { svc->Setup(this->ctx_, "bob@example.org", "a long enough password"); },
              dbtest::ThrowsCode(ErrSetupComplete));

  // An administrator already exists here, yet the answer is `ErrPasswordAuthOff` and not
  // `ErrSetupComplete`: the sign-in method is checked first.
  auto off = this->Make({{"AUTH_PASSWORD_ENABLED", "false"}, {"AUTH_OIDC_ENABLED", "false"}, {"APP_MODE", "desktop"}});
  EXPECT_THAT([&] { off->Setup(this->ctx_, "c@example.org", "a long enough password"); },
              dbtest::ThrowsCode(ErrPasswordAuthOff));
  EXPECT_FALSE(off->PublicConfig(this->ctx_).SetupRequired);
}

TYPED_TEST(AuthServiceTest, ProvisionsTheDesktopUserInAnEmptyDatabase) {
  auto svc = this->Make({{"APP_MODE", "desktop"}});
  User u = svc->EnsureDesktopUser(this->ctx_);
  EXPECT_EQ(u.Email, DesktopUserEmail);
  EXPECT_FALSE(u.HasPassword);
  EXPECT_EQ(u.Role, "admin");
  EXPECT_EQ(this->Count("SELECT count(*) FROM households WHERE name = 'My household'"), 1);
  // An assertion that stops the test, because the next line reads the first element.
  ASSERT_EQ(this->booksMade_.size(), 1u);
  EXPECT_EQ(this->repo_->GetBookForHousehold(this->ctx_, this->booksMade_[0], u.HouseholdID).Name, "My Book");

  // Every request is the local user, in one standing session.
  AuthenticatedUser who = svc->desktopAuthenticatedUser(this->ctx_);
  EXPECT_EQ(who.ID, u.ID);
  EXPECT_EQ(who.Role, "admin");
  EXPECT_EQ(who.SignInMethod, "desktop");
  EXPECT_EQ(who.BookID, this->booksMade_[0]);
  Session s = this->repo_->GetDesktopSession(this->ctx_, u.ID);
  EXPECT_EQ(s.IP, "");
  EXPECT_EQ(s.ExpiresAt, this->now_ + desktopSessionTTL);
  // The second request gets the session the first one made. Without this reuse every request would
  // add a row.
  EXPECT_EQ(svc->desktopAuthenticatedUser(this->ctx_).SessionID, s.ID);
  EXPECT_EQ(this->Count("SELECT count(*) FROM sessions"), 1);
  EXPECT_EQ(svc->EnsureDesktopUser(this->ctx_).ID, u.ID) << "found again, not made twice";
}

TYPED_TEST(AuthServiceTest, AdoptsTheOldestUserOfOneHouseholdButNeverMergesHouseholds) {
  auto svc = this->Make({{"APP_MODE", "desktop"}});
  User ada = this->Member("ada@example.org", "user");
  // Bob is already an administrator and Ada is not, so the adoption below shows that age decides
  // and not the role.
  this->Exec("INSERT INTO users (id, household_id, email, role, status) VALUES ($1, $2, 'bob@example.org', 'admin', "
             "'active')",
             {Uuid::New(), ada.HouseholdID});
  // Both rows were made moments apart, so Ada's creation time is set to 2020 to make her clearly
  // the oldest.
  this->Exec("UPDATE users SET created_at = $1 WHERE id = $2", {Timestamp::FromUnixSeconds(1'600'000'000), ada.ID});
  User adopted = svc->EnsureDesktopUser(this->ctx_);
  EXPECT_EQ(adopted.ID, ada.ID);
  // Adoption also raises the role: Ada was created as `user`.
  EXPECT_EQ(adopted.Role, "admin");
  EXPECT_EQ(this->Count("SELECT count(*) FROM users"), 2) << "the other user stays";

  // A second household (a shared server database) is refused, not merged.
  User carl = this->Member("carl@example.org");
  try {
    svc->EnsureDesktopUser(this->ctx_);
    ADD_FAILURE() << "adopted a database of two households";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(ErrSeveralHouseholds));
    // The message gains a prefix naming the step that failed, while the error can still be
    // recognised by its code.
    EXPECT_THAT(e.Message(), ::testing::StartsWith("adopt desktop user: "));
  }
  EXPECT_EQ(this->Count("SELECT count(*) FROM books WHERE household_id = $1", {carl.HouseholdID}), 1);
}

TYPED_TEST(AuthServiceTest, ServesPairedPhonesThroughTheirOwnSessions) {
  auto server = this->Make();
  // Checked by its message. This first service runs without the desktop mode, which phone sessions
  // need.
  EXPECT_THAT([&] { server->CreatePhoneSession(this->ctx_); },
              ::testing::Throws<platform::Error>(::testing::Property(
                  &platform::Error::Message, "phone sessions exist only on a desktop installation")));

  auto svc = this->Make({{"APP_MODE", "desktop"}});
  // The test keeps its own pointer, so sessions can be paired after the service has been given the
  // object.
  auto pairings = std::make_shared<Pairings>();
  svc->UsePhonePairings(pairings);
  // Nothing was provisioned beforehand: this call also brings about the desktop user and the first
  // book.
  phonelink::PhoneSession phone = svc->CreatePhoneSession(this->ctx_);
  EXPECT_EQ(phone.Book.Name, "My Book");
  Session stored = this->Stored(phone.Token);
  EXPECT_EQ(stored.UserAgent, "phone");
  EXPECT_EQ(stored.ExpiresAt, this->now_ + phoneSessionTTL);

  // Builds a request as it arrives over the phone link: the session cookie plus the mark that it
  // came by phone.
  auto viaPhone = [](const std::string& token) {
    platform::Request r = platform::NewRequest("GET", "/api/auth/me");
    r.headers.Add("Cookie", "zorv_session=" + token);
    platform::MarkViaPhone(r);
    return r;
  };
  EXPECT_THAT([&] { svc->phoneAuthenticatedUser(viaPhone(phone.Token)); }, dbtest::ThrowsCode(ErrSessionNotFound))
      << "not paired yet";
  pairings->paired.insert(phone.SessionID);
  EXPECT_EQ(svc->phoneAuthenticatedUser(viaPhone(phone.Token)).SessionID, phone.SessionID);

  // A browser session is no phone's, paired or not.
  auto token = svc->CreateSession(this->ctx_, svc->EnsureDesktopUser(this->ctx_).ID, phone.Book.ID, "browser", "").Token;
  // Paired on purpose, so that the refusal can come only from the session not being a phone's.
  pairings->paired.insert(this->Stored(token).ID);
  EXPECT_THAT([&] { svc->phoneAuthenticatedUser(viaPhone(token)); }, dbtest::ThrowsCode(ErrSessionNotFound));

  // The pairing stays in the set, so the refusal that follows comes from the ended session itself.
  svc->EndPhoneSession(this->ctx_, phone.Token);
  EXPECT_THAT([&] { svc->phoneAuthenticatedUser(viaPhone(phone.Token)); }, dbtest::ThrowsCode(ErrSessionNotFound));
}

TYPED_TEST(AuthServiceTest, SweepsWhatHasRunOutButSparesDesktopAndPhoneSessions) {
  auto svc = this->Make({{"APP_MODE", "desktop"}, {"SIGNIN_HISTORY_DAYS", "30"}});
  // Nothing is paired in this set, so the phone's session is spared by the sweep without any
  // pairing to vouch for it.
  svc->UsePhonePairings(std::make_shared<Pairings>());
  // Resolving the desktop user opens its standing session. With the phone's and the browser's
  // there are three to sweep.
  AuthenticatedUser me = svc->desktopAuthenticatedUser(this->ctx_);
  svc->CreatePhoneSession(this->ctx_);
  svc->CreateSession(this->ctx_, me.ID, me.BookID, "browser", "");
  // The attempts lie 31 and 29 days back, one on each side of the 30 day limit.
  this->Exec("INSERT INTO signin_attempts (id, email_given, outcome, at) VALUES ($1, 'a', 'unknown_account', $2), "
             "($3, 'b', 'unknown_account', $4)",
             {Uuid::New(), this->now_ - hours(24 * 31), Uuid::New(), this->now_ - hours(24 * 29)});
  // The expiry equals the current time exactly, which already counts as run out.
  this->Exec("INSERT INTO remembered_browsers (id, user_id, token_hash, expires_at) VALUES ($1, $2, 'r', $3)",
             {Uuid::New(), me.ID, this->now_});

  // Now: the attempt older than the history's days and the browser at its expiry.
  SweepCounts n = svc->SweepExpired(this->ctx_);
  EXPECT_EQ(n.Sessions, 0);
  EXPECT_EQ(n.Remembered, 1);
  EXPECT_EQ(n.SigninAttempts, 1);

  // A year later every idle session is gone except the desktop's and the phone's.
  this->now_ = this->now_ + hours(24 * 365);
  n = svc->SweepExpired(this->ctx_);
  // Of the three sessions only the browser's goes. The attempt that was 29 days old has now passed
  // the limit as well.
  EXPECT_EQ(n.Sessions, 1);
  EXPECT_EQ(n.SigninAttempts, 1);
  EXPECT_EQ(this->Count("SELECT count(*) FROM sessions WHERE user_agent IN ('desktop', 'phone')"), 2);
  // Together with the count above, this shows that the two spared sessions are all that remains.
  EXPECT_EQ(this->Count("SELECT count(*) FROM sessions"), 2);
}

}  // namespace
}  // namespace zorv::auth
