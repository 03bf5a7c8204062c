// Second factors, the sign-in code step, recovery codes, remembered browsers,
// the sign-in history and e-mail changes over real HTTP, on both engines, with
// mail caught by an SMTP server on loopback.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cmd/api/app.hpp"
#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/auth/service.hpp"
#include "internal/auth/testing.hpp"
#include "internal/platform/mail/capture.hpp"
#include "internal/platform/totp/totp.hpp"

namespace zorv::auth {
namespace {

using api::testing::Headers;
using api::testing::TestConfig;
using api::testing::TestServer;
using platform::Timestamp;
using platform::testing::CapturedMessage;
using platform::testing::Reply;
using platform::testing::SMTPCapture;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::HasSubstr;

// Ada's password (the fixture stores its hash instead of setting it).

std::string Credentials(std::string_view email, std::string_view password = testing::kFixedPassword) {
  // Body of a login request. The password defaults to the one SetUpAda gives Ada, so a case names
  // a password only when it wants a different one.
  return boost::json::serialize(boost::json::object{{"email", email}, {"password", password}});
}

// Serves the enrolment confirmations as well as the sign-in code step; only the sign-in cases ask
// for the browser to be remembered.
std::string CodeBody(std::string_view code, bool remember = false) {
  return boost::json::serialize(boost::json::object{{"code", code}, {"remember", remember}});
}

boost::json::value Json(const Reply& r) { return boost::json::parse(r.body); }

// The cookies a reply sets: name -> value (empty for a cleared one).
std::map<std::string, std::string> SetCookies(const Reply& r) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : r.headers) {
    if (!platform::testing::SameHeaderName(k, "Set-Cookie")) continue;
    // Attributes after the first semicolon are cut off: "a=1; Path=/" leaves "a=1", stored as a ->
    // 1. A cleared cookie "a=; Path=/" stays in the map with an empty value, which differs from a
    // cookie that was not set at all.
    std::string pair = v.substr(0, v.find(';'));
    out[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
  }
  return out;
}

// Joins all pairs into a single Cookie header, as a browser sends them: a -> 1 and b -> 2 become
// "a=1; b=2".
Headers Cookie(const std::map<std::string, std::string>& cookies) {
  std::string text;
  for (const auto& [name, value] : cookies) {
    if (!text.empty()) text += "; ";
    text += name + "=" + value;
  }
  return {{"Cookie", text}};
}

// The six digits of a mailed code.
std::string CodeIn(const CapturedMessage& m) {
  std::smatch match;
  // The match holds iterators into the searched string, so the body needs a name that outlives it.
  // Without a match the case is marked failed and an empty code is returned, so it goes on without
  // reading a missing group.
  std::string body = m.Body();
  EXPECT_TRUE(std::regex_search(body, match, std::regex("code is ([0-9]{6})\\."))) << body;
  return match.empty() ? std::string() : match[1].str();
}

// Fixture run once for each database engine. It owns the mail server and the clock, both of which
// the started server uses, so a TestServer must not outlive it. The cases keep theirs in a local
// variable, which is destroyed first.
template <class E>
class FactorsAPITest : public dbtest::EngineTest<E> {
 protected:
  // A server whose mail reaches `smtp_` and whose authentication clock is `now_`.
  TestServer Start(std::function<void(config::Config&)> adjust = {}) {
    config::Config cfg = TestConfig(*this->tdb_);
    cfg.SMTPHost = smtp_.Host();
    cfg.SMTPPort = smtp_.Port();
    cfg.SMTPFrom = "noreply@zorvane.test";
    // Authenticator secrets are sealed before they are stored, and BeginTOTP refuses to start
    // without a key.
    cfg.Hardening.AppSecretKey = "an application secret key of more than 32 bytes";
    // Runs after the defaults, so a case can override any of them.
    if (adjust) adjust(cfg);
    TestServer srv = TestServer::Start(cfg);
    // The service reads the clock anew at each call, so a change to now_ takes effect at once on
    // the running server and no case has to sleep.
    srv.App().authService->SetClock([this] { return Timestamp{now_.load()}; });
    return srv;
  }

  // A request to a route of the sign-in limiter, from an address of its own
  // behind the (trusted) loopback proxy, so that a test's many sign-ins never
  // meet the limit.
  Reply Public(const TestServer& srv, const std::string& path, const std::string& body, Headers h = {}) {
    h.emplace_back("X-Forwarded-For", "198.51.100." + std::to_string(++clients_));
    return srv.Post(path, body, h);
  }

  Timestamp Now() const { return Timestamp{now_.load()}; }
  void Advance(std::chrono::microseconds d) { now_ += d.count(); }
  // The authenticator code of `secret` at the test's clock, `steps` steps on.
  std::string TOTP(const std::string& secret, int steps = 0) {
    // A step is 30 seconds long, so steps = 1 gives the code of the next half minute and -1 that
    // of the one before.
    return platform::TOTPCode(secret, platform::TOTPStep(Now().TimePoint()) + steps, 6);
  }
  // Six digits that are no code of `secret` around the test's clock.
  std::string WrongTOTP(const std::string& secret) {
    // Tries 000000, 000001 and so on. At most three values are ruled out, the codes of the
    // previous, current and next step, so the loop ends by 000003 at the latest. A fixed wrong
    // code would now and then be right.
    for (int n = 0;; ++n) {
      std::string code = fmt::format("{:06d}", n);
      if (code != TOTP(secret, -1) && code != TOTP(secret) && code != TOTP(secret, 1)) return code;
    }
  }

