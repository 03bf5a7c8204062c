// The phone link over HTTP on both engines: the assembled desktop server, its
// phone listener on a free loopback port, and a phone played by a TLS 1.3
// client pinned to the fingerprint of the pairing URI.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "cmd/api/app.hpp"
#include "cmd/api/run.hpp"
#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/phonelink/identity.hpp"
#include "internal/platform/http/tls_client_testing.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::phonelink {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;
using platform::testing::ClientSetup;
using platform::testing::PinnedClient;

// Throws when the body is not JSON, so it cannot be used on an empty reply.
json::value Body(const Reply& r) { return json::parse(r.body); }
std::string Str(const json::value& v, std::string_view key) { return std::string(v.at(key).as_string()); }
// The expected error body. Tests compare it as a whole object, so a reply with a code where none
// is expected, or the other way round, fails.
json::value Error(std::string_view error, std::string_view code = {}) {
  json::object o{{"error", error}};
  if (!code.empty()) o["code"] = code;
  return o;
}

// A paired phone as the phone app is: it reads the pairing URI, connects to
// the port it names, trusts only the fingerprint it names, and after pairing
// sends its token as the session cookie.
class Phone {
 public:
  // Only the port, code and fingerprint are captured; the address is matched but not used. The
  // fingerprint must be valid base64url, since the decoded value is dereferenced without a check.
  explicit Phone(const std::string& uri, ClientSetup setup = {}) {
    static const std::regex kURI("zorv-desktop:pair\\?v=1&a=[^&]+&p=(\\d+)&c=([^&]+)&f=([^&]+)&n=.*");
    std::smatch m;
    if (!std::regex_match(uri, m, kURI)) throw std::runtime_error("not a pairing URI: " + uri);
    port_ = std::stoi(m[1]);
    code_ = m[2];
    client_.emplace(port_, setup, *platform::Base64URLDecode(m[3].str()));
  }
  // The tests read an empty string as a completed handshake and anything else as a refusal.
  std::string Handshake() { return client_->Handshake(); }
  const std::string& Code() const { return code_; }

  Reply Pair(const std::string& code, const std::string& device, const std::string& name = "Pixel") {
    Reply r = client_->Do("POST", "/api/phone/pair",
                          json::serialize(json::object{{"code", code}, {"deviceId", device}, {"deviceName", name}}));
    // A refused attempt leaves an earlier token in place.
    if (r.status == 200) token_ = Str(Body(r), "token");
    return r;
  }
  Reply Do(const std::string& method, const std::string& target, const std::string& body = {}) {
    api::testing::Headers h;
    if (!token_.empty()) h.emplace_back("Cookie", "zorv_session=" + token_);
    return client_->Do(method, target, body, h);
  }
  // Later calls carry no cookie at all, which is a different case from sending the token of a
  // dropped pairing.
  void Forget() { token_.clear(); }

 private:
  int port_ = 0;
  std::string code_, token_;
  // Optional because the port and fingerprint are known only once the constructor has parsed the
  // URI.
  std::optional<PinnedClient> client_;
};

// Both are well-formed UUIDs, as the pairing route demands. kDevice also serves as a valid phone
// id that belongs to no pairing.
const std::string kDevice = "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kOtherDevice = "0a9b8c7d-6e5f-4a3b-9c1d-2e3f4a5b6c7d";

