// OpenID Connect sign-in against an identity provider of the test's own: an
// HTTPS server on loopback with a certificate made for the run, serving
// discovery, its key set and a token endpoint that hands out ID tokens the
// test writes. On both engines, over real HTTP.

#include <cjose/cjose.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "cmd/api/run.hpp"
#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/auth/repository.hpp"
#include "internal/platform/crypto/testcert_testing.hpp"
#include "internal/platform/log/log.hpp"

namespace zorv::auth {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using api::testing::Headers;
using api::testing::TestConfig;
using api::testing::TestServer;
using platform::testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kClientID = "zorvane-client";
constexpr const char* kClientSecret = "client secret";

const platform::testing::TestCertificate& Certificate() { return platform::testing::SelfSignedCertificate(); }

std::string Base64URL(std::string_view s) {
  char* out = nullptr;
  size_t n = 0;
  cjose_err err{};
  cjose_base64url_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size(), &out, &n, &err);
  std::string r(out, n);
  cjose_get_dealloc()(out);
  return r;
}

// A signing key with a key id ("k1" unless named).
struct SigningKey {
  cjose_jwk_t* jwk;
  std::string kid;
  explicit SigningKey(std::string id = "k1") : kid(std::move(id)) {
    cjose_err err{};
    jwk = cjose_jwk_create_EC_random(CJOSE_JWK_EC_P_256, &err);
    cjose_jwk_set_kid(jwk, kid.c_str(), kid.size(), &err);
  }
  ~SigningKey() { cjose_jwk_release(jwk); }
  std::string PublicJSON() const {
    cjose_err err{};
    char* j = cjose_jwk_to_json(jwk, false, &err);
    std::string s(j);
    cjose_get_dealloc()(j);
    return s;
  }
  std::string Sign(const std::string& payload, const char* alg = "ES256") const {
    cjose_err err{};
    cjose_header_t* h = cjose_header_new(&err);
    cjose_header_set(h, CJOSE_HDR_ALG, alg, &err);
    cjose_header_set(h, CJOSE_HDR_KID, kid.c_str(), &err);
    cjose_jws_t* jws = cjose_jws_sign(jwk, h, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &err);
    const char* ser = nullptr;
    cjose_jws_export(jws, &ser, &err);
    std::string out(ser);
    cjose_jws_release(jws);
    cjose_header_release(h);
    return out;
  }
};