  // Sets up the installation with Ada, whose password is testing::kFixedPassword, and
  // returns her session cookie. Her hash is stored as it is: the set-up route
  // has tests of its own, and deriving it would be most of a case's time.
  Headers SetUpAda(const TestServer& srv) {
    testing::Member ada =
        testing::SetUpWithHash(*srv.App().authService, this->ctx_, "ada@example.org", testing::kFixedPasswordHash);
    return Cookie({{"zorv_session", ada.token}});
  }

  // Enrols an authenticator for the session; returns its secret and the recovery codes.
  std::pair<std::string, std::vector<std::string>> EnrolTOTP(const TestServer& srv, const Headers& session) {
    // Confirming spends the code of the current step. A case that wants to sign in with an
    // authenticator code afterwards must first advance the clock by 30 seconds. The authenticator
    // also has to be the member's first factor, since a later one brings no recovery codes to
    // read.
    Reply begin = srv.Post("/api/security/factors/totp/begin", "", session);
    EXPECT_EQ(begin.status, 200) << begin.body;
    std::string secret(Json(begin).at("secret").as_string());
    Reply confirm = srv.Post("/api/security/factors/totp/confirm", CodeBody(TOTP(secret)), session);
    EXPECT_EQ(confirm.status, 200) << confirm.body;
    std::vector<std::string> codes;
    boost::json::value body = Json(confirm);
    for (const auto& c : body.at("recoveryCodes").as_array()) codes.emplace_back(c.as_string());
    return {secret, codes};
  }

  int64_t Count(const std::string& sql) {
    // Starts at -1, so a query that yields no row cannot pass for a count of 0.
    int64_t n = -1;
    this->DB().Query(this->ctx_, db::Statement("-- name: T :one\n" + sql + "\n"), {}, [&](db::RowReader& r) {
      n = r.GetInt64(0);
      return false;
    });
    return n;
  }
  void Exec(const std::string& sql) {
    this->DB().Exec(this->ctx_, db::Statement("-- name: T :exec\n" + sql + "\n"), {});
  }

  // Collects the messages that were delivered; cases can also tell it to hang up in the middle of
  // one or to refuse recipients.
  SMTPCapture smtp_;
  std::atomic<int> clients_{0};
  // Whole milliseconds, as SQLite keeps times.
  std::atomic<int64_t> now_{Timestamp::Now().micros / 1000 * 1000};
};
ZORV_ENGINE_TEST_SUITE(FactorsAPITest);

// Follows one authenticator from enrolment to the code step, then uses up a waiting sign-in by
// wrong codes and another by age.
TYPED_TEST(FactorsAPITest, AnAuthenticatorHoldsBackSignInUntilItsCodeAndCountsWrongCodes) {
  auto srv = this->Start();
  Headers ada = this->SetUpAda(srv);
  // The whole body is compared, which also shows that totpNeedsReenrolment is left out while it is
  // false.
  EXPECT_EQ(srv.Get("/api/security/factors", ada).body,
            "{\"totp\":false,\"email\":false,\"emailAvailable\":true,\"recoveryCodesLeft\":0,\"required\":false}\n");

  Reply begin = srv.Post("/api/security/factors/totp/begin", "", ada);
  ASSERT_EQ(begin.status, 200);
  std::string secret(Json(begin).at("secret").as_string());
  // 32 Base32 characters of five bits each make a secret of 160 bits.
  EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Z2-7]{32}"))) << secret;
  EXPECT_EQ(Json(begin).at("uri").as_string(),
            "otpauth://totp/Zorvane:ada@example.org?algorithm=SHA1&digits=6&issuer=Zorvane&period=30&secret=" + secret);
  // A wrong code must not end the enrolment: the same secret is confirmed a few lines below
  // without beginning again.
  Reply wrong = srv.Post("/api/security/factors/totp/confirm", CodeBody(this->WrongTOTP(secret)), ada);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "{\"error\":\"that code is not right\",\"code\":\"code_invalid\"}\n");
  // Kept in a variable because the same code is offered again at sign-in, where it must fail.
  const std::string enrolmentCode = this->TOTP(secret);
  Reply confirm = srv.Post("/api/security/factors/totp/confirm", CodeBody(enrolmentCode), ada);
  ASSERT_EQ(confirm.status, 200) << confirm.body;
  EXPECT_EQ(Json(confirm).at("recoveryCodes").as_array().size(), 10u);
  EXPECT_THAT(srv.Get("/api/security/factors", ada).body, HasSubstr("\"totp\":true"));
  EXPECT_THAT(srv.Get("/api/security/factors", ada).body, HasSubstr("\"recoveryCodesLeft\":10"));

  // The password alone now leads to the code step.
  Reply login = this->Public(srv, "/api/auth/login", Credentials("ada@example.org"));
  // A right password with a factor still answers 401. What tells it from a wrong password is the
  // body and the pending cookie, and no session cookie may come with it.
  EXPECT_EQ(login.status, 401);
  EXPECT_THAT(login.body, ::testing::StartsWith(
                              "{\"needsSecondFactor\":true,\"methods\":[\"totp\"],\"emailSent\":false,\"expiresAt\":"));
  auto cookies = SetCookies(login);
  ASSERT_TRUE(cookies.contains("zorv_pending"));
  EXPECT_FALSE(cookies.contains("zorv_session"));
  Headers pending = Cookie({{"zorv_pending", cookies["zorv_pending"]}});

  // The code that confirmed the enrolment is spent; wrong codes count down.
  std::vector<std::string> answers;
  answers.push_back(this->Public(srv, "/api/auth/login/code", CodeBody(enrolmentCode), pending).body);
  // The spent code above was the first miss and left 4 tries. Three wrong codes bring that to 3, 2
  // and 1, and the fourth, at i == 3, is the fifth miss and ends the sign-in.
  for (int i = 0; i < 4; ++i) {
    Reply r = this->Public(srv, "/api/auth/login/code", CodeBody(this->WrongTOTP(secret)), pending);
    EXPECT_EQ(r.status, 401);
    answers.push_back(r.body);
    auto set = SetCookies(r);
    if (i == 3) EXPECT_TRUE(set.contains("zorv_pending") && set["zorv_pending"].empty()) << "the reference is cleared";
  }
  EXPECT_THAT(answers, ::testing::ElementsAre(
                           "{\"error\":\"that code is not right\",\"code\":\"code_invalid\",\"triesLeft\":4}\n",
                           "{\"error\":\"that code is not right\",\"code\":\"code_invalid\",\"triesLeft\":3}\n",
                           "{\"error\":\"that code is not right\",\"code\":\"code_invalid\",\"triesLeft\":2}\n",
                           "{\"error\":\"that code is not right\",\"code\":\"code_invalid\",\"triesLeft\":1}\n",
                           "{\"error\":\"too many wrong codes; sign in again\",\"code\":\"too_many_tries\"}\n"));
  // The code of the next step has not been used, so the refusal comes from the ended sign-in and
  // not from the code.
  Reply after = this->Public(srv, "/api/auth/login/code", CodeBody(this->TOTP(secret, 1)), pending);
  EXPECT_EQ(after.body,
            "{\"error\":\"no sign-in is waiting for a code; sign in again\",\"code\":\"pending_invalid\"}\n");

  // A pending reference kept past its ten minutes.
  Reply again = this->Public(srv, "/api/auth/login", Credentials("ada@example.org"));
  this->Advance(minutes(10) + seconds(1));
  // The code is computed after the clock has moved and is therefore right for the new time; only
  // the age of the reference stands in its way.
  Reply late = this->Public(srv, "/api/auth/login/code", CodeBody(this->TOTP(secret)),
                            Cookie({{"zorv_pending", SetCookies(again)["zorv_pending"]}}));
  EXPECT_EQ(late.body, "{\"error\":\"that code has expired; sign in again\",\"code\":\"code_expired\"}\n");
  // One spent code and four wrong ones make five. The two attempts without a usable pending
  // sign-in are not recorded as failures of the factor.
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE outcome = 'factor_failed'"), 5);
}