template <class E>
class PhoneLinkAPITest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // A return from the base SetUp does not stop this one, so a skipped or failed setup has to be
    // checked before Start uses the database.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    root_ = fs::temp_directory_path() / ("zorv-phone-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The test name is the same for both engines, so within one process the second run gets the
    // same path and must not find the first run's identity file.
    fs::remove_all(root_);
    Start();
  }
  void TearDown() override {
    // The server goes first, while its settings folder and the database of the base class still
    // exist.
    srv_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
    dbtest::EngineTest<E>::TearDown();
  }

  // Also serves as a restart: the database, settings folder and clock skew outlive the server, so
  // pairings and the identity carry over. Port 0 lets the system pick a free port, which means a
  // restarted listener may get another one.
  void Start(const std::string& phoneAddr = "127.0.0.1:0") {
    // The old server must be gone before a new one opens the same database and folder.
    srv_.reset();
    config::Config cfg = TestConfig(*this->tdb_);
    cfg.AppMode = config::Mode::Desktop;
    cfg.PhoneLinkAddr = phoneAddr;
    cfg.PhoneLinkAddresses = {"192.168.1.20"};
    api::RunOptions opts;
    opts.build.desktop_dir = (root_ / "settings").string();
    // The suffix is there on purpose: the tests expect the phone to see My PC.
    opts.build.phone_hostname = [] { return std::string("My PC.local"); };
    // The skew is read on each call, so Skew moves the time of a server that is already running.
    opts.build.clock = [this] { return platform::Timestamp::Now() + std::chrono::microseconds(skew_.load()); };
    srv_.emplace(TestServer::Start(cfg, opts));
  }

  json::value Status() { return Body(srv_->Get("/api/phones")); }
  // Uses EXPECT because ASSERT needs a function returning void; after a failure the body is still
  // parsed.
  json::value NewCode() {
    Reply r = srv_->Post("/api/phones/pairing-code");
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r);
  }
  // Worked out from the identity file on disk, so it checks the fingerprint in the URI
  // independently.
  std::string Fingerprint() {
    std::ifstream in(root_ / "settings" / "phone-link.pem");
    return ParseIdentity(std::string(std::istreambuf_iterator<char>(in), {})).Fingerprint;
  }
  // Skews add up; 301 seconds adds 301,000,000 microseconds.
  void Skew(std::chrono::seconds by) { skew_ += std::chrono::duration_cast<std::chrono::microseconds>(by).count(); }

  fs::path root_;
  std::optional<TestServer> srv_;
  // Atomic because the server may read the clock on another thread while a test changes it.
  std::atomic<std::int64_t> skew_{0};
};
ZORV_ENGINE_TEST_SUITE(PhoneLinkAPITest);

