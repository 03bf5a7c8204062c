// The /auth and /security routes over real HTTP, on both engines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/api/app.hpp"
#include "cmd/api/run.hpp"
#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "db/testing/fulldisk.hpp"
#include "internal/auth/testing.hpp"
#include "internal/platform/core/wait_testing.hpp"

namespace zorv::auth {
namespace {

using api::testing::CookieFrom;
using api::testing::Headers;
using api::testing::TestConfig;
using api::testing::TestServer;
using platform::testing::Reply;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string Body(std::string_view email, std::string_view password) {
  boost::json::object o{{"email", email}, {"password", password}};
  return boost::json::serialize(o);
}

template <class E>
class AuthAPITest : public dbtest::EngineTest<E> {
 protected:
  // The configuration points at the database of this test, so Count and Exec work on the rows the
  // server uses, and a second server started from it finds what the first one stored.
  config::Config Config() { return TestConfig(*this->tdb_); }

  // Puts the name line in front of the SQL and reads the first column of the row. Without a row
  // the result stays -1, which cannot be mistaken for a count of zero.
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    this->DB().Query(this->ctx_, db::Statement("-- name: T :one\n" + sql + "\n"), {}, [&](db::RowReader& r) {
      n = r.GetInt64(0);
      return false;
    });
    return n;
  }
  // The statement takes no arguments here, so callers write their values into the SQL text.
  void Exec(const std::string& sql) { this->DB().Exec(this->ctx_, db::Statement("-- name: T :exec\n" + sql + "\n"), {}); }
};
ZORV_ENGINE_TEST_SUITE(AuthAPITest);

TYPED_TEST(AuthAPITest, SetsUpSignsInAndSignsOut) {
  auto srv = TestServer::Start(this->Config());
  Reply config = srv.Get("/api/auth/config");
  EXPECT_EQ(config.status, 200);
  EXPECT_THAT(config.body, HasSubstr("\"setupRequired\":true"));
  EXPECT_THAT(config.body, HasSubstr("\"appMode\":\"server\""));

  Reply setup = srv.Post("/api/auth/setup", Body("ada@example.org", testing::kFixedPassword));
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_THAT(setup.body, HasSubstr("\"email\":\"ada@example.org\",\"role\":\"admin\""));
  EXPECT_THAT(setup.body, HasSubstr("\"signInMethod\":\"password\""));
  std::string cookie = setup.Header("Set-Cookie");
  // The pattern has to match the whole header, so a missing, added or reordered attribute fails as
  // well as a malformed token.
  EXPECT_TRUE(std::regex_match(cookie, std::regex(R"(zorv_session=[A-Za-z0-9_-]{43}; Path=/; Expires=\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} GMT; HttpOnly; Secure; SameSite=Lax)")))
      << cookie;
  Headers session = CookieFrom(setup);

  // Set-up works once: a second one is refused even with another address, and the answer points to
  // an invitation instead.
  Reply again = srv.Post("/api/auth/setup", Body("bob@example.org", testing::kFixedPassword));
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body,
            "{\"error\":\"this instance has already been set up; ask an administrator for an invitation\"}\n");
  EXPECT_THAT(srv.Get("/api/auth/config").body, HasSubstr("\"setupRequired\":false"));

  Reply me = srv.Get("/api/auth/me", session);
  EXPECT_EQ(me.status, 200);
  // Set-up and /me describe the signed-in user with the very same bytes, so a client can read both
  // in one way.
  EXPECT_EQ(me.body, setup.body);
  EXPECT_EQ(srv.Get("/api/security/sessions", session).status, 200);

  Reply out = srv.Post("/api/auth/logout", "", session);
  EXPECT_EQ(out.status, 204);
  // The clearing cookie repeats the name and path of the original, since a browser replaces a
  // cookie only when these agree. Max-Age=0 makes it drop the cookie at once.
  EXPECT_EQ(out.Header("Set-Cookie"), "zorv_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  // The old cookie is sent again by hand, which a browser would no longer do. The 401 shows that
  // the session ended on the server and not merely in the browser.
  Reply gone = srv.Get("/api/security/sessions", session);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, "{\"error\":\"authentication required\"}\n");
  EXPECT_EQ(srv.Get("/api/auth/me", session).body, "{\"error\":\"not authenticated\"}\n");

  // A password sign-in opens a new session.
  Reply login = srv.Post("/api/auth/login", Body("ada@example.org", testing::kFixedPassword));
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(srv.Get("/api/auth/me", CookieFrom(login)).status, 200);
}