// Takes one sign-in through the code step, then checks what may be used again: the code may not,
// the remembered browser may, and a recovery code counts once.
TYPED_TEST(FactorsAPITest, ARightCodeSignsInOnceAndARememberedBrowserSkipsTheStep) {
  auto srv = this->Start();
  Headers ada = this->SetUpAda(srv);
  auto [secret, recovery] = this->EnrolTOTP(srv, ada);
  // Each call signs in with the password and returns a fresh pending reference, because a
  // reference is cleared once its sign-in has succeeded.
  auto pendingFor = [&](const Headers& extra = {}) {
    Reply r = this->Public(srv, "/api/auth/login", Credentials("ada@example.org"), extra);
    EXPECT_EQ(r.status, 401);
    return Cookie({{"zorv_pending", SetCookies(r)["zorv_pending"]}});
  };

  // Enrolment spent the code of the current step, so the clock moves one step on to get a fresh
  // one.
  this->Advance(seconds(30));
  const std::string code = this->TOTP(secret);
  Headers step = pendingFor();
  step.emplace_back("User-Agent", "Firefox");
  // The code is sent with blanks around it and in its middle, so 123456 goes out as " 123 456 ",
  // and must be accepted like that. The second argument asks for the browser to be remembered.
  Reply in = this->Public(srv, "/api/auth/login/code",
                          CodeBody(" " + code.substr(0, 3) + " " + code.substr(3) + " ", true), step);
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_THAT(in.body, HasSubstr("\"email\":\"ada@example.org\""));
  auto cookies = SetCookies(in);
  EXPECT_TRUE(cookies.contains("zorv_pending") && cookies["zorv_pending"].empty()) << "the reference is cleared";
  // The token is "r." and the 52 Base32 characters of 32 random bytes.
  EXPECT_TRUE(std::regex_match(cookies["zorv_remember"], std::regex("r\\.[A-Z2-7]{52}"))) << cookies["zorv_remember"];
  EXPECT_EQ(srv.Get("/api/auth/me", Cookie({{"zorv_session", cookies["zorv_session"]}})).status, 200);

  // The same code on another sign-in within its step: refused.
  Reply replay = this->Public(srv, "/api/auth/login/code", CodeBody(code), pendingFor());
  EXPECT_EQ(replay.status, 401);
  EXPECT_THAT(replay.body, HasSubstr("code_invalid"));

  // The remembered browser signs in with the password alone.
  Headers remembered = Cookie({{"zorv_remember", cookies["zorv_remember"]}});
  EXPECT_EQ(this->Public(srv, "/api/auth/login", Credentials("ada@example.org"), remembered).status, 200);
  Reply list = srv.Get("/api/security/remembered", ada);
  ASSERT_EQ(Json(list).as_array().size(), 1u);
  // The name comes from the User-Agent header sent with the code step, not from the password step
  // before it.
  EXPECT_THAT(list.body, HasSubstr("\"userAgent\":\"Firefox\""));

  // A recovery code works once, whatever its case and hyphen.
  std::string typed = recovery[0];
  // Position 5 is the hyphen: abcde-fghij becomes abcdefghij here and ABCDEFGHIJ after the loop.
  typed.erase(5, 1);
  for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(this->Public(srv, "/api/auth/login/code", CodeBody(typed), pendingFor()).status, 200);
  // The same code in its original spelling is refused, so both spellings must lead to one stored
  // code. Nine of the ten are left.
  EXPECT_EQ(this->Public(srv, "/api/auth/login/code", CodeBody(recovery[0]), pendingFor()).status, 401);
  EXPECT_THAT(srv.Get("/api/security/factors", ada).body, HasSubstr("\"recoveryCodesLeft\":9"));
  // Only the successful use is recorded under this outcome; the refused second one is not.
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE outcome = 'recovery_used'"), 1);

  // Signing out elsewhere forgets the browser: the next sign-in asks for a code.
  EXPECT_EQ(srv.Delete("/api/security/sessions/others", ada).status, 204);
  // The browser still sends its old cookie, but the server no longer has a record for it.
  EXPECT_EQ(this->Public(srv, "/api/auth/login", Credentials("ada@example.org"), remembered).status, 401);
  EXPECT_EQ(srv.Get("/api/security/remembered", ada).body, "[]\n");
}