// The identity provider. Each connection carries one request.
class Provider {
 public:
  Provider() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    tls_.use_certificate_chain(asio::buffer(Certificate().certPEM));
    tls_.use_private_key(asio::buffer(Certificate().keyPEM), ssl::context::pem);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Provider() {
    stopping_ = true;
    asio::io_context io;
    tcp::socket poke(io);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  std::string Issuer() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  const SigningKey& Key() const { return *key_; }
  // Signs with a new key, under another key id, and publishes only that one.
  void RotateKey() {
    std::lock_guard lock(mu_);
    key_ = std::make_shared<SigningKey>("k" + std::to_string(++rotations_ + 1));
  }
  int KeySetReads() {
    std::lock_guard lock(mu_);
    return keySetReads_;
  }

  // How the token endpoint answers the next exchanges.
  enum class TokenAnswer { kTokens, kInvalidGrant, kHangUp };
  void AnswerTokens(TokenAnswer a) {
    std::lock_guard lock(mu_);
    tokenAnswer_ = a;
  }
  // The UserInfo endpoint's answer (discovery names the endpoint).
  void UserInfo(boost::json::object claims) {
    std::lock_guard lock(mu_);
    userInfo_ = boost::json::serialize(claims);
  }

  // The ID token of the next token answer.
  void NextIDToken(std::string token) {
    std::lock_guard lock(mu_);
    idToken_ = std::move(token);
  }
  // The claims a well-behaved provider would write for `nonce`.
  boost::json::object Claims(const std::string& nonce, const std::string& sub, const std::string& email,
                             bool verified) const {
    int64_t now = platform::Timestamp::Now().UnixSeconds();
    return {{"iss", Issuer()}, {"aud", kClientID}, {"sub", sub},      {"email", email}, {"email_verified", verified},
            {"nonce", nonce},  {"iat", now},       {"exp", now + 300}};
  }
  std::string TokenRequest() {
    std::lock_guard lock(mu_);
    return tokenRequest_;
  }

 private:
  void Serve() {
    while (!stopping_) {
      tcp::socket sock(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec || stopping_) return;
      ssl::stream<tcp::socket> stream(std::move(sock), tls_);
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) continue;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(stream, buf, req, ec);
      if (ec) continue;
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      std::string target(req.target());
      if (target == "/.well-known/openid-configuration") {
        res.body() = boost::json::serialize(boost::json::object{{"issuer", Issuer()},
                                                                {"authorization_endpoint", Issuer() + "/authorize"},
                                                                {"token_endpoint", Issuer() + "/token"},
                                                                {"userinfo_endpoint", Issuer() + "/userinfo"},
                                                                {"jwks_uri", Issuer() + "/jwks"}});
      } else if (target == "/jwks") {
        std::lock_guard lock(mu_);
        ++keySetReads_;
        res.body() = "{\"keys\":[" + key_->PublicJSON() + "]}";
      } else if (target == "/token" && req.method() == http::verb::post) {
        std::lock_guard lock(mu_);
        tokenRequest_ = std::string(req[http::field::authorization]) + " " + req.body();
        if (tokenAnswer_ == TokenAnswer::kHangUp) continue;
        if (tokenAnswer_ == TokenAnswer::kInvalidGrant) {
          res.result(http::status::bad_request);
          res.body() = R"({"error":"invalid_grant","error_description":"grant request is invalid"})";
        } else {
          res.body() = boost::json::serialize(
              boost::json::object{{"access_token", "the-access-token"}, {"token_type", "Bearer"}, {"id_token", idToken_}});
        }
      } else if (target == "/userinfo" && req[http::field::authorization] == "Bearer the-access-token") {
        std::lock_guard lock(mu_);
        res.body() = userInfo_;
      } else {
        res.result(http::status::not_found);
      }
      res.prepare_payload();
      http::write(stream, res, ec);
      stream.shutdown(ec);
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  ssl::context tls_{ssl::context::tls_server};
  std::mutex mu_;
  std::shared_ptr<SigningKey> key_ = std::make_shared<SigningKey>();
  int rotations_ = 0;
  int keySetReads_ = 0;
  TokenAnswer tokenAnswer_ = TokenAnswer::kTokens;
  std::string userInfo_ = "{}";
  std::string idToken_;
  std::string tokenRequest_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// What the default logger writes at WARN and above while this lives.
class WarningLog {
 public:
  WarningLog() : saved_(platform::DefaultLogger()) {
    platform::SetDefaultLogger(platform::Logger(platform::NewTextHandler(out_, platform::LogLevel::Warn)));
  }
  ~WarningLog() { platform::SetDefaultLogger(saved_); }
  WarningLog(const WarningLog&) = delete;
  WarningLog& operator=(const WarningLog&) = delete;
  [[nodiscard]] std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  const platform::Logger saved_;
};

// The value of cookie `name` among a reply's Set-Cookie headers.
std::string SetCookieValue(const Reply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (platform::testing::SameHeaderName(k, "Set-Cookie") && v.starts_with(std::string(name) + "=")) {
      return v.substr(name.size() + 1, v.find(';') - name.size() - 1);
    }
  }
  return {};
}

template <class E>
class OIDCTest : public dbtest::EngineTest<E> {
 protected:
  void Start(bool allowSignup = false, bool passwords = true) {
    config::Config cfg = TestConfig(*this->tdb_);
    cfg.AuthPasswordEnabled = passwords;
    cfg.AuthOIDCEnabled = true;
    cfg.AuthOIDCIssuerURL = idp_.Issuer();
    cfg.AuthOIDCClientID = kClientID;
    cfg.AuthOIDCClientSecret = kClientSecret;
    cfg.AuthOIDCRedirectURL = "http://127.0.0.1/api/auth/oidc/callback";
    cfg.AuthOIDCAllowSignup = allowSignup;
    api::RunOptions opts;
    opts.build.oidc.rootCertificatesPEM = Certificate().certPEM;
    opts.build.clock = clock_;
    srv_.reset();
    srv_.emplace(TestServer::Start(cfg, opts));
  }
  void TearDown() override {
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  struct Flow {
    std::string state, nonce, verifier;
    Headers cookies;
  };
  Flow Begin(const std::string& query = "") {
    Reply r = srv_->Get("/api/auth/oidc/login" + query);
    EXPECT_EQ(r.status, 302) << r.body;
    Flow f{SetCookieValue(r, "zorv_oidc_state"), SetCookieValue(r, "zorv_oidc_nonce"),
           SetCookieValue(r, "zorv_oidc_verifier"), {}};
    std::string cookies = "zorv_oidc_state=" + f.state + "; zorv_oidc_nonce=" + f.nonce +
                          "; zorv_oidc_verifier=" + f.verifier;
    if (std::string back = SetCookieValue(r, "zorv_oidc_return"); !back.empty()) cookies += "; zorv_oidc_return=" + back;
    f.cookies = {{"Cookie", cookies}};
    return f;
  }
  // The callback as a script would call it; `more` adds request headers.
  // Each call comes from an address of its own, clear of the sign-in limit.
  Reply Callback(const Flow& f, const std::string& state, Headers more = {}, const std::string& query = "code=the-code") {
    Headers h = f.cookies;
    h.emplace_back("X-Forwarded-For", "203.0.113." + std::to_string(++callbacks_));
    h.insert(h.end(), more.begin(), more.end());
    return srv_->Get("/api/auth/oidc/callback?" + query + "&state=" + state, h);
  }
  // Signs in with a token the provider writes for the flow's nonce; `begin`
  // is the start's query.
  Reply SignInAs(const std::string& sub, const std::string& email, bool verified, Headers more = {},
                 const std::string& begin = "") {
    Flow f = Begin(begin);
    idp_.NextIDToken(idp_.Key().Sign(boost::json::serialize(idp_.Claims(f.nonce, sub, email, verified))));
    return Callback(f, f.state, std::move(more));
  }

  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    this->DB().Query(this->ctx_, db::Statement("-- name: T :one\n" + sql + "\n"), {}, [&](db::RowReader& r) {
      n = r.GetInt64(0);
      return false;
    });
    return n;
  }

  Provider idp_;
  std::function<platform::Timestamp()> clock_;  // empty: the system clock
  std::optional<TestServer> srv_;
  int callbacks_ = 0;
};
ZORV_ENGINE_TEST_SUITE(OIDCTest);

TYPED_TEST(OIDCTest, LoginRedirectsToTheProviderWithStateAndNonceCookies) {
  this->Start();
  Reply r = this->srv_->Get("/api/auth/oidc/login");
  ASSERT_EQ(r.status, 302);
  std::string location = r.Header("Location");
  EXPECT_THAT(location, StartsWith(this->idp_.Issuer() + "/authorize?client_id=zorvane-client&code_challenge="));
  EXPECT_THAT(location, HasSubstr("&code_challenge_method=S256&nonce="));
  EXPECT_THAT(location, HasSubstr("&response_type=code&scope=openid%20profile%20email&state="));
  std::string state = SetCookieValue(r, "zorv_oidc_state");
  std::string nonce = SetCookieValue(r, "zorv_oidc_nonce");
  std::string verifier = SetCookieValue(r, "zorv_oidc_verifier");
  EXPECT_EQ(state.size(), 43u);
  EXPECT_EQ(nonce.size(), 43u);
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_NE(state, nonce);
  EXPECT_THAT(location, HasSubstr("state=" + state));
  EXPECT_THAT(location, HasSubstr("nonce=" + nonce));
  EXPECT_THAT(location, Not(HasSubstr(verifier)));
}

TYPED_TEST(OIDCTest, FirstSignInOfAnEmptyInstallationMakesTheAdministrator) {
  this->Start();
  Reply r = this->SignInAs("subject-1", "Ada@Example.org", true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("\"email\":\"Ada@Example.org\",\"role\":\"admin\""));
  EXPECT_THAT(r.body, HasSubstr("\"signInMethod\":\"oidc\""));
  EXPECT_FALSE(SetCookieValue(r, "zorv_session").empty());
  // The state and nonce cookies are cleared.
  EXPECT_EQ(SetCookieValue(r, "zorv_oidc_state"), "");
  EXPECT_EQ(this->Count("SELECT count(*) FROM users WHERE role = 'admin' AND password_hash IS NULL"), 1);
  EXPECT_EQ(this->Count("SELECT count(*) FROM books WHERE name = 'My Book'"), 1);
  // The new book has its system envelopes.
  EXPECT_EQ(this->Count("SELECT count(*) FROM envelopes WHERE system_kind IN ('income', 'expense')"), 2);
  EXPECT_EQ(this->Count("SELECT count(*) FROM oidc_identities WHERE provider = 'oidc' AND subject = 'subject-1'"), 1);
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE outcome = 'oidc_ok'"), 1);
  // The client authenticated itself and sent the code.
  EXPECT_THAT(this->idp_.TokenRequest(), HasSubstr("Basic "));
  EXPECT_THAT(this->idp_.TokenRequest(), HasSubstr("grant_type=authorization_code&code=the-code"));
  EXPECT_THAT(this->idp_.TokenRequest(), HasSubstr("&code_verifier="));

  // The linked identity signs in again into the same account.
  Reply again = this->SignInAs("subject-1", "Ada@Example.org", true);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(this->Count("SELECT count(*) FROM users"), 1);
}

TYPED_TEST(OIDCTest, RefusesWhatItCannotTrust) {
  this->Start(/*allowSignup=*/true);
  ASSERT_EQ(this->SignInAs("subject-1", "ada@example.org", true).status, 200);
  const int64_t users = this->Count("SELECT count(*) FROM users");
  auto& idp = this->idp_;

  {  // A state that differs from the cookie by one character.
    auto f = this->Begin();
    std::string state = f.state;
    state[0] = state[0] == 'A' ? 'B' : 'A';
    Reply r = this->Callback(f, state);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"invalid or expired login attempt, please try again\"}\n");
  }
  SigningKey stranger;  // another key that claims the provider's key id
  const struct {
    const char* what;
    std::function<std::string(const std::string& nonce)> token;
    int status;
    const char* error;
  } cases[] = {
      {"bad signature",
       [&](const std::string& n) {
         return stranger.Sign(boost::json::serialize(idp.Claims(n, "s2", "b@x.org", true)));
       },
       400, "verify id_token: failed to verify signature"},
      {"unsigned",
       [&](const std::string& n) {
         return Base64URL(R"({"alg":"none","kid":"k1"})") + "." +
                Base64URL(boost::json::serialize(idp.Claims(n, "s2", "b@x.org", true))) + ".";
       },
       400, "verify id_token: signing algorithm not allowed: none"},
      {"nonce mismatch",
       [&](const std::string&) {
         return idp.Key().Sign(boost::json::serialize(idp.Claims("other nonce", "s2", "b@x.org", true)));
       },
       400, "nonce mismatch"},
      {"expired",
       [&](const std::string& n) {
         auto c = idp.Claims(n, "s2", "b@x.org", true);
         c["exp"] = platform::Timestamp::Now().UnixSeconds() - 3600;
         return idp.Key().Sign(boost::json::serialize(c));
       },
       400, "verify id_token: token is expired"},
      {"other audience",
       [&](const std::string& n) {
         auto c = idp.Claims(n, "s2", "b@x.org", true);
         c["aud"] = "someone-else";
         return idp.Key().Sign(boost::json::serialize(c));
       },
       400, "verify id_token: expected audience"},
      {"e-mail flag of another type",
       [&](const std::string& n) {
         auto c = idp.Claims(n, "s2", "b@x.org", true);
         c["email_verified"] = "yes";
         return idp.Key().Sign(boost::json::serialize(c));
       },
       400, "parse claims: email_verified is not a boolean"},
      {"unverified address",
       [&](const std::string& n) {
         return idp.Key().Sign(boost::json::serialize(idp.Claims(n, "s2", "ada@example.org", false)));
       },
       403, "no local account is linked to this identity provider account"},
  };
  for (const auto& c : cases) {
    auto f = this->Begin();
    idp.NextIDToken(c.token(f.nonce));
    Reply r = this->Callback(f, f.state);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.error)) << c.what;
  }
  // The provider refuses the code (used before), or hangs up.
  const struct {
    Provider::TokenAnswer answer;
    int status;
    const char* error;
  } exchanges[] = {
      {Provider::TokenAnswer::kInvalidGrant, 400, "exchange code: token endpoint answered 400 (invalid_grant)"},
      {Provider::TokenAnswer::kHangUp, 502, "exchange code: "},
  };
  for (const auto& c : exchanges) {
    idp.AnswerTokens(c.answer);
    auto f = this->Begin();
    Reply r = this->Callback(f, f.state);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.error));
  }
  idp.AnswerTokens(Provider::TokenAnswer::kTokens);
  EXPECT_EQ(this->Count("SELECT count(*) FROM users"), users);
  EXPECT_EQ(this->Count("SELECT count(*) FROM oidc_identities"), 1);
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE outcome = 'oidc_failed'"), 9);
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE outcome = 'oidc_failed' AND email_given = ''"), 8);

  // With a verified address the identity is linked to the existing member.
  Reply linked = this->SignInAs("s3", "ada@example.org", true);
  EXPECT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(this->Count("SELECT count(*) FROM users"), users);
}

