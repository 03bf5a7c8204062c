// Calls to outside services (a bank, a website, the language model, the mail
// server) against peers that accept a connection and never answer: each
// household holds at most two of them, busy households leave room for one
// that holds none, a request is checked before it takes a place, and the rest
// of the server is served while they wait.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/api/app.hpp"
#include "cmd/api/run.hpp"
#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/accounts/favicon.hpp"
#include "internal/auth/repository.hpp"
#include "internal/auth/testing.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/http/silent_peer_testing.hpp"
#include "internal/platform/ratelimit/outbound.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::api {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using platform::testing::RequestBurst;
using platform::testing::SilentPeer;
using platform::testing::WaitUntil;
using testing::Headers;
using ::testing::MatchesRegex;
using testing::Reply;
using testing::TestConfig;
using testing::TestServer;

json::object Object(const Reply& r) { return json::parse(r.body).as_object(); }

// Runs `fn` when it goes: the peers let go of every waiting call before the
// bursts declared ahead of it wait for their answers, whichever way a test ends.
struct Finally {
  std::function<void()> fn;
  ~Finally() { fn(); }
};

// A household's two places busy say "try again in N seconds" with N the
// header's number.
constexpr const char* kHouseholdBusy =
    ": your household already has 2 requests waiting for outside services; try again in [0-9]+ seconds";

template <class E>
class OutsideCallsTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    config::Config cfg = TestConfig(*this->tdb_);
    cfg.SimplefinAllowPrivate = true;
    cfg.SMTPHost = "127.0.0.1";
    cfg.SMTPPort = std::to_string(relay_.Port());
    cfg.SMTPFrom = "noreply@zorvane.test";
    RunOptions opts;
    // Every wait on a silent peer lasts until the test closes the peer,
    // however slow the machine: the limits only bound a test that fails.
    opts.build.smtp.commandTimeout = 120s;
    opts.build.smtp.totalTimeout = 120s;
    srv_.emplace(TestServer::Start(cfg, opts));
    srv_->App().accountsService->SetFaviconFetcher(
        accounts::NewFaviconFetcherForTests([](const platform::IPAddress& a) { return a.IsLoopback(); }, 120s));
  }
  void TearDown() override {
    CloseAll();
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }
  void CloseAll() {
    relay_.Close();
    site_.Close();
    bank_.Close();
  }

  std::string NewAccount(const TestServer::Member& m) {
    const Reply made = srv_->Post("/api/accounts", R"({"name":"Everyday","type":"checking"})", m.cookie);
    EXPECT_EQ(made.status, 201) << made.body;
    return std::string(Object(made).at("id").as_string());
  }
  std::string IconBody() const { return json::serialize(json::object{{"url", site_.URL("/")}}); }
  std::string ConnectBody(const std::string& token) const {
    return json::serialize(json::object{{"setupToken", token}, {"confirmReplace", true}});
  }
  std::string BankToken() const { return platform::Base64StdEncode(bank_.URL("/claim")); }

  SilentPeer relay_;  // the mail server
  SilentPeer site_;   // a website
  SilentPeer bank_;   // a bank
  std::optional<TestServer> srv_;
};
ZORV_ENGINE_TEST_SUITE(OutsideCallsTest);