// Checks that taking a code is atomic across separate sign-ins: all four requests carry a right
// code, yet only one may win on either engine.
TYPED_TEST(FactorsAPITest, TwoSignInsPresentingOneCodeAtOnceGetOneSession) {
  auto srv = this->Start();
  Headers ada = this->SetUpAda(srv);
  std::string secret = this->EnrolTOTP(srv, ada).first;
  this->Advance(seconds(30));
  std::vector<Headers> pendings;
  // All four sign-ins are brought to the code step before any thread starts, so the threads
  // compete for the code alone. Each has its own pending reference, and what they share is the
  // member's authenticator.
  for (int i = 0; i < 4; ++i) {
    Reply r = this->Public(srv, "/api/auth/login", Credentials("ada@example.org"));
    pendings.push_back(Cookie({{"zorv_pending", SetCookies(r)["zorv_pending"]}}));
  }
  const std::string code = this->TOTP(secret);
  std::vector<std::future<int>> racers;
  for (const Headers& p : pendings) {
    // The reference p is copied into each thread, while srv and code are only borrowed. That works
    // because all results are collected before either goes out of scope.
    racers.push_back(std::async(std::launch::async, [this, &srv, &code, p] {
      return this->Public(srv, "/api/auth/login/code", CodeBody(code), p).status;
    }));
  }
  std::vector<int> statuses;
  for (auto& r : racers) statuses.push_back(r.get());
  // Which request wins is left to chance, so the order of the answers is not compared.
  EXPECT_THAT(statuses, ::testing::UnorderedElementsAre(200, 401, 401, 401));
}