// Providers that follow the code flow's habit give the e-mail claims only at
// UserInfo; some write the flag as text.
TYPED_TEST(OIDCTest, EmailClaimsComeFromUserInfoWhenTheTokenLacksThem) {
  this->Start();
  auto& idp = this->idp_;
  auto signIn = [&](const char* sub) {
    auto f = this->Begin();
    auto c = idp.Claims(f.nonce, sub, "", false);
    c.erase("email");
    c.erase("email_verified");
    idp.NextIDToken(idp.Key().Sign(boost::json::serialize(c)));
    return this->Callback(f, f.state);
  };
  // An answer about another subject lends nothing.
  idp.UserInfo({{"sub", "someone-else"}, {"email", "ada@example.org"}, {"email_verified", true}});
  Reply other = signIn("subject-1");
  EXPECT_EQ(other.status, 400);
  EXPECT_THAT(other.body, HasSubstr("userinfo is about another subject"));
  idp.UserInfo({{"sub", "subject-1"}, {"email", "ada@example.org"}, {"email_verified", "false"}});
  EXPECT_EQ(signIn("subject-1").status, 403);
  EXPECT_EQ(this->Count("SELECT count(*) FROM users"), 0);

  idp.UserInfo({{"sub", "subject-1"}, {"email", "ada@example.org"}, {"email_verified", "true"}});
  Reply r = signIn("subject-1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("\"email\":\"ada@example.org\",\"role\":\"admin\""));
}