TYPED_TEST(AuthAPITest, RefusesBadSetUps) {
  auto srv = TestServer::Start(this->Config());
  // The NUL case gives its length, 15 characters of address plus the NUL and the x, because a
  // string built from the bare literal would end at the NUL. The last password has twelve letters,
  // so it passes the check of the length and is refused as a common one, in spite of its capital
  // and the spaces around it.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"{\"email\":\"ada@example.org\"", 400, "{\"error\":\"invalid request body\"}\n"},
      {"{\"email\":\"ada@example.org\",\"password\":\"x\",\"name\":\"Ada\"}", 400,
       "{\"error\":\"invalid request body\"}\n"},
      {Body("not an address", testing::kFixedPassword), 400, "{\"error\":\"invalid email address\"}\n"},
      {Body("Ada <ada@example.org>", testing::kFixedPassword), 400, "{\"error\":\"invalid email address\"}\n"},
      {Body(std::string("ada@example.org\0x", 17), testing::kFixedPassword), 400,
       "{\"error\":\"invalid request body\"}\n"},
      {Body("ada@example.org", "too short"), 400,
       "{\"error\":\"password must be at least 12 characters\",\"code\":\"password_too_short\"}\n"},
      {Body("ada@example.org", " Unbelievable "), 400,
       "{\"error\":\"that password is on the list of the most common passwords; choose something less "
       "guessable\",\"code\":\"password_common\"}\n"},
  };
  // Set-up shares a burst of ten requests with sign-in. These seven stay below it; a list grown
  // past ten could meet a 429 instead of the expected answer.
  for (const auto& c : cases) {
    Reply r = srv.Post("/api/auth/setup", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // No refusal leaves a user behind. Had one case created an account, the cases after it would
  // have been told that the instance is already set up.
  EXPECT_EQ(this->Count("SELECT count(*) FROM users"), 0);
}

// One engine would cut the address at the NUL and the other keep it whole:
// an address holding one is refused, and never signs anyone in.
TYPED_TEST(AuthAPITest, RefusesAnAddressHoldingANul) {
  auto srv = TestServer::Start(this->Config());
  ASSERT_EQ(srv.Post("/api/auth/setup", Body("ada@example.org", testing::kFixedPassword)).status, 200);
  // The length of 23 is 15 for the address, one for the NUL and seven for the rest. The password
  // is right, so an address cut at the NUL would sign Ada in.
  Reply r = srv.Post("/api/auth/login", Body(std::string("ada@example.org\0garbage", 23), testing::kFixedPassword));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"invalid request body\"}\n");
  EXPECT_TRUE(CookieFrom(r).empty());
}

TYPED_TEST(AuthAPITest, RacingSetUpsMakeOneAdministrator) {
  auto srv = TestServer::Start(this->Config());
  std::vector<std::future<int>> racers;
  for (int i = 0; i < 4; ++i) {
    // The async policy gives each request a thread of its own. Under the default policy the calls
    // may wait until get() and then run one after the other, without any race. The index is
    // captured by value because the loop goes on changing it.
    racers.push_back(std::async(std::launch::async, [&srv, i] {
      return srv.Post("/api/auth/setup", Body("admin" + std::to_string(i) + "@example.org", testing::kFixedPassword))
          .status;
    }));
  }
  std::vector<int> statuses;
  for (auto& r : racers) statuses.push_back(r.get());
  // Which request wins is open, so the statuses are compared without regard to order.
  EXPECT_THAT(statuses, ::testing::UnorderedElementsAre(200, 403, 403, 403));
  EXPECT_EQ(this->Count("SELECT count(*) FROM users"), 1);
}

TYPED_TEST(AuthAPITest, RecordsFailedSignInsAndLimitsThem) {
  auto srv = TestServer::Start(this->Config());
  ASSERT_EQ(srv.Post("/api/auth/setup", Body("ada@example.org", testing::kFixedPassword)).status, 200);

  Reply wrong = srv.Post("/api/auth/login", Body("ada@example.org", "not the password at all"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "{\"error\":\"invalid email or password\"}\n");
  // The history keeps apart what both answers report as 401: a wrong password is stored with the
  // user it was tried on, an unknown address without any user.
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE outcome = 'password_failed' AND user_id IS NOT NULL"),
            1);
  EXPECT_EQ(srv.Post("/api/auth/login", Body("nobody@example.org", "whatever")).status, 401);
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE outcome = 'unknown_account' AND user_id IS NULL"),
            1);

  // Set-up and two sign-ins took three of the burst of ten; the eleventh is
  // refused (each at an address of its own, below the bound per address).
  for (int i = 3; i < 10; ++i) {
    EXPECT_EQ(srv.Post("/api/auth/login", Body("nobody" + std::to_string(i) + "@example.org", "whatever")).status, 401)
        << i;
  }
  // The password is right this time, so the 429 shows that the limit applies whatever the
  // password.
  Reply limited = srv.Post("/api/auth/login", Body("ada@example.org", testing::kFixedPassword));
  EXPECT_EQ(limited.status, 429);
  EXPECT_THAT(limited.body, HasSubstr("\"code\":\"rate_limited\""));
  // The number of seconds depends on how long the requests above took, so only its form is
  // checked: a whole number of at least one.
  EXPECT_TRUE(std::regex_match(limited.Header("Retry-After"), std::regex("[1-9][0-9]*"))) << limited.Header("Retry-After");
  EXPECT_EQ(srv.Get("/api/auth/session").status, 401) << "the session state is not limited";
}