// Runs the e-mail factor on a clock set by hand to exact distances from the login: 20.5 seconds
// for the resend pause, just over 2 minutes for the code's lifetime and 9 minutes for the end of
// the waiting sign-in.
TYPED_TEST(FactorsAPITest, AnEmailFactorMailsItsCodesAndPacesResends) {
  // Shorter than the ten minutes a sign-in waits, so a code can expire while its sign-in is still
  // open.
  auto srv = this->Start([](config::Config& cfg) { cfg.Hardening.SecondFactorEmailTTL = minutes(2); });
  Headers ada = this->SetUpAda(srv);
  ASSERT_EQ(srv.Post("/api/security/factors/email/begin", "", ada).status, 204);
  ASSERT_EQ(this->smtp_.Messages().size(), 1u);
  CapturedMessage enrol = this->smtp_.Messages()[0];
  EXPECT_EQ(enrol.to, "ada@example.org");
  EXPECT_EQ(enrol.from, "noreply@zorvane.test");
  EXPECT_EQ(enrol.Header("Subject"), "Your Zorvane code");
  // With its trailing letter this cannot be the six digits that were mailed, so the refusal does
  // not depend on chance. One miss leaves the enrolment open for the right code.
  EXPECT_EQ(srv.Post("/api/security/factors/email/confirm", CodeBody("000000x"), ada).status, 400);
  Reply confirmed = srv.Post("/api/security/factors/email/confirm", CodeBody(CodeIn(enrol)), ada);
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;

  // Taken before the login, so the later times are all measured from one point and do not add up
  // from step to step.
  const Timestamp start = this->Now();
  Reply login = this->Public(srv, "/api/auth/login", Credentials("ada@example.org"));
  EXPECT_EQ(login.status, 401);
  EXPECT_THAT(login.body,
              ::testing::StartsWith("{\"needsSecondFactor\":true,\"methods\":[\"email\"],\"emailSent\":true,"));
  Headers pending = Cookie({{"zorv_pending", SetCookies(login)["zorv_pending"]}});
  ASSERT_EQ(this->smtp_.Messages().size(), 2u);
  CapturedMessage first = this->smtp_.Messages()[1];
  EXPECT_EQ(first.Header("Subject"), "Your Zorvane sign-in code");
  EXPECT_THAT(first.Body(), HasSubstr("It works once and expires in 2 minutes."));

  // With a pause of one minute, 39.5 seconds remain after 20.5. Both the Retry-After header and
  // the text give this as 40.
  this->now_ = (start + std::chrono::milliseconds(20'500)).micros;
  Reply early = this->Public(srv, "/api/auth/login/code/resend", "", pending);
  EXPECT_EQ(early.status, 429);
  EXPECT_EQ(early.Header("Retry-After"), "40");
  EXPECT_EQ(early.body,
            "{\"error\":\"a code was sent a moment ago; wait before asking for another; try again in 40 seconds\","
            "\"code\":\"resend_too_soon\"}\n");

  // A mailed code lives as long as its mail says, even while the sign-in waits on.
  this->now_ = (start + minutes(2) + seconds(1)).micros;
  // The right code, one second too old, is treated like a wrong one: it costs a try and leaves 4,
  // but the sign-in goes on waiting and can ask for another code.
  Reply stale = this->Public(srv, "/api/auth/login/code", CodeBody(CodeIn(first)), pending);
  EXPECT_EQ(stale.status, 401);
  EXPECT_THAT(stale.body, HasSubstr("\"triesLeft\":4"));

  // Late in the waiting sign-in, the mail states what is left of it.
  this->now_ = (start + minutes(9)).micros;
  // At nine minutes the waiting sign-in has one minute left, less than the two minutes a code
  // normally gets, so the mail names the shorter time.
  ASSERT_EQ(this->Public(srv, "/api/auth/login/code/resend", "", pending).status, 204);
  ASSERT_EQ(this->smtp_.Messages().size(), 3u);
  CapturedMessage last = this->smtp_.Messages()[2];
  EXPECT_THAT(last.Body(), HasSubstr("expires in 1 minutes."));
  // Sent four times at once, the code opens one session.
  std::vector<std::future<int>> racers;
  // Unlike the authenticator race, all four requests here share one pending reference as well as
  // one code.
  for (int i = 0; i < 4; ++i) {
    racers.push_back(std::async(std::launch::async, [&] {
      return this->Public(srv, "/api/auth/login/code", CodeBody(CodeIn(last)), pending).status;
    }));
  }
  std::vector<int> statuses;
  for (auto& r : racers) statuses.push_back(r.get());
  EXPECT_THAT(statuses, ::testing::UnorderedElementsAre(200, 401, 401, 401));
}

// Breaks the mail server at three points, enrolment, sign-in and resend, and checks that the
// member learns of it each time and that no code is left waiting that was never delivered.
TYPED_TEST(FactorsAPITest, ACodeMailTheServerDropsIsAnsweredWithTheMailError) {
  auto srv = this->Start();
  Headers ada = this->SetUpAda(srv);
  // The mail server takes the message's first line and hangs up.
  this->smtp_.DropMidMessage(true);
  // Enrolment and resend must fail in the same way. The fixed start of the text is compared, while
  // the mail server's own words after it are left open.
  auto expectMailFailed = [](const Reply& r, const std::string& what) {
    EXPECT_EQ(r.status, 500) << what;
    boost::json::value body = Json(r);
    EXPECT_EQ(body.at("code"), "email_failed") << what << ": " << r.body;
    EXPECT_THAT(std::string(body.at("error").as_string()),
                ::testing::StartsWith("the email code could not be sent: send mail: "))
        << what;
  };
  expectMailFailed(srv.Post("/api/security/factors/email/begin", "", ada), "enrolment");
  // Any code would do here: BeginEmail stores an enrolment only after the mail has gone out, so
  // there is nothing to compare with and the answer is code_expired, not code_invalid.
  EXPECT_THAT(srv.Post("/api/security/factors/email/confirm", CodeBody("123456"), ada).body,
              HasSubstr("\"code_expired\""))
      << "no code waits for confirming";

  this->smtp_.DropMidMessage(false);
  ASSERT_EQ(srv.Post("/api/security/factors/email/begin", "", ada).status, 204);
  // The message broken off earlier was not captured, so this is the first one.
  ASSERT_EQ(this->smtp_.Messages().size(), 1u);
  ASSERT_EQ(srv.Post("/api/security/factors/email/confirm", CodeBody(CodeIn(this->smtp_.Messages()[0])), ada).status,
            200);

  this->smtp_.DropMidMessage(true);
  // A failed mail does not fail the login. The challenge is still given, with emailSent false and
  // the reason beside it, so that the member can ask for another mail.
  Reply login = this->Public(srv, "/api/auth/login", Credentials("ada@example.org"));
  EXPECT_EQ(login.status, 401);
  boost::json::value challenge = Json(login);
  EXPECT_EQ(challenge.at("emailSent"), false);
  const std::string firstError(challenge.at("emailError").as_string());
  EXPECT_THAT(firstError, ::testing::StartsWith("send mail: "));
  Headers pending = Cookie({{"zorv_pending", SetCookies(login)["zorv_pending"]}});
  // Sent without advancing the clock. The answer is the mail error and not 429, so a sending that
  // failed does not start the pause between codes.
  Reply resend = this->Public(srv, "/api/auth/login/code/resend", "", pending);
  expectMailFailed(resend, "resend");
  EXPECT_EQ(std::string(Json(resend).at("error").as_string()), "the email code could not be sent: " + firstError)
      << "the same words as the first send's";
  EXPECT_EQ(this->smtp_.Messages().size(), 1u) << "only the enrolment mail went through";
}

// Covers the routes that ask for the password again, the order in which they check their input,
// and what becomes of the recovery codes when one of two factors is lost and when the last one is.
TYPED_TEST(FactorsAPITest, ManagesFactorsWithThePasswordAndDropsAnUnreadableSecret) {
  auto srv = this->Start();
  Headers ada = this->SetUpAda(srv);
  std::string password = boost::json::serialize(boost::json::object{{"password", testing::kFixedPassword}});
  std::string wrongPassword = boost::json::serialize(boost::json::object{{"password", "not it"}});
  // The password is right, so the conflict is due to the missing factor alone.
  EXPECT_EQ(srv.Post("/api/security/recovery-codes", password, ada).status, 409) << "no factor yet";
  this->EnrolTOTP(srv, ada);
  ASSERT_EQ(srv.Post("/api/security/factors/email/begin", "", ada).status, 204);
  // The authenticator is already in place, so ConfirmEmail returns an empty list, which the route
  // answers with 204 and no body.
  Reply second = srv.Post("/api/security/factors/email/confirm", CodeBody(CodeIn(this->smtp_.Messages().back())), ada);
  EXPECT_EQ(second.status, 204) << "only the first factor brings codes";

  // The first two entries send the same wrong password: an unknown kind is reported before the
  // password is looked at, while a known kind gets as far as the password check.
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"DELETE", "/api/security/factors/sms", wrongPassword, 400, "{\"error\":\"unknown factor kind\"}\n"},
      {"DELETE", "/api/security/factors/totp", wrongPassword, 400,
       "{\"error\":\"the current password is not right\",\"code\":\"password_wrong\"}\n"},
      {"POST", "/api/security/recovery-codes", "{\"password\":1}", 400, "{\"error\":\"invalid request body\"}\n"},
      {"DELETE", "/api/security/remembered/not-an-id", "", 400, "{\"error\":\"invalid id\"}\n"},
      {"DELETE", "/api/security/remembered/" + platform::Uuid::New().String(), "", 404,
       "{\"error\":\"that remembered browser is not yours\"}\n"},
  };
  for (const auto& c : cases) {
    Reply r = srv.Do(c.method, c.path, c.body, ada);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.path;
  }
  // Replaces the codes that came with the authenticator, so the count below is 10 again and not
  // 20.
  Reply fresh = srv.Post("/api/security/recovery-codes", password, ada);
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(Json(fresh).at("recoveryCodes").as_array().size(), 10u);

  // A secret sealed under a key this server no longer has is dropped and reported.
  this->Exec(
      "UPDATE user_second_factors SET secret = 'v1:AAAAAAAAAAAAAAAA:AAAAAAAAAAAAAAAAAAAAAA' WHERE kind = 'totp'");
  // This read is what drops the factor. The e-mail factor remains, so the recovery codes stay at
  // 10 where they would otherwise have been removed too.
  EXPECT_EQ(srv.Get("/api/security/factors", ada).body,
            "{\"totp\":false,\"email\":true,\"emailAvailable\":true,\"recoveryCodesLeft\":10,\"required\":false,"
            "\"totpNeedsReenrolment\":true}\n");
  EXPECT_EQ(this->Count("SELECT count(*) FROM user_second_factors"), 1);
  // No request address is passed for this entry, so the column is NULL, and the reason stands in
  // the user agent column.
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE outcome = 'factor_failed' AND ip IS NULL AND "
                        "user_agent = 'unreadable authenticator secret dropped'"),
            1);

  // Removing the last factor takes the recovery codes with it.
  EXPECT_EQ(srv.Do("DELETE", "/api/security/factors/totp", password, ada).status, 404);
  EXPECT_EQ(srv.Do("DELETE", "/api/security/factors/email", password, ada).status, 204);
  EXPECT_EQ(this->Count("SELECT count(*) FROM user_recovery_codes"), 0);
  // With no factor left the password alone signs in again.
  EXPECT_EQ(this->Public(srv, "/api/auth/login", Credentials("ada@example.org")).status, 200);
}