// The address and its verification come from one answer: the ID token's
// when it says whether its address is verified, else UserInfo's, which may
// not name another address than the token's.
TYPED_TEST(OIDCTest, TakesTheEmailAndItsVerificationFromOneAnswer) {
  auto& idp = this->idp_;
  // `token` and `userinfo` hold the e-mail claims each answer carries.
  auto signIn = [&](const char* sub, boost::json::object token, boost::json::object userinfo) {
    auto f = this->Begin();
    auto c = idp.Claims(f.nonce, sub, "", false);
    c.erase("email");
    c.erase("email_verified");
    for (const auto& kv : token) c[kv.key()] = kv.value();
    userinfo["sub"] = sub;
    idp.UserInfo(userinfo);
    idp.NextIDToken(idp.Key().Sign(boost::json::serialize(c)));
    return this->Callback(f, f.state);
  };
  for (bool signup : {false, true}) {
    this->Start(signup);
    if (!signup) ASSERT_EQ(this->SignInAs("carol-1", "carol@example.org", true).status, 200);
    // Carol's address in the token, unverified; another address, verified,
    // at UserInfo: neither answer is taken for the other's word.
    Reply mixed = signIn("mallory-1", {{"email", "carol@example.org"}},
                         {{"email", "mallory@example.org"}, {"email_verified", true}});
    EXPECT_EQ(mixed.status, 400) << "sign-up " << signup;
    EXPECT_THAT(mixed.body, HasSubstr("the id_token and userinfo name different email addresses"));
    EXPECT_EQ(this->Count("SELECT count(*) FROM oidc_identities"), 1);
    EXPECT_EQ(this->Count("SELECT count(*) FROM users"), 1);
  }
  const struct {
    const char* what;
    boost::json::object token, userinfo;
    int status;
  } cases[] = {
      // The token says its address is unverified: UserInfo is not asked.
      {"token verifies", {{"email", "carol@example.org"}, {"email_verified", false}},
       {{"email", "carol@example.org"}, {"email_verified", true}}, 403},
      // UserInfo names no address: the token's stands, unverified.
      {"userinfo names none", {{"email", "carol@example.org"}}, {{"email_verified", true}}, 403},
      // Only the letter case differs: another address.
      {"case differs", {{"email", "carol@example.org"}}, {{"email", "Carol@example.org"}, {"email_verified", true}},
       400},
      // The same address from both, verified by UserInfo: linked.
      {"same address", {{"email", "carol@example.org"}}, {{"email", "carol@example.org"}, {"email_verified", true}},
       200},
  };
  int subject = 0;
  for (const auto& c : cases) {
    Reply r = signIn(("carol-" + std::to_string(subject += 2)).c_str(), c.token, c.userinfo);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
  }
  EXPECT_EQ(this->Count("SELECT count(*) FROM oidc_identities"), 2);
  EXPECT_EQ(this->Count("SELECT count(*) FROM users"), 1);
}