TYPED_TEST(PhoneLinkAPITest, APhonePairsOverPinnedTLSAndReachesOnlyTheListedRoutes) {
  // With access off the status shows port 8766, although this server is configured with port 0.
  EXPECT_EQ(this->Status(), json::parse(R"({"access":false,"listener":"off","port":8766,"phones":[]})"));
  // What a phone records against: an account and the book's own envelopes.
  Reply acct = this->srv_->Post("/api/accounts", R"({"name":"Checking","type":"checking"})");
  ASSERT_EQ(acct.status, 201) << acct.body;
  std::string expense;
  const json::value envelopes = Body(this->srv_->Get("/api/envelopes"));
  for (const auto& e : envelopes.as_array()) {
    if (Str(e, "name") == "Expense") expense = Str(e, "id");
  }
  ASSERT_FALSE(expense.empty());

  const json::value code = this->NewCode();
  const std::string uri = Str(code, "uri");
  const json::value status = this->Status();
  // Asking for a code was enough to turn access on and open the listener.
  EXPECT_EQ(status.at("access"), true);
  EXPECT_EQ(status.at("listener"), "on");
  const auto port = status.at("port").as_int64();
  EXPECT_NE(port, 8766);
  Phone phone(uri);
  // Checks the field order and the encoding too: the space in the name arrives as a plus sign, and
  // the .local suffix is gone.
  EXPECT_EQ(uri, "zorv-desktop:pair?v=1&a=192.168.1.20&p=" + std::to_string(port) + "&c=" + phone.Code() +
                     "&f=" + this->Fingerprint() + "&n=My+PC");
  EXPECT_TRUE(std::regex_match(phone.Code(), std::regex("[A-Za-z0-9_-]{22}")));
  EXPECT_EQ(code.at("addresses"), json::parse(R"(["192.168.1.20"])"));
  const auto expires = platform::Timestamp::ParseRFC3339(Str(code, "expiresAt"));
  ASSERT_TRUE(expires);
  // Counts are in microseconds: five minutes is 300e6, with a minute of slack either way for slow
  // runs.
  EXPECT_NEAR(static_cast<double>((*expires - platform::Timestamp::Now()).count()), 300e6, 60e6);

  // The desktop's own listener never pairs, even with the right code.
  Reply local = this->srv_->Post("/api/phone/pair", json::serialize(json::object{
                                                         {"code", phone.Code()}, {"deviceId", kDevice}, {"deviceName", "x"}}));
  EXPECT_EQ(local.status, 404);
  EXPECT_EQ(Body(local), Error("not found"));
  // Same URI and fingerprint as the good phone, so only the protocol version can explain the
  // refusal.
  Phone old(uri, ClientSetup{TLS1_2_VERSION, {}});
  EXPECT_NE(old.Handshake(), "") << "a TLS 1.2 client was let in";

  ASSERT_EQ(phone.Handshake(), "");
  Reply paired = phone.Pair(phone.Code(), kDevice);
  ASSERT_EQ(paired.status, 200) << paired.body;
  const json::value result = Body(paired);
  // The four keys are desktopName, token, book and pairingId. An added key fails here, so that a
  // new value sent to phones is noticed.
  EXPECT_EQ(result.as_object().size(), 4u);
  EXPECT_EQ(Str(result, "desktopName"), "My PC");
  EXPECT_FALSE(Str(result, "token").empty());
  EXPECT_FALSE(Str(result.at("book"), "name").empty());
  // The desktop learns of the pairing through this route, and its phone id must be the pairingId
  // the phone was given.
  const json::value state = Body(this->srv_->Get("/api/phones/pairing-code"));
  EXPECT_EQ(Str(state, "state"), "paired");
  EXPECT_EQ(Str(state.at("phone"), "id"), Str(result, "pairingId"));
  EXPECT_EQ(Str(state.at("phone"), "name"), "Pixel");

  EXPECT_EQ(phone.Do("GET", "/api/accounts").status, 200);
  // The total, the one line item and the one part are all 1000 cents, so the amounts agree.
  const std::string receipt =
      R"({"clientId":"5b0e4f3c-2a1d-4c6b-9e8f-7a6b5c4d3e2f","accountId":")" + Str(Body(acct), "id") + R"(","envelopeId":")" + expense +
      R"(","merchant":"Corner Shop","date":"2026-03-04","totalCents":1000,"lineItems":[{"description":"soap","priceCents":1000}],)"
      R"("parts":[{"envelopeId":")" + expense + R"(","amountCents":1000}],"images":[]})";
  Reply recorded = phone.Do("POST", "/api/receipts", receipt);
  EXPECT_EQ(recorded.status, 201) << recorded.body;
  // Each pair sits just outside what a phone may call. GET /api/accounts worked above, yet the
  // same path with a trailing slash is refused, so paths have to match exactly.
  for (const auto& [method, target] : {std::pair{"GET", "/api/phones"}, std::pair{"GET", "/api/accounts/"},
                                       std::pair{"HEAD", "/healthz"}, std::pair{"DELETE", "/api/phones/x"}}) {
    Reply r = phone.Do(method, target);
    EXPECT_EQ(r.status, 404) << method << " " << target;
    // A HEAD reply has no body, and parsing it would throw.
    if (std::string_view(method) != "HEAD") {
      EXPECT_EQ(Body(r), Error("not found", "not_found")) << target;
    }
  }
  // A code works once. A second device gets its own error for a used code, not the one for a wrong
  // code.
  Reply again = phone.Pair(phone.Code(), kOtherDevice);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(Body(again), Error(ErrCodeUsed.message, "pairing_code_used"));
}