// When a factor is required, a session without one is confined to the routes that let the member
// enrol. Enrolling lifts the limit on the same session, with no new sign-in.
TYPED_TEST(FactorsAPITest, HoldsAMemberWithoutAFactorToTheFactorRoutesWhileOneIsRequired) {
  auto srv = this->Start([](config::Config& cfg) { cfg.Hardening.SecondFactorRequired = true; });
  Headers ada = this->SetUpAda(srv);
  // The sample mixes ordinary pages with security pages. Even the recovery codes are held back, as
  // they presuppose a factor.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/books"},
           {"GET", "/api/security/sessions"},
           {"GET", "/api/security/signins"},
           {"POST", "/api/security/recovery-codes"}}) {
    Reply r = srv.Do(method, path, "", ada);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_THAT(r.body, HasSubstr("\"code\":\"second_factor_required\"")) << path;
  }
  // This route has to stay open, or the member could not find out what to set up.
  Reply state = srv.Get("/api/security/factors", ada);
  EXPECT_EQ(state.status, 200);
  EXPECT_THAT(state.body, HasSubstr("\"required\":true"));
  this->EnrolTOTP(srv, ada);
  EXPECT_EQ(srv.Get("/api/books", ada).status, 200);
  // The two answers differ in meaning: "required" above follows the configuration, while this
  // field turns false once the member has a factor.
  EXPECT_THAT(srv.Get("/api/auth/me", ada).body, HasSubstr("\"secondFactorRequired\":false"));
}