// Where password sign-in is off, a sign-on started from an invitation's page
// takes the invitation up for exactly the invited address.
TYPED_TEST(OIDCTest, AnInvitationIsTakenUpThroughSignOnWhilePasswordsAreOff) {
  this->Start(/*allowSignup=*/false, /*passwords=*/false);
  Reply admin = this->SignInAs("ada-1", "ada@example.org", true);
  ASSERT_EQ(admin.status, 200) << admin.body;
  Headers adminCookie = {{"Cookie", "zorv_session=" + SetCookieValue(admin, "zorv_session")}};
  auto invite = [&](const std::string& email) {
    Reply r = this->srv_->Post("/api/users/invitations",
                               boost::json::serialize(boost::json::object{{"email", email}}), adminCookie);
    EXPECT_EQ(r.status, 201) << r.body;
    std::string url(boost::json::parse(r.body).at("invitationUrl").as_string());
    return url.substr(url.find("token=") + 6);
  };
  const std::string token = invite("Bob@example.org");
  const std::string from = "?invitation=" + token;
  const Headers navigate = {{"Sec-Fetch-Mode", "navigate"}};

  // Another address or an unverified one: refused, in words that name the
  // invited address (as the invitation's page does) and never in the log.
  WarningLog log;
  const std::string otherWords =
      "{\"error\":\"this invitation is for Bob@example.org; sign in at the identity provider with exactly that "
      "address\",\"code\":\"invitation_other_address\"}\n";
  const struct {
    const char* email;
    bool verified;
    std::string answer, page;
  } refusals[] = {
      {"bob@example.org", true, otherWords, "/login?sso=invitation"},
      {"Bob+home@example.org", true, otherWords, "/login?sso=invitation"},
      {"Bob@example.org", false,
       "{\"error\":\"this invitation is for Bob@example.org, which the identity provider has not verified; sign in "
       "there with that address once it is verified\",\"code\":\"invitation_address_unverified\"}\n",
       "/login?sso=invitation-unverified"},
  };
  for (const auto& c : refusals) {
    Reply json = this->SignInAs("bob-1", c.email, c.verified, {}, from);
    EXPECT_EQ(json.status, 403) << c.email;
    EXPECT_EQ(json.body, c.answer) << c.email;
    Reply page = this->SignInAs("bob-1", c.email, c.verified, navigate, from);
    EXPECT_EQ(page.Header("Location"), c.page) << c.email;
    EXPECT_EQ(SetCookieValue(page, "zorv_oidc_error"), "Bob%40example.org") << c.email;
  }
  EXPECT_THAT(log.Text(), HasSubstr("reason=\"invitation: the invitation is for another email address\""));
  EXPECT_THAT(log.Text(), Not(HasSubstr("example.org")));
  // Without the invitation the identity is simply unknown.
  EXPECT_EQ(this->SignInAs("bob-1", "Bob@example.org", true).status, 403);
  EXPECT_EQ(this->Count("SELECT count(*) FROM oidc_identities"), 1);

  // A browser still signed in as Ada: a refusal leaves her session and shows
  // its words on the sign-in page; taking the invitation up ends it.
  auto inAdasBrowser = [&](const std::string& email, const Headers& more) {
    auto f = this->Begin(from);
    f.cookies[0].second += "; zorv_session=" + SetCookieValue(admin, "zorv_session");
    this->idp_.NextIDToken(
        this->idp_.Key().Sign(boost::json::serialize(this->idp_.Claims(f.nonce, "bob-1", email, true))));
    return this->Callback(f, f.state, more);
  };
  EXPECT_EQ(inAdasBrowser("bob@example.org", navigate).Header("Location"), "/login?sso=invitation");
  EXPECT_EQ(this->srv_->Get("/api/auth/me", adminCookie).status, 200);
  Reply joined = inAdasBrowser("Bob@example.org", {});
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(this->srv_->Get("/api/auth/me", adminCookie).status, 401) << "Ada's session ended";
  EXPECT_EQ(this->Count("SELECT count(*) FROM sessions"), 1) << "only Bob's";
  EXPECT_THAT(joined.body, HasSubstr("\"email\":\"Bob@example.org\",\"role\":\"user\""));
  EXPECT_EQ(this->Count("SELECT count(*) FROM users WHERE status = 'active' AND role = 'user' AND password_hash IS NULL"),
            1);
  EXPECT_EQ(this->Count("SELECT count(*) FROM households"), 1);
  EXPECT_EQ(this->Count("SELECT count(*) FROM oidc_identities WHERE subject = 'bob-1'"), 1);
  EXPECT_EQ(this->Count("SELECT count(*) FROM invitations WHERE consumed_at IS NOT NULL"), 1);
  // The identity signs in again without the invitation; the used invitation
  // takes no one else in.
  EXPECT_EQ(this->SignInAs("bob-1", "Bob@example.org", true).status, 200);
  Reply used = this->SignInAs("bob-2", "Bob@example.org", true, {}, from);
  EXPECT_EQ(used.status, 404) << used.body;
  EXPECT_EQ(this->Count("SELECT count(*) FROM oidc_identities"), 2);

  // With password sign-in on, the invitation's page sets a password: a
  // sign-on from it keeps to the rules of sign-on.
  admin = this->SignInAs("ada-1", "ada@example.org", true);
  adminCookie = {{"Cookie", "zorv_session=" + SetCookieValue(admin, "zorv_session")}};
  const std::string carol = invite("carol@example.org");
  this->Start(/*allowSignup=*/false, /*passwords=*/true);
  EXPECT_EQ(this->SignInAs("carol-1", "carol@example.org", true, {}, "?invitation=" + carol).status, 403);
  EXPECT_EQ(this->Count("SELECT count(*) FROM users WHERE status = 'pending'"), 1);
}