TYPED_TEST(PhoneLinkAPITest, WrongExpiredAndMalformedPairingsAreRefused) {
  Phone phone(Str(this->NewCode(), "uri"));
  ASSERT_EQ(phone.Handshake(), "");
  // The code is wrong here as well, but the unknown key is reported: the shape of the body is
  // checked before the code.
  Reply extra = phone.Do("POST", "/api/phone/pair", R"({"code":"x","deviceId":")" + kDevice + R"(","deviceName":"a","more":1})");
  EXPECT_EQ(extra.status, 400);
  EXPECT_EQ(Body(extra), Error("invalid request body"));
  Reply notUUID = phone.Pair(phone.Code(), "phone-1");
  EXPECT_EQ(notUUID.status, 400);
  EXPECT_EQ(Body(notUUID), Error("deviceId must be a UUID"));

  // Five wrong codes cancel the current one: the right one no longer pairs.
  for (int i = 0; i < 5; ++i) {
    // The device id is valid, so each attempt gets as far as the code check. The fifth still
    // answers like the first; the cancellation shows only in the state read afterwards.
    Reply wrong = phone.Pair("not-the-code", kDevice);
    ASSERT_EQ(wrong.status, 403);
    ASSERT_EQ(Body(wrong), Error(ErrCodeInvalid.message, "pairing_code_invalid"));
  }
  EXPECT_EQ(Str(Body(this->srv_->Get("/api/phones/pairing-code")), "state"), "cancelled");
  // The phone gets the same answer as for a wrong code and is not told that the code was
  // cancelled.
  EXPECT_EQ(Str(Body(phone.Pair(phone.Code(), kDevice)), "code"), "pairing_code_invalid");

  // A new code, used after its five minutes.
  Phone late(Str(this->NewCode(), "uri"));
  ASSERT_EQ(late.Handshake(), "");
  // One second past the 300 the code lasts. Only the server's clock moves; the test does not wait.
  this->Skew(std::chrono::seconds(301));
  // The state reads as expired before any phone has tried the code.
  EXPECT_EQ(Str(Body(this->srv_->Get("/api/phones/pairing-code")), "state"), "expired");
  Reply expired = late.Pair(late.Code(), kDevice);
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(Body(expired), Error(ErrCodeExpired.message, "pairing_code_expired"));
  // None of the refused attempts left a phone behind.
  EXPECT_EQ(Body(this->srv_->Get("/api/phones")).at("phones"), json::array());
}

TYPED_TEST(PhoneLinkAPITest, UnpairingEndsTheSessionAndTheLastOneTurnsAccessOff) {
  Phone first(Str(this->NewCode(), "uri"));
  ASSERT_EQ(first.Handshake(), "");
  // Surrounding spaces are trimmed and the rest is cut to 60 characters, so 80 letters come back
  // as 60.
  ASSERT_EQ(first.Pair(first.Code(), kDevice, "  " + std::string(80, 'p') + " ").status, 200);
  Phone second(Str(this->NewCode(), "uri"));
  ASSERT_EQ(second.Handshake(), "");
  // A blank name is accepted when pairing and replaced by Phone, while renaming to a blank name is
  // refused below.
  ASSERT_EQ(second.Pair(second.Code(), kOtherDevice, " ").status, 200);
  json::array phones = this->Status().at("phones").as_array();
  ASSERT_EQ(phones.size(), 2u);
  // The list is in the order of pairing, which the indexes here rely on.
  EXPECT_EQ(Str(phones[0], "name"), std::string(60, 'p'));
  EXPECT_EQ(Str(phones[1], "name"), "Phone");
  const std::string secondID = Str(phones[1], "id");

  Reply renamed = this->srv_->Patch("/api/phones/" + secondID, R"({"name":" Kitchen phone "})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Str(Body(renamed), "name"), "Kitchen phone");
  EXPECT_EQ(Body(this->srv_->Patch("/api/phones/" + secondID, R"({"name":"  "})")),
            Error(ErrInvalidName.message, "invalid_name"));
  // A malformed id and a well-formed but unknown one are told apart: this one is invalid, the next
  // answers 404.
  EXPECT_EQ(Body(this->srv_->Patch("/api/phones/x", R"({"name":"a"})")), Error("invalid phone id"));
  Reply missing = this->srv_->Delete("/api/phones/" + kDevice);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Body(missing), Error("phone not found"));
  EXPECT_EQ(Body(this->srv_->Post("/api/phone/unpair")), Error("not found"));  // the desktop is no phone

  // A phone signs itself out: its next call is refused, the other phone goes on.
  EXPECT_EQ(first.Do("POST", "/api/phone/unpair").status, 204);
  // The phone still sends its old token, so this shows that the session ended on the server and
  // not just on the phone.
  Reply refused = first.Do("GET", "/api/accounts");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Body(refused), Error("this phone is not paired with the desktop", "unauthorized"));
  first.Forget();
  EXPECT_EQ(first.Do("GET", "/api/accounts").status, 401);
  EXPECT_EQ(second.Do("GET", "/api/accounts").status, 200);
  // One phone is still paired, so access and the listener stay on.
  json::value status = this->Status();
  EXPECT_EQ(status.at("access"), true);
  EXPECT_EQ(status.at("listener"), "on");

  // This removes the last phone, and with it access and the listener go off.
  EXPECT_EQ(this->srv_->Delete("/api/phones/" + secondID).status, 204);
  EXPECT_EQ(this->Status(), json::parse(R"({"access":false,"listener":"off","port":8766,"phones":[]})"));
}