// The answer of a sign-in to an address whose sign-ins wait N seconds.
std::string WaitAnswer(const std::string& seconds) {
  // The code signin_paused belongs to sign-ins that meet a wait already running. The guess that
  // starts the wait is answered with wrong_password_paused instead.
  return "{\"error\":\"sign-ins to this account are paused after several wrong passwords; try again in " + seconds +
         " seconds\",\"code\":\"signin_paused\"}\n";
}

// Guesses at one member's password, each naming another client address
// through the (trusted) loopback proxy, as any device of a home network may:
// five are checked and the rest wait, the right password too; the fifth says
// that the wait begins, the wait is in the household's sign-in history, and
// once it is over the owner signs in.
TYPED_TEST(AuthAPITest, GuessesFromManyAddressesAgainstOneMemberAreBounded) {
  auto srv = TestServer::Start(this->Config());
  // The server reads this clock on its own threads while the test moves it, hence the atomic.
  // Between the moves time stands still, so the waits below can be compared to the exact second.
  std::atomic<int64_t> now{platform::Timestamp::Now().micros};
  srv.App().authService->SetClock([&now] { return platform::Timestamp{now.load()}; });
  Headers admin = CookieFrom(srv.Post("/api/auth/setup", Body("ada@example.org", testing::kFixedPassword)));
  ASSERT_FALSE(admin.empty());
  int client = 0;
  // A new client address for each call keeps the limit per client out of the way, so that only the
  // count per account is at work. The calls below bring the last part to 161, and it must not pass
  // 255 to stay a valid address.
  auto login = [&](const std::string& email, const std::string& password) {
    ++client;
    return srv.Post("/api/auth/login", Body(email, password),
                    {{"X-Forwarded-For", "203.0.113." + std::to_string(client)}});
  };

  int checked = 0, waited = 0;
  for (int i = 1; i <= 150; ++i) {
    Reply r = login("ada@example.org", "guess number " + std::to_string(i));
    // The answer is told apart by its body as well as its status, so any other kind of refusal
    // ends in the last branch and fails the test.
    if (r.status == 401 && r.body == "{\"error\":\"invalid email or password\"}\n") {
      ++checked;
    } else if (r.status == 429 && i == 5) {
      EXPECT_EQ(r.Header("Retry-After"), "60");
      EXPECT_EQ(r.body,
                "{\"error\":\"invalid email or password; after several wrong passwords, sign-ins to this account are "
                "paused for 60 seconds\",\"code\":\"wrong_password_paused\"}\n");
    } else if (r.status == 429) {
      ++waited;
      EXPECT_EQ(r.Header("Retry-After"), "60") << i;
      EXPECT_EQ(r.body, WaitAnswer("60")) << i;
    } else {
      ADD_FAILURE() << i << ": " << r.status << " " << r.body;
    }
  }
  // The fifth guess is checked too, but it is answered with 429 and counted in neither variable: 4
  // + 1 + 145 = 150.
  EXPECT_EQ(checked, 4);
  EXPECT_EQ(waited, 145);
  // The right password, and the address written otherwise, wait the same;
  // so does an address without an account.
  for (const std::string email : {"ada@example.org", " Ada@Example.ORG "}) {
    Reply right = login(email, testing::kFixedPassword);
    EXPECT_EQ(right.status, 429) << email;
    EXPECT_EQ(right.body, WaitAnswer("60")) << email;
    EXPECT_TRUE(CookieFrom(right).empty()) << email;
  }
  // Five guesses start the wait for an address without an account as well. The sixth reads the
  // same as for Ada, so the pause does not tell whether an account exists.
  for (int i = 0; i < 5; ++i) login("nobody@example.org", "guess");
  EXPECT_EQ(login("nobody@example.org", "guess").body, WaitAnswer("60"));

  // Only the five checked guesses are stored as failed passwords. The waiting ones and the right
  // passwords sent during the wait add none.
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE outcome = 'password_failed'"), 5);
  // The pause is stored once, with the client address of the fifth guess, which started it. The
  // condition on user_id leaves out the address without an account.
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE outcome = 'signin_paused' AND user_id IS NOT NULL "
                        "AND ip = '203.0.113.5'"),
            1);
  Reply history = srv.Get("/api/users/signins", admin);
  EXPECT_EQ(history.status, 200);
  EXPECT_THAT(history.body, HasSubstr("\"outcome\":\"signin_paused\",\"emailGiven\":\"ada@example.org\""));

  // After 59 of the 60 seconds one is left, as Retry-After says. One second more lands exactly on
  // the end of the wait, and the sign-in is let through at that moment. The clock counts
  // microseconds, so the durations are converted first.
  now += std::chrono::microseconds(59s).count();
  Reply early = login("ada@example.org", testing::kFixedPassword);
  EXPECT_EQ(early.status, 429);
  EXPECT_EQ(early.Header("Retry-After"), "1");
  now += std::chrono::microseconds(1s).count();
  Reply owner = login("ada@example.org", testing::kFixedPassword);
  EXPECT_EQ(owner.status, 200) << owner.body;
  // The session works on an ordinary route, so the sign-in after the wait is a complete one.
  EXPECT_EQ(srv.Get("/api/accounts", CookieFrom(owner)).status, 200);
  // The right password forgot the failures: the next wrong one is checked.
  EXPECT_EQ(login("ada@example.org", "one more guess").status, 401);
}