// After the provider switches keys the next sign-in reads them again; a token
// naming a key nobody published does not make every sign-in read them.
TYPED_TEST(OIDCTest, ReadsTheKeysAgainForAKeyItDoesNotKnow) {
  this->Start();
  ASSERT_EQ(this->SignInAs("subject-1", "ada@example.org", true).status, 200);
  const int reads = this->idp_.KeySetReads();
  this->idp_.RotateKey();
  Reply r = this->SignInAs("subject-1", "ada@example.org", true);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(this->idp_.KeySetReads(), reads + 1);

  SigningKey madeUp("k-made-up");
  auto f = this->Begin();
  this->idp_.NextIDToken(madeUp.Sign(boost::json::serialize(this->idp_.Claims(f.nonce, "subject-1", "", true))));
  Reply refused = this->Callback(f, f.state);
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.body, HasSubstr("failed to verify signature"));
  EXPECT_EQ(this->idp_.KeySetReads(), reads + 1);
}

// A browser that arrives by a navigation is sent on: into the app, to the
// page it started from, or to the sign-in page with a code for its words.
TYPED_TEST(OIDCTest, BrowserNavigationsAreRedirected) {
  this->Start();
  const Headers navigate = {{"Sec-Fetch-Mode", "navigate"}, {"Accept", "text/html,*/*;q=0.8"}};
  auto& idp = this->idp_;
  auto location = [](const Reply& r) { return r.status == 303 ? r.Header("Location") : std::to_string(r.status); };

  {  // Refused while the installation has no user: back to the set-up page.
    auto f = this->Begin();
    EXPECT_EQ(location(this->Callback(f, "changed", navigate)), "/setup?sso=expired");
  }
  {  // The first sign-on lands where it started.
    auto f = this->Begin("?redirect=%2Fbudget%3Fmonth%3D2024-05");
    idp.NextIDToken(idp.Key().Sign(boost::json::serialize(idp.Claims(f.nonce, "subject-1", "ada@example.org", true))));
    Reply r = this->Callback(f, f.state, navigate);
    EXPECT_EQ(location(r), "/budget?month=2024-05");
    EXPECT_FALSE(SetCookieValue(r, "zorv_session").empty());
  }
  // Paths that would leave the site give the start page.
  for (const char* away : {"%2F%2Fevil.example", "%2F%5Cevil.example", "https%3A%2F%2Fevil.example", "%2Fa%0D%0Ab"}) {
    auto f = this->Begin(std::string("?redirect=") + away);
    idp.NextIDToken(idp.Key().Sign(boost::json::serialize(idp.Claims(f.nonce, "subject-1", "ada@example.org", true))));
    EXPECT_EQ(location(this->Callback(f, f.state, {{"Accept", "text/html"}})), "/") << away;
  }
  {  // The provider's refusal: its words ride in a cookie, only past the state check.
    auto f = this->Begin();
    Reply forged = this->Callback(f, "changed", navigate, "error=access_denied&error_description=Call%20us");
    EXPECT_EQ(location(forged), "/login?sso=expired");
    EXPECT_EQ(SetCookieValue(forged, "zorv_oidc_error"), "");
    Reply r = this->Callback(f, f.state, navigate, "error=access_denied&error_description=The%20person%20said%20no");
    EXPECT_EQ(location(r), "/login?sso=provider");
    EXPECT_EQ(SetCookieValue(r, "zorv_oidc_error"), "The%20person%20said%20no");
    // A script is answered in JSON, with the provider's words.
    Reply json = this->Callback(f, f.state, {{"Accept", "application/json"}},
                                "error=invalid_request&error_description=PKCE%20is%20required");
    EXPECT_EQ(json.status, 400);
    EXPECT_EQ(json.body,
              "{\"error\":\"the identity provider refused the sign-in: invalid_request (PKCE is required)\"}\n");
  }
  const struct {
    const char* what;
    std::function<void(const std::string& nonce)> provider;
    const char* location;
  } refusals[] = {
      {"nonce changed",
       [&](const std::string&) {
         idp.NextIDToken(idp.Key().Sign(boost::json::serialize(idp.Claims("other", "subject-1", "a@b.org", true))));
       },
       "/login?sso=refused"},
      {"unknown identity",
       [&](const std::string& n) {
         idp.NextIDToken(idp.Key().Sign(boost::json::serialize(idp.Claims(n, "subject-2", "b@b.org", true))));
       },
       "/login?sso=unknown"},
      {"provider away", [&](const std::string&) { idp.AnswerTokens(Provider::TokenAnswer::kHangUp); },
       "/login?sso=unreachable"},
  };
  for (const auto& c : refusals) {
    auto f = this->Begin();
    c.provider(f.nonce);
    EXPECT_EQ(location(this->Callback(f, f.state, navigate)), std::string(c.location)) << c.what;
  }
}