// Three attempts are made, and the two lists must divide them properly: the member sees their own,
// an administrator also those that matched nobody, as long as there is no doubt whose they are.
TYPED_TEST(FactorsAPITest, ListsTheOwnAndTheHouseholdsSignInHistory) {
  auto srv = this->Start();
  Headers ada = this->SetUpAda(srv);
  // Login takes the address as typed, so the blanks and capitals keep this from matching Ada's
  // account. It is recorded as an unknown account, although the recorded address reads like hers.
  this->Public(srv, "/api/auth/login", Credentials(" ADA@example.org ", "wrong"));
  this->Public(srv, "/api/auth/login", Credentials("nobody@example.org", "wrong"));
  this->Public(srv, "/api/auth/login", Credentials("ada@example.org"), {{"User-Agent", "Firefox"}});

  Reply mine = srv.Get("/api/security/signins", ada);
  ASSERT_EQ(mine.status, 200);
  boost::json::array list = Json(mine).as_array();
  ASSERT_EQ(list.size(), 1u) << mine.body << " (neither the unknown address nor the one in capitals is Ada's)";
  EXPECT_EQ(list[0].at("outcome"), "password_ok");
  EXPECT_EQ(list[0].at("userAgent"), "Firefox");
  // The member's own list leaves out the address, which only the household's list shows.
  EXPECT_FALSE(list[0].as_object().contains("emailGiven"));

  // The household's history (administrators) also holds the attempts against
  // unknown addresses, recorded trimmed and in lower case.
  Reply household = srv.Get("/api/users/signins", ada);
  ASSERT_EQ(household.status, 200);
  std::vector<std::string> entries;
  boost::json::value history = Json(household);
  for (const auto& e : history.as_array()) {
    // The userId field is left out when empty, so its presence marks the attempts that matched a
    // member.
    entries.emplace_back(std::string(e.at("emailGiven").as_string()) + " " + std::string(e.at("outcome").as_string()) +
                         (e.as_object().contains("userId") ? " (member)" : ""));
  }
  // The attempts may carry equal times, so their order is not compared. Ada's address appears
  // twice, once as a member and once as an unknown account.
  EXPECT_THAT(entries,
              ::testing::UnorderedElementsAre("ada@example.org password_ok (member)",
                                              "nobody@example.org unknown_account", "ada@example.org unknown_account"));

  // Once the server holds another household, an attempt that names no member
  // may as well be that household's: no household sees it any more.
  this->Exec("INSERT INTO households (id, name) VALUES ('" + platform::Uuid::New().String() + "', 'Next door')");
  household = srv.Get("/api/users/signins", ada);
  ASSERT_EQ(household.status, 200);
  history = Json(household);
  // Of the three entries only the one tied to Ada remains.
  ASSERT_EQ(history.as_array().size(), 1u) << household.body;
  EXPECT_EQ(history.at(0).at("outcome"), "password_ok");
}

// Follows a change of address from the request to the accepted link, then checks the pause between
// requests, the refusals, a second use of the link and a mail server that turns the address away.
TYPED_TEST(FactorsAPITest, MovesAMemberToAConfirmedAddressOnce) {
  auto srv = this->Start();
  Headers ada = this->SetUpAda(srv);
  ASSERT_EQ(srv.Get("/api/security/email", ada).status, 204);
  // Uses Ada's session throughout, also after her address has changed. The default password is
  // right, so a case passes one only to have it refused.
  auto request = [&](std::string_view address, std::string_view password = testing::kFixedPassword) {
    return srv.Post("/api/security/email",
                    boost::json::serialize(boost::json::object{{"newEmail", address}, {"currentPassword", password}}),
                    ada);
  };

  // Blanks and capitals are accepted here and normalised, as the answer and the recipient of the
  // mail show.
  Reply asked = request(" Ada.New@Example.org ");
  ASSERT_EQ(asked.status, 202) << asked.body;
  // The pause between requests is measured from the stored request's time,
  // which the database's clock stamps: the test's clock catches up with it.
  this->now_ = Timestamp::Now().micros;
  EXPECT_THAT(asked.body, ::testing::MatchesRegex("\\{\"newEmail\":\"ada.new@example.org\",\"expiresAt\":\"[^\"]+\","
                                                  "\"emailSent\":true\\}\n"));
  std::vector<CapturedMessage> mail = this->smtp_.Messages();
  // Two mails go out: the link to the new address first, then the notice to the old one, so that
  // its owner hears of the move.
  ASSERT_EQ(mail.size(), 2u);
  EXPECT_EQ(mail[0].to, "ada.new@example.org");
  EXPECT_EQ(mail[0].Header("Subject"), "Confirm your new Zorvane address");
  EXPECT_EQ(mail[1].to, "ada@example.org");
  EXPECT_THAT(mail[1].Body(), HasSubstr("Someone asked to move your Zorvane account to ada.new@example.org."));
  std::smatch link;
  std::string body = mail[0].Body();
  ASSERT_TRUE(
      std::regex_search(body, link, std::regex("http://[^/]+/confirm-email-change\\?token=([A-Za-z0-9_-]{43})")))
      << body;
  const std::string token = link[1];
  // The hour of emailChangeTTL, given in minutes.
  EXPECT_THAT(body, HasSubstr("It works once and expires in 60 minutes."));
  EXPECT_THAT(srv.Get("/api/security/email", ada).body, HasSubstr("\"newEmail\":\"ada.new@example.org\""));

  // Only an instant has passed since the request was stored. Rounding to the nearest second hides
  // it: 59.8 seconds left still reads as 60.
  EXPECT_EQ(request("ada.other@example.org").body,
            "{\"error\":\"a confirmation was just sent; try again in 60 seconds\",\"code\":\"too_soon\"}\n");
  // These requests fall within the pause too, yet each gets its own answer and not too_soon, so
  // the checks on address and password come before the one on time.
  const struct {
    std::string address, password;
    int status;
    std::string answer;
  } refusals[] = {
      {" ADA@example.org", testing::kFixedPassword, 400, "{\"error\":\"that is already your email address\"}\n"},
      {"Ada <ada.x@example.org>", testing::kFixedPassword, 400,
       "{\"error\":\"that does not look like an email address\"}\n"},
      {"ada.x@example.org", "wrong", 400,
       "{\"error\":\"the current password is not right\",\"code\":\"password_wrong\"}\n"},
  };
  for (const auto& c : refusals) {
    Reply r = request(c.address, c.password);
    EXPECT_EQ(r.status, c.status) << c.address;
    EXPECT_EQ(r.body, c.answer) << c.address;
  }

  // Sent without a session: the token alone proves that the new address was reached, and the link
  // may be opened in another browser.
  auto accept = [&](const std::string& t) {
    return this->Public(srv, "/api/auth/email-changes/accept",
                        boost::json::serialize(boost::json::object{{"token", t}}));
  };
  Reply accepted = accept(token);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, "{\"email\":\"ada.new@example.org\"}\n");
  // The first use spends the token, so a second click on the link changes nothing.
  Reply reused = accept(token);
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.body,
            "{\"error\":\"this confirmation link is no longer valid\",\"code\":\"email_change_invalid\"}\n");
  EXPECT_THAT(srv.Get("/api/auth/me", ada).body, HasSubstr("\"email\":\"ada.new@example.org\""))
      << "the session follows";
  // The new address signs in with the old password, and the old address no longer belongs to an
  // account.
  EXPECT_EQ(this->Public(srv, "/api/auth/login", Credentials("ada.new@example.org")).status, 200);
  EXPECT_EQ(this->Public(srv, "/api/auth/login", Credentials("ada@example.org")).status, 401);

  // A mail server that refuses: nothing waits for a link nobody has.
  this->smtp_.RefuseRecipients(true);
  // Moves past the pause, so that the refusal comes from the mail server and not from too_soon.
  this->Advance(minutes(2));
  Reply refused = request("ada.third@example.org");
  // The request itself is answered as accepted. The failure shows in emailSent, in the error text
  // with the server's 550, and in an expiry left at the zero time because no link is waiting.
  EXPECT_EQ(refused.status, 202);
  EXPECT_THAT(refused.body, ::testing::MatchesRegex("\\{\"newEmail\":\"ada.third@example.org\",\"expiresAt\":"
                                                    "\"0001-01-01T00:00:00Z\",\"emailSent\":false,\"emailError\":"
                                                    "\"send mail: .*550.*\"\\}\n"));
  EXPECT_EQ(srv.Get("/api/security/email", ada).status, 204);
}