// The browser's marks of earlier sign-ins, as a Cookie header ("" when the
// answer sets none).
std::string KnownFrom(const Reply& r) {
  // The session cookie and the mark are separate Set-Cookie headers, so all headers are searched
  // instead of the first one of that name. Cutting at the first semicolon drops the attributes and
  // leaves name=value, which can be sent back as it is.
  for (const auto& [k, v] : r.headers) {
    if (platform::testing::SameHeaderName(k, "Set-Cookie") && v.starts_with("zorv_known=")) return v.substr(0, v.find(';'));
  }
  return {};
}

// A stranger keeps the member's address waiting; the member's own browser,
// which signed in before, still signs in with the right password and gives
// the stranger no fresh count, while a new browser waits. Wrong passwords
// from that browser are bounded too: after three it waits like any other.
TYPED_TEST(AuthAPITest, ABrowserThatSignedInBeforeKeepsSigningInWhileStrangersGuess) {
  auto srv = TestServer::Start(this->Config());
  std::atomic<int64_t> now{platform::Timestamp::Now().micros};
  srv.App().authService->SetClock([&now] { return platform::Timestamp{now.load()}; });
  Reply setup = srv.Post("/api/auth/setup", Body("ada@example.org", testing::kFixedPassword));
  std::string known = KnownFrom(setup);
  // Set-up counts as a first sign-in of this browser: its answer already carries a mark.
  ASSERT_TRUE(std::regex_match(known, std::regex(R"(zorv_known=[A-Za-z0-9_-]{22}\.\d+\.[A-Za-z0-9_-]{43})"))) << known;
  int client = 0;
  // Without the second argument the request comes from a browser with no mark. The client address
  // changes either way, so the mark is the only thing by which the server can know the browser
  // again.
  auto login = [&](const std::string& password, const std::string& cookie = "") {
    Headers h{{"X-Forwarded-For", "203.0.113." + std::to_string(++client)}};
    if (!cookie.empty()) h.push_back({"Cookie", cookie});
    return srv.Post("/api/auth/login", Body("ada@example.org", password), h);
  };
  // Five wrong passwords start the wait for this address. The mark was issued before that and is
  // not sent here.
  for (int i = 0; i < 5; ++i) login("stranger's guess");
  EXPECT_EQ(login(testing::kFixedPassword).status, 429) << "a new browser waits";

  for (int i = 0; i < 3; ++i) {
    Reply owner = login(testing::kFixedPassword, known);
    ASSERT_EQ(owner.status, 200) << owner.body;
    EXPECT_FALSE(CookieFrom(owner).empty());
    // Each sign-in hands out a mark again, and the newest one is carried on, as a browser would do
    // it.
    known = KnownFrom(owner);
    ASSERT_FALSE(known.empty());
  }
  // Replaces the last character by one that is sure to differ: an A becomes a B, anything else an
  // A. The length and the rest of the mark stay as they were.
  Reply altered = login(testing::kFixedPassword, known.substr(0, known.size() - 1) + (known.back() == 'A' ? "B" : "A"));
  EXPECT_EQ(altered.status, 429) << "an altered mark is no mark";

  // The owner's sign-ins started no fresh count: after the wait one guess is
  // checked, and it starts the next wait at once.
  now += std::chrono::microseconds(60s).count();
  // Had the owner's sign-ins cleared the count, this guess would be the first of a new five and
  // answer 401. Instead it starts a wait twice as long as the one before, 120 seconds after 60.
  Reply next = login("stranger's guess");
  EXPECT_EQ(next.status, 429);
  EXPECT_THAT(next.body, HasSubstr("\"code\":\"wrong_password_paused\""));
  EXPECT_EQ(next.Header("Retry-After"), "120");

  // Three wrong passwords from the marked browser are checked; then it is a
  // stranger, and the address waits.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("a typo", known).status, 401) << i;
  // The clock has not moved since the wait of 120 seconds began, so the marked browser, now
  // treated like any other, is told the full time.
  Reply spent = login(testing::kFixedPassword, known);
  EXPECT_EQ(spent.status, 429);
  EXPECT_EQ(spent.body, WaitAnswer("120"));
  // The three rows are the owner's sign-ins with the mark. Set-up adds none, nor do the right
  // passwords that were turned away.
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE outcome = 'password_ok'"), 3);
}