// Every refused callback says why in the log, at WARN: the check that
// failed or the provider's error code, escaped and cut, never its words, the
// code or a token.
TYPED_TEST(OIDCTest, RefusedCallbacksLogWhy) {
  this->Start();
  WarningLog out;
  auto& idp = this->idp_;
  const std::string longCode(200, 'x');
  {
    auto f = this->Begin();
    this->Callback(f, "changed");
    this->Callback(f, f.state, {}, "error=bad%22code%0A" + longCode + "&error_description=call%20secret-words");
    idp.AnswerTokens(Provider::TokenAnswer::kInvalidGrant);
    this->Callback(f, f.state, {}, "code=the-secret-code");
  }
  idp.AnswerTokens(Provider::TokenAnswer::kTokens);
  {
    auto f = this->Begin();
    auto c = idp.Claims(f.nonce, "s1", "a@b.org", true);
    c["exp"] = platform::Timestamp::Now().UnixSeconds() - 3600;
    const std::string token = idp.Key().Sign(boost::json::serialize(c));
    idp.NextIDToken(token);
    this->Callback(f, f.state);
    EXPECT_THAT(out.Text(), Not(HasSubstr(token.substr(token.rfind('.') + 1))));
  }
  const std::string log = out.Text();
  EXPECT_THAT(log, HasSubstr("level=WARN msg=\"single sign-on refused\" reason=\"state does not match"));
  EXPECT_THAT(log, HasSubstr("the identity provider refused the sign-in: bad\\\\x22code\\\\x0a" +
                             std::string(kMaxOIDCErrorCode - 9, 'x') + "...\""));
  EXPECT_THAT(log, HasSubstr("reason=\"exchange code: token endpoint answered 400 (invalid_grant)\""));
  EXPECT_THAT(log, HasSubstr("reason=\"verify id_token: token is expired\""));
  for (const char* secret : {"secret-words", "the-secret-code", kClientSecret, "the-access-token"}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

// Past the sign-in limit a browser is sent to the sign-in page that says to
// wait; a script hears 429. The clock stands still, so no token comes back.
TYPED_TEST(OIDCTest, ABrowserPastTheSignInLimitIsToldToWait) {
  const platform::Timestamp frozen = platform::Timestamp::Now();
  this->clock_ = [frozen] { return frozen; };
  this->Start();
  const Headers script = {{"X-Forwarded-For", "198.51.100.7"}};
  Headers browser = script;
  browser.insert(browser.end(), {{"Sec-Fetch-Mode", "navigate"}, {"Accept", "text/html"}});
  std::vector<std::string> seen;
  for (int i = 0; i < 11; i++) {
    Reply r = this->srv_->Get("/api/auth/oidc/callback?code=c&state=s", browser);
    seen.push_back(std::to_string(r.status) + " " + r.Header("Location"));
  }
  EXPECT_EQ(seen.front(), "303 /setup?sso=expired");
  EXPECT_EQ(seen[9], "303 /setup?sso=expired");
  EXPECT_EQ(seen.back(), "303 /login?sso=wait");
  Reply json = this->srv_->Get("/api/auth/oidc/callback?code=c&state=s", script);
  EXPECT_EQ(json.status, 429);
  EXPECT_FALSE(json.Header("Retry-After").empty());
}

TYPED_TEST(OIDCTest, UnknownIdentityIsRefusedWhileSignUpIsOff) {
  this->Start(/*allowSignup=*/false);
  ASSERT_EQ(this->SignInAs("subject-1", "ada@example.org", true).status, 200);
  Reply r = this->SignInAs("subject-2", "ada@example.org", true);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"no local account is linked to this identity provider account\"}\n");
}

// Two first sign-ins at once both find the installation empty before either
// writes. Where the household is made they take turns: the later one finds
// the earlier's user and, with sign-up off, is refused; the same identity
// twice gets the user the first made.
TYPED_TEST(OIDCTest, TwoFirstSignInsAtOnceMakeOneHousehold) {
  const auto repo = NewRepository(this->DB());
  auto link = [&](const char* subject, const char* email, bool signupOpen) {
    return repo->LinkOrCreateOIDCUser(this->ctx_, "oidc", subject, email, true, signupOpen);
  };
  const OIDCLink first = link("subject-1", "ada@example.org", false);
  ASSERT_TRUE(first.NewBookID);
  const OIDCLink again = link("subject-1", "ada@example.org", false);
  EXPECT_EQ(again.User.ID, first.User.ID);
  EXPECT_FALSE(again.NewBookID);
  EXPECT_THAT([&] { link("subject-2", "bob@example.org", false); }, dbtest::ThrowsCode(ErrOIDCAccountUnknown));
  EXPECT_EQ(this->Count("SELECT count(*) FROM households"), 1);
  EXPECT_EQ(this->Count("SELECT count(*) FROM oidc_identities"), 1);
  // With sign-up on, anyone new gets a household of their own.
  EXPECT_TRUE(link("subject-2", "bob@example.org", true).NewBookID);
  EXPECT_EQ(this->Count("SELECT count(*) FROM households"), 2);
}

TYPED_TEST(OIDCTest, AnswersNotImplementedWhileDisabled) {
  this->srv_.emplace(TestServer::Start(TestConfig(*this->tdb_)));
  Reply login = this->srv_->Get("/api/auth/oidc/login");
  EXPECT_EQ(login.status, 501);
  EXPECT_EQ(login.body, "{\"error\":\"OIDC authentication is disabled\"}\n");
  Reply callback =
      this->srv_->Get("/api/auth/oidc/callback?code=c&state=s", {{"Cookie", "zorv_oidc_state=s; zorv_oidc_nonce=n; zorv_oidc_verifier=v"}});
  EXPECT_EQ(callback.status, 501);
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts"), 0);
}

}  // namespace
}  // namespace zorv::auth