TYPED_TEST(PhoneLinkAPITest, AHeldPortIsReportedAndAccessFollowsTheSwitch) {
  // A plain listening socket takes a port first, so that the phone listener cannot bind it. The
  // port is left at 0 for the system to choose and read back with getsockname.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  // The server still starts, because the phone listener is opened only once access is turned on.
  this->Start("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));

  Reply busy = this->srv_->Post("/api/phones/pairing-code");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Body(busy), Error(ErrPortUnavailable.message, "port_unavailable"));
  // The switch and the listener are reported separately: access is on even though the port could
  // not be opened.
  Reply on = this->srv_->Put("/api/phones/access", R"({"access":true})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(Body(on), json::parse(R"({"access":true,"listener":"port_unavailable","port":8766,"phones":[]})"));
  EXPECT_EQ(Body(this->srv_->Put("/api/phones/access", R"({"access":false})")),
            json::parse(R"({"access":false,"listener":"off","port":8766,"phones":[]})"));
  ::close(fd);
  // Access was turned off just before, so this turns it on afresh and the listener tries the freed
  // port again.
  EXPECT_EQ(Body(this->srv_->Put("/api/phones/access", R"({"access":true})")).at("listener"), "on");
}

TYPED_TEST(PhoneLinkAPITest, ARestartKeepsThePairingLockedAnswers423AndANewIdentityDropsIt) {
  Phone phone(Str(this->NewCode(), "uri"));
  ASSERT_EQ(phone.Handshake(), "");
  ASSERT_EQ(phone.Pair(phone.Code(), kDevice).status, 200);
  // Kept to compare twice: the identity must survive a plain restart and change once its file is
  // damaged.
  const std::string before = this->Fingerprint();
  // Setting a passphrase does not lock the running server; the next start comes up locked.
  ASSERT_EQ(this->srv_->Post("/api/desktop/passphrase", R"({"passphrase":"long harbour 18"})").status, 204);

  // Restarted locked: the listener is back (access is on) but answers 423.
  this->Start();
  auto& svc = *this->srv_->App().phoneService;
  // The restarted listener may have another port, so it is asked for again.
  const auto port = svc.GetStatus(this->ctx_).port;
  // Built by hand from the earlier fingerprint, so the handshake succeeds only if the restart kept
  // the certificate. The address, code and name are fillers.
  const std::string uri = "zorv-desktop:pair?v=1&a=x&p=" + std::to_string(port) + "&c=c&f=" + before + "&n=n";
  Phone back(uri);
  ASSERT_EQ(back.Handshake(), "");
  // This phone has no token, yet the answer is 423 and not 401: the lock is checked before the
  // session.
  Reply locked = back.Do("GET", "/api/accounts");
  EXPECT_EQ(locked.status, 423);
  EXPECT_EQ(Body(locked), Error("locked"));
  EXPECT_EQ(back.Pair("c", kOtherDevice).status, 423);
  ASSERT_EQ(this->srv_->Post("/api/desktop/unlock", R"({"passphrase":"long harbour 18"})").status, 204);

  // An unreadable identity file: a new certificate, and every pairing dropped.
  this->srv_.reset();
  // Written while no server is running. The temporary stream closes at the end of the statement,
  // so the next start reads the whole text.
  std::ofstream(this->root_ / "settings" / "phone-link.pem", std::ios::trunc) << "not a certificate";
  this->Start();
  ASSERT_EQ(this->srv_->Post("/api/desktop/unlock", R"({"passphrase":"long harbour 18"})").status, 204);
  // With every pairing dropped, access is off too, as after unpairing the last phone.
  EXPECT_EQ(this->Status(), json::parse(R"({"access":false,"listener":"off","port":8766,"phones":[]})"));
  EXPECT_NE(this->Fingerprint(), before);
  EXPECT_NE(this->srv_->Log().find("phone_identity_replaced"), std::string::npos);
}

}  // namespace
}  // namespace zorv::phonelink