// The bound's memory, shrunk to two addresses: made-up addresses make room
// for each other but never push out a member's count, and once only members
// are left a new address waits.
TYPED_TEST(AuthAPITest, MadeUpAddressesNeverPushOutAMembersCount) {
  auto srv = TestServer::Start(this->Config());
  auto& svc = *srv.App().authService;
  // Only the number of entries is set; the other fields of the policy keep their defaults, so a
  // wait still begins at the fifth wrong password.
  svc.SetSigninBound(platform::FailureBound::Policy{.max_entries = 2});
  ASSERT_EQ(srv.Post("/api/auth/setup", Body("ada@example.org", testing::kFixedPassword)).status, 200);
  // Bob is added through the service itself, so that a second member's address is there to compete
  // for the two entries.
  testing::NewMember(svc, this->ctx_, "bob@example.org");
  int client = 0;
  auto login = [&](const std::string& email) {
    return srv.Post("/api/auth/login", Body(email, "a guess"),
                    {{"X-Forwarded-For", "203.0.113." + std::to_string(++client)}});
  };
  // Ada's first failure takes one of the two entries, which leaves a single one for the made-up
  // addresses to replace each other in.
  EXPECT_EQ(login("ada@example.org").status, 401);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("nobody" + std::to_string(i) + "@example.org").status, 401) << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("ada@example.org").status, 401) << i;
  // One failure before the made-up addresses, three after them and this one make five. If her
  // entry had been pushed out, the count would stand at four and the answer would be 401.
  EXPECT_THAT(login("ada@example.org").body, HasSubstr("\"code\":\"wrong_password_paused\""));

  // Bob's failure takes over the entry of the last made-up address. Both entries now belong to
  // members, and neither gives way to the next newcomer.
  EXPECT_EQ(login("bob@example.org").status, 401);
  // The first guess at this address already waits: with no entry free its failures could not be
  // counted, so it is turned away instead of checked.
  Reply full = login("nobody@example.org");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, WaitAnswer("60"));
}

// 150 guesses from as many addresses of one IPv6 /64, through the trusted
// loopback proxy, each at an address typed of its own: the sign-in limiter
// counts the /64 as one client, so no more than its burst of ten is checked.
TYPED_TEST(AuthAPITest, GuessesFromOneIPv6NetworkShareOneSignInLimit) {
  // The clock is handed over while the server is being built, so the limiter runs on it too. It
  // stands still, and so the burst cannot fill up again during the 150 requests, however slow the
  // machine is.
  std::atomic<int64_t> now{platform::Timestamp::Now().micros};
  api::RunOptions opts;
  opts.build.clock = [&now] { return platform::Timestamp{now.load()}; };
  auto srv = TestServer::Start(this->Config(), opts);
  int checked = 0, limited = 0;
  for (int i = 1; i <= 150; ++i) {
    // The first four groups, 2001:db8:5:9, are the /64 and stay the same; the others change with
    // i, so that i = 1 gives 2001:db8:5:9:1:3:7:b. A new email each time keeps the count per
    // account from stepping in.
    Reply r = srv.Post("/api/auth/login", Body(fmt::format("guess{}@example.org", i), "some password or other"),
                       {{"X-Forwarded-For", fmt::format("2001:db8:5:9:{:x}:{:x}:{:x}:{:x}", i, i * 3, i * 7, i * 11)}});
    checked += r.status == 401 ? 1 : 0;
    limited += r.status == 429 ? 1 : 0;
  }
  // 10 and 140 add up to all 150 requests, so no request got any other status.
  EXPECT_EQ(checked, 10);
  EXPECT_EQ(limited, 140);
  // A request stopped by the limiter leaves no row in the history; only the ten that were checked
  // do.
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE outcome = 'unknown_account'"), 10);
  // Another /64 is another client.
  EXPECT_EQ(srv.Post("/api/auth/login", Body("guess@example.org", "some password or other"),
                     {{"X-Forwarded-For", "2001:db8:5:a::1"}})
                .status,
            401);
}