// One administrator's 70 invitations and 70 sign-ins of a member with an
// e-mail code (7 addresses × 10, inside the sign-in limiter) wait on a relay
// that never greets: each household's two mails wait, the others answer at
// once as the routes answer a mail that failed, and a third household is
// served while the four still wait.
TYPED_TEST(OutsideCallsTest, MailsToASilentRelayHoldTwoPlacesAHouseholdAndNoMore) {
  const TestServer& srv = *this->srv_;
  const TestServer::Member inviter = this->srv_->SignIn();
  const TestServer::Member bystander = this->srv_->SignIn();
  const TestServer::Member signer = this->srv_->SignIn("signer@example.org");
  {
    auto repo = auth::NewRepository(*srv.App().database);
    repo->ChangePassword(this->ctx_, signer.who.ID, auth::testing::kFixedPasswordHash, platform::Uuid{});
    repo->UpsertFactor(this->ctx_, signer.who.ID, "email", std::nullopt);
  }
  this->srv_->SignOut();
  const std::string credentials =
      json::serialize(json::object{{"email", signer.email}, {"password", auth::testing::kFixedPassword}});

  std::atomic<int> invited{0}, signedIn{0};
  RequestBurst invitations(70, [&] {
    const std::string body =
        json::serialize(json::object{{"email", "guest" + std::to_string(++invited) + "@example.org"}});
    return srv.Post("/api/users/invitations", body, inviter.cookie);
  });
  RequestBurst signins(70, [&] {
    const Headers from{{"X-Forwarded-For", "198.51.100." + std::to_string(++signedIn % 7 + 1)}};
    return srv.Post("/api/auth/login", credentials, from);
  });
  Finally release{[this] { this->CloseAll(); }};

  // Sign-ins of one address that arrive while its bound has no check left
  // to give are refused (429) before their password is read; the others
  // reach the mail.
  const auto signinsDone = [&] { return signins.Answered(401) + signins.Answered(429); };
  ASSERT_TRUE(WaitUntil([&] {
    return invitations.Answered(201) == 68 && signinsDone() == 68 && this->relay_.Accepted() == 4;
  })) << invitations.Answered(201)
      << " invitations and " << signinsDone() << " sign-ins answered, " << this->relay_.Accepted()
      << " mails at the relay";
  ASSERT_GE(signins.Answered(401), 3u) << "the bound admits five checks at a time: two hold the relay";
  // Refused mails are failed mails: the invitation stands with its link, the
  // sign-in waits for a code, and the reason says when to try again.
  const json::object invitation = Object(invitations.AnswerWith(201));
  EXPECT_EQ(invitation.at("emailSent"), false);
  EXPECT_TRUE(invitation.contains("invitationUrl"));
  EXPECT_THAT(std::string(invitation.at("emailError").as_string()),
              MatchesRegex(std::string("the e-mail cannot be sent now") + kHouseholdBusy));
  const json::object signin = Object(signins.AnswerWith(401));
  EXPECT_EQ(signin.at("needsSecondFactor"), true);
  EXPECT_EQ(signin.at("emailSent"), false);
  EXPECT_THAT(std::string(signin.at("emailError").as_string()),
              MatchesRegex(std::string("the e-mail cannot be sent now") + kHouseholdBusy));

  EXPECT_EQ(srv.Get("/api/accounts", bystander.cookie).status, 200);
  EXPECT_EQ(invitations.Waiting(), 2u) << "two invitations still wait on the relay";
  EXPECT_EQ(signins.Waiting(), 2u) << "two sign-ins still wait on the relay";
  EXPECT_EQ(platform::OutboundCalls().InFlight(), 4u);

  this->relay_.Close();
  invitations.Finish();
  signins.Finish();
  EXPECT_EQ(invitations.Answered(201), 70u);
  EXPECT_EQ(signinsDone(), 70u);
  EXPECT_EQ(platform::OutboundCalls().InFlight(), 0u);
}

// Eight households each keep two icon fetches waiting on a silent website
// (their third is refused): a ninth that holds none still connects its bank,
// a tenth fetches an icon, and an eleventh is served.
TYPED_TEST(OutsideCallsTest, EightBusyHouseholdsLeaveRoomForOneThatHoldsNone) {
  const TestServer& srv = *this->srv_;
  const std::string icon = this->IconBody();
  std::vector<std::unique_ptr<RequestBurst>> fetches;
  std::optional<RequestBurst> connect, tenth;
  Finally release{[this] { this->CloseAll(); }};
  for (int i = 0; i < 8; ++i) {
    const TestServer::Member m = this->srv_->SignIn();
    const std::string path = "/api/accounts/" + this->NewAccount(m) + "/icon";
    fetches.push_back(std::make_unique<RequestBurst>(
        3, [&srv, path, icon, cookie = m.cookie] { return srv.Post(path, icon, cookie); }));
  }
  auto refused = [&] {
    std::size_t n = 0;
    for (auto& f : fetches) n += f->Answered(429);
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return this->site_.Accepted() == 16 && refused() == 8; }))
      << this->site_.Accepted() << " fetches at the site, " << refused() << " refused";
  EXPECT_EQ(platform::OutboundCalls().InFlight(), 16u);

  const TestServer::Member ninth = this->srv_->SignIn();
  connect.emplace(
      1, [&] { return srv.Post("/api/simplefin/connect", this->ConnectBody(this->BankToken()), ninth.cookie); });
  ASSERT_TRUE(WaitUntil([&] { return this->bank_.Accepted() == 1 || connect->Waiting() == 0; }));
  EXPECT_EQ(this->bank_.Accepted(), 1u) << "the ninth household's connect reaches the bank";
  EXPECT_EQ(connect->Answered(429), 0u) << connect->AnswerWith(429).body;

  const TestServer::Member tenthMember = this->srv_->SignIn();
  const std::string tenthPath = "/api/accounts/" + this->NewAccount(tenthMember) + "/icon";
  tenth.emplace(1, [&] { return srv.Post(tenthPath, icon, tenthMember.cookie); });
  ASSERT_TRUE(WaitUntil([&] { return this->site_.Accepted() == 17 || tenth->Waiting() == 0; }));
  EXPECT_EQ(this->site_.Accepted(), 17u) << tenth->AnswerWith(429).body;

  EXPECT_EQ(srv.Get("/api/accounts", this->srv_->SignIn().cookie).status, 200);
  EXPECT_EQ(platform::OutboundCalls().InFlight(), 18u);
  for (auto& f : fetches) EXPECT_EQ(f->Waiting(), 2u);

  this->CloseAll();
  for (auto& f : fetches) f->Finish();
  connect->Finish();
  tenth->Finish();
  EXPECT_EQ(platform::OutboundCalls().InFlight(), 0u);
}