// Sets up two targets for Ada, Bob in her household and Carl in another, and checks that only
// Bob's factors can be cleared.
TYPED_TEST(FactorsAPITest, AdministratorsClearAnotherMembersFactorsOfTheirHouseholdOnly) {
  auto srv = this->Start();
  Headers ada = this->SetUpAda(srv);
  const std::string adaID = Json(srv.Get("/api/auth/me", ada)).at("id").as_string().c_str();
  const std::string bob = platform::Uuid::New().String();
  // Bob is written straight into the table with the household ID copied from Ada's row, which is
  // what makes him a member she may act on.
  this->Exec("INSERT INTO users (id, household_id, email, role, status) SELECT '" + bob +
             "', household_id, 'bob@example.org', 'user', 'active' FROM users WHERE id = '" + adaID + "'");
  // One factor and one recovery code are enough to show that both kinds of record are removed.
  // Neither is used to sign in, so the stored hash can be any text.
  this->Exec("INSERT INTO user_second_factors (id, user_id, kind) VALUES ('" + platform::Uuid::New().String() + "', '" +
             bob + "', 'email')");
  this->Exec("INSERT INTO user_recovery_codes (id, user_id, code_hash) VALUES ('" + platform::Uuid::New().String() +
             "', '" + bob + "', 'h')");
  auto carl = srv.SignIn("carl@example.org");
  srv.SignOut();

  // The answer does not admit that Carl exists elsewhere; it is worded as for an ID that belongs
  // to nobody.
  EXPECT_EQ(srv.Post("/api/users/" + carl.who.ID.String() + "/factors/clear", "", ada).body,
            "{\"error\":\"user not found\"}\n")
      << "a member of another household";
  Headers admin = ada;
  // Added to a copy of Ada's headers, so that the history entry can be traced to this one request.
  admin.emplace_back("User-Agent", "admin browser");
  EXPECT_EQ(srv.Post("/api/users/" + bob + "/factors/clear", "", admin).status, 204);
  // Counting the whole table is enough, because Ada has no factor of her own and Bob's was the
  // only one.
  EXPECT_EQ(this->Count("SELECT count(*) FROM user_second_factors"), 0);
  EXPECT_EQ(this->Count("SELECT count(*) FROM user_recovery_codes"), 0);
  // The clearing also sets the prompt, so that Bob is asked to enrol again.
  EXPECT_EQ(this->Count("SELECT count(*) FROM users WHERE email = 'bob@example.org' AND enrol_factor_prompt"), 1);
  // The entry names Bob's address but the administrator's browser, so it tells both whose factors
  // went and where the request came from.
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE outcome = 'factor_cleared_by_admin' AND "
                        "email_given = 'bob@example.org' AND user_agent = 'admin browser'"),
            1);
}

// In desktop mode these routes must look as if they did not exist, so each is compared with the
// plain not-found answer.
TYPED_TEST(FactorsAPITest, DesktopModeHasNoneOfTheseRoutes) {
  auto srv = this->Start([](config::Config& cfg) { cfg.AppMode = config::Mode::Desktop; });
  // Covers both the public routes of the sign-in steps and those that otherwise need a session,
  // with several methods on the same path where they exist.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/auth/login/code"},
           {"POST", "/api/auth/login/code/resend"},
           {"POST", "/api/auth/email-changes/accept"},
           {"GET", "/api/security/email"},
           {"POST", "/api/security/email"},
           {"DELETE", "/api/security/email"},
           {"GET", "/api/security/factors"},
           {"POST", "/api/security/factors/totp/begin"},
           {"POST", "/api/security/factors/email/confirm"},
           {"DELETE", "/api/security/factors/totp"},
           {"POST", "/api/security/recovery-codes"},
           {"GET", "/api/security/remembered"},
           {"DELETE", "/api/security/remembered/" + platform::Uuid::New().String()},
           {"GET", "/api/security/signins"}}) {
    // No session and no real body are sent. A route that was present would complain about one or
    // the other, so 404 shows that the request got no further than the routing.
    Reply r = srv.Do(method, path, "{}");
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(r.body, "{\"error\":\"not found\"}\n") << method << " " << path;
  }
}

}  // namespace
}  // namespace zorv::auth