// A sign-out that cannot remove its session: on SQLite the disk is full, on
// PostgreSQL the delete fails as a full disk makes it fail (disk_full). The
// answer is that failure, not 204, and the cookie stays, so that the member
// can sign out again; once there is room the sign-out ends the session for
// good, also after a restart, while a session not signed out outlives it.
TYPED_TEST(AuthAPITest, SignOutThatCannotRemoveTheSessionAnswersTheFailure) {
  // Engaged for SQLite only, and the lambda below uses that to tell the engines apart.
  std::optional<dbtest::FullDisk> disk;
  if (this->kEngine == db::Engine::SQLite) disk.emplace();  // before the server opens the database
  // Switches the failure on and off. On PostgreSQL that means creating and dropping a trigger that
  // raises disk_full on each delete from sessions, so only the removal of a session fails. The
  // function itself stays behind after the drop, which CREATE OR REPLACE tolerates on a second
  // call.
  auto fill = [&](bool full) {
    if (disk) return disk->SetFull(full);
    if (!full) return this->Exec("DROP TRIGGER full_disk ON sessions");
    this->Exec(
        "CREATE OR REPLACE FUNCTION full_disk() RETURNS trigger LANGUAGE plpgsql AS "
        "'BEGIN RAISE EXCEPTION ''could not extend file'' USING ERRCODE = ''disk_full''; END'");
    this->Exec("CREATE TRIGGER full_disk BEFORE DELETE ON sessions FOR EACH ROW EXECUTE FUNCTION full_disk()");
  };
  // Declared outside the block because both cookies have to outlive the first server: the second
  // one is asked about them after the restart.
  Headers leaving, staying;
  {
    auto srv = TestServer::Start(this->Config());
    leaving = CookieFrom(srv.Post("/api/auth/setup", Body("ada@example.org", testing::kFixedPassword)));
    staying = CookieFrom(srv.Post("/api/auth/login", Body("ada@example.org", testing::kFixedPassword)));
    ASSERT_FALSE(leaving.empty());
    ASSERT_FALSE(staying.empty());

    // Storage is full for this single sign-out only. It is released before the checks, since the
    // requests that follow have to be able to write.
    fill(true);
    Reply refused = srv.Post("/api/auth/logout", "", leaving);
    fill(false);
    EXPECT_EQ(refused.status, 507);
    EXPECT_EQ(refused.body, "{\"error\":\"storage is full\"}\n");
    // Clearing the cookie here would leave the browser signed out while the session lives on, with
    // no way to end it from there.
    EXPECT_FALSE(refused.HasHeader("Set-Cookie")) << "the cookie stays";
    EXPECT_EQ(srv.Get("/api/accounts", leaving).status, 200) << "still signed in, as the answer says";

    Reply out = srv.Post("/api/auth/logout", "", leaving);
    EXPECT_EQ(out.status, 204);
    EXPECT_EQ(out.Header("Set-Cookie"), "zorv_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
    EXPECT_EQ(srv.Get("/api/accounts", leaving).status, 401);
  }
  // The first server is gone with the block above, so this one knows only the sessions in the
  // database. The removed one must not come back, and the untouched one must still be valid.
  auto restarted = TestServer::Start(this->Config());
  EXPECT_EQ(restarted.Get("/api/accounts", leaving).status, 401);
  EXPECT_EQ(restarted.Get("/api/auth/session", leaving).status, 401);
  EXPECT_EQ(restarted.Get("/api/accounts", staying).status, 200);
}

TYPED_TEST(AuthAPITest, EndsIdleSessionsAndOtherSessionsOnPasswordChange) {
  auto srv = TestServer::Start(this->Config());
  // Two sessions of the same user, one from set-up and one from a sign-in, stand for two browsers.
  Headers first = CookieFrom(srv.Post("/api/auth/setup", Body("ada@example.org", testing::kFixedPassword)));
  Headers second = CookieFrom(srv.Post("/api/auth/login", Body("ada@example.org", testing::kFixedPassword)));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  Reply state = srv.Get("/api/auth/session", first);
  EXPECT_EQ(state.status, 200);
  EXPECT_THAT(state.body, HasSubstr("\"idleExpiresAt\":"));
  Reply list = srv.Get("/api/security/sessions", first);
  // Each session is one flat object in the list, so the number of opening braces is the number of
  // sessions.
  EXPECT_EQ(std::count(list.body.begin(), list.body.end(), '{'), 2) << list.body;
  EXPECT_THAT(list.body, HasSubstr("\"current\":true"));
  EXPECT_THAT(list.body, HasSubstr("\"current\":false"));

  // A wrong current password answers 400 and not 401, as the session itself is valid; the same
  // cookie is used again for the next request.
  Reply wrong = srv.Post("/api/security/password", "{\"current\":\"nope\",\"new\":\"another long password\"}", first);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "{\"error\":\"the current password is not right\",\"code\":\"password_wrong\"}\n");
  Reply changed = srv.Post(
      "/api/security/password",
      std::string("{\"current\":\"") + testing::kFixedPassword + "\",\"new\":\"another long password\"}", first);
  EXPECT_EQ(changed.status, 204);
  // Changing the password ends the user's other sessions but keeps the one that asked for it, so
  // only the second cookie stops working.
  EXPECT_EQ(srv.Get("/api/security/sessions", second).status, 401) << "the other browser is signed out";
  EXPECT_EQ(srv.Get("/api/security/sessions", first).status, 200) << "the changing browser stays";
  EXPECT_EQ(srv.Post("/api/auth/login", Body("ada@example.org", "another long password")).status, 200);

  // Idle longer than SESSION_IDLE: refused, and the session is gone.
  this->Exec(this->kEngine == db::Engine::Postgres
                 ? "UPDATE sessions SET last_seen_at = now() - interval '1 hour'"
                 : "UPDATE sessions SET last_seen_at = strftime('%Y-%m-%d %H:%M:%f', 'now', '-1 hour')");
  // The stored time was moved back by an hour instead of waiting. Each engine needs its own SQL
  // for that, as SQLite gets the time as text.
  Reply idle = srv.Get("/api/security/sessions", first);
  EXPECT_EQ(idle.status, 401);
  EXPECT_EQ(idle.body, "{\"error\":\"authentication required\"}\n");
  EXPECT_EQ(srv.Get("/api/auth/session", first).status, 401);
}