// While a household's two places are busy (a bank connect and an icon fetch,
// both waiting), what can be answered without the outside service is
// answered as if they were free; a valid call is refused with the time until
// the first place frees: the icon fetch's, not the connect's nor their sum.
TYPED_TEST(OutsideCallsTest, ARequestIsCheckedBeforeItTakesAPlace) {
  const TestServer& srv = *this->srv_;
  const TestServer::Member m = this->srv_->SignIn();
  const std::string account = this->NewAccount(m);
  const std::string icon = this->IconBody();
  std::optional<RequestBurst> connect, fetch;
  Finally release{[this] { this->CloseAll(); }};
  connect.emplace(1,
                  [&] { return srv.Post("/api/simplefin/connect", this->ConnectBody(this->BankToken()), m.cookie); });
  ASSERT_TRUE(WaitUntil([&] { return this->bank_.Accepted() == 1; }));
  fetch.emplace(1, [&] { return srv.Post("/api/accounts/" + account + "/icon", icon, m.cookie); });
  ASSERT_TRUE(WaitUntil([&] { return this->site_.Accepted() == 1; }));
  // The fetch's place was taken before the site saw it: it ends at most 20 s from here.
  const auto fetchTaken = std::chrono::steady_clock::now();
  ASSERT_EQ(platform::OutboundCalls().InFlight(), 2u);

  const std::string unknown = platform::Uuid::New().String();
  const std::string pdf = json::serialize(json::object{{"pdfContent", platform::Base64StdEncode("%PDF-1.4\n")}});
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"POST", "/api/accounts/" + unknown + "/icon", icon, 404, "account not found"},
      {"POST", "/api/envelopes/" + unknown + "/icon", icon, 404, ""},
      {"POST", "/api/accounts/" + account + "/icon", R"({"url":"mailto:me@example.com"})", 400,
       "website must be an http or https address"},
      {"POST", "/api/institutions/icon", R"({"name":"  ","url":"example.com"})", 400, "institution name is required"},
      {"POST", "/api/imports/pdf/propose-profile", pdf, 400, "AI-assisted PDF setup is not enabled on this server"},
      {"POST", "/api/simplefin/connect", this->ConnectBody("%%% not a token %%%"), 400,
       "that doesn't look like a SimpleFIN setup token"},
  };
  for (const Case& c : cases) {
    const Reply r = srv.Do(c.method, c.path, c.body, m.cookie);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    if (!c.error.empty()) EXPECT_EQ(ErrorOf(r), c.error) << c.path;
  }
  EXPECT_EQ(this->site_.Accepted(), 1u);
  EXPECT_EQ(this->bank_.Accepted(), 1u);

  struct Busy {
    std::string path, body, words;
  };
  const Busy busy[] = {
      {"/api/accounts/" + account + "/icon", icon, "the website cannot be reached now"},
      {"/api/simplefin/connect", this->ConnectBody(this->BankToken()), "the bank cannot be reached now"},
  };
  for (const Busy& b : busy) {
    const auto asked = std::chrono::steady_clock::now();
    const Reply r = srv.Post(b.path, b.body, m.cookie);
    ASSERT_EQ(r.status, 429) << b.path << ": " << r.body;
    const int retry = std::stoi(r.Header("Retry-After"));
    const double left = 20.0 - std::chrono::duration<double>(asked - fetchTaken).count();
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, std::max(1, static_cast<int>(std::ceil(left)))) << b.path;
    EXPECT_EQ(ErrorOf(r), b.words +
                              ": your household already has 2 requests waiting for outside services; try again in " +
                              std::to_string(retry) + " seconds");
  }
  EXPECT_EQ(this->site_.Accepted(), 1u);
  EXPECT_EQ(this->bank_.Accepted(), 1u);

  this->CloseAll();
  connect->Finish();
  fetch->Finish();
  EXPECT_EQ(platform::OutboundCalls().InFlight(), 0u);
}

}  // namespace
}  // namespace zorv::api