TYPED_TEST(AuthAPITest, AsksForTheSecondStepOfAUserWithAFactor) {
  auto srv = TestServer::Start(this->Config());
  // Ada with a stored hash of testing::kFixedPassword: this case is about the sign-in.
  testing::SetUpWithHash(*srv.App().authService, this->ctx_, "ada@example.org", testing::kFixedPasswordHash);
  // Ada is the only user, so selecting from users adds exactly one factor. The second step is
  // never answered here, so the secret does not have to be a real one.
  this->Exec("INSERT INTO user_second_factors (id, user_id, kind, secret) SELECT '" + platform::Uuid::New().String() +
             "', id, 'totp', 'sealed' FROM users");
  Reply login = srv.Post("/api/auth/login", Body("ada@example.org", testing::kFixedPassword));
  // The password is right and the status is still 401: until the second step is done nobody is
  // signed in, and the body tells the client which methods it can offer.
  EXPECT_EQ(login.status, 401);
  EXPECT_THAT(login.body, ::testing::StartsWith("{\"needsSecondFactor\":true,\"methods\":[\"totp\"],\"emailSent\":false,"
                                               "\"expiresAt\":"));
  EXPECT_THAT(login.Header("Set-Cookie"), ::testing::StartsWith("zorv_pending="));
  EXPECT_TRUE(CookieFrom(login).empty()) << "no session before the second step";
}

TYPED_TEST(AuthAPITest, HoldsBackAPasswordUserWhoMustEnrolASecondFactor) {
  config::Config cfg = this->Config();
  // Set before the server starts, as the server gets its configuration at the start.
  cfg.Hardening.SecondFactorRequired = true;
  auto srv = TestServer::Start(cfg);
  Headers session = CookieFrom(srv.Post("/api/auth/setup", Body("ada@example.org", testing::kFixedPassword)));
  // /me stays open to the held-back user, since the client learns from it that a factor has to be
  // enrolled.
  EXPECT_THAT(srv.Get("/api/auth/me", session).body, HasSubstr("\"secondFactorRequired\":true"));
  Reply held = srv.Get("/api/security/sessions", session);
  // The answer is 403 rather than 401 because the session is valid; signing in again would not
  // help.
  EXPECT_EQ(held.status, 403);
  EXPECT_EQ(held.body,
            "{\"error\":\"this server requires a second factor; enrol one to continue\",\"code\":"
            "\"second_factor_required\"}\n");
}

TYPED_TEST(AuthAPITest, EverySessionRouteNeedsASessionBeforeAnythingElse) {
  auto srv = TestServer::Start(this->Config());
  // The malformed job ids are there on purpose. If the id were read before the session was
  // checked, these routes would complain about the id instead of answering 401.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/jobs/not-an-id"},
           {"POST", "/api/jobs/not-an-id/cancel"},
           {"GET", "/api/security/sessions"},
           {"DELETE", "/api/security/sessions/others"},
           {"POST", "/api/security/password"}}) {
    // A cookie with a token that belongs to no session is treated like no cookie at all.
    Reply r = srv.Do(method, path, "", {{"Cookie", "zorv_session=unknown"}});
    EXPECT_EQ(r.status, 401) << method << " " << path;
    EXPECT_EQ(r.body, "{\"error\":\"authentication required\"}\n") << method << " " << path;
  }
}

TYPED_TEST(AuthAPITest, DesktopModeServesTheLocalUserWithoutSignIn) {
  config::Config cfg = this->Config();
  cfg.AppMode = config::Mode::Desktop;
  auto srv = TestServer::Start(cfg);
  // Starting in desktop mode is enough to create the administrator, who has no password, together
  // with a household and a book. No request has been made yet.
  EXPECT_EQ(this->Count("SELECT count(*) FROM users WHERE role = 'admin' AND password_hash IS NULL"), 1);
  EXPECT_EQ(this->Count("SELECT count(*) FROM households WHERE name = 'My household'"), 1);
  EXPECT_EQ(this->Count("SELECT count(*) FROM books WHERE name = 'My Book'"), 1);

  Reply me = srv.Get("/api/auth/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_THAT(me.body, HasSubstr("\"role\":\"admin\""));
  EXPECT_THAT(me.body, HasSubstr("\"signInMethod\":\"desktop\""));
  // There are no sessions to manage in this mode, so the list does not exist, and the state of the
  // session is an empty 204 instead of the 401 a server gives.
  EXPECT_EQ(srv.Get("/api/security/sessions").status, 404);
  EXPECT_EQ(srv.Get("/api/auth/session").status, 204);
  // The id is well formed but belongs to no job, so this 404 comes from the lookup, where a server
  // without a session cookie would have stopped at 401.
  EXPECT_EQ(srv.Get("/api/jobs/" + platform::Uuid::New().String()).status, 404) << "past the session check";
  for (const std::string path : {"/api/auth/login", "/api/auth/setup", "/api/auth/logout"}) {
    // The body is a valid one, so the 404 is due to the missing route and not to the input.
    Reply r = srv.Post(path, Body("ada@example.org", testing::kFixedPassword));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "{\"error\":\"not found\"}\n") << path;
  }
  EXPECT_THAT(srv.Get("/api/auth/config").body, HasSubstr("\"setupRequired\":false"));
}

// The sign-in helpers other packages' API tests use.
TYPED_TEST(AuthAPITest, TestServerSignsMembersInThroughRealSessions) {
  auto srv = TestServer::Start(this->Config());
  // SignIn keeps the cookie in the test server, which is why the requests below are Ada's without
  // passing any header.
  auto ada = srv.SignIn("ada@example.org");
  EXPECT_THAT(srv.Get("/api/auth/me").body, HasSubstr("\"email\":\"ada@example.org\",\"role\":\"admin\""));
  EXPECT_EQ(this->Count("SELECT count(*) FROM books WHERE name = 'My Book' AND id = '" + ada.who.BookID.String() + "'"),
            1);
  // Without an address a different member is signed in and takes Ada's place as the default for
  // later requests.
  auto bob = srv.SignIn();
  EXPECT_NE(bob.who.ID, ada.who.ID);
  EXPECT_THAT(srv.Get("/api/auth/me", ada.cookie).body, HasSubstr("ada@example.org")) << "an explicit cookie wins";
  srv.SignOut();
  EXPECT_EQ(srv.Get("/api/security/sessions").status, 401);
  // Signs in a member who already exists, so Ada is back with the account she had before.
  srv.SignInAs(ada.who);
  EXPECT_THAT(srv.Get("/api/auth/me").body, HasSubstr("ada@example.org"));
}

TYPED_TEST(AuthAPITest, SweepsExpiredSessionsOnceTheServerStarts) {
  const std::string household = platform::Uuid::New().String();
  const std::string user = platform::Uuid::New().String();
  // The rows are written before the server starts, so that the sweep at its start finds them. The
  // household comes first, as the user refers to it.
  this->Exec("INSERT INTO households (id, name) VALUES ('" + household + "', 'h')");
  this->Exec("INSERT INTO users (id, household_id, email, role, status) VALUES ('" + user + "', '" + household +
             "', 'ada@example.org', 'admin', 'active')");
  // Both sessions expired in 2020 and belong to one user. The agent doubles as the token hash,
  // which keeps the two hashes different.
  for (std::string agent : {"browser", "phone"}) {
    this->Exec("INSERT INTO sessions (id, user_id, token_hash, expires_at, user_agent) VALUES ('" +
               platform::Uuid::New().String() + "', '" + user + "', '" + agent + "', '2020-01-01 00:00:00.000', '" +
               agent + "')");
  }
  auto srv = TestServer::Start(this->Config());
  const std::string swept = "msg=\"security sweep\" sessions=1 remembered=0 signin_attempts=0";
  // The sweep runs after the start, so its log line is awaited before the rows are counted.
  // Counting at once could still find both.
  platform::testing::WaitUntil([&] { return srv.Log().find(swept) != std::string::npos; });
  EXPECT_THAT(srv.Log(), HasSubstr(swept));
  // One of the two expired sessions is left. The first count shows that it is the phone's, the
  // second that there is no other.
  EXPECT_EQ(this->Count("SELECT count(*) FROM sessions WHERE user_agent = 'phone'"), 1);
  EXPECT_EQ(this->Count("SELECT count(*) FROM sessions"), 1);
}

}  // namespace
}  // namespace zorv::auth
